/*
 * Runs the isolated clipboard read from the parent's side. read_isolated spawns the executable
 * with READER_FLAG, a piped stdin and stdout, and the pasteboard's child environment. It hands a
 * duplicate of the stdout descriptor to its own thread, which drains it through
 * read_bounded_helper_output and sends the result over a oneshot. It then polls the child's status
 * until the child exits, the deadline passes or `cancelled` is set. On exit it collects the
 * drained bytes and decodes them; on cancellation, timeout or a failed status query it goes
 * through terminate_and_reap. The two public reads differ only in how a pasteboard without text is
 * reported.
 */
#include "clipboard_reader_helper/reader.hpp"

#include "base/async/oneshot.hpp"
#include "base/log/log.hpp"
#include "base/thread/thread.hpp"
#include "clipboard_reader_helper/protocol.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "platform/process_info.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vk::clipboard_reader_helper {

namespace {

using namespace std::chrono_literals;

// Sets both how soon a cancellation or a deadline is noticed in the wait loop and the spacing of
// status queries while reaping.
constexpr time::Duration POLL_INTERVAL = 10ms;
// How long the parent waits, measured on the caller's clock, for the output thread's result once
// the child has exited or been killed.
constexpr time::Duration OUTPUT_DRAIN = 500ms;
// The child's own absolute watchdog plus the time its end may take.
constexpr time::Duration REAP_BOUNDARY = 3000ms + 750ms;

// Waits up to OUTPUT_DRAIN on `clock` for the output thread's one result;
// none when nothing came in time.
std::optional<OutputResult> receive_output(async::OneshotReceiver<OutputResult>& output, time::Clock& clock) {
    // Each attempt blocks for up to 1 ms of real time whatever `clock` is, while the cutoff is
    // measured on `clock`. A clock that runs slow therefore allows more real attempts before none
    // is returned.
    const time::Instant deadline = clock.now() + OUTPUT_DRAIN;
    time::Clock& real = time::system_clock();
    for (;;) {
        // The thread normally answers within microseconds of the child's end.
        auto result = output.blocking_recv_until(real, real.now() + 1ms);
        if (result) return std::move(*result);
        const time::Instant now = clock.now();
        if (now >= deadline) return std::nullopt;
        clock.sleep_until(std::min(deadline, now + 1ms));
    }
}

// Renders an optional as Some("text") or None, the form that the abort log line and its death test
// match.
std::string debug_form(const std::optional<std::string>& error) {
    return error ? "Some(\"" + *error + "\")" : std::string("None");
}

// The exit code comes first, then the terminating signal; a child ended by signal 9 reads as
// "signal 9".
std::string status_text(const process::ExitStatus& status) {
    if (status.code) return std::to_string(*status.code);
    if (status.signal) return "signal " + std::to_string(*status.signal);
    return "unknown";
}

// The running read: the child, its output thread and the instants the waits count from.
struct RunningRead {
    // Moved in from the spawn; terminate_and_reap closes its stdin and kills it.
    process::Child child;
    async::OneshotReceiver<OutputResult> output;
    // Empty until the output thread has started, then replaced by that thread; its body ends once
    // the pipe reaches its end.
    thread::Thread output_thread;
    // Taken right after the spawn. REAP_BOUNDARY counts from here, not from the start of the wait
    // loop.
    time::Instant start;
};

// Kills and reaps the child first, so the child no longer holds the pipe open and the output
// thread can finish. It then gives the thread OUTPUT_DRAIN to do so. A missing result is appended
// to `message` instead of replacing it, so the cause stays first.
std::string terminate_reader_child(RunningRead& read, std::string message, time::Clock& clock,
                                   const ReaderProgram& program) {
    terminate_and_reap(read.child, read.start, clock, program);
    if (!receive_output(read.output, clock)) message += "; stdout reader did not drain: the output result did not arrive";
    return message;
}

// A ReaderProgram hook replaces the non-blocking try_wait; the death test uses it to report a
// child that never ends.
Result<std::optional<process::ExitStatus>> query_status(process::Child& child, const ReaderProgram& program) {
    if (program.status_query) return program.status_query(child);
    return child.try_wait();
}

Result<std::optional<std::string>, std::string> read_isolated(time::Duration deadline,
                                                              const std::atomic<bool>& cancelled, time::Clock& clock,
                                                              const ReaderProgram& program) {
    // A zero or negative deadline fails before any executable is resolved or spawned.
    if (deadline <= time::Duration::zero()) return fail(std::string("clipboard helper deadline must be non-zero"));
    std::filesystem::path executable;
    if (program.executable) {
        executable = *program.executable;
    } else {
        auto found = platform::current_executable();
        if (!found) return fail(std::string("could not resolve the Vellumkey executable for clipboard helper"));
        executable = std::move(*found);
    }

    process::Command command;
    command.program = executable;
    command.args = {std::string(READER_FLAG)};
    // Only with an installed platform does the child get the pasteboard's child environment
    // entries.
    if (platform::installed()) {
        for (auto& [name, value] : platform::pasteboard().child_environment()) command.env.emplace_back(name, value);
    }
    // The piped stdin is what the child's parent watchdog watches: once the parent closes it or is
    // gone, the child exits with 75.
    command.stdin_mode = process::StdinMode::pipe;
    command.stdout_to = process::OutputTo::pipe();
    // stderr is discarded, so the reply on stdout is the only output the parent reads.
    command.stderr_to = process::OutputTo::null();
    auto spawned = process::Child::spawn(command);
    if (!spawned) return fail("could not start isolated clipboard reader: " + spawned.error().text);

    auto [output_tx, output_rx] = async::oneshot<OutputResult>();
    RunningRead read{std::move(*spawned), std::move(output_rx), {}, clock.now()};
    // The output thread owns its own descriptor of the pipe, so the child's
    // handle may close its copy at any time.
    const int stdout_fd = read.child.stdout_fd() < 0 ? -1 : ::fcntl(read.child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
    // A missing pipe (a descriptor below zero) and a failed duplication both land here. The child
    // is already running, so it is reaped before the error returns.
    if (stdout_fd < 0) {
        terminate_and_reap(read.child, read.start, clock, program);
        return fail(std::string("isolated clipboard reader stdout was not piped"));
    }
    // The thread owns the duplicated descriptor, which read_bounded_helper_output closes, and the
    // sender; the result of the send is ignored.
    auto thread = thread::Thread::spawn(STDOUT_THREAD_NAME, {}, [stdout_fd, tx = std::move(output_tx)]() mutable {
        (void)std::move(tx).send(read_bounded_helper_output(stdout_fd));
    });
    // The duplicate is closed by hand here, because no thread took ownership of it.
    if (!thread) {
        ::close(stdout_fd);
        terminate_and_reap(read.child, read.start, clock, program);
        return fail("could not start isolated clipboard reader output task: " + thread.error().text);
    }
    read.output_thread = std::move(*thread);

    // The deadline counts from after the spawn and the thread start, so their cost does not eat
    // into it.
    const time::Instant wait_start = clock.now();
    for (;;) {
        // Cancellation is checked before the deadline and before each status query, so a flag set
        // during a sleep is seen on the next pass.
        if (cancelled.load(std::memory_order_acquire)) {
            return fail(terminate_reader_child(read, "isolated clipboard read was cancelled", clock, program));
        }
        const time::Instant now = clock.now();
        if (now - wait_start >= deadline) {
            return fail(terminate_reader_child(read, "isolated clipboard read timed out", clock, program));
        }
        auto status = query_status(read.child, program);
        if (!status) {
            return fail(terminate_reader_child(
                read, "could not query isolated clipboard reader status: " + status.error().text, clock, program));
        }
        if (!*status) {
            // Sleeps at most for the time left. With a 150 ms deadline and 145 ms gone it sleeps 5
            // ms, so the timeout fires on the deadline and not up to 10 ms after it.
            clock.sleep_for(std::min(POLL_INTERVAL, deadline - (now - wait_start)));
            continue;
        }
        // The child has exited, so the output is collected only now. A thread that has not
        // finished within OUTPUT_DRAIN fails the read without a further kill.
        auto output = receive_output(read.output, clock);
        if (!output) {
            return fail(std::string("isolated clipboard reader output did not finish: the output result did not arrive"));
        }
        // A read error from the output thread, including an over-limit reply, takes precedence
        // over the exit status.
        if (!*output) return fail(std::move(output->error()));
        // A nonzero exit fails the read even after a well-formed reply: a complete text reply
        // followed by exit 74 yields "exited with status 74".
        if (!(*status)->success()) {
            return fail("isolated clipboard reader exited with status " + status_text(**status));
        }
        return decode_response(**output);
    }
}

}  // namespace

// Turns the optional text into a required one: a "no text" reply becomes an error, while an empty
// string still passes as a text.
Result<std::string, std::string> read_clipboard_text_isolated_with_cancel(time::Duration deadline,
                                                                        const std::atomic<bool>& cancelled,
                                                                        time::Clock& clock,
                                                                        const ReaderProgram& program) {
    auto text = VK_TRY(read_isolated(deadline, cancelled, clock, program));
    if (!text) return fail(std::string("clipboard text was not available"));
    return std::move(*text);
}

Result<std::optional<std::string>, std::string> read_optional_clipboard_text_isolated_with_cancel(
    time::Duration deadline, const std::atomic<bool>& cancelled, time::Clock& clock, const ReaderProgram& program) {
    return read_isolated(deadline, cancelled, clock, program);
}

// Reads through a 64 KiB buffer until end of file and never asks for more than one byte past
// REPLY_LIMIT. A child that writes without end is therefore cut off with at most REPLY_LIMIT + 1
// bytes held.
OutputResult read_bounded_helper_output(int fd) {
    std::string bytes;
    char buffer[64 * 1024];
    OutputResult result;
    for (;;) {
        // room never reaches zero: once the bytes exceed REPLY_LIMIT the loop breaks, so when
        // bytes.size() equals REPLY_LIMIT, room is exactly 1.
        const std::size_t room = REPLY_LIMIT + 1 - bytes.size();
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The pipe may be non-blocking; wait for bytes or its end.
            pollfd ready{fd, POLLIN, 0};
            (void)::poll(&ready, 1, -1);
            continue;
        }
        if (n < 0) {
            result = fail("could not read isolated clipboard reader response: " + std::string(std::strerror(errno)));
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The size is checked before end of file is handled, so one byte over the limit is refused
        // even when it is the last byte the child writes.
        if (bytes.size() > REPLY_LIMIT) {
            result = fail(std::string("isolated clipboard reader response exceeded limit"));
            break;
        }
        // A zero-byte read is the pipe's end, reached once every writer has closed it.
        if (n == 0) {
            result = std::move(bytes);
            break;
        }
    }
    ::close(fd);
    // The descriptor is closed on every path, which is why the caller hands over a duplicate and
    // not the child's own copy.
    return result;
}

void terminate_and_reap(process::Child& child, time::Instant start, time::Clock& clock, const ReaderProgram& program) {
    child.close_stdin();
    std::optional<std::string> kill_error;
    if (auto killed = child.kill(); !killed) kill_error = killed.error().text;
    std::optional<std::string> status_error;
    const time::Instant boundary = start + REAP_BOUNDARY;
    for (;;) {
        auto status = query_status(child, program);
        // Only a returned exit status ends the loop. A query error is recorded for the log and
        // retried, like a child that is still running.
        if (status && *status) return;
        if (!status) status_error = status.error().text;
        const time::Instant now = clock.now();
        if (now >= boundary) break;
        clock.sleep_until(std::min(boundary, now + POLL_INTERVAL));
    }
    VK_LOG_ERROR(
        "Clipboard reader helper could not be confirmed exited and reaped before its absolute boundary "
        "(kill_error={}, status_query_error={})",
        debug_form(kill_error), debug_form(status_error));
    // Flushed by hand because the abort that follows runs no normal shutdown, and the log line
    // would otherwise be lost.
    log::flush();
    // No caller may go on while such a child may still be running.
    std::abort();
}

}  // namespace vk::clipboard_reader_helper
