/*
 * Converts wall instants to Unix counts and to calendar dates in a UTC offset, formats dates and
 * offsets, looks up zone offsets and backs SystemClock with the standard clocks. civil_time splits
 * nanoseconds into whole seconds and a remainder, adds the offset, splits into days and time of
 * day, then civil_from_days gives the date. Every signed split uses floor_div, so instants before
 * 1970 land in the earlier second or day and remainders stay non-negative. A TimeZone either asks
 * localtime_r (process kind) or searches its sorted transition table.
 */
#include "base/time/clock.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

namespace vk::time {

namespace {

constexpr std::int64_t NS_PER_SEC = 1'000'000'000;

// C++ division truncates toward zero; this rounds down instead: floor_div(-1, 1'000'000) gives q =
// 0, the remainder is nonzero and the signs differ, so q becomes -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // An era is 400 Gregorian years of 146097 days; doe is the day within it, 0..146096.
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // For days = 0: z = 719468, era = 4, doe = 135080, yoe = 369, y = 1969, doy = 306, mp = 10, d
    // = 1, m = 1, and m <= 2 lifts y to 1970, giving 1970-01-01.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::string year_text(std::int64_t year) {
    char buf[32];
    // Years pad to four digits and negatives keep the minus before the padding: 7 gives "0007", -1
    // gives "-0001".
    if (year >= 0) {
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
    } else {
        std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-year));
    }
    return buf;
}

}  // namespace

std::int64_t to_unix_ns(WallInstant at) { return at.time_since_epoch().count(); }
// Flooring keeps instants before the epoch in the earlier millisecond, where plain division would
// round them toward zero.
std::int64_t to_unix_ms(WallInstant at) { return floor_div(to_unix_ns(at), 1'000'000); }
WallInstant from_unix_ns(std::int64_t ns) { return WallInstant{std::chrono::nanoseconds(ns)}; }
WallInstant from_unix_ms(std::int64_t ms) { return WallInstant{std::chrono::milliseconds(ms)}; }

LocalDateTime civil_time(WallInstant at, int utc_offset_seconds) {
    const std::int64_t ns = to_unix_ns(at);
    // Seconds, then the local shift; the shift is applied to whole seconds so it
    // cannot overflow at the ends of the nanosecond range.
    std::int64_t secs = floor_div(ns, NS_PER_SEC);
    // Because secs is floored, nanos is always 0..999999999.
    const auto nanos = static_cast<std::uint32_t>(ns - secs * NS_PER_SEC);
    secs += utc_offset_seconds;
    const std::int64_t days = floor_div(secs, 86400);
    // For ns = -1 at offset 0: secs = -1, nanos = 999999999, days = -1, tod = 86399, which is
    // 1969-12-31 23:59:59.999999999.
    const auto tod = static_cast<unsigned>(secs - days * 86400);

    LocalDateTime out;
    civil_from_days(days, out.year, out.month, out.day);
    out.hour = tod / 3600;
    out.minute = tod / 60 % 60;
    out.second = tod % 60;
    out.nanosecond = nanos;
    out.utc_offset_seconds = utc_offset_seconds;
    // The floored (days + 4) mod 7: days 0 gives 4 (Thursday), days -1 gives 3 (Wednesday), never
    // a negative value.
    out.weekday = static_cast<unsigned>(floor_div(days + 4, 7) * -7 + days + 4);
    return out;
}

std::string offset_text(int utc_offset_seconds) {
    const char sign = utc_offset_seconds < 0 ? '-' : '+';
    const int mag = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    char buf[16];
    // For -12600 the sign is '-', the magnitude gives 3 hours and 210 % 60 = 30 minutes, so
    // "-03:30"; leftover seconds are dropped.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, mag / 3600, mag / 60 % 60);
    return buf;
}

std::string LocalDateTime::date_text() const {
    char buf[16];
    // The year goes through year_text for padding and sign; this part adds "-MM-DD".
    std::snprintf(buf, sizeof buf, "-%02u-%02u", month, day);
    return year_text(year) + buf;
}

std::string LocalDateTime::text() const {
    char buf[48];
    // Milliseconds are truncated, not rounded: 31999999 ns prints as 031.
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u.%03u ", hour, minute, second, nanosecond / 1'000'000);
    return date_text() + buf + offset_text(utc_offset_seconds);
}

TimeZone TimeZone::process() { return TimeZone(Kind::process, 0, {}); }

// A fixed zone is a table with no transitions, so offset_at always returns its initial offset.
TimeZone TimeZone::fixed(int utc_offset_seconds) { return TimeZone(Kind::table, utc_offset_seconds, {}); }

TimeZone TimeZone::with_transitions(int initial_offset, std::vector<Transition> transitions) {
    // Sorting lets offset_at binary-search the table whatever order the caller gave.
    std::sort(transitions.begin(), transitions.end(),
              [](const Transition& a, const Transition& b) { return a.from_unix_seconds < b.from_unix_seconds; });
    return TimeZone(Kind::table, initial_offset, std::move(transitions));
}

namespace {
int process_offset_at(WallInstant at) {
    const std::int64_t secs = floor_div(to_unix_ns(at), NS_PER_SEC);
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    // When localtime_r cannot convert the instant the offset falls back to 0, that is UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    // tm_gmtoff is the zone's offset east of UTC at that instant, summer time included.
    return static_cast<int>(tm.tm_gmtoff);
}
}  // namespace

int TimeZone::offset_at(WallInstant at) const {
    if (m_kind == Kind::process) return process_offset_at(at);
    const std::int64_t secs = floor_div(to_unix_ns(at), NS_PER_SEC);
    // upper_bound finds the first transition strictly after secs, so the one before it is the
    // latest at or before secs. With transitions at 100 (+3600) and 200 (+7200): 150 gives 3600,
    // 200 gives 7200, 99 gives the initial offset.
    auto it = std::upper_bound(m_transitions.begin(), m_transitions.end(), secs,
                               [](std::int64_t s, const Transition& t) { return s < t.from_unix_seconds; });
    if (it == m_transitions.begin()) return m_initial;
    return std::prev(it)->utc_offset_seconds;
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

WallInstant SystemClock::wall_now() const {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The system clock's zone is always the process's own.
int SystemClock::utc_offset_at(WallInstant at) const { return process_offset_at(at); }

void SystemClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(deadline); }

Clock& system_clock() {
    // Never destroyed: the shared runtime's threads are not joined at exit,
    // and a task of theirs whose sleep ends while the process exits still
    // reads this clock after the statics are gone.
    static SystemClock* const clock = new SystemClock;
    return *clock;
}

}  // namespace vk::time
