/*
 * Drives AgentReducer the way the listener does and checks what each step leaves behind. Each step
 * builds an AgentSignal, derives the session with normalized_completion_source and the status key
 * with agent_status_key from that session, then hands both to apply_event. It compares the
 * aggregate, its display time, the number of pending completion candidates and the cleared scope.
 * A "tick" step calls prune and then aggregate instead. Table-driven scenarios cover the lifecycle
 * rules; separate tests cover id counters, due times, status lifetimes, saturating arithmetic, key
 * normalisation, the session and child caps, and invariants over random event sequences.
 */
#include "agent_status/reducer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;
using agent_adapters::AgentLifecycleEvent;

// Far from the clock's ends, so that every step's arithmetic is ordinary.
const time::Instant T0 = time::Instant{} + 1000h;

// Every test time is given in milliseconds after T0, so at(1700) is T0 plus 1.7 s and all expected
// display times can be read as simple differences.
time::Instant at(std::int64_t ms) { return T0 + std::chrono::milliseconds(ms); }

// Maps a scenario's event name back to the enum by trying every integer value from 0 through
// cancelled and comparing lifecycle_event_name. A name that matches none gives nullopt, which the
// scenario loop turns into a failed assertion. "tick" is never looked up, because the loop handles
// it first.
std::optional<AgentLifecycleEvent> event_named(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(AgentLifecycleEvent::cancelled); ++i) {
        const auto e = static_cast<AgentLifecycleEvent>(i);
        if (agent_adapters::lifecycle_event_name(e) == name) return e;
    }
    return std::nullopt;
}

// One signal as the listener hands it over ("tick": a read time-out, which
// only prunes).
struct In {
    // Milliseconds after T0 at which the listener hands the signal over.
    std::int64_t t_ms;
    std::string_view event;
    std::string_view source;
    // Empty means the signal belongs to the root agent of the session; a name makes
    // agent_status_key build a child key.
    std::string_view agent_id = "";
    std::string_view turn_id = "";
    std::string_view occurrence_id = "";
    // nullopt means the signal carries no ttl, so the state's default lifetime applies; 0 and
    // oversized values exercise effective_ttl_ms.
    std::optional<std::uint32_t> ttl_ms = std::nullopt;
};

// What the step leaves: the aggregate ("idle" or "<state>@<source>"), its
// display time, the candidates waiting and the cleared scope ("<key>", or
// "<key>*" for a whole session).
struct Out {
    // Compared with shown_text of the aggregate, so "idle" only matches a true idle request.
    std::string_view shown;
    // Expected display time of the aggregate; 0 whenever nothing is shown.
    std::uint32_t display_ms = 0;
    // Size of the completion-candidate map after the step, also checked against
    // has_completion_candidates.
    std::size_t candidates = 0;
    // Compared with scope_text of the step's cleared scope; empty when nothing was cleared or the
    // step was a tick.
    std::string_view scope = "";
};

struct Step {
    In in;
    Out out;
};

struct Scenario {
    std::string_view name;
    std::vector<Step> steps;
};

// Copies a scenario input into an AgentSignal with a fixed provider. The source is left as
// written, so inputs such as "S1 " reach normalized_completion_source untouched. The event name is
// stored too, but apply_event receives the enum separately.
AgentSignal signal_of(const In& in) {
    AgentSignal s;
    s.source = std::string(in.source);
    s.provider = "claude-code";
    s.event = std::string(in.event);
    s.ttl_ms = in.ttl_ms;
    s.occurrence_id = std::string(in.occurrence_id);
    s.turn_id = std::string(in.turn_id);
    s.agent_id = std::string(in.agent_id);
    return s;
}

// An idle aggregate prints as "idle" only when its source is "idle" and its visible_id is 0, the
// idle request the random test also expects at its end. Any other idle request prints as
// "idle?<source>", so a failure shows which source leaked through.
std::string shown_text(const PublishRequest& r) {
    if (r.state == AgentState::idle) return r.source == "idle" && r.visible_id == 0 ? "idle" : "idle?" + r.source;
    return std::string(agent_state_name(r.state)) + "@" + r.source;
}

// A session-wide scope gets a trailing "*", so "s1*" and "s1" differ in expectations.
std::string scope_text(const std::optional<ClearedScope>& s) {
    if (!s) return "";
    return s->key + (s->session_wide ? "*" : "");
}

// 128 copies of a two-byte character followed by 'a': 129 characters in 257 bytes. LONG_B differs
// only in that last character, so the two turn ids become equal once cut to 128 characters.
const std::string LONG_A = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xC3\xA9";  // é
    return s + "a";
}();
const std::string LONG_B = LONG_A.substr(0, LONG_A.size() - 1) + "b";

// Built once and shared by the Scenarios test; each scenario runs on a fresh reducer, so no state
// carries between them.
const std::vector<Scenario>& scenarios() {
    // Trace of the first scenario: the start at 10 lights running for 8000 ms, ending at 8010;
    // activity at 1010 and 5010 shows the same light with 7000 and 3000 ms left, and at 8010 it is
    // gone. The finish at 9000 makes a candidate due at 9000 + 1200 = 10200, so the tick at 10199
    // is still idle and the one at 10200 shows completed for 8000 ms, until 18200. The source "S1
    // " is normalised to "s1".
    static const std::vector<Scenario> all = {
        {"a root turn: running for 8 s, tool activity changes nothing, completed 1.2 s after the stop",
         {{{0, "session_opened", "s1"}, {"idle"}},
          {{10, "root_turn_started", "S1 ", "", "T1"}, {"running@s1", 8000}},
          {{1010, "activity", "s1", "", "T1"}, {"running@s1", 7000}},
          {{5010, "activity", "s1", "", "T1"}, {"running@s1", 3000}},
          {{8010, "activity", "s1", "", "T1"}, {"idle"}},
          {{9000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{10199, "tick", "s1"}, {"idle", 0, 1}},
          {{10200, "tick", "s1"}, {"completed_unread@s1", 8000}},
          {{18199, "tick", "s1"}, {"completed_unread@s1", 1}},
          {{18200, "tick", "s1"}, {"idle"}}}},
        {"a stop while the running light is on ends it at once",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{3000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{4200, "tick", "s1"}, {"completed_unread@s1", 8000}}}},
        {"a new prompt within 1.2 s removes the completion",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{3000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{3500, "root_turn_started", "s1", "", "T2"}, {"running@s1", 8000}},
          {{4200, "tick", "s1"}, {"running@s1", 7300}}}},
        {"session_closed of the finished turn keeps the completion",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{3000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{3100, "session_closed", "s1", "", "T1"}, {"idle", 0, 1}},
          {{4200, "tick", "s1"}, {"completed_unread@s1", 8000}}}},
        {"session_closed naming another turn than the finished one is stale",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{3000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{3100, "session_closed", "s1", "", "T2"}, {"idle", 0, 1}},
          {{4200, "tick", "s1"}, {"completed_unread@s1", 8000}}}},
        {"a child's session_closed of another turn drops the candidate",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{3000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{3100, "session_closed", "s1", "A1", "C9"}, {"idle", 0, 0}},
          {{4200, "tick", "s1"}, {"idle"}}}},
        {"waiting and failed outrank what is shown; completed does not replace them",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "waiting_user", "s1", "", "T1"}, {"waiting_user@s1", 8000}},
          {{2000, "completed_unread", "s1", "", "T1"}, {"waiting_user@s1", 7000}},
          // The waiting status stayed: a status expiring elsewhere leaves the light.
          {{2500, "running", "s2", "", "U1", "", 1}, {"waiting_user@s1", 6500}},
          {{2600, "tick", "s1"}, {"waiting_user@s1", 6400}},
          {{3000, "failed", "s1", "", "T1"}, {"failed@s1", 8000}},
          {{4000, "waiting_user", "s1", "", "T1"}, {"failed@s1", 7000}},
          {{5000, "running", "s1", "", "T1"}, {"failed@s1", 6000}}}},
        {"waiting replaces a shown completion",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{2200, "tick", "s1"}, {"completed_unread@s1", 8000}},
          {{3000, "waiting_user", "s1", "", "T1"}, {"waiting_user@s1", 8000}}}},
        {"a shown waiting state is not covered by a completion coming due",
         {{{0, "root_turn_started", "s2", "", "U1"}, {"running@s2", 8000}},
          {{100, "root_turn_finished", "s2", "", "U1"}, {"idle", 0, 1}},
          {{200, "waiting_user", "s1", "", "T1"}, {"waiting_user@s1", 8000, 1}},
          {{1300, "tick", "s1"}, {"waiting_user@s1", 6900}}}},
        {"an explicit completed shows at once, for the status's 8 s",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "completed_unread", "s1", "", "T1"}, {"completed_unread@s1", 8000}},
          {{2000, "completed_unread", "s1", "", "T1"}, {"completed_unread@s1", 7000}},
          {{9000, "tick", "s1"}, {"idle"}}}},
        {"an explicit idle clears the light, reports its key and ends the episode",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "idle", "s1", "", "T1"}, {"idle", 0, 0, "s1"}},
          {{2000, "idle", "s1", "", "T0"}, {"idle"}},
          {{3000, "activity", "s1"}, {"running@s1", 8000}}}},
        {"an explicit idle removes a pending completion",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{1100, "idle", "s1"}, {"idle", 0, 0, "s1"}},
          {{2200, "tick", "s1"}, {"idle"}}}},
        {"an idle of a child reports the child's key only",
         {{{0, "child_activity", "s1", "A1", "C1"}, {"idle"}},
          {{10, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{20, "idle", "s1", "A1", "C1"}, {"running@s1", 7990, 0, "s1:agent:a1"}},
          {{30, "activity", "s1", "", "T1"}, {"running@s1", 7980}}}},
        {"a stop for a status that is not running creates no candidate",
         {{{0, "waiting_user", "s1", "", "T1"}, {"waiting_user@s1", 8000}},
          {{1000, "root_turn_finished", "s1", "", "T1"}, {"waiting_user@s1", 7000}},
          {{2200, "tick", "s1"}, {"waiting_user@s1", 5800}}}},
        {"a stop for another turn than the fence names is stale",
         {{{0, "root_turn_started", "s1", "", "T2"}, {"running@s1", 8000}},
          {{1000, "root_turn_finished", "s1", "", "T1"}, {"running@s1", 7000}},
          {{2200, "tick", "s1"}, {"running@s1", 5800}}}},
        {"a late running event for the turn that just ended removes the candidate, lights nothing",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{1500, "running", "s1", "", "T1"}, {"idle"}},
          {{2700, "tick", "s1"}, {"idle"}}}},
        {"the running light is granted once per episode",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "root_turn_started", "s1", "", "T1"}, {"running@s1", 7000}},
          {{9000, "root_turn_started", "s1", "", "T1"}, {"idle"}},
          {{9100, "activity", "s1", "", "T1"}, {"idle"}},
          {{9200, "root_turn_started", "s1", "", "T2"}, {"running@s1", 8000}}}},
        {"a prompt after id-less tool activity upgrades the episode without a second grant",
         {{{0, "activity", "s1"}, {"running@s1", 8000}},
          {{9000, "root_turn_started", "s1", "", "T1"}, {"idle"}},
          {{10000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{11200, "tick", "s1"}, {"completed_unread@s1", 8000}}}},
        {"id-less activity while a completion is pending opens no episode",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{8000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{8500, "activity", "s1"}, {"idle"}},
          {{9700, "tick", "s1"}, {"idle"}}}},
        {"id-less activity after a completed, terminal episode opens a new one",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{8000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{9200, "tick", "s1"}, {"completed_unread@s1", 8000}},
          {{20000, "activity", "s1"}, {"running@s1", 8000}}}},
        {"a repeated occurrence updates the status without showing again",
         {{{0, "root_turn_started", "s1", "", "T1", "o1"}, {"running@s1", 8000}},
          {{9000, "waiting_user", "s1", "", "T1", "o1"}, {"idle"}},
          {{9500, "waiting_user", "s1", "", "T1", "o2"}, {"waiting_user@s1", 8000}}}},
        {"child agents never light; their events end the root's candidate; a child cancel clears the child",
         {{{0, "child_activity", "s1", "A1", "C1"}, {"idle"}},
          {{100, "running", "s1", "A1", "C1"}, {"idle"}},
          {{200, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{1000, "completed_unread", "s1", "A1", "C1"}, {"running@s1", 7200}},
          {{2000, "child_finished", "s1", "A2", "C2"}, {"running@s1", 6200}},
          {{3000, "root_turn_finished", "s1", "", "T1"}, {"idle", 0, 1}},
          {{3500, "child_activity", "s1", "A1", "C3"}, {"idle"}},
          {{4700, "tick", "s1"}, {"idle"}},
          {{5000, "cancelled", "s1", "A1", "C3"}, {"idle", 0, 0, "s1:agent:a1"}}}},
        {"a cancel clears the whole session and leaves other sessions",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{100, "child_activity", "s1", "A1", "C1"}, {"running@s1", 7900}},
          {{200, "root_turn_started", "s2", "", "U1"}, {"running@s1", 7800}},
          {{300, "cancelled", "s1", "", "T1"}, {"idle", 0, 0, "s1*"}},
          {{400, "root_turn_finished", "s2", "", "U1"}, {"idle", 0, 1}},
          {{500, "cancelled", "s1", "", "T0"}, {"idle", 0, 1}},
          {{1600, "tick", "s2"}, {"completed_unread@s2", 8000}}}},
        {"eight retired turns are remembered, a ninth retirement forgets the oldest",
         {{{0, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{9000, "root_turn_started", "s1", "", "T2"}, {"running@s1", 8000}},
          {{18000, "root_turn_started", "s1", "", "T3"}, {"running@s1", 8000}},
          {{27000, "root_turn_started", "s1", "", "T4"}, {"running@s1", 8000}},
          {{36000, "root_turn_started", "s1", "", "T5"}, {"running@s1", 8000}},
          {{45000, "root_turn_started", "s1", "", "T6"}, {"running@s1", 8000}},
          {{54000, "root_turn_started", "s1", "", "T7"}, {"running@s1", 8000}},
          {{63000, "root_turn_started", "s1", "", "T8"}, {"running@s1", 8000}},
          {{72000, "root_turn_started", "s1", "", "T9"}, {"running@s1", 8000}},
          {{81000, "root_turn_started", "s1", "", "T1"}, {"idle"}},
          {{81100, "waiting_user", "s1", "", "T1"}, {"idle"}},
          {{90000, "root_turn_started", "s1", "", "T10"}, {"running@s1", 8000}},
          {{99000, "root_turn_started", "s1", "", "T1"}, {"running@s1", 8000}},
          {{108000, "root_turn_started", "s1", "", "T3"}, {"idle"}}}},
        {"a ttl of 0 expires the status after 1 ms and takes its light along",
         {{{0, "running", "s1", "", "T1", "", 0}, {"running@s1", 8000}},
          {{1, "tick", "s1"}, {"idle"}}}},
        {"turn ids compare by their first 128 characters",
         {{{0, "root_turn_started", "s1", "", LONG_A}, {"running@s1", 8000}},
          {{1000, "root_turn_finished", "s1", "", LONG_B}, {"idle", 0, 1}},
          {{2200, "tick", "s1"}, {"completed_unread@s1", 8000}}}},
    };
    return all;
}

// Runs every scenario step by step, with one scoped trace for the scenario and one for the step,
// so a failure names both the scenario and the step time and event.
TEST(AgentReducer, Scenarios) {
    for (const Scenario& sc : scenarios()) {
        SCOPED_TRACE(std::string(sc.name));
        AgentReducer r;
        for (const Step& step : sc.steps) {
            SCOPED_TRACE("t=" + std::to_string(step.in.t_ms) + " " + std::string(step.in.event));
            const time::Instant now = at(step.in.t_ms);
            PublishRequest agg;
            std::optional<ClearedScope> scope;
            // A tick is a read time-out: only prune runs, and prune reports no scope, so the
            // expected scope stays empty.
            if (step.in.event == "tick") {
                (void)r.prune(now);
                agg = r.aggregate(now);
            } else {
                const auto event = event_named(step.in.event);
                ASSERT_TRUE(event);
                const AgentSignal s = signal_of(step.in);
                // The session is derived first because the status key is built from it; both are
                // then moved into apply_event, as the listener does.
                std::string session = normalized_completion_source(s);
                std::string key = agent_status_key(s, session);
                ReducerStep out = r.apply_event(*event, s, std::move(key), std::move(session), now);
                agg = out.aggregate;
                scope = out.cleared;
            }
            EXPECT_EQ(shown_text(agg), step.out.shown);
            EXPECT_EQ(agg.display_ms, step.out.display_ms);
            EXPECT_EQ(scope_text(scope), step.out.scope);
            EXPECT_EQ(r.completion_candidates().size(), step.out.candidates);
            // has_completion_candidates must agree with the map's size after every step.
            EXPECT_EQ(r.has_completion_candidates(), step.out.candidates > 0);
        }
    }
}

// The first shown event gets visible_id 1, since take_next_number on a zero counter yields 1. A
// finish at 500 ms creates a candidate due at 500 + 1200 = 1700. prune at exactly 1700 reports the
// candidate coming due, and the completed light gets id 2. One millisecond later nothing is due or
// expired, so prune reports false.
TEST(AgentReducer, VisibleIdsRiseAndTheCandidateDueTimeIsKnown) {
    AgentReducer r;
    AgentSignal s = signal_of({0, "root_turn_started", "s1", "", "T1"});
    const auto first = r.apply_event(AgentLifecycleEvent::root_turn_started, s, "s1", "s1", at(0)).aggregate;
    EXPECT_EQ(first.visible_id, 1u);
    EXPECT_FALSE(r.earliest_completion_due());
    (void)r.apply_event(AgentLifecycleEvent::root_turn_finished, s, "s1", "s1", at(500));
    ASSERT_TRUE(r.earliest_completion_due());
    EXPECT_EQ(*r.earliest_completion_due(), at(1700));
    EXPECT_TRUE(r.prune(at(1700)));
    EXPECT_EQ(r.aggregate(at(1700)).visible_id, 2u);
    EXPECT_FALSE(r.prune(at(1701)));
}

// Default lifetimes are 30 min for running, 12 h for waiting_user and failed, and 8 s for
// completed_unread. An explicit ttl of 0 counts as 1 ms, 5 stays 5, and anything above 12 h counts
// as 12 h. Each status is still present one millisecond before expires_at and is pruned when now
// reaches it.
TEST(AgentReducer, StatusLifetimes) {
    struct Case {
        std::string_view event;
        std::optional<std::uint32_t> ttl_ms;
        std::int64_t lifetime_ms;
    };
    const Case cases[] = {
        {"running", std::nullopt, 1'800'000},       {"waiting_user", std::nullopt, 43'200'000},
        {"failed", std::nullopt, 43'200'000},       {"completed_unread", std::nullopt, 8'000},
        {"running", 0, 1},                          {"waiting_user", 5, 5},
        {"failed", 43'200'001, 43'200'000},         {"running", std::numeric_limits<std::uint32_t>::max(), 43'200'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event));
        AgentReducer r;
        AgentSignal s = signal_of({0, c.event, "s1", "", "T1", "", c.ttl_ms});
        (void)r.apply_event(*event_named(c.event), s, "s1", "s1", at(0));
        ASSERT_EQ(r.statuses().count("s1"), 1u);
        EXPECT_EQ(r.statuses().at("s1").expires_at, at(c.lifetime_ms));
        (void)r.prune(at(c.lifetime_ms - 1));
        EXPECT_EQ(r.statuses().count("s1"), 1u);
        (void)r.prune(at(c.lifetime_ms));
        EXPECT_EQ(r.statuses().count("s1"), 0u);
    }
}

// Starting one below the maximum, the counter first yields the maximum; the next increment would
// wrap to 0, which is skipped, so it yields 1 and then 2.
TEST(AgentReducer, CountersSkipZeroAndInstantsSaturate) {
    std::uint64_t counter = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(take_next_number(counter), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(take_next_number(counter), 1u);
    EXPECT_EQ(take_next_number(counter), 2u);

    // Adding 8 s one second below the end stops at the end. A reversed interval gives zero, and
    // the span from min to max, whose true length does not fit a Duration, gives Duration::max.
    const time::Instant top = time::Instant::max();
    EXPECT_EQ(saturating_add(top - 1s, 8s), top);
    EXPECT_EQ(saturating_elapsed(at(5), at(2)), time::Duration::zero());
    EXPECT_EQ(saturating_elapsed(time::Instant::min(), top), time::Duration::max());

    // A light decided right below the clock's end still shows and ends.
    AgentReducer r;
    AgentSignal s = signal_of({0, "root_turn_started", "s1", "", "T1"});
    // Started one second before the clock's end, the 8 s light is cut at the end, so the aggregate
    // reports 1000 ms rather than overflowing.
    const auto agg = r.apply_event(AgentLifecycleEvent::root_turn_started, s, "s1", "s1", top - 1s).aggregate;
    EXPECT_EQ(agg.state, AgentState::running);
    EXPECT_EQ(agg.display_ms, 1000u);
}

// Sources are trimmed and lower-cased. A blank source falls back to the provider, and an empty
// provider falls back to "unknown". Agent ids are trimmed, ASCII lower-cased and cut to 128
// characters after "<session>:agent:". Turn ids are trimmed and cut to 128 characters, not bytes,
// so LONG_A keeps 256 bytes and LONG_A and LONG_B normalise to the same id.
TEST(AgentReducer, KeysAndTurnIds) {
    AgentSignal s;
    s.source = "  Claude-Code:S1 ";
    s.provider = "codex";
    EXPECT_EQ(normalized_completion_source(s), "claude-code:s1");
    s.source = " \t";
    EXPECT_EQ(normalized_completion_source(s), "codex");
    s.provider = "";
    EXPECT_EQ(normalized_completion_source(s), "unknown");

    s.agent_id = "  Worker-\xC3\x89";  // É stays as it is (ASCII lower case only)
    EXPECT_EQ(agent_status_key(s, "s1"), "s1:agent:worker-\xC3\x89");
    s.agent_id = std::string(130, 'A');
    EXPECT_EQ(agent_status_key(s, "s1"), "s1:agent:" + std::string(128, 'a'));

    EXPECT_EQ(normalize_turn_id("  t1 "), "t1");
    EXPECT_EQ(normalize_turn_id(LONG_A), LONG_A.substr(0, 256));
    EXPECT_EQ(normalize_turn_id(LONG_B), normalize_turn_id(LONG_A));
}

// Hands the reducer one event of `source` (a child's when `agent` is named),
// turn T1, a millisecond after the one before.
struct Feed {
    // The reducer under test, shared with the test body that inspects it.
    AgentReducer& r;
    // Next event time in ms after T0; each call uses it and then advances it by one.
    std::int64_t t = 0;
    // Builds a turn-T1 signal for `source`, optionally for child `agent`, derives session and key
    // as the listener does, and applies `e`. The signal's event name is left empty because only
    // the enum reaches apply_event.
    ReducerStep operator()(AgentLifecycleEvent e, std::string_view source, std::string_view agent = "") {
        AgentSignal s = signal_of({t, "", source, agent, "T1"});
        const std::string session = normalized_completion_source(s);
        return r.apply_event(e, s, agent_status_key(s, session), session, at(t++));
    }
};

// Random sequences over 5 sessions with 3 children each keep the reducer's
// promises, and everything is forgotten 12 h after the last event.
// A sender with the port key naming a new session in every datagram: the
// reducer keeps the sessions heard from most recently, each with its scope.
TEST(AgentReducer, SessionsBeyondTheCapGoOldestHeardFromFirst) {
    // Seeds a session "keep" in waiting_user and a session f0 with a running root and a child
    // "helper", then floods 356 new sessions, each with its own root turn.
    AgentReducer r;
    Feed send{r};
    (void)send(AgentLifecycleEvent::waiting_user, "keep");
    (void)send(AgentLifecycleEvent::running, "f0");
    (void)send(AgentLifecycleEvent::child_activity, "f0", "helper");
    ASSERT_TRUE(r.statuses().contains("f0:agent:helper"));
    const std::size_t flood = MAX_TRACKED_SESSIONS + 100;
    // "keep" is heard again every 100 floods, which is well inside the 256-session window, so it
    // is never the oldest. The bounds allow one extra status and fence for f0's child until f0
    // itself is dropped.
    for (std::size_t i = 1; i <= flood; ++i) {
        (void)send(AgentLifecycleEvent::root_turn_started, "f" + std::to_string(i));
        // The session still in use is heard from now and then.
        if (i % 100 == 0) (void)send(AgentLifecycleEvent::waiting_user, "keep");
        ASSERT_LE(r.tracked_sessions().size(), MAX_TRACKED_SESSIONS);
        // One key a session, and f0's child until f0 goes.
        ASSERT_LE(r.statuses().size(), MAX_TRACKED_SESSIONS + 1);
        ASSERT_LE(r.fences().size(), MAX_TRACKED_SESSIONS + 1);
        ASSERT_LE(r.episodes().size(), MAX_TRACKED_SESSIONS);
    }
    // After the flood exactly the cap is tracked, with the last flooded session at the newest end
    // of the order.
    EXPECT_EQ(r.tracked_sessions().size(), MAX_TRACKED_SESSIONS);
    EXPECT_EQ(r.tracked_sessions().back(), "f" + std::to_string(flood));
    // f0 went with its child's status and fence. f1 and f100 are older than the 256 most recently
    // heard sessions, which at the end are "keep" and the newest flooded ones.
    for (const std::string key : {"f0", "f0:agent:helper", "f1", "f100"}) {
        EXPECT_FALSE(r.statuses().contains(key)) << key;
        EXPECT_FALSE(r.fences().contains(key)) << key;
    }
    EXPECT_FALSE(r.episodes().contains("f1"));
    const std::string newest = "f" + std::to_string(flood);
    EXPECT_TRUE(r.statuses().contains(newest));
    EXPECT_TRUE(r.episodes().contains(newest));
    ASSERT_TRUE(r.statuses().contains("keep"));
    EXPECT_EQ(r.statuses().at("keep").state, AgentState::waiting_user);
    // The waiting status of "keep" survived because the session stayed tracked, and the aggregate
    // still shows it after the many later root starts.
    EXPECT_EQ(shown_text(r.aggregate(at(send.t))), "waiting_user@keep");
}

// The same within one session: a sender naming a new child agent in every
// datagram leaves the session the children heard from most recently.
TEST(AgentReducer, ChildrenBeyondTheCapGoOldestHeardFromFirst) {
    // One root session "s" with a running turn and a waiting child "keep", plus a child in another
    // session, then 133 new children of "s" named c0 through c133.
    AgentReducer r;
    Feed send{r};
    (void)send(AgentLifecycleEvent::root_turn_started, "s");
    (void)send(AgentLifecycleEvent::waiting_user, "s", "keep");
    (void)send(AgentLifecycleEvent::child_activity, "other", "helper");
    const std::size_t flood = MAX_TRACKED_CHILDREN + 100;
    // "keep" is heard every 10 children, so it never falls outside the 32 newest. The statuses and
    // fences may reach 32 children plus the root of "s" plus the other session's child.
    for (std::size_t i = 0; i <= flood; ++i) {
        (void)send(AgentLifecycleEvent::child_activity, "s", "c" + std::to_string(i));
        // The child still in use is heard from now and then.
        if (i % 10 == 0) (void)send(AgentLifecycleEvent::waiting_user, "s", "keep");
        ASSERT_LE(r.tracked_children("s").size(), MAX_TRACKED_CHILDREN);
        // The children, the root, and the other session's child.
        ASSERT_LE(r.statuses().size(), MAX_TRACKED_CHILDREN + 2);
        ASSERT_LE(r.fences().size(), MAX_TRACKED_CHILDREN + 2);
    }
    // After the flood exactly 32 children remain, with the last one at the newest end.
    const std::vector<std::string> children = r.tracked_children("s");
    ASSERT_EQ(children.size(), MAX_TRACKED_CHILDREN);
    EXPECT_EQ(children.back(), "s:agent:c" + std::to_string(flood));
    // The oldest flooded children lost both their status and their fence when evicted.
    for (const std::string key : {"s:agent:c0", "s:agent:c1", "s:agent:c100"}) {
        EXPECT_FALSE(r.statuses().contains(key)) << key;
        EXPECT_FALSE(r.fences().contains(key)) << key;
    }
    EXPECT_TRUE(r.statuses().contains("s:agent:c" + std::to_string(flood)));
    // The root, its episode and other sessions' children are no children of the cap.
    EXPECT_EQ(r.statuses().at("s").state, AgentState::running);
    EXPECT_TRUE(r.episodes().contains("s"));
    EXPECT_TRUE(r.statuses().contains("other:agent:helper"));
    ASSERT_TRUE(r.statuses().contains("s:agent:keep"));
    EXPECT_EQ(shown_text(r.aggregate(at(send.t))), "waiting_user@s:agent:keep");
}

// Runs 10,000 random sequences of up to 40 events, with a fixed seed so any failure reproduces.
// Five sessions, three child ids, twelve turn ids and four occurrence ids keep collisions between
// turns, repeats and stale events frequent.
TEST(AgentReducer, RandomSequencesKeepTheInvariants) {
    static constexpr std::array<AgentLifecycleEvent, 13> EVENTS = {
        AgentLifecycleEvent::session_opened,     AgentLifecycleEvent::root_turn_started,
        AgentLifecycleEvent::activity,           AgentLifecycleEvent::child_activity,
        AgentLifecycleEvent::running,            AgentLifecycleEvent::idle,
        AgentLifecycleEvent::waiting_user,       AgentLifecycleEvent::completed_unread,
        AgentLifecycleEvent::failed,             AgentLifecycleEvent::root_turn_finished,
        AgentLifecycleEvent::child_finished,     AgentLifecycleEvent::session_closed,
        AgentLifecycleEvent::cancelled,
    };
    std::mt19937_64 rng(0x5eed'a6e7);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };

    for (int sequence = 0; sequence < 10'000; ++sequence) {
        SCOPED_TRACE("sequence " + std::to_string(sequence));
        AgentReducer r;
        time::Instant now = T0;
        const std::size_t length = 1 + pick(40);
        for (std::size_t i = 0; i < length; ++i) {
            // Time steps: none 10% of the time, up to 20 s 10%, 1 to 13 h 10% (long enough to pass
            // the 12 h forget limit), and otherwise up to 1.5 s, which straddles the 1.2 s
            // completion delay.
            switch (pick(10)) {
                case 0: break;
                case 1: now += std::chrono::milliseconds(pick(20'000)); break;
                case 2: now += std::chrono::hours(1 + pick(13)); break;
                default: now += std::chrono::milliseconds(pick(1'500)); break;
            }
            AgentSignal s;
            s.source = "s" + std::to_string(pick(5));
            if (pick(4) == 0) s.agent_id = "a" + std::to_string(pick(3));
            if (pick(7) != 0) s.turn_id = "t" + std::to_string(pick(12));
            if (pick(2) == 0) s.occurrence_id = "o" + std::to_string(pick(4));
            // ttl choices: 0, a random value below 20 s, a value above the 12 h cap that must be
            // clamped, or none in 5 of 8 cases.
            switch (pick(8)) {
                case 0: s.ttl_ms = 0; break;
                case 1: s.ttl_ms = static_cast<std::uint32_t>(pick(20'000)); break;
                case 2: s.ttl_ms = 50'000'000; break;
                default: break;
            }
            const std::string session = normalized_completion_source(s);
            const std::string key = agent_status_key(s, session);

            // The listener prunes first; what remains shown is what the event meets.
            (void)r.prune(now);
            const std::optional<VisibleEvent> before = r.visible();
            // Read before the event, because the event itself may retire the turn or change the
            // fence.
            const bool retired = r.is_retired_turn(key, s.turn_id);

            const AgentLifecycleEvent event = EVENTS[pick(EVENTS.size())];
            const ReducerStep step = r.apply_event(event, s, key, session, now);
            const std::optional<VisibleEvent>& after = r.visible();

            // No step ever reports more than the 8 s visible time, and a step that produced a new
            // visible id must report the full 8000 ms for a non-idle state.
            ASSERT_LE(step.aggregate.display_ms, 8000u);
            const bool new_visible = after && (!before || after->visible_id != before->visible_id);
            if (new_visible) {
                ASSERT_EQ(step.aggregate.display_ms, 8000u);
                ASSERT_NE(after->state, AgentState::idle);
            }
            // A completion must never take the light from a shown waiting_user or failed state.
            if (before && (before->state == AgentState::waiting_user || before->state == AgentState::failed) &&
                after && after->state == AgentState::completed_unread) {
                FAIL() << "completed_unread replaced a shown " << agent_state_name(before->state);
            }
            // An event for a retired turn may neither create, clear nor replace the visible event.
            if (retired) {
                ASSERT_EQ(before.has_value(), after.has_value()) << "a retired turn changed the light";
                if (before) {
                    ASSERT_EQ(before->visible_id, after->visible_id) << "a retired turn lit the keyboard";
                }
            }
        }
        // Twelve hours after the last event, every status, fence, episode, candidate and the
        // visible event must have expired, and the aggregate must be the plain idle request that
        // shown_text prints as "idle".
        const time::Instant later = now + 12h;
        (void)r.prune(later);
        ASSERT_FALSE(r.visible());
        ASSERT_TRUE(r.statuses().empty());
        ASSERT_TRUE(r.fences().empty());
        ASSERT_TRUE(r.episodes().empty());
        ASSERT_TRUE(r.completion_candidates().empty());
        ASSERT_EQ(r.aggregate(later), (PublishRequest{"idle", 0, 0, AgentState::idle}));
    }
}

}  // namespace
}  // namespace vk::agent_status
