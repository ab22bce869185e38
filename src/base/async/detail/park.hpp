#pragma once
// The one way a task of this runtime waits for a primitive (channel, lock,
// timer, join, select): it parks on one or more WaitSources and is woken by
// the first that becomes ready. Waking is a hand-off decision taken once
// (the first wake wins); a source whose wake lost keeps what it would have
// handed over. Cancellation (task abort, timeouts) is honoured while parked:
// the parked task is unsubscribed everywhere and resumes with
// operation_aborted, and a wake that won but had not resumed the task yet is
// given back through WaitSource::abandon. No item or permit is ever lost to a
// cancelled wait.
//
// A plain thread outside any runtime waits on the same sources with
// park_thread(): the wake then signals the blocked thread instead of posting
// to an executor. Its deadline is taken on a vk::time::Clock; a wake that
// won against the deadline counts, so nothing handed over is lost there either.

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include "base/async/detail/asio_fwd.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vk::async::detail {

class Parked;
using ParkedPtr = std::shared_ptr<Parked>;

class WaitSource {
public:
    virtual ~WaitSource() = default;
    // Registers `p` to be woken with `slot` when the source is ready; wakes at
    // once when it is ready already. Runs on the parked task's executor.
    virtual void subscribe(const ParkedPtr& p, std::size_t slot) = 0;
    // Drops `p`'s registration; tolerates one already removed. Runs on the
    // parked task's executor.
    virtual void unsubscribe(Parked& p) noexcept = 0;
    // `p` was woken through this source but is resuming cancelled: give back
    // what the wake handed over (a permit, a lock).
    virtual void abandon(Parked& p) noexcept { (void)p; }
};

class Parked : public std::enable_shared_from_this<Parked> {
public:
    // Any thread. True when this wake wins (the task will resume through it).
    bool wake(std::size_t slot) noexcept;
    // The same from a handler that already runs on the parked task's executor
    // and holds no lock: a winning wake resumes the task right here, as Asio's
    // own awaitables do, instead of posting it, which would wake another idle
    // worker only to resume it.
    bool wake_here(std::size_t slot);
    [[nodiscard]] bool is_waiting() const noexcept { return m_state.load(std::memory_order_acquire) == WAITING; }
    // The parked task's executor (for sources that start Asio operations);
    // empty for a thread parked with park_thread().
    [[nodiscard]] boost::asio::any_io_executor executor() const;

private:
    enum class Resume { posted, here };
    bool win(std::size_t slot, Resume resume);

public:

    // Internal to park().
    struct Impl;
    explicit Parked(std::span<WaitSource* const> sources);
    ~Parked();
    std::unique_ptr<Impl> m_impl;
    std::vector<WaitSource*> m_sources;
    std::atomic<int> m_state{WAITING};
    std::size_t m_winner = 0;
    bool m_cancel_requested = false;
    std::mutex m_subscribing;  // held while subscribing, so finish() never overtakes it

    static constexpr int WAITING = 0;
    static constexpr int WOKEN = 1;
    static constexpr int CANCELLED = 2;
};

// Suspends until one source wakes the task; returns its index. Throws
// boost::system::system_error(operation_aborted) when cancelled.
boost::asio::awaitable<std::size_t, boost::asio::any_io_executor> park(std::span<WaitSource* const> sources);
boost::asio::awaitable<void, boost::asio::any_io_executor> park(WaitSource& source);

// Blocks the calling thread until one source wakes it; returns its index. For
// threads outside a runtime (a runtime thread must not block), on sources
// that need no executor (channels, oneshot, locks; not DeadlineSource).
std::size_t park_thread(std::span<WaitSource* const> sources);
// The same, giving up when `clock` reaches `deadline`: nullopt then.
std::optional<std::size_t> park_thread_until(std::span<WaitSource* const> sources, time::Clock& clock,
                                             time::Instant deadline);
// One source: true when it woke the thread, false at the deadline.
bool park_thread_until(WaitSource& source, time::Clock& clock, time::Instant deadline);
void park_thread(WaitSource& source);

// A list of parked tasks waiting for the same event, guarded by its owner's
// mutex. The owner calls the *_locked members with that mutex held.
class WaitList {
public:
    struct Entry {
        ParkedPtr parked;
        std::size_t slot;
    };
    void add_locked(const ParkedPtr& p, std::size_t slot) { m_entries.push_back({p, slot}); }
    void remove_locked(const Parked& p) {
        std::erase_if(m_entries, [&](const Entry& e) { return e.parked.get() == &p; });
    }
    void wake_all_locked() {
        auto entries = std::move(m_entries);
        m_entries.clear();
        for (auto& e : entries) e.parked->wake(e.slot);
    }
    [[nodiscard]] bool empty_locked() const { return m_entries.empty(); }

private:
    std::vector<Entry> m_entries;
};

// A WaitSource over a WaitList whose readiness is a predicate of the owner.
class ListSource final : public WaitSource {
public:
    // `ready` is called with `mutex` held and must outlive the source.
    template <class F>
    ListSource(std::mutex& mutex, WaitList& list, const F& ready)
        : m_mutex(mutex), m_list(list), m_ctx(&ready), m_ready([](const void* f) { return (*static_cast<const F*>(f))(); }) {}
    void subscribe(const ParkedPtr& p, std::size_t slot) override {
        std::lock_guard lock(m_mutex);
        if (m_ready(m_ctx)) {
            p->wake(slot);
        } else {
            m_list.add_locked(p, slot);
        }
    }
    void unsubscribe(Parked& p) noexcept override {
        std::lock_guard lock(m_mutex);
        m_list.remove_locked(p);
    }

private:
    std::mutex& m_mutex;
    WaitList& m_list;
    const void* m_ctx;
    bool (*m_ready)(const void*);
};

// True on a thread marked real-time (see RealtimeScope in channel.hpp).
[[nodiscard]] bool on_realtime_thread() noexcept;
void set_realtime_thread(bool on) noexcept;

// The loop behind every receiver's blocking_recv(): `try_once` gives the
// item or an error, `closed` tells the channel's end from "nothing yet".
template <class T, class Try, class Closed>
std::optional<T> blocking_take(WaitSource& source, Try&& try_once, Closed&& closed) {
    while (true) {
        auto r = try_once();
        if (r) return std::optional<T>(std::move(*r));
        if (closed(r.error())) return std::nullopt;
        park_thread(source);
    }
}

}  // namespace vk::async::detail

namespace vk::async {

// Why a blocking receive with a deadline came back without a value.
enum class RecvTimeoutError { timed_out, closed };

namespace detail {

// The loop behind every receiver's blocking_recv_until().
template <class T, class Try, class Closed>
Result<T, RecvTimeoutError> blocking_take_until(WaitSource& source, time::Clock& clock, time::Instant deadline,
                                                Try&& try_once, Closed&& closed) {
    while (true) {
        auto r = try_once();
        if (r) return std::move(*r);
        if (closed(r.error())) return std::unexpected(RecvTimeoutError::closed);
        if (!park_thread_until(source, clock, deadline)) {
            // A value that came with the deadline still counts.
            auto last = try_once();
            if (last) return std::move(*last);
            return std::unexpected(closed(last.error()) ? RecvTimeoutError::closed : RecvTimeoutError::timed_out);
        }
    }
}

}  // namespace detail

}  // namespace vk::async
