/*
 * Tests the tray module on a test application wired the way start-up wires it, with the
 * window-event handler, the window-state plug-in and a dispatcher that binds restart_app. TrayTest
 * registers lifecycle services that record diagnostic lines, run tasks on a driven runtime with a
 * manual clock, and count focus-time checks. settle drives the shell, the runtime and the
 * main-thread queue until all three are idle, because every effect under test travels through
 * them. TrayExitTest adds a managed AppState holding a recording session, and wraps the real exit
 * steps so that each step records what it finds when it starts.
 */
#include "tray/tray.hpp"

#include "ipc/dispatch.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/time/manual_clock.hpp"
#include "main_window/main_window.hpp"
#include "recording/control.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "transport/control.hpp"
#include "tray/exit.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <thread>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vk::tray {
namespace {

using shell::testing::IpcClient;
using shell::testing::TestApp;

// The child lives for 30 seconds, so only a kill ends it before process_ends gives up after 20
// seconds.
process::Command sleeper() {
    process::Command c;
    c.program = "/bin/sleep";
    c.args = {"30"};
    return c;
}

// The killed child is reaped in the background; give the reaper real time.
bool process_ends(pid_t pid) {
    // Signal 0 sends nothing and only probes the pid. A zombie still exists, so ESRCH appears only
    // once the child has been reaped. The loop polls every 10 ms on real time, up to the 20-second
    // limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The button state defaults to released; the double-click case passes `down` itself.
shell::TrayIconEvent icon_event(shell::TrayIconEvent::Kind kind, shell::MouseButton button,
                               shell::MouseButtonState state = shell::MouseButtonState::up) {
    shell::TrayIconEvent e;
    e.kind = kind;
    e.button = button;
    e.button_state = state;
    return e;
}

// The application as start-up wires it: the window-event handler, the
// window-state plug-in, the dispatcher with restart_app, lifecycle services that
// record diagnostic lines and run tasks on a driven runtime with a manual clock.
class TrayTest : public ::testing::Test {
protected:
    // The members are built in declaration order: clock, runtime, table, mutex, diagnostics,
    // focus_checks, then t. So the builder lambda finds runtime and table already built, and t is
    // destroyed before the runtime and clock it uses.
    TrayTest()
        : runtime(async::Runtime::driven("tray-test")),
          table(make_table()),
          t([this](shell::Builder& b) {
              b.plugin(main_window::window_state_plugin());
              b.on_window_event(handle_window_event);
              b.invoke_handler(ipc::Dispatcher(table, runtime->executor()).handler());
          }, {}, TestApp::Plugins::none) {
        auto services = std::make_shared<LifecycleServices>();
        // The mutex guards the vector because show_main_window may run off the main thread, and
        // wrote reads the same vector.
        services->diagnostic = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            diagnostics.emplace_back(line);
        };
        services->tasks = runtime->executor();
        services->clock = &clock;
        // It stands in for the update check and only counts calls. FocusChangesAnnounce... expects
        // one call for each focus gain and none for a focus loss.
        services->focus_time_check = [this](shell::App&) -> async::Task<void> {
            ++focus_checks;
            co_return;
        };
        EXPECT_TRUE(t.app().manage(services));
        main_window::initialize_main_window_state(t.app());
        // This first pump delivers the start-up work before any test acts.
        t.pump();
    }

    // restart_app bound as the application binds it.
    static std::shared_ptr<const ipc::CommandTable> make_table() {
        // The dispatcher on the page's IPC path gets this table, so restart_app is reached the way
        // a page reaches it (see RestartAppRepliesAndThenExitsWithZero).
        auto table = std::make_shared<ipc::CommandTable>();
        EXPECT_TRUE(table->bind<ipc::Command::restart_app>(
            [](const ipc::CommandContext& context) { restart_app(context.application()); }));
        return table;
    }

    shell::App& app() { return t.app(); }
    shell::Window main() { return t.window("main"); }
    bool wrote(std::string_view line) {
        std::lock_guard lock(mutex);
        return std::find(diagnostics.begin(), diagnostics.end(), line) != diagnostics.end();
    }
    // A runtime task may post to the main thread, and a main-thread job may spawn a task. The loop
    // therefore stops only after a round in which both the runtime and the main-thread queue ran
    // nothing.
    void settle() {
        for (;;) {
            t.pump();
            if (runtime->run_until_idle() == 0 && app().main_thread().poll() == 0) return;
        }
    }

    time::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime;
    std::shared_ptr<const ipc::CommandTable> table;
    std::mutex mutex;
    std::vector<std::string> diagnostics;
    int focus_checks = 0;
    TestApp t;
};

// The menu must match the header's constants exactly: two enabled items without accelerators, and
// the menu opening only on the secondary click.
TEST_F(TrayTest, BuildsTheTrayMenu) {
    ASSERT_TRUE(setup_tray(app()));
    auto tray = app().tray();
    ASSERT_TRUE(tray);
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "show");
    EXPECT_EQ(tray->menu[0].label, "显示主窗口");
    EXPECT_EQ(tray->menu[1].id, "quit");
    EXPECT_EQ(tray->menu[1].label, "退出");
    EXPECT_TRUE(tray->menu[0].enabled && tray->menu[1].enabled);
    EXPECT_FALSE(tray->menu[0].accelerator || tray->menu[1].accelerator);
    EXPECT_EQ(tray->tooltip, "Vellumkey");
    EXPECT_FALSE(tray->menu_on_left_click);
    EXPECT_TRUE(wrote("tray initialized"));
}

// The injected fault makes tray creation fail. setup_tray returns the shell's text unchanged and
// skips the "tray initialized" line, so that line marks success only.
TEST_F(TrayTest, ATrayThatCannotBeBuiltIsAnErrorAndWritesNoLine) {
    app().faults().fail("tray.create", "", "no status bar");
    auto r = setup_tray(app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no status bar");
    EXPECT_FALSE(wrote("tray initialized"));
}

TEST_F(TrayTest, CloseHidesToTheTrayAndTheIconBringsTheWindowBack) {
    ASSERT_TRUE(setup_tray(app()));
    show_main_window(app());
    ASSERT_TRUE(*main().is_visible());
    ASSERT_TRUE(*main().is_focused());
    ASSERT_EQ(app().activation_policy(), shell::ActivationPolicy::regular);
    IpcClient page(app(), "main");

    // close only requests a close. The handler turns CloseRequested into a hide, so the window
    // still exists but is invisible, the policy becomes accessory and the geometry file is
    // written.
    ASSERT_TRUE(main().close());
    settle();
    EXPECT_TRUE(app().get_window("main"));  // kept
    EXPECT_FALSE(*main().is_visible());
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::accessory);
    EXPECT_TRUE(wrote("main CloseRequested -> tray hide"));
    EXPECT_TRUE(std::filesystem::exists(app().app_config_dir() / main_window::GEOMETRY_FILE_NAME));
    EXPECT_FALSE(page.events("app-update-activity-change").empty());

    // The secondary button opens the menu only; the primary one shows the window.
    ASSERT_TRUE(app().send_tray_icon_event(icon_event(shell::TrayIconEvent::Kind::click, shell::MouseButton::right)));
    ASSERT_TRUE(app().send_tray_icon_event(icon_event(shell::TrayIconEvent::Kind::enter, shell::MouseButton::left)));
    settle();
    EXPECT_FALSE(*main().is_visible());
    ASSERT_TRUE(app().send_tray_icon_event(icon_event(shell::TrayIconEvent::Kind::double_click,
                                                      shell::MouseButton::left, shell::MouseButtonState::down)));
    settle();
    EXPECT_TRUE(*main().is_visible());
    EXPECT_TRUE(*main().is_focused());
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::regular);

    // The menu's "show" does the same, un-minimising the window as well.
    main_window::persist_main_window_geometry(app());
    ASSERT_TRUE(main().minimize());
    ASSERT_TRUE(main().hide());
    // Clicking the "show" menu item runs the same path, which also un-minimises the window hidden
    // above.
    ASSERT_TRUE(app().click_tray_menu_item("show"));
    settle();
    EXPECT_TRUE(*main().is_visible());
    EXPECT_FALSE(*main().is_minimized());
}

// Gaining the focus yields one update-activity event and one check. Losing it yields a second
// event but no second check.
TEST_F(TrayTest, FocusChangesAnnounceUpdateActivityAndGainedFocusAsksForACheck) {
    IpcClient page(app(), "main");
    ASSERT_TRUE(main().show());
    ASSERT_TRUE(main().set_focus());
    settle();
    EXPECT_EQ(page.events("app-update-activity-change").size(), 1u);
    EXPECT_EQ(focus_checks, 1);
    // Focusing the overlay takes the focus away from main.
    ASSERT_TRUE(t.window("waveform").set_focus());  // main loses the focus
    settle();
    EXPECT_EQ(page.events("app-update-activity-change").size(), 2u);
    EXPECT_EQ(focus_checks, 1);
}

// The overlay window is off limits here. Its close request is only logged, a direct hide is
// refused with a log line, and neither the policy nor the tray-hide diagnostic changes.
TEST_F(TrayTest, TheOverlayIsNeverClosedOrHiddenHere) {
    log::ScopedCapture capture;
    auto overlay = t.window("waveform");
    ASSERT_TRUE(overlay.show());
    ASSERT_TRUE(overlay.close());
    settle();
    EXPECT_TRUE(app().get_window("waveform"));
    EXPECT_TRUE(capture.sink().contains("waveform CloseRequested ignored by overlay controller contract"));

    // The policy is captured so the test can show that the refused hide did not switch it to
    // accessory.
    const auto policy = app().activation_policy();
    hide_main_window_to_tray(overlay);
    EXPECT_TRUE(*overlay.is_visible());
    EXPECT_EQ(app().activation_policy(), policy);
    EXPECT_TRUE(capture.sink().contains("Refusing tray-hide request for controller-owned window waveform"));
    EXPECT_FALSE(wrote("main CloseRequested -> tray hide"));
}

// Each fault fires once (count 1), failing the policy switch and the show. The un-minimise and
// focus steps still run, and each failure is logged with the shell's text appended.
TEST_F(TrayTest, ShowingLogsEachFailingStepAndGoesOn) {
    log::ScopedCapture capture;
    app().faults().fail("app.set_activation_policy", "", "policy refused", 1);
    app().faults().fail("window.show", "main", "show refused", 1);
    ASSERT_TRUE(main().minimize());
    show_main_window(app());
    EXPECT_TRUE(capture.sink().contains("macOS regular activation policy failed: policy refused"));
    EXPECT_TRUE(capture.sink().contains("Windows main show failed: show refused"));
    EXPECT_FALSE(*main().is_minimized());
    EXPECT_TRUE(*main().is_focused());

    // Without a main window the line is written and the policy still switches.
    ASSERT_TRUE(app().set_activation_policy(shell::ActivationPolicy::accessory));
    ASSERT_TRUE(main().destroy());
    diagnostics.clear();
    show_main_window(app());
    EXPECT_TRUE(wrote("main window show requested"));
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::regular);
}

// The page's invoke comes back ok with a JSON null before any exit happens. The exit code appears
// only once settle lets the event loop run.
TEST_F(TrayTest, RestartAppRepliesAndThenExitsWithZero) {
    IpcClient page(app(), "main");
    auto reply = page.invoke("restart_app");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, "null");
    settle();
    EXPECT_EQ(app().exit_code(), 0);
    EXPECT_TRUE(wrote("restart_app invoked on macOS -> app exit"));
}

TEST_F(TrayTest, TheRecoveryExitWaits120MillisecondsOnTheClock) {
    schedule_config_recovery_exit(app());
    settle();
    // After 119 ms of manual time the exit is still pending; the 120th millisecond fires it. Real
    // time plays no part.
    clock.advance(std::chrono::milliseconds(119), runtime->settler());
    settle();
    EXPECT_EQ(app().exit_code(), std::nullopt);
    clock.advance(std::chrono::milliseconds(1), runtime->settler());
    settle();
    EXPECT_EQ(app().exit_code(), 0);
}

// ---------------------------------------------------------------- tray quit

class TrayExitTest : public TrayTest {
protected:
    // A ready state with the default configuration, managed so that run_tray_exit and the quit
    // menu item find it.
    TrayExitTest() : state(state::testing::ready_state(config::AppConfig{})) {
        EXPECT_TRUE(app().manage(state));
    }

    // `active` becomes the speech session's id, and `slot_owner` is the id stored with the control
    // sender. Equal values make the slot match the running session; unequal ones make it a slot of
    // another session. The broadcast holds up to 4 signals.
    void start_session(std::uint64_t active, std::uint64_t slot_owner) {
        auto [sender, receiver] = async::broadcast<recording::SessionControlSignal>(4);
        signals.emplace(std::move(receiver));
        (*state->recording->speech_session.lock())->session_id = active;
        **state->recording->session_control.lock() = std::pair{slot_owner, std::move(sender)};
    }

    // What the session received so far.
    std::vector<recording::SessionControlSignal> received() {
        // try_recv does not wait, so this returns only what is already queued, and empty when
        // nothing is.
        std::vector<recording::SessionControlSignal> out;
        while (auto s = signals->try_recv()) out.push_back(*s);
        return out;
    }

    // The real steps, each recorded as it runs.
    TrayExitSteps recorded_steps() {
        // Each wrapper records a line and then calls the real step, so each line shows the effect
        // of the earlier steps. "assistant received=1" means the abort arrived before the
        // assistant stopped. "disconnect assistant=stopped" means the child was gone before the
        // disconnect. "exit generation=1" means the disconnect raised the transport generation.
        TrayExitSteps real = default_tray_exit_steps();
        TrayExitSteps steps;
        steps.cancel_active_session = [this, real](state::AppState& s) {
            order.push_back("cancel");
            real.cancel_active_session(s);
        };
        steps.stop_permission_assistant = [this, real](state::AppState& s) {
            order.push_back("assistant received=" + std::to_string(received_so_far()));
            real.stop_permission_assistant(s);
        };
        steps.disconnect_transport = [this, real](shell::App& a) {
            order.push_back(std::string("disconnect assistant=") +
                            (state->permission_assistant->child.lock_ignoring_poison()->has_value() ? "running" : "stopped"));
            real.disconnect_transport(a);
        };
        steps.request_exit = [this, real](shell::App& a) {
            order.push_back("exit generation=" + std::to_string(state->transport->generation.load()));
            real.request_exit(a);
        };
        return steps;
    }
    // received drains the receiver, so everything read is kept in `seen` for the test's final
    // check.
    std::size_t received_so_far() {
        auto r = received();
        seen.insert(seen.end(), r.begin(), r.end());
        return seen.size();
    }

    std::shared_ptr<state::AppState> state;
    std::optional<async::BroadcastReceiver<recording::SessionControlSignal>> signals;
    std::vector<recording::SessionControlSignal> seen;
    std::vector<std::string> order;
};

// The setup is a matching session (7, 7), a real child as the permission assistant, a liveness
// flag and a connected transport snapshot with a watcher. All of these are checked once the steps
// have run.
TEST_F(TrayExitTest, QuitAbortsTheSessionStopsTheAssistantDisconnectsAndExitsInThatOrder) {
    start_session(7, 7);
    auto child = process::Child::spawn(sleeper());
    ASSERT_TRUE(child);
    const int pid = child->pid();
    state->permission_assistant->child.lock_ignoring_poison()->emplace(std::move(*child));
    auto closed = std::make_shared<std::atomic<bool>>(false);
    state->transport->liveness.lock_ignoring_poison()->emplace(closed);
    *state->transport->snapshot.lock_ignoring_poison() =
        transport::TransportSnapshot{transport::TransportStatus::connected, std::nullopt, std::nullopt};
    auto snapshots = state->transport->snapshot_watch.subscribe();

    run_tray_exit(app(), recorded_steps());
    EXPECT_EQ(order, (std::vector<std::string>{"cancel", "assistant received=1", "disconnect assistant=stopped",
                                               "exit generation=1"}));
    EXPECT_EQ(seen, std::vector{recording::SessionControlSignal::abort});
    EXPECT_TRUE(wrote("tray exit requested"));
    EXPECT_TRUE(process_ends(pid));
    EXPECT_TRUE(closed->load());
    EXPECT_EQ(state->transport->snapshot.lock_ignoring_poison()->status, transport::TransportStatus::disconnected);
    EXPECT_EQ(snapshots.borrow().status, transport::TransportStatus::disconnected);
    // request_exit only asks; the exit code is set once the loop handles the request in settle.
    EXPECT_EQ(app().exit_code(), std::nullopt);  // asked for; the loop ends it
    settle();
    EXPECT_EQ(app().exit_code(), 0);
}

TEST_F(TrayExitTest, AControlSlotOfAnotherSessionIsOnlyReported) {
    struct Case {
        std::optional<std::uint64_t> active;
        const char* line;
    };
    // Two cases, a running session 7 and no session at all, both against a slot owned by 5. In
    // each, cancelling only logs, printing the optional as Some(7) or None, and sends no signal.
    for (const Case& c : {Case{7, "Skipping shutdown cancel for stale slot: active=Some(7), cancel=5"},
                          Case{std::nullopt, "Skipping shutdown cancel for stale slot: active=None, cancel=5"}}) {
        log::ScopedCapture capture;
        // The slot is owned by 5; the next line overrides the active id with the case's value.
        start_session(0, 5);
        (*state->recording->speech_session.lock())->session_id = c.active;
        cancel_active_session_for_shutdown(*state->recording);
        EXPECT_TRUE(capture.sink().contains(c.line)) << c.line;
        EXPECT_TRUE(received().empty());
    }
}

// The "quit" menu item reaches the same exit: the abort is delivered, the generation becomes 1 and
// the exit code becomes 0.
TEST_F(TrayExitTest, TheMenuQuitItemRunsTheExit) {
    ASSERT_TRUE(setup_tray(app()));
    start_session(3, 3);
    ASSERT_TRUE(app().click_tray_menu_item("quit"));
    settle();
    EXPECT_EQ(received(), std::vector{recording::SessionControlSignal::abort});
    EXPECT_EQ(state->transport->generation.load(), 1u);
    EXPECT_EQ(app().exit_code(), 0);
}

}  // namespace
}  // namespace vk::tray
