/*
 * Implements AppError on a single table, KINDS, which gives each kind its IPC name, its log prefix
 * and its public code. kind_name, code_for_kind and display_text all read that table through
 * kind_entry. A user_facing error holds a ReportableError, whose code, message and detail take
 * precedence over the table; every other kind holds a plain text. to_ipc_json writes the
 * three-member object the pages parse.
 */
#include "error/app_error.hpp"

#include "base/json/write.hpp"

#include <array>

namespace vk::error {
namespace {

struct KindEntry {
    std::string_view name;
    std::string_view display_prefix;
    UserFacingErrorCode code;
};

// Indexed by AppErrorKind.
constexpr auto KINDS = std::to_array<KindEntry>({
    {"UserFacing", "", UserFacingErrorCode::recording_internal},
    {"Auth", "auth: ", UserFacingErrorCode::auth_failed},
    {"Network", "network: ", UserFacingErrorCode::network_unavailable},
    {"Audio", "audio: ", UserFacingErrorCode::audio_unavailable},
    {"InjectionTargetUnavailable", "无法确定文本写入目标: ", UserFacingErrorCode::text_target_unavailable},
    {"Injection", "injection: ", UserFacingErrorCode::text_delivery_failed},
    {"InjectionAmbiguous", "injection_ambiguous: ", UserFacingErrorCode::text_delivery_ambiguous},
    {"InjectionCommitted", "injection_committed: ", UserFacingErrorCode::text_delivery_committed},
    {"Config", "config: ", UserFacingErrorCode::operation_failed},
    {"Internal", "internal: ", UserFacingErrorCode::operation_failed},
});
// The table is indexed by the enum value, so a kind added without a row, or a row without a kind,
// stops compilation here.
static_assert(KINDS.size() == APP_ERROR_KIND_COUNT, "one row per kind");

const KindEntry& kind_entry(AppErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // A value outside the enum, e.g. a cast of 200, reads the Internal row instead of reading past
    // the end.
    return index < KINDS.size() ? KINDS[index] : KINDS[static_cast<std::size_t>(AppErrorKind::internal)];
}

}  // namespace

std::string_view kind_name(AppErrorKind kind) { return kind_entry(kind).name; }
UserFacingErrorCode code_for_kind(AppErrorKind kind) { return kind_entry(kind).code; }

AppError AppError::user_facing(ReportableError error) { return AppError(AppErrorKind::user_facing, std::move(error)); }
AppError AppError::auth(std::string text) { return AppError(AppErrorKind::auth, std::move(text)); }
AppError AppError::network(std::string text) { return AppError(AppErrorKind::network, std::move(text)); }
AppError AppError::audio(std::string text) { return AppError(AppErrorKind::audio, std::move(text)); }
AppError AppError::injection_target_unavailable(std::string text) {
    return AppError(AppErrorKind::injection_target_unavailable, std::move(text));
}
AppError AppError::injection(std::string text) { return AppError(AppErrorKind::injection, std::move(text)); }
AppError AppError::injection_ambiguous(std::string text) {
    return AppError(AppErrorKind::injection_ambiguous, std::move(text));
}
AppError AppError::injection_committed(std::string text) {
    return AppError(AppErrorKind::injection_committed, std::move(text));
}
AppError AppError::config(std::string text) { return AppError(AppErrorKind::config, std::move(text)); }
AppError AppError::internal(std::string text) { return AppError(AppErrorKind::internal, std::move(text)); }

AppError AppError::of_kind(AppErrorKind kind, std::string text) {
    // user_facing needs a ReportableError rather than a text, so it and any value past the table
    // become Internal; e.g. of_kind(user_facing, "x") yields Internal("x").
    if (kind == AppErrorKind::user_facing || static_cast<std::size_t>(kind) >= KINDS.size()) {
        kind = AppErrorKind::internal;
    }
    return AppError(kind, std::move(text));
}

UserFacingErrorCode AppError::code() const {
    // The only way to build a user_facing error is with a ReportableError, so that error's own
    // code decides here, not the table row.
    if (const ReportableError* r = reportable()) return r->code();
    return code_for_kind(m_kind);
}

const std::string& AppError::technical_text() const {
    if (const ReportableError* r = reportable()) return r->technical_detail();
    // A non-user_facing error always holds the string alternative, so std::get cannot throw here.
    return std::get<std::string>(m_payload);
}

std::string AppError::display_text() const {
    if (const ReportableError* r = reportable()) return std::string(r->message());
    // e.g. network("connect: refused") gives "network: connect: refused".
    return std::string(kind_entry(m_kind).display_prefix) + std::get<std::string>(m_payload);
}

std::string AppError::debug_text() const {
    const std::string payload =
        reportable() != nullptr ? reportable()->debug_text() : debug_quote(std::get<std::string>(m_payload));
    // e.g. Network with the debug-quoted text inside the parentheses, or UserFacing wrapping the
    // ReportableError's own debug text.
    return std::string(kind_name(m_kind)) + "(" + payload + ")";
}

// The message is the code's fixed one; a command with its own sentence uses the two-argument form
// below.
std::string to_ipc_json(const AppError& error) { return to_ipc_json(error, error.message()); }

std::string to_ipc_json(const AppError& error, std::string_view message) {
    // The writer cannot fail on these fixed, valid UTF-8 texts, so the
    // serialiser-error fallback of the command layer never arises here.
    json::Writer w;
    w.begin_object();
    w.key("kind");
    w.string(kind_name(error.kind()));
    w.key("code");
    w.string(code_text(error.code()));
    w.key("message");
    w.string(message);
    w.end_object();
    return w.take();
}

}  // namespace vk::error
