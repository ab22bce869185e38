/*
 * Handles one final speech result from the service. It first admits the result for the active
 * recording session, then cleans its texts, emits the final event to the pages and finally hands
 * the text to history. Admission takes the session lock twice. Under the first lock,
 * claim_for_active_session checks the result and claims the session's terminal outcome, then
 * returns a copy of the snapshot so the text work can run without the lock. Under the second lock,
 * commit_admission checks that the same session is still current, admits the result, stores the
 * grown snapshot and takes the recorded audio duration. The recording-done notice follows an empty
 * result or a committed one, but not one that commit_admission dropped.
 */
#include "base/async/task.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "recording/events.hpp"
#include "recording/session/state_machine.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "transport/tasks/final_text.hpp"
#include "transport/tasks/history.hpp"
#include "transport/tasks/tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

namespace vk::transport {

namespace {

using protocol::ServerMessage;
using recording::TerminalOutcome;
using recording::WsConfigSnapshot;

// Renders an absent id as "none" for the log lines below.
std::string optional_text(const std::optional<std::uint64_t>& id) { return id ? std::to_string(*id) : "none"; }

// Text that text::trim reduces to nothing counts as blank, and a blank result is never made
// injectable.
bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The admission checks of the first lock: the session claimed and a copy of
// its snapshot, or none (dropped with the check's warning).
std::optional<std::pair<std::uint64_t, WsConfigSnapshot>> claim_for_active_session(
    state::AppState& state, const std::optional<std::uint64_t>& response) {
    // A lock that cannot be taken yields a false value, and the result is dropped before anything
    // is claimed.
    auto record = state.recording->speech_session.lock();
    if (!record) {
        VK_LOG_WARN("⏭️ 丢弃 STT 结果：权威会话状态锁不可用");
        return std::nullopt;
    }
    auto& r = **record;
    // Taken only so the warning below can show which session the snapshot holds.
    const auto snapshot_session = r.snapshot ? std::optional(r.snapshot->session_id) : std::nullopt;
    // Both the active id and a snapshot are needed, because the snapshot is what gets copied and
    // later replaced.
    if (!r.session_id || !r.snapshot) {
        VK_LOG_WARN("⏭️ 丢弃无活动会话快照的 STT 结果: response_session={}, active_session={}, snapshot_session={}",
                    optional_text(response), optional_text(r.session_id), optional_text(snapshot_session));
        return std::nullopt;
    }
    const std::uint64_t active = *r.session_id;
    // A snapshot that still names another session is from another generation, so no result can be
    // bound to it yet.
    if (active != r.snapshot->session_id) {
        VK_LOG_WARN("⏭️ 丢弃代次不一致的 STT 结果: response_session={}, active_session={}, snapshot_session={}",
                    optional_text(response), active, r.snapshot->session_id);
        return std::nullopt;
    }
    // A response that carries no session_id passes this check and is bound to the active session
    // further down. One that names a different session is late or out of order.
    if (response && *response != active) {
        VK_LOG_WARN("⏭️ 丢弃晚到/乱序 STT 结果: response_session={}, active_session={}", *response, active);
        return std::nullopt;
    }
    // A result that arrives while the edit's original text is still pending comes too early and is
    // dropped.
    if (r.snapshot->edit_context_pending) {
        VK_LOG_WARN("⏭️ 丢弃编辑原文提交前到达的终态结果: session={}", active);
        return std::nullopt;
    }
    // Only the first terminal path to reach this point wins. A second final, or any other terminal
    // path that already set the outcome, is dropped here.
    if (r.terminal_outcome != TerminalOutcome::none) {
        VK_LOG_WARN("⏭️ 丢弃已由其他终态路径仲裁的 STT final: session={}", active);
        return std::nullopt;
    }
    // The claim is made under the same lock as the check above, so two results for one session
    // cannot both pass it. It is not undone if commit_admission later drops the result.
    r.terminal_outcome = TerminalOutcome::final_result;
    if (!response) VK_LOG_WARN("⚠️ 接收到无 session_id 的旧版 STT 结果，绑定当前唯一活动快照: session={}", active);
    // The snapshot is copied so that cleaning and appending to input_context can run without
    // holding the session lock.
    return std::pair{active, *r.snapshot};
}

// The second lock: still the same session with a snapshot of the same kind,
// admitted, the grown snapshot stored, and the recorded duration taken. The
// duration, or none when the result is dropped.
std::optional<std::uint64_t> commit_admission(state::AppState& state, const std::optional<std::uint64_t>& response,
                                              std::uint64_t accepted, WsConfigSnapshot copy, bool injectable) {
    // This lock is taken again after the text work, because the session may have changed while the
    // lock was free.
    recording::RecordingControl& control = *state.recording;
    auto record = control.speech_session.lock();
    if (!record) {
        VK_LOG_WARN("⏭️ 丢弃 STT final：提交时权威会话状态锁不可用");
        return std::nullopt;
    }
    auto& r = **record;
    // Repeats the first lock's checks, and also requires the session claimed earlier and an
    // unchanged require_injection_target. Example: session 7 was claimed and session 8 started in
    // between; session_id is now 8, not 7, so the result is dropped.
    const bool same = r.session_id && r.snapshot && *r.session_id == r.snapshot->session_id &&
                      (!response || *response == *r.session_id) && *r.session_id == accepted &&
                      r.snapshot->require_injection_target == copy.require_injection_target;
    if (!same) {
        VK_LOG_WARN("⏭️ 丢弃处理期间已换代的 STT final: response_session={}, expected_session={}, active_session={}, "
                    "snapshot_session={}",
                    optional_text(response), accepted, optional_text(r.session_id),
                    optional_text(r.snapshot ? std::optional(r.snapshot->session_id) : std::nullopt));
        return std::nullopt;
    }
    // try_admit_final_result gets the injectable flag and the control's time source. A false
    // answer means a duplicate result or one that may not be admitted.
    if (!r.try_admit_final_result(accepted, injectable, control.time_source())) {
        VK_LOG_WARN("⏭️ 丢弃重复或不可授权的 STT final: session={}, injectable={}", accepted, injectable);
        return std::nullopt;
    }
    // The copy stored here already holds the final text appended to input_context.
    if (!r.replace_snapshot(accepted, std::move(copy))) {
        VK_LOG_ERROR("❌ STT final 已授权但快照提交失败: session={}", accepted);
        return std::nullopt;
    }
    // The duration stays 0 when no recorded duration exists for this session.
    std::uint64_t duration_ms = 0;
    // The slot holds an optional pair of session id and milliseconds. It is read only when it
    // belongs to the accepted session, and it is then reset so no later result takes it again.
    if (auto slot = control.audio_duration.lock(); slot && **slot && (**slot)->first == accepted) {
        duration_ms = (**slot)->second;
        (*slot)->reset();
    }
    return duration_ms;
}

// Builds the "stt-final" payload from the raw result, the cleaned texts, the snapshot as it was
// before the commit, and the normalized metadata.
std::string final_payload(const ServerMessage::SttResult& result, std::uint64_t session_id, const FinalTexts& texts,
                          const WsConfigSnapshot& snapshot, const std::optional<protocol::SttMetadata>& metadata) {
    // "text" and "full_text" both carry the cleaned full text. A missing metadata is written as
    // JSON null.
    json::Value payload(json::Object{
        {"action", result.action},
        {"assistant_error", result.assistant_error},
        {"assistant_reason", result.assistant_reason},
        {"delta", texts.delta},
        {"dictionary_revision", snapshot.dictionary_revision},
        {"edit_error", result.edit_error},
        {"full_text", texts.full_text},
        {"metadata", metadata ? metadata->serialize() : json::Value(nullptr)},
        {"original_text", result.original_text},
        {"previous_text", texts.previous_text},
        {"processing_revision", snapshot.processing_revision},
        {"selection_metadata", protocol::serialize(snapshot.selection_metadata)},
        {"session_id", session_id},
        {"text", texts.full_text},
    });
    // The edit details add their own members to the same object before it is written.
    result.edit_details.extend_event(payload);
    // Keys are written in sorted order and in compact style.
    return json::write(payload, json::WriteOptions{json::Style::compact, json::KeyOrder::sorted});
}

}  // namespace

// Only returns when the state is missing or the first lock drops the result. In those cases no
// done notice is sent.
async::Task<void> process_final_result(shell::App& app, ServerMessage::SttResult result) {
    auto state = app.state<state::AppState>();
    if (!state) co_return;
    const std::optional<std::uint64_t> response = result.session_id;
    auto claimed = claim_for_active_session(*state, response);
    if (!claimed) co_return;
    const std::uint64_t accepted = claimed->first;
    WsConfigSnapshot copy = std::move(claimed->second);

    // A result with no text, no delta, no full text and no error skips the text work and the
    // commit, and goes straight to the done notice. Its terminal outcome is still claimed.
    const bool empty = result.text.empty() && !result.full_text && !result.delta && !result.edit_error &&
                       !result.assistant_error;
    if (!empty) {
        std::string full;
        // Picks the first of full_text, text and delta that is present. Example: text "", no
        // full_text and delta "abc" gives full "abc".
        if (result.full_text) {
            full = *result.full_text;
        } else if (!result.text.empty()) {
            full = result.text;
        } else if (result.delta) {
            full = *result.delta;
        }
        // Cleaning uses the copied snapshot's post-process settings, mode and correction mode,
        // never the live session's.
        const FinalTexts texts =
            process_final_transcription_texts(full, result.previous_text, result.delta, copy.post_process, copy.mode,
                                              copy.correction_mode, result.metadata);
        std::optional<protocol::SttMetadata> metadata = std::move(result.metadata);
        // The metadata is moved out before normalizing, so the emitted report names the correction
        // mode the texts were really cleaned with.
        normalize_emitted_final_correction_metadata(copy.mode, texts.correction_mode, metadata);

        const bool failed = result.edit_error || result.assistant_error;
        // A result is injectable only when the snapshot requires an injection target, neither
        // error is set, and the text is not blank.
        const bool injectable = copy.require_injection_target && !failed && !is_blank(texts.full_text);
        // Appended before the commit so the stored snapshot holds the new text. `emitted` is
        // copied before `copy` is moved into the commit.
        copy.input_context += texts.full_text;
        const WsConfigSnapshot emitted = copy;

        // If the session changed or admission failed, nothing is emitted and no done notice
        // follows.
        auto duration = commit_admission(*state, response, accepted, std::move(copy), injectable);
        if (!duration) co_return;
        (void)app.emit(STT_FINAL_EVENT, final_payload(result, accepted, texts, emitted, metadata));
        // The expiry is scheduled only for an injectable result, and only after its event has been
        // emitted.
        if (injectable) recording::schedule_final_action_expiry(app, accepted);
        // Only once the text is with the pages: the store may wait on a locked file.
        if (!failed && !texts.full_text.empty()) {
            // History's drain is spawned on this coroutine's own executor.
            const async::Executor executor = co_await boost::asio::this_coro::executor;
            hand_off_final_history(app, executor, texts.full_text, *duration);
        }
    }
    // Sent on both the empty path and the committed path, with the accepted session's id.
    auto done = recording::notify_recording_done(app, std::string(DONE_REASON_STT_FINAL), accepted);
    co_await std::move(done);
}

}  // namespace vk::transport
