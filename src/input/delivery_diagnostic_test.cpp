/*
 * Tests the text_delivery.v1 trace end to end. The lines are written through a real DiagnosticLog
 * in a temporary folder, and the file is read back. TraceLog strips the bracketed stamp from each
 * record, so expected lines can be compared word for word, and line() rebuilds the shared prefix.
 * The cases cover a retried capture that ends in success, a target that changes on all three
 * attempts, a committed-text result, a moved guard left unfinished, and the name tables of
 * terminal_result and reacquire_result.
 */
#include "input/delivery_diagnostic.hpp"

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "bounded_log/diagnostic.hpp"
#include "bounded_log/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vk::input {
namespace {

using error::AppErrorKind;
using text_injection::ClipboardPreflightFallback;
using text_injection::PasteStrategy;
using text_injection::PasteShortcut;
using text_injection::SimulatedTypingStrategy;

// The records of one diagnostic log in a temporary folder, without their stamps.
class TraceLog {
public:
    // Members are built in declaration order, so m_dir and m_clock exist before m_log receives the
    // folder callback and the clock. Declaring m_log first would hand it unbuilt members.
    TraceLog() : m_log([this] { return fs::Result<fs::Path>(m_dir.path()); }, m_clock) {}
    DiagnosticLineWriter writer() {
        // The writer captures this, so it must not outlive the TraceLog. Each test creates its
        // guards within the TraceLog's scope.
        return [this](std::string_view line) { m_log.write_line(line); };
    }
    std::vector<std::string> records() const {
        // The whole file is read again on each call, so the result reflects every line written so
        // far.
        std::istringstream in(bounded_log::testing::slurp(m_dir.path() / "diagnostic.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line.front(), '[');
            // Every record must begin with '['. Only the text after the first "] " is kept, so
            // "[stamp] text_delivery.v1 ..." becomes "text_delivery.v1 ...".
            out.push_back(line.substr(line.find("] ") + 2));
        }
        return out;
    }

private:
    bounded_log::testing::TempDir m_dir;
    time::ManualClock m_clock;
    bounded_log::DiagnosticLog m_log;
};

constexpr const char* PREFIX = "text_delivery.v1 platform=macos session_id=";

// For example, line(7, "stage=begin result=pending") gives "text_delivery.v1 platform=macos
// session_id=7 stage=begin result=pending".
std::string line(std::uint64_t session, const std::string& rest) { return PREFIX + std::to_string(session) + " " + rest; }

TEST(FinalDeliveryTrace, RetriedCaptureThenSuccess) {
    TraceLog log;
    log::ScopedCapture logs;
    {
        // The inner scope ends the guard before records() reads the file. Because finish was
        // called, the destructor adds no aborted line.
        auto trace = FinalDeliveryDiagnosticGuard::begin(7, log.writer());
        // Passing trace.writer() sends the reacquire line to the same file, in order between the
        // begin and route lines.
        record_macos_final_delivery_target_failure(7, "frontmost_application_changed", 1, true, trace.writer());
        trace.route(SimulatedTypingStrategy{});
        trace.finish(Result<void, error::AppError>{});
    }
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{
                  line(7, "stage=begin result=pending"),
                  line(7, "stage=target phase=reacquire result=retry reason=frontmost_application_changed attempt=1 "
                          "max_attempts=3"),
                  line(7, "stage=preflight phase=route carrier=simulated_typing fallback=not_applicable result=selected"),
                  line(7, "stage=terminal result=dispatch_completed target_consumption=unconfirmed"),
              }));
    // ScopedCapture collects the VK_LOG_WARN output, which uses the "attempt=1/3" form rather than
    // the trace's separate attempt and max_attempts fields.
    EXPECT_TRUE(logs.sink().contains("macOS final delivery pre-side-effect target state was unavailable (session=7, "
                                     "reason=frontmost_application_changed, result=retry, attempt=1/3)"));
}

TEST(FinalDeliveryTrace, TargetChangingOnEveryAttemptEndsUnavailable) {
    TraceLog log;
    auto trace = FinalDeliveryDiagnosticGuard::begin(9, log.writer());
    // Each round writes a route line, then a reacquire line, so the expected list interleaves
    // them. Retryable is attempt < 3, so the third round gives "exhausted".
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        trace.route(PasteStrategy{PasteShortcut::Standard, ClipboardPreflightFallback::OverwriteAndPaste});
        record_macos_final_delivery_target_failure(9, "current_responder_changed", attempt, attempt < 3, trace.writer());
    }
    // The finish overload that takes a Result maps its error kind, here
    // injection_target_unavailable, to result=target_unavailable.
    trace.finish(Result<void, error::AppError>(std::unexpected(error::AppError::injection_target_unavailable("x"))));
    trace.finish(std::nullopt);  // a second finish writes nothing
    const auto route = line(9, "stage=preflight phase=route carrier=clipboard fallback=overwrite_and_paste result=selected");
    auto reacquire = [](const char* result, int attempt) {
        return line(9, std::string("stage=target phase=reacquire result=") + result +
                           " reason=current_responder_changed attempt=" + std::to_string(attempt) + " max_attempts=3");
    };
    EXPECT_EQ(log.records(), (std::vector<std::string>{line(9, "stage=begin result=pending"), route,
                                                       reacquire("retry", 1), route, reacquire("retry", 2), route,
                                                       reacquire("exhausted", 3),
                                                       line(9, "stage=terminal result=target_unavailable")}));
}

TEST(FinalDeliveryTrace, CommittedTextAndAbandonedDelivery) {
    TraceLog log;
    {
        auto trace = FinalDeliveryDiagnosticGuard::begin(3, log.writer());
        // The Reject fallback appears in the route line as fallback=strict.
        trace.route(PasteStrategy{PasteShortcut::Standard, ClipboardPreflightFallback::Reject});
        trace.finish(std::optional<AppErrorKind>(AppErrorKind::injection_committed));
    }
    {
        auto trace = FinalDeliveryDiagnosticGuard::begin(4, log.writer());
        // Only `moved` is still unfinished when the scope ends, so session 4 gets one aborted
        // line, not two.
        auto moved = std::move(trace);  // only the guard that holds the delivery writes its end
    }
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{line(3, "stage=begin result=pending"),
                                        line(3, "stage=preflight phase=route carrier=clipboard fallback=strict result=selected"),
                                        line(3, "stage=terminal result=text_committed_enter_unconfirmed"),
                                        line(4, "stage=begin result=pending"), line(4, "stage=terminal result=aborted")}));
}

TEST(FinalDeliveryTrace, ResultNames) {
    const std::pair<std::optional<AppErrorKind>, const char*> terminal[] = {
        {std::nullopt, "dispatch_completed"},
        {AppErrorKind::injection_target_unavailable, "target_unavailable"},
        {AppErrorKind::injection, "safe_failure"},
        {AppErrorKind::injection_ambiguous, "dispatch_ambiguous"},
        {AppErrorKind::injection_committed, "text_committed_enter_unconfirmed"},
        {AppErrorKind::user_facing, "safe_failure"},
        {AppErrorKind::internal, "safe_failure"},
    };
    // user_facing and internal reach the default branch. The last check below shows that retryable
    // outranks an attempt count already at the maximum.
    for (const auto& [kind, name] : terminal) EXPECT_EQ(terminal_result(kind), name);
    EXPECT_EQ(reacquire_result(1, false), "not_retryable");
    EXPECT_EQ(reacquire_result(2, false), "not_retryable");
    EXPECT_EQ(reacquire_result(3, false), "exhausted");
    EXPECT_EQ(reacquire_result(3, true), "retry");
}

}  // namespace
}  // namespace vk::input
