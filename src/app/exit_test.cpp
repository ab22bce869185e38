/*
 * Checks the orderly exit. Each exit test starts the program's long-lived workers the way the
 * program does, runs stop_application_workers and then stop_process_workers, and looks the workers
 * up by thread name to see which are gone. Because the exit stops process-wide workers for good,
 * those tests run their bodies in a child process through in_own_process, whose exit code says
 * whether every check held. The context test checks the thread name, the stack size and both
 * failure kinds of create_context_on_large_stack.
 */
#include "app/exit.hpp"

#include "app/entry.hpp"
#include "base/process/process.hpp"
#include "base/thread/thread.hpp"
#include "bounded_log/diagnostic.hpp"
#include "computer_microphone/control.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "runtime/coordinator.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::app {
namespace {

// The program's long-lived workers by the names the OS lists (cut to 15 bytes).
const std::vector<std::string> WORKERS = {"runtime-coordin", "hotkey-macos-fr", "process-reaper", "diagnostic-log"};

// Keeps WORKERS order, so comparing the result with WORKERS also checks that all four threads are
// listed at once.
std::vector<std::string> running_workers() {
    const auto names = thread::process_thread_names();
    std::vector<std::string> found;
    for (const auto& w : WORKERS) {
        if (std::find(names.begin(), names.end(), w) != names.end()) found.push_back(w);
    }
    return found;
}

// The orderly exit stops process-wide workers for good (the hotkey listener,
// its dispatch worker), so each of its tests runs in a process of its own,
// which ends with 0 when every check held.
void in_own_process(const std::function<void()>& body) {
    // The threadsafe style runs the body in a freshly started copy of the test binary, so no
    // worker stopped by an earlier test is missing from it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OrderlyExit, EveryLongLivedWorkerCarriesItsNameAndIsStoppedAndJoined) { in_own_process([] {
    shell::testing::TestApp app;
    shell::testing::IpcClient main(app.app(), "main");
    auto state = state::testing::ready_state(config::AppConfig{});
    ASSERT_TRUE(app.app().manage(state));

    // Start each the way the program does.
    runtime::init_runtime_coordinator(app.app(), state->runtime);
    ASSERT_TRUE(hotkey_engine::mapping::mac_deferred_frontend_sender());
    (void)bounded_log::process_diagnostic_queue();
    process::Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    // Handing the child to the reaper is what brings the "process-reaper" thread into the listing
    // checked next.
    auto ticket = process::Child::spawn(sleeper).value().release_to_reaper();
    EXPECT_EQ(running_workers(), WORKERS);
    ASSERT_TRUE(ticket.wait_until(time::system_clock(), time::system_clock().now() + std::chrono::seconds(20)));

    // Work still queued at the exit reaches the pages.
    runtime::apply_runtime_event(app.app(), state->runtime, runtime::Reset{});
    runtime::apply_runtime_event(app.app(), state->runtime, runtime::SessionStarting{1, runtime::RuntimeMode::voice});
    hotkey_engine::mapping::fire_event("unified", "pressed", app.app());

    stop_application_workers(*state);
    // Only the two application workers must be gone here; the reaper and the diagnostic writer
    // belong to stop_process_workers and still run.
    for (const char* gone : {"runtime-coordin", "hotkey-macos-fr"}) EXPECT_EQ(thread::listed_threads_once(gone, 0), 0u) << gone;
    EXPECT_EQ(running_workers(), (std::vector<std::string>{"process-reaper", "diagnostic-log"}));
    stop_process_workers();
    for (const auto& gone : WORKERS) EXPECT_EQ(thread::listed_threads_once(gone, 0), 0u) << gone;

    bool hotkey = false;
    bool runtime_changed = false;
    // Pumps up to 2000 times, stopping as soon as both events have arrived, so the check does not
    // rest on one pump picking up both.
    for (int i = 0; i < 2000 && !(hotkey && runtime_changed); ++i) {
        main.pump();
        hotkey = !main.events(hotkey_engine::mapping::HOTKEY_EVENT).empty();
        runtime_changed = !main.events(runtime::RUNTIME_STATE_CHANGED_EVENT).empty();
    }
    EXPECT_TRUE(hotkey);
    EXPECT_TRUE(runtime_changed);
    // Afterwards events are applied inline, as before the coordinator started.
    runtime::apply_runtime_event(app.app(), state->runtime, runtime::Reset{});
    EXPECT_EQ(runtime::current_snapshot(state->runtime).phase, runtime::RuntimePhase::idle);
}); }

TEST(OrderlyExit, ComputerCaptureWorkersAreCancelledAndJoined) { in_own_process([] {
    auto state = state::testing::ready_state(config::AppConfig{});
    auto& mic = *state->computer_microphone;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The worker's loop sleeps 1 ms per turn and ends only after the other callback sets the
    // shared flag, so a finished worker shows the stop reached that callback.
    ASSERT_TRUE(computer_microphone::spawn_capture_worker(mic, 7, [stop] { stop->store(true); }, [stop] {
        while (!stop->load()) time::system_clock().sleep_until(time::system_clock().now() + std::chrono::milliseconds(1));
    }));
    ASSERT_TRUE(mic.capture_workers.has_live_workers());

    stop_application_workers(*state);
    EXPECT_TRUE(stop->load());
    EXPECT_FALSE(mic.capture_workers.has_live_workers());
    // The list itself is empty, not just its workers dead, because stop_computer_microphone reaps
    // finished workers after its bounded wait.
    EXPECT_TRUE(mic.capture_workers.workers().lock().value()->empty());
    EXPECT_EQ(thread::listed_threads_once("computer-audio-", 0), 0u);
}); }

TEST(ContextThread, BuildsOnANamedLargeStackAndReportsEachFailure) {
    std::size_t stack = 0;
    std::string name;
    auto built = create_context_on_large_stack([&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            (void)pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        name = thread::current_name();
        return shell::Context{};
    });
    EXPECT_TRUE(built);
    // Greater or equal, since the system may round the requested stack size up.
    EXPECT_GE(stack, CONTEXT_THREAD_STACK_BYTES);
    EXPECT_EQ(name, "app-context");

    // The throw is caught on the context thread and comes back as panicked instead of ending the
    // process.
    auto thrown = create_context_on_large_stack([]() -> shell::Context { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), ContextFailure::panicked);

    // While refuse lives, spawning a thread named "app-context" fails with EAGAIN, so the call
    // reports thread_not_started and make never runs.
    thread::SpawnFailureForTest refuse("app-context", EAGAIN);
    bool ran = false;
    auto refused = create_context_on_large_stack([&] {
        ran = true;
        return shell::Context{};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ContextFailure::thread_not_started);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vk::app
