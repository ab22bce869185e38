#pragma once
// The closed list of public error codes, each with one fixed user message that
// the pages may show unchanged. The technical cause of a failure never goes
// into these texts; it stays in the process's logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::error {

// Stored in one byte; the numbers are part of the format.
enum class UserFacingErrorCode : std::uint8_t {
    mic_not_found = 0,
    mic_permission_denied = 1,
    mic_unavailable = 2,
    mic_config_unsupported = 3,
    keyboard_mic_unavailable = 4,
    auth_failed = 5,
    network_unavailable = 6,
    audio_unavailable = 7,
    operation_failed = 8,
    service_unavailable = 9,
    service_timeout = 10,
    clipboard_unavailable = 11,
    keyboard_state_not_neutral = 12,
    edit_source_required = 13,
    edit_source_unavailable = 14,
    edit_source_timeout = 15,
    edit_hold_source_unavailable = 16,
    assistant_unavailable = 17,
    paste_history_empty = 18,
    history_unavailable = 19,
    text_delivery_failed = 20,
    text_target_unavailable = 21,
    text_delivery_ambiguous = 22,
    text_delivery_committed = 23,
    text_delivery_stale = 24,
    recognition_failed = 25,
    recognition_timeout = 26,
    recording_timeout = 27,
    recording_internal = 28,
    hotkey_failed = 29,
    speaker_carrier_unavailable = 30,
    speaker_wifi_busy = 31,
    speaker_wifi_open_failed = 32,
    speaker_wifi_recovery_failed = 33,
    speaker_firmware_unsupported = 34,
    speaker_transfer_failed = 35,
    speaker_commit_outcome_unknown = 36,
};

inline constexpr std::size_t USER_FACING_ERROR_CODE_COUNT = 37;

// The snake-case form used in JSON and on every record that carries a code.
[[nodiscard]] std::string_view code_text(UserFacingErrorCode code);
// The upper-camel-case name of diagnostic renderings ("MicNotFound").
[[nodiscard]] std::string_view code_debug_name(UserFacingErrorCode code);
// The fixed user message of the code.
[[nodiscard]] std::string_view user_message(UserFacingErrorCode code);
// The code of a snake-case text; none for any other text.
[[nodiscard]] std::optional<UserFacingErrorCode> code_from_text(std::string_view text);
// The code with its stored value; none past the end of the list.
[[nodiscard]] std::optional<UserFacingErrorCode> code_from_value(std::uint8_t value);

// The public half of an error: a code and always that code's fixed message.
class UserFacingError {
public:
    explicit UserFacingError(UserFacingErrorCode code) : m_code(code) {}

    [[nodiscard]] UserFacingErrorCode code() const { return m_code; }
    [[nodiscard]] std::string_view message() const { return user_message(m_code); }
    // UserFacingError { code: MicNotFound, message: "..." }
    [[nodiscard]] std::string debug_text() const;

    [[nodiscard]] bool operator==(const UserFacingError&) const = default;

private:
    UserFacingErrorCode m_code;
};

// An error that knows what to tell the user: the public part, plus the
// technical detail for logs (any length, may be empty).
class ReportableError {
public:
    // The code with its fixed message, and a copy of the detail.
    ReportableError(UserFacingErrorCode code, std::string technical_detail)
        : m_public(code), m_technical_detail(std::move(technical_detail)) {}

    [[nodiscard]] const UserFacingError& public_part() const { return m_public; }
    [[nodiscard]] UserFacingErrorCode code() const { return m_public.code(); }
    [[nodiscard]] const std::string& technical_detail() const { return m_technical_detail; }
    // The display text: the public message alone, never the detail.
    [[nodiscard]] std::string_view message() const { return m_public.message(); }
    // ReportableError { public: UserFacingError { ... }, technical_detail: "..." }
    [[nodiscard]] std::string debug_text() const;

    [[nodiscard]] bool operator==(const ReportableError&) const = default;

private:
    UserFacingError m_public;
    std::string m_technical_detail;
};

// A text as a quoted, escaped string in diagnostic renderings.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace vk::error
