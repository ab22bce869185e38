#pragma once
// The one error of macOS delivery: a kind that tells callers how far a
// dispatch got, the kind's fields and its full message. Plain errors carry only
// the message.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::text_injection::macos {

enum class MacTargetCaptureFailureReason : std::uint8_t {
    FrontmostApplicationUnavailable,
    RetainedApplicationIdentityUnavailable,
    FrontmostApplicationChanged,
};

// "frontmost_application_unavailable", ... as diagnostics write the reason.
[[nodiscard]] std::string_view reason_text(MacTargetCaptureFailureReason reason);

enum class MacErrorKind : std::uint8_t {
    plain,
    // A current-responder capture failed; nothing was sent (retried by delivery).
    current_responder_capture_unavailable,
    // A re-verification failed before anything was written or posted.
    text_insertion_target_unavailable,
    // A shortcut's key-down was posted, then the target could not be verified.
    key_dispatch_ambiguous,
    // The typing pair's key-down was posted, then the target could not be verified.
    unicode_dispatch_ambiguous,
};

class MacError {
public:
    [[nodiscard]] static MacError plain(std::string message);
    [[nodiscard]] static MacError current_responder_capture_unavailable(MacTargetCaptureFailureReason reason,
                                                                        std::string detail);
    [[nodiscard]] static MacError text_insertion_target_unavailable(std::string detail);
    [[nodiscard]] static MacError key_dispatch_ambiguous(std::string detail);
    [[nodiscard]] static MacError unicode_dispatch_ambiguous(std::string detail);

    [[nodiscard]] MacErrorKind kind() const { return m_kind; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    // The detail of a typed error (empty for a plain one).
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    [[nodiscard]] std::optional<MacTargetCaptureFailureReason> reason() const { return m_reason; }
    // Whether a key-down may already have reached the target.
    [[nodiscard]] bool is_ambiguous() const {
        return m_kind == MacErrorKind::key_dispatch_ambiguous || m_kind == MacErrorKind::unicode_dispatch_ambiguous;
    }

    [[nodiscard]] bool operator==(const MacError&) const = default;

private:
    MacError(MacErrorKind kind, std::string message, std::string detail,
             std::optional<MacTargetCaptureFailureReason> reason)
        : m_kind(kind), m_message(std::move(message)), m_detail(std::move(detail)), m_reason(reason) {}
    MacErrorKind m_kind;
    std::string m_message;
    std::string m_detail;
    std::optional<MacTargetCaptureFailureReason> m_reason;
};

template <class T = void>
using MacResult = Result<T, MacError>;

[[nodiscard]] inline std::unexpected<MacError> mac_fail(std::string message) {
    return std::unexpected<MacError>(MacError::plain(std::move(message)));
}

// The typed errors built from another error, whose message becomes the detail.
[[nodiscard]] MacError mac_current_responder_capture_unavailable(MacTargetCaptureFailureReason reason,
                                                                 const MacError& error);
[[nodiscard]] MacError mac_text_insertion_target_unavailable(const MacError& error);

}  // namespace vk::text_injection::macos
