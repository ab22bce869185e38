/*
 * Builds fault reports, writes them, and ends the process after a fatal one. fault_text joins
 * FAULT_LABEL, the description, " at " and the location. report_fault writes that text as a
 * diagnostic line and, when error records are enabled, as an error record after FAULT_LOG_PREFIX.
 * install_panic_hook sends async runtime faults to report_fault and makes on_terminate the
 * terminate handler; on_terminate and fatal_fault both end through end_with_fault.
 */
#include "app/fault_hook.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vk::app {

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

std::string fault_text(std::string_view description, std::string_view location) {
    std::string text(FAULT_LABEL);
    text.append(description).append(" at ").append(location);
    return text;
}

void report_fault(std::string_view description, std::string_view location) {
    const std::string text = fault_text(description, location);
    bounded_log::write_diagnostic_line(text);
    if (log::enabled(log::Level::error)) log::write(log::Level::error, std::string(FAULT_LOG_PREFIX) + text);
}

namespace {

// Every buffer is flushed first because _Exit runs no atexit handlers or static destructors and
// would drop unwritten output.
[[noreturn]] void end_with_fault() {
    bounded_log::flush_diagnostic_lines();
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(FAULT_EXIT_CODE);
}

[[noreturn]] void on_terminate() {
    // A fault while this thread reports one (the log itself failing, say) ends
    // the process at once, instead of being reported again until the stack
    // runs out.
    thread_local bool reporting = false;
    if (reporting) std::_Exit(FAULT_EXIT_CODE);
    reporting = true;
    // A non-null exception means terminate came from an uncaught exception; otherwise it was
    // called directly.
    if (auto e = std::current_exception()) {
        report_fault(async::describe_exception(e), "an uncaught exception (thread entry)");
    } else {
        report_fault("terminate called without an active exception", "std::terminate");
    }
    end_with_fault();
}

}  // namespace

void install_panic_hook() {
    async::set_fault_hook([](const async::Fault& fault) {
        // For an origin of "task" the location reads "a task (caught at its entry)".
        report_fault(fault.what, std::string("a ") + std::string(fault.origin) + " (caught at its entry)");
    });
    std::set_terminate(on_terminate);
}

void fatal_fault(std::string_view message, std::source_location where) {
    report_fault(message, location_text(where));
    end_with_fault();
}

}  // namespace vk::app
