// The Bluetooth audio probe against the keyboard peer on the manual clock:
// its starts and their refusals, the counters and their publishing, the WAV
// file, stop and the failures.

#include "ai_keyboard_ble_audio_probe/probe.hpp"

#include "ai_keyboard_audio/ble/opus_decoder.hpp"
#include "ai_keyboard_audio/ble/stream.hpp"
#include "ai_keyboard_audio/ble/testing.hpp"
#include "keyboard_microphone_lease/lease.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vk::ai_keyboard_ble_audio_probe {
namespace {

using namespace std::chrono_literals;
namespace ble = ai_keyboard_audio::ble;
namespace kb = peers::keyboard;
using S = kb::BleAudioScript;
using P = BleAudioProbePhase;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty vector, which the
// size assertions then catch.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each helper builds a fresh ProbeEnvironment, so whatever a test sets in data_dir or wav_faults
// before calling start is what that start sees.
class ProbeTest : public ble::testing::BleAudioTest {
protected:
    ProbeEnvironment probe_env() {
        // The directory lambda reads data_dir through this when the probe calls it, not when the
        // environment is built. wav_faults is copied as it stands at this call.
        return ProbeEnvironment{env, [this] { return Result<std::filesystem::path, std::string>(data_dir); },
                                [] { return std::uint32_t{4321}; }, wav_faults};
    }
    // The name defaults to empty, and secs is passed on unchecked, so any range refusal comes from
    // start_probe itself.
    Result<BleAudioProbeSnapshot, error::AppError> start(std::uint64_t secs, std::string name = "") {
        return run(start_probe(probe, probe_env(), admission, std::move(name), secs));
    }
    BleAudioProbeSnapshot state() { return run(probe_state(probe)); }
    BleAudioProbeSnapshot stop() { return run(stop_probe(probe)); }
    // The manual clock moving in steps, from the probe's Start on: the probe
    // takes its deadlines when it sends Start (or it has ended before), and a
    // loaded machine can be slower to get there than the first step.
    void play(time::Duration total, time::Duration step = 200ms) {
        // Waits until the peer has counted at least one Start opcode, or until the probe has left
        // its active phases. A probe that ends before it sends Start therefore doesn't stall the
        // wait.
        EXPECT_TRUE(eventually([&] {
            return face->count(static_cast<std::uint8_t>(ble::Opcode::start)) >= 1 || !is_active(state().phase);
        })) << "the probe sent no Start";
        advance_in(total, step);
    }

    BleAudioProbeRuntime probe;
    state::KeyboardDeviceIoAdmission admission{};
    std::filesystem::path data_dir = installed.home() / "app-data";
    WavFaults wav_faults{};
};

TEST_F(ProbeTest, DurationsOutsideTenToThreeThousandSixHundredAreRefused) {
    add_keyboard();
    // 9 and 3601 each sit one past a bound, and 0 tests a zero duration. Each is refused with a
    // config error.
    for (std::uint64_t secs : {9u, 3601u, 0u}) {
        auto r = start(secs);
        ASSERT_FALSE(r) << secs;
        EXPECT_EQ(r.error().kind(), error::AppErrorKind::config);
        EXPECT_EQ(r.error().technical_text(), "BLE 音频测试时长必须在 10 到 3600 秒之间");
    }
    // Both bounds are accepted. The snapshot returned is still in starting and echoes the
    // requested duration.
    for (std::uint64_t secs : {10u, 3600u}) {
        const time::Instant started_at = clock.now();
        auto r = start(secs);
        ASSERT_TRUE(r) << r.error().display_text();
        EXPECT_EQ(r->phase, P::starting);
        EXPECT_EQ(r->requested_duration_secs, secs);
        stop();
        // The stop is taken wherever the start has got to; time goes on
        // meanwhile, as it would, without reaching the duration's end.
        ASSERT_TRUE(eventually([&] {
            if (state().phase == P::cancelled) return true;
            advance(50ms);
            return false;
        })) << secs << " " << snapshot_json(state());
        // 60 s of manual time bounds the stop. For 3600, a stop that waited for the run to end
        // would go far past it.
        EXPECT_LT(clock.now() - started_at, 60s) << secs;
    }
}

TEST_F(ProbeTest, ATenSecondProbeCompletes) {
    add_keyboard();
    auto started = start(10);
    ASSERT_TRUE(started) << started.error().display_text();
    // The id is never empty or "0", because probe_session_id turns a zero result into 1.
    EXPECT_NE(started->session_id, "");
    EXPECT_NE(started->session_id, "0");
    ASSERT_TRUE(started->output_path);
    // The JSON keys come in a fixed order, and a fresh start reports 0 elapsed.
    EXPECT_TRUE(snapshot_json(*started).starts_with(R"({"phase":"starting","session_id":")" + started->session_id +
                                                    R"(","requested_duration_secs":10,"elapsed_ms":0,)"))
        << snapshot_json(*started);
    ASSERT_TRUE(eventually([&] { return state().phase == P::running; }));
    // Frames come every 40 ms, so 10 s of play is 250 frames (10000 / 40).
    play(10s);
    ASSERT_TRUE(eventually([&] { return state().phase == P::completed; }));
    auto done = state();
    // The keyboard's 250th frame falls on the 10 s instant itself: whether it
    // goes out before the keyboard hears Finish depends on which thread runs first.
    EXPECT_GE(done.frames, 249u);
    EXPECT_LE(done.frames, 250u);
    EXPECT_EQ(done.gap_frames, 0u);
    EXPECT_NEAR(static_cast<double>(done.elapsed_ms), 10000.0, 100.0);
    EXPECT_EQ(done.error, std::nullopt);
    // Opcode 2 is Finish. Opcode 4, Abort, must not be sent on a completed run.
    EXPECT_GE(face->count(2), 1u) << "Finish at 10 s (and its first repeat at once)";
    EXPECT_LE(face->count(2), 2u);
    EXPECT_EQ(face->count(4), 0u);
    EXPECT_GT(done.rms_milli, 300u) << "the peer's half-scale tone";
    EXPECT_GE(done.peak_milli, done.rms_milli);
    EXPECT_GT(done.received_bytes, 250u * 25);

    auto bytes = file_bytes(*done.output_path);
    // A frame is 640 samples of 16-bit PCM, 1280 bytes, or 40 ms at 16 kHz. For example, 250
    // frames give 320000 data bytes and a 320044-byte file.
    const auto data = static_cast<std::uint32_t>(1280u * done.frames);
    ASSERT_EQ(bytes.size(), 44u + data);
    const auto header = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44);
    std::vector<std::uint8_t> expected{'R', 'I', 'F', 'F'};
    // Appends a 32-bit value little-endian, low byte first.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
    u32(36 + data);
    for (char c : std::string("WAVEfmt ")) expected.push_back(static_cast<std::uint8_t>(c));
    u32(16);
    // Format 1 (PCM) and 1 channel, then a byte rate of 32000 (16000 samples × 2 bytes), block
    // align 2 and 16 bits per sample.
    expected.insert(expected.end(), {1, 0, 1, 0});
    u32(16000);
    u32(32000);
    expected.insert(expected.end(), {2, 0, 16, 0, 'd', 'a', 't', 'a'});
    u32(data);
    EXPECT_EQ(header, expected);
    // Only owner read and write may be set, matching the 0600 the writer creates the file with.
    EXPECT_EQ(std::filesystem::status(*done.output_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::path(*done.output_path).parent_path(), data_dir / "ble-audio-probes");
    // After completion the keyboard owner is unlocked and the microphone lease can be taken again.
    EXPECT_FALSE(owner->is_locked());
    EXPECT_TRUE(keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire("test"));
}

TEST_F(ProbeTest, TheWavHoldsDecodedAndConcealedFramesInOrder) {
    // Sequences 3 and 4 are never sent and frame 6 carries corrupt Opus. The probe should decode
    // 0, 1, 2 and 5, conceal two frames for the gap and count 6 as invalid.
    add_keyboard({.plan = std::vector<std::uint32_t>{0, 1, 2, 5, 6}, .corrupt_opus = {6}});
    // The same frames decoded on their own, with a decoder of the test's.
    std::vector<std::int16_t> expected;
    {
        // A second peer with the same script produces the same records for decoding here.
        kb::BleAudioKeyboard twin({.plan = std::vector<std::uint32_t>{0, 1, 2, 5, 6}, .corrupt_opus = {6}});
        (void)twin.on_control(kb::ble_control_record(1, 1, 32), clock.now());
        // One second of its time is enough to emit all five planned frames.
        auto frames = twin.on_time(clock.now() + 1s);
        auto decoder = ble::BleOpusDecoder::create();
        ASSERT_TRUE(decoder);
        std::optional<std::uint32_t> next;
        for (const auto& record : frames) {
            auto frame = ble::parse_audio_packet(record, 1);
            if (!frame) continue;
            ble::FrameSamples pcm{};
            // Conceals each missing sequence between the last decoded frame and this one. next
            // starts empty, so nothing is concealed before the first frame.
            for (std::uint32_t s = next.value_or(frame->sequence); s < frame->sequence; ++s) {
                ASSERT_TRUE(decoder->conceal_into(pcm));
                expected.insert(expected.end(), pcm.begin(), pcm.end());
            }
            ble::DecodedFrame out;
            // A frame that fails to decode adds no samples and leaves next where it was.
            if (!decoder->decode_into(*frame, out)) continue;
            expected.insert(expected.end(), out.samples.begin(), out.samples.end());
            next = frame->sequence + 1;
        }
    }
    ASSERT_EQ(expected.size(), 6u * 640) << "4 decoded, 2 concealed, the corrupt one missing";

    auto started = start(10);
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually([&] { return state().phase == P::running; }));
    play(1s);  // the five frames, then a stop before the 5 s silence check
    stop();
    ASSERT_TRUE(eventually([&] { return state().phase == P::cancelled; }));
    auto done = state();
    EXPECT_EQ(done.frames, 4u);
    EXPECT_EQ(done.gap_frames, 2u);
    EXPECT_EQ(done.invalid_frames, 1u);
    auto bytes = file_bytes(*done.output_path);
    // Decoded and concealed frames are both written: (4 + 2) × 1280 bytes after the 44-byte
    // header.
    ASSERT_EQ(bytes.size(), 44u + 1280u * (done.frames + done.gap_frames));
    std::vector<std::int16_t> written((bytes.size() - 44) / 2);
    std::memcpy(written.data(), bytes.data() + 44, bytes.size() - 44);
    EXPECT_EQ(written, expected);
}

TEST_F(ProbeTest, SnapshotsArePublishedEveryTenFramesAndEverySecond) {
    add_keyboard();
    ASSERT_TRUE(start(10));
    ASSERT_TRUE(eventually([&] { return state().phase == P::running; }));
    // At 40 ms per frame, 360 ms brings nine frames. That is fewer than ten, so nothing has been
    // published yet.
    advance_in(360ms, 40ms);  // frames 1..9
    EXPECT_EQ(state().frames, 0u);
    advance(40ms);
    // The tenth frame triggers a publish.
    EXPECT_EQ(state().frames, 10u);
    advance_in(560ms, 40ms);  // 960 ms: 24 frames, 20 published
    // 24 frames have arrived, but the last publish was at frame 20.
    EXPECT_EQ(state().frames, 20u);
    advance(40ms);  // the second's publish
    // At 1000 ms the per-second publish fires. The 25th frame is due at that same instant, so the
    // count is 24 or more.
    EXPECT_GE(state().frames, 24u);
    EXPECT_EQ(state().elapsed_ms, 1000u);
}

TEST_F(ProbeTest, StartsWhileOneIsActiveAreRefused) {
    // This peer never acknowledges Start, so the first probe stays active until the
    // acknowledgement times out.
    add_keyboard({.start = S::Start::none});
    ASSERT_TRUE(start(10));
    auto again = start(10);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display_text(), "audio: BLE 音频探针已经在运行，请先停止当前测试");
    play(2s);
    ASSERT_TRUE(eventually([&] { return state().phase == P::failed; }));
    EXPECT_EQ(state().error, "BLE audio V5 Start acknowledgement timed out");
    // A failed probe is no longer active, so a new start is allowed.
    auto replaced = start(10);
    ASSERT_TRUE(replaced) << replaced.error().display_text();
    EXPECT_EQ(state().phase, P::starting) << "a start after an end replaces the old probe";
}

TEST_F(ProbeTest, RefusedStartsGiveTheirTextsAndReleaseWhatTheyTook) {
    add_keyboard();
    {
        // Another stream takes the keyboard's BLE audio slot first.
        auto slot = ble::try_acquire_ble_audio_stream(*owner, ble::RECORDING_PURPOSE);
        ASSERT_TRUE(slot);
        auto r = start(10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display_text(),
                  "audio: BLE audio probe cannot start while another BLE audio stream owns the keyboard");
    }
    {
        // The microphone lease is held under a different test's name, and the refusal text must
        // contain the expected substring.
        auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire("Wi-Fi 键盘麦克风测试");
        ASSERT_TRUE(lease);
        auto r = start(10);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display_text().find("蓝牙键盘麦克风测试"), std::string::npos) << r.error().display_text();
        EXPECT_FALSE(owner->is_locked());
    }
    {
        // A firmware recovery in its writing phase refuses the start. The phase is set back to
        // idle afterwards so that later blocks don't meet it.
        admission.firmware_recovery->state.lock_ignoring_poison()->snapshot.phase =
            firmware_recovery::FirmwareRecoveryPhase::writing;
        auto r = start(10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display_text(), "audio: 键盘正在进行一次性升级，请等待升级完成后再试。");
        EXPECT_FALSE(owner->is_locked());
        EXPECT_TRUE(keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire("test"));
        admission.firmware_recovery->state.lock_ignoring_poison()->snapshot.phase =
            firmware_recovery::FirmwareRecoveryPhase::idle;
    }
    {
        // A regular file at the data directory's path makes creating the probe directory fail with
        // an internal error. The owner and the device I/O write lock must both be free afterwards.
        std::ofstream(installed.home() / "blocker") << "a file";
        data_dir = installed.home() / "blocker";
        auto r = start(10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::AppErrorKind::internal);
        EXPECT_TRUE(r.error().technical_text().starts_with("无法创建 BLE 音频目录: ")) << r.error().technical_text();
        EXPECT_FALSE(owner->is_locked());
        EXPECT_TRUE(admission.device_io->lock->try_write());
    }
    // None of the refused starts leaves a probe behind.
    EXPECT_EQ(state().phase, P::idle);
}

TEST_F(ProbeTest, StopWithoutAProbeAndWhileRunning) {
    // With no probe, stop only returns the idle snapshot: every counter is 0, and output_path and
    // error are null.
    auto idle = stop();
    EXPECT_EQ(idle.phase, P::idle);
    EXPECT_EQ(idle.session_id, "");
    EXPECT_EQ(snapshot_json(idle),
              R"({"phase":"idle","session_id":"","requested_duration_secs":0,"elapsed_ms":0,"frames":0,)"
              R"("gap_frames":0,"invalid_frames":0,"out_of_order_frames":0,"received_bytes":0,)"
              R"("latest_capture_timestamp_ms":0,"max_interarrival_ms":0,"rms_milli":0,"peak_milli":0,)"
              R"("output_path":null,"error":null})");

    add_keyboard();
    // 60 s keeps the 2 s of play well inside the run, so the stop finds the probe running.
    ASSERT_TRUE(start(60));
    ASSERT_TRUE(eventually([&] { return state().phase == P::running; }));
    play(2s);
    auto stopping = stop();
    // stop answers at once with stopping. The phase only later becomes cancelled, with exactly one
    // Abort written.
    EXPECT_EQ(stopping.phase, P::stopping);
    ASSERT_TRUE(eventually([&] { return state().phase == P::cancelled; }));
    EXPECT_EQ(face->count(4), 1u) << "Abort written";
    auto done = state();
    auto bytes = file_bytes(*done.output_path);
    ASSERT_GE(bytes.size(), 44u);
    // Reads the header's data size little-endian from bytes 40 to 43. It equals the bytes after
    // the header only if the file was finalised.
    const std::uint32_t data = bytes[40] | bytes[41] << 8 | bytes[42] << 16 | bytes[43] << 24;
    EXPECT_EQ(data, bytes.size() - 44) << "finalised";
    EXPECT_EQ(data, 1280u * done.frames);
}

TEST_F(ProbeTest, FailuresOfARunningProbe) {
    struct Case {
        const char* name;
        S script;
        time::Duration play;
        std::string error;
    };
    // Each case runs a 10 s probe against a peer scripted to fail one way. A {} in an expected
    // error is filled in with the session id.
    const std::vector<Case> cases = {
        {"no Drained", {.drain = S::Drain::none}, 22s + 200ms, "BLE audio probe drain timed out for session {}"},
        {"Drained early", {.early_drained_after = 5}, 1s, "BLE audio probe Drained arrived before Finish"},
        {"rejected", {.start = S::Start::reject, .reject_result = 2, .reject_detail = 1}, 100ms,
         "BLE audio V5 Start rejected: NotReady detail=1"},
        {"silent", {.frame_limit = 20}, 7s, "no BLE audio frame arrived within 5 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_keyboard(c.script);
        auto started = start(10);
        ASSERT_TRUE(started);
        // 22.2 s covers the run and the wait for a Drained that never comes. 1 s sees Drained
        // after five frames, and 100 ms is enough for the rejection. 7 s passes the 5 s silence
        // check that starts after twenty frames (0.8 s).
        play(c.play);
        ASSERT_TRUE(eventually([&] { return !is_active(state().phase); }));
        auto done = state();
        EXPECT_EQ(done.phase, P::failed);
        EXPECT_EQ(done.error, fmt::format(fmt::runtime(c.error), started->session_id));
        // Drops the peer and builds a new device manager on the same clock, so the next case's
        // add_keyboard starts clean.
        face.reset();
        settle();
        devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
        env.devices = devices;
    }
}

TEST_F(ProbeTest, WavFailuresGiveTheirTexts) {
    struct Case {
        WavStep step;
        std::string error;
    };
    // Every case fails one writer step with "disk full", and the probe reports it under that
    // step's own prefix.
    const std::vector<Case> cases = {
        {WavStep::create, "create BLE probe WAV failed: disk full"},
        {WavStep::write, "write BLE PCM failed: disk full"},
        {WavStep::flush, "flush BLE probe WAV failed: disk full"},
        {WavStep::finalize, "finalize BLE probe WAV failed: disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Set before start, because probe_env copies wav_faults into each start's environment.
        wav_faults = [step = c.step](WavStep s) -> std::optional<std::string> {
            if (s == step) return std::string("disk full");
            return std::nullopt;
        };
        add_keyboard();
        // The start succeeds even when creation fails: the file is created later, and that failure
        // ends the probe as failed.
        ASSERT_TRUE(start(10));
        // 10.4 s runs past the end, so finalize is reached. The 320000 bytes of audio also exceed
        // the 64 KiB buffer, so a flush happens on the way.
        play(10s + 400ms);
        ASSERT_TRUE(eventually([&] { return !is_active(state().phase); }));
        EXPECT_EQ(state().phase, P::failed);
        EXPECT_EQ(state().error, c.error);
        face.reset();
        settle();
        devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
        env.devices = devices;
    }
}

TEST(ProbeSessionId, NeverZero) {
    // A zero id becomes 1.
    EXPECT_EQ(probe_session_id(0, 0, 0), 1u);
    EXPECT_EQ(probe_session_id(-5, 0, 0), 1u) << "a clock before the epoch counts as 0";
    const std::uint64_t c = 3;
    // The id XORs the first input with the second rotated left by 17 and with the third. Choosing
    // the first as rotl(3, 17) ^ 77 cancels everything to 0, which again gives 1.
    const std::uint64_t ns = std::rotl(c, 17) ^ 77u;
    EXPECT_EQ(probe_session_id(static_cast<std::int64_t>(ns), c, 77), 1u);
    // Worked case: 1000 ^ rotl(1, 17) ^ 2.
    EXPECT_EQ(probe_session_id(1000, 1, 2), 1000u ^ (1u << 17) ^ 2u);
}

}  // namespace
}  // namespace vk::ai_keyboard_ble_audio_probe
