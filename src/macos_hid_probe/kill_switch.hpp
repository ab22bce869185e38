#pragma once
// Kills one child from any thread while its handle is busy elsewhere (a
// collect on a blocking worker). It holds a process descriptor of its own,
// opened while the child cannot have been reaped yet, so a child reaped
// meanwhile is never mistaken for a new process with the same id.

#include <sys/types.h>

#include <csignal>

namespace vk::macos_hid_probe {

class KillSwitch {
public:
    KillSwitch() = default;
    // `pid`: a child of this process that nobody has waited for yet.
    explicit KillSwitch(pid_t pid);
    ~KillSwitch();
    KillSwitch(KillSwitch&& other) noexcept;
    KillSwitch& operator=(KillSwitch&& other) noexcept;
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;

    [[nodiscard]] bool valid() const { return m_pidfd >= 0; }
    // Errors (the child is gone already) are ignored.
    void kill(int signal = SIGKILL) const;

private:
    int m_pidfd = -1;
};

}  // namespace vk::macos_hid_probe
