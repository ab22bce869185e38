/*
 * Tests the permission commands bound by `bind_permission_commands` against a simulated platform
 * world. The first fixture covers the checks, the start-up snapshot, onboarding progress kept in
 * the config file, and the error texts for failed reads and writes. The second fixture covers the
 * request commands, with `open`, `sw_vers` and the assistant replaced by scripts in a temporary
 * folder that record what they were given. Its waits run on a manual clock that the tests advance
 * by hand.
 */
#include "app/command_bindings.hpp"

#include "base/json/json.hpp"
#include "config/load.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "permissions/onboarding/onboarding.hpp"
#include "permissions/permissions.hpp"
#include "permissions/requests/requests.hpp"
#include "permissions/requests/test_support.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/process_info.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/service.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace vk::permissions {
namespace {

using platform::MicrophoneAuthorization;
using shell::testing::IpcReply;

// Encodes `text` as a JSON string literal, quotes and escapes included, which is the form error
// replies carry in `IpcReply::value`.
std::string json_text(std::string_view text) { return json::write(std::string(text)); }

class PermissionCommandsTest : public ::testing::Test {
protected:
    // Completing onboarding can start the hotkey listener, so it is shut down and pending frontend
    // dispatch flushed after every test.
    ~PermissionCommandsTest() override {
        hotkey_engine::macos_listener::shutdown_listener_for_next_application();
        hotkey_engine::mapping::flush_macos_frontend_dispatch();
    }
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    bool listener_running() { return env.state()->hotkeys->listener_running.load(); }
    // Reads the file on disk rather than the in-memory state, so assertions on it prove that a
    // command wrote through.
    config::AppConfig stored() { return config::load_config_strict().value(); }

    settings::testing::SettingsEnv env{[](ipc::CommandTable& table) { return app::bind_permission_commands(table); }};
};

TEST_F(PermissionCommandsTest, TheChecksAnswerWhatTheSystemSaysNow) {
    struct Case {
        bool trusted;
        MicrophoneAuthorization microphone;
        std::int64_t input_monitoring;  // the system's raw answer
        std::string all;
    };
    // Rows trace the mappings: raw input monitoring 0 gives "granted", 1 "denied", 2
    // "not_determined" and 7 "unavailable"; microphone `restricted` gives "denied" and
    // `unavailable` gives "granted".
    const Case cases[] = {
        {true, MicrophoneAuthorization::authorized, 0,
         R"({"accessibility":true,"microphone":"granted","input_monitoring":"granted"})"},
        {false, MicrophoneAuthorization::not_determined, 2,
         R"({"accessibility":false,"microphone":"not_determined","input_monitoring":"not_determined"})"},
        {false, MicrophoneAuthorization::restricted, 1,
         R"({"accessibility":false,"microphone":"denied","input_monitoring":"denied"})"},
        {true, MicrophoneAuthorization::unavailable, 7,
         R"({"accessibility":true,"microphone":"granted","input_monitoring":"unavailable"})"},
    };
    // All three sims are set before any command runs; each single check must then equal the
    // matching field of the combined answer.
    for (const Case& c : cases) {
        env.world().accessibility_sim().set_trusted(c.trusted);
        env.world().audio_devices_sim().set_authorization(c.microphone);
        env.world().hid_access_sim().set_access(c.input_monitoring);
        const IpcReply all = invoke("check_all_permissions");
        EXPECT_EQ(all.value, c.all);
        EXPECT_EQ(invoke("check_accessibility_permission").value, c.trusted ? "true" : "false");
        auto status = json::parse(all.value).value();
        // Re-serialising the parsed field gives the exact JSON text a single check returns, such
        // as `"granted"` with its quotes.
        EXPECT_EQ(invoke("check_microphone_permission").value, json::write(*status.find("microphone")));
        EXPECT_EQ(invoke("check_input_monitoring_permission").value, json::write(*status.find("input_monitoring")));
    }
    // A loader that cannot reach the system interface.
    env.world().hid_access_sim().set_loader_failure("load IOKit: not found");
    // With the loader failing, the input monitoring check answers "unavailable".
    EXPECT_EQ(invoke("check_input_monitoring_permission").value, R"("unavailable")");
}

// The state is "unknown" until the first capture. The second capture runs after the sims change,
// yet both snapshots keep the first values: trusted gives "granted" and raw 1 gives `Denied`.
TEST_F(PermissionCommandsTest, TheStartUpStateIsRecordedOnce) {
    EXPECT_EQ(invoke("get_startup_accessibility_state").value, R"("unknown")");
    env.world().accessibility_sim().set_trusted(true);
    env.world().hid_access_sim().set_access(1);
    capture_startup_accessibility_state();
    env.world().accessibility_sim().set_trusted(false);
    env.world().hid_access_sim().set_access(0);
    capture_startup_accessibility_state();
    EXPECT_EQ(invoke("get_startup_accessibility_state").value, R"("granted")");
    EXPECT_EQ(STARTUP_INPUT_MONITORING_STATE.get(), PlatformPermissionState::Denied);
}

TEST_F(PermissionCommandsTest, OnboardingProgressLivesInTheFileAndCompletionStartsTheListener) {
    EXPECT_EQ(invoke("get_onboarding_completed").value, "false");
    EXPECT_EQ(invoke("get_onboarding_step").value, "0");
    env.world().accessibility_sim().set_trusted(true);

    ASSERT_EQ(invoke("set_onboarding_step", R"({"step":3})").value, "null");
    EXPECT_EQ(invoke("get_onboarding_step").value, "3");
    EXPECT_FALSE(stored().onboarding_completed);
    // The sim is trusted here, so this shows that a step alone does not start the listener.
    EXPECT_FALSE(listener_running()) << "a step never starts the listener";
    EXPECT_FALSE(invoke("set_onboarding_step", R"({"step":256})").ok);
    // The guide has five steps (0 to 4): a step past them is refused and the stored one stays.
    ASSERT_EQ(invoke("set_onboarding_step", R"({"step":4})").value, "null");
    // Taken after the last accepted write, so an unchanged revision after the refusals shows they
    // wrote nothing.
    const auto revision = env.state()->config->settings_revision.load();
    for (const char* step : {"5", "99", "255"}) {
        const IpcReply r = invoke("set_onboarding_step", fmt::format(R"({{"step":{}}})", step));
        EXPECT_FALSE(r.ok) << step;
        EXPECT_EQ(r.value, json_text(STEP_OUT_OF_RANGE)) << step;
    }
    EXPECT_EQ(invoke("get_onboarding_step").value, "4");
    EXPECT_EQ(env.state()->config->settings_revision.load(), revision);

    ASSERT_EQ(invoke("set_onboarding_completed").value, "null");
    EXPECT_EQ(invoke("get_onboarding_completed").value, "true");
    EXPECT_EQ(stored().onboarding_step, 0);
    EXPECT_TRUE(listener_running());
    // Three accepted writes (step 3, step 4, completion) bring the revision to 3; the refused
    // steps and the reads added none. Completion also reset the stored step to 0.
    EXPECT_EQ(env.state()->config->settings_revision.load(), 3u);
    // Neither write announces itself to the pages.
    env.page().pump();
    // Pumping first delivers anything queued, so an empty list means no event was sent rather than
    // not yet delivered.
    EXPECT_TRUE(env.page().events("app-settings-changed").empty());
}

// Accessibility is never set trusted in this test, so completion is stored but the listener stays
// stopped.
TEST_F(PermissionCommandsTest, WithoutTrustCompletionLeavesTheListenerAlone) {
    ASSERT_EQ(invoke("set_onboarding_completed").value, "null");
    EXPECT_TRUE(stored().onboarding_completed);
    EXPECT_FALSE(listener_running());
}

TEST_F(PermissionCommandsTest, FailedReadsAndWritesAnswerTheirTexts) {
    ASSERT_EQ(invoke("set_onboarding_step", R"({"step":1})").value, "null");
    // With the revision at its maximum, both writes fail with the exhausted-revision text and the
    // file bytes stay the same.
    env.state()->config->settings_revision.store(settings::MAX_SETTINGS_REVISION);
    const auto before = env.config_bytes();
    for (const char* command : {"set_onboarding_completed", "set_onboarding_step"}) {
        const IpcReply r = invoke(command, R"({"step":2})");
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.value, json_text("config: 应用设置版本号已耗尽，请重启应用")) << command;
    }
    EXPECT_EQ(env.config_bytes(), before);

    // Once the file is malformed, the reads fail with their own prefixed texts, which shows they
    // read the file rather than cached state.
    env.write_config("{not json");
    EXPECT_TRUE(invoke("get_onboarding_step").value.starts_with(R"("读取引导步骤失败: )"));
    EXPECT_TRUE(invoke("get_onboarding_completed").value.starts_with(R"("读取引导状态失败: )"));

    *env.state()->config->startup_status.lock_ignoring_poison() =
        config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::InvalidConfig);
    // The recovery status takes precedence: with the file still malformed, the not-ready constants
    // come back instead of the parse errors.
    EXPECT_EQ(invoke("get_onboarding_completed").value, json_text(COMPLETED_NOT_READY));
    EXPECT_EQ(invoke("get_onboarding_step").value, json_text(STEP_NOT_READY));
}

}  // namespace
}  // namespace vk::permissions

// ---------------------------------------------------------------- requests and the assistant

namespace vk::permissions {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// The page's permission requests with the assistant and "open" replaced by
// recorders in the test's folder.
class PermissionRequestsTest : public ::testing::Test {
protected:
    // `open` becomes a recorder that appends each URL to `opened`; `sw_vers` becomes a script that
    // prints a fixed version.
    PermissionRequestsTest() {
        env.world().system_tools_sim().set_path(platform::Tool::open, recorder(dir / "bin" / "open", opened));
        env.world().system_tools_sim().set_path(platform::Tool::sw_vers, write_script(dir / "bin" / "sw_vers", "echo 15.1\n"));
    }
    ~PermissionRequestsTest() override {
        // Stops any assistant a test left running, so no child outlives its test.
        stop_permission_assistant_process(*env.state());
    }
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    // Puts the assistant stub under its expected name in the resource folder; each start appends
    // its arguments to `argv_record`.
    void install_assistant() { assistant_stub(resources / std::string(ASSISTANT_FILE_NAME), argv_record); }
    // The command lines the assistant was started with, once there are `n`.
    std::vector<std::vector<std::string>> starts(std::size_t n) {
        // Each start writes nine lines: eight arguments plus a `pid N` line, as `expected_argv`
        // shows. For example, `n = 2` waits for 18 newlines.
        const std::string bytes = wait_for_file(argv_record, [n](const std::string& b) {
            return std::size_t(std::ranges::count(b, '\n')) >= n * 9;
        });
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> current;
        std::size_t from = 0;
        // Cuts the file at newlines and groups the lines by nine; an incomplete trailing group is
        // dropped.
        for (std::size_t nl; (nl = bytes.find('\n', from)) != std::string::npos; from = nl + 1) {
            current.push_back(bytes.substr(from, nl - from));
            if (current.size() == 9) out.push_back(std::exchange(current, {}));
        }
        return out;
    }
    std::string urls(std::size_t n) {
        // Returns the whole URL file once it holds at least `n` newline-ended URLs, so callers
        // compare it cumulatively.
        return wait_for_file(opened, [n](const std::string& b) { return std::size_t(std::ranges::count(b, '\n')) >= n; });
    }
    std::optional<pid_t> tracked_pid() {
        // Reads the tracked child under its lock; empty when no assistant is tracked.
        auto slot = env.state()->permission_assistant->child.lock_ignoring_poison();
        if (!slot->has_value()) return std::nullopt;
        return (*slot)->pid();
    }
    // The last element uses the currently tracked pid, or -1 when there is none, so call it while
    // the assistant being checked is the tracked one.
    std::vector<std::string> expected_argv(std::string_view permission) {
        const auto identity = assistant_app_identity(platform::current_executable());
        return {"--permission", std::string(permission), "--app-name", identity.name, "--app-bundle",
                identity.bundle.string(), "--parent-pid", std::to_string(::getpid()),
                "pid " + std::to_string(tracked_pid().value_or(-1))};
    }

    time::ManualClock clock;
    platform::sim::testing::TempDir dir;
    stdfs::path resources = dir / "resources";
    stdfs::path argv_record = dir / "argv";
    stdfs::path opened = dir / "opened";
    // The requests' waits and deadlines are on the test's clock.
    settings::testing::SettingsEnv env{
        [this](ipc::CommandTable& table) { return app::bind_permission_commands(table, clock); },
        [this](shell::Context& c) { c.resource_dir = resources; }};
};

// Signal 0 only probes for the process. A zombie still exists for this probe, so `ESRCH` also
// shows the child was reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(PermissionRequestsTest, AccessibilityPromptsOnceAndAlwaysStartsTheAssistant) {
    install_assistant();
    auto& ax = env.world().accessibility_sim();
    ax.set_trusted(true);
    EXPECT_EQ(invoke("request_accessibility_permission").value, "true");
    auto first = starts(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], expected_argv("accessibility"));
    const pid_t first_pid = *tracked_pid();

    // A second start replaces the first: killed and reaped before the new one runs.
    EXPECT_EQ(invoke("open_input_monitoring_settings").value, "null");
    auto both = starts(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1], expected_argv("input_monitoring"));
    // The first pid is gone by the time the second start is recorded: the old child was killed and
    // reaped.
    EXPECT_TRUE(process_gone(first_pid)) << "killed and reaped, no zombie";
    const pid_t second_pid = *tracked_pid();
    EXPECT_NE(second_pid, first_pid);
    EXPECT_FALSE(process_gone(second_pid));

    EXPECT_EQ(invoke("dismiss_permission_assistant").value, "null");
    EXPECT_EQ(tracked_pid(), std::nullopt);
    EXPECT_TRUE(process_gone(second_pid));
    // Dismissing with no tracked assistant still answers null.
    EXPECT_EQ(invoke("dismiss_permission_assistant").value, "null") << "nothing to stop";

    // Not trusted: the system's dialog is shown once per process.
    ax.set_trusted(false);
    EXPECT_EQ(invoke("request_accessibility_permission").value, "false");
    ASSERT_EQ(starts(3).size(), 3u);
    EXPECT_EQ(invoke("request_accessibility_permission").value, "false");
    // Two untrusted requests show the system dialog at most once, yet each one starts the
    // assistant (three, then four starts).
    EXPECT_LE(ax.prompts_shown(), 1);
    EXPECT_EQ(starts(4).size(), 4u);
    // The URL file was never created, so no request in this test fell back to `open`.
    EXPECT_FALSE(stdfs::exists(opened)) << "no System Settings while the assistant runs";
}

TEST_F(PermissionRequestsTest, WithoutAUsableAssistantSystemSettingsOpens) {
    // Builds one recorded line, newline included, for the given privacy anchor.
    auto pane = [](const char* anchor) {
        return fmt::format("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_{}\n", anchor);
    };
    log::ScopedCapture capture;
    // None in the resource folder.
    EXPECT_EQ(invoke("open_input_monitoring_settings").value, "null");
    // With no assistant file present, the request falls back to the Input Monitoring pane and logs
    // a warning.
    EXPECT_EQ(urls(1), pane("ListenEvent"));
    EXPECT_TRUE(capture.sink().contains("⚠️ 未找到权限助手，回退到系统设置页"));
    // A folder where the program should be.
    stdfs::create_directories(resources / std::string(ASSISTANT_FILE_NAME));
    EXPECT_EQ(invoke("request_accessibility_permission").value, "false");
    // A folder under the assistant's name also falls back; the URL file now holds both lines in
    // order.
    EXPECT_EQ(urls(2), pane("ListenEvent") + pane("Accessibility"));
    // A file that cannot be started.
    stdfs::remove(resources / std::string(ASSISTANT_FILE_NAME));
    std::ofstream(resources / std::string(ASSISTANT_FILE_NAME)) << "#!/bin/sh\n";  // not executable
    EXPECT_EQ(invoke("open_input_monitoring_settings").value, "null");
    EXPECT_EQ(urls(3), pane("ListenEvent") + pane("Accessibility") + pane("ListenEvent"));
    EXPECT_TRUE(capture.sink().contains("⚠️ 启动权限助手失败: "));
    // None of the failed starts left a tracked child.
    EXPECT_EQ(tracked_pid(), std::nullopt);
}

TEST_F(PermissionRequestsTest, InputMonitoringRequests) {
    install_assistant();
    auto& access = env.world().hid_access_sim();
    struct Case {
        std::int64_t raw;
        std::optional<bool> prompt;  // the user's answer; none: the loader fails
        const char* reply;
        bool assistant;
    };
    // Raw 2 is undecided and prompts with the scripted answer; an empty `prompt` makes the loader
    // fail and gives "unavailable". The assistant starts in every case that does not end
    // "granted".
    const Case cases[] = {
        {2, true, R"("granted")", false},
        {2, false, R"("denied")", true},
        {2, std::nullopt, R"("unavailable")", true},
        {1, true, R"("denied")", true},
        {0, true, R"("granted")", false},
        {7, true, R"("unavailable")", true},
    };
    // Counts starts across cases because the argument record only grows; once one start has
    // happened, a child stays tracked.
    std::size_t started = 0;
    for (const Case& c : cases) {
        access.set_access(c.raw);
        access.set_loader_failure(c.prompt ? std::nullopt : std::optional<std::string>("load IOKit: gone"));
        if (c.prompt) access.set_prompt_answer(*c.prompt);
        EXPECT_EQ(invoke("request_input_monitoring_permission").value, c.reply) << c.raw;
        if (c.assistant) ++started;
        EXPECT_EQ(starts(started).size(), started) << c.raw;
        EXPECT_EQ(tracked_pid().has_value(), started > 0);
    }
    // Of the three raw-2 rows, one has a failing loader, so only two prompts are shown.
    EXPECT_EQ(access.prompts_shown(), 2) << "the system asks only while undecided";
}

TEST_F(PermissionRequestsTest, MicrophoneRequests) {
    auto& audio = env.world().audio_devices_sim();
    using platform::MicrophoneAuthorization;
    audio.set_authorization(MicrophoneAuthorization::authorized);
    EXPECT_EQ(invoke("request_microphone_permission").value, R"("granted")");
    audio.set_authorization(MicrophoneAuthorization::denied);
    EXPECT_EQ(invoke("request_microphone_permission").value, R"("denied")");
    // A denied microphone opens the Microphone pane and makes no new access request.
    EXPECT_EQ(urls(1), "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone\n");
    EXPECT_EQ(audio.access_requests(), 0) << "a refusal is not asked again";

    // An answer that did not change the permission asks no window to read it again.
    env.page().pump();
    EXPECT_TRUE(env.page().events("computer-microphone-refresh-requested").empty());

    // Each undecided request answers with the scripted choice, logs the callback and emits one
    // refresh event to every window.
    for (bool grant : {true, false}) {
        log::ScopedCapture capture;
        env.page().clear_events();
        audio.set_authorization(MicrophoneAuthorization::not_determined);
        audio.set_access_request_answer(grant);
        EXPECT_EQ(invoke("request_microphone_permission").value, grant ? R"("granted")" : R"("denied")");
        EXPECT_TRUE(capture.sink().contains(std::string("🎤 AVFoundation 麦克风权限回调: ") + (grant ? "granted" : "denied")));
        // Every window that shows the permission reads it again, not only the one that asked.
        env.page().pump();
        EXPECT_EQ(env.page().events("computer-microphone-refresh-requested"),
                  (std::vector<shell::testing::RecordedEvent>{
                      {"computer-microphone-refresh-requested", R"({"reason":"microphone_permission_changed"})"}}));
    }

    // The dialog stays open: 30 s later the answer is what the system says then.
    log::ScopedCapture capture;
    // With no scripted answer the request stays open; the helper thread waits for it, then for one
    // clock waiter, and advances 29 s, then 1 s more.
    audio.set_authorization(MicrophoneAuthorization::not_determined);
    audio.set_access_request_answer(std::nullopt);
    const int before = audio.access_requests();
    std::atomic<bool> answered{false};
    std::thread user([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (audio.access_requests() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The command waits for the answer on the clock.
        EXPECT_TRUE(clock.wait_for_pending(1, std::chrono::seconds(20)));
        clock.advance(std::chrono::seconds(29));
        // A short real pause gives an early answer the chance to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(answered.load()) << "answered before 30 s";
        clock.advance(std::chrono::seconds(1));
    });
    // A 30 s real timeout for the reply keeps the wait bounded while the command itself waits on
    // the manual clock.
    const IpcReply late = env.page().invoke("request_microphone_permission", "{}", std::chrono::seconds(30));
    answered.store(true);
    user.join();
    // After the timeout the reply is the system's state at that moment, and the log records the
    // channel timeout.
    EXPECT_EQ(late.value, R"("not_determined")");
    EXPECT_TRUE(capture.sink().contains("🎤 等待麦克风权限回调超时/失败: timed out waiting on channel，当前状态: not_determined"));
    // The late answer goes nowhere.
    EXPECT_EQ(audio.answer_open_requests(true), 1u);
    EXPECT_EQ(invoke("check_microphone_permission").value, R"("granted")");
}

}  // namespace
}  // namespace vk::permissions
