/*
 * Encodes and decodes the keyboard's audio-port datagrams: little-endian readers and a writer over
 * byte spans, the heartbeat and its authenticated extension, checking and converting audio
 * packets, building optionally signed control commands, and reading and authenticating
 * acknowledgements. Every tag is a truncated HMAC-SHA256 whose input starts with a domain label
 * followed by fields. The acknowledgement tag ends with the command tag copied from the request's
 * bytes 20..35, so an acknowledgement authenticates only against the command it answers. Readers
 * index fixed offsets and depend on the matching size check (is_heartbeat, is_acknowledgement,
 * check_audio_packet) having passed first.
 */
#include "ai_keyboard_audio/packets.hpp"

#include "base/crypto/crypto.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace vk::ai_keyboard_audio {

namespace {

// The array is indexed by the TagDomain value in enumerator order: heartbeat, command,
// acknowledgement. Reordering either the array or the enum changes every tag.
constexpr std::array<std::string_view, 3> DOMAIN_LABELS = {
    "VELLUMKEY-HB-AUTH",
    "VELLUMKEY-CC-AUTH",
    "VELLUMKEY-CA-AUTH",
};
// The label bytes are part of each tag's input, so their length is pinned at compile time.
static_assert(DOMAIN_LABELS[0].size() == 17 && DOMAIN_LABELS[1].size() == 17 && DOMAIN_LABELS[2].size() == 17);

// Low byte first: bytes 0x34, 0x12 read as 0x1234.
std::uint16_t u16_at(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before shifting so that the top byte shifted by 24 stays unsigned.
std::uint32_t u32_at(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Two 32-bit halves, low half at the lower offset.
std::uint64_t u64_at(ByteView b, std::size_t at) {
    return static_cast<std::uint64_t>(u32_at(b, at)) | static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32;
}
template <std::size_t N>
void put_le(std::uint8_t* out, std::uint64_t v) {
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
bool magic_is(ByteView b, std::string_view magic) {
    // Only the first four bytes are compared; a view shorter than four bytes is never a match.
    return b.size() >= 4 && std::memcmp(b.data(), magic.data(), 4) == 0;
}
bool all_zero(const Bytes16& b) {
    // ORs every byte without stopping early; the result is zero only when all sixteen are zero.
    std::uint8_t acc = 0;
    for (std::uint8_t x : b) acc |= x;
    return acc == 0;
}
// The caller must guarantee that at + 16 lies within the view.
Bytes16 copy16(ByteView b, std::size_t at) {
    Bytes16 out{};
    std::memcpy(out.data(), b.data() + at, 16);
    return out;
}
// These overloads adapt labels and fixed arrays to the crypto library's byte view.
crypto::BytesView view(std::string_view s) { return crypto::BytesView(s); }
template <std::size_t N>
crypto::BytesView view(const std::array<std::uint8_t, N>& a) {
    return crypto::BytesView(a);
}

}  // namespace

// Valid only for the three enumerators, since the value indexes the array directly.
std::string_view domain_label(TagDomain domain) { return DOMAIN_LABELS[static_cast<std::size_t>(domain)]; }

std::string_view action_name(ControlAction action) {
    switch (action) {
        case ControlAction::start: return "start";
        case ControlAction::stop: return "stop";
        case ControlAction::keepalive: return "keepalive";
    }
    // Reached only for a value outside the enum, e.g. a raw byte cast to ControlAction.
    return "start";
}

// Byte 4 is the version and must be 1.
bool is_heartbeat(ByteView d) { return d.size() >= HEARTBEAT_MIN_BYTES && magic_is(d, "VKHB") && d[4] == 1; }

HeartbeatHeader read_heartbeat_header(ByteView d) {
    // Flags byte 5 bit 0, session id bytes 8..15, sequence bytes 16..19; bytes 6 and 7 are not
    // read. The datagram needs the 20 bytes that is_heartbeat checks.
    return HeartbeatHeader{(d[5] & 0x01) != 0, u64_at(d, 8), u32_at(d, 16)};
}

std::string_view availability_name(SpeakerWifiEndpointAvailability availability) {
    return availability == SpeakerWifiEndpointAvailability::ready ? "Ready" : "Busy";
}

SpeakerWifiEndpointAvailability speaker_availability(std::uint16_t flags, std::uint16_t port) {
    // All three low capability bits are required, along with a port of 1024 or more: flags 0x000F
    // with port 5000 is ready, while 0x0006 with port 5000 or 0x0007 with port 80 is busy.
    const bool ready = (flags & CAPABILITY_SPEAKER_READY_BITS) == CAPABILITY_SPEAKER_READY_BITS && port >= SPEAKER_PORT_MIN;
    return ready ? SpeakerWifiEndpointAvailability::ready : SpeakerWifiEndpointAvailability::busy;
}

Bytes16 heartbeat_tag(const SyncKey& key, ByteView first_64) {
    // The tag covers the label and then exactly bytes 0..63; first(64) requires at least 64 bytes.
    return crypto::truncated_hmac_sha256<TAG_BYTES>(view(key), {view(domain_label(TagDomain::heartbeat)),
                                                                crypto::BytesView(first_64.first(64))});
}

ExtensionJudgement judge_heartbeat_extension(ByteView d, const std::optional<SyncKey>& key, std::uint16_t key_epoch) {
    ExtensionJudgement out;
    // The extension header sits right after the 20-byte base heartbeat at offset 20.
    const bool header = d.size() >= 26 && std::memcmp(d.data() + 20, "VKSD", 4) == 0 && d[24] == 1 && d[25] == 60;
    // Without that header, a key or a non-zero configured epoch, the extension is not_claimed and
    // the heartbeat counts as a plain one.
    if (!header || !key || key_epoch == 0) return out;
    // From here on, every early return reports invalid.
    out.verdict = ExtensionVerdict::invalid;
    if (d.size() < HEARTBEAT_AUTHENTICATED_BYTES) return out;
    AuthenticatedExtension& ext = out.extension;
    // Layout: flags 26, port 28, epoch 30, identity 32..47, nonce 48..63, tag 64..79. Bytes 0..63
    // carry all of these fields, so the tag authenticates them. The fields are filled even when
    // the verdict stays invalid.
    ext.capability_flags = u16_at(d, 26);
    ext.speaker_port = u16_at(d, 28);
    ext.key_epoch = u16_at(d, 30);
    ext.device_identity = copy16(d, 32);
    ext.listener_epoch_nonce = copy16(d, 48);
    const Bytes16 expected = heartbeat_tag(*key, d.first(64));
    const bool tag_ok = tags_equal(expected, copy16(d, 64));
    // The epoch carried in the packet must equal the configured one, so a heartbeat signed under
    // an older epoch is rejected even if its tag matches.
    if (!tag_ok || ext.key_epoch == 0 || ext.key_epoch != key_epoch || all_zero(ext.device_identity) ||
        all_zero(ext.listener_epoch_nonce)) {
        return out;
    }
    out.verdict = ExtensionVerdict::valid;
    return out;
}

// Checks run in the order of the AudioCheck enum, and the first failure returns at once with the
// header left default.
AudioVerdict check_audio_packet(ByteView d) {
    AudioVerdict v;
    auto failed = [&](AudioCheck check, std::uint32_t value = 0, std::uint32_t value2 = 0) {
        v.check = check;
        v.value = value;
        v.value2 = value2;
        return v;
    };
    // The reported value is the actual size, e.g. 20 gives "packet too short: 20 bytes".
    if (d.size() < AUDIO_HEADER_BYTES) return failed(AudioCheck::too_short, static_cast<std::uint32_t>(d.size()));
    if (!magic_is(d, "VKAU")) return failed(AudioCheck::magic);
    if (d[4] != 2) return failed(AudioCheck::version, d[4]);
    if (d[5] != AUDIO_HEADER_BYTES) return failed(AudioCheck::header_length, d[5]);
    if (d[6] != 1) return failed(AudioCheck::codec, d[6]);
    if (d[7] != 1) return failed(AudioCheck::channels, d[7]);
    const std::uint64_t session = u64_at(d, 8);
    if (session == 0) return failed(AudioCheck::session);
    const std::uint32_t rate = u32_at(d, 20);
    if (rate != AUDIO_SAMPLE_RATE) return failed(AudioCheck::sample_rate, rate);
    const std::uint16_t samples = u16_at(d, 28);
    if (samples != PACKET_SAMPLES) return failed(AudioCheck::frame_samples, samples);
    const std::uint16_t bytes = u16_at(d, 30);
    // Both the sample count and the byte count are reported.
    if (bytes != PACKET_PAYLOAD_BYTES) return failed(AudioCheck::payload, samples, bytes);
    // The exact length is checked last: 672 = 32 header + 640 payload. A 700-byte packet gives
    // packet=700 expected=672.
    if (d.size() != AUDIO_PACKET_BYTES) {
        return failed(AudioCheck::length, static_cast<std::uint32_t>(d.size()), AUDIO_PACKET_BYTES);
    }
    // Sequence bytes 16..19, capture time bytes 24..27; bytes 20..23 hold the rate and 28..31 the
    // counts already checked.
    v.header = AudioPacketHeader{session, u32_at(d, 16), u32_at(d, 24)};
    return v;
}

std::string audio_check_text(const AudioVerdict& v) {
    switch (v.check) {
        case AudioCheck::ok: return {};
        case AudioCheck::too_short: return fmt::format("packet too short: {} bytes", v.value);
        case AudioCheck::magic: return "packet magic mismatch";
        case AudioCheck::version: return fmt::format("unsupported packet version: {}", v.value);
        case AudioCheck::header_length: return fmt::format("invalid header length: {}", v.value);
        case AudioCheck::codec: return fmt::format("unsupported codec: {}", v.value);
        case AudioCheck::channels: return fmt::format("unsupported channel count: {}", v.value);
        case AudioCheck::session: return "session id must be non-zero";
        case AudioCheck::sample_rate: return fmt::format("unsupported sample rate: {}", v.value);
        case AudioCheck::frame_samples: return fmt::format("unsupported frame samples: {}", v.value);
        case AudioCheck::payload: return fmt::format("payload metadata mismatch: samples={} bytes={}", v.value, v.value2);
        case AudioCheck::length: return fmt::format("packet length mismatch: packet={} expected={}", v.value, v.value2);
    }
    // Reached only for a value outside the enum.
    return {};
}

// Requires a packet that check_audio_packet accepted. Samples are signed 16-bit little-endian
// after the header; dividing by 32767 maps -32768 to about -1.00003. The squares are summed in
// double, so a packet of all 16384 gives an RMS of about 0.50002.
float convert_audio_samples(ByteView d, std::span<float, PACKET_SAMPLES> out) {
    double sum = 0.0;
    for (std::size_t i = 0; i < PACKET_SAMPLES; ++i) {
        const auto raw = static_cast<std::int16_t>(u16_at(d, AUDIO_HEADER_BYTES + 2 * i));
        const float f = static_cast<float>(raw) / 32767.0f;
        out[i] = f;
        sum += static_cast<double>(f) * static_cast<double>(f);
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(PACKET_SAMPLES)));
}

ControlCommand build_control_command(ControlAction action, std::uint64_t session_id, std::uint32_t sequence,
                                     const ControlCredentials* signing) {
    // Layout: magic, version 1 at byte 4, action at byte 5, bytes 6..7 zero, session 8..15,
    // sequence 16..19, tag 20..35 (all zero when unsigned).
    ControlCommand c{};
    std::memcpy(c.data(), "VKCC", 4);
    c[4] = 1;
    c[5] = static_cast<std::uint8_t>(action);
    put_le<8>(c.data() + 8, session_id);
    put_le<4>(c.data() + 16, sequence);
    if (signing != nullptr) {
        std::array<std::uint8_t, 2> epoch{};
        put_le<2>(epoch.data(), signing->key_epoch);
        // The tag input is the label, device identity, nonce, two-byte little-endian epoch, then
        // only the first 20 command bytes, so the tag never covers itself.
        const Bytes16 tag = crypto::truncated_hmac_sha256<TAG_BYTES>(
            view(signing->key), {view(domain_label(TagDomain::command)), view(signing->device_identity),
                                 view(signing->listener_epoch_nonce), view(epoch), crypto::BytesView(std::span<const std::uint8_t>(c.data(), 20))});
        std::memcpy(c.data() + 20, tag.data(), TAG_BYTES);
    }
    return c;
}

bool is_acknowledgement(ByteView d) {
    // Exactly 20 bytes is untagged and 36 or more is tagged; 21..35 are rejected, and bytes past
    // 36 are ignored.
    return (d.size() == ACK_UNTAGGED_BYTES || d.size() >= ACK_TAGGED_BYTES) && magic_is(d, "VKCA") && d[4] == 1;
}

StoredKeyboardControlAck read_acknowledgement(ByteView d, const SocketAddress& sender, std::uint64_t route_generation,
                                              time::Instant now) {
    StoredKeyboardControlAck ack;
    ack.action = d[5];
    ack.status = d[6];
    // Byte 7 is kept as received so that authentication can refuse a non-zero value.
    ack.reserved = d[7];
    ack.session_id = u64_at(d, 8);
    ack.sequence = u32_at(d, 16);
    ack.tag_present = d.size() >= ACK_TAGGED_BYTES;
    // The tag is read only when the datagram is long enough to hold it.
    if (ack.tag_present) ack.tag = copy16(d, 20);
    ack.sender = sender;
    ack.route_generation = route_generation;
    ack.received_at = now;
    return ack;
}

Bytes16 acknowledgement_tag(const ControlCredentials& cr, std::uint8_t action, std::uint8_t status,
                            std::uint64_t session_id, std::uint32_t sequence, const Bytes16& command_tag) {
    std::array<std::uint8_t, 2> epoch{};
    put_le<2>(epoch.data(), cr.key_epoch);
    // The 20-byte header is rebuilt with byte 7 forced to 0, then followed by the command tag.
    std::array<std::uint8_t, 20> header{};
    std::memcpy(header.data(), "VKCA", 4);
    header[4] = 1;
    header[5] = action;
    header[6] = status;
    header[7] = 0;
    put_le<8>(header.data() + 8, session_id);
    put_le<4>(header.data() + 16, sequence);
    return crypto::truncated_hmac_sha256<TAG_BYTES>(
        view(cr.key), {view(domain_label(TagDomain::acknowledgement)), view(cr.device_identity),
                       view(cr.listener_epoch_nonce), view(epoch), view(header), view(command_tag)});
}

bool keyboard_control_ack_is_authenticated(const StoredKeyboardControlAck& ack, const ControlCommand& request,
                                           const ControlCredentials& credentials) {
    if (!ack.tag_present) return false;
    Bytes16 command_tag{};
    // The command tag is taken from the request's bytes 20..35, which are all zero for an unsigned
    // command.
    std::memcpy(command_tag.data(), request.data() + 20, TAG_BYTES);
    const Bytes16 expected =
        acknowledgement_tag(credentials, ack.action, ack.status, ack.session_id, ack.sequence, command_tag);
    const bool tag_ok = tags_equal(expected, ack.tag);
    return tag_ok && ack.reserved == 0;
}

std::string keyboard_control_ack_status_message(std::uint8_t status) {
    switch (status) {
        case 1: return "固件拒绝：键盘音频当前不可用（检查音频配置与 Wi-Fi）";
        case 2: return "固件拒绝：控制命令格式错误";
        case 3: return "固件拒绝：控制来源未授权（App IP 与键盘配置的上位机地址不一致）";
        // Any other status, including 0, gets the generic text with its number, e.g. "固件返回未知状态 9".
        default: return "固件返回未知状态 " + std::to_string(status);
    }
}

bool tags_equal(const Bytes16& a, const Bytes16& b) {
    // Each byte's comparison goes through a volatile, so the optimiser cannot
    // stop at the first difference; the results are combined with AND.
    volatile std::uint8_t same = 1;
    for (std::size_t i = 0; i < TAG_BYTES; ++i) {
        const volatile std::uint8_t diff = static_cast<std::uint8_t>(a[i] ^ b[i]);
        same = static_cast<std::uint8_t>(same & static_cast<std::uint8_t>(diff == 0));
    }
    // One differing byte anywhere drops same to 0, and it stays 0 for the rest of the loop.
    return same == 1;
}

}  // namespace vk::ai_keyboard_audio
