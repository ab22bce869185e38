/*
 * Exercises the transport routing rules against a test app whose timers run on a manual clock:
 * which session a scoped event or terminal response is bound to, how preparation replies reach
 * only their own waiter, how preparation requests fail, and how deferred contexts are sent and
 * then committed. The fixture installs a fresh connection for each generation and keeps that
 * connection's outgoing queue, so a test can read back exactly what the code under test enqueued.
 * It seeds the speech session record directly under its lock. Preparation tests spawn the request
 * on the runtime, wait until its deadline is registered on the clock, and then drive a reply, a
 * removal or clock advances.
 */
#include "transport/routing/routing.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connect/test_support.hpp"
#include "transport/connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace vk::transport {
namespace {

using namespace std::chrono_literals;
using protocol::WsOutMessage;
using recording::TerminalOutcome;

// The snapshot's mode and edit-context-pending flag, written into the active session before a
// deferred-context call and copied into the committed snapshot.
struct SessionModeSetup {
    protocol::SessionMode mode;
    bool pending;
};

// The request's error text, or "answered".
template <class R>
async::Task<std::string> error_text(async::Task<Result<R, std::string>> request) {
    // Turning success into a fixed string lets a table of expected error texts compare plain
    // strings, so an unexpected success shows up as a mismatch.
    auto outcome = co_await std::move(request);
    co_return outcome ? std::string("answered") : outcome.error();
}

// SetUp wraps start_app in ASSERT_NO_FATAL_FAILURE, so a failed startup stops the test before any
// case runs.
class RoutingTest : public testing::TransportAppTest {
public:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_app("routing-test")); }

    // A connection installed for the next generation, its queue kept here.
    TransportConnectionLease install() {
        // fetch_add returns the old value, so adding 1 gives the generation being installed: a
        // counter at 3 installs generation 4. Each call therefore makes every earlier lease stale.
        const std::uint64_t generation = control().generation.fetch_add(1) + 1;
        auto [sender, receiver] = async::unbounded<WsOutMessage>();
        // Replacing the kept receiver drops the previous connection's queue, so sent_texts only
        // ever sees the newest connection.
        queue.emplace(std::move(receiver));
        auto flag = std::make_shared<std::atomic<bool>>(false);
        EXPECT_TRUE(install_transport_connection(app(), generation, sender, flag));
        // Dereferenced without a check; the EXPECT_TRUE above reports the case where installation
        // failed.
        return *get_transport_connection_lease(control());
    }
    std::vector<std::string> sent_texts() {
        std::vector<std::string> out;
        while (auto item = queue->try_recv()) out.push_back(*item->text_payload());
        return out;
    }
    void begin_session(std::uint64_t id, std::optional<std::uint64_t> snapshot_id,
                       TerminalOutcome outcome = TerminalOutcome::none) {
        auto record = state->recording->speech_session.lock_ignoring_poison();
        // Each session starts with its final-action permit disabled; the assistant commit cases
        // compare the committed snapshot against this permit.
        record->begin_session(id, recording::FinalActionPermit::disabled);
        // Passing no snapshot id leaves the session without a snapshot, which is the "no snapshot"
        // case. A different id gives a snapshot that belongs to another session.
        if (snapshot_id) {
            recording::WsConfigSnapshot snapshot;
            snapshot.session_id = *snapshot_id;
            record->snapshot = snapshot;
        }
        // Writing the outcome directly simulates a terminal outcome that an earlier path already
        // claimed.
        record->terminal_outcome = outcome;
    }
    TerminalOutcome outcome() { return state->recording->speech_session.lock_ignoring_poison()->terminal_outcome; }
    // Waits until the spawned request has installed its waiter.
    bool wait_for_waiter() {
        // The bound uses the real steady clock, because the manual clock only moves when a test
        // advances it.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            // A request installs its waiter and enqueues before it waits, so once a deadline is
            // registered both messages are already in the queue.
            if (clock.next_deadline()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Optional so that a case can reset it, which drops the receiver and makes enqueueing fail.
    std::optional<async::UnboundedReceiver<WsOutMessage>> queue;
};

TEST_F(RoutingTest, ResultsReachOnlyTheActiveSessionAndOneTerminalResponse) {
    enum class Call { partial, error };
    struct Case {
        const char* name;
        std::optional<std::uint64_t> active;  // none: no session
        std::optional<std::uint64_t> snapshot;
        TerminalOutcome outcome;
        Call call;
        std::optional<std::uint64_t> response;
        std::optional<std::uint64_t> accepted;
        TerminalOutcome after;
        const char* log;
    };
    const auto none = TerminalOutcome::none;
    const auto final_result = TerminalOutcome::final_result;
    const auto failure = TerminalOutcome::transport_failure;
    const auto edit = TerminalOutcome::edit_source_failed;
    // Worked reading: in "error claims", session 8 is active with its own snapshot and no outcome,
    // so a response for 8 is accepted and the outcome becomes final_result. In "partial after a
    // transport failure", a partial is still accepted, but an error is refused because a terminal
    // outcome already exists.
    const Case cases[] = {
        {"late partial", 8, 8, none, Call::partial, 7, {}, none, "⏭️ 丢弃晚到/乱序 stt-partial: response_session=7, active_session=8"},
        {"partial without id", 8, 8, none, Call::partial, {}, 8, none,
         "⚠️ 接收到无 session_id 的旧版 stt-partial，绑定当前唯一活动快照: session=8"},
        {"error claims", 8, 8, none, Call::error, 8, 8, final_result, nullptr},
        {"partial after a claim", 8, 8, final_result, Call::partial, 8, {}, final_result,
         "⏭️ 丢弃 final 之后到达的冲突事件 stt-partial: session=8"},
        {"second error", 8, 8, final_result, Call::error, 8, {}, final_result,
         "⏭️ 丢弃已由其他终态路径仲裁的 stt-error: session=8"},
        {"partial after a transport failure", 8, 8, failure, Call::partial, 8, 8, failure, nullptr},
        {"error after a transport failure", 8, 8, failure, Call::error, 8, {}, failure, "已由其他终态路径仲裁"},
        {"partial after a failed edit source", 8, 8, edit, Call::partial, {}, 8, edit, nullptr},
        {"error after a failed edit source", 8, 8, edit, Call::error, 8, {}, edit, "已由其他终态路径仲裁"},
        {"no session", {}, {}, none, Call::partial, 8, {}, none,
         "⏭️ 丢弃无活动会话快照的 stt-partial: response_session=8, active_session=none, snapshot_session=none"},
        {"no session, no id", {}, {}, none, Call::error, {}, {}, none, "丢弃无活动会话快照的 stt-error"},
        {"no snapshot", 8, {}, none, Call::partial, 8, {}, none, "丢弃无活动会话快照的 stt-partial"},
        {"snapshot of another session", 8, 7, none, Call::error, 8, {}, none,
         "⏭️ 丢弃代次不一致的 stt-error: response_session=8, active_session=8, snapshot_session=7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the record on every iteration keeps one case's session and outcome from
        // leaking into the next.
        state->recording->speech_session.lock_ignoring_poison()->reset();
        if (c.active) begin_session(*c.active, c.snapshot, c.outcome);
        // The capture starts after the setup, so only the routing call's log lines are checked.
        // The checks match a substring, so some cases give just a fragment.
        log::ScopedCapture capture(log::Level::info);
        const auto accepted = c.call == Call::partial
                                  ? resolve_scoped_transport_event_session(app(), STT_PARTIAL_EVENT, c.response)
                                  : claim_scoped_terminal_response(app(), "stt-error", c.response);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(outcome(), c.after);
        // A null log means the case does not check any log text.
        if (c.log) {
            EXPECT_TRUE(capture.sink().contains(c.log));
        }
    }
}

TEST_F(RoutingTest, APreparationReplyReachesOnlyItsWaiterOverItsGeneration) {
    const TransportConnectionLease lease = install();
    auto request = runtime->spawn(prepare_realtime_session(app(), lease, 8, R"({"type":"config"})", PREPARATION_DEADLINE));
    ASSERT_TRUE(wait_for_waiter());
    // The configuration text goes out before the stream_prepare message, and that message carries
    // the requesting session's id.
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{R"({"type":"config"})", R"({"type":"stream_prepare","session_id":8})"}));

    const RealtimePreparationResult ready{PreparationReady{{"x", std::string(CAPABILITY_DEFERRED_ASSISTANT_CONTEXT)}}};
    // Each misdirected reply returns false and leaves the waiter installed, so the correct reply
    // below can still complete it. The assistant completion fails because only a realtime waiter
    // exists.
    EXPECT_FALSE(complete_realtime_preparation_if_owned(app(), lease.generation + 1, 8, ready)) << "newer connection";
    EXPECT_FALSE(complete_realtime_preparation_if_owned(app(), lease.generation, std::nullopt, ready)) << "no session id";
    EXPECT_FALSE(complete_realtime_preparation_if_owned(app(), lease.generation, 9, ready)) << "another session";
    EXPECT_FALSE(complete_assistant_preparation_if_owned(app(), lease.generation, 8, {PreparationReady{}}))
        << "the other kind";
    EXPECT_TRUE(complete_realtime_preparation_if_owned(app(), lease.generation, 8, ready));
    auto answered = request.wait();
    // Both the spawned task's outcome and the Result it holds must be successful.
    ASSERT_TRUE(answered && *answered);
    EXPECT_TRUE((*answered)->supports("deferred_assistant_context_v1"));
    // After delivery the slot is empty, so a duplicate reply is refused.
    EXPECT_FALSE(complete_realtime_preparation_if_owned(app(), lease.generation, 8, ready)) << "the slot emptied";
}

TEST_F(RoutingTest, APreparationFailsWithItsText) {
    struct Case {
        const char* name;
        bool assistant;
        // What happens once the request waits.
        std::function<void(RoutingTest&, const TransportConnectionLease&)> then;
        // When true, the clock is advanced to the deadline; otherwise the step in `then` alone
        // must end the request.
        bool deadline_passes;
        std::string_view error;
    };
    const auto nothing = [](RoutingTest&, const TransportConnectionLease&) {};
    const Case cases[] = {
        {"deadline", false, nothing, true, REALTIME_TIMED_OUT},
        {"reply over a newer connection", false,
         [](RoutingTest& t, const TransportConnectionLease& l) {
             EXPECT_FALSE(complete_realtime_preparation_if_owned(t.app(), l.generation + 1, 8, {PreparationReady{}}));
         },
         true, REALTIME_TIMED_OUT},
        {"waiter removed", true,
         [](RoutingTest& t, const TransportConnectionLease& l) {
             clear_assistant_preparation_if_owned(t.app(), l.generation, 8);
         },
         false, ASSISTANT_CHANNEL_CLOSED},
        {"assistant deadline", true, nothing, true, ASSISTANT_TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransportConnectionLease lease = install();
        // Both kinds use session 8 and a 2s deadline; that deadline is what the clock advances in
        // the loop reach.
        auto request = c.assistant ? runtime->spawn(error_text(prepare_assistant_session(app(), lease, 8, "{}", 2s)))
                                   : runtime->spawn(error_text(prepare_realtime_session(app(), lease, 8, "{}", 2s)));
        ASSERT_TRUE(wait_for_waiter());
        c.then(*this, lease);
        if (c.deadline_passes) {
            // At 1999ms the request is still waiting; the extra 1ms brings the clock to exactly
            // 2s, and the request then fails with the timeout text.
            clock.advance(1999ms);
            EXPECT_FALSE(request.is_finished());
            clock.advance(1ms);
        }
        auto failed = request.wait();
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, c.error);
        // Whatever the failure, neither preparation slot keeps a waiter afterwards.
        EXPECT_FALSE(control().realtime_preparation.lock_ignoring_poison()->has_value());
        EXPECT_FALSE(control().assistant_preparation.lock_ignoring_poison()->has_value());
        (void)sent_texts();
    }
}

TEST_F(RoutingTest, ASecondRequestClosesTheFirstAndAStaleLeaseFailsAtOnce) {
    const TransportConnectionLease lease = install();
    auto first = runtime->spawn(prepare_realtime_session(app(), lease, 7, "{}", 2s));
    ASSERT_TRUE(wait_for_waiter());
    auto second = runtime->spawn(prepare_realtime_session(app(), lease, 8, "{}", 2s));
    // Installing the second waiter closed the first one's channel, so the first request ends with
    // the channel-closed text rather than a timeout.
    auto closed = first.wait();
    ASSERT_TRUE(closed);
    ASSERT_FALSE(*closed);
    EXPECT_EQ(closed->error(), REALTIME_CHANNEL_CLOSED);
    // An unavailable answer still completes the waiter, but its result supports no capability.
    EXPECT_TRUE(complete_realtime_preparation_if_owned(app(), lease.generation, 8, {PreparationUnavailable{"busy"}}));
    auto answered = second.wait();
    ASSERT_TRUE(answered && *answered);
    EXPECT_FALSE((*answered)->supports(CAPABILITY_DEFERRED_ASSISTANT_CONTEXT));

    (void)install();  // the lease's connection is replaced
    (void)sent_texts();
    // block_on is enough here because a stale lease fails before any waiting. Nothing is enqueued
    // and no waiter is installed.
    auto stale = runtime->block_on(prepare_assistant_session(app(), lease, 8, "{}", 2s));
    ASSERT_TRUE(stale);
    ASSERT_FALSE(*stale);
    EXPECT_EQ(stale->error(), ASSISTANT_STALE);
    EXPECT_TRUE(sent_texts().empty());
    EXPECT_FALSE(control().assistant_preparation.lock_ignoring_poison()->has_value());
}

TEST_F(RoutingTest, ADeferredContextIsSentOnlyByItsOwnerThenCommitted) {
    enum class Kind { edit, assistant };
    struct Case {
        const char* name;
        Kind kind;
        std::uint64_t active;
        SessionModeSetup setup;
        bool committed_permit;
        bool close_queue;
        std::string error;  // empty: success
        const char* sent;   // the message's type, or nullptr when nothing goes out
    };
    // The edit case that is pending sends its message but has its commit rejected. A closed queue
    // yields the send-failed prefix followed by ENQUEUE_REFUSED, giving "发送编辑原文失败: channel
    // closed". An assistant commit whose require_injection_target disagrees with the disabled
    // permit is rejected after sending.
    const Case cases[] = {
        {"edit, pending", Kind::edit, 8, {protocol::SessionMode::edit, true}, false, false,
         std::string(EDIT_CONTEXT_COMMIT_REJECTED), "stream_edit_context"},
        {"edit, nothing pending", Kind::edit, 8, {protocol::SessionMode::edit, false}, false, false,
         std::string(EDIT_CONTEXT_OWNER_CHANGED), nullptr},
        {"edit, another session", Kind::edit, 9, {protocol::SessionMode::edit, true}, false, false,
         std::string(EDIT_CONTEXT_OWNER_CHANGED), nullptr},
        {"edit, queue closed", Kind::edit, 8, {protocol::SessionMode::edit, true}, false, true,
         "发送编辑原文失败: channel closed", nullptr},
        {"assistant", Kind::assistant, 8, {protocol::SessionMode::assistant, false}, false, false, "",
         "stream_assistant_context"},
        {"assistant, snapshot disagrees with the permit", Kind::assistant, 8, {protocol::SessionMode::assistant, false},
         true, false, std::string(ASSISTANT_CONTEXT_COMMIT_REJECTED), "stream_assistant_context"},
        {"assistant, a voice session", Kind::assistant, 8, {protocol::SessionMode::voice, false}, false, false,
         std::string(ASSISTANT_CONTEXT_OWNER_CHANGED), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TransportConnectionLease lease = install();
        // The session's id and its snapshot's id are the same, so only the mode, the pending flag
        // and the active id vary between cases.
        begin_session(c.active, c.active);
        {
            auto record = state->recording->speech_session.lock_ignoring_poison();
            record->snapshot->mode = c.setup.mode;
            record->snapshot->edit_context_pending = c.setup.pending;
        }
        if (c.close_queue) queue.reset();
        recording::WsConfigSnapshot committed;
        // The call always names session 8, so the case with active session 9 fails the ownership
        // check and nothing is sent.
        committed.session_id = 8;
        committed.mode = c.setup.mode;
        committed.original_text = "draft";
        committed.require_injection_target = c.committed_permit;
        // This marker shows whether the committed snapshot replaced the record's snapshot.
        committed.input_context = "committed";
        const auto sent = c.kind == Kind::edit ? send_edit_context_and_arm_final_action(app(), lease, 8, committed)
                                               : send_assistant_context_and_arm_final_action(app(), lease, 8, committed);
        ASSERT_TRUE(sent) << "the lease is current";
        // An empty string stands for success, matching the table's convention.
        EXPECT_EQ(sent->has_value() ? std::string() : sent->error(), c.error);
        const auto texts = queue ? sent_texts() : std::vector<std::string>{};
        if (c.sent) {
            ASSERT_EQ(texts.size(), 1u);
            // Only the message type is checked, by searching for its JSON "type" field.
            EXPECT_NE(texts[0].find(std::string(R"("type":")") + c.sent + "\""), std::string::npos) << texts[0];
        } else {
            EXPECT_TRUE(texts.empty());
        }
        const bool replaced = state->recording->speech_session.lock_ignoring_poison()->snapshot->input_context == "committed";
        // The snapshot is replaced exactly when the call succeeds; a rejected or unsent context
        // leaves the old snapshot in place.
        EXPECT_EQ(replaced, c.error.empty());
    }
    const TransportConnectionLease stale = install();
    (void)install();
    // Installing twice makes `stale` outdated, so the call returns none and sends nothing to the
    // newest queue.
    EXPECT_FALSE(send_edit_context_and_arm_final_action(app(), stale, 8, {}));
    EXPECT_TRUE(sent_texts().empty());
}

// supports matches a capability name exactly and is case-sensitive. An unavailable answer supports
// nothing, even when its text equals the capability name.
TEST(PreparationResult, SupportsOnlyTheExactNameOfAReadyAnswer) {
    const RealtimePreparationResult ready{PreparationReady{{"deferred_assistant_context_v1"}}};
    const RealtimePreparationResult other_case{PreparationReady{{"Deferred_Assistant_Context_V1"}}};
    const AssistantPreparationResult unavailable{PreparationUnavailable{"deferred_assistant_context_v1"}};
    EXPECT_TRUE(ready.supports("deferred_assistant_context_v1"));
    EXPECT_FALSE(ready.supports("deferred_assistant_context"));
    EXPECT_FALSE(other_case.supports("deferred_assistant_context_v1"));
    EXPECT_FALSE(unavailable.supports("deferred_assistant_context_v1"));
}

}  // namespace
}  // namespace vk::transport
