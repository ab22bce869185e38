#pragma once
// A clock for tests: time stands still until the test moves it. Threads that
// sleep on it and callbacks scheduled on it (the async runtime's timers) are
// woken in deadline order as advance() passes their deadlines; during each wake
// now() reads exactly that deadline.

#include "base/time/clock.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vk::time {

class ManualClock final : public Clock {
public:
    using WakeId = std::uint64_t;

    struct Start {
        // Monotonic time has no meaning of its own; it starts at an arbitrary,
        // non-zero instant.
        Instant monotonic = Instant{} + std::chrono::hours(1);
        // 2025-01-01T00:00:00Z by default.
        WallInstant wall = WallInstant{std::chrono::seconds(1'735'689'600)};
        TimeZone zone = TimeZone::fixed(0);
    };

    ManualClock() : ManualClock(Start{}) {}
    explicit ManualClock(Start start);
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    [[nodiscard]] Instant now() const override;
    [[nodiscard]] WallInstant wall_now() const override;
    [[nodiscard]] int utc_offset_at(WallInstant at) const override;
    // Blocks until advance() passes the deadline (returns at once if it has passed).
    void sleep_until(Instant deadline) override;
    [[nodiscard]] ManualClock* as_manual() noexcept override { return this; }

    // Moves time forward by `d`. Every sleeper and callback whose deadline falls
    // within the step is woken in deadline order (ties in the order they were
    // registered), with now() set to its deadline; anything registered during a
    // wake with a deadline inside the step is woken in turn. A woken sleeper has
    // left sleep_until() before the next one is woken. `settle`, when given, runs
    // after each wake and once at the end — tests pass a function that drains
    // their executors, so that work triggered by one timer can set the next
    // timer before time moves on. Concurrent advances are serialised.
    void advance(Duration d, const std::function<void()>& settle = {});
    void advance_to(Instant target, const std::function<void()>& settle = {});
    // Moves only the wall clock (a user changing the system time); monotonic
    // time and sleepers are unaffected.
    void set_wall(WallInstant wall);
    void set_zone(TimeZone zone);

    // Calls `wake` (on the advancing thread, no lock held) once now() reaches
    // `deadline`. A deadline already reached calls `wake` at once, before
    // call_at returns.
    WakeId call_at(Instant deadline, std::function<void()> wake);
    // True when the callback was still pending and will now never run.
    bool cancel(WakeId id);

    // Sleepers and callbacks not yet woken.
    [[nodiscard]] std::size_t pending() const;
    [[nodiscard]] std::optional<Instant> next_deadline() const;
    // Blocks (in real time) until at least `n` are pending, so a test can be sure
    // a thread has gone to sleep before it advances. False if `limit` passes first.
    bool wait_for_pending(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Waiter {
        std::function<void()> wake;  // empty for a sleeping thread
        bool* woken = nullptr;       // a sleeper's flag, set under m_mutex
    };
    using Key = std::pair<Instant, WakeId>;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::mutex m_advance;
    Instant m_now;
    WallInstant m_wall;
    TimeZone m_zone;
    WakeId m_next_id = 1;
    std::map<Key, Waiter> m_waiters;
    std::map<WakeId, Instant> m_deadline_of;
    int m_awake_unacknowledged = 0;
};

}  // namespace vk::time
