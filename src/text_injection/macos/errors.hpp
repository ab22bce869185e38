#pragma once
// The one error of macOS delivery: a kind that tells callers how far a
// dispatch got, the kind's fields and its full message. Plain errors carry only
// the message.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::text_injection::macos {

enum class MacTargetCaptureFailureReason : std::uint8_t {
    FrontmostApplicationUnavailable,
    RetainedApplicationIdentityUnavailable,
    FrontmostApplicationChanged,
};

// "frontmost_application_unavailable", ... as diagnostics write the reason.
[[nodiscard]] std::string_view reason_text(MacTargetCaptureFailureReason reason);

// Why a lossless copy of the pasteboard could not be taken.
class MacClipboardSnapshotFailure {
public:
    // Stable, but an item cannot be written back exactly.
    struct Unmaterializable {
        std::int64_t stable_change_count = 0;
        std::string detail;
        [[nodiscard]] bool operator==(const Unmaterializable&) const = default;
    };
    // Stable, but some data cannot be read.
    struct Unreadable {
        std::int64_t stable_change_count = 0;
        std::string detail;
        [[nodiscard]] bool operator==(const Unreadable&) const = default;
    };
    // Another writer was active; a fresh attempt may succeed.
    struct ConcurrentChanged {
        std::string operation;
        std::int64_t before_change_count = 0;
        std::int64_t after_change_count = 0;
        [[nodiscard]] bool operator==(const ConcurrentChanged&) const = default;
    };
    // The platform failed.
    struct Infrastructure {
        std::string operation;
        std::string detail;
        [[nodiscard]] bool operator==(const Infrastructure&) const = default;
    };
    using Variant = std::variant<Unmaterializable, Unreadable, ConcurrentChanged, Infrastructure>;

    MacClipboardSnapshotFailure(Variant variant) : m_variant(std::move(variant)) {}  // NOLINT: implicit on purpose

    [[nodiscard]] const Variant& variant() const { return m_variant; }
    // The counter of a stable pasteboard that cannot be copied exactly (none
    // for the other two).
    [[nodiscard]] std::optional<std::int64_t> stable_change_count() const;
    [[nodiscard]] std::string message() const;
    [[nodiscard]] bool operator==(const MacClipboardSnapshotFailure&) const = default;

private:
    Variant m_variant;
};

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
    // Cmd+V was posted, then the target or the pasteboard could not be trusted.
    paste_dispatch_ambiguous,
    // A lossless pasteboard snapshot was refused; nothing was written.
    clipboard_snapshot_failure,
};

class MacError {
public:
    [[nodiscard]] static MacError plain(std::string message);
    [[nodiscard]] static MacError current_responder_capture_unavailable(MacTargetCaptureFailureReason reason,
                                                                        std::string detail);
    [[nodiscard]] static MacError text_insertion_target_unavailable(std::string detail);
    [[nodiscard]] static MacError key_dispatch_ambiguous(std::string detail);
    [[nodiscard]] static MacError unicode_dispatch_ambiguous(std::string detail);
    [[nodiscard]] static MacError paste_dispatch_ambiguous(std::string detail);
    [[nodiscard]] static MacError clipboard_snapshot_failure(MacClipboardSnapshotFailure failure);

    [[nodiscard]] MacErrorKind kind() const { return m_kind; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    // The detail of a typed error (empty for a plain one).
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    [[nodiscard]] std::optional<MacTargetCaptureFailureReason> reason() const { return m_reason; }
    [[nodiscard]] const std::optional<MacClipboardSnapshotFailure>& snapshot_failure() const { return m_snapshot; }
    // Whether a key-down may already have reached the target.
    [[nodiscard]] bool is_ambiguous() const {
        return m_kind == MacErrorKind::key_dispatch_ambiguous || m_kind == MacErrorKind::unicode_dispatch_ambiguous ||
               m_kind == MacErrorKind::paste_dispatch_ambiguous;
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
    std::optional<MacClipboardSnapshotFailure> m_snapshot;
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
