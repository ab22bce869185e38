#pragma once
// Every deadline, sleep, interval and timestamp goes through a vk::time::Clock so
// that tests can swap in the ManualClock and move time by hand.
//
// Two kinds of time:
//  - Instant: monotonic, for deadlines and durations (never jumps);
//  - WallInstant: nanoseconds since the Unix epoch, signed, so an instant before
//    1970 is representable; for timestamps that are stored or shown.
// Local time is the wall instant seen through the clock's time zone (the
// process's zone for the system clock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk::time {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

class ManualClock;

// A calendar date and time of day in some zone, with the zone's offset from UTC
// at that instant (seconds east of UTC; +08:00 is 28800).
struct LocalDateTime {
    std::int64_t year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..31
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59 (60 never appears: the epoch count has no leap seconds)
    std::uint32_t nanosecond = 0;
    int utc_offset_seconds = 0;
    unsigned weekday = 4;  // 0 = Sunday; 1970-01-01 was a Thursday

    // "%Y-%m-%d", as in 2025-03-07.
    [[nodiscard]] std::string date_text() const;
    // "%Y-%m-%d %H:%M:%S%.3f %:z", as in 2025-03-07 14:05:09.031 +08:00
    // (milliseconds truncated, the offset's seconds dropped).
    [[nodiscard]] std::string text() const;

    [[nodiscard]] bool operator==(const LocalDateTime&) const = default;
};

// Converts a wall instant to the calendar of a zone with `utc_offset_seconds`
// at that instant. Exact for any instant std::int64_t nanoseconds can hold.
[[nodiscard]] LocalDateTime civil_time(WallInstant at, int utc_offset_seconds);

// "+08:00", "-03:30", "+00:00".
[[nodiscard]] std::string offset_text(int utc_offset_seconds);

// Floor division, so that an instant 1 ns before the epoch is millisecond -1.
[[nodiscard]] std::int64_t to_unix_ms(WallInstant at);
[[nodiscard]] std::int64_t to_unix_ns(WallInstant at);
[[nodiscard]] WallInstant from_unix_ms(std::int64_t ms);
[[nodiscard]] WallInstant from_unix_ns(std::int64_t ns);

// A time zone: the process's own (whatever TZ / /etc/localtime say), a fixed
// offset, or a table of transitions (enough to model a zone with summer time in
// a test without touching the process's environment).
class TimeZone {
public:
    struct Transition {
        std::int64_t from_unix_seconds;  // the offset holds from this instant on
        int utc_offset_seconds;
    };

    // The process's zone, read through localtime_r.
    [[nodiscard]] static TimeZone process();
    [[nodiscard]] static TimeZone fixed(int utc_offset_seconds);
    // `initial_offset` before the first transition; transitions in any order.
    [[nodiscard]] static TimeZone with_transitions(int initial_offset, std::vector<Transition> transitions);

    [[nodiscard]] int offset_at(WallInstant at) const;
    [[nodiscard]] bool is_process_zone() const { return m_kind == Kind::process; }

private:
    enum class Kind { process, table };
    TimeZone(Kind kind, int initial, std::vector<Transition> transitions)
        : m_kind(kind), m_initial(initial), m_transitions(std::move(transitions)) {}
    Kind m_kind;
    int m_initial = 0;
    std::vector<Transition> m_transitions;  // sorted by from_unix_seconds
};

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic now.
    [[nodiscard]] virtual Instant now() const = 0;
    // Wall-clock now.
    [[nodiscard]] virtual WallInstant wall_now() const = 0;
    // The clock's zone offset (seconds east of UTC) at a wall instant.
    [[nodiscard]] virtual int utc_offset_at(WallInstant at) const = 0;

    // Blocks the calling thread until now() >= deadline.
    virtual void sleep_until(Instant deadline) = 0;
    void sleep_for(Duration d) { sleep_until(now() + d); }

    // The manual clock behind this interface, if it is one. Timers of the async
    // runtime use it to fire when a test advances time instead of by the reactor.
    [[nodiscard]] virtual ManualClock* as_manual() noexcept { return nullptr; }

    [[nodiscard]] std::int64_t wall_ms() const { return to_unix_ms(wall_now()); }
    [[nodiscard]] std::int64_t wall_ns() const { return to_unix_ns(wall_now()); }

    [[nodiscard]] LocalDateTime to_local(WallInstant at) const { return civil_time(at, utc_offset_at(at)); }
    [[nodiscard]] LocalDateTime local_now() const { return to_local(wall_now()); }
    // "%Y-%m-%d %H:%M:%S%.3f %:z" of now.
    [[nodiscard]] std::string local_text_now() const { return local_now().text(); }
};

// The real clocks: steady_clock, system_clock and the process's time zone.
class SystemClock final : public Clock {
public:
    [[nodiscard]] Instant now() const override;
    [[nodiscard]] WallInstant wall_now() const override;
    [[nodiscard]] int utc_offset_at(WallInstant at) const override;
    void sleep_until(Instant deadline) override;
};

// The process-wide system clock; what production code passes where a Clock& is
// asked for.
[[nodiscard]] Clock& system_clock();

}  // namespace vk::time
