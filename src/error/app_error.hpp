#pragma once
// AppError: the one error of IPC commands and of the shared operations behind
// them. Every variant maps to a public code and its fixed message; the
// technical text is for logs and never crosses the IPC boundary.
//
//   vk::Result<void, AppError> r = AppError::network("connect: refused");
//   r.error().display_text();   // "network: connect: refused" (for logs)
//   to_ipc_json(r.error());     // {"kind":"Network","code":"network_unavailable","message":"..."}

#include "error/user_facing.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vk::error {

// In declaration order; `internal` stays last (the count follows it).
enum class AppErrorKind : std::uint8_t {
    user_facing,
    auth,
    network,
    audio,
    injection_target_unavailable,
    injection,
    injection_ambiguous,
    injection_committed,
    config,
    internal,
};

inline constexpr std::size_t APP_ERROR_KIND_COUNT = static_cast<std::size_t>(AppErrorKind::internal) + 1;

// "UserFacing", "Auth", ... as the IPC "kind" member spells them.
[[nodiscard]] std::string_view kind_name(AppErrorKind kind);
// The public code a kind stands for (user_facing: recording_internal, which is
// what the pages fall back to when a reply has no usable code).
[[nodiscard]] UserFacingErrorCode code_for_kind(AppErrorKind kind);

class AppError {
public:
    // The variants; every one but user_facing carries one technical text.
    [[nodiscard]] static AppError user_facing(ReportableError error);
    [[nodiscard]] static AppError auth(std::string text);
    [[nodiscard]] static AppError network(std::string text);
    [[nodiscard]] static AppError audio(std::string text);
    [[nodiscard]] static AppError injection_target_unavailable(std::string text);
    [[nodiscard]] static AppError injection(std::string text);
    [[nodiscard]] static AppError injection_ambiguous(std::string text);
    [[nodiscard]] static AppError injection_committed(std::string text);
    [[nodiscard]] static AppError config(std::string text);
    [[nodiscard]] static AppError internal(std::string text);
    // A text-carrying variant by kind (kind user_facing: internal).
    [[nodiscard]] static AppError of_kind(AppErrorKind kind, std::string text);

    [[nodiscard]] AppErrorKind kind() const { return m_kind; }
    [[nodiscard]] UserFacingErrorCode code() const;
    [[nodiscard]] std::string_view message() const { return user_message(code()); }
    // The ReportableError of a user_facing error, else null.
    [[nodiscard]] const ReportableError* reportable() const { return std::get_if<ReportableError>(&m_payload); }
    // The technical text of the other variants (for user_facing: its technical detail).
    [[nodiscard]] const std::string& technical_text() const;

    // What logs and other subsystems see: "network: " + text, ... ; for
    // user_facing the public message alone.
    [[nodiscard]] std::string display_text() const;
    // Network("text"), UserFacing(ReportableError { ... }).
    [[nodiscard]] std::string debug_text() const;

    [[nodiscard]] bool operator==(const AppError&) const = default;

private:
    AppError(AppErrorKind kind, std::variant<std::string, ReportableError> payload)
        : m_kind(kind), m_payload(std::move(payload)) {}
    AppErrorKind m_kind;
    std::variant<std::string, ReportableError> m_payload;
};

// The IPC error JSON: exactly {"kind", "code", "message"} in this order, compact.
[[nodiscard]] std::string to_ipc_json(const AppError& error);
// The same with `message` in place of the code's fixed one: a command's own
// sentence for a refusal the user can act on.
[[nodiscard]] std::string to_ipc_json(const AppError& error, std::string_view message);

}  // namespace vk::error
