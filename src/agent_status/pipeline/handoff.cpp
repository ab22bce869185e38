/*
 * Launches a new foreground instance of the running bundle through the platform workspace, with at
 * most one launch in flight. spawn_foreground_successor takes a token from ForegroundHandoffFence,
 * starts a thread that releases that token after FOREGROUND_HANDOFF_TIMEOUT, and asks the
 * workspace to open the bundle. The completion callback releases the token only on failure,
 * because on success the successor is expected to take over. The fence releases only for the token
 * it currently holds. stop_foreground_handoff_timeouts joins the time-out threads at exit.
 */
#include "agent_status/pipeline/handoff.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/thread/thread.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace vk::agent_status {

namespace {

struct TimeoutThreads {
    std::mutex mutex;
    std::vector<thread::Thread> threads;
    std::atomic<bool> stop{false};
};

TimeoutThreads& timeout_threads() {
    static TimeoutThreads t;
    return t;
}

std::string workspace_error_text(const platform::WorkspaceError& e) {
    return e.localized_description + " (domain=" + e.domain + ", code=" + std::to_string(e.code) + ")";
}

void on_completion(ForegroundHandoffFence& fence, std::uint64_t token, const SuccessorLaunch& launch, bool application,
                   const std::optional<platform::WorkspaceError>& error) {
    // The result is success only when an application came back with no error; an error fails the
    // completion even if an application handle is also present.
    auto classified = classify_workspace_completion(application, error);
    if (classified) {
        VK_LOG_INFO("LaunchServices started a new foreground Vellumkey instance");
        if (launch.diagnostic) launch.diagnostic("LaunchServices started foreground successor without Bridge argv");
        return;
    }
    // A failed launch frees the fence only if this launch's token still holds it, so the next
    // reopen can try again.
    const bool released = fence.release_if_current(token);
    VK_LOG_ERROR("{}; foreground_retry_fence_released={}", classified.error(), released);
    if (launch.diagnostic) {
        launch.diagnostic(classified.error() + (released ? "; foreground retry fence released"
                                                         : "; stale handoff callback did not change the active fence"));
    }
}

// Waits out the time-out on the launch's clock (a test's manual clock is
// looked at every few milliseconds), or until the program ends.
void wait_then_release(ForegroundHandoffFence& fence, std::uint64_t token, const SuccessorLaunch& launch,
                       time::Instant deadline) {
    time::Clock& clock = *launch.clock;
    // The clock object's address decides the poll interval: 100 ms for the system clock, 2 ms for
    // any other clock.
    const bool system = &clock == &time::system_clock();
    while (!timeout_threads().stop.load() && clock.now() < deadline) {
        std::this_thread::sleep_for(system ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2));
    }
    // A stop during the wait returns without releasing, so shutdown never frees the fence.
    if (timeout_threads().stop.load()) return;
    if (fence.release_if_current(token)) {
        VK_LOG_WARN("Vuvor Eriroz foreground handoff timed out; Reopen may retry");
        if (launch.diagnostic) launch.diagnostic("Vuvor Eriroz foreground handoff timed out; retry fence released");
    }
}

}  // namespace

std::optional<std::uint64_t> ForegroundHandoffFence::begin() {
    std::lock_guard lock(m_mutex);
    if (m_active) return std::nullopt;
    // Wraps from UINT64_MAX to 1 and so skips 0; m_last 0 gives token 1, and the next begin after
    // a release gives 2.
    m_last = m_last == UINT64_MAX ? 1 : m_last + 1;
    m_current = m_last;
    m_active = true;
    return m_current;
}

bool ForegroundHandoffFence::release_if_current(std::uint64_t token) {
    std::lock_guard lock(m_mutex);
    if (!m_active || m_current != token) return false;
    m_active = false;
    return true;
}

bool ForegroundHandoffFence::active() const {
    std::lock_guard lock(m_mutex);
    return m_active;
}

Result<void, std::string> classify_workspace_completion(bool application,
                                                        const std::optional<platform::WorkspaceError>& error) {
    if (error) return fail("LaunchServices could not start foreground Vellumkey: " + workspace_error_text(*error));
    if (application) return {};
    return fail(std::string("LaunchServices returned neither a foreground application nor an error"));
}

Result<void, std::string> spawn_foreground_successor(ForegroundHandoffFence& fence, const SuccessorLaunch& launch) {
    const auto token = fence.begin();
    if (!token) return {};
    auto attempt = [&]() -> Result<void, std::string> {
        auto exe = launch.current_executable();
        if (!exe) return fail("cannot locate bundled Vellumkey executable: " + exe.error());
        auto bundle = VK_TRY(launch.app_bundle_of(*exe));
        {
            // The waiter is pushed under the registry mutex, the same lock
            // stop_foreground_handoff_timeouts uses to take the vector, so the stop joins it.
            TimeoutThreads& owner = timeout_threads();
            std::lock_guard lock(owner.mutex);
            // From the launch on, not from when the thread first runs.
            const time::Instant deadline = launch.clock->now() + FOREGROUND_HANDOFF_TIMEOUT;
            // The token, launch and deadline are copied into the thread, but the fence is held by
            // reference, so the fence must outlive the thread.
            auto waiter = thread::Thread::spawn("agent-foreground-handoff-timeout", {}, [&fence, t = *token, launch, deadline] {
                wait_then_release(fence, t, launch, deadline);
            });
            if (!waiter) return fail("cannot start foreground handoff timeout: " + waiter.error().text);
            owner.threads.push_back(std::move(*waiter));
        }
        // If this check fails after the waiter has started, the token is still released at the end
        // of spawn_foreground_successor, and the waiter then finds its token stale.
        if (bundle.extension() != ".app") {
            return fail("foreground launch target is not an App bundle: " + text::decode_utf8_lossy(bundle.native()));
        }
        if (!text::is_valid_utf8(bundle.native())) {
            return fail("foreground App bundle path is not valid Unicode: " + text::decode_utf8_lossy(bundle.native()));
        }
        platform::OpenConfiguration configuration;
        configuration.creates_new_application_instance = true;
        configuration.allows_running_application_substitution = false;
        configuration.activates = true;
        configuration.adds_to_recent_items = false;
        platform::workspace().open_application(
            bundle, configuration,
            [&fence, t = *token, launch](platform::RunningApplicationHandle app, std::optional<platform::WorkspaceError> e) {
                on_completion(fence, t, launch, app != nullptr, e);
            });
        return {};
    };
    auto started = attempt();
    // Any failure in attempt, including a refused bundle before anything opens, frees this
    // launch's token.
    if (!started) (void)fence.release_if_current(*token);
    return started;
}

void stop_foreground_handoff_timeouts() {
    TimeoutThreads& owner = timeout_threads();
    std::vector<thread::Thread> threads;
    {
        std::lock_guard lock(owner.mutex);
        // stop is set before the threads are taken, so each waiter sees it within one poll
        // interval and returns without releasing.
        owner.stop.store(true);
        threads = std::move(owner.threads);
        owner.threads.clear();
    }
    for (auto& t : threads) t.join();
    owner.stop.store(false);
}

}  // namespace vk::agent_status
