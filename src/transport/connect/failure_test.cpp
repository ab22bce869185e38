/*
 * Checks that disconnect payloads carry the right event name and sorted compact JSON. It also
 * checks that claims keep at most one pending failure per session, and that delivery reaches only
 * the consumer listening for that session. The remaining cases show whether the failure is kept or
 * dropped when a lock is poisoned or the consumer has closed. The FailureDelivery fixture starts
 * sessions and installs consumers through lock_ignoring_poison, so its setup still works after a
 * test poisons a lock.
 */
#include "transport/connect/failure.hpp"

#include "base/async/channel.hpp"
#include "base/sync/testing.hpp"

#include <gtest/gtest.h>

namespace vk::transport {
namespace {

using error::ReportableError;
using error::UserFacingErrorCode;
using recording::TerminalOutcome;

// All failures share one code, so two failures compare equal exactly when their details match; the
// pending-failure checks rely on that.
ReportableError lost(std::string detail = "websocket read failed") {
    return ReportableError(UserFacingErrorCode::service_unavailable, std::move(detail));
}

TEST(DisconnectPayload, NamesTheEventAndSortsItsMembers) {
    // Each case pairs a variant with its exact expected event name and payload; 401 shows that a
    // close code other than 1000 is copied unchanged.
    const struct {
        DisconnectKind kind;
        std::string_view name;
        std::string payload;
    } cases[] = {
        {DisconnectClosed{1000}, "websocket-closed",
         R"({"close_code":1000,"code":"service_unavailable","message":"语音服务暂未连接。请检查网络，等待连接恢复后重试。","session_id":null})"},
        {DisconnectClosed{401}, "websocket-closed",
         R"({"close_code":401,"code":"service_unavailable","message":"语音服务暂未连接。请检查网络，等待连接恢复后重试。","session_id":null})"},
        {DisconnectError{false}, "websocket-error",
         R"({"code":"service_unavailable","message":"语音服务暂未连接。请检查网络，等待连接恢复后重试。","session_id":null,"should_retry":false})"},
    };
    for (const auto& c : cases) {
        auto event = transport_disconnect_payload(c.kind);
        EXPECT_EQ(event.name, c.name);
        EXPECT_EQ(event.payload, c.payload);
    }
}

class FailureDelivery : public ::testing::Test {
protected:
    void begin(std::uint64_t id) { control.speech_session.lock_ignoring_poison()->begin_session(id, {}); }
    async::UnboundedReceiver<ReportableError> listen(std::uint64_t id) {
        auto [tx, rx] = async::unbounded<ReportableError>();
        *control.fatal_error.lock_ignoring_poison() = std::pair{id, std::move(tx)};
        return std::move(rx);
    }
    // Returns a copy, so assertions read the record without holding its lock.
    recording::WsSessionState record() { return *control.speech_session.lock_ignoring_poison(); }

    recording::RecordingControl control;
};

TEST_F(FailureDelivery, OnlyTheFirstFailureOfAnOpenSessionIsRecorded) {
    // With no session begun, the claim reports no active session even though a failure was
    // offered.
    EXPECT_TRUE(std::holds_alternative<NoActiveSession>(claim_active_disconnect(control, lost())));

    begin(7);
    auto claim = claim_active_disconnect(control, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ClaimedForSession>(claim));
    EXPECT_FALSE(std::get<ClaimedForSession>(claim).recorded) << "no failure given";
    EXPECT_EQ(record().terminal_outcome, TerminalOutcome::none);

    claim = claim_active_disconnect(control, lost("first"));
    EXPECT_EQ(std::get<ClaimedForSession>(claim).session_id, 7u);
    EXPECT_TRUE(std::get<ClaimedForSession>(claim).recorded);
    EXPECT_EQ(record().terminal_outcome, TerminalOutcome::transport_failure);

    claim = claim_active_disconnect(control, lost("second"));
    EXPECT_FALSE(std::get<ClaimedForSession>(claim).recorded) << "one failure pending at most";
    EXPECT_EQ(record().pending_transport_failure, lost("first"));

    begin(8);
    // Forcing final_result on session 8's record shows that any earlier terminal outcome blocks
    // the claim.
    control.speech_session.lock_ignoring_poison()->terminal_outcome = TerminalOutcome::final_result;
    EXPECT_FALSE(std::get<ClaimedForSession>(claim_active_disconnect(control, lost())).recorded)
        << "a session whose final result was claimed keeps it";

    // Once the record is poisoned, the claim cannot tell whether a session is active.
    sync::testing::poison(control.speech_session);
    EXPECT_TRUE(std::holds_alternative<ClaimUndetermined>(claim_active_disconnect(control, lost())));
}

TEST_F(FailureDelivery, APendingFailureWaitsForItsSessionsConsumer) {
    begin(7);
    ASSERT_TRUE(std::get<ClaimedForSession>(claim_active_disconnect(control, lost())).recorded);
    // With an empty fatal-error slot, delivery refuses; the failure stays pending, as the check a
    // few lines down confirms.
    EXPECT_FALSE(deliver_pending_transport_failure(control, 7)) << "nobody listens yet";

    auto other = listen(8);
    // Slot for 8 against a record for 7, then the reverse: both mismatches must refuse.
    EXPECT_FALSE(deliver_pending_transport_failure(control, 7)) << "the slot is another session's";
    EXPECT_FALSE(deliver_pending_transport_failure(control, 8)) << "the record is another session's";
    EXPECT_TRUE(record().pending_transport_failure);

    auto consumer = listen(7);
    EXPECT_TRUE(deliver_pending_transport_failure(control, 7));
    EXPECT_EQ(consumer.try_recv().value(), lost());
    EXPECT_FALSE(record().pending_transport_failure);
    EXPECT_EQ(record().terminal_outcome, TerminalOutcome::transport_failure) << "the claim stays";
    // The slot is already empty, so nothing is sent twice.
    EXPECT_FALSE(deliver_pending_transport_failure(control, 7)) << "delivered once";
    // The replaced listener for session 8 received nothing.
    EXPECT_FALSE(other.try_recv());
}

TEST_F(FailureDelivery, AClosedConsumerOrAPoisonedSlotLosesNothingElse) {
    begin(7);
    ASSERT_TRUE(std::get<ClaimedForSession>(claim_active_disconnect(control, lost())).recorded);
    {
        auto gone = listen(7);
        // Closing the receiver before delivery makes the send fail after the failure was taken out
        // of the record.
        gone.close();
        EXPECT_FALSE(deliver_pending_transport_failure(control, 7));
    }
    EXPECT_FALSE(record().pending_transport_failure) << "the session has ended; the failure is dropped";

    begin(9);
    ASSERT_TRUE(std::get<ClaimedForSession>(claim_active_disconnect(control, lost())).recorded);
    auto consumer = listen(9);
    // A poisoned slot makes delivery return before the exchange, so the failure stays on the
    // record.
    sync::testing::poison(control.fatal_error);
    EXPECT_FALSE(deliver_pending_transport_failure(control, 9));
    EXPECT_TRUE(record().pending_transport_failure) << "kept for a later delivery";
}

}  // namespace
}  // namespace vk::transport
