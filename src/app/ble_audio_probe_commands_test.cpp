// The Bluetooth audio probe's commands as the application binds them, through
// the page path, against the keyboard peer on the simulated world in real time:
// the snapshot answers, the phases a page polls, the refusals in their public
// form (each the user can act on with its own sentence) and the failure line in
// the log.
#include "app/command_bindings.hpp"

#include "ai_keyboard_ble_audio_probe/commands.hpp"
#include "ai_keyboard_ble_audio_probe/probe.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "keyboard_microphone_lease/lease.hpp"
#include "settings/test_support.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vk::app {
namespace {

using namespace std::chrono_literals;
namespace kb = peers::keyboard;
using ai_keyboard_ble_audio_probe::BleAudioProbeSnapshot;
using P = ai_keyboard_ble_audio_probe::BleAudioProbePhase;

// The exact answer text of a probe that has never started; tests compare strings, so key order and
// the null fields must match too.
const std::string IDLE =
    R"({"phase":"idle","session_id":"","requested_duration_secs":0,"elapsed_ms":0,"frames":0,)"
    R"("gap_frames":0,"invalid_frames":0,"out_of_order_frames":0,"received_bytes":0,)"
    R"("latest_capture_timestamp_ms":0,"max_interarrival_ms":0,"rms_milli":0,"peak_milli":0,)"
    R"("output_path":null,"error":null})";

class BleAudioProbeCommands : public ::testing::Test {
protected:
    // Stop is sent even when a test already ended the probe, since a stop without a probe only
    // answers the idle snapshot.
    void TearDown() override {
        // A probe a failed check left running ends before its world does.
        (void)env.page().invoke("stop_ai_keyboard_ble_audio_probe", "{}", 30s);
        EXPECT_TRUE(until([](const BleAudioProbeSnapshot& s) { return !ai_keyboard_ble_audio_probe::is_active(s.phase); }));
    }
    void add_keyboard(kb::BleAudioScript script = {}) {
        // The simulated adapter is powered on before the keyboard peripheral is added and before
        // the peer's face is built on the environment's executor.
        ble.set_state(platform::bt::ManagerState::powered_on);
        ble.add_peripheral(kb::keyboard_gatt_peripheral());
        face.emplace(ble, time::system_clock(), env.runtime().executor(), std::move(script));
    }
    // The answer read strictly as the snapshot record (every key, nothing more).
    BleAudioProbeSnapshot invoke_ok(std::string_view command, std::string_view args = "{}") {
        auto r = env.page().invoke(command, args, 30s);
        EXPECT_TRUE(r.ok) << command << ": " << r.value;
        // On a parse failure the check is recorded and an empty snapshot comes back, so the
        // calling test keeps running and fails on its own comparisons.
        auto parsed = json::parse<BleAudioProbeSnapshot>(r.value);
        if (!parsed) ADD_FAILURE() << command << " answered " << r.value;
        return parsed ? std::move(*parsed) : BleAudioProbeSnapshot{};
    }
    // Polls the state until `done` holds (20 s at most).
    std::optional<BleAudioProbeSnapshot> until(const std::function<bool(const BleAudioProbeSnapshot&)>& done) {
        // The limit uses the steady clock so changes to the wall clock cannot stretch or cut it;
        // at 5 ms per poll that is roughly 4000 state reads at most.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            auto s = invoke_ok("get_ai_keyboard_ble_audio_probe_state");
            if (done(s)) return s;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::optional<BleAudioProbeSnapshot> until_phase(P phase) {
        return until([phase](const BleAudioProbeSnapshot& s) { return s.phase == phase; });
    }

    // Captures info-level log lines so tests can look for the failure line a refused start writes.
    log::ScopedCapture capture{log::Level::info};
    // The commands serve this test's own probe runtime and GATT manager, so
    // each test starts from an idle probe and a manager that meets its world.
    ai_keyboard_ble_audio_probe::BleAudioProbeRuntime probe;
    // `probe` is declared before `env`, so it exists when the binder lambda runs; reordering these
    // members would bind the commands to an unconstructed runtime.
    settings::testing::SettingsEnv env{[this](ipc::CommandTable& table) {
        return bind_ble_audio_probe_commands(table, probe, ai_keyboard_device::AiKeyboardDeviceManager::create());
    }};
    // A reference into the environment's world, valid only because `env` is constructed first.
    platform::sim::BluetoothSim& ble = env.world().bluetooth_sim();
    // Empty until `add_keyboard`, since the face needs the powered adapter and the environment's
    // executor.
    std::optional<kb::BleAudioFace> face;
};

TEST_F(BleAudioProbeCommands, AStartRunsUntilTheStopEndsItCancelled) {
    // Before any keyboard exists, both reading the state and stopping answer the idle snapshot.
    EXPECT_EQ(env.page().invoke("get_ai_keyboard_ble_audio_probe_state").value, IDLE);
    EXPECT_EQ(env.page().invoke("stop_ai_keyboard_ble_audio_probe").value, IDLE) << "a stop without a probe";

    add_keyboard();
    // Start answers at once in the starting phase, with a nonempty session id and the output
    // file's path.
    auto started = invoke_ok("start_ai_keyboard_ble_audio_probe",
                             R"({"preferredDeviceName":"Vellumkey AI","durationSecs":60})");
    EXPECT_EQ(started.phase, P::starting);
    EXPECT_EQ(started.requested_duration_secs, 60u);
    const std::string session = started.session_id;
    EXPECT_NE(session, "");
    EXPECT_NE(session, "0");
    ASSERT_TRUE(started.output_path);
    const std::filesystem::path file = *started.output_path;
    EXPECT_EQ(file.parent_path(), env.app().app_config_dir() / "ble-audio-probes");

    // A second start while the first is active is refused; the page gets the public sentence,
    // while the log keeps the internal text.
    auto again = env.page().invoke("start_ai_keyboard_ble_audio_probe",
                                   R"({"preferredDeviceName":"","durationSecs":10})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value,
              R"({"kind":"Audio","code":"audio_unavailable","message":"蓝牙收音测试已经在进行。请等它结束，或先点“停止”。"})");
    EXPECT_TRUE(capture.sink().contains(
        "start_ai_keyboard_ble_audio_probe failed: audio: BLE 音频探针已经在运行，请先停止当前测试"));

    // Running must keep the session id the start reported.
    auto running = until_phase(P::running);
    ASSERT_TRUE(running) << "the StartAck";
    EXPECT_EQ(running->session_id, session);
    ASSERT_TRUE(until([](const BleAudioProbeSnapshot& s) { return s.frames >= 20; })) << "frames counted while it runs";

    // Stop answers at once in the stopping phase; cancelled follows asynchronously.
    auto stopping = invoke_ok("stop_ai_keyboard_ble_audio_probe");
    EXPECT_EQ(stopping.phase, P::stopping);
    auto cancelled = until_phase(P::cancelled);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->session_id, session);
    EXPECT_GE(cancelled->frames, 20u);
    EXPECT_GT(cancelled->rms_milli, 0u) << "the peer's tone";
    EXPECT_EQ(cancelled->error, std::nullopt);
    // The peer counts the Abort on its own thread, possibly after the probe has ended.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (face->count(4) == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    // Exactly one Abort reaches the peer, even though the probe already reports cancelled.
    EXPECT_EQ(face->count(4), 1u) << "one Abort";
    ASSERT_TRUE(std::filesystem::exists(file));
    // A fixed 44 bytes plus 1280 per frame, gap frames included: 20 frames and no gaps give 44 +
    // 25600 = 25644 bytes.
    EXPECT_EQ(std::filesystem::file_size(file), 44u + 1280u * (cancelled->frames + cancelled->gap_frames));
    // The last state stays readable until the next start.
    EXPECT_EQ(invoke_ok("get_ai_keyboard_ble_audio_probe_state"), *cancelled);
}

TEST_F(BleAudioProbeCommands, ARejectedStartEndsFailedWithItsText) {
    // The peer rejects Start with result 2 and detail 1, which the probe's error text is expected
    // to render as NotReady detail=1.
    add_keyboard({.start = kb::BleAudioScript::Start::reject, .reject_result = 2, .reject_detail = 1});
    auto started = invoke_ok("start_ai_keyboard_ble_audio_probe",
                             R"({"preferredDeviceName":"Vellumkey AI","durationSecs":10})");
    EXPECT_EQ(started.phase, P::starting);
    auto failed = until_phase(P::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "BLE audio V5 Start rejected: NotReady detail=1");
    EXPECT_EQ(face->count(1), 1u) << "one Start";
}

// The duration bounds are inclusive, so 9 and 3601 get the range sentence, while missing keys, a
// negative number or a string fail in argument decoding and are only checked for failure.
TEST_F(BleAudioProbeCommands, BadArgumentsAreRefusedBeforeAnyProbe) {
    const std::string range =
        R"({"kind":"Config","code":"operation_failed","message":"蓝牙收音测试的时长要在 10 到 3600 秒之间。"})";
    struct Case {
        std::string args;
        std::optional<std::string> answer;  // none: the shell's argument error
    };
    const std::vector<Case> cases = {
        {R"({"preferredDeviceName":"","durationSecs":9})", range},
        {R"({"preferredDeviceName":"","durationSecs":3601})", range},
        {R"({"preferredDeviceName":""})", std::nullopt},
        {R"({"durationSecs":10})", std::nullopt},
        {R"({"preferredDeviceName":"","durationSecs":-10})", std::nullopt},
        {R"({"preferredDeviceName":"","durationSecs":"10"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = env.page().invoke("start_ai_keyboard_ble_audio_probe", c.args, 30s);
        EXPECT_FALSE(r.ok) << c.args;
        if (c.answer) {
            EXPECT_EQ(r.value, *c.answer) << c.args;
        }
    }
    // Only the range refusals reach the command, and their log line keeps the internal wording.
    EXPECT_TRUE(capture.sink().contains(
        "start_ai_keyboard_ble_audio_probe failed: config: BLE 音频测试时长必须在 10 到 3600 秒之间"));
    // No refused start leaves a probe behind.
    EXPECT_EQ(env.page().invoke("get_ai_keyboard_ble_audio_probe_state").value, IDLE);
}

TEST_F(BleAudioProbeCommands, AMicrophoneInUseIsRefusedSayingSo) {
    add_keyboard();
    // The lease stays held until the test ends, so the start finds the keyboard microphone taken
    // by another owner.
    auto wifi_test = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire(
        keyboard_microphone_lease::OWNER_WIFI_TEST);
    ASSERT_TRUE(wifi_test);
    auto r = env.page().invoke("start_ai_keyboard_ble_audio_probe", R"({"preferredDeviceName":"","durationSecs":10})", 30s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"({"kind":"Audio","code":"audio_unavailable","message":)"
                       R"("键盘麦克风正在使用中（键盘麦克风测试或听写）。请先停止它，再测试蓝牙收音。"})");
    EXPECT_EQ(env.page().invoke("get_ai_keyboard_ble_audio_probe_state").value, IDLE);
}

TEST(BleAudioProbeStartRefusals, EachRefusalHasItsSentenceAndOtherErrorsKeepTheGenericOne) {
    using error::AppError;
    namespace probe = ai_keyboard_ble_audio_probe;
    // For firmware update and recovery the public sentence is the device I/O refusal message
    // itself, passed through unchanged.
    const std::string update(state::device_io_refusal_message(state::DeviceIoRefusal::firmware_update));
    const std::string recovery(state::device_io_refusal_message(state::DeviceIoRefusal::firmware_recovery));
    struct Case {
        AppError error;
        std::optional<std::string> sentence;
    };
    const Case cases[] = {
        {AppError::audio("BLE audio probe cannot start while another BLE audio stream owns the keyboard"),
         "正在通过蓝牙用键盘麦克风听写。请等这次听写结束后再测试。"},
        {AppError::audio(update), update},
        {AppError::audio(recovery), recovery},
        // The same words of another kind, or another owner's, are not this command's refusals.
        {AppError::config(std::string(probe::text::ALREADY_RUNNING)), std::nullopt},
        {AppError::audio("蓝牙键盘麦克风录音 无法开始：另一 Vellumkey 进程正在使用键盘麦克风"), std::nullopt},
        {AppError::internal("无法创建 BLE 音频目录: read-only"), std::nullopt},
    };
    // `start_refusal_message` yields a sentence only for these audio refusals; for the other
    // errors the IPC message falls back to the error's own message text, and the code always comes
    // from the error's code.
    for (const Case& c : cases) {
        EXPECT_EQ(probe::start_refusal_message(c.error), c.sentence) << c.error.display_text();
        const auto json = json::parse(probe::to_ipc_json(probe::StartCommandError{c.error})).value();
        EXPECT_EQ(*json.find("message")->if_string(), c.sentence.value_or(std::string(c.error.message())));
        EXPECT_EQ(*json.find("code")->if_string(), error::code_text(c.error.code()));
    }
}

}  // namespace
}  // namespace vk::app
