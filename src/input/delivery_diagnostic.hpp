#pragma once
// The "text_delivery.v1" trace of one permit-guarded final delivery in
// "diagnostic.log": a begin line, a route line per dispatch attempt, a
// reacquire line per failed capture or pre-dispatch target change, and exactly
// one terminal line. The lines never hold the delivered text.
//
//   auto trace = FinalDeliveryDiagnosticGuard::begin(session_id);
//   trace.route(decision.strategy);
//   ...
//   trace.finish(outcome);          // or, when the guard goes unfinished: "result=aborted"

#include "error/app_error.hpp"
#include "text_injection/injection_strategy.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::input {

inline constexpr std::uint32_t FINAL_DELIVERY_MAX_ATTEMPTS = 3;

// Where the lines go; the process's diagnostic log unless a test gives another.
using DiagnosticLineWriter = std::function<void(std::string_view line)>;
[[nodiscard]] DiagnosticLineWriter process_diagnostic_writer();

// The terminal result of an outcome: "dispatch_completed" for success, else by kind.
[[nodiscard]] std::string_view terminal_result(const std::optional<error::AppErrorKind>& failure);
// "retry" when retryable, else "not_retryable" before the last attempt and "exhausted" at it.
[[nodiscard]] std::string_view reacquire_result(std::uint32_t attempt, bool retryable);

[[nodiscard]] std::string begin_line(std::uint64_t session_id);
[[nodiscard]] std::string route_line(std::uint64_t session_id, const text_injection::ResolvedInjectionStrategy& strategy);
[[nodiscard]] std::string reacquire_line(std::uint64_t session_id, std::string_view result, std::string_view reason,
                                         std::uint32_t attempt);
[[nodiscard]] std::string terminal_line(std::uint64_t session_id, const std::optional<error::AppErrorKind>& failure);
[[nodiscard]] std::string aborted_line(std::uint64_t session_id);

class FinalDeliveryDiagnosticGuard {
public:
    // Writes the begin line.
    [[nodiscard]] static FinalDeliveryDiagnosticGuard begin(std::uint64_t session_id,
                                                            DiagnosticLineWriter writer = process_diagnostic_writer());
    FinalDeliveryDiagnosticGuard(FinalDeliveryDiagnosticGuard&& other) noexcept;
    FinalDeliveryDiagnosticGuard& operator=(FinalDeliveryDiagnosticGuard&&) = delete;
    FinalDeliveryDiagnosticGuard(const FinalDeliveryDiagnosticGuard&) = delete;
    // Unfinished: writes the "aborted" terminal line.
    ~FinalDeliveryDiagnosticGuard();

    // The route line of one dispatch attempt.
    void route(const text_injection::ResolvedInjectionStrategy& strategy) const;
    // The terminal line; later calls write nothing.
    void finish(const std::optional<error::AppErrorKind>& failure);
    template <class T>
    void finish(const Result<T, error::AppError>& outcome) {
        finish(outcome ? std::nullopt : std::optional<error::AppErrorKind>(outcome.error().kind()));
    }

    [[nodiscard]] std::uint64_t session_id() const { return m_session_id; }
    [[nodiscard]] bool finished() const { return m_finished; }
    [[nodiscard]] const DiagnosticLineWriter& writer() const { return m_writer; }

private:
    FinalDeliveryDiagnosticGuard(std::uint64_t session_id, DiagnosticLineWriter writer)
        : m_session_id(session_id), m_writer(std::move(writer)) {}
    std::uint64_t m_session_id;
    bool m_finished = false;
    DiagnosticLineWriter m_writer;
};

// A failed capture or a target change before dispatch: the warning and the
// reacquire line.
void record_macos_final_delivery_target_failure(std::uint64_t session_id, std::string_view reason,
                                                std::uint32_t attempt, bool retryable,
                                                const DiagnosticLineWriter& writer = process_diagnostic_writer());

}  // namespace vk::input
