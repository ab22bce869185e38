#include "base/process/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vk::process {

namespace {

using namespace std::chrono_literals;

// With the manual clock the wait re-reads the clock after each slice.
constexpr auto INPUT_MANUAL_SLICE = 2ms;

int poll_timeout_ms(time::Clock& clock, time::Instant deadline) {
    const time::Duration remaining = deadline - clock.now();
    if (remaining <= time::Duration::zero()) return 0;
    const time::Duration slice = clock.as_manual() != nullptr ? time::Duration(INPUT_MANUAL_SLICE) : remaining;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

}  // namespace

Result<void> write_stdin(Child& child, std::string_view bytes, time::Clock& clock, time::Instant deadline) {
    const int fd = child.stdin_fd();
    if (fd < 0) return std::unexpected(vk::Error{"invalid_input", "standard input is not piped"});
    // Only this end turns non-blocking (the child's end is its own open file),
    // so a child that does not read cannot hold the write past the deadline.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // SIGPIPE stays blocked in this thread during the write; one raised by it
    // is taken back before the mask is restored.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous_mask;
    (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

    Result<void> outcome{};
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            const int timeout = poll_timeout_ms(clock, deadline);
            if (timeout == 0 && clock.now() >= deadline) {
                outcome = std::unexpected(vk::Error{"timed_out", "standard input: the child did not read in time"});
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, timeout);
            continue;
        }
        if (err == EPIPE && !pending_before) {
            const timespec no_wait{};
            (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
        }
        char buffer[256];
        outcome = std::unexpected(vk::Error{"io", std::string("standard input: ") + strerror_r(err, buffer, sizeof(buffer))});
        break;
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    child.close_stdin();
    return outcome;
}

}  // namespace vk::process
