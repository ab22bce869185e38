#pragma once
// The runtime coordinator as the shared state holds it: a handle on its one
// worker thread ("runtime-coordinator") and the queue in front of it. Copies
// share the worker; a submitter takes a copy out of the state's lock to send
// through. The worker itself (a base SerialWorker with an unbounded queue and
// one reply per submission) stays in coordinator.cpp, so this header, which
// the shared state includes, brings no async machinery with it.

#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "hotkey_engine/engine.hpp"
#include "runtime/snapshot.hpp"

#include <memory>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::runtime {

inline constexpr std::string_view RUNTIME_COORDINATOR_THREAD_NAME = "runtime-coordinator";

// How a submission that reached the queue ended.
enum class SubmitWait {
    answered,   // applied (or the coordinator ended before answering)
    timed_out,  // still queued at the deadline; applied when the coordinator catches up
};

class RuntimeCoordinatorHandle {
public:
    // Starts the coordinator's thread: it applies each queued event to
    // `snapshot` (and `policy`, and the pages through `app`) in queue order.
    // Fails with the thread's spawn error.
    [[nodiscard]] static Result<RuntimeCoordinatorHandle> start(shell::App& app,
                                                                std::shared_ptr<sync::Mutex<RuntimeSnapshot>> snapshot,
                                                                hotkey_engine::EnterActionPolicyCell policy);

    // Queues `event` and waits until the coordinator has applied it, at most
    // until `deadline` on `clock`. Hands the event back when the coordinator is
    // gone (stopped, or ended by a fault).
    Result<SubmitWait, RuntimeEvent> submit(RuntimeEvent event, time::Clock& clock, time::Instant deadline) const;

    // Refuses further events, lets the thread apply what is queued and joins
    // it. False when the thread had already ended on its own (a fault).
    bool stop_and_join() const;

    [[nodiscard]] bool same_queue(const RuntimeCoordinatorHandle& o) const { return m_worker == o.m_worker; }

private:
    struct Worker;
    explicit RuntimeCoordinatorHandle(std::shared_ptr<Worker> w) : m_worker(std::move(w)) {}
    std::shared_ptr<Worker> m_worker;
};

}  // namespace vk::runtime
