// Two real processes sharing one log folder.

#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/time/manual_clock.hpp"
#include "bounded_log/diagnostic.hpp"
#include "bounded_log/test_support.hpp"
#include "bounded_log/writer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

namespace vk::bounded_log {
namespace {

using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

// The path of the helper executable comes from a build definition.
const std::filesystem::path HELPER = VK_BOUNDED_LOG_TEST_HELPER;

process::Child spawn_helper(std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = HELPER;
    cmd.args = std::move(args);
    // The stdin pipe lets the test choose when a helper starts or lets go of its lock.
    cmd.stdin_mode = process::StdinMode::pipe;
    auto child = process::Child::spawn(cmd);
    // Without the helper the test cannot run, so a spawn failure becomes an exception.
    if (!child) throw std::runtime_error(child.error().text);
    return std::move(*child);
}

TEST(BoundedLogProcesses, TwoProcessesAppendingAndRotatingLoseAndInterleaveNothing) {
    TempDir dir;
    constexpr int COUNT = 1500;
    // 8 KiB files, 64 of them: room for everything both write, so every
    // record must still be there after dozens of rotations.
    std::vector<process::Child> writers;
    for (const char* tag : {"alpha", "beta"}) {
        // Each helper appends COUNT records to race.log under an 8192-byte cap with up to 64
        // files.
        writers.push_back(spawn_helper({"append", dir.path().string(), tag, std::to_string(COUNT), "8192", "64"}));
    }
    for (auto& w : writers) {
        // Both helpers wait for this single byte, so they begin appending at nearly the same
        // moment.
        ASSERT_EQ(::write(w.stdin_fd(), "g", 1), 1);  // start both at once
        w.close_stdin();
    }
    for (auto& w : writers) {
        auto out = w.collect(time::system_clock(), time::system_clock().now() + 120s);
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
    }

    // Oldest archive first, the live file last: the whole history in order.
    std::string all;
    int archives = 0;
    // Archive 63 is the highest number possible, since the 64 files include the live file. Higher
    // numbers are older, so counting down gives chronological order.
    for (int n = 63; n >= 1; --n) {
        const auto p = dir.path() / ("race.log." + std::to_string(n));
        if (!std::filesystem::exists(p)) continue;
        EXPECT_LE(std::filesystem::file_size(p), 8192u);
        all += slurp(p);
        ++archives;
    }
    all += slurp(dir.path() / "race.log");
    // At least 15 archives show that many rotations happened while both processes wrote.
    EXPECT_GE(archives, 15);

    std::map<std::string, int> next{{"alpha", 0}, {"beta", 0}};
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string tag, padding;
        int seq = -1;
        // A torn or interleaved line fails the tag or padding check, and a lost or duplicated
        // record breaks the per-tag sequence.
        fields >> tag >> seq >> padding;
        ASSERT_TRUE(next.contains(tag)) << "torn line: " << line;
        ASSERT_EQ(seq, next[tag]) << line;
        // The padding length is 40 plus the tag length mod 7: 45 dots for "alpha" and 44 for
        // "beta".
        ASSERT_EQ(padding, std::string(40 + tag.size() % 7, '.')) << line;
        ++next[tag];
    }
    EXPECT_EQ(next["alpha"], COUNT);
    EXPECT_EQ(next["beta"], COUNT);
}

// One line from a pipe (which may be non-blocking), waiting up to 30 s.
std::string read_line(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error ends the read with whatever was read so far.
        if (::poll(&p, 1, 30'000) <= 0) return line;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 0) return line;
        if (n < 0) {
            // EAGAIN from a non-blocking pipe and EINTR are retried through the next poll.
            if (errno == EAGAIN || errno == EINTR) continue;
            return line;
        }
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// Advances the manual clock until `done`, so lock waits on it run out.
void drive(time::ManualClock& clock, const std::atomic<bool>& done) {
    while (!done.load()) {
        // Whenever a thread waits on the manual clock, the clock is advanced by 500 ms. The 20 ms
        // wait keeps the loop from spinning.
        if (clock.wait_for_pending(1, 20ms)) clock.advance(500ms);
    }
}

TEST(BoundedLogProcesses, ALockHeldLongerThanTheWaitLosesOneDiagnosticLineAndTheNextRecovers) {
    TempDir dir;
    time::ManualClock clock;
    const fs::Path folder = dir.path() / "logs";
    ASSERT_TRUE(fs::create_directories(folder));
    DiagnosticLog log([&] { return fs::Result<fs::Path>(folder); }, clock);
    log::ScopedCapture capture;

    // The helper holds the folder's file lock, so the diagnostic writer cannot get it.
    process::Child holder = spawn_helper({"hold", folder.string()});
    ASSERT_EQ(read_line(holder.stdout_fd()), "locked");

    std::atomic<bool> done{false};
    const time::Instant start = clock.now();
    std::thread writer([&] {
        // This line waits for the lock for the full lock wait on the manual clock, then fails.
        log.write_line("lost line");
        done = true;
    });
    drive(clock, done);
    writer.join();
    EXPECT_GE(clock.now() - start, LOCK_WAIT);
    // The clock moves in 500 ms steps, so the elapsed time lands at or just past LOCK_WAIT.
    EXPECT_LT(clock.now() - start, LOCK_WAIT + 1s);
    EXPECT_FALSE(log.has_writer());
    // The failed line produces exactly one warning naming the lock timeout.
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].level, log::Level::warn);
    EXPECT_EQ(capture.sink().lines()[0].text,
              "Diagnostic log write failed: timed out waiting for the Vellumkey log directory lock");

    // Ending the helper's standard input makes it release the lock and exit.
    holder.close_stdin();
    ASSERT_TRUE(holder.wait());
    // With the lock free, a fresh writer is opened and the file holds only this line.
    log.write_line("next line");
    EXPECT_TRUE(log.has_writer());
    EXPECT_EQ(slurp(folder / "diagnostic.log"), "[" + clock.local_text_now() + "] next line\n");
}

}  // namespace
}  // namespace vk::bounded_log
