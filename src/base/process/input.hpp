#pragma once
// A child's standard input fed from memory.

#include "base/process/process.hpp"

#include <string_view>

namespace vk::process {

// Writes all of `bytes` to the child's piped standard input, waiting while it
// does not read, until the deadline; then closes standard input whatever
// happened. A child that closed its end first fails it with the system's
// "Broken pipe" and raises no SIGPIPE in this process. Errors: code
// "invalid_input" when standard input is not piped, "timed_out".
Result<void> write_stdin(Child& child, std::string_view bytes, time::Clock& clock, time::Instant deadline);

}  // namespace vk::process
