#pragma once
// The process's fault hook. A fault is an exception that escaped a task, a
// blocking job, a main-thread job or a thread, or a fatal start-up failure.
// Each one leaves one diagnostic line
//     "Vellumkey internal fault (panic): " + description + " at " + location
// and, when the logger takes Error records, the same text after "💥 " in
// "app.log". The location is "file:line:column" where the program knows it
// (its own fatal faults); for an escaped exception it names where it was caught.

#include <source_location>
#include <string>
#include <string_view>

namespace vk::app {

inline constexpr std::string_view FAULT_LABEL = "Vellumkey internal fault (panic): ";
inline constexpr std::string_view FAULT_LOG_PREFIX = "💥 ";
// The exit code of a process that ends with a fault.
inline constexpr int FAULT_EXIT_CODE = 101;

[[nodiscard]] std::string location_text(const std::source_location& where);
// FAULT_LABEL + description + " at " + location.
[[nodiscard]] std::string fault_text(std::string_view description, std::string_view location);

// Writes the diagnostic line and the Error record of one fault.
void report_fault(std::string_view description, std::string_view location);

// Replaces the default fault report: faults of the async runtime and of
// threads (through the terminate handler) are reported here. Installing twice
// is harmless.
void install_panic_hook();

// Reports `message` as a fault at the caller's location, flushes the logs and
// ends the process with FAULT_EXIT_CODE.
[[noreturn]] void fatal_fault(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace vk::app
