/*
 * Tests for the process-wide agent runtime status record. The record holds a revision, the
 * listener flag, the logical state, the delivery state of the latest publish, and observed
 * providers. The fixture resets the record before and after each test and fixes the wall clock, so
 * every timestamp is 1700000000123 unless a test advances the clock. Each accepted change raises
 * the revision by one. Marks that do not apply leave it alone, and once an application is set,
 * each change reaches a page as one event.
 */
#include "agent_status/runtime_status.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/faults.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;

// The JSON of a freshly reset record: revision 0, null times, empty texts and no providers. Tests
// compare against it to show that a call left the whole record untouched.
constexpr std::string_view FRESH =
    R"({"revision":0,"listenerReady":false,"lastState":"idle","lastSource":"","lastEventAtMs":null,)"
    R"("deliveryState":"waiting_event","lastDeliveryTransport":"","lastDeliveryAtMs":null,)"
    R"("lastDeliveryError":"","lastSequence":0,"observedProviders":[]})";

// The status lives in global state, so resetting in both the constructor and the destructor keeps
// one test's changes out of the next.
class RuntimeStatusTest : public ::testing::Test {
protected:
    RuntimeStatusTest() {
        testing::reset_runtime_status();
        clock.set_wall(time::from_unix_ms(1'700'000'000'123));
    }
    ~RuntimeStatusTest() override { testing::reset_runtime_status(); }

    // Builds a publish report with only the fields these tests vary; the state defaults to running
    // and the source to "claude-code:s1".
    static PendingPublish pending(std::uint32_t sequence, AgentState state = AgentState::running,
                                  std::string source = "claude-code:s1") {
        PendingPublish p;
        p.source = std::move(source);
        p.sequence = sequence;
        p.state = state;
        return p;
    }
    static std::uint64_t revision() { return get_agent_runtime_status().revision; }

    time::ManualClock clock;
};

// Four accepted changes (listener, pending, result, provider) give revision 4. The provider
// "Codex" is stored as "codex".
TEST_F(RuntimeStatusTest, AFreshRecordAndItsJsonForm) {
    EXPECT_EQ(json::write(get_agent_runtime_status()), FRESH);
    set_listener_ready(true);
    // With project, the report's state and source become lastState and lastSource, and
    // lastEventAtMs is stamped from the clock.
    mark_publish_pending_with_logical_projection(pending(7), LogicalProjection::project, clock);
    // The result names sequence 7, the pending one, so it applies: it sets the transport and
    // stamps lastDeliveryAtMs.
    mark_publish_result(7, DeliveryState::delivered, "usb_hid", "", clock);
    observe_agent_provider("Codex", clock);
    EXPECT_EQ(json::write(get_agent_runtime_status()),
              R"({"revision":4,"listenerReady":true,"lastState":"running","lastSource":"claude-code:s1",)"
              R"("lastEventAtMs":1700000000123,"deliveryState":"delivered","lastDeliveryTransport":"usb_hid",)"
              R"("lastDeliveryAtMs":1700000000123,"lastDeliveryError":"","lastSequence":7,)"
              R"("observedProviders":[{"providerId":"codex","observedAtMs":1700000000123}]})");
}

// Setting the same value twice adds one revision, not two.
TEST_F(RuntimeStatusTest, ListenerReadyRaisesTheRevisionOnlyOnAChange) {
    set_listener_ready(true);
    set_listener_ready(true);
    EXPECT_EQ(revision(), 1u);
    set_listener_ready(false);
    EXPECT_EQ(revision(), 2u);
    EXPECT_FALSE(get_agent_runtime_status().listenerReady);
}

// Every move of deliveryState, and the marks that do not apply.
TEST_F(RuntimeStatusTest, DeliveryStateTransitions) {
    enum class Op { pending, retrying, delivered, error, superseded };
    // One row per operation, with the whole expected delivery part of the record after it.
    struct Case {
        Op op;
        std::uint32_t sequence;
        DeliveryState expected;
        std::uint32_t last_sequence;
        std::string_view transport;
        std::string_view error;
        bool delivery_time;
        int revision_step;  // what the operation added to the revision
    };
    // Rules traced by the rows. A retry or result only applies to the current lastSequence:
    // retrying 9 and delivering 11 while at 10 add nothing. A repeated delivered result still adds
    // one. An error clears the transport but stamps the delivery time. A superseded sync moves a
    // pending or retrying report of the same sequence to waiting_event. After a delivery, or for
    // another sequence, it does nothing. The maximum 32-bit sequence is accepted like any other.
    const Case cases[] = {
        {Op::pending, 10, DeliveryState::pending, 10, "", "", false, 1},
        {Op::retrying, 10, DeliveryState::retrying, 10, "", "config: busy", false, 1},
        {Op::retrying, 9, DeliveryState::retrying, 10, "", "config: busy", false, 0},
        {Op::retrying, 10, DeliveryState::retrying, 10, "", "config: busy", false, 1},
        {Op::delivered, 11, DeliveryState::retrying, 10, "", "config: busy", false, 0},
        {Op::delivered, 10, DeliveryState::delivered, 10, "ble_gatt", "", true, 1},
        // A result is emitted again even when it changes nothing.
        {Op::delivered, 10, DeliveryState::delivered, 10, "ble_gatt", "", true, 1},
        {Op::superseded, 10, DeliveryState::delivered, 10, "ble_gatt", "", true, 0},
        {Op::pending, 11, DeliveryState::pending, 11, "", "", false, 1},
        {Op::error, 11, DeliveryState::error, 11, "", "config: broken", true, 1},
        {Op::pending, 12, DeliveryState::pending, 12, "", "", false, 1},
        // Superseding another report, or a report skipped, leaves it pending.
        {Op::superseded, 11, DeliveryState::pending, 12, "", "", false, 0},
        {Op::superseded, 12, DeliveryState::waiting_event, 12, "", "", false, 1},
        {Op::pending, 13, DeliveryState::pending, 13, "", "", false, 1},
        {Op::retrying, 13, DeliveryState::retrying, 13, "", "config: again", false, 1},
        {Op::superseded, 13, DeliveryState::waiting_event, 13, "", "", false, 1},
        {Op::error, 13, DeliveryState::error, 13, "", "config: late", true, 1},
        {Op::pending, 0xFFFFFFFF, DeliveryState::pending, 0xFFFFFFFF, "", "", false, 1},
        {Op::delivered, 0xFFFFFFFF, DeliveryState::delivered, 0xFFFFFFFF, "ble_gatt", "", true, 1},
    };
    // The logical state is settled first, so that only the delivery fields move.
    sync_runtime_logical_state({"idle", 0, 0, AgentState::idle}, std::nullopt, clock);
    // The fresh lastSource is empty, so syncing the source "idle" is a change and gives revision
    // 1.
    ASSERT_EQ(revision(), 1u);
    // Every row expects this timestamp unchanged, since no operation here projects a new logical
    // state.
    const std::optional<std::uint64_t> settled_at = get_agent_runtime_status().lastEventAtMs;
    ASSERT_TRUE(settled_at);
    for (const Case& c : cases) {
        // Labels a failing row with its sequence and the operation's enum index.
        SCOPED_TRACE("sequence " + std::to_string(c.sequence) + " op " + std::to_string(static_cast<int>(c.op)));
        const std::uint64_t before = revision();
        switch (c.op) {
            case Op::pending:
                // keep, so the pending mark moves only the delivery fields and leaves lastState
                // and lastSource as settled.
                mark_publish_pending_with_logical_projection(pending(c.sequence), LogicalProjection::keep, clock);
                break;
            case Op::retrying: mark_publish_retrying(c.sequence, std::string(c.error)); break;
            case Op::delivered: mark_publish_result(c.sequence, DeliveryState::delivered, "ble_gatt", "", clock); break;
            case Op::error: mark_publish_result(c.sequence, DeliveryState::error, "", std::string(c.error), clock); break;
            // A superseded report is a sync with the unchanged idle state that names the sequence
            // given up.
            case Op::superseded: sync_runtime_logical_state({"idle", 0, 0, AgentState::idle}, c.sequence, clock); break;
        }
        // revision_step is 0 for the marks that do not apply and 1 for all others.
        EXPECT_EQ(revision(), before + c.revision_step);
        const AgentRuntimeStatus s = get_agent_runtime_status();
        EXPECT_EQ(s.deliveryState, c.expected);
        EXPECT_EQ(s.lastSequence, c.last_sequence);
        EXPECT_EQ(s.lastDeliveryTransport, c.transport);
        EXPECT_EQ(s.lastDeliveryError, c.error);
        EXPECT_EQ(s.lastDeliveryAtMs.has_value(), c.delivery_time);
        EXPECT_EQ(s.lastState, "idle");
        EXPECT_EQ(s.lastSource, "idle");
        EXPECT_EQ(s.lastEventAtMs, settled_at);
    }
}

// keep leaves the fresh idle state and empty source in place. project copies the report's state
// and source.
TEST_F(RuntimeStatusTest, TheLogicalStateFollowsProjectionsAndTheListenersDecisions) {
    mark_publish_pending_with_logical_projection(pending(5), LogicalProjection::keep, clock);
    EXPECT_EQ(get_agent_runtime_status().lastState, "idle");
    EXPECT_EQ(get_agent_runtime_status().lastSource, "");

    mark_publish_pending_with_logical_projection(pending(6, AgentState::waiting_user, "codex:t1"),
                                                 LogicalProjection::project, clock);
    AgentRuntimeStatus s = get_agent_runtime_status();
    EXPECT_EQ(s.lastState, "waiting_user");
    EXPECT_EQ(s.lastSource, "codex:t1");
    EXPECT_EQ(s.lastEventAtMs, 1'700'000'000'123u);

    // The same logical state again without a superseded report changes nothing.
    const std::uint64_t r = revision();
    // The clock moves 5 s, but the sync repeats the current logical state and names no superseded
    // report, so nothing changes, not even the timestamp.
    clock.advance(5s);
    sync_runtime_logical_state({"codex:t1", 3, 4000, AgentState::waiting_user}, std::nullopt, clock);
    EXPECT_EQ(revision(), r);

    // The aggregate fell to idle before the report was written.
    sync_runtime_logical_state({"idle", 0, 0, AgentState::idle}, 6, clock);
    s = get_agent_runtime_status();
    EXPECT_EQ(revision(), r + 1);
    EXPECT_EQ(s.lastState, "idle");
    EXPECT_EQ(s.lastSource, "idle");
    EXPECT_EQ(s.lastEventAtMs, 1'700'000'005'123u);
    EXPECT_EQ(s.deliveryState, DeliveryState::waiting_event);
}

// Provider ids are trimmed and ASCII-lower-cased, and the list keeps first-seen order. " Codex "
// and "codex" are one entry that keeps its first time. "my-agent" is never listed, and resets that
// match nothing add no revision.
TEST_F(RuntimeStatusTest, ObservedProvidersKeepTheirFirstTime) {
    observe_agent_provider(" Codex ", clock);
    clock.advance(2s);
    observe_agent_provider("codex", clock);
    observe_agent_provider("RiviVariz", clock);
    observe_agent_provider("my-agent", clock);
    observe_agent_provider("claude-code", clock);
    AgentRuntimeStatus s = get_agent_runtime_status();
    // Three entries were added, one revision each. The repeated codex and my-agent add none.
    EXPECT_EQ(s.revision, 3u);
    EXPECT_EQ(s.observedProviders,
              (std::vector<AgentProviderObservation>{{"codex", 1'700'000'000'123},
                                                     {"rivivariz", 1'700'000'002'123},
                                                     {"claude-code", 1'700'000'002'123}}));

    reset_agent_provider_observation("my-agent");
    EXPECT_EQ(revision(), 3u);
    // The reset matches case-insensitively, so "RIVIVARIZ" removes the "rivivariz" entry.
    reset_agent_provider_observation("RIVIVARIZ");
    s = get_agent_runtime_status();
    EXPECT_EQ(s.revision, 4u);
    EXPECT_EQ(s.observedProviders, (std::vector<AgentProviderObservation>{{"codex", 1'700'000'000'123},
                                                                          {"claude-code", 1'700'000'002'123}}));
    reset_agent_provider_observation("rivivariz");
    EXPECT_EQ(revision(), 4u);

    // Clearing a non-empty list adds one revision. Clearing an empty one adds none.
    reset_agent_provider_observations();
    EXPECT_EQ(revision(), 5u);
    EXPECT_TRUE(get_agent_runtime_status().observedProviders.empty());
    reset_agent_provider_observations();
    EXPECT_EQ(revision(), 5u);

    // Observed again after a reset: a new first time.
    clock.advance(1s);
    observe_agent_provider("codex", clock);
    EXPECT_EQ(get_agent_runtime_status().observedProviders,
              (std::vector<AgentProviderObservation>{{"codex", 1'700'000'003'123}}));
}

// The enable switch stores canonical ids: "Codex" and " CODEX" both reach "codex". "my-agent"
// never appears as disconnected. The record still equals FRESH afterwards, so the switch neither
// changes it nor raises its revision.
TEST_F(RuntimeStatusTest, TheProviderSwitchHoldsCanonicalIdsAndLeavesTheStatusAlone) {
    set_agent_provider_runtime_enabled("Codex", false);
    set_agent_provider_runtime_enabled("codex", false);
    set_agent_provider_runtime_enabled("claude-code", true);
    set_agent_provider_runtime_enabled("my-agent", false);
    set_agent_provider_runtime_enabled("RiviVariz", false);
    EXPECT_EQ(disconnected_agent_providers(), (std::vector<std::string>{"codex", "rivivariz"}));
    EXPECT_TRUE(is_agent_provider_disconnected("codex"));
    EXPECT_FALSE(is_agent_provider_disconnected("claude-code"));
    set_agent_provider_runtime_enabled(" CODEX", true);
    EXPECT_EQ(disconnected_agent_providers(), (std::vector<std::string>{"rivivariz"}));
    EXPECT_EQ(json::write(get_agent_runtime_status()), FRESH);
}

// The revision stops at the largest 64-bit value instead of wrapping. The listener change is still
// recorded.
TEST_F(RuntimeStatusTest, TheRevisionSaturates) {
    // The test hook places the revision one below the maximum, so one change reaches it and the
    // next would overflow.
    testing::set_runtime_status_revision(std::numeric_limits<std::uint64_t>::max() - 1);
    set_listener_ready(true);
    EXPECT_EQ(revision(), std::numeric_limits<std::uint64_t>::max());
    set_listener_ready(false);
    EXPECT_EQ(revision(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(get_agent_runtime_status().listenerReady);
}

// Times before the epoch clamp to 0, and nanoseconds are cut down: 1999999 ns gives 1 ms, not 2.
TEST_F(RuntimeStatusTest, WallMillisecondsAreZeroBeforeTheEpochAndTruncated) {
    EXPECT_EQ(wall_ms_since_epoch(time::from_unix_ns(-1)), 0u);
    EXPECT_EQ(wall_ms_since_epoch(time::from_unix_ns(0)), 0u);
    EXPECT_EQ(wall_ms_since_epoch(time::from_unix_ns(1'999'999)), 1u);
    // A clock before the epoch gives an observation time of 0 rather than a wrapped value.
    clock.set_wall(time::from_unix_ms(-5000));
    observe_agent_provider("codex", clock);
    EXPECT_EQ(get_agent_runtime_status().observedProviders.at(0).observedAtMs, 0u);
}

// The listener change made before the application is set takes revision 1 but sends nothing. The
// next four accepted changes send revisions 2 to 5. The retry for stale sequence 20 sends nothing.
TEST_F(RuntimeStatusTest, APageReceivesEveryChangeWithRisingRevisions) {
    shell::testing::TestApp t;
    shell::testing::IpcClient page(t.app(), "main");
    // Nothing is emitted before an application is set.
    set_listener_ready(true);
    ASSERT_TRUE(set_runtime_status_app(t.app()));
    shell::testing::TestApp other;
    // A second application is refused while one is set. Events keep going to the first.
    EXPECT_FALSE(set_runtime_status_app(other.app()));

    mark_publish_pending_with_logical_projection(pending(21), LogicalProjection::project, clock);
    mark_publish_retrying(21, "config: busy");
    mark_publish_retrying(20, "ignored");
    mark_publish_result(21, DeliveryState::delivered, "usb_hid", "", clock);
    observe_agent_provider("codex", clock);

    // Events arrive in the order they were emitted: once the observation's is
    // there, every earlier one is.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<shell::testing::RecordedEvent> events;
    // Events arrive asynchronously, so the page is pumped until the codex event shows up or 10 s
    // pass.
    while (std::chrono::steady_clock::now() < deadline) {
        page.pump();
        events = page.events(RUNTIME_STATUS_CHANGED_EVENT);
        if (!events.empty() && events.back().payload.find("\"codex\"") != std::string::npos) break;
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::uint64_t> revisions;
    for (const auto& e : events) {
        auto status = json::parse<AgentRuntimeStatus>(e.payload);
        ASSERT_TRUE(status) << e.payload;
        revisions.push_back(status->revision);
    }
    // Exactly one event per accepted change, in rising order with no gaps.
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{2, 3, 4, 5}));
    page.clear_events();

    // The last event carries the whole record as the command answers it.
    observe_agent_provider("claude-code", clock);
    auto last = page.wait_event(RUNTIME_STATUS_CHANGED_EVENT);
    ASSERT_TRUE(last);
    // An event's payload is the same JSON that the status query produces.
    EXPECT_EQ(last->payload, json::write(get_agent_runtime_status()));
}

// An emit failure is only logged: the change and its revision still stand.
TEST_F(RuntimeStatusTest, AFailedEmitIsLoggedAndChangesNothingElse) {
    shell::testing::TestApp t;
    ASSERT_TRUE(set_runtime_status_app(t.app()));
    // Makes every emit of the status event fail with "no windows", which the log line must carry.
    t.app().faults().fail("emit", std::string(RUNTIME_STATUS_CHANGED_EVENT), "no windows");
    log::ScopedCapture capture(log::Level::debug);
    set_listener_ready(true);
    EXPECT_EQ(revision(), 1u);
    EXPECT_TRUE(get_agent_runtime_status().listenerReady);
    EXPECT_TRUE(capture.sink().contains("Agent runtime status event emit failed: "));
    EXPECT_TRUE(capture.sink().contains("no windows"));
}

}  // namespace
}  // namespace vk::agent_status
