/*
 * Builds each kind of MacError from a detail string. Each factory formats the full message once
 * and stores it with the raw detail; a capture failure also stores its reason. Callers can then
 * switch on kind and still log a single string. A clipboard snapshot failure keeps the whole
 * failure value, and its message comes from visiting that value's variant. The two free helpers at
 * the end turn an existing error into a typed one, using its message as the new detail.
 */
#include "text_injection/macos/errors.hpp"

#include <fmt/core.h>

namespace vk::text_injection::macos {

std::string_view reason_text(MacTargetCaptureFailureReason reason) {
    switch (reason) {
        case MacTargetCaptureFailureReason::FrontmostApplicationUnavailable: return "frontmost_application_unavailable";
        case MacTargetCaptureFailureReason::RetainedApplicationIdentityUnavailable:
            return "retained_application_identity_unavailable";
        case MacTargetCaptureFailureReason::FrontmostApplicationChanged: return "frontmost_application_changed";
    }
    // Reached only for a value outside the three enumerators, such as one cast from a raw byte. It
    // then falls back to the first name rather than returning an empty view.
    return "frontmost_application_unavailable";
}

// A plain error leaves detail empty and reason unset. That is how detail() and reason() tell it
// apart from the typed errors made by the other factories.
MacError MacError::plain(std::string message) { return MacError(MacErrorKind::plain, std::move(message), {}, {}); }

MacError MacError::current_responder_capture_unavailable(MacTargetCaptureFailureReason reason, std::string detail) {
    std::string message =
        fmt::format("macOS current-responder capture was unavailable (reason={}): {}", reason_text(reason), detail);
    // The message is formatted from detail before detail is moved into the error. In the other
    // order, the message would be formatted from a moved-from string.
    return MacError(MacErrorKind::current_responder_capture_unavailable, std::move(message), std::move(detail), reason);
}

MacError MacError::text_insertion_target_unavailable(std::string detail) {
    std::string message = fmt::format("macOS completion-time foreground target changed before delivery began: {}", detail);
    return MacError(MacErrorKind::text_insertion_target_unavailable, std::move(message), std::move(detail), {});
}

MacError MacError::key_dispatch_ambiguous(std::string detail) {
    std::string message = fmt::format(
        "macOS key-down was already posted before target verification failed; delivery is ambiguous: {}", detail);
    return MacError(MacErrorKind::key_dispatch_ambiguous, std::move(message), std::move(detail), {});
}

MacError MacError::unicode_dispatch_ambiguous(std::string detail) {
    // The message is user-facing Chinese text. As in the English kinds, the detail follows the
    // final colon.
    std::string message = fmt::format(
        "Unicode 按键已经开始发送，但目标随后发生变化；部分文字可能已提交，是否落字无法确认。请先检查输入框，不要直接重试：{}",
        detail);
    return MacError(MacErrorKind::unicode_dispatch_ambiguous, std::move(message), std::move(detail), {});
}

MacError MacError::paste_dispatch_ambiguous(std::string detail) {
    std::string message = fmt::format(
        "粘贴快捷键已经发送，但目标随后发生变化；文字可能已提交，是否落字无法确认。请先检查输入框，不要直接重试：{}", detail);
    return MacError(MacErrorKind::paste_dispatch_ambiguous, std::move(message), std::move(detail), {});
}

MacError MacError::clipboard_snapshot_failure(MacClipboardSnapshotFailure failure) {
    // The message is read from failure before failure is moved into m_snapshot. The private
    // constructor never sets m_snapshot, so it is assigned here.
    MacError error(MacErrorKind::clipboard_snapshot_failure, failure.message(), {}, {});
    error.m_snapshot = std::move(failure);
    return error;
}

std::optional<std::int64_t> MacClipboardSnapshotFailure::stable_change_count() const {
    // Only the two stable alternatives carry a single counter. ConcurrentChanged has a
    // before/after pair and Infrastructure has none, so both fall through to nullopt.
    if (const auto* u = std::get_if<Unmaterializable>(&m_variant)) return u->stable_change_count;
    if (const auto* u = std::get_if<Unreadable>(&m_variant)) return u->stable_change_count;
    return std::nullopt;
}

std::string MacClipboardSnapshotFailure::message() const {
    // There is one overload per alternative, so a new alternative without a message fails to
    // compile at the std::visit below.
    struct Text {
        std::string operator()(const Unmaterializable& f) const {
            return fmt::format("clipboard cannot be losslessly materialized at changeCount {}: {}", f.stable_change_count,
                               f.detail);
        }
        std::string operator()(const Unreadable& f) const {
            return fmt::format("clipboard is unreadable at stable changeCount {}: {}", f.stable_change_count, f.detail);
        }
        // For example, operation "reading" with counts 7 and 9 yields "clipboard changed
        // concurrently while reading (changeCount 7 -> 9)".
        std::string operator()(const ConcurrentChanged& f) const {
            return fmt::format("clipboard changed concurrently while {} (changeCount {} -> {})", f.operation,
                               f.before_change_count, f.after_change_count);
        }
        std::string operator()(const Infrastructure& f) const {
            return fmt::format("clipboard infrastructure failed while {}: {}", f.operation, f.detail);
        }
    };
    return std::visit(Text{}, m_variant);
}

// Only the message of error survives. Its kind, detail, reason and snapshot are dropped, so even
// an ambiguous error passed here comes back with the capture-unavailable kind, which
// is_ambiguous() reports as false.
MacError mac_current_responder_capture_unavailable(MacTargetCaptureFailureReason reason, const MacError& error) {
    return MacError::current_responder_capture_unavailable(reason, error.message());
}

MacError mac_text_insertion_target_unavailable(const MacError& error) {
    return MacError::text_insertion_target_unavailable(error.message());
}

}  // namespace vk::text_injection::macos
