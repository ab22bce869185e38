/*
 * Starts coroutines, each on a fresh strand of the given executor, and tells each task's
 * completion core how it ended. spawn_erased first registers the core with the executor's task
 * registry. It then installs an abort callback that raises a terminal cancellation on the task's
 * strand. When the body ends, the outcome is sorted into success, abort or fault, and only then is
 * the core unregistered. yield_now parks on a source that is ready at once.
 */
#include "base/async/task.hpp"

#include "base/async/detail/registry.hpp"
#include "base/async/main_thread.hpp"
#include "base/log/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace vk::async {

namespace asio = boost::asio;

Executor executor_of(MainThread& main) { return main.io().get_executor(); }

namespace detail {

namespace {

// Rethrowing is the only way to inspect the stored exception. Only an Asio system_error carrying
// operation_aborted counts; any other exception, including non-system ones, gives false.
bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// The per-task cancellation signal. Emitted only on the task's strand, as
// Asio's cancellation slots are not thread-safe.
struct TaskControl {
    explicit TaskControl(asio::strand<Executor> s) : strand(std::move(s)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};
};

}  // namespace

void spawn_erased(const Executor& ex, Task<void> body, std::shared_ptr<CompletionCore> core, FaultPolicy policy) {
    auto ctl = std::make_shared<TaskControl>(asio::make_strand(ex));
    auto& registry = TaskRegistry::of(ex);
    // The core is registered before the coroutine is spawned, so the task is known to the registry
    // before it can possibly finish and be removed in the completion handler.
    registry.add(core);
    // The callback holds only a weak reference. Once the completion handler has run and released
    // the control block, a late abort finds nothing and returns without posting.
    core->set_abort([weak = std::weak_ptr<TaskControl>(ctl)] {
        auto c = weak.lock();
        if (!c) return;
        // The flag is set before the post. This lets the completion handler tell an
        // operation_aborted caused by this abort from one the body raised on its own.
        c->aborted.store(true);
        asio::post(c->strand, [c] { c->signal.emit(asio::cancellation_type::terminal); });
    });
    asio::co_spawn(ctl->strand, std::move(body),
                   asio::bind_cancellation_slot(
                       ctl->signal.slot(), [ctl, core, policy, &registry](std::exception_ptr e) {
                           if (!e) {
                               core->finish(std::nullopt);
                           } else if (ctl->aborted.load() && is_operation_aborted(e)) {
                               core->finish(TaskError{TaskError::Kind::aborted, "task aborted", {}});
                           } else {
                               // With joiner_only the fault hook is skipped, but the joiner still
                               // receives the fault through the core.
                               if (policy == FaultPolicy::report) report_fault("task", e);
                               core->finish(TaskError{TaskError::Kind::fault, describe_exception(e), e});
                           }
                           registry.remove(core.get());
                       }));
}

}  // namespace detail

// The returned handle is dropped, which detaches the task; faults still go to the fault hook
// because spawn uses the report policy.
void spawn_detached(const Executor& ex, Task<void> task) { (void)spawn(ex, std::move(task)); }

namespace {
struct ReadyNow final : detail::WaitSource {
    // The parked task is woken during subscription itself, so there is nothing to undo on
    // unsubscribe.
    void subscribe(const detail::ParkedPtr& p, std::size_t slot) override { p->wake(slot); }
    void unsubscribe(detail::Parked&) noexcept override {}
};
}  // namespace

Task<void> yield_now() {
    ReadyNow ready;
    co_await detail::park(ready);
}

}  // namespace vk::async
