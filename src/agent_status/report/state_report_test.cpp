/*
 * Checks the report bytes against hand-traced values, the deadline and display-time rules,
 * sequence wraparound, the seed mix and FNV-1a of known texts. Each test passes its own
 * ManualClock and atomic counter, so none touches the process-wide counter.
 */
#include "agent_status/report/state_report.hpp"

#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;

template <std::size_t N>
std::vector<int> bytes(const std::array<std::uint8_t, N>& a) {
    return std::vector<int>(a.begin(), a.end());
}

TEST(AgentStateReport, BytesOfARunningReport) {
    time::ManualClock clock;
    // Sequence 0x01020304 lands as 04 03 02 01, running as state byte 1, 8000 (0x1F40) as 40 1F 00
    // 00, and the hash of "abc", 0x1A47E90B, as 0B E9 47 1A.
    std::atomic<std::uint32_t> counter{0x01020303};
    const PendingPublish p = pending_publish({"abc", 7, 8000, AgentState::running}, clock, counter);
    EXPECT_EQ(p.sequence, 0x01020304u);
    EXPECT_EQ(bytes(agent_state_report(p)),
              (std::vector<int>{0x01, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x40, 0x1F, 0x00, 0x00, 0x0B, 0xE9,
                                0x47, 0x1A}));
    // The USB form is the same 16 bytes behind report id 0x12.
    EXPECT_EQ(bytes(agent_state_usb_feature_report(p)),
              (std::vector<int>{0x12, 0x01, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x40, 0x1F, 0x00, 0x00, 0x0B,
                                0xE9, 0x47, 0x1A}));
}

TEST(AgentStateReport, DisplayTimeAndDeadlineFollowTheState) {
    time::ManualClock clock;
    std::atomic<std::uint32_t> counter{41};
    // Counter 41 hands out 42, seen at byte 4; display_ms 0 gives no deadline, and idle zeroes
    // bytes 8..11.
    const PendingPublish idle = pending_publish({"idle", 0, 0, AgentState::idle}, clock, counter);
    EXPECT_FALSE(idle.deadline);
    EXPECT_EQ(bytes(agent_state_report(idle)),
              (std::vector<int>{1, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0, 0x93, 0xCF, 0x01, 0xC3}));

    // A state with only 3 ms of display time left still asks for the full 8 s.
    const PendingPublish failed = pending_publish({"codex:t1", 3, 3, AgentState::failed}, clock, counter);
    ASSERT_TRUE(failed.deadline);
    // The clock is not moved between the call and this check, so the deadline is exactly the call
    // time plus the window.
    EXPECT_EQ(*failed.deadline, clock.now() + 30s);
    const auto report = agent_state_report(failed);
    EXPECT_EQ(report[1], 4);
    EXPECT_EQ(report[8] | (report[9] << 8) | (report[10] << 16) | (report[11] << 24), 8000);
    EXPECT_EQ(failed.source_hash, fnv1a_32("codex:t1"));
}

TEST(AgentStateReport, SequencesAreConsecutiveAndWrap) {
    time::ManualClock clock;
    std::atomic<std::uint32_t> counter{0xFFFFFFFE};
    // For a, 0xFFFFFFFE + 1 is 0xFFFFFFFF; the counter then wraps, so b gets 0 and the next take
    // gets 1.
    const PendingPublish a = pending_publish({"s", 1, 8000, AgentState::running}, clock, counter);
    const PendingPublish b = pending_publish({"s", 2, 8000, AgentState::running}, clock, counter);
    EXPECT_EQ(a.sequence, 0xFFFFFFFFu);
    EXPECT_EQ(b.sequence, 0u);
    EXPECT_EQ(take_next_sequence(counter), 1u);
    // Byte 4 is the sequence's low byte.
    EXPECT_EQ(bytes(agent_state_report(a))[4], 0xFF);
    EXPECT_EQ(bytes(agent_state_report(b))[4], 0x00);
}

TEST(AgentStateReport, TheSeedMixesTheClockWordsWithTheProcessId) {
    const UnixNanos ns = (static_cast<UnixNanos>(0xA5A5A5A5u) << 96) | (static_cast<UnixNanos>(0x00000004u) << 64) |
                         (static_cast<UnixNanos>(0x00000002u) << 32) | 0x00000001u;
    // Bits 96 and up are not part of the mix.
    EXPECT_EQ(sequence_seed(ns, 0), 7u);
    // 1 << 19 rotated right by 19 is 1.
    EXPECT_EQ(sequence_seed(ns, 1u << 19), 6u);
    // The low bits rotate into the top.
    EXPECT_EQ(sequence_seed(0, 1), 1u << 13);
}

TEST(AgentStateReport, FnvOfKnownTexts) {
    // No bytes means no rounds, so the empty text hashes to the offset basis itself.
    EXPECT_EQ(fnv1a_32(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a_32("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a_32("abc"), 0x1A47E90Bu);
    // UTF-8 bytes, not code points.
    EXPECT_NE(fnv1a_32("\xC3\xA9"), fnv1a_32("\xE9"));
}

}  // namespace
}  // namespace vk::agent_status
