#pragma once
// The pages' write_diagnostic_log command, argument "message" (a string).
// It answers null at once: the message, with CR and LF escaped, is stamped and
// handed to the ordered background writer, so a folder lock held by another
// process never stalls the main thread. A missing or non-string argument is
// answered with the shell's argument error.
//
// Until the command dispatcher exists, the shell's invoke handler calls
// dispatch_diagnostic_command() and stops when it answers true.

#include "bounded_log/diagnostic.hpp"
#include "shell/shell.hpp"

#include <string_view>

namespace vk::bounded_log {

inline constexpr std::string_view WRITE_DIAGNOSTIC_LOG_COMMAND = "write_diagnostic_log";

// Answers `invoke` (which must be the write_diagnostic_log command).
void handle_write_diagnostic_log(shell::Invoke& invoke, DiagnosticLineQueue& queue);

// True, after answering, when `invoke` is write_diagnostic_log; false leaves it alone.
bool dispatch_diagnostic_command(shell::Invoke& invoke, DiagnosticLineQueue& queue);
bool dispatch_diagnostic_command(shell::Invoke& invoke);  // the process's queue

}  // namespace vk::bounded_log
