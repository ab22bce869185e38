#pragma once
// The parent's side of the isolated clipboard read: start the program's own
// executable in the reader mode, wait for it under a deadline and a
// cancellation flag (polled every 10 ms), kill and reap it when needed, and
// validate its reply byte by byte. However the child behaves, the wait is
// bounded and no child outlives the call unreaped: a child that cannot be
// confirmed reaped by its start + 3.75 s ends the whole program.
//
// Blocks the calling thread (a blocking worker); one extra thread per read
// drains the child's standard output.

#include "base/process/process.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vk::clipboard_reader_helper {

inline constexpr const char* STDOUT_THREAD_NAME = "clipboard-reader-helper-stdout";

// What the output thread hands over: the bytes read, or the error text.
using OutputResult = Result<std::string, std::string>;

// The child to start and how its status is asked: the running executable and
// the non-blocking wait unless set (tests run other programs in its place).
struct ReaderProgram {
    std::optional<std::filesystem::path> executable;
    std::function<Result<std::optional<process::ExitStatus>>(process::Child&)> status_query;
};

// The required text; a pasteboard without text is "clipboard text was not available".
[[nodiscard]] Result<std::string, std::string> read_clipboard_text_isolated_with_cancel(
    time::Duration deadline, const std::atomic<bool>& cancelled, time::Clock& clock = time::system_clock(),
    const ReaderProgram& program = {});
// None for a pasteboard without text.
[[nodiscard]] Result<std::optional<std::string>, std::string> read_optional_clipboard_text_isolated_with_cancel(
    time::Duration deadline, const std::atomic<bool>& cancelled, time::Clock& clock = time::system_clock(),
    const ReaderProgram& program = {});

// Everything up to the reply limit; one byte more is an error. Closes `fd`.
[[nodiscard]] OutputResult read_bounded_helper_output(int fd);

// Closes the child's standard input, kills it and polls every 10 ms until it
// is reaped; past start + 3.75 s it logs the failure and aborts the program.
void terminate_and_reap(process::Child& child, time::Instant start, time::Clock& clock = time::system_clock(),
                        const ReaderProgram& program = {});

}  // namespace vk::clipboard_reader_helper
