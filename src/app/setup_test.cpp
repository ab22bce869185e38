/*
 * Drives the application's start-up routine end to end against a simulated shell. Each test builds
 * a SetupFixture, which registers an application state and a SetupServices bundle on a TestApp. It
 * then runs setup_application on the main thread through setup_on_main_thread and checks captured
 * log lines, printed lines, diagnostics and the simulated world. The fixture ties hotkey threads
 * to a manual clock and a driven task runtime, and its destructor stops what setup started before
 * shutting that runtime down. The later tests use the same capture sink for the start-up auth
 * record, the agent bridge and the fault hook.
 */
#include "app/setup.hpp"

#include "base/async/task.hpp"
#include "base/crypto/crypto.hpp"
#include "agent_status/pipeline/listener.hpp"
#include "ai_keyboard_hid/listener/listener.hpp"
#include "base/log/log.hpp"
#include "app/bridge.hpp"
#include "app/fault_hook.hpp"
#include "recording/session/release_guard.hpp"
#include "recording/session/watchdog.hpp"
#include "shell/testing/test_app.hpp"
#include "rivivariz/monitor.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "config/save.hpp"
#include "text_injection/macos/ax.hpp"
#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "storage/history.hpp"
#include "tests/peers/platform_server/tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vk::app {
namespace {

using shell::testing::TestApp;

// Builds a state from ready test sources but replaces the startup configuration source: a ready
// status yields a default configuration and any other status yields none, so the state takes the
// recovery path exactly when the status says so.
std::shared_ptr<state::AppState> make_state(config::ConfigStartupStatus status) {
    state::AppStateSources sources = state::testing::ready_sources(config::AppConfig{});
    std::optional<config::AppConfig> config;
    if (status.is_ready()) config = config::AppConfig{};
    // Both values are captured by copy, so every call returns the same pair however often the
    // state asks for it.
    sources.startup_config = [config, status] { return std::pair{config, status}; };
    return std::make_shared<state::AppState>(state::AppState::create(sources));
}

// Keeps only the stage records, in capture order, so a test can compare the exact stage sequence
// while other log lines come and go.
std::vector<std::string> stage_lines(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
        if (line.text.starts_with(STAGE_RECORD_PREFIX)) out.push_back(line.text);
    }
    return out;
}

// Members are destroyed in reverse order, so the TestApp goes before the once cells, runtime and
// clock it was wired to. The destructor body runs before any member is destroyed, so the
// background threads stop first.
struct SetupFixture {
    time::ManualClock clock;
    std::unique_ptr<async::Runtime> tasks = async::Runtime::driven("setup-test");
    // The Accessibility prompt's first time belongs to this fixture.
    text_injection::macos::MacOnceCells once_cells;
    TestApp test;
    std::vector<std::string> diagnostics;
    std::vector<std::string> printed;
    // The task runtime is shut down only after the listeners are stopped and the frontend dispatch
    // is flushed.
    ~SetupFixture() {
        // The agent port's threads run on this test's clock: they end before it does.
        rivivariz::stop_rivivariz_monitor();
        agent_status::stop_agent_event_listener();
        ai_keyboard_hid::stop_app_command_listener();
        hotkey_engine::macos_listener::shutdown_listener_for_next_application();
        hotkey_engine::mapping::flush_macos_frontend_dispatch();
        tasks->shutdown();
    }

    // The default status is ready; recovery tests pass recovery_required. EXPECT rather than
    // ASSERT is used here because this is a constructor.
    explicit SetupFixture(config::ConfigStartupStatus status = config::ConfigStartupStatus::ready()) {
        auto state = make_state(status);
        // The watchdog and the tap thread stay on this test's clock and runtime, and end with it.
        state->hotkeys->clock.store(&clock);
        *state->hotkeys->executor.lock_ignoring_poison() = async::BoxedExecutor(tasks->executor());
        EXPECT_TRUE(test.app().manage(std::move(state)).has_value());
        SetupServices services;
        services.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
        services.print_line = [this](std::string_view line) { printed.emplace_back(line); };
        // A fixed time of 1'700'000'000 seconds keeps every time-derived start-up result, such as
        // token expiry, the same on each run.
        services.unix_now = [] { return std::int64_t{1'700'000'000}; };
        // Keyboard commands run on the manual clock, with the default random source and no
        // injected thread-start failure.
        services.keyboard_commands = {.clock = &clock, .random = {}, .thread_start_failure = {}};
        services.once_cells = &once_cells;
        EXPECT_TRUE(test.app().manage(std::make_shared<SetupServices>(std::move(services))).has_value());
    }
};

// Setup runs on the main thread, as the shell runs it (the overlay's native
// host works there directly).
Result<void> setup_on_main_thread(TestApp& test) {
    // out stays empty if the posted closure never ran during the pump, and that case becomes an
    // error result instead of a default value.
    std::optional<Result<void>> out;
    // The closure captures out by reference, and pump runs it before out is read on this stack.
    test.app().main_thread().post([&] { out = setup_application(test.app()); });
    test.pump();
    if (!out) return fail("test", "setup did not run");
    return *out;
}

// Twenty records are expected: setup plus nine stages, each with a start and a complete line, in
// this fixed order.
TEST(Setup, ReadyConfigurationRunsEveryStageInOrderAndAnnouncesTheMainWindow) {
    log::ScopedCapture capture(log::Level::info);
    SetupFixture f;
    ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
    EXPECT_EQ(stage_lines(capture.sink()),
              (std::vector<std::string>{"Startup stage: setup:start", "Startup stage: history-storage:start",
                                        "Startup stage: history-storage:complete",
                                        "Startup stage: runtime-listeners:start",
                                        "Startup stage: runtime-listeners:complete",
                                        "Startup stage: keyboard-audio-control:start",
                                        "Startup stage: keyboard-audio-control:complete", "Startup stage: auth-state:start",
                                        "Startup stage: auth-state:complete", "Startup stage: tray:start",
                                        "Startup stage: tray:complete", "Startup stage: main-window:start",
                                        "Startup stage: main-window:complete", "Startup stage: transport:start",
                                        "Startup stage: transport:complete", "Startup stage: watchdogs:start",
                                        "Startup stage: watchdogs:complete", "Startup stage: hotkey-listener:start",
                                        "Startup stage: hotkey-listener:complete", "Startup stage: setup:complete"}));
    EXPECT_TRUE(capture.sink().contains(recording::watchdog::STARTED_LINE));
    EXPECT_FALSE(capture.sink().contains(CONFIG_NOT_READY_WARNING));
    EXPECT_FALSE(capture.sink().contains(LISTENERS_PAUSED_INFO));
    EXPECT_TRUE(ai_keyboard_hid::app_command_listener_running()) << "the keyboard's command listener";
    EXPECT_TRUE(rivivariz::rivivariz_monitor_started());
    EXPECT_TRUE(f.test.app().tray().has_value());
    EXPECT_EQ(f.test.window("main").is_visible(), true);
    EXPECT_EQ(f.test.app().activation_policy(), shell::ActivationPolicy::regular);
    // Exactly one printed line, announcing the main window's URL.
    EXPECT_EQ(f.printed, std::vector<std::string>{"Main window: " + *f.test.app().window_url("main")});
    // Without a desktop session the page is not opened.
    EXPECT_TRUE(f.test.app().opener()->requests().empty());
    // The ASSERT guards back(), which must not be called on an empty vector.
    ASSERT_FALSE(f.diagnostics.empty());
    EXPECT_EQ(f.diagnostics.back(), SETUP_COMPLETE_DIAGNOSTIC);
}

TEST(Setup, TheEventTapStagesStartTheWatchdogObserversAndTheListenerOnlyWithTrust) {
    // Runs setup once untrusted and once trusted, each pass with a fresh capture and fixture so
    // nothing carries over.
    for (bool trusted : {false, true}) {
        log::ScopedCapture capture(log::Level::info);
        SetupFixture f;
        f.test.world().accessibility_sim().set_trusted(trusted);
        ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
        // Draining the driven runtime runs the tasks setup queued, so the watchdog's first tick
        // and the listener start are visible before the checks.
        f.tasks->run_until_idle();
        auto state = f.test.app().state<state::AppState>();
        EXPECT_TRUE(capture.sink().contains(TAP_WATCHDOG_STARTED_INFO));
        // The screen-lock observer is registered in both passes; trust decides only the listener
        // and the attached tap.
        EXPECT_EQ(f.test.world().notifications_sim().observer_count(platform::SCREEN_IS_LOCKED), 1u);
        EXPECT_EQ(capture.sink().contains(HOTKEY_LISTENER_PAUSED_INFO), !trusted);
        EXPECT_EQ(capture.sink().contains(HOTKEY_LISTENER_STARTED_INFO), trusted);
        EXPECT_EQ(state->hotkeys->listener_running.load(), trusted);
        EXPECT_EQ(f.test.world().event_taps_sim().attached_taps(), trusted ? 1u : 0u);
        // The recording hears of every hotkey event the listener queues.
        EXPECT_EQ(state->hotkeys->hotkey_event_observer.load(), &recording::note_hotkey_event);
        // The watchdog's first tick came at once.
        EXPECT_EQ(capture.sink().contains("🩺 CGEventTap watchdog: enabled=true"), trusted);
    }
}

TEST(Setup, InADesktopSessionTheMainPageIsOpenedThroughTheOpener) {
    SetupFixture f;
    // open_main_page is changed on the already registered services before setup reads them.
    f.test.app().state<SetupServices>()->open_main_page = true;
    ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
    const auto requests = f.test.app().opener()->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, *f.test.app().window_url("main"));
}

TEST(Setup, ConfigurationNeedingRecoveryWarnsAndStillWritesBothRecordsOfEveryStage) {
    log::ScopedCapture capture(log::Level::info);
    // A recovery status built from a future schema and the value 7, as given, still yields all
    // twenty stage records, a visible main window and the recording watchdog.
    SetupFixture f(config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::FutureSchema, 7));
    ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
    const auto lines = capture.sink().lines();
    // Returns the index of the first line equal to text, or -1. The ASSERT_GE below makes sure the
    // warning exists before it is used as an index.
    auto at = [&](std::string_view text) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text == text) return static_cast<long>(i);
        return -1L;
    };
    ASSERT_GE(at(CONFIG_NOT_READY_WARNING), 0);
    EXPECT_EQ(lines[at(CONFIG_NOT_READY_WARNING)].level, log::Level::warn);
    // The warning comes after setup:start, the paused listeners inside their stage.
    EXPECT_LT(at("Startup stage: setup:start"), at(CONFIG_NOT_READY_WARNING));
    // The paused-listeners line must fall strictly between the runtime-listeners start and
    // complete records.
    EXPECT_LT(at("Startup stage: runtime-listeners:start"), at(LISTENERS_PAUSED_INFO));
    EXPECT_LT(at(LISTENERS_PAUSED_INFO), at("Startup stage: runtime-listeners:complete"));
    EXPECT_FALSE(ai_keyboard_hid::app_command_listener_running()) << "no keyboard listener during recovery";
    EXPECT_FALSE(rivivariz::rivivariz_monitor_started()) << "no RiviVariz monitor during recovery";
    EXPECT_EQ(stage_lines(capture.sink()).size(), 20u);
    // No event-tap watchdog, observers or listener in recovery.
    EXPECT_FALSE(capture.sink().contains(TAP_WATCHDOG_STARTED_INFO));
    EXPECT_EQ(f.test.world().notifications_sim().observer_count(platform::SCREEN_IS_LOCKED), 0u);
    EXPECT_FALSE(f.test.app().state<state::AppState>()->hotkeys->listener_running.load());
    EXPECT_TRUE(capture.sink().contains(recording::watchdog::STARTED_LINE)) << "the watchdog runs also during recovery";
    EXPECT_EQ(f.test.window("main").is_visible(), true);
}

TEST(Setup, TheTransportStageConnectsOnlyAStoredUnexpiredLoginWithAReadyConfiguration) {
    // One token expires at 4'000'000'000, after the fixed now of 1'700'000'000; the other expires
    // at 1, long before it.
    const std::string valid = peers::platform_server::token_expiring_at(4'000'000'000);
    const std::string expired = peers::platform_server::token_expiring_at(1);
    // A token whose expiry cannot be read still counts as a login, while a recovery status blocks
    // even a valid one.
    const struct {
        const char* name;
        bool ready;
        std::optional<std::string> token;
        bool requested;
    } cases[] = {
        {"stored login", true, valid, true},
        {"unreadable expiry counts as a login", true, "not-a-jwt", true},
        {"no login", true, std::nullopt, false},
        {"expired login", true, expired, false},
        {"recovery", false, valid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture(log::Level::info);
        SetupFixture f(c.ready ? config::ConfigStartupStatus::ready()
                               : config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::FutureSchema, 7));
        auto state = f.test.app().state<state::AppState>();
        *state->auth->access_token.lock_ignoring_poison() = c.token;
        ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
        // generation counts connection requests: 1 when the stage connected, and 0 when it only
        // logged that it waits.
        EXPECT_EQ(state->transport->generation.load(), c.requested ? 1u : 0u);
        EXPECT_EQ(capture.sink().contains("reason=app_setup_logged_in"), c.requested);
        EXPECT_EQ(capture.sink().contains(TRANSPORT_WAITING_INFO), !c.requested);
        const auto lines = stage_lines(capture.sink());
        // The transport stage completes in every case, whether it connected or not.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Startup stage: transport:complete"), lines.end());
    }
}

TEST(Setup, HistoryStorageImportsTheLegacyFilesOnceInsideItsStage) {
    log::ScopedCapture capture(log::Level::info);
    SetupFixture f;
    const auto data = f.test.home() / ".vellum-key";
    std::filesystem::create_directories(data);
    // Writes a legacy history file with one entry under the test home before setup runs.
    std::ofstream(data / "history.json")
        << R"({"entries":[{"id":1,"text":"old","created_at":1765000000000,"duration_ms":5,"word_count":3}]})";
    ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
    const auto lines = capture.sink().lines();
    auto at = [&](std::string_view text) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text == text) return static_cast<long>(i);
        return -1L;
    };
    // Both migration lines must appear, the entries before the daily aggregates derived from them,
    // and both inside the history-storage stage.
    const long migrated = at("Migrated 1 legacy history entries to history.db; legacy files retained");
    const long derived = at("Migrated 1 legacy daily aggregate rows to history.db; legacy files retained");
    ASSERT_GE(migrated, 0);
    EXPECT_LT(at("Startup stage: history-storage:start"), migrated);
    EXPECT_LT(migrated, derived);
    EXPECT_LT(derived, at("Startup stage: history-storage:complete"));

    // The next start finds the markers set.
    capture.sink().clear();
    ASSERT_TRUE(storage::initialize_history_storage());
    // A second initialisation logs no migration, so the import runs only once.
    EXPECT_FALSE(capture.sink().contains("Migrated"));
}

TEST(Setup, AnUnusableHistoryFolderIsLoggedAndSetupGoesOn) {
    log::ScopedCapture capture(log::Level::info);
    SetupFixture f;
    // A plain file where the data folder belongs makes history initialisation fail. That failure
    // is logged at error level and setup still completes.
    std::ofstream(f.test.home() / ".vellum-key") << "not a folder";
    ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
    bool logged = false;
    for (const auto& line : capture.sink().lines()) {
        if (line.level == log::Level::error && line.text.starts_with(HISTORY_INIT_FAILED_PREFIX)) logged = true;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(capture.sink().contains("Startup stage: setup:complete"));
}

TEST(Setup, FailingTrayEndsSetupAfterItsStartRecord) {
    log::ScopedCapture capture(log::Level::info);
    SetupFixture f;
    // The injected tray.create fault stops setup right after tray:start: no later stage, no
    // main-window announcement and no completion diagnostic.
    f.test.app().faults().fail("tray.create", "", "no status bar");
    auto r = setup_on_main_thread(f.test);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find("no status bar"), std::string::npos) << r.error().text;
    const auto stages = stage_lines(capture.sink());
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), "Startup stage: tray:start");
    EXPECT_FALSE(capture.sink().contains("main-window"));
    EXPECT_TRUE(f.printed.empty());
    // diagnostics may be empty or end with an earlier line, but must not end with the completion
    // line.
    EXPECT_TRUE(f.diagnostics.empty() || f.diagnostics.back() != SETUP_COMPLETE_DIAGNOSTIC);
}

TEST(Setup, AccessibilityIsCheckedWithItsPromptOnlyOnceOnboardingIsCompleted) {
    struct Case {
        const char* name;
        bool onboarded;
        config::ConfigStartupStatus status;
        int prompts;
    };
    // The prompt is requested exactly once, and only when onboarding is done and the configuration
    // is ready; a start that is not onboarded, or is in recovery, makes none.
    const Case cases[] = {
        {"onboarded", true, config::ConfigStartupStatus::ready(), 1},
        {"not onboarded", false, config::ConfigStartupStatus::ready(), 0},
        {"in recovery", true, config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::FutureSchema, 7), 0},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture(log::Level::info);
        SetupFixture f(c.status);
        config::AppConfig saved;
        saved.onboarding_completed = c.onboarded;
        // The onboarding flag is saved to the configuration before setup, which reads it from the
        // saved configuration.
        ASSERT_TRUE(config::save_config(saved).has_value());
        ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
        EXPECT_EQ(f.test.world().accessibility_sim().prompt_requests(), c.prompts) << c.name;
        // The trust check's log line appears exactly when a prompt was requested.
        EXPECT_EQ(capture.sink().contains("AXIsProcessTrusted = false"), c.prompts == 1) << c.name;
    }
}

TEST(Setup, TheOverlayHostIsInitialisedAndAFailureOnlyDegradesIt) {
    {
        log::ScopedCapture capture(log::Level::info);
        SetupFixture f;
        ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
        EXPECT_TRUE(capture.sink().contains("platform=macos stage=native_host_initialized platform=macos visible=true"));
        ASSERT_TRUE(f.test.app().floating_panels()->get("waveform"));
    }
    {
        // The second scope makes converting the waveform window to a native handle fail. The
        // failure shows up as a diagnostic and a warning, while start-up still reaches its last
        // stage.
        log::ScopedCapture capture(log::Level::info);
        SetupFixture f;
        f.test.app().faults().fail("window.ns_window", "waveform", "x");
        ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
        const std::string error = "NATIVE_PANEL_CONVERSION_FAILED: the window's native handle is not an AppKit view";
        EXPECT_NE(std::find(f.diagnostics.begin(), f.diagnostics.end(),
                            std::string(OVERLAY_HOST_INIT_FAILED_DIAGNOSTIC) + error),
                  f.diagnostics.end());
        EXPECT_TRUE(capture.sink().contains(std::string(OVERLAY_HOST_INIT_FAILED_WARNING) + error));
        EXPECT_TRUE(capture.sink().contains("Startup stage: hotkey-listener:complete")) << "start-up goes on";
    }
}

TEST(Setup, ReopenShowsTheHiddenMainWindowAndExitWritesItsLine) {
    SetupFixture f;
    ASSERT_TRUE(setup_on_main_thread(f.test).has_value());
    ASSERT_TRUE(f.test.window("main").hide().has_value());
    // A reopen event after hiding shows the main window again once the posted work is pumped. The
    // exit event writes its diagnostic with no pump.
    handle_run_event(f.test.app(), shell::RunEvent{shell::RunEventKind::reopen, 0, false});
    f.test.pump();
    EXPECT_EQ(f.test.window("main").is_visible(), true);
    handle_run_event(f.test.app(), shell::RunEvent{shell::RunEventKind::exit, 0, false});
    EXPECT_EQ(f.diagnostics.back(), RUN_EVENT_EXIT_DIAGNOSTIC);
}

// ---------------------------------------------------------------- auth record

std::string token_with(std::string_view claims) {
    // Builds a three-part token whose middle part is the given claims, base64url-encoded without
    // padding. The outer parts are fixed, so only the claims vary.
    return "eyJhbGciOiJIUzI1NiJ9." +
           crypto::base64_encode(crypto::BytesView(claims), crypto::Base64Alphabet::url_safe,
                                 crypto::Base64Padding::forbidden) +
           ".c2ln";
}

TEST(StartupAuthRecord, LogsPresenceAndExpiryButNeverTheTokens) {
    log::ScopedCapture capture(log::Level::info);
    SetupFixture f;
    auto s = f.test.app().state<state::AppState>();
    // An expiry of 1700000042 against a now of 1700000000 gives 42 seconds left and not expired.
    // Neither token text may appear in the log.
    const std::string token = token_with(R"({"exp":1700000042})");
    **s->auth->access_token.lock() = token;
    **s->auth->refresh_token.lock() = "refresh-secret";
    // With the user lock poisoned, the record reports user_info_present=false.
    state::testing::poison(s->auth->user);
    log_setup_auth_state(f.test.app(), 1'700'000'000);
    EXPECT_TRUE(capture.sink().contains(
        "🚀 setup 完成时认证状态: token_present=true, refresh_token_present=true, user_info_present=false, "
        "token_expired=Some(false), seconds_until_exp=Some(42)"));
    EXPECT_FALSE(capture.sink().contains(token));
    EXPECT_FALSE(capture.sink().contains("refresh-secret"));

    capture.sink().clear();
    **s->auth->access_token.lock() = "opaque";
    log_setup_auth_state(f.test.app(), 1'700'000'000);
    EXPECT_TRUE(capture.sink().contains("token_present=true, refresh_token_present=true, user_info_present=false, "
                                        "token_expired=None, seconds_until_exp=None"));
}

TEST(StartupAuthRecord, WithoutApplicationStateSaysSo) {
    TestApp test;
    log::ScopedCapture capture(log::Level::info);
    // With no AppState managed, the record is a single warning line and nothing else.
    log_setup_auth_state(test.app(), 0);
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].level, log::Level::warn);
    EXPECT_EQ(capture.sink().lines()[0].text, AUTH_STATE_UNAVAILABLE);
}

// ---------------------------------------------------------------- bridge and faults

TEST(AgentBridge, RefusesWebViewsAndOtherwiseRunsAsAnAccessoryWithoutWindows) {
    {
        // A default TestApp has windows, so the bridge refuses to build and leaves no windows
        // behind.
        TestApp with_windows;
        auto r = build_agent_bridge(with_windows.app());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, BRIDGE_WEBVIEWS_REFUSED);
        EXPECT_TRUE(with_windows.app().window_labels().empty());
    }
    log::ScopedCapture capture(log::Level::info);
    // The second app is built with its window list cleared and no plugins.
    TestApp bridge({}, [](shell::Context& c) { c.windows.clear(); }, TestApp::Plugins::none);
    // This local guard stops the agent event listener when the scope ends, even after a failed
    // ASSERT.
    struct StopListener {
        ~StopListener() { agent_status::stop_agent_event_listener(); }
    } stop_listener;
    ASSERT_TRUE(build_agent_bridge(bridge.app()).has_value());
    EXPECT_EQ(bridge.app().activation_policy(), shell::ActivationPolicy::accessory);
    EXPECT_TRUE(capture.sink().contains(BRIDGE_STARTED_INFO));
    EXPECT_FALSE(bridge.app().tray().has_value());
}

TEST(FaultHook, FaultsOfTasksLeaveTheErrorRecordWithTheirLabel) {
    TestApp world;  // the diagnostic line goes under its temporary home
    log::ScopedCapture capture(log::Level::info);
    // The hook is installed, one fault is reported, and then the hook is cleared so later tests in
    // the process run without it. Exactly one error line is expected.
    install_panic_hook();
    async::report_fault("task", std::make_exception_ptr(std::runtime_error("boom")));
    async::set_fault_hook(nullptr);
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].level, log::Level::error);
    EXPECT_EQ(capture.sink().lines()[0].text, "💥 Vellumkey internal fault (panic): boom at a task (caught at its entry)");
    // fault_text joins the message and the location after a fixed prefix.
    EXPECT_EQ(fault_text("x", "f.cpp:1:2"), "Vellumkey internal fault (panic): x at f.cpp:1:2");
}

TEST(FaultHookDeathTest, FatalFaultEndsTheProcessWith101) {
    // The threadsafe style re-runs the test binary, so the statement runs in a fresh process.
    // fatal_fault must end that process with FAULT_EXIT_CODE, and any output is accepted.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestApp world;
            fatal_fault("Failed to setup app: no tray");
        },
        ::testing::ExitedWithCode(FAULT_EXIT_CODE), "");
}

}  // namespace
}  // namespace vk::app
