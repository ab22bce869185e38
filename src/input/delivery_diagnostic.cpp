/*
 * Builds the "text_delivery.v1" lines of one final delivery and writes them through a writer,
 * which is the process diagnostic log by default. Free functions format each stage's line from the
 * session id, and the route and terminal lines also use the strategy or the failure kind.
 * FinalDeliveryDiagnosticGuard holds the session id and writer. It writes the begin line inside
 * begin and at most one terminal line: the outcome given to finish, or "aborted" from the
 * destructor if finish never ran. record_macos_final_delivery_target_failure pairs an ordinary log
 * warning with the reacquire line.
 */
#include "input/delivery_diagnostic.hpp"

#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"

#include <fmt/core.h>

namespace vk::input {

namespace {
// Every line builder uses this except reacquire_line, which spells "macos" into its own format
// string.
constexpr std::string_view PLATFORM = "macos";
}

DiagnosticLineWriter process_diagnostic_writer() {
    // The lambda captures nothing and passes each line on unchanged, so the writer can be copied
    // into any guard or env.
    return [](std::string_view line) { bounded_log::write_diagnostic_line(line); };
}

// Success is the empty optional. Each kind that is not listed falls to the default branch; for
// example, internal and user_facing both give "safe_failure".
std::string_view terminal_result(const std::optional<error::AppErrorKind>& failure) {
    if (!failure) return "dispatch_completed";
    switch (*failure) {
        case error::AppErrorKind::injection_target_unavailable: return "target_unavailable";
        case error::AppErrorKind::injection_ambiguous: return "dispatch_ambiguous";
        case error::AppErrorKind::injection_committed: return "text_committed_enter_unconfirmed";
        default: return "safe_failure";
    }
}

// Retryable wins over the attempt count, so (3, true) gives "retry". Otherwise, with
// FINAL_DELIVERY_MAX_ATTEMPTS at 3, attempts 1 and 2 give "not_retryable" and attempt 3 or more
// gives "exhausted".
std::string_view reacquire_result(std::uint32_t attempt, bool retryable) {
    if (retryable) return "retry";
    return attempt >= FINAL_DELIVERY_MAX_ATTEMPTS ? "exhausted" : "not_retryable";
}

std::string begin_line(std::uint64_t session_id) {
    return fmt::format("text_delivery.v1 platform={} session_id={} stage=begin result=pending", PLATFORM, session_id);
}

std::string route_line(std::uint64_t session_id, const text_injection::ResolvedInjectionStrategy& strategy) {
    // A PasteStrategy gives carrier=clipboard plus the name of its preflight fallback. Any other
    // alternative of the variant is reported as simulated_typing with fallback=not_applicable.
    const auto* paste = std::get_if<text_injection::PasteStrategy>(&strategy);
    return fmt::format("text_delivery.v1 platform={} session_id={} stage=preflight phase=route carrier={} fallback={} "
                       "result=selected",
                       PLATFORM, session_id, paste != nullptr ? "clipboard" : "simulated_typing",
                       paste != nullptr
                           ? text_injection::clipboard_preflight_fallback_diagnostic(paste->clipboard_preflight_fallback)
                           : std::string_view("not_applicable"));
}

std::string reacquire_line(std::uint64_t session_id, std::string_view result, std::string_view reason,
                           std::uint32_t attempt) {
    return fmt::format("text_delivery.v1 platform=macos session_id={} stage=target phase=reacquire result={} reason={} "
                       "attempt={} max_attempts={}",
                       session_id, result, reason, attempt, FINAL_DELIVERY_MAX_ATTEMPTS);
}

std::string terminal_line(std::uint64_t session_id, const std::optional<error::AppErrorKind>& failure) {
    // terminal_result picks the result word from the kind. Only a success line gets the extra
    // consumption field.
    std::string line = fmt::format("text_delivery.v1 platform={} session_id={} stage=terminal result={}", PLATFORM,
                                   session_id, terminal_result(failure));
    // Success means the events went out, not that the application took them.
    if (!failure) line += " target_consumption=unconfirmed";
    return line;
}

std::string aborted_line(std::uint64_t session_id) {
    return fmt::format("text_delivery.v1 platform={} session_id={} stage=terminal result=aborted", PLATFORM, session_id);
}

FinalDeliveryDiagnosticGuard FinalDeliveryDiagnosticGuard::begin(std::uint64_t session_id,
                                                                 DiagnosticLineWriter writer) {
    // The begin line is written before the guard is returned, so every guard made here has its
    // begin line ahead of any route or terminal line.
    writer(begin_line(session_id));
    return FinalDeliveryDiagnosticGuard(session_id, std::move(writer));
}

FinalDeliveryDiagnosticGuard::FinalDeliveryDiagnosticGuard(FinalDeliveryDiagnosticGuard&& other) noexcept
    : m_session_id(other.m_session_id), m_finished(other.m_finished), m_writer(std::move(other.m_writer)) {
    // m_finished is copied before the source is silenced, so moving an already finished guard
    // keeps the new one silent too. Move assignment is deleted, so a guard is never overwritten
    // while it is unfinished.
    other.m_finished = true;  // the moved-from guard writes nothing
}

FinalDeliveryDiagnosticGuard::~FinalDeliveryDiagnosticGuard() {
    // A moved-from guard has m_finished set, so only the guard that still holds the delivery can
    // write "aborted".
    if (!m_finished && m_writer) m_writer(aborted_line(m_session_id));
}

void FinalDeliveryDiagnosticGuard::route(const text_injection::ResolvedInjectionStrategy& strategy) const {
    m_writer(route_line(m_session_id, strategy));
}

void FinalDeliveryDiagnosticGuard::finish(const std::optional<error::AppErrorKind>& failure) {
    // The first call decides the terminal line. For example, finish(std::nullopt) after a
    // target_unavailable finish adds nothing.
    if (m_finished) return;
    m_finished = true;
    m_writer(terminal_line(m_session_id, failure));
}

void record_macos_final_delivery_target_failure(std::uint64_t session_id, std::string_view reason,
                                                std::uint32_t attempt, bool retryable,
                                                const DiagnosticLineWriter& writer) {
    // The warning and the reacquire line share one result word. For example, attempt 3 that is not
    // retryable logs "result=exhausted, attempt=3/3".
    const std::string_view result = reacquire_result(attempt, retryable);
    VK_LOG_WARN("macOS final delivery pre-side-effect target state was unavailable (session={}, reason={}, result={}, "
                "attempt={}/{})",
                session_id, reason, result, attempt, FINAL_DELIVERY_MAX_ATTEMPTS);
    writer(reacquire_line(session_id, result, reason, attempt));
}

}  // namespace vk::input
