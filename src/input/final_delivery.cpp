/*
 * Carries out final text delivery and the simpler input commands on macOS, plus the permit checks
 * that must come before a final delivery. consume_authorized_final_action turns an authorized,
 * in-time permit into consumed under the recording lock and returns the session's frozen snapshot
 * as a DeliveryContext. delivery_context_allows then decides whether that context fits the
 * command. The two final deliveries each open a diagnostic trace, capture a target, resolve a
 * strategy from the user's input mode and the target's foreground app, dispatch, and can follow
 * with Enter to the same captured target. MacError values are mapped to AppError kinds, and those
 * kinds decide the trace's terminal result.
 */
#include "input/final_delivery.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "recording/control.hpp"
#include "recording/session_record.hpp"
#include "text_injection/macos/keys.hpp"
#include "text_injection/macos/paste.hpp"
#include "text_injection/macos/target.hpp"
#include "text_injection/macos/text_injector.hpp"

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <limits>

namespace vk::input {

namespace {

using error::AppError;
using error::UserFacingErrorCode;
using recording::FinalActionPermit;
using recording::RecordingControl;
using recording::WsSessionState;
using text_injection::InputActionKind;
using text_injection::StrategyDecision;
using text_injection::macos::MacError;
using text_injection::macos::MacErrorKind;
using text_injection::macos::MacInjectionTarget;
using transport::protocol::SessionMode;
namespace mac = text_injection::macos;

// The pause between attempts is slept through env.clock, never the system clock directly.
constexpr std::chrono::milliseconds RETRY_PAUSE{8};
// Each entry point passes its own label to target capture.
constexpr std::string_view FINAL_LABEL = "final text injection";
constexpr std::string_view DELETE_LABEL = "protected selection delete";
constexpr std::string_view SIMPLE_LABEL = "simple text injection";
constexpr std::string_view ENTER_LABEL = "Enter injection";
constexpr std::string_view PASTE_LAST_LABEL = "paste last transcription";

// These names appear only in the stale-error text. The trailing return covers a value outside the
// four enumerators.
std::string_view permit_name(FinalActionPermit permit) {
    switch (permit) {
        case FinalActionPermit::disabled: return "Disabled";
        case FinalActionPermit::not_seen: return "NotSeen";
        case FinalActionPermit::authorized: return "Authorized";
        case FinalActionPermit::consumed: return "Consumed";
    }
    return "Disabled";
}

// A missing text and a whitespace-only text such as "  " both count as blank.
bool is_blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

std::string_view capture_reason(const MacError& error) {
    // Only a current_responder_capture_unavailable error that carries a reason reports that
    // specific reason. Every other capture failure is reported under the generic kind name.
    if (auto reason = error.reason(); reason && error.kind() == MacErrorKind::current_responder_capture_unavailable) {
        return mac::reason_text(*reason);
    }
    return "current_responder_capture_unavailable";
}

// Typing, or a paste with the strategy's delay and fallback; the paste
// shortcut is not passed on this road.
mac::MacResult<void> dispatch(std::string_view text, const StrategyDecision& decision, MacInjectionTarget target,
                              const DeliveryEnv& env) {
    if (const auto* paste = std::get_if<text_injection::PasteStrategy>(&decision.strategy)) {
        return mac::inject_via_paste_mode_to_target_macos(text, decision.delay_ms, std::move(target),
                                                          paste->clipboard_preflight_fallback,
                                                          mac::process_paste_context(*env.clock));
    }
    // Any strategy other than paste types the text as Unicode into the target, which is moved into
    // the call.
    return mac::inject_unicode_text_to_current_responder_macos(text, std::move(target));
}

Result<MacInjectionTarget, AppError> prepare_macos_target_for_entry(std::string_view label) {
    auto target = mac::capture_current_responder_target_macos(label);
    // A capture failure becomes injection_target_unavailable and keeps the Mac error's message.
    if (!target) return fail(AppError::injection_target_unavailable(target.error().message()));
    return std::move(*target);
}

// Runs at most FINAL_DELIVERY_MAX_ATTEMPTS rounds of capture, strategy, dispatch. The loop has no
// exit test: every path either returns or continues while attempt is below the maximum. For
// example, if capture fails twice with the retryable kind and then succeeds and dispatches, the
// trace holds two retry lines, one route line and a success line.
Result<std::string, AppError> deliver_attempts(const state::AppState& state, std::string_view text, bool enter_after,
                                               std::uint64_t session_id, const DeliveryEnv& env,
                                               const FinalDeliveryDiagnosticGuard& trace) {
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto target = mac::capture_current_responder_target_macos(FINAL_LABEL);
        if (!target) {
            // A capture failure is retried only for current_responder_capture_unavailable. Any
            // other kind ends delivery on the first attempt, with "not_retryable".
            const bool retryable = target.error().kind() == MacErrorKind::current_responder_capture_unavailable &&
                                   attempt < FINAL_DELIVERY_MAX_ATTEMPTS;
            record_macos_final_delivery_target_failure(session_id, capture_reason(target.error()), attempt, retryable,
                                                       trace.writer());
            if (!retryable) return fail(AppError::injection_target_unavailable(target.error().message()));
            env.clock->sleep_for(RETRY_PAUSE);
            continue;
        }
        // The strategy is chosen again each round from the freshly captured target's app. A retry
        // after the app changes may therefore pick a different carrier, and it writes its own
        // route line.
        const auto info = std::optional<text_injection::ForegroundAppInfo>(target->foreground_app_info());
        // A settings-lock failure returns at once without a retry, and the caller's finish records
        // it.
        const auto decision = VK_TRY(resolve_strategy_for_foreground(state, InputActionKind::Insert, text, info));
        trace.route(decision.strategy);
        // Enter goes to the same captured target.
        const MacInjectionTarget enter_target = *target;
        auto dispatched = dispatch(text, decision, std::move(*target), env);
        if (!dispatched) {
            // Only text_insertion_target_unavailable from dispatch is retried, and it is logged as
            // current_responder_changed. On attempt 3, and for any other kind, the error falls
            // through to the mapping.
            if (dispatched.error().kind() == MacErrorKind::text_insertion_target_unavailable) {
                const bool retryable = attempt < FINAL_DELIVERY_MAX_ATTEMPTS;
                record_macos_final_delivery_target_failure(session_id, "current_responder_changed", attempt, retryable,
                                                           trace.writer());
                if (retryable) {
                    env.clock->sleep_for(RETRY_PAUSE);
                    continue;
                }
            }
            return fail(map_macos_text_injection_error(dispatched.error()));
        }
        // The text has already gone out here, so an Enter failure maps to injection_committed and
        // the trace says text_committed_enter_unconfirmed.
        if (enter_after) {
            if (auto enter = mac::TextInjector(*env.clock).inject_enter_to_target_macos(enter_target); !enter) {
                return fail(map_macos_enter_after_error(enter.error()));
            }
        }
        return std::string(TEXT_INJECTED);
    }
}

}  // namespace

// Trims the text and allows one leading '+'. For example, " +42 " gives 42. "-1" is refused
// because from_chars takes no sign, "12a" leaves characters over, "+" leaves no digits, a value
// past the uint64 range sets ec, and "0" is refused after parsing. Each refusal is a
// text_delivery_stale error.
Result<std::uint64_t, AppError> parse_recording_session_id(const std::optional<std::string>& text) {
    const std::string_view trimmed = text ? text::trim(*text) : std::string_view();
    if (trimmed.empty()) return fail(text_delivery_stale_error("final injection requires a session ID"));
    std::string_view digits = trimmed;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars takes no sign; a "-" or anything else is left over or refused.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return fail(text_delivery_stale_error(fmt::format("invalid final injection session ID: {}", trimmed)));
    }
    if (id == 0) return fail(text_delivery_stale_error("final injection session ID must be non-zero"));
    return id;
}

AppError text_delivery_stale_error(std::string technical) {
    // Every stale refusal is logged here, so callers that return it do not log it again.
    VK_LOG_WARN("⚠️ 已拒绝过期或重复的 final 交付: {}", technical);
    return AppError::user_facing(error::ReportableError(UserFacingErrorCode::text_delivery_stale, std::move(technical)));
}

Result<DeliveryContext, AppError> consume_authorized_final_action(const state::AppState& state,
                                                                  std::uint64_t session_id) {
    // The time is read before the lock is taken, and the permit window is judged against that
    // instant.
    const time::Instant now = state.recording->time_source().now();
    auto consumed = state.recording.with_lock(
        &RecordingControl::speech_session, [&](WsSessionState& r) -> Result<DeliveryContext, AppError> {
            // The snapshot must exist and belong to the requested session before the permit is
            // looked at.
            if (!r.snapshot || r.snapshot->session_id != session_id) {
                return fail(text_delivery_stale_error(
                    fmt::format("final injection has no trusted local snapshot for session {}", session_id)));
            }
            const auto stale = [&] {
                return text_delivery_stale_error(
                    fmt::format("final injection is stale, duplicate, or unauthorized: requested={}, active={}, permit={}",
                                session_id, r.session_id ? std::to_string(*r.session_id) : std::string("None"),
                                permit_name(r.final_action)));
            };
            // A duplicate request lands here, because the first request left the permit consumed,
            // not authorized.
            if (!r.is_active_for(session_id) || r.final_action != FinalActionPermit::authorized) return fail(stale());
            // An expired or unstamped permit is disabled and the snapshot is dropped, so any later
            // request for this session fails at the snapshot check.
            if (!r.authorized_at || !recording::final_action_permit_in_time(*r.authorized_at, now)) {
                r.final_action = FinalActionPermit::disabled;
                r.authorized_at.reset();
                r.snapshot.reset();
                return fail(stale());
            }
            // On success the snapshot is kept and only the permit changes. Its fields are copied
            // out into the returned context.
            r.final_action = FinalActionPermit::consumed;
            r.authorized_at.reset();
            return DeliveryContext{r.snapshot->original_text, r.snapshot->selection_metadata, r.snapshot->edit_mode,
                                   r.snapshot->mode};
        });
    // The outer error is with_lock's own failure. The lambda's result, whether a context or a
    // stale error, is returned inside it unchanged.
    if (!consumed) return fail(AppError::injection(recording::poisoned_text(consumed.error())));
    return std::move(*consumed);
}

bool delivery_context_allows(const DeliveryContext& context, DeliveryCommand command) {
    // Edit needs the edit flag, non-blank original text and selection metadata, and selection
    // delete accepts only edit. The other commands also accept voice, with no edit flag and no
    // original text, and assistant, which additionally must have no selection metadata. For
    // example, a voice context with selection metadata passes, but an assistant context with
    // metadata is refused.
    const bool edit = context.mode == SessionMode::edit && context.edit_mode && !is_blank(context.original_text) &&
                      context.selection_metadata.has_value();
    if (command == DeliveryCommand::DeleteSelection) return edit;
    const bool voice = context.mode == SessionMode::voice && !context.edit_mode && !context.original_text;
    const bool assistant = context.mode == SessionMode::assistant && !context.edit_mode && !context.original_text &&
                           !context.selection_metadata;
    return voice || assistant || edit;
}

AppError delivery_context_refused(DeliveryCommand command) {
    return AppError::injection(command == DeliveryCommand::DeleteSelection
                                   ? "本地会话没有授权删除当前选区"
                                   : "本地会话没有授权把最终结果交付到当前输入位置");
}

// The kind chosen here becomes the trace's terminal result: target_unavailable,
// dispatch_ambiguous, or safe_failure for plain injection.
AppError map_macos_text_injection_error(const MacError& error) {
    if (error.kind() == MacErrorKind::text_insertion_target_unavailable) {
        return AppError::injection_target_unavailable(error.message());
    }
    if (error.is_ambiguous()) return AppError::injection_ambiguous(error.message());
    return AppError::injection(error.message());
}

// Both branches return injection_committed because the text was already sent. They differ only in
// the message: completion is unknown, or Enter was skipped.
AppError map_macos_enter_after_error(const MacError& error) {
    if (error.is_ambiguous()) {
        return AppError::injection_committed(fmt::format(
            "文字已向当前输入响应者提交，但文字落字和回车是否完成无法确认：{}。请不要立即重复听写或重按回车，先检查目标应用",
            error.message()));
    }
    return AppError::injection_committed(fmt::format(
        "文字已向当前输入响应者提交，但系统无法确认目标是否已落字；为避免发送到错误输入框，自动回车已安全跳过：{}。请先检查目标应用，如需发送再手动按回车",
        error.message()));
}

Result<StrategyDecision, AppError> resolve_strategy_for_foreground(
    const state::AppState& state, InputActionKind kind, std::string_view text,
    const std::optional<text_injection::ForegroundAppInfo>& info) {
    // The input mode is copied out of the lock, so strategy resolution runs without holding the
    // settings lock.
    auto mode = state.user_settings.with_lock(&state::UserSettings::input_mode,
                                              [](text_injection::InputMode& m) { return m; });
    if (!mode) return fail(AppError::injection(recording::poisoned_text(mode.error())));
    return text_injection::resolve_strategy(*mode, kind, text, info);
}

DeliveryEnv process_delivery_env() { return DeliveryEnv{&time::system_clock(), process_diagnostic_writer()}; }

Result<std::string, AppError> deliver_final_text_to_current_responder(const state::AppState& state,
                                                                      std::string_view text, bool enter_after,
                                                                      std::uint64_t session_id,
                                                                      const DeliveryEnv& env) {
    // The trace begins before any capture. Whatever deliver_attempts returns, success or error, is
    // written by finish before it is passed back.
    auto trace = FinalDeliveryDiagnosticGuard::begin(session_id, env.diagnostic);
    auto outcome = deliver_attempts(state, text, enter_after, session_id, env, trace);
    trace.finish(outcome);
    return outcome;
}

// Makes a single attempt with no retry. It needs an exactly editable target and replaces the
// verified frozen selection with empty text, which deletes it.
Result<std::string, AppError> deliver_protected_selection_delete(const state::AppState& state,
                                                                 std::string_view original_text, bool enter_after,
                                                                 std::uint64_t session_id, const DeliveryEnv& env) {
    auto trace = FinalDeliveryDiagnosticGuard::begin(session_id, env.diagnostic);
    auto outcome = [&]() -> Result<std::string, AppError> {
        // A blank frozen selection is refused before any target is captured.
        if (text::trim(original_text).empty()) return fail(AppError::injection("受保护删除缺少本地冻结的非空选区"));
        auto target = mac::capture_frontmost_injection_target_macos(DELETE_LABEL, *env.once_cells);
        if (!target) return fail(AppError::injection_target_unavailable(target.error().message()));
        if (!target->is_exact_editable()) {
            return fail(AppError::injection_target_unavailable("受保护删除需要当前输入框提供可验证的精确选区"));
        }
        // Only the strategy's delay_ms reaches the replace call; its carrier is not used on this
        // path.
        const auto decision = VK_TRY(resolve_strategy_for_foreground(state, InputActionKind::ReplaceAll, "",
                                                                     target->foreground_app_info()));
        env.diagnostic(fmt::format(
            "protected_delete.v1 platform=macos session_id={} stage=preflight result=exact_selection_required",
            session_id));
        const MacInjectionTarget enter_target = *target;
        if (auto replaced = mac::replace_verified_selection_via_paste_mode_to_target_macos(
                "", original_text, decision.delay_ms, std::move(*target), mac::process_paste_context(*env.clock));
            !replaced) {
            return fail(map_macos_text_injection_error(replaced.error()));
        }
        if (enter_after) {
            if (auto enter = mac::TextInjector(*env.clock).inject_enter_to_target_macos(enter_target); !enter) {
                return fail(map_macos_enter_after_error(enter.error()));
            }
        }
        return std::string(SELECTION_DELETE_DISPATCHED);
    }();
    trace.finish(outcome);
    return outcome;
}

Result<void, AppError> inject_text_simple_with_state(const state::AppState& state, std::string_view text,
                                                     const DeliveryEnv& env) {
    // There is no permit and no trace here. The strategy uses a fresh detect_foreground_app_info
    // rather than the captured target's app info.
    auto target = VK_TRY(prepare_macos_target_for_entry(SIMPLE_LABEL));
    const auto decision = VK_TRY(resolve_strategy_for_foreground(state, InputActionKind::SimpleInsert, text,
                                                                 text_injection::detect_foreground_app_info()));
    if (auto dispatched = dispatch(text, decision, std::move(target), env); !dispatched) {
        return fail(map_macos_text_injection_error(dispatched.error()));
    }
    return {};
}

Result<void, AppError> inject_enter_to_current_responder(const DeliveryEnv& env) {
    auto target = VK_TRY(prepare_macos_target_for_entry(ENTER_LABEL));
    // Errors use the ordinary text mapping, since no text was sent before this Enter.
    if (auto enter = mac::TextInjector(*env.clock).inject_enter_to_target_macos(std::move(target)); !enter) {
        return fail(map_macos_text_injection_error(enter.error()));
    }
    return {};
}

// A failed read is logged and becomes history_unavailable. A successful read with no entry becomes
// paste_history_empty. Otherwise the stored text is returned.
Result<std::string, AppError> resolve_paste_history_text(Result<std::optional<std::string>, std::string> read) {
    if (!read) {
        VK_LOG_ERROR("读取 Paste Last 历史记录失败: {}", read.error());
        return fail(AppError::user_facing(error::ReportableError(UserFacingErrorCode::history_unavailable, read.error())));
    }
    if (!*read) {
        return fail(AppError::user_facing(error::ReportableError(UserFacingErrorCode::paste_history_empty,
                                                                 "paste last requested with an empty history store")));
    }
    return std::move(**read);
}

Result<std::string, AppError> paste_text_into_current_responder(const state::AppState& state, std::string text,
                                                                const DeliveryEnv& env) {
    auto target = VK_TRY(prepare_macos_target_for_entry(PASTE_LAST_LABEL));
    const auto decision = VK_TRY(resolve_strategy_for_foreground(state, InputActionKind::PasteLast, text,
                                                                 text_injection::detect_foreground_app_info()));
    // Unlike dispatch, the whole strategy goes to TextInjector, including the paste shortcut. On
    // success the pasted text itself is returned.
    if (auto delivered = mac::TextInjector(*env.clock).inject_with_strategy_to_target_macos(
            text, decision.strategy, decision.delay_ms, std::move(target));
        !delivered) {
        return fail(map_macos_text_injection_error(delivered.error()));
    }
    return text;
}

}  // namespace vk::input
