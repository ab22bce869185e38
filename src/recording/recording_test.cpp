/*
 * Unit tests for the recording layer, each running on a ManualClock so permit timing is exact.
 * They cover the JSON, event and label forms of each RecordingState and how states compare. They
 * also cover the WsSessionState rules for admitting one final result, granting and expiring the
 * final-action permit, and replacing snapshots. The last tests check the exact config message of a
 * WsConfigSnapshot and both sorted error payloads.
 */
#include "recording/events.hpp"
#include "recording/session_record.hpp"
#include "recording/state.hpp"
#include "recording/ws_config.hpp"

#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vk::recording {
namespace {

using namespace std::chrono_literals;
using transport::protocol::SelectionMeta;
using transport::protocol::SelectionSource;
using transport::protocol::SelectionWriteMode;
using transport::protocol::SessionMode;

TEST(RecordingState, JsonFormsAndLabels) {
    struct Case {
        RecordingState state;
        std::optional<std::uint64_t> session;
        const char* json;
        const char* event;
        const char* label;
    };
    // Each row checks three renderings of one state: the bare state_json, the event form that
    // appends "session_id" (null when there is no session), and the display label. Draining shows
    // its fields under "data", and Error escapes the quotes of its message.
    const Case cases[] = {
        {Idle{}, std::nullopt, R"({"type":"Idle"})", R"({"type":"Idle","session_id":null})", "空闲"},
        {Ready{}, 7, R"({"type":"Ready"})", R"({"type":"Ready","session_id":7})", "就绪"},
        {Listening{}, 3, R"({"type":"Listening"})", R"({"type":"Listening","session_id":3})", "监听中"},
        {Draining{1700000000, 30}, 7, R"({"type":"Draining","data":{"started_at":1700000000,"timeout_secs":30}})",
         R"({"type":"Draining","data":{"started_at":1700000000,"timeout_secs":30},"session_id":7})", "处理中"},
        {Error{"no \"mic\""}, 2, R"({"type":"Error","data":"no \"mic\""})",
         R"({"type":"Error","data":"no \"mic\"","session_id":2})", "错误"},
        {PreparingEdit{}, 1, R"({"type":"PreparingEdit"})", R"({"type":"PreparingEdit","session_id":1})",
         "正在读取编辑原文"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(state_json(c.state), c.json);
        EXPECT_EQ(state_event_json(c.state, c.session), c.event);
        EXPECT_EQ(state_label(c.state), c.label);
    }
}

TEST(RecordingState, SameStateComparesVariantsAndErrorMessages) {
    // Draining values differ here (1/30 against 99/5) yet compare equal, while Error compares its
    // message text.
    EXPECT_TRUE(same_state(Draining{1, 30}, Draining{99, 5}));
    EXPECT_TRUE(same_state(Listening{}, Listening{}));
    EXPECT_FALSE(same_state(Listening{}, Ready{}));
    EXPECT_TRUE(same_state(Error{"a"}, Error{"a"}));
    EXPECT_FALSE(same_state(Error{"a"}, Error{"b"}));
    // Idle and Error cannot be stopped, but Draining and PreparingEdit can.
    EXPECT_FALSE(is_stoppable(Idle{}));
    EXPECT_FALSE(is_stoppable(Error{"x"}));
    EXPECT_TRUE(is_stoppable(Draining{}));
    EXPECT_TRUE(is_stoppable(PreparingEdit{}));
}

// A minimal snapshot owned by session id. Its require_injection_target must agree with the
// session's permit for replace_snapshot to take it.
WsConfigSnapshot snapshot_for(std::uint64_t id, bool target) {
    WsConfigSnapshot s;
    s.session_id = id;
    s.require_injection_target = target;
    s.audio_format = "pcm";
    return s;
}

TEST(SessionRecord, AdmissionFollowsPermitAndSnapshot) {
    time::ManualClock clock;
    struct Case {
        const char* name;
        FinalActionPermit permit;
        std::optional<bool> snapshot_target;  // none: no snapshot
        bool authorizing;
        bool admitted;
        FinalActionPermit after;
    };
    using P = FinalActionPermit;
    // Rules shown by the rows: an armed (not_seen) permit with a target-requiring snapshot admits
    // both kinds of result, and an authorizing one turns the permit into authorized. A disabled
    // permit with a plain snapshot admits only plain results. Without a snapshot only a plain
    // result under a disabled permit passes, and an already authorized permit refuses every
    // result.
    const Case cases[] = {
        {"armed, authorizing", P::not_seen, true, true, true, P::authorized},
        {"armed, plain", P::not_seen, true, false, true, P::not_seen},
        {"recognition only, plain", P::disabled, false, false, true, P::disabled},
        {"recognition only, authorizing", P::disabled, false, true, false, P::disabled},
        {"no snapshot, plain, disabled", P::disabled, std::nullopt, false, true, P::disabled},
        {"no snapshot, authorizing", P::not_seen, std::nullopt, true, false, P::not_seen},
        {"no snapshot, plain, armed", P::not_seen, std::nullopt, false, false, P::not_seen},
        {"already authorized", P::authorized, true, true, false, P::authorized},
    };
    for (const Case& c : cases) {
        WsSessionState r;
        r.begin_session(5, c.permit);
        if (c.snapshot_target) r.snapshot = snapshot_for(5, *c.snapshot_target);
        EXPECT_EQ(r.try_admit_final_result(5, c.authorizing, clock), c.admitted) << c.name;
        EXPECT_EQ(r.final_action, c.after) << c.name;
        EXPECT_EQ(r.final_result_admitted, c.admitted) << c.name;
        // Refused or not, the terminal outcome is claimed.
        EXPECT_EQ(r.terminal_outcome, TerminalOutcome::final_result) << c.name;
        // authorized_at is set only when this call granted the permit. In the "already authorized"
        // row it stays empty because begin_session clears it.
        EXPECT_EQ(r.authorized_at.has_value(), c.after == P::authorized && c.permit != P::authorized) << c.name;
    }
}

TEST(SessionRecord, RefusalsForStaleClaimedOrRepeatedResults) {
    time::ManualClock clock;
    WsSessionState r;
    // A record with no session started refuses every result.
    EXPECT_FALSE(r.try_admit_final_result(1, false, clock));  // inactive
    r.begin_session(2, FinalActionPermit::disabled);
    EXPECT_FALSE(r.try_admit_final_result(1, false, clock));  // another session
    // A result for another session is refused without claiming the terminal outcome.
    EXPECT_EQ(r.terminal_outcome, TerminalOutcome::none);
    EXPECT_TRUE(r.try_admit_final_result(2, false, clock));
    EXPECT_FALSE(r.try_admit_final_result(2, false, clock));  // second result

    r.begin_session(3, FinalActionPermit::disabled);
    // An outcome already claimed by a transport failure blocks the final result.
    r.terminal_outcome = TerminalOutcome::transport_failure;
    EXPECT_FALSE(r.try_admit_final_result(3, false, clock));

    r.begin_session(4, FinalActionPermit::not_seen);
    r.snapshot = snapshot_for(4, true);
    // fail_edit_source drops the snapshot's target requirement and disables the permit. After
    // that, even a plain result is refused and the snapshot can no longer be replaced, unlike the
    // matching admission-table row.
    EXPECT_TRUE(r.fail_edit_source(4));
    EXPECT_FALSE(r.snapshot->require_injection_target);
    EXPECT_EQ(r.final_action, FinalActionPermit::disabled);
    EXPECT_FALSE(r.try_admit_final_result(4, false, clock));
    EXPECT_FALSE(r.replace_snapshot(4, snapshot_for(4, false)));
    // An unknown session id is refused.
    EXPECT_FALSE(r.fail_edit_source(9));

    // A refused first result claims the outcome but leaves admission open.
    r.begin_session(6, FinalActionPermit::disabled);
    r.snapshot = snapshot_for(6, false);
    EXPECT_FALSE(r.try_admit_final_result(6, true, clock));
    EXPECT_EQ(r.terminal_outcome, TerminalOutcome::final_result);
    // The outcome claimed by the refused authorizing result does not block this plain one, unlike
    // a transport_failure claim.
    EXPECT_TRUE(r.try_admit_final_result(6, false, clock));
}

TEST(SessionRecord, ReplaceSnapshotChecksOwnerAndPermitAgreement) {
    WsSessionState r;
    r.begin_session(8, FinalActionPermit::disabled);
    // Refused: the snapshot belongs to session 9. The next one is refused because it requires a
    // target while the permit is disabled. Neither refusal stores anything.
    EXPECT_FALSE(r.replace_snapshot(8, snapshot_for(9, false)));
    EXPECT_FALSE(r.replace_snapshot(8, snapshot_for(8, true)));
    EXPECT_FALSE(r.snapshot);
    EXPECT_TRUE(r.replace_snapshot(8, snapshot_for(8, false)));
    EXPECT_FALSE(r.replace_snapshot(7, snapshot_for(7, false)));
    // commit_pending_edit_context is refused here even with a matching owner and permit.
    EXPECT_FALSE(r.commit_pending_edit_context(8, snapshot_for(8, false)));

    // begin_session resets everything else.
    r.final_result_admitted = true;
    r.terminal_outcome = TerminalOutcome::transport_failure;
    r.pending_transport_failure = error::ReportableError(error::UserFacingErrorCode::service_timeout, "x");
    r.begin_session(9, FinalActionPermit::not_seen);
    EXPECT_EQ(r.session_id, 9u);
    EXPECT_FALSE(r.snapshot || r.pending_transport_failure || r.authorized_at || r.sender);
    EXPECT_FALSE(r.final_result_admitted);
    EXPECT_EQ(r.terminal_outcome, TerminalOutcome::none);
    // After the reset, a not_seen permit pairs with a snapshot that requires a target.
    EXPECT_TRUE(r.replace_snapshot(9, snapshot_for(9, true)));
}

TEST(SessionRecord, PermitValidityHoldsAtTenSecondsExactly) {
    time::ManualClock clock;
    WsSessionState r;
    r.begin_session(1, FinalActionPermit::not_seen);
    r.snapshot = snapshot_for(1, true);
    ASSERT_TRUE(r.try_admit_final_result(1, true, clock));
    const time::Instant at = *r.authorized_at;
    // The permit is still valid at exactly authorized_at + 10s and only for its own session.
    EXPECT_TRUE(r.holds_valid_permit(1, at + 10s));
    EXPECT_FALSE(r.holds_valid_permit(2, at + 1s));
    // expire_final_action returns true only when it actually expires the permit, so at the
    // boundary nothing changes.
    EXPECT_FALSE(r.expire_final_action(1, at + 10s));
    EXPECT_EQ(r.final_action, FinalActionPermit::authorized);
    EXPECT_FALSE(r.holds_valid_permit(1, at + 10s + 1ns));
    // One nanosecond later the permit lapses: it is disabled and authorized_at and the snapshot
    // are cleared.
    EXPECT_TRUE(r.expire_final_action(1, at + 10s + 1ns));
    EXPECT_EQ(r.final_action, FinalActionPermit::disabled);
    EXPECT_FALSE(r.authorized_at || r.snapshot);
    EXPECT_EQ(r.session_id, 1u);  // the record stays active
    // A consumed permit is never expired.
    r.final_action = FinalActionPermit::consumed;
    r.authorized_at = at;
    EXPECT_FALSE(r.expire_final_action(1, at + 1h));
}

// correction_mode "light" is set here yet written as "smart" in the expected message below.
WsConfigSnapshot voice_snapshot() {
    WsConfigSnapshot s;
    s.session_id = 12;
    s.correction_mode = "light";
    s.user_words = {"Vellum", "键盘"};
    s.dictionary_revision = 3;
    s.streaming_enabled = true;
    s.require_realtime = true;
    s.audio_format = "pcm";
    return s;
}

TEST(WsConfig, ConfigMessageIsExact) {
    // Keys come out sorted. Fields the snapshot never set appear with fixed values: sample_rate
    // 16000, mode "voice", edit_mode false, empty strings, and null for original_text and
    // selection_metadata.
    EXPECT_EQ(voice_snapshot().config_message(),
              R"({"audio_format":"pcm","correction_mode":"smart","custom_style_description":"",)"
              R"("dictionary_revision":3,"edit_mode":false,"input_context":"","mode":"voice","original_text":null,)"
              R"("require_realtime":true,"sample_rate":16000,"selection_metadata":null,"session_id":12,)"
              R"("streaming_enabled":true,"type":"config","user_words":["Vellum","键盘"]})");

    WsConfigSnapshot edit = voice_snapshot();
    edit.mode = SessionMode::edit;
    edit.edit_mode = true;
    edit.correction_mode = "Smart";  // exact comparison: unknown, so raw
    edit.input_context = "原文";
    edit.original_text = "原文";
    edit.selection_metadata = SelectionMeta{SelectionSource::clipboard, SelectionWriteMode::replace_selection};
    edit.streaming_enabled = false;
    edit.require_realtime = false;
    edit.audio_format = "wav";
    edit.user_words.clear();
    edit.require_injection_target = true;
    edit.edit_context_pending = true;
    // require_injection_target and edit_context_pending are set above but do not appear in the
    // message.
    EXPECT_EQ(edit.config_message(),
              R"({"audio_format":"wav","correction_mode":"raw","custom_style_description":"",)"
              R"("dictionary_revision":3,"edit_mode":true,"input_context":"原文","mode":"edit","original_text":"原文",)"
              R"("require_realtime":false,"sample_rate":16000,)"
              R"("selection_metadata":{"source":"clipboard","write_mode":"replace_selection"},"session_id":12,)"
              R"("streaming_enabled":false,"type":"config","user_words":[]})");
}

TEST(Events, ErrorPayloadsAreSorted) {
    EXPECT_EQ(sorted_payload_text(user_facing_stt_error_payload(12, error::UserFacingErrorCode::recognition_failed)),
              R"({"code":"recognition_failed","message":"没有识别出有效内容。请重新说一遍。","session_id":12,)"
              R"("text":"没有识别出有效内容。请重新说一遍。"})");
    // The "message" field is the code's fixed user text, not the "x" detail passed to the report.
    EXPECT_EQ(recording_error_payload(4, error::ReportableError(error::UserFacingErrorCode::recording_internal, "x")),
              R"({"code":"recording_internal","message":"语音输入暂时无法使用。请重新尝试。","session_id":4})");
}

}  // namespace
}  // namespace vk::recording
