/*
 * Tests the Wi-Fi packet codecs from both ends. Commands, acknowledgements and heartbeats built
 * here or by the test keyboard peer are compared with reference bytes from the vectors file and
 * with each other. The readers, the tag checks, the heartbeat extension judge, the ordered audio
 * checks and the sample conversion are then run over those bytes. credentials() fixes every key,
 * identity, nonce and epoch byte, so tags are reproducible on both sides. peer_credentials() hands
 * the same values to the peer.
 */
#include "ai_keyboard_audio/packets.hpp"

#include "tests/peers/keyboard/wifi_face.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace vk::ai_keyboard_audio {
namespace {

namespace peer = peers::keyboard;

// Reads two hex digits at a time. A trailing odd digit is dropped, because the loop needs i + 1 <
// size: "0aF" gives {0x0a}.
std::vector<std::uint8_t> unhex(std::string_view s) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// Reads whitespace-separated name and hex pairs from the file named by VK_WIFI_VECTORS_FILE. A
// repeated name keeps its last value. A missing file gives an empty map, which the size check of 3
// in the first test catches.
std::map<std::string, std::vector<std::uint8_t>> vectors() {
    std::ifstream in(VK_WIFI_VECTORS_FILE);
    std::map<std::string, std::vector<std::uint8_t>> out;
    std::string name, value;
    while (in >> name >> value) out[name] = unhex(value);
    return out;
}

// Key bytes 0 to 31, identity 0xD0 to 0xDF, nonce 0x40 to 0x4F and key epoch 7. The extension
// judge below is called with configured epoch 7 to match.
ControlCredentials credentials() {
    ControlCredentials c;
    for (std::size_t i = 0; i < 32; ++i) c.key[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 16; ++i) {
        c.device_identity[i] = static_cast<std::uint8_t>(0xD0 + i);
        c.listener_epoch_nonce[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    c.key_epoch = 7;
    return c;
}

peer::WifiCredentials peer_credentials() {
    const ControlCredentials c = credentials();
    // Same values in the peer's field order: key, epoch, identity, nonce.
    return peer::WifiCredentials{c.key, c.key_epoch, c.device_identity, c.listener_epoch_nonce};
}

// Sender passed to read_acknowledgement. These packet-level tests only need some address.
const SocketAddress KEYBOARD{net::Ipv4Address{127, 0, 0, 1}, 40000};

TEST(WifiPackets, TagsMatchTheReferenceVectorsAndThePeersBytes) {
    const auto v = vectors();
    ASSERT_EQ(v.size(), 3u);
    const ControlCredentials cr = credentials();

    // Start command with session 0x0102030405060708 and sequence 9, signed with cr. Its bytes must
    // equal the "command" vector.
    const ControlCommand command = build_control_command(ControlAction::start, 0x0102030405060708, 9, &cr);
    EXPECT_EQ(std::vector<std::uint8_t>(command.begin(), command.end()), v.at("command"));
    // The peer's own tag over the same command must equal this fixed value, independently of the
    // vector file.
    EXPECT_EQ(peer::command_tag(command, peer_credentials()),
              (Bytes16{0x62, 0x8b, 0x75, 0x8a, 0x10, 0xd1, 0x6b, 0x53, 0x42, 0x78, 0xcd, 0xaa, 0x4b, 0x28, 0x10, 0xf5}));

    const auto& ack_bytes = v.at("ack");
    const auto peer_credentials_value = peer_credentials();
    // The peer acknowledges with status 0 under the same credentials and must reproduce the "ack"
    // vector exactly.
    EXPECT_EQ(peer::acknowledgement(command, 0, &peer_credentials_value), ack_bytes);
    ASSERT_TRUE(is_acknowledgement(ack_bytes));
    // Route generation 4 is not in the bytes. It is passed in and carried through, as the check
    // below shows.
    const StoredKeyboardControlAck ack = read_acknowledgement(ack_bytes, KEYBOARD, 4, time::Instant{});
    EXPECT_TRUE(ack.tag_present);
    // The start action travels as 1 on the wire.
    EXPECT_EQ(ack.action, 1);
    EXPECT_EQ(ack.session_id, 0x0102030405060708u);
    EXPECT_EQ(ack.sequence, 9u);
    EXPECT_EQ(ack.route_generation, 4u);
    EXPECT_TRUE(keyboard_control_ack_is_authenticated(ack, command, cr));

    const auto& hb = v.at("heartbeat");
    peer::HeartbeatShape shape{.streaming = true, .session_id = 5, .sequence = 6, .speaker_ready = true,
                               .speaker_port = 5000, .signed_control = true};
    // A streaming, speaker-ready, signed-control shape on port 5000 must produce the "heartbeat"
    // vector.
    EXPECT_EQ(peer::authenticated_heartbeat(shape, peer_credentials()), hb);
    ASSERT_TRUE(is_heartbeat(hb));
    const HeartbeatHeader header = read_heartbeat_header(hb);
    EXPECT_TRUE(header.streaming);
    EXPECT_EQ(header.session_id, 5u);
    EXPECT_EQ(header.sequence, 6u);
    // Judged with the shared key and a configured epoch equal to the credentials' key epoch, 7.
    const ExtensionJudgement judged = judge_heartbeat_extension(hb, cr.key, 7);
    ASSERT_EQ(judged.verdict, ExtensionVerdict::valid);
    EXPECT_EQ(judged.extension.capability_flags, 0x000f);
    EXPECT_EQ(judged.extension.speaker_port, 5000);
    EXPECT_EQ(judged.extension.device_identity, cr.device_identity);
    EXPECT_EQ(judged.extension.listener_epoch_nonce, cr.listener_epoch_nonce);
    // Flags 0x000f with port 5000 are ready. Dropping flag bits gives busy, and so does 0x0007
    // paired with port 1023, so the port counts as well as the flags.
    EXPECT_EQ(speaker_availability(0x000f, 5000), SpeakerWifiEndpointAvailability::ready);
    EXPECT_EQ(speaker_availability(0x0003, 5000), SpeakerWifiEndpointAvailability::busy);
    EXPECT_EQ(speaker_availability(0x0007, 1023), SpeakerWifiEndpointAvailability::busy);
}

TEST(WifiPackets, UnsignedCommandsCarryZeroTagsAndAnswerOnlyUntaggedAcknowledgements) {
    // Stop with sequence 0xFFFFFFFF and no credentials.
    const ControlCommand stop = build_control_command(ControlAction::stop, 42, 0xFFFFFFFF, nullptr);
    // 36 bytes: "VKCC", 1, action 2 for stop, two zero bytes, session 42 little-endian in bytes 8
    // to 15, sequence in bytes 16 to 19, then 16 zero bytes where a tag would go.
    const std::vector<std::uint8_t> golden = {'V', 'K', 'C', 'C', 1, 2, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(stop.begin(), stop.end()), golden);

    // An untagged acknowledgement is 20 bytes: "VKCA", 1, action 2, status 3 in byte 6, a zero
    // byte 7, then the session and sequence copied from the command.
    const auto untagged = peer::acknowledgement(stop, 3, nullptr);
    EXPECT_EQ(untagged, (std::vector<std::uint8_t>{'V', 'K', 'C', 'A', 1, 2, 3, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                                                   0xFF, 0xFF}));
    ASSERT_TRUE(is_acknowledgement(untagged));
    const auto ack = read_acknowledgement(untagged, KEYBOARD, 1, time::Instant{});
    EXPECT_FALSE(ack.tag_present);
    EXPECT_EQ(ack.status, 3);
    // Without a tag it never authenticates, even when credentials are supplied.
    EXPECT_FALSE(keyboard_control_ack_is_authenticated(ack, stop, credentials()));

    // A signed command's acknowledgement with byte 7 set fails, though its tag covers byte 7 as 0.
    const ControlCredentials cr = credentials();
    const ControlCommand start = build_control_command(ControlAction::start, 42, 1, &cr);
    const auto pc = peer_credentials();
    auto tagged = peer::acknowledgement(start, 0, &pc);
    EXPECT_TRUE(keyboard_control_ack_is_authenticated(read_acknowledgement(tagged, KEYBOARD, 1, {}), start, cr));
    // Byte 7 is covered by the tag as zero, so any other value fails verification.
    tagged[7] = 1;
    EXPECT_FALSE(keyboard_control_ack_is_authenticated(read_acknowledgement(tagged, KEYBOARD, 1, {}), start, cr));
    // Another key's tag fails.
    ControlCredentials other = cr;
    other.key[0] ^= 1;
    // Byte 7 is restored so that only the key differs in the next check.
    tagged[7] = 0;
    EXPECT_FALSE(keyboard_control_ack_is_authenticated(read_acknowledgement(tagged, KEYBOARD, 1, {}), start, other));
}

TEST(WifiPackets, HeartbeatsAndTheirExtensionAreJudgedByTheirRules) {
    const ControlCredentials cr = credentials();
    const peer::HeartbeatShape shape{};
    // A default shape without an extension is 20 bytes and claims no extension.
    const auto legacy = peer::legacy_heartbeat(shape);
    EXPECT_EQ(legacy.size(), 20u);
    EXPECT_TRUE(is_heartbeat(legacy));
    EXPECT_EQ(judge_heartbeat_extension(legacy, cr.key, 7).verdict, ExtensionVerdict::not_claimed);

    // Version 2 is not taken as a heartbeat. The loop would pass it to the audio check, where 20
    // bytes is too short.
    const auto v2 = peer::legacy_heartbeat(shape, 2);
    EXPECT_FALSE(is_heartbeat(v2));
    EXPECT_EQ(audio_check_text(check_audio_packet(v2)), "packet too short: 20 bytes");

    struct Case {
        const char* name;
        peer::HeartbeatFault fault;
        std::optional<SyncKey> key;
        std::uint16_t epoch;
        ExtensionVerdict want;
    };
    // Each fault changes one thing. A 60-byte extension is invalid only when a key is configured.
    // A configured epoch of 0 makes the judge claim nothing. A correct tag does not save a wrong
    // epoch or a zero identity. A configured epoch of 8 rejects a heartbeat made under 7.
    const std::vector<Case> cases = {
        {"valid", peer::HeartbeatFault::none, cr.key, 7, ExtensionVerdict::valid},
        {"60 bytes with a key", peer::HeartbeatFault::cut_short, cr.key, 7, ExtensionVerdict::invalid},
        {"60 bytes without a key", peer::HeartbeatFault::cut_short, std::nullopt, 0, ExtensionVerdict::not_claimed},
        {"a key of epoch 0 claims nothing", peer::HeartbeatFault::none, cr.key, 0, ExtensionVerdict::not_claimed},
        {"bad tag", peer::HeartbeatFault::bad_tag, cr.key, 7, ExtensionVerdict::invalid},
        {"other epoch, tag verifies", peer::HeartbeatFault::wrong_epoch, cr.key, 7, ExtensionVerdict::invalid},
        {"zero identity, tag verifies", peer::HeartbeatFault::zero_identity, cr.key, 7, ExtensionVerdict::invalid},
        {"configured epoch differs", peer::HeartbeatFault::none, cr.key, 8, ExtensionVerdict::invalid},
    };
    for (const Case& c : cases) {
        // Every faulty variant still passes is_heartbeat. Only the extension judge tells them
        // apart.
        const auto bytes = peer::authenticated_heartbeat(shape, peer_credentials(), c.fault);
        EXPECT_TRUE(is_heartbeat(bytes)) << c.name;
        EXPECT_EQ(judge_heartbeat_extension(bytes, c.key, c.epoch).verdict, c.want) << c.name;
    }
}

TEST(WifiPackets, AudioChecksRunInOrderAndTheFirstFailureGivesItsText) {
    const std::vector<std::int16_t> samples(320, 100);
    // Session 9, sequence 3, capture time 60 ms.
    const auto good = peer::audio_packet(9, 3, 60, samples);
    // 672 = a 32-byte header plus 320 samples of 2 bytes.
    ASSERT_EQ(good.size(), 672u);
    const AudioVerdict ok = check_audio_packet(good);
    ASSERT_EQ(ok.check, AudioCheck::ok);
    EXPECT_EQ(ok.header.session_id, 9u);
    EXPECT_EQ(ok.header.sequence, 3u);
    EXPECT_EQ(ok.header.capture_ms, 60u);

    struct Case {
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::string text;
    };
    // Header offsets as the cases show: magic ends at byte 3, then version at 4, header length at
    // 5, codec at 6 and channels at 7. The session is in bytes 8 to 15, the sample rate is
    // little-endian in bytes 20 and 21 (0xAC44 = 44100), frame samples are in 28 and 29, and
    // payload bytes are in 30 and 31 (0x0100 = 256).
    const std::vector<Case> cases = {
        {[](auto& b) { b.resize(31); }, "packet too short: 31 bytes"},
        {[](auto& b) { b[3] = 'X'; }, "packet magic mismatch"},
        {[](auto& b) { b[4] = 3; }, "unsupported packet version: 3"},
        {[](auto& b) { b[5] = 40; }, "invalid header length: 40"},
        {[](auto& b) { b[6] = 2; }, "unsupported codec: 2"},
        {[](auto& b) { b[7] = 2; }, "unsupported channel count: 2"},
        {[](auto& b) { std::fill(b.begin() + 8, b.begin() + 16, 0); }, "session id must be non-zero"},
        {[](auto& b) { b[20] = 0x44; b[21] = 0xAC; }, "unsupported sample rate: 44100"},
        {[](auto& b) { b[28] = 160; b[29] = 0; }, "unsupported frame samples: 160"},
        {[](auto& b) { b[30] = 0; b[31] = 1; }, "payload metadata mismatch: samples=320 bytes=256"},
        {[](auto& b) { b.resize(671); }, "packet length mismatch: packet=671 expected=672"},
        {[](auto& b) { b.push_back(0); }, "packet length mismatch: packet=673 expected=672"},
        // Two faults: the earlier check wins.
        {[](auto& b) { b[6] = 9; b[7] = 9; }, "unsupported codec: 9"},
    };
    for (const Case& c : cases) {
        // Each case mutates a fresh copy of the good packet.
        auto bytes = good;
        c.change(bytes);
        EXPECT_EQ(audio_check_text(check_audio_packet(bytes)), c.text);
    }

    // "VKCA" of 21 to 35 bytes is no acknowledgement and fails as audio.
    std::vector<std::uint8_t> vkca = {'V', 'K', 'C', 'A', 1};
    // Neither 21 nor 35 bytes is an acknowledgement length. Below 32 the audio check stops at
    // length; at 35 it gets as far as the magic.
    vkca.resize(21);
    EXPECT_FALSE(is_acknowledgement(vkca));
    EXPECT_EQ(audio_check_text(check_audio_packet(vkca)), "packet too short: 21 bytes");
    vkca.resize(35);
    EXPECT_FALSE(is_acknowledgement(vkca));
    EXPECT_EQ(audio_check_text(check_audio_packet(vkca)), "packet magic mismatch");
}

TEST(WifiPackets, SamplesBecomeFloatsOver32767AndTheLevelIsTheirRms) {
    std::vector<std::int16_t> samples(320, 0);
    samples[0] = -32768;
    samples[1] = 32767;
    samples[2] = 16384;
    const auto bytes = peer::audio_packet(1, 0, 0, samples);
    std::array<float, PACKET_SAMPLES> out{};
    // Fills all 320 floats from the payload and returns their RMS.
    const float rms = convert_audio_samples(bytes, out);
    // The divisor is 32767, so -32768 lands just below -1 while 32767 maps to exactly 1.
    EXPECT_EQ(out[0], -32768.0f / 32767.0f);
    EXPECT_LT(out[0], -1.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 16384.0f / 32767.0f);
    EXPECT_EQ(out[3], 0.0f);
    // Expected RMS: squares summed in double over all 320 samples, divided by 320, square root,
    // then cast to float.
    double sum = 0;
    for (float f : out) sum += double(f) * double(f);
    EXPECT_EQ(rms, static_cast<float>(std::sqrt(sum / 320.0)));
}

TEST(WifiPackets, RefusalStatusesHaveTheirMessages) {
    // Statuses 1 to 3 each have a fixed message. Any other status, such as 9 or 255, gets a
    // generic text that carries the number.
    EXPECT_EQ(keyboard_control_ack_status_message(1), "固件拒绝：键盘音频当前不可用（检查音频配置与 Wi-Fi）");
    EXPECT_EQ(keyboard_control_ack_status_message(2), "固件拒绝：控制命令格式错误");
    EXPECT_EQ(keyboard_control_ack_status_message(3), "固件拒绝：控制来源未授权（App IP 与键盘配置的上位机地址不一致）");
    EXPECT_EQ(keyboard_control_ack_status_message(9), "固件返回未知状态 9");
    EXPECT_EQ(keyboard_control_ack_status_message(255), "固件返回未知状态 255");
}

}  // namespace
}  // namespace vk::ai_keyboard_audio
