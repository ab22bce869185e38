/*
 * Tests the reply protocol, the reader mode's argument check and the isolated read from end to
 * end. The test binary is also the child: main passes control to serve_reader_mode_if_asked before
 * gtest starts, so spawning the running executable with the flag serves the simulated pasteboard
 * that the fixture writes. Other cases put small shell scripts in its place through ReaderProgram,
 * to produce exact bytes, exit codes, a hung child or a status that never arrives. Custom clocks
 * (slowed, held until the child shows itself, or stepping on each sleep) keep the deadlines from
 * depending on how loaded the machine is.
 */
#include "clipboard_reader_helper/helper_mode.hpp"
#include "clipboard_reader_helper/protocol.hpp"
#include "clipboard_reader_helper/reader.hpp"
#include "clipboard_reader_helper/reader_child_main.hpp"

#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "base/time/slow_clock.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// The test program is its own reader child: started with the reader flag it
// serves the mode over the pasteboard file its parent names.
int main(int argc, char** argv) {
    // Must come before InitGoogleTest: a process started with the reader flag never returns from
    // this call, so it never runs the tests itself.
    vk::clipboard_reader_helper::testing::serve_reader_mode_if_asked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace vk::clipboard_reader_helper {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardItem;

// Builds a header by hand, apart from encode_response, with each field overridable so a case can
// break exactly one field. `reserved` sets only byte 6; byte 7 stays zero.
std::string header(std::uint8_t status, std::uint32_t length, std::string_view magic = "VKCR",
                   std::uint8_t version = 1, std::uint8_t reserved = 0) {
    std::string out(magic);
    out += static_cast<char>(version);
    out += static_cast<char>(status);
    out += static_cast<char>(reserved);
    out += '\0';
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((length >> shift) & 0xFF);
    return out;
}

// The value of a result that must have succeeded.
template <class R>
auto ok(const R& result) {
    // Prints the error text on failure and returns a default value, so the test goes on to its
    // next assertion instead of crashing on an empty result.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? *result : std::remove_cvref_t<decltype(*result)>{};
}

TEST(ReaderProtocolTest, EncodesTheHeaderAndRoundTripsEveryStatus) {
    // "hé" is 3 UTF-8 bytes, so the length field holds 3 and not the 2 characters.
    EXPECT_EQ(*encode_response(0, "hé"), header(0, 3) + "hé");
    // An empty text and "no text" decode differently: a present empty string versus an empty
    // optional.
    EXPECT_EQ(ok(decode_response(*encode_response(0, ""))), std::optional<std::string>(""));
    EXPECT_EQ(ok(decode_response(*encode_response(1, ""))), std::optional<std::string>());
    EXPECT_EQ(decode_response(*encode_response(2, "")).error(), "clipboard text was unavailable");
    EXPECT_EQ(decode_response(*encode_response(3, "")).error(), "clipboard text exceeded the isolated reader limit");
    // Exactly PAYLOAD_LIMIT bytes round-trip; one byte more is already refused by the encoder.
    const std::string limit(PAYLOAD_LIMIT, 'a');
    EXPECT_EQ(ok(decode_response(*encode_response(0, limit))), std::optional<std::string>(limit));
    EXPECT_EQ(encode_response(0, limit + "a").error(), "clipboard helper payload exceeded limit");
}

TEST(ReaderProtocolTest, RejectsEveryMalformedReply) {
    struct Case {
        std::string reply;
        std::string error;
    };
    // Each case breaks one check, roughly in the order decode_response runs them. The first is 11
    // bytes, one short of HEADER_BYTES, and the two mismatch cases are one byte short and one byte
    // long.
    const std::vector<Case> cases{
        {header(0, 0).substr(0, 11), "clipboard helper response was truncated"},
        {header(0, 0, "VKCX"), "clipboard helper response magic was invalid"},
        {header(0, 0, "VKCR", 2), "unsupported clipboard helper protocol version 2"},
        {header(0, 0, "VKCR", 1, 1), "clipboard helper response reserved bytes were non-zero"},
        {header(4, 0), "unknown clipboard helper status 4"},
        {header(0, PAYLOAD_LIMIT + 1), "clipboard helper declared an oversized payload"},
        {header(0, 2) + "a", "clipboard helper response length did not match header"},
        {header(0, 2) + "abc", "clipboard helper response length did not match header"},
        {header(0, 2) + "\xc3\x28", "clipboard helper returned invalid UTF-8"},
        {header(1, 1) + "x", "clipboard no-text response carried a payload"},
        {header(2, 1) + "x", "clipboard unavailable response carried a payload"},
        {header(3, 1) + "x", "clipboard oversized response carried a payload"},
    };
    // The ASSERT stops at the first reply that decodes, since the error text of a success has
    // nothing to compare.
    for (const Case& c : cases) {
        auto decoded = decode_response(c.reply);
        ASSERT_FALSE(decoded) << c.error;
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(ReaderModeTest, AppliesToTheFlagAloneOnly) {
    using Args = std::vector<std::string>;
    // Only an argument list of exactly two entries with the flag second counts; an extra argument
    // on either side, or no argument at all, does not.
    EXPECT_TRUE(is_clipboard_reader_invocation(Args{"vellumkey", std::string(READER_FLAG)}));
    EXPECT_FALSE(is_clipboard_reader_invocation(Args{"vellumkey", std::string(READER_FLAG), "--agent-bridge"}));
    EXPECT_FALSE(is_clipboard_reader_invocation(Args{"vellumkey", "--agent-bridge", std::string(READER_FLAG)}));
    EXPECT_FALSE(is_clipboard_reader_invocation(Args{"vellumkey"}));
    // When the mode does not apply, the call returns none instead of running the mode and ending
    // the test process.
    EXPECT_EQ(try_handle_clipboard_reader_helper_cli(Args{"vellumkey", std::string(READER_FLAG), "x"}), std::nullopt);
}

using time::SlowClock;

// The real clock, standing still until `started` holds: a deadline then
// counts from the moment the child has shown itself, however late a loaded
// machine runs it.
class HeldClock final : public time::Clock {
public:
    // Reports one frozen instant until `started` first returns true, then the real time elapsed
    // since that moment. Every deadline measured on this clock therefore counts from the child's
    // appearance.
    explicit HeldClock(std::function<bool()> started) : m_started(std::move(started)) {}
    [[nodiscard]] time::Instant now() const override {
        const time::Instant real = time::system_clock().now();
        // The first true latches: `started` is not called again after the release. The fields are
        // mutable because now() is const.
        if (!m_released) {
            if (!m_started()) return m_start;
            m_released_at = real;
            m_released = true;
        }
        return m_start + (real - m_released_at);
    }
    [[nodiscard]] time::WallInstant wall_now() const override { return time::system_clock().wall_now(); }
    [[nodiscard]] int utc_offset_at(time::WallInstant at) const override {
        return time::system_clock().utc_offset_at(at);
    }
    void sleep_until(time::Instant deadline) override {
        // Held: short real sleeps, so the release is seen soon after it comes.
        const time::Instant current = now();
        if (deadline <= current) return;
        const time::Duration left = deadline - current;
        // Once released it sleeps the whole span; before that, 1 ms at a time, so that now() is
        // re-evaluated and the release is noticed.
        time::system_clock().sleep_for(m_released ? left : std::min<time::Duration>(left, 1ms));
    }

private:
    std::function<bool()> m_started;
    // Read once at construction; every held now() returns this value.
    time::Instant m_start = time::system_clock().now();
    mutable time::Instant m_released_at{};
    mutable bool m_released = false;
};

class IsolatedReadTest : public ::testing::Test {
protected:
    // The home and the pasteboard file sit in the test's own temporary folder, so each test starts
    // from its own pasteboard.
    IsolatedReadTest() : world({.home = folder.path(), .pasteboard_file = folder.path() / "pasteboard.json"}) {}

    platform::sim::PasteboardSim& pb() { return world.pasteboard_sim(); }
    // A scripted child in the test's folder, started in place of the program.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        const auto path = folder.path() / name;
        // Written as a shell script and made owner-executable, so it can be spawned directly as
        // the program.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    // Both this check and the read_symlink below depend on /proc.
    static bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }
    static pid_t read_pid(const std::filesystem::path& file) {
        // Polls up to 500 times, 2 ms apart (about 1 s), for the file. A pid of 0 means it never
        // appeared or held no number.
        for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(2ms);
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        return pid;
    }

    platform::sim::testing::TempDir folder;
    platform::sim::World world;
    // Installed for the fixture's life, so platform::installed() holds in the parent and
    // read_isolated passes the pasteboard's child environment on.
    platform::ScopedInstall install{world};
    std::atomic<bool> cancelled{false};
};

TEST_F(IsolatedReadTest, TheChildReadsThePasteboardItsParentNames) {
    // An empty string is a text, not the absence of one.
    pb().write_as_other_app({platform::plain_text_item("")});
    EXPECT_EQ(ok(read_optional_clipboard_text_isolated_with_cancel(10s, cancelled)), std::optional<std::string>(""));

    // Only a picture: no text at all; the required read refuses.
    pb().write_as_other_app({PasteboardItem{{{"public.png", std::string("\x89PNG\0", 5)}}}});
    EXPECT_EQ(ok(read_optional_clipboard_text_isolated_with_cancel(10s, cancelled)), std::optional<std::string>());
    EXPECT_EQ(read_clipboard_text_isolated_with_cancel(10s, cancelled).error(), "clipboard text was not available");

    // The first item that holds a string wins.
    pb().write_as_other_app({PasteboardItem{{{"public.png", "x"}}}, platform::plain_text_item("second 名"),
                             platform::plain_text_item("third")});
    // The image-only first item is skipped, and the first text item wins over the third.
    EXPECT_EQ(ok(read_clipboard_text_isolated_with_cancel(10s, cancelled)), std::string("second 名"));

    // A pasteboard that cannot be read at all.
    std::ofstream(folder.path() / "pasteboard.json") << "not a pasteboard";
    EXPECT_EQ(read_clipboard_text_isolated_with_cancel(10s, cancelled).error(), "clipboard text was unavailable");
}

TEST_F(IsolatedReadTest, ATextOfExactlyTheLimitPassesAndOneByteMoreIsRefused) {
    std::string text(PAYLOAD_LIMIT, 'x');
    // Replacing 3 bytes with a 3-byte character keeps the size at exactly PAYLOAD_LIMIT while
    // making the text non-ASCII.
    text.replace(0, 3, "名");
    pb().write_as_other_app({platform::plain_text_item(text)});
    // Compared without printing 8 MiB on a failure. The child moves 8 MiB
    // twice; a loaded machine needs more than the child's own 3 s for it,
    // and more than ten times the read's limits.
    ::setenv("VELLUMKEY_CLIPBOARD_READER_WATCHDOG_MS", "600000", 1);
    SlowClock slow(30);
    EXPECT_TRUE(ok(read_clipboard_text_isolated_with_cancel(6s, cancelled, slow)) == text);
    // One extra byte makes the child answer "oversized" with no payload, so the parent never
    // receives the 8 MiB text.
    pb().write_as_other_app({platform::plain_text_item(text + "y")});
    EXPECT_EQ(read_clipboard_text_isolated_with_cancel(6s, cancelled, slow).error(),
              "clipboard text exceeded the isolated reader limit");
    ::unsetenv("VELLUMKEY_CLIPBOARD_READER_WATCHDOG_MS");
}

TEST_F(IsolatedReadTest, ScriptedChildrenFailWithTheirCause) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        // Exact bytes pass through the decoder.
        {R"(printf 'VKCR\001\001\000\000\001\000\000\000x')", "clipboard no-text response carried a payload"},
        {R"(printf 'VKCR\001\000\000\000\003\000\000\000abc'; exit 74)",
         "isolated clipboard reader exited with status 74"},
        {"exec head -c 8388621 /dev/zero", "isolated clipboard reader response exceeded limit"},
        {"exit 0", "clipboard helper response was truncated"},
    };
    // Numbers the script files, so each case runs its own child0, child1 and so on.
    int n = 0;
    SlowClock slow;
    for (const Case& c : cases) {
        const ReaderProgram child{script("child" + std::to_string(n++), c.body), {}};
        // These cases never run the real child. Each expected error names the stage that caught
        // the fault: the decoder, the exit status, the output thread's size limit, or a reply with
        // no bytes at all.
        EXPECT_EQ(read_clipboard_text_isolated_with_cancel(5s, cancelled, slow, child).error(), c.error) << c.body;
    }
    const ReaderProgram good{script("good", R"(printf 'VKCR\001\000\000\000\003\000\000\000abc')"), {}};
    // The good script shows that a scripted child can succeed, so the failures above come from
    // their bodies and not from running a script in place of the program.
    EXPECT_EQ(ok(read_clipboard_text_isolated_with_cancel(10s, cancelled, time::system_clock(), good)), std::string("abc"));
}

TEST_F(IsolatedReadTest, AHungChildIsKilledAtTheDeadlineAndReapedBeforeTheReadReturns) {
    const auto pid_file = folder.path() / "hung.pid";
    // exec keeps the pid that the shell wrote, so the pid in the file is the very process the read
    // must kill.
    const ReaderProgram hung{script("hung", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"), {}};
    // The 150 ms count from the child's pid on disk, so that it is never killed before it has written it.
    HeldClock held([&] {
        std::ifstream in(pid_file);
        pid_t written = 0;
        return static_cast<bool>(in >> written);
    });
    const auto started = std::chrono::steady_clock::now();
    // cancelled stays false, so the 150 ms on the held clock run out and terminate_and_reap runs
    // before the timeout error returns.
    EXPECT_EQ(read_clipboard_text_isolated_with_cancel(150ms, cancelled, held, hung).error(), "isolated clipboard read timed out");
    // Well short of the child's 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    // A reaped child leaves no /proc entry, while an unreaped zombie would keep one; the entry's
    // absence right after the call shows the reap happened inside it.
    EXPECT_FALSE(process_exists(pid)) << "the child is still in the process table";
}

TEST_F(IsolatedReadTest, ACancellationEndsTheReadWithinAPollAndTheReap) {
    // The real child is kept busy reading the pasteboard.
    pb().set_child_read_delay(20s);
    pb().write_as_other_app({platform::plain_text_item("x")});
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancelled_at = std::chrono::steady_clock::now();
        cancelled.store(true, std::memory_order_release);
    });
    // A real child and the system clock: the only thing that ends this read early is the flag set
    // by the canceller thread.
    auto read = read_clipboard_text_isolated_with_cancel(10s, cancelled);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(read.error(), "isolated clipboard read was cancelled");
    // One 10 ms poll plus the kill and reap, with room for a loaded machine:
    // well short of the read's 10 s deadline and the child's 20 s read.
    EXPECT_LT(returned - cancelled_at, 5s);
}

TEST_F(IsolatedReadTest, TheChildEndsWhenItsParentClosesItsInputOrItsOwnWatchdogFires) {
    pb().set_child_read_delay(20s);
    process::Command command;
    // Spawned by hand, without the parent's wait loop, so only the child's watchdog can end it.
    command.program = std::filesystem::read_symlink("/proc/self/exe");
    command.args = {std::string(READER_FLAG)};
    for (auto& [name, value] : pb().child_environment()) command.env.emplace_back(name, value);
    command.stdin_mode = process::StdinMode::pipe;
    command.stderr_to = process::OutputTo::null();
    auto child = process::Child::spawn(command);
    ASSERT_TRUE(child);
    // A short pause, so that the input is closed after the child is running and not before it
    // starts.
    std::this_thread::sleep_for(50ms);
    // Closing stdin while the 20 s pasteboard read is still under way ends the child through its
    // parent watchdog.
    child->close_stdin();
    auto status = child->wait_until(time::system_clock(), time::system_clock().now() + 30s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, EXIT_PARENT_GONE);

    // The absolute watchdog, shortened for the test: the parent sees its exit code.
    ::setenv("VELLUMKEY_CLIPBOARD_READER_WATCHDOG_MS", "100", 1);
    auto read = read_clipboard_text_isolated_with_cancel(30s, cancelled);
    ::unsetenv("VELLUMKEY_CLIPBOARD_READER_WATCHDOG_MS");
    EXPECT_EQ(read.error(), "isolated clipboard reader exited with status 74");
}

TEST_F(IsolatedReadTest, AZeroDeadlineIsRefusedBeforeAnythingStarts) {
    // A path that does not exist, so any attempt to spawn it fails.
    const ReaderProgram missing{folder.path() / "missing", {}};
    // With 0 s the deadline check refuses the read; with 1 s the same missing path reaches the
    // spawn and fails there, which shows the check comes first.
    EXPECT_EQ(read_clipboard_text_isolated_with_cancel(0s, cancelled, time::system_clock(), missing).error(),
              "clipboard helper deadline must be non-zero");
    EXPECT_EQ(read_clipboard_text_isolated_with_cancel(1s, cancelled, time::system_clock(), missing)
                  .error()
                  .rfind("could not start isolated clipboard reader", 0),
              0u);
}

// Sleeping moves time to the deadline at once.
class SteppingClock final : public time::Clock {
public:
    // now() moves only through sleep_until, which jumps straight to the requested instant, so
    // timed waits take almost no real time.
    [[nodiscard]] time::Instant now() const override { return m_now; }
    [[nodiscard]] time::WallInstant wall_now() const override { return time::WallInstant{}; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    void sleep_until(time::Instant deadline) override { m_now = std::max(m_now, deadline); }

private:
    time::Instant m_now = time::Instant{} + std::chrono::hours(1);
};

TEST_F(IsolatedReadTest, AChildThatIsNeverConfirmedReapedEndsTheProgramAtItsBoundary) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of forking this process, which already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto body = [this] {
        // The status hook always answers "still running", so terminate_and_reap can never confirm
        // the reap and must reach its boundary.
        const ReaderProgram never{script("never", "exec sleep 30"),
                                  [](process::Child&) -> Result<std::optional<process::ExitStatus>> {
                                      return std::optional<process::ExitStatus>();
                                  }};
        // Sleeps advance this clock instead of waiting, so both the 1 s deadline and the boundary
        // at start + 3.75 s pass in almost no real time.
        SteppingClock clock;
        (void)read_clipboard_text_isolated_with_cancel(1s, cancelled, clock, never);
    };
    // The message reaches stderr before the abort because terminate_and_reap flushes the log. Both
    // fields are None because the kill succeeded and the hook never failed.
    EXPECT_DEATH(body(),
                 "Clipboard reader helper could not be confirmed exited and reaped before its absolute boundary "
                 "\\(kill_error=None, status_query_error=None\\)");
}

}  // namespace
}  // namespace vk::clipboard_reader_helper
