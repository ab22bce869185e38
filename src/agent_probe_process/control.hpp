#pragma once
// The limits one probe run shares among its steps: a cancel flag and a
// deadline 3 s after the run was created. Every step that waits ends 250 ms
// before the deadline, so that a child started by the run can still be killed
// and reaped within the budget.
//
//   auto [flag, cancel] = CancelFlag::create();
//   Control control(std::move(cancel), clock.now() + RUN_BUDGET, clock);
//   VK_TRY(control.check());
//   Result<Answer, std::string> answer = co_await control.run(ask_child(...));

#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace vk::agent_probe_process {

inline constexpr std::string_view CANCELLED = "activation probe cancelled";
inline constexpr std::string_view TIMED_OUT = "activation probe timed out";

inline constexpr time::Duration RUN_BUDGET = std::chrono::seconds(3);
inline constexpr time::Duration STEP_MARGIN = std::chrono::milliseconds(250);

// The raising side of a run's cancel flag (false when created).
class CancelFlag {
public:
    // The flag and the receiving side its run watches.
    [[nodiscard]] static std::pair<CancelFlag, async::WatchReceiver<bool>> create();

    // Sets the flag, which counts only while a receiving side exists.
    void raise();

private:
    explicit CancelFlag(async::WatchSender<bool> sender) : m_sender(std::move(sender)) {}
    async::WatchSender<bool> m_sender;
};

class Control {
public:
    // `deadline` and every step's wait are on `clock`.
    Control(async::WatchReceiver<bool> cancel, time::Instant deadline, time::Clock& clock)
        : m_cancel(std::move(cancel)), m_deadline(deadline), m_clock(&clock) {}

    // "activation probe cancelled" once the flag is raised, else "activation
    // probe timed out" when 250 ms or less are left.
    [[nodiscard]] Result<void, std::string> check() const;

    [[nodiscard]] time::Instant deadline() const { return m_deadline; }
    // Where waiting steps give up.
    [[nodiscard]] time::Instant step_deadline() const { return m_deadline - STEP_MARGIN; }
    [[nodiscard]] time::Clock& clock() const { return *m_clock; }
    [[nodiscard]] bool cancelled() const { return m_cancel.borrow(); }

    // Runs `step` until the first of: the flag is raised ("activation probe
    // cancelled"), the step ends (its own result), the step deadline passes
    // ("activation probe timed out"), looked at in this order whenever the
    // wait wakes. A step that loses is aborted, and has unwound when this returns.
    template <class T>
    async::Task<Result<T, std::string>> run(async::Task<Result<T, std::string>> step);

private:
    async::WatchReceiver<bool> m_cancel;
    time::Instant m_deadline;
    time::Clock* m_clock;
};

// ---------------------------------------------------------------- template

template <class T>
async::Task<Result<T, std::string>> Control::run(async::Task<Result<T, std::string>> step) {
    using Out = Result<T, std::string>;
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    async::JoinHandle<Out> child = async::spawn(executor, std::move(step));
    async::AbortOnDrop abandon(child.abort_handle());
    async::WatchReceiver<bool> cancel = m_cancel;
    // A flag whose raising side is gone can no longer be raised: stop watching it.
    bool watching = true;
    std::string_view lost;
    std::optional<Result<Out, async::TaskError>> ended;
    while (!ended && lost.empty()) {
        if (cancel.borrow_and_update()) {
            lost = CANCELLED;
            break;
        }
        if (watching) {
            auto wait = async::select(async::SelectOrder::biased, async::changed(cancel), async::join(child),
                                      async::until(*m_clock, step_deadline()));
            auto woke = co_await std::move(wait);
            if (woke.index() == 0) {
                if (!std::get<0>(woke)) watching = false;
            } else if (woke.index() == 1) {
                ended.emplace(std::move(std::get<1>(woke)));
            } else {
                lost = TIMED_OUT;
            }
        } else {
            auto wait = async::select(async::SelectOrder::biased, async::join(child),
                                      async::until(*m_clock, step_deadline()));
            auto woke = co_await std::move(wait);
            if (woke.index() == 0) {
                ended.emplace(std::move(std::get<0>(woke)));
            } else {
                lost = TIMED_OUT;
            }
        }
    }
    if (!ended) {
        child.abort();
        auto unwound = co_await child.join();
        (void)unwound;
        abandon.release();
        co_return std::unexpected(std::string(lost));
    }
    abandon.release();
    if (!*ended) {
        if (ended->error().is_fault()) std::rethrow_exception(ended->error().exception);
        co_return std::unexpected(std::string(CANCELLED));
    }
    co_return std::move(**ended);
}

}  // namespace vk::agent_probe_process
