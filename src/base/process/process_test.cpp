/*
 * Exercises the process layer against real system programs (sh, cat, wc, env, pwd, sleep) and
 * checks the results through pipes, files and /proc. Small helpers build `sh -c` commands, run
 * them with a 30-second system-clock budget, list this process's children from /proc, tell whether
 * a pid has ended, and poll a condition in real time. The tests cover arguments, environment and
 * working folder, stream modes, feeding standard input, descriptor inheritance, exact caps,
 * manual-clock deadlines, group kills and the background reaper. All tests share one process and
 * its reaper, so the /proc child checks also see children left over by earlier tests.
 */
#include "base/process/input.hpp"
#include "base/process/process.hpp"
#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vk::process {
namespace {

using namespace std::chrono_literals;

// Absolute, because spawn refuses a relative program path with invalid_input.
const std::filesystem::path SH = "/bin/sh";

// Strings added to args after the script become the script's $0, $1 and so on, which the argument
// test relies on.
Command shell(std::string script) {
    Command c;
    c.program = SH;
    c.args = {"-c", std::move(script)};
    return c;
}

// Long enough that only a hung child or a broken wait ever reaches it.
time::Instant far_deadline() { return time::system_clock().now() + 30s; }

// On failure it records the error text and returns an empty Captured, so the caller's comparisons
// fail instead of dereferencing an error.
Captured run_ok(const Command& c, Caps caps = {}) {
    auto r = run(c, time::system_clock(), far_deadline(), caps);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : Captured{};
}

// Children of this process that still exist (zombies included), from /proc.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are process folders; entries such as "self" or "meminfo" are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process that ended between listing and reading gives no line and is skipped.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        // ppid is compared as text, and stoi only ever sees an all-digit name.
        if (ppid == self) out.push_back(std::stoi(name));
    }
    return out;
}

// True once /proc shows the process gone or a zombie.
bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter comes right after ") "; for example "41 (sleep) Z 7 ..." gives "Z", and a
    // missing file means the process is gone.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// Polls on the steady clock every 2 ms, so it measures real time even while a test uses the manual
// clock; returns false once the limit has passed without the predicate holding.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reads one byte at a time so nothing past the newline is consumed, leaving later lines in the
// pipe for the next call; ten seconds of silence or end of file ends it early with a partial line.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            line.push_back(c);
        } else if (n == 0) {
            break;
        }
    }
    return line;
}

TEST(ProcessSpawn, ArgumentsOutputAndExitCode) {
    Captured c = run_ok(shell("printf out; printf err >&2; exit 3"));
    EXPECT_EQ(c.stdout_bytes, "out");
    EXPECT_EQ(c.stderr_bytes, "err");
    EXPECT_EQ(c.status.code, 3);
    EXPECT_FALSE(c.status.success());

    // "zero" becomes $0; the empty string and "$HOME" arrive untouched because the arguments pass
    // without any shell expansion, giving "||" and a literal $HOME.
    Command args = shell("printf '%s|' \"$0\" \"$@\"");
    args.args.insert(args.args.end(), {"zero", "a b", "", "c'd\"e", "$HOME"});
    EXPECT_EQ(run_ok(args).stdout_bytes, "zero|a b||c'd\"e|$HOME|");

    // The shell signals itself, so the status carries SIGTERM and no exit code.
    Command killed = shell("kill -TERM $$");
    Captured k = run_ok(killed);
    EXPECT_EQ(k.status.code, std::nullopt);
    EXPECT_EQ(k.status.signal, SIGTERM);
}

TEST(ProcessSpawn, EnvironmentAndWorkingFolder) {
    Command empty;
    empty.program = "/usr/bin/env";
    empty.env_base = EnvBase::empty;
    // The overrides apply in order: Y is set and then removed, and the empty base adds nothing, so
    // env prints only X=1.
    empty.env = {{"X", "1"}, {"Y", "2"}, {"Y", std::nullopt}};
    EXPECT_EQ(run_ok(empty).stdout_bytes, "X=1\n");

    ::setenv("VK_PROCESS_TEST_VAR", "inherited", 1);
    Command inherit = shell("echo \"${VK_PROCESS_TEST_VAR-unset} ${VK_OTHER-unset} $NEW\"");
    EXPECT_EQ(run_ok(inherit).stdout_bytes, "inherited unset \n");
    // Removing an inherited variable and adding a new one in the same list.
    inherit.env = {{"VK_PROCESS_TEST_VAR", std::nullopt}, {"NEW", "v"}};
    EXPECT_EQ(run_ok(inherit).stdout_bytes, "unset unset v\n");
    ::unsetenv("VK_PROCESS_TEST_VAR");

    Command pwd;
    pwd.program = "/bin/pwd";
    pwd.cwd = "/usr/share";
    EXPECT_EQ(run_ok(pwd).stdout_bytes, "/usr/share\n");
}

TEST(ProcessSpawn, RefusesRelativeAndMissingPrograms) {
    Command relative;
    // Refused because it is not absolute, even though /bin/sh exists; no PATH search is made.
    relative.program = "sh";
    auto r = Child::spawn(relative);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "invalid_input");

    Command missing;
    missing.program = "/usr/bin/vk-no-such-tool";
    auto m = Child::spawn(missing);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, "not_found");
    EXPECT_EQ(m.error().text, "No such file or directory");
}

TEST(ProcessSpawn, StandardStreamModes) {
    Command cat;
    cat.program = "/bin/cat";
    EXPECT_EQ(run_ok(cat).stdout_bytes, "");  // null stdin: at its end at once

    cat.stdin_mode = StdinMode::pipe;
    auto child = Child::spawn(cat).value();
    ASSERT_GE(child.stdin_fd(), 0);
    // Five bytes fit in the pipe, so a plain write does not block; closing stdin gives cat its end
    // of input, without which collect would wait until the deadline.
    ASSERT_EQ(::write(child.stdin_fd(), "hello", 5), 5);
    child.close_stdin();
    auto got = child.collect(time::system_clock(), far_deadline());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->stdout_bytes, "hello");

    // mkdtemp rewrites the XXXXXX in place, so dir_template holds the real folder afterwards.
    char dir_template[] = "/tmp/vk-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path out_file = std::filesystem::path(dir_template) / "out.txt";
    Command to_file = shell("echo to-file; echo discarded >&2");
    to_file.stdout_to = OutputTo::file(out_file);
    to_file.stderr_to = OutputTo::null();
    // Both streams are redirected, so nothing is captured even though the script writes to both.
    Captured c = run_ok(to_file);
    EXPECT_EQ(c.stdout_bytes, "");
    EXPECT_EQ(c.stderr_bytes, "");
    std::ifstream in(out_file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "to-file");
    std::filesystem::remove_all(dir_template);
}

// Standard input fed from memory: more than a pipe holds reaches a reader whole;
// a child that is gone or does not read ends the write with its error, and
// standard input is closed either way.
TEST(ProcessSpawn, WritingStandardInput) {
    auto& clock = time::system_clock();
    // 1 MiB + 1 bytes, so write_stdin has to keep writing while wc drains the pipe.
    const std::string big((1u << 20) + 1, 'x');

    Command wc;
    wc.program = "/usr/bin/wc";
    wc.args = {"-c"};
    wc.stdin_mode = StdinMode::pipe;
    auto reader = Child::spawn(wc).value();
    ASSERT_TRUE(write_stdin(reader, big, clock, far_deadline()).has_value());
    // Success also closes standard input, which is what lets wc see its end and print the count.
    EXPECT_EQ(reader.stdin_fd(), -1);
    auto counted = reader.collect(clock, far_deadline());
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->stdout_bytes, std::to_string(big.size()) + "\n");

    Command gone = shell("exit 0");
    gone.stdin_mode = StdinMode::pipe;
    auto exited = Child::spawn(gone).value();
    // Waiting first guarantees the read end is gone, so the write fails with a broken pipe instead
    // of succeeding.
    ASSERT_TRUE(exited.wait().has_value());
    auto broken = write_stdin(exited, big, clock, far_deadline());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text, "standard input: Broken pipe");
    EXPECT_EQ(exited.stdin_fd(), -1);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the write's SIGPIPE was taken back";

    // exec makes sleep the child itself, so kill reaches it; sleep never reads, the pipe fills and
    // the write lasts until its 200 ms deadline.
    Command idle = shell("exec sleep 30");
    idle.stdin_mode = StdinMode::pipe;
    auto sleeper = Child::spawn(idle).value();
    auto late = write_stdin(sleeper, big, clock, clock.now() + 200ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code, "timed_out");
    EXPECT_EQ(sleeper.stdin_fd(), -1);
    ASSERT_TRUE(sleeper.kill().has_value());
    ASSERT_TRUE(sleeper.wait().has_value());

    // Standard input defaults to null, so there is no pipe to write to.
    Command unpiped = shell("exit 0");
    auto plain = Child::spawn(unpiped).value();
    auto refused = write_stdin(plain, "x", clock, far_deadline());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "invalid_input");
    ASSERT_TRUE(plain.wait().has_value());
}

TEST(ProcessSpawn, OnlyTheStandardStreamsAreInherited) {
    // A descriptor this process opened without O_CLOEXEC, like a careless lock file.
    const int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD gives the lowest free descriptor at or above 100, and the duplicate does not carry
    // close-on-exec.
    const int leaky = ::fcntl(opened, F_DUPFD, 100);  // well above what the shell itself opens
    ::close(opened);
    ASSERT_GE(leaky, 100);
    // $$ is the child shell itself, so this lists the descriptors the child holds, one per line.
    Command probe = shell("for fd in /proc/$$/fd/*; do basename $fd; done");
    const std::string fds = run_ok(probe).stdout_bytes;
    ::close(leaky);
    // The surrounding newlines keep, for example, 100 from matching inside 1000.
    EXPECT_EQ(fds.find("\n" + std::to_string(leaky) + "\n"), std::string::npos) << fds;
    EXPECT_NE(fds.find("0\n1\n2\n"), std::string::npos) << fds;
}

TEST(ProcessCapture, CapIsExact) {
    struct Case {
        std::string script;
        Caps caps;
        bool accepted;
        std::size_t bytes;  // stdout + stderr when accepted
        CollectError::Stream stream = CollectError::Stream::none;
    };
    // 1 MiB for stdout and 4 KiB for stderr; each stream is tried at exactly its cap and one byte
    // above.
    const Caps probe_caps{1'048'576, 4'096};
    using S = CollectError::Stream;
    const std::vector<Case> cases = {
        {"head -c 1048576 /dev/zero", probe_caps, true, 1'048'576},
        {"head -c 1048577 /dev/zero", probe_caps, false, 0, S::stdout_stream},
        {"head -c 4096 /dev/zero >&2", probe_caps, true, 4'096},
        {"head -c 4097 /dev/zero >&2", probe_caps, false, 0, S::stderr_stream},
        {"printf abc", Caps{3, 0}, true, 3},
        {"printf abcd", Caps{3, 0}, false, 0, S::stdout_stream},
        {"printf x >&2", Caps{3, 0}, false, 0, S::stderr_stream},
        {"true", Caps{0, 0}, true, 0},
    };
    // Accepted cases check the total size, refused ones the stream that overflowed; for example
    // "printf x >&2" with a stderr cap of 0 is one byte over.
    for (const auto& c : cases) {
        auto r = run(shell(c.script), time::system_clock(), far_deadline(), c.caps);
        ASSERT_EQ(r.has_value(), c.accepted) << c.script;
        if (r) {
            EXPECT_EQ(r->stdout_bytes.size() + r->stderr_bytes.size(), c.bytes) << c.script;
        } else {
            // run reports an over-cap as a collect failure, carries the CollectError with it, and
            // copies its text.
            ASSERT_EQ(r.error().kind, RunError::Kind::collect) << c.script;
            ASSERT_TRUE(r.error().collect.has_value());
            EXPECT_EQ(r.error().collect->kind, CollectError::Kind::over_cap) << c.script;
            EXPECT_EQ(r.error().collect->stream, c.stream) << c.script;
            EXPECT_EQ(r.error().text, "output exceeds byte limit");
        }
    }
    // The accepted maximum arrives whole.
    auto full = run(shell("head -c 1048576 /dev/zero"), time::system_clock(), far_deadline(), probe_caps);
    ASSERT_TRUE(full.has_value());
    // The std::string keeps the embedded zero bytes, so all 1,048,576 of them must arrive.
    EXPECT_EQ(full->stdout_bytes, std::string(1'048'576, '\0'));
}

TEST(ProcessWait, DeadlineOnTheTestClock) {
    // The manual clock moves only on advance, so the deadline two seconds ahead is reached only by
    // the test's advances.
    time::ManualClock clock;
    Command hung;
    hung.program = "/bin/sleep";
    hung.args = {"1000"};
    auto child = Child::spawn(hung).value();
    const time::Instant deadline = clock.now() + 2s;

    std::atomic<bool> done{false};
    // A placeholder of kind pipe that collect overwrites; it cannot pass the timed_out check
    // below.
    Result<Captured, CollectError> collected = std::unexpected(CollectError{CollectError::Kind::pipe, CollectError::Stream::none, ""});
    std::thread collector([&] {
        collected = child.collect(clock, deadline);
        done = true;
    });
    // Short real sleeps: chances for a collect that ends too early to show it.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done);
    // 1999 ms leaves the clock one millisecond short of the deadline, so collect must keep
    // waiting.
    clock.advance(1999ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done);  // one millisecond short
    // Reaching the deadline exactly ends collect; join returns once the waiting thread notices,
    // within a few real milliseconds.
    clock.advance(1ms);
    collector.join();
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().kind, CollectError::Kind::timed_out);

    // The deadline has already passed, so this returns at once with no status for the sleeping
    // child.
    EXPECT_EQ(child.wait_until(clock, deadline).value(), std::nullopt);  // still running
    ASSERT_TRUE(child.kill().has_value());
    auto status = child.wait_until(clock, deadline + 50ms).value();  // the exit is seen without advancing
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(child.reaped());
    EXPECT_TRUE(child.kill().has_value());  // a reaped child is never signalled

    // A run whose budget is already spent kills and reaps its child.
    auto r = run(hung, clock, clock.now());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RunError::Kind::collect);
    EXPECT_EQ(r.error().collect->kind, CollectError::Kind::timed_out);
}

TEST(ProcessKill, GroupKillReachesGrandchildren) {
    // Each background sleep's pid is printed through $!, and wait keeps the leader alive; with its
    // own group both sleeps get the leader's pid as their group id.
    Command family = shell("sleep 1000 & echo $!; sleep 1000 & echo $!; wait");
    family.group = ProcessGroup::own;
    auto child = Child::spawn(family).value();
    const pid_t first = std::stoi(read_line(child.stdout_fd()));
    const pid_t second = std::stoi(read_line(child.stdout_fd()));
    EXPECT_EQ(::getpgid(first), child.pid());

    Command solo;
    solo.program = "/bin/sleep";
    solo.args = {"1000"};
    // The child does not lead a group, so a group kill is refused; the temporary Child is then
    // dropped, killed and handed to the reaper.
    EXPECT_EQ(Child::spawn(solo).value().kill(KillTarget::group).error().code, "invalid_input");

    ASSERT_TRUE(child.kill(KillTarget::group).has_value());
    EXPECT_EQ(child.wait().value().signal, SIGKILL);
    // The sleeps are not this process's children, so only /proc shows their end, and a zombie
    // counts as ended.
    EXPECT_TRUE(eventually([&] { return dead(first) && dead(second); }));
}

TEST(ProcessReap, BackgroundReaperWaitsForAChildThatDoesNotDieAtOnce) {
    // Ignores SIGTERM and exits by itself a little later.
    Command stubborn = shell("trap '' TERM; echo ready; sleep 0.3; exit 7");
    auto child = Child::spawn(stubborn).value();
    // Waiting for "ready" ensures the trap is set before SIGTERM is sent.
    ASSERT_EQ(read_line(child.stdout_fd()), "ready\n");
    const pid_t pid = child.pid();
    ReapTicket ticket = child.release_to_reaper(SIGTERM);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(ticket.done());
    // SIGTERM is ignored, so the process still runs right after the hand-over and the reaper must
    // wait about 0.3 s for exit 7.
    EXPECT_FALSE(dead(pid));

    auto outcome = ticket.wait_until(time::system_clock(), far_deadline());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->code, 7);
    // Gone from /proc entirely, not just a zombie: the reaper really reaped it.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));

    // A reaped child gives a finished ticket.
    auto quick = Child::spawn(shell("exit 0")).value();
    ASSERT_TRUE(quick.wait().has_value());
    EXPECT_TRUE(quick.release_to_reaper().done());
}

TEST(ProcessReap, NoZombiesAfterManyShortAndHungChildren) {
    std::vector<Child> waited, dropped_short, hung;
    Command short_cmd;
    short_cmd.program = "/bin/true";
    Command hung_cmd;
    hung_cmd.program = "/bin/sleep";
    hung_cmd.args = {"1000"};
    // 30 waited, 30 dropped after exiting, 15 dropped while sleeping, and 5 group leaders with two
    // sleeping grandchildren each.
    for (int i = 0; i < 30; ++i) waited.push_back(Child::spawn(short_cmd).value());
    for (int i = 0; i < 30; ++i) dropped_short.push_back(Child::spawn(short_cmd).value());
    for (int i = 0; i < 15; ++i) hung.push_back(Child::spawn(hung_cmd).value());
    Command hung_group = shell("sleep 1000 & sleep 1000 & wait");
    hung_group.group = ProcessGroup::own;
    for (int i = 0; i < 5; ++i) hung.push_back(Child::spawn(hung_group).value());

    for (auto& c : waited) EXPECT_TRUE(c.wait().value().success());
    dropped_short.clear();  // dropped without waiting: the reaper takes them
    hung.clear();           // dropped while running: killed, then reaped
    // Moving a handle over a running one drops the old child too.
    Child a = Child::spawn(hung_cmd).value();
    // The assignment drops the running sleep, which is killed and handed to the reaper like any
    // other dropped child.
    a = Child::spawn(short_cmd).value();
    EXPECT_TRUE(a.wait().value().success());

    // Wait until the reaper has nothing pending before scanning /proc, which would also list
    // zombies.
    EXPECT_TRUE(eventually([] { return background_reaper_pending() == 0; }));
    const std::vector<pid_t> left = own_children();
    EXPECT_TRUE(left.empty()) << left.size() << " children left, first " << (left.empty() ? 0 : left[0]);
}

TEST(ProcessReap, TheShutdownJoinsTheNamedReaperAndAHandOverStartsItAgain) {
    // Counts this process's threads that carry the reaper's name.
    auto reapers = [] {
        const auto names = thread::process_thread_names();
        return std::count(names.begin(), names.end(), "process-reaper");
    };
    auto first = Child::spawn(shell("exit 3")).value();
    auto ticket = first.release_to_reaper();
    EXPECT_TRUE(background_reaper_running());
    EXPECT_EQ(reapers(), 1);
    ASSERT_TRUE(ticket.wait_until(time::system_clock(), far_deadline()).has_value());

    shutdown_background_reaper();
    EXPECT_FALSE(background_reaper_running());
    EXPECT_EQ(thread::listed_threads_once("process-reaper", 0), 0u);

    // A child that exits while no reaper runs is reaped by the next one.
    Command hung;
    hung.program = "/bin/sleep";
    hung.args = {"1000"};
    // No reaper runs now; handing this child over starts a new one, which sees it end by SIGKILL.
    auto second = Child::spawn(hung).value();
    auto late = second.release_to_reaper();
    EXPECT_TRUE(background_reaper_running());
    auto outcome = late.wait_until(time::system_clock(), far_deadline());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->signal, SIGKILL);
    shutdown_background_reaper();
    EXPECT_EQ(thread::listed_threads_once("process-reaper", 0), 0u);
    // After the second shutdown no child of this process remains, including any from earlier
    // tests.
    EXPECT_TRUE(own_children().empty());
}

}  // namespace
}  // namespace vk::process
