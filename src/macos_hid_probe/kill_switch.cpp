/*
 * Holds a Linux process descriptor for one child, so that signals reach that exact process and
 * never a later one that reuses its id. Without the pidfd system calls, the switch stays invalid
 * and kill does nothing. A move hands the descriptor over and leaves -1 behind.
 */
#include "macos_hid_probe/kill_switch.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace vk::macos_hid_probe {

KillSwitch::KillSwitch(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    // A failed open leaves m_pidfd at -1, so valid() is false and kill() is a no-op.
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        m_pidfd = static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
}

KillSwitch::~KillSwitch() {
    if (m_pidfd >= 0) ::close(m_pidfd);
}

KillSwitch::KillSwitch(KillSwitch&& other) noexcept : m_pidfd(std::exchange(other.m_pidfd, -1)) {}

KillSwitch& KillSwitch::operator=(KillSwitch&& other) noexcept {
    if (this != &other) {
        if (m_pidfd >= 0) ::close(m_pidfd);
        m_pidfd = std::exchange(other.m_pidfd, -1);
    }
    return *this;
}

void KillSwitch::kill(int signal) const {
#ifdef SYS_pidfd_send_signal
    if (m_pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0);
#else
    (void)signal;
#endif
}

}  // namespace vk::macos_hid_probe
