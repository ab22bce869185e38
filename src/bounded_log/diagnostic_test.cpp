/*
 * Tests for the diagnostic log, the page-text escape, the background line queue and the app log
 * sink, all run against temporary folders and mostly a manual clock. DiagnosticLog asks its folder
 * source for a path on each line and opens its writer on first use. It drops the writer when a
 * write fails, so the next line starts a fresh one. DiagnosticLineQueue hands posted lines to a
 * named writer thread that waits for the folder locks. init_app_logging either makes app.log the
 * logger's only output or keeps standard error and warns.
 */
#include "bounded_log/diagnostic.hpp"

#include "base/fs/lock.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "bounded_log/log_sink.hpp"
#include "base/thread/thread.hpp"
#include "bounded_log/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vk::bounded_log {
namespace {

using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

time::ManualClock::Start start_at_plus_eight() {
    time::ManualClock::Start s;
    // The fixed +8 h zone turns this instant into the local text 2025-03-07 14:05:09.031 +08:00
    // that the expected lines below use.
    s.wall = time::from_unix_ms(1'741'327'509'031);  // 2025-03-07 06:05:09.031 UTC
    s.zone = time::TimeZone::fixed(8 * 3600);
    return s;
}

TEST(DiagnosticLog, WritesStampedLinesAndKeepsTheCallersTextAsItIs) {
    TempDir dir;
    time::ManualClock clock(start_at_plus_eight());
    DiagnosticLog log([&] { return fs::Result<fs::Path>(dir.path()); }, clock);
    // format_line only stamps and terminates the text. It opens nothing, which is why there is
    // still no writer on the next line.
    EXPECT_EQ(log.format_line("x=1"), "[2025-03-07 14:05:09.031 +08:00] x=1\n");
    EXPECT_FALSE(log.has_writer());
    // The first written line opens the writer through the folder source.
    log.write_line("text_delivery.v1 platform=macos session=7 stage=paste result=ok");
    // Advancing 1500 ms moves the second stamp from 09.031 to 10.531.
    clock.advance(1500ms);
    // The tab and the raw UTF-8 bytes must reach the file unchanged.
    log.write_line("a\tb \xE4\xB8\xAD");
    EXPECT_TRUE(log.has_writer());
    EXPECT_EQ(slurp(dir.path() / "diagnostic.log"),
              "[2025-03-07 14:05:09.031 +08:00] text_delivery.v1 platform=macos session=7 stage=paste result=ok\n"
              "[2025-03-07 14:05:10.531 +08:00] a\tb \xE4\xB8\xAD\n");
}

TEST(DiagnosticLog, AFailureIsLoggedAndTheNextLineStartsAFreshWriter) {
    TempDir dir;
    time::ManualClock clock;
    const fs::Path folder = dir.path() / "logs";
    bool available = false;
    DiagnosticLog log(
        [&]() -> fs::Result<fs::Path> {
            // Until `available` is set, every call to the source fails with "no folder", so the
            // first line has nowhere to go.
            if (!available) return std::unexpected(fs::Error::make(fs::ErrorKind::not_found, "no folder"));
            return folder;
        },
        clock);
    log::ScopedCapture capture;
    log.write_line("first");
    // The failure is reported through the logger as a warning that carries the source's error
    // text.
    EXPECT_TRUE(capture.sink().contains("Diagnostic log write failed: no folder"));
    EXPECT_FALSE(log.has_writer());
    available = true;
    log.write_line("second");
    // The same log recovers once the source answers, without being rebuilt.
    EXPECT_TRUE(log.has_writer());

    // The live file turns into a folder: the write fails and drops the writer.
    std::filesystem::remove(folder / "diagnostic.log");
    std::filesystem::create_directory(folder / "diagnostic.log");
    capture.sink().clear();
    // try_write_formatted takes text that is already stamped and reports the failure as a result
    // instead of only logging it.
    auto r = log.try_write_formatted("third\n");
    EXPECT_FALSE(r);
    EXPECT_FALSE(log.has_writer());
    std::filesystem::remove(folder / "diagnostic.log");
    log.write_line("fourth");
    // The file holds only "fourth" because the file that held "second" was deleted. The clock
    // never moves, so the current local text is the stamp.
    EXPECT_EQ(slurp(folder / "diagnostic.log"), "[" + clock.local_text_now() + "] fourth\n");
}

TEST(DiagnosticLog, LinesFollowTheFolderTheSourceNamesNow) {
    TempDir dir;
    time::ManualClock clock;
    fs::Path folder = dir.path() / "first";
    bool available = true;
    DiagnosticLog log(
        [&]() -> fs::Result<fs::Path> {
            if (!available) return std::unexpected(fs::Error::make(fs::ErrorKind::not_found, "no home"));
            return folder;
        },
        clock);
    log.write_line("one");
    // The source is asked again for the second line, so "two" lands in the new folder.
    folder = dir.path() / "second";
    log.write_line("two");
    // A source that fails for a moment leaves the open writer in use.
    available = false;
    log.write_line("three");
    // Every stamp equals the current local text because this clock is never advanced.
    EXPECT_EQ(slurp(dir.path() / "first" / "diagnostic.log"), "[" + clock.local_text_now() + "] one\n");
    EXPECT_EQ(slurp(dir.path() / "second" / "diagnostic.log"),
              "[" + clock.local_text_now() + "] two\n[" + clock.local_text_now() + "] three\n");
}

TEST(EscapePageText, OnlyCarriageReturnAndLineFeedAreEscaped) {
    // Only CR and LF are turned into the two-character escapes "\r" and "\n"; a CRLF becomes both.
    EXPECT_EQ(escape_page_text("[frontend:main] a\nb\r\nc"), "[frontend:main] a\\nb\\r\\nc");
    // Backslashes are not doubled, so a literal backslash-n already in the text looks the same as
    // an escaped line feed.
    EXPECT_EQ(escape_page_text("tab\tquote\"back\\slash \xE4\xB8\xAD \\n"), "tab\tquote\"back\\slash \xE4\xB8\xAD \\n");
    EXPECT_EQ(escape_page_text(""), "");
}

TEST(DiagnosticLineQueue, PostNeverWaitsForTheLocksAndLinesGoOutInOrder) {
    TempDir dir;
    time::ManualClock clock;
    DiagnosticLog log([&] { return fs::Result<fs::Path>(dir.path()); }, clock);
    // Creates the folder and its lock file, so this test can take the folder's file lock before
    // any line is written.
    ASSERT_TRUE(prepare_log_directory(dir.path(), clock));
    auto holder = fs::LockFile::open(dir.path() / LOCK_FILE_NAME);
    ASSERT_TRUE(holder);
    auto held = holder->try_lock();
    ASSERT_TRUE(held);

    // The queue is created while the lock is held, so its writer thread blocks on the first line.
    DiagnosticLineQueue queue(log);
    std::vector<std::string> stamps;
    for (int i = 0; i < 5; ++i) {
        queue.post("line " + std::to_string(i));  // returns although the folder lock is held
        // Each line is stamped when it is posted, not when it is written: the stamps step 1 ms
        // apart, and the 2 ms advance before the flush does not change them.
        stamps.push_back(clock.local_text_now());
        clock.set_wall(clock.wall_now() + 1ms);
    }
    EXPECT_EQ(queue.pending(), 5u);
    // One pending wait on the manual clock means the writer thread is polling for the held lock.
    ASSERT_TRUE(clock.wait_for_pending(1));  // the writer thread is waiting for the lock
    ASSERT_TRUE(held->unlock());
    // The lock is polled every 2 ms of clock time, so this advance lets the writer's next attempt
    // succeed.
    clock.advance(2ms);
    // flush blocks until all five queued lines are written.
    queue.flush();
    EXPECT_EQ(queue.pending(), 0u);
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "[" + stamps[static_cast<std::size_t>(i)] + "] line " + std::to_string(i) + "\n";
    EXPECT_EQ(slurp(dir.path() / "diagnostic.log"), expected);
}

TEST(DiagnosticLineQueue, StoppingWritesWhatIsStillQueued) {
    TempDir dir;
    DiagnosticLog log([&] { return fs::Result<fs::Path>(dir.path()); });
    {
        DiagnosticLineQueue queue(log);
        // The queue's destructor at the end of this block must write all 50 lines before it
        // returns.
        for (int i = 0; i < 50; ++i) queue.post(std::to_string(i));
    }
    const std::string content = slurp(dir.path() / "diagnostic.log");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 50);
    // The last line in the file is the last one posted, so the order is kept through the drain.
    EXPECT_TRUE(content.ends_with("] 49\n"));
}

TEST(DiagnosticLineQueue, TheExitStopJoinsTheNamedWriterAndLaterLinesAreWrittenDirectly) {
    TempDir dir;
    DiagnosticLog log([&] { return fs::Result<fs::Path>(dir.path()); });
    auto writers = [] {
        const auto names = vk::thread::process_thread_names();
        return std::count(names.begin(), names.end(), "diagnostic-log");
    };
    DiagnosticLineQueue queue(log);
    // Constructing the queue starts exactly one thread with this name.
    EXPECT_EQ(writers(), 1);
    for (int i = 0; i < 20; ++i) queue.post(std::to_string(i));
    // stop drains the queue and joins the writer thread.
    queue.stop();
    EXPECT_EQ(vk::thread::listed_threads_once("diagnostic-log", 0), 0u);
    EXPECT_EQ(queue.pending(), 0u);
    // After the stop, a post writes the line at once instead of queueing it, so pending stays at
    // zero.
    queue.post("after the stop");
    EXPECT_EQ(queue.pending(), 0u);
    queue.flush();
    // A second stop after the thread is gone has no further effect; the file still ends with
    // exactly the 21 lines.
    queue.stop();
    const std::string content = slurp(dir.path() / "diagnostic.log");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 21);
    EXPECT_TRUE(content.ends_with("] after the stop\n"));
}

TEST(BoundedLogSink, BecomesTheLoggersOnlyOutput) {
    TempDir dir;
    time::ManualClock clock(start_at_plus_eight());
    const auto previous = log::current_sink();
    const auto previous_level = log::level();
    ::setenv(log::LEVEL_ENV_VAR, "warn", 1);
    auto path = init_app_logging(fs::Result<fs::Path>(dir.path()), clock);
    ::unsetenv(log::LEVEL_ENV_VAR);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.path() / "app.log");
    EXPECT_EQ(log::level(), log::Level::warn);
    VK_LOG_INFO("not at warn");
    VK_LOG_WARN("k={} v={}", 1, "two\nlines");
    // Restoring the previous sink and level keeps this test from changing the logging of later
    // tests.
    log::set_sink(previous);
    log::set_level(previous_level);

    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'741'327'509'031));
    // A second sink on another folder is built only to call format on fixed records.
    BoundedLogSink formatter(*BoundedLogWriter::create(dir.path() / "other", APP_LOG_POLICY, clock), clock);
    EXPECT_EQ(formatter.format(log::Record{log::Level::error, at, "boom"}),
              "[2025-03-07 14:05:09.031 +08:00] [error] boom\n");
    // A non-empty target goes between the level and the message, followed by ": ".
    EXPECT_EQ(formatter.format(log::Record{log::Level::trace, at, "boom", "tidewire::corebluetooth::internal"}),
              "[2025-03-07 14:05:09.031 +08:00] [trace] tidewire::corebluetooth::internal: boom\n");

    const std::string content = slurp(dir.path() / "app.log");
    EXPECT_EQ(content.find("not at warn"), std::string::npos);
    // The ready line is logged at Info by init_app_logging, so at warn level it is filtered out
    // like the line above.
    EXPECT_EQ(content.find(std::string(APP_LOG_READY_PREFIX)), std::string::npos);  // an Info line
    // The message's own newline reaches app.log unescaped.
    EXPECT_TRUE(content.ends_with("] [warn] k=1 v=two\nlines\n")) << content;
}

TEST(BoundedLogSink, WithoutALogFolderTheStandardErrorOutputStaysAndSaysWhy) {
    // The capture records Info and above, so it sees the warning and would also see a ready line.
    log::ScopedCapture capture(log::Level::info);
    const auto before = log::current_sink();
    auto path = init_app_logging(
        fs::Result<fs::Path>(std::unexpected(fs::Error::make(fs::ErrorKind::not_found, std::string(NO_DATA_FOLDER_TEXT)))));
    EXPECT_FALSE(path);
    // A failed folder result leaves the logger's sink untouched.
    EXPECT_EQ(log::current_sink(), before);
    ASSERT_FALSE(capture.sink().lines().empty());
    EXPECT_EQ(capture.sink().lines().back().level, log::Level::warn);
    EXPECT_EQ(capture.sink().lines().back().text,
              "Bounded file logging unavailable; using the process logger fallback: "
              "local application data directory is unavailable");
}

}  // namespace
}  // namespace vk::bounded_log
