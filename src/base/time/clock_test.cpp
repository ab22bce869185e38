/*
 * Tests the time layer against fixed expectations. civil_time renders an instant at a given UTC
 * offset, millisecond conversions floor below the epoch, TimeZone picks offsets by transition, and
 * the process clock follows TZ and stays readable during exit. ManualClock moves only when
 * advanced. Its thread tests call wait_for_pending before advancing and wait for each woken thread
 * to record itself, so the results do not depend on scheduling.
 */
#include "base/time/clock.hpp"
#include "base/time/manual_clock.hpp"
#include "base/time/process_zone_testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vk::time::from_unix_ms;
using vk::time::from_unix_ns;
using vk::time::ManualClock;
using vk::time::TimeZone;

TEST(CivilTimeTest, FormatsLocalTextAndDate) {
    // Each case has an instant in nanoseconds since the Unix epoch, an offset in seconds east of
    // UTC, the full local text, and the weekday counted from Sunday as 0. 1970-01-01 was a
    // Thursday, hence 4.
    struct Case {
        std::int64_t unix_ns;
        int offset;
        const char* text;
        unsigned weekday;
    };
    const Case cases[] = {
        {0, 0, "1970-01-01 00:00:00.000 +00:00", 4},
        {-1, 0, "1969-12-31 23:59:59.999 +00:00", 3},
        {-86'400'000'000'000, 0, "1969-12-31 00:00:00.000 +00:00", 3},
        // 2025-03-07T06:05:09.031999Z seen from UTC+8; milliseconds truncate.
        {1'741'327'509'031'999'000, 8 * 3600, "2025-03-07 14:05:09.031 +08:00", 5},
        // 16:30Z on the 31st is already next year east of UTC+7:30.
        {1'735'662'600'000'000'000, 8 * 3600, "2025-01-01 00:30:00.000 +08:00", 3},
        {1'735'662'600'000'000'000, -(3 * 3600 + 1800), "2024-12-31 13:00:00.000 -03:30", 2},
        {951'782'400'000'000'000, 0, "2000-02-29 00:00:00.000 +00:00", 2},
        {-2'208'988'800'000'000'000, 0, "1900-01-01 00:00:00.000 +00:00", 1},
        // Offsets with seconds (old local mean times) show hours and minutes only.
        {0, 8 * 3600 + 5 * 60 + 43, "1970-01-01 08:05:43.000 +08:05", 4},
    };
    for (const auto& c : cases) {
        auto t = vk::time::civil_time(from_unix_ns(c.unix_ns), c.offset);
        EXPECT_EQ(t.text(), c.text) << c.unix_ns;
        // The date text is the first ten characters of the full text, so each case checks both
        // renderings at once.
        EXPECT_EQ(t.date_text(), std::string(c.text).substr(0, 10));
        EXPECT_EQ(t.weekday, c.weekday) << c.text;
        EXPECT_EQ(t.utc_offset_seconds, c.offset);
    }
}

// Negative instants floor: -1 ns and -1,000,000 ns both fall in millisecond -1, while -1,000,001
// ns falls in -2. Positive values truncate, so 1,999,999 ns is 1 ms.
TEST(CivilTimeTest, MillisecondsFloorBeforeTheEpoch) {
    EXPECT_EQ(vk::time::to_unix_ms(from_unix_ns(-1)), -1);
    EXPECT_EQ(vk::time::to_unix_ms(from_unix_ns(-1'000'000)), -1);
    EXPECT_EQ(vk::time::to_unix_ms(from_unix_ns(-1'000'001)), -2);
    EXPECT_EQ(vk::time::to_unix_ms(from_unix_ns(1'999'999)), 1);
    EXPECT_EQ(vk::time::to_unix_ns(from_unix_ms(-5)), -5'000'000);
}

TEST(TimeZoneTest, TransitionsApplyFromTheirInstant) {
    // The transitions are listed out of order, and the expectations read each pair as a start in
    // Unix seconds plus the offset from then on. Before 1000 s the base 3600 applies; from exactly
    // 1000 s it is 7200, and from 2000 s it is 3600 again.
    const auto zone = TimeZone::with_transitions(3600, {{2000, 3600}, {1000, 7200}});
    EXPECT_EQ(zone.offset_at(from_unix_ms(999'999)), 3600);
    EXPECT_EQ(zone.offset_at(from_unix_ms(1'000'000)), 7200);
    EXPECT_EQ(zone.offset_at(from_unix_ms(1'999'999)), 7200);
    EXPECT_EQ(zone.offset_at(from_unix_ms(2'000'000)), 3600);
    EXPECT_EQ(TimeZone::fixed(-18000).offset_at(from_unix_ms(0)), -18000);
}

TEST(TimeZoneTest, ProcessZoneFollowsTzWithSummerTime) {
    // TZ is set for the rest of the test, so the system clock's offset here is +01:00 in January
    // and +02:00 in July.
    const vk::time::testing::ScopedProcessTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    auto& clock = vk::time::system_clock();
    // 2025-01-15T12:00Z and 2025-07-15T12:00Z.
    EXPECT_EQ(clock.utc_offset_at(from_unix_ms(1'736'942'400'000)), 3600);
    EXPECT_EQ(clock.to_local(from_unix_ms(1'752'580'800'000)).text(), "2025-07-15 14:00:00.000 +02:00");
    // Before the epoch too.
    EXPECT_EQ(clock.to_local(from_unix_ms(-1)).text(), "1970-01-01 00:59:59.999 +01:00");
}

// Handlers registered with atexit run in reverse order, interleaved with the destruction of
// statics built after them. A clock first built after this registration would therefore be gone
// when the handler reads it. The handler leaves through _Exit(0), so exit code 0 shows that it ran
// to completion; finishing exit(3) normally would give 3.
TEST(SystemClockTest, CanStillBeReadWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the clock exists, so this runs after the exit
            // would have destroyed a clock that is an ordinary static.
            std::atexit([] {
                (void)vk::time::system_clock().now();
                std::_Exit(0);
            });
            (void)vk::time::system_clock().now();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SystemClockTest, ReadsTheRealClocks) {
    auto& clock = vk::time::system_clock();
    const auto before = std::chrono::system_clock::now();
    const auto wall = clock.wall_now();
    EXPECT_LE(std::chrono::abs(wall - before), 1s);
    EXPECT_EQ(clock.wall_ms() / 1000, clock.wall_ns() / 1'000'000'000);
    const auto t0 = clock.now();
    clock.sleep_for(2ms);
    EXPECT_GE(clock.now() - t0, 2ms);
    EXPECT_EQ(clock.as_manual(), nullptr);
    // Only the length is checked, against a sample in the same fixed-width format, because the
    // real local time varies.
    EXPECT_EQ(clock.local_text_now().size(), std::string("2025-03-07 14:05:09.031 +08:00").size());
}

TEST(ManualClockTest, TimeMovesOnlyWhenAdvanced) {
    // Wall time starts 2 s before the epoch at UTC+8. After 1.5 s it is -500 ms, which reads as
    // 07:59:59.500 on 1970-01-01 local.
    ManualClock clock({.wall = from_unix_ms(-2000), .zone = TimeZone::fixed(8 * 3600)});
    const auto t0 = clock.now();
    EXPECT_EQ(clock.now(), t0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - t0, 1500ms);
    EXPECT_EQ(clock.wall_ms(), -500);
    EXPECT_EQ(clock.local_text_now(), "1970-01-01 07:59:59.500 +08:00");
    // A wall-clock jump leaves monotonic time alone.
    clock.set_wall(from_unix_ms(1'000'000));
    EXPECT_EQ(clock.now() - t0, 1500ms);
    EXPECT_EQ(clock.wall_ms(), 1'000'000);
    clock.sleep_until(t0);  // already past: returns at once
    clock.set_zone(TimeZone::fixed(0));
    // The wall clock now reads 1,000,000 ms, which is 00:16:40 UTC, so the hour is 0 at offset
    // zero.
    EXPECT_EQ(clock.local_now().hour, 0u);
}

TEST(ManualClockTest, WakesSleepingThreadsInDeadlineOrder) {
    ManualClock clock;
    const auto t0 = clock.now();
    std::mutex m;
    std::vector<std::pair<int, vk::time::Duration>> woke;
    std::vector<std::thread> threads;
    // Threads start in the order 30, 10, 20, so the wake order can only come from the deadlines.
    for (int secs : {30, 10, 20}) {
        threads.emplace_back([&, secs] {
            clock.sleep_for(std::chrono::seconds(secs));
            std::lock_guard lock(m);
            woke.emplace_back(secs, clock.now() - t0);
        });
    }
    // Waits until all three sleepers are registered, so none of them measures its sleep from an
    // already advanced time.
    ASSERT_TRUE(clock.wait_for_pending(3));
    EXPECT_EQ(clock.next_deadline(), t0 + 10s);
    // A woken sleeper records after sleep_until returns, so each wake is
    // awaited before the next deadline is passed.
    const auto await_woken = [&](std::size_t n) {
        while (true) {
            std::lock_guard lock(m);
            if (woke.size() == n) break;
        }
    };
    // 15 s passes only the 10 s deadline, 25 s passes 20 s, and 30 s passes the last. The last
    // sleeper therefore sees now() exactly at 30 s.
    clock.advance(15s);
    await_woken(1);
    EXPECT_EQ(clock.pending(), 2u);
    clock.advance(10s);
    await_woken(2);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(5s);
    for (auto& t : threads) t.join();
    ASSERT_EQ(woke.size(), 3u);
    EXPECT_EQ(woke[0].first, 10);
    EXPECT_EQ(woke[1].first, 20);
    EXPECT_EQ(woke[2].first, 30);
    EXPECT_EQ(woke[2].second, 30s);
}

TEST(ManualClockTest, CallbacksFireInOrderAtTheirDeadlines) {
    ManualClock clock;
    const auto t0 = clock.now();
    std::vector<std::string> log;
    // Each callback checks that now() equals its own offset from t0, which shows the clock stops
    // at every deadline on the way.
    auto at = [&](vk::time::Duration d, std::string name) {
        return clock.call_at(t0 + d, [&, d, name] {
            EXPECT_EQ(clock.now() - t0, d) << name;
            log.push_back(name);
        });
    };
    at(5s, "b1");
    at(2s, "a");
    at(5s, "b2");  // same deadline: registration order
    auto dropped = at(3s, "dropped");
    // Registered during a wake with a deadline inside the step: fires in this advance.
    clock.call_at(t0 + 4s, [&] {
        log.push_back("c");
        // c+1.5 falls at 5.5 s, inside the 6 s step, so it fires in this advance. late, at 14 s,
        // stays pending.
        clock.call_at(clock.now() + 1500ms, [&] { log.push_back("c+1.5"); });
        clock.call_at(clock.now() + 10s, [&] { log.push_back("late"); });
    });
    EXPECT_TRUE(clock.cancel(dropped));
    // The first cancel removed the entry, so the second finds nothing.
    EXPECT_FALSE(clock.cancel(dropped));
    int settles = 0;
    clock.advance(6s, [&] { ++settles; });
    // Five callbacks fire: a at 2 s, c at 4 s, b1 and b2 at 5 s, then c+1.5 at 5.5 s.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "b1", "b2", "c+1.5"}));
    EXPECT_EQ(settles, 6);  // one per wake and one at the end
    EXPECT_EQ(clock.now() - t0, 6s);
    EXPECT_EQ(clock.pending(), 1u);

    // A deadline already reached fires before call_at returns.
    bool inline_fired = false;
    clock.call_at(t0, [&] { inline_fired = true; });
    EXPECT_TRUE(inline_fired);
}
