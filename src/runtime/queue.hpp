#pragma once
// The coordinator's queue: an unbounded first-in-first-out queue of runtime
// commands from any number of submitting threads to the one coordinator
// thread, and the capacity-one reply on which the coordinator hands a
// submitter the resulting snapshot. Both block plain threads (the coordinator
// is a dedicated thread, submitters are recording threads); waits with a
// deadline go through a vk::time::Clock so tests can use the manual clock.

#include "base/time/clock.hpp"
#include "base/time/manual_clock.hpp"
#include "runtime/snapshot.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vk::runtime {

namespace detail {

struct ReplyState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<RuntimeSnapshot> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool deadline_passed = false;
};

}  // namespace detail

// Answers one submission; dropping it unanswered closes the reply.
class RuntimeReplySender {
public:
    RuntimeReplySender(RuntimeReplySender&&) noexcept = default;
    RuntimeReplySender& operator=(RuntimeReplySender&& o) noexcept {
        if (this != &o) {
            close();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    ~RuntimeReplySender() { close(); }

    // False when the submitter stopped waiting.
    bool send(RuntimeSnapshot snapshot) {
        if (!m_state) return false;
        std::lock_guard lock(m_state->mutex);
        if (m_state->receiver_gone) return false;
        m_state->value = std::move(snapshot);
        m_state->changed.notify_all();
        return true;
    }

    explicit RuntimeReplySender(std::shared_ptr<detail::ReplyState> s) : m_state(std::move(s)) {}

private:
    void close() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->sender_gone = true;
        m_state->changed.notify_all();
    }
    std::shared_ptr<detail::ReplyState> m_state;
};

class RuntimeReplyReceiver {
public:
    enum class Outcome { replied, closed, timed_out };

    RuntimeReplyReceiver(RuntimeReplyReceiver&&) noexcept = default;
    RuntimeReplyReceiver& operator=(RuntimeReplyReceiver&&) noexcept = default;
    ~RuntimeReplyReceiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
    }

    // Waits for the reply, the sender's end, or the deadline on `clock`. Meant
    // to be called once per reply.
    Outcome wait_until(time::Clock& clock, time::Instant deadline) {
        time::ManualClock* manual = clock.as_manual();
        std::optional<time::ManualClock::WakeId> wake;
        if (manual != nullptr) {
            // The manual clock wakes us when a test moves time past the deadline.
            wake = manual->call_at(deadline, [state = m_state] {
                std::lock_guard lock(state->mutex);
                state->deadline_passed = true;
                state->changed.notify_all();
            });
        }
        const Outcome outcome = wait_locked(manual != nullptr, deadline);
        if (wake) manual->cancel(*wake);
        return outcome;
    }

    explicit RuntimeReplyReceiver(std::shared_ptr<detail::ReplyState> s) : m_state(std::move(s)) {}

private:
    Outcome wait_locked(bool manual, time::Instant deadline) {
        std::unique_lock lock(m_state->mutex);
        for (;;) {
            if (m_state->value) return Outcome::replied;
            if (m_state->sender_gone) return Outcome::closed;
            if (manual) {
                if (m_state->deadline_passed) return Outcome::timed_out;
                m_state->changed.wait(lock);
            } else if (m_state->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                       !m_state->value && !m_state->sender_gone) {
                return Outcome::timed_out;
            }
        }
    }

    std::shared_ptr<detail::ReplyState> m_state;
};

[[nodiscard]] inline std::pair<RuntimeReplySender, RuntimeReplyReceiver> runtime_reply() {
    auto state = std::make_shared<detail::ReplyState>();
    return {RuntimeReplySender(state), RuntimeReplyReceiver(state)};
}

// One queue item: the event and, for a waiting submitter, where to reply.
struct RuntimeCommand {
    RuntimeEvent event;
    std::optional<RuntimeReplySender> reply;
};

namespace detail {

struct QueueState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<RuntimeCommand> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool consumer_finished = false;
};

}  // namespace detail

// The sending side of the coordinator's queue. Copies feed the same queue;
// when the last one goes, the coordinator ends after the queued commands.
class RuntimeCoordinatorHandle {
public:
    RuntimeCoordinatorHandle(const RuntimeCoordinatorHandle& o) : m_state(o.m_state) { add(); }
    RuntimeCoordinatorHandle(RuntimeCoordinatorHandle&& o) noexcept = default;
    RuntimeCoordinatorHandle& operator=(RuntimeCoordinatorHandle o) noexcept {
        std::swap(m_state, o.m_state);
        return *this;
    }
    ~RuntimeCoordinatorHandle() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->changed.notify_all();
    }

    // Queues `command`; hands it back when the coordinator is gone.
    std::optional<RuntimeCommand> send(RuntimeCommand command) const {
        std::lock_guard lock(m_state->mutex);
        if (m_state->receiver_gone) return command;
        m_state->items.push_back(std::move(command));
        m_state->changed.notify_all();
        return std::nullopt;
    }

    // Gives up this handle's place as a sender and waits (in real time, up to
    // `limit`) until the coordinator has worked off the queue and ended, which
    // it does once no other handle is left. For shutdown paths and tests.
    bool close_and_wait(std::chrono::milliseconds limit) && {
        auto state = std::exchange(m_state, nullptr);
        std::unique_lock lock(state->mutex);
        if (--state->senders == 0) state->changed.notify_all();
        return state->changed.wait_for(lock, limit, [&] { return state->consumer_finished; });
    }

    [[nodiscard]] bool same_queue(const RuntimeCoordinatorHandle& o) const { return m_state == o.m_state; }

    explicit RuntimeCoordinatorHandle(std::shared_ptr<detail::QueueState> s) : m_state(std::move(s)) { add(); }

private:
    void add() {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::QueueState> m_state;
};

// The coordinator's end.
class RuntimeCommandReceiver {
public:
    RuntimeCommandReceiver(RuntimeCommandReceiver&&) noexcept = default;
    RuntimeCommandReceiver& operator=(RuntimeCommandReceiver&&) = delete;
    ~RuntimeCommandReceiver() {
        if (!m_state) return;
        std::deque<RuntimeCommand> dropped;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
        m_state->consumer_finished = true;
        dropped.swap(m_state->items);
        m_state->changed.notify_all();
    }

    // The next command in queue order; none once every sender is gone and the
    // queue is empty.
    std::optional<RuntimeCommand> recv() {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (m_state->items.empty()) return std::nullopt;
        RuntimeCommand c = std::move(m_state->items.front());
        m_state->items.pop_front();
        return c;
    }

    explicit RuntimeCommandReceiver(std::shared_ptr<detail::QueueState> s) : m_state(std::move(s)) {}

private:
    std::shared_ptr<detail::QueueState> m_state;
};

[[nodiscard]] inline std::pair<RuntimeCoordinatorHandle, RuntimeCommandReceiver> runtime_queue() {
    auto state = std::make_shared<detail::QueueState>();
    return {RuntimeCoordinatorHandle(state), RuntimeCommandReceiver(state)};
}

}  // namespace vk::runtime
