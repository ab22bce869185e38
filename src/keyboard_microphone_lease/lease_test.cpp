/*
 * Tests the lease against a simulated installed world. The cases are one holder per process with
 * the data folder made on first use, refusal while a forked child holds the lock file, and setup
 * errors that carry the owner label and the cause. ForeignHolder's constructor waits on a pipe
 * until the child reports its lock, so the parent never races the child's lock attempt.
 */
#include "keyboard_microphone_lease/lease.hpp"

#include "platform/sim/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace vk::keyboard_microphone_lease {
namespace {

using platform::sim::testing::InstalledWorld;

// IN_USE filled in with the OWNER_WIFI_TEST label, which is the refusal expected both within this
// process and from another one.
const error::AppError IN_USE_TEST = error::AppError::audio("Wi-Fi 键盘麦克风测试 无法开始：另一 Vellumkey 进程正在使用键盘麦克风");

// A child process that holds the lock on `path` until it is killed.
class ForeignHolder {
public:
    explicit ForeignHolder(const std::filesystem::path& path) {
        // The pipe lets the parent block until the child has tried to take the lock.
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        m_pid = ::fork();
        // Child branch: opens or creates the file and tries a non-blocking exclusive flock,
        // reporting '1' or '0'.
        if (m_pid == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
            const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const char byte = locked ? '1' : '0';
            (void)::write(ready[1], &byte, 1);
            // The child pauses forever so its lock lasts until it is killed; it never returns into
            // test code.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child writes its single byte.
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // '0' would mean the child could not lock, and the test's refusal check would then be
        // meaningless.
        EXPECT_EQ(byte, '1');
    }
    void kill() {
        // m_pid is -1 after a failed fork or an earlier kill, so killing twice is harmless.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    // Runs even when an assertion leaves the test early, so no child outlives it.
    ~ForeignHolder() { kill(); }

private:
    pid_t m_pid = -1;
};

TEST(KeyboardMicrophoneLease, OneHolderPerProcessAndTheFolderIsMadeOnFirstUse) {
    InstalledWorld world;
    const auto path = default_lease_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, world.home() / "Library/Application Support/Vellumkey/keyboard-microphone.v1.lock");
    // The folder must not exist yet, so the first acquire proves it creates it.
    EXPECT_FALSE(std::filesystem::exists(path->parent_path()));

    auto first = KeyboardMicrophoneLease::try_acquire(OWNER_WIFI_RECORDING);
    ASSERT_TRUE(first) << first.error().debug_text();
    EXPECT_TRUE(std::filesystem::exists(*path));
    EXPECT_TRUE(held_in_process(*path));

    // Refused by the in-process set, since this process already holds the path.
    auto second = KeyboardMicrophoneLease::try_acquire(OWNER_WIFI_TEST);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), IN_USE_TEST);
    EXPECT_TRUE(held_in_process(*path)) << "the first lease stays";

    // A moved lease is still the one lease; dropping it frees the microphone at once.
    std::optional<KeyboardMicrophoneLease> moved(std::move(*first));
    // Assigning an error destroys the moved-from lease; the path stays held, which shows a
    // moved-from lease releases nothing.
    first = std::unexpected(error::AppError::internal("moved out"));
    EXPECT_TRUE(held_in_process(*path));
    // Destroying the moved lease releases it at once, and the next acquire succeeds.
    moved.reset();
    EXPECT_FALSE(held_in_process(*path));
    auto again = KeyboardMicrophoneLease::try_acquire(OWNER_WIFI_TEST);
    EXPECT_TRUE(again);
}

TEST(KeyboardMicrophoneLease, AnotherProcessHoldingItFailsAtOnceUntilItIsKilled) {
    InstalledWorld world;
    const auto path = *default_lease_path();
    // The parent folder must exist before the child's open can create the file.
    std::filesystem::create_directories(path.parent_path());
    ForeignHolder holder(path);

    auto refused = KeyboardMicrophoneLease::try_acquire(OWNER_WIFI_TEST);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IN_USE_TEST);
    // The refusal came after the insert, so the path must have been handed back.
    EXPECT_FALSE(held_in_process(path)) << "a refusal leaves the in-process set clean";

    // The system drops a process's lock when it ends.
    holder.kill();
    auto taken = KeyboardMicrophoneLease::try_acquire(OWNER_WIFI_TEST);
    EXPECT_TRUE(taken) << "a killed holder loses its lock";
}

TEST(KeyboardMicrophoneLease, SetupFailuresNameTheOwnerAndTheCause) {
    // An empty path gives the locate error with the missing data folder as its cause.
    EXPECT_EQ(KeyboardMicrophoneLease::try_acquire_at(OWNER_BLUETOOTH_PROBE, {}).error(),
              error::AppError::audio("蓝牙键盘麦克风测试 无法定位跨进程键盘麦克风租约: user-local data directory is unavailable"));
    // A bare file name has no parent, so the path is refused before anything is created.
    EXPECT_EQ(KeyboardMicrophoneLease::try_acquire_at(OWNER_BLUETOOTH_RECORDING, "lonely.lock").error(),
              error::AppError::audio("蓝牙键盘麦克风录音 无法建立跨进程键盘麦克风租约: lease path has no parent"));
    platform::sim::testing::TempDir dir;
    platform::sim::testing::write_file(dir / "file", "x");
    // A regular file in the middle of the path makes folder creation fail; only the prefix is
    // checked, since the cause text comes from the file-system layer.
    auto blocked = KeyboardMicrophoneLease::try_acquire_at(OWNER_WIFI_RECORDING, dir / "file" / "sub" / "m.lock");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().technical_text().starts_with("Wi-Fi 键盘麦克风录音 无法建立跨进程键盘麦克风租约: "))
        << blocked.error().technical_text();
    EXPECT_FALSE(held_in_process(dir / "file" / "sub" / "m.lock"));
}

}  // namespace
}  // namespace vk::keyboard_microphone_lease
