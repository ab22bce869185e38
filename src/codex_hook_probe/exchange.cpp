/*
 * Sends the three JSON-RPC request lines to a running child and reads its output until one line is
 * the hooks/list answer. Both pipe ends are used through close-on-exec, non-blocking duplicates
 * wrapped in asio stream descriptors, so every wait is an asynchronous wait on the caller's
 * executor, and an abort closes only the duplicates. write_all writes with SIGPIPE held off and
 * waits for writability on EAGAIN. The read loop then splits the output into lines and tests each
 * one with hooks_list_response, including the unterminated remainder at end of stream. Every byte
 * read counts against MAX_RESPONSE_BYTES.
 */
#include "codex_hook_probe/exchange.hpp"

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "codex_hook_probe/hooks_list.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vk::codex_hook_probe {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Failure = std::unexpected<std::string>;

// Builds the error texts callers compare against, for example "Broken pipe (os error 32)" for
// EPIPE in the tests.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A close-on-exec, non-blocking copy of one of the child's pipe ends.
Result<int, std::string> nonblocking_copy(int fd) {
    // F_DUPFD_CLOEXEC sets close-on-exec atomically with the duplication, so processes spawned
    // later do not inherit the copy. Closing the copy when its Descriptor is destroyed leaves the
    // child's own descriptor open.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Failure(os_error_text(errno));
    // Non-blocking mode makes read and write return EAGAIN instead of stalling the executor
    // thread, and the loops below rely on that to decide when to wait.
    const int flags = ::fcntl(copy, F_GETFL);
    if (flags < 0 || ::fcntl(copy, F_SETFL, flags | O_NONBLOCK) < 0) {
        // errno is saved first because close could overwrite it.
        const int err = errno;
        ::close(copy);
        return Failure(os_error_text(err));
    }
    // The caller owns the returned descriptor and must close it.
    return copy;
}

// write(2) with SIGPIPE blocked on this thread; a SIGPIPE the call raised is
// taken before the mask is restored, so a closed pipe is only EPIPE.
ssize_t write_without_sigpipe(int fd, std::string_view bytes, int& err) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    // With SIGPIPE blocked, a write to a pipe whose reader is gone leaves the signal pending
    // instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so it is left pending rather
    // than consumed below.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    // errno is captured here, before sigtimedwait can change it.
    err = n < 0 ? errno : 0;
    if (err == EPIPE && !already_pending) {
        // A zero timeout makes sigtimedwait only take the pending SIGPIPE this write raised, so
        // restoring the old mask on the next step does not deliver it.
        const timespec no_wait{};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return n;
}

// Waits until the descriptor is ready. An abort of the task stays an abort.
asio::awaitable<Result<void, std::string>> ready(Descriptor& d, Descriptor::wait_type type) {
    boost::system::error_code ec;
    co_await d.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is rethrown, not turned into a Failure, so an aborted task reports an abort;
    // CanBeAbandonedWhileTheChildIsSilent checks this.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Failure(ec.message());
    co_return Result<void, std::string>{};
}

// Partial writes shrink the view and the loop continues. EAGAIN waits for writability and retries.
// Any other error, EPIPE included, ends the exchange with that system error's text.
asio::awaitable<Result<void, std::string>> write_all(Descriptor& input, std::string_view bytes) {
    while (!bytes.empty()) {
        int err = 0;
        const ssize_t n = write_without_sigpipe(input.native_handle(), bytes, err);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A zero-byte write of a non-empty buffer is treated as failure so the loop cannot spin.
        if (n == 0) co_return Failure("failed to write whole buffer");
        if (err != EAGAIN && err != EWOULDBLOCK) co_return Failure(os_error_text(err));
        Result<void, std::string> writable = co_await ready(input, Descriptor::wait_write);
        if (!writable) co_return writable;
    }
    co_return Result<void, std::string>{};
}

std::string compact_line(const json::Object& message) {
    std::string line = json::write(json::Value(message));
    // The line feed is the message delimiter the peer reads by.
    line.push_back('\n');
    return line;
}

}  // namespace

// Any invalid UTF-8 in the folder becomes U+FFFD through decode_utf8_lossy, as the exchange test's
// "proj\xff" folder shows.
std::string hooks_list_request_lines(const std::filesystem::path& folder, const ClientInfo& client) {
    const json::Object initialize{
        {"id", 1},
        {"jsonrpc", "2.0"},
        {"method", "initialize"},
        {"params",
         json::Object{{"clientInfo",
                       json::Object{{"name", "vellumkey"}, {"title", "Vellumkey"}, {"version", client.version}}}}},
    };
    // "initialized" is a notification without an id, so no reply is expected for it.
    const json::Object initialized{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::Object{}}};
    const json::Object hooks_list{
        {"id", 2},
        {"jsonrpc", "2.0"},
        {"method", "hooks/list"},
        {"params", json::Object{{"cwds", json::Array{text::decode_utf8_lossy(folder.native())}}}},
    };
    // All three go out in one buffer without waiting for the initialize reply. That reply carries
    // id 1, and the reader skips it.
    return compact_line(initialize) + compact_line(initialized) + compact_line(hooks_list);
}

async::Task<Result<json::Value, std::string>> query_hooks_command(process::Child& child, std::filesystem::path folder,
                                                                 ClientInfo client) {
    // Both pipes are checked before anything is duplicated. stdin is checked first, so a child
    // with neither pipe reports STDIN_UNAVAILABLE.
    if (child.stdin_fd() < 0) co_return Failure(std::string(STDIN_UNAVAILABLE));
    if (child.stdout_fd() < 0) co_return Failure(std::string(STDOUT_UNAVAILABLE));
    Result<int, std::string> input_fd = nonblocking_copy(child.stdin_fd());
    if (!input_fd) co_return Failure(std::move(input_fd.error()));
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The Descriptor owns the copy from here on, so every later early return closes it.
    Descriptor input(executor, *input_fd);
    Result<int, std::string> output_fd = nonblocking_copy(child.stdout_fd());
    if (!output_fd) co_return Failure(std::move(output_fd.error()));
    Descriptor output(executor, *output_fd);

    // The whole request is written before any reading starts.
    Result<void, std::string> written = co_await write_all(input, hooks_list_request_lines(folder, client));
    if (!written) co_return Failure(std::move(written.error()));

    // The array holds one read's bytes, and `line` carries an unfinished line across reads.
    std::array<char, READ_PIECE_BYTES> piece{};
    std::size_t total = 0;
    std::string line;
    for (;;) {
        const ssize_t n = ::read(output.native_handle(), piece.data(), piece.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) co_return Failure(os_error_text(err));
            Result<void, std::string> readable = co_await ready(output, Descriptor::wait_read);
            if (!readable) co_return Failure(std::move(readable.error()));
            continue;
        }
        // End of stream: the unterminated remainder is the last candidate. This is how an answer
        // without a final line feed is still accepted. An empty remainder fails to parse and gives
        // CLOSED_BEFORE_RESPONSE.
        if (n == 0) {
            std::optional<json::Value> last = hooks_list_response(line);
            if (last) co_return std::move(*last);
            co_return Failure(std::string(CLOSED_BEFORE_RESPONSE));
        }
        // The cap applies to the whole piece before any of its lines is looked at.
        total += static_cast<std::size_t>(n);
        // `total` sums every byte read, skipped lines included. With 2 MiB minus the answer's
        // length of filler plus the answer, total equals the cap and passes. One more filler byte
        // reaches 2097153 and fails.
        if (total > MAX_RESPONSE_BYTES) co_return Failure(std::string(RESPONSE_TOO_LARGE));
        std::string_view rest(piece.data(), static_cast<std::size_t>(n));
        // Each complete line keeps its '\n' and is prefixed by any carried remainder. Returning at
        // the first match means output a grandchild keeps open is never waited on.
        for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            line.append(rest.substr(0, end + 1));
            rest.remove_prefix(end + 1);
            std::optional<json::Value> response = hooks_list_response(line);
            if (response) co_return std::move(*response);
            line.clear();
        }
        // The unterminated tail waits for the next read.
        line.append(rest);
    }
}

}  // namespace vk::codex_hook_probe
