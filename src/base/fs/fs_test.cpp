/*
 * Exercises the vk::fs primitives against a private folder per test. TempDir gives each test an
 * mkdtemp folder that is deleted afterwards; write_plain builds fixtures with raw open/write/chmod
 * so setup does not depend on the code under test, while read_plain, mode_of and names_in check
 * results through it. fault::ScopedPlan counts the checkpoints atomic_write() passes and fails or
 * crashes at a chosen index, so tests can check the reported step and what is left on disk. The
 * lock tests fork child processes linked by pipes to hold or probe an flock from outside, and
 * drive lock_polled() with a ManualClock so its timeout is exact.
 */
#include "base/fs/fault.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/lock.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace vk::fs {
namespace {

using namespace std::chrono_literals;

// A fresh folder that exists for one test; the destructor removes it with all its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-fs-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
        // string passed by data(); without a folder no test can run, so failure aborts.
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) std::abort();
        m_path = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    [[nodiscard]] const Path& path() const { return m_path; }
    [[nodiscard]] Path operator/(std::string_view name) const { return m_path / name; }

private:
    Path m_path;
};

// A failed ASSERT here returns from this helper only. The chmod afterwards is needed because
// open's mode is reduced by the umask and applies only when the file is created, so an existing
// file would otherwise keep its old bits.
void write_plain(const Path& path, std::string_view bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

std::string read_plain(const Path& path) { return read_file(path).value(); }

mode_t mode_of(const Path& path) { return metadata(path).value().mode; }

// list_directory sorts by name bytes, so the returned vector can be compared with an expected list
// directly.
std::vector<std::string> names_in(const Path& folder) {
    std::vector<std::string> names;
    const std::vector<DirEntry> entries = list_directory(folder).value();
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// ---- atomic_write -------------------------------------------------------------------

TEST(FsAtomicWrite, ReplacesWithPrivateModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    const Path target = dir / "config.json";
    write_plain(target, "old", 0644);
    // The old file is 0644, but the result is 0600: the target becomes the temporary file, so it
    // takes the temporary file's mode rather than keeping the replaced one's.
    ASSERT_TRUE(atomic_write(target, "new content", {.temp_prefix = ".config.json."}).has_value());
    EXPECT_EQ(read_plain(target), "new content");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});

    // A final mode is set exactly (the umask does not reduce it) in its own step.
    const mode_t old_umask = ::umask(077);
    // Index 100 is past every checkpoint, so this plan never fires and only records the steps
    // passed.
    fault::ScopedPlan plan(100, fault::Action::fail, "atomic_write");
    // Under umask 077 a reduced 0640 would become 0600, so reading back 0640 shows final_mode is
    // applied exactly.
    const Result<void> kept = atomic_write(target, "kept mode", {.final_mode = 0640});
    ::umask(old_umask);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(mode_of(target), 0640u);
    // Checkpoints are counted from 0: create_parent, create_temp, write, then mode at index 3.
    EXPECT_EQ(plan.seen()[3], "atomic_write/mode");

    // Creates missing folders; writing twice leaves one file.
    const Path nested = dir / "a/b/credential.json";
    ASSERT_TRUE(atomic_write(nested, "1").has_value());
    ASSERT_TRUE(atomic_write(nested, "2").has_value());
    EXPECT_EQ(read_plain(nested), "2");
    // The second write replaced the first without leaving its temporary file behind.
    EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"credential.json"});
}

TEST(FsAtomicWrite, OldOrCompleteNewFileWhenFailedOrCrashedAfterEachStep) {
    // The checkpoints in order when sync_after_rename is on and final_mode is unset.
    const std::vector<std::string> all_steps = {
        "atomic_write/create_parent", "atomic_write/create_temp",  "atomic_write/write",
        "atomic_write/sync",          "atomic_write/rename",       "atomic_write/sync_renamed",
        "atomic_write/sync_folder",
    };
    const std::string old_bytes = "old bytes";
    const std::string new_bytes(100000, 'n');  // several write calls' worth
    for (auto action : {fault::Action::fail, fault::Action::crash}) {
        // k grows until the plan no longer fires, meaning k is past the last checkpoint and the
        // write completes; that case checks the full step list and ends the loop.
        for (std::size_t k = 0;; ++k) {
            SCOPED_TRACE(testing::Message() << (action == fault::Action::crash ? "crash" : "fail") << " after step " << k);
            TempDir dir;
            const Path target = dir / "data.json";
            write_plain(target, old_bytes);
            fault::ScopedPlan plan(k, action, "atomic_write");
            const Result<void> r = atomic_write(target, new_bytes, {.temp_prefix = ".data.json."});
            if (!plan.fired()) {
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(plan.seen(), all_steps);
                EXPECT_EQ(read_plain(target), new_bytes);
                break;
            }
            ASSERT_FALSE(r.has_value());
            // The error's step is the checkpoint name without the procedure, e.g.
            // "atomic_write/rename" gives "rename".
            EXPECT_EQ(r.error().step, all_steps[k].substr(all_steps[k].find('/') + 1));
            EXPECT_EQ(r.error().kind, action == fault::Action::crash ? ErrorKind::crashed : ErrorKind::other);

            const std::string now = read_plain(target);
            // The fault strikes after step k has run, so from k = 4 (after "rename") the new bytes
            // are already in place.
            const bool renamed = k >= 4;
            EXPECT_EQ(now, renamed ? new_bytes : old_bytes);
            // A failure cleans up; a crash may leave the temporary file, never anything else.
            const auto names = names_in(dir.path());
            // A failure removes the temporary file, after the rename it no longer exists, and at k
            // = 0 it was not yet created; only a crash after create_temp, write or sync leaves it.
            if (action == fault::Action::fail || renamed || k == 0) {
                EXPECT_EQ(names, std::vector<std::string>{"data.json"});
            } else {
                ASSERT_EQ(names.size(), 2u);
                // "." sorts before "d" by byte, so the leftover temporary file is the first name.
                EXPECT_TRUE(names[0].starts_with(".data.json.")) << names[0];
                // The default of 6 random characters follows the prefix.
                EXPECT_EQ(names[0].size(), std::string(".data.json.").size() + 6);
            }
        }
    }
}

TEST(FsAtomicWrite, ContentWrittenInPiecesThatFailsLeavesTheOldFile) {
    TempDir dir;
    const Path target = dir / "export.json";
    write_plain(target, "old");
    // The content writes part of its data and then fails; the partial temporary file must vanish
    // with the old target kept.
    const Result<void> r = atomic_write(target, WriteContent([](File& f) -> Result<void> {
        if (Result<void> w = f.write_all("part"); !w) return w;
        return std::unexpected(Error::make(ErrorKind::other, "source ended"));
    }));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "source ended");
    // The content's error names no step, so atomic_write() labels it "write".
    EXPECT_EQ(r.error().step, "write");
    EXPECT_EQ(read_plain(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export.json"});
}

TEST(FsAtomicWrite, APlanForEveryThreadReachesWritesOnOtherThreads) {
    TempDir dir;
    const auto write_elsewhere = [&](const char* name) {
        Result<void> r;
        // The worker is joined before returning, so `r` holds the result of the write on the other
        // thread.
        std::thread worker([&] { r = atomic_write(dir / name, "bytes"); });
        worker.join();
        return r;
    };
    {
        // A plan of this thread leaves other threads alone.
        fault::ScopedPlan own(0, fault::Action::crash, "atomic_write");
        // A plan made on this thread does not reach the worker, so the write succeeds and the plan
        // never fires.
        EXPECT_TRUE(write_elsewhere("a").has_value());
        EXPECT_FALSE(own.fired());
    }
    {
        // With every_thread scope, index 4 crashes the worker's write right after "rename", having
        // seen steps 0 to 4.
        fault::ScopedPlan every(4, fault::Action::crash, "atomic_write", fault::Scope::every_thread);
        const Result<void> r = write_elsewhere("b");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::crashed);
        EXPECT_EQ(r.error().step, "rename");
        EXPECT_TRUE(every.fired());
        EXPECT_EQ(every.seen().size(), 5u);
        // Once fired it lets later writes through, on any thread.
        EXPECT_TRUE(atomic_write(dir / "c", "bytes").has_value());
        {
            // This thread's own plan comes first.
            fault::ScopedPlan own(0, fault::Action::fail, "atomic_write");
            // A plan of this thread fires at its first checkpoint even with the every-thread plan
            // still in scope.
            EXPECT_FALSE(atomic_write(dir / "d", "bytes").has_value());
        }
    }
    // With both plans gone, writes on other threads run untouched.
    EXPECT_TRUE(write_elsewhere("e").has_value());
}

TEST(FsAtomicWrite, RefusesPathsWithoutFolderAndFoldersBlockedByFiles) {
    // "/" has no parent folder, so atomic_write() stops before touching anything.
    auto no_parent = atomic_write("/", "x");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(no_parent.error().step, "parent");

    TempDir dir;
    write_plain(dir / "blocker", "file in the way");
    // A regular file where a folder is needed makes create_directories fail; no temporary file is
    // made.
    auto blocked = atomic_write(dir / "blocker/cache/resume.json", "x");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().step, "create_parent");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocker"});

    // Without sync_after_rename the procedure ends at the rename.
    fault::ScopedPlan plan(100, fault::Action::fail);
    ASSERT_TRUE(atomic_write(dir / "f", "y", {.sync_after_rename = false}).has_value());
    // With sync_after_rename off, the last checkpoint passed is the rename.
    EXPECT_EQ(plan.seen().back(), "atomic_write/rename");
}

// ---- names ----------------------------------------------------------------------------

TEST(FsNames, NoOverwriteMovesAndLinksNeverReplace) {
    // Both functions face the same cases, since rename_noreplace() falls back to the link method
    // on some file systems.
    for (auto move : {&rename_noreplace, &rename_noreplace_by_link}) {
        TempDir dir;
        write_plain(dir / "from", "from");
        write_plain(dir / "to", "to");
        auto r = move(dir / "from", dir / "to");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::already_exists);
        EXPECT_EQ(read_plain(dir / "from"), "from");
        EXPECT_EQ(read_plain(dir / "to"), "to");

        ASSERT_TRUE(move(dir / "from", dir / "free").has_value());
        EXPECT_EQ(read_plain(dir / "free"), "from");
        EXPECT_FALSE(std::filesystem::exists(dir / "from"));

        // A dangling symbolic link is an existing name too.
        ::symlink("nowhere", (dir / "link").c_str());
        // The dangling link counts as an existing name, so the move is refused and the source
        // stays.
        EXPECT_FALSE(move(dir / "free", dir / "link").has_value());
        EXPECT_TRUE(std::filesystem::exists(dir / "free"));
    }

    TempDir dir;
    write_plain(dir / "backup", "backup");
    write_plain(dir / "active", "active");
    auto refused = hard_link(dir / "backup", dir / "active");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::already_exists);
    EXPECT_EQ(read_plain(dir / "active"), "active");
    ::symlink("missing-target", (dir / "dangling").c_str());
    // hard_link() neither follows the dangling link nor creates its missing target.
    EXPECT_FALSE(hard_link(dir / "backup", dir / "dangling").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-target"));

    ASSERT_TRUE(hard_link(dir / "backup", dir / "restored").has_value());
    // equivalent() confirms both names lead to the same file rather than a copy.
    EXPECT_TRUE(std::filesystem::equivalent(dir / "backup", dir / "restored"));
    EXPECT_EQ(read_plain(dir / "restored"), "backup");
}

TEST(FsNames, ExclusiveCreateHonoursModeAndRefusesExistingNames) {
    TempDir dir;
    // With umask 022, a requested 0666 becomes 0644 while 0600 stays 0600.
    const mode_t saved = ::umask(022);
    {
        auto a = File::create_exclusive(dir / "shared.lock", 0666);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(mode_of(dir / "shared.lock"), 0644u);  // reduced by the umask
        auto b = File::create_exclusive(dir / "private", 0600);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(mode_of(dir / "private"), 0600u);
        auto again = File::create_exclusive(dir / "private", 0600);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, ErrorKind::already_exists);
    }
    ::umask(saved);

    auto temp = create_temp_file(dir.path(), ".tmp", 6, 0600);
    ASSERT_TRUE(temp.has_value());
    const std::string name = temp->path.filename().string();
    EXPECT_TRUE(name.starts_with(".tmp"));
    // ".tmp" plus 6 random characters gives 10 bytes, each of the last 6 alphanumeric.
    ASSERT_EQ(name.size(), 10u);
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;

    // The first call removes the file and returns true; the second finds nothing and returns
    // false, whereas remove_file() reports not_found.
    EXPECT_EQ(remove_file_if_present(dir / "private").value(), true);
    EXPECT_EQ(remove_file_if_present(dir / "private").value(), false);
    EXPECT_EQ(remove_file(dir / "private").error().kind, ErrorKind::not_found);
}

// ---- reading and listing ------------------------------------------------------------------

TEST(FsRead, TailOfAFile) {
    TempDir dir;
    write_plain(dir / "log", "0123456789");
    // Of the 10 bytes "0123456789", the last 4 are "6789"; file_size still reports the whole 10.
    auto tail = read_tail(dir / "log", 4).value();
    EXPECT_EQ(tail.bytes, "6789");
    EXPECT_EQ(tail.file_size, 10u);
    EXPECT_EQ(read_tail(dir / "log", 10).value().bytes, "0123456789");
    EXPECT_EQ(read_tail(dir / "log", 1000).value().bytes, "0123456789");
    // A zero limit returns no bytes but is not an error.
    EXPECT_EQ(read_tail(dir / "log", 0).value().bytes, "");
    write_plain(dir / "empty", "");
    EXPECT_EQ(read_tail(dir / "empty", 5).value().file_size, 0u);
    EXPECT_EQ(read_tail(dir / "missing", 5).error().kind, ErrorKind::not_found);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The FIFO has no writer, so a blocking open would hang this test; the refusal shows the read
    // does not wait.
    EXPECT_EQ(read_tail(dir / "fifo", 5).error().text, "not a regular file: a FIFO");  // and does not block
}

TEST(FsRead, ListingKeepsNamesThatAreNotUtf8) {
    TempDir dir;
    write_plain(dir / "b.log", "");
    // Bytes 0xFF 0xFE are not valid UTF-8, yet the name must survive listing unchanged.
    write_plain(dir.path() / std::string("\xff\xfe.log"), "");
    std::filesystem::create_directory(dir / "sub");
    ::symlink("b.log", (dir / "a-link").c_str());

    const auto entries = list_directory(dir.path()).value();
    // Sorted by unsigned bytes: "a-link", "b.log", "sub", then the name starting 0xFF, above every
    // ASCII byte.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "a-link");
    // The entry's own type is reported; the link is not followed to its regular file.
    EXPECT_EQ(entries[0].type, FileType::symlink);
    EXPECT_EQ(entries[1].name, "b.log");
    EXPECT_EQ(entries[1].type, FileType::regular);
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_EQ(entries[2].type, FileType::directory);
    EXPECT_EQ(entries[3].name, "\xff\xfe.log");
    EXPECT_FALSE(entries[3].name_is_utf8());
    // Each of the two invalid bytes becomes one U+FFFD.
    EXPECT_EQ(entries[3].name_lossy(), "\uFFFD\uFFFD.log");
    EXPECT_TRUE(std::filesystem::exists(entries[3].path));  // the raw name still opens the file

    EXPECT_EQ(list_directory(dir / "missing").error().kind, ErrorKind::not_found);
}

TEST(FsRead, ModificationTimeBeforeTheEpochAndLinks) {
    TempDir dir;
    write_plain(dir / "old", "x");
    // -2 s plus 0.5 s is -1.5 s, i.e. -1'500'000'000 ns, checking that negative times keep their
    // sign and nanoseconds.
    const timespec times[2] = {{-2, 500'000'000}, {-2, 500'000'000}};  // 1.5 s before 1970
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
    EXPECT_EQ(metadata(dir / "old").value().modified_unix_ns, -1'500'000'000);

    ::symlink("old", (dir / "link").c_str());
    EXPECT_EQ(symlink_metadata(dir / "link").value().type, FileType::symlink);
    // metadata() follows the link to the 1-byte regular file.
    EXPECT_EQ(metadata(dir / "link").value().type, FileType::regular);
    EXPECT_EQ(metadata(dir / "link").value().size, 1u);
}

TEST(FsRead, RegularFileReaderRefusesOddFilesAndOversizeWithoutBlocking) {
    TempDir dir;
    write_plain(dir / "ok", "0123456789");
    write_plain(dir / "empty", "");
    ::symlink("ok", (dir / "link-to-ok").c_str());
    ::symlink("/dev/zero", (dir / "zero").c_str());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    struct Case {
        const char* name;
        Path path;
        std::size_t limit;
        // Fields after `bytes` default to a refusal with invalid_input, so passing cases need only
        // name, path, limit and content.
        std::optional<std::string> bytes;  // none: refused
        ErrorKind kind = ErrorKind::invalid_input;
        std::string text = {};
    };
    // Limit 10 on the 10-byte file passes while 9 fails, so the limit is inclusive.
    const std::vector<Case> cases = {
        {"regular", dir / "ok", 100, "0123456789"},
        {"exactly at the limit", dir / "ok", 10, "0123456789"},
        {"empty", dir / "empty", 0, ""},
        {"symlink to a regular file", dir / "link-to-ok", 100, "0123456789"},
        {"one byte over", dir / "ok", 9, std::nullopt, ErrorKind::invalid_input,
         "file larger than the limit of 9 bytes"},
        // Reports size 0 but has content: the read itself stops at the limit.
        {"grows past its reported size", "/proc/self/status", 16, std::nullopt, ErrorKind::invalid_input,
         "file larger than the limit of 16 bytes"},
        {"symlink to /dev/zero", dir / "zero", 1 << 20, std::nullopt, ErrorKind::invalid_input,
         "not a regular file: a character device"},
        {"FIFO without a writer", dir / "fifo", 100, std::nullopt, ErrorKind::invalid_input,
         "not a regular file: a FIFO"},
        {"directory", dir / "folder", 100, std::nullopt, ErrorKind::invalid_input, "not a regular file: a directory"},
        {"missing", dir / "missing", 100, std::nullopt, ErrorKind::not_found, "No such file or directory"},
    };
    // Every case runs under its name via SCOPED_TRACE, so a failure shows which one broke.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> r = read_regular_file(c.path, c.limit);
        if (c.bytes) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(*r, *c.bytes);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().text, c.text);
        }
    }
}

// Callers whose errors are the generic vk::Error propagate file errors as they are.
vk::Result<std::size_t> generic_caller(const Path& path) {
    // VK_TRY yields the value or returns the file error from this function, converted to the
    // generic vk::Error.
    const std::string bytes = VK_TRY(read_file(path));
    return bytes.size();
}

TEST(FsRead, ErrorsConvertToTheGenericError) {
    TempDir dir;
    write_plain(dir / "f", "abc");
    EXPECT_EQ(generic_caller(dir / "f").value(), 3u);
    const vk::Error e = generic_caller(dir / "missing").error();
    // The generic error's code is the name of the fs ErrorKind, and its text is kept.
    EXPECT_EQ(e.code, "not_found");
    EXPECT_EQ(e.text, "No such file or directory");
}

TEST(FsRead, ParentDirectory) {
    // A bare name's folder is ".", "/x" lies in "/", and "/" or "" have none.
    EXPECT_EQ(parent_directory("/a/b.json"), Path("/a"));
    EXPECT_EQ(parent_directory("b.json"), Path("."));
    EXPECT_EQ(parent_directory("/x"), Path("/"));
    EXPECT_EQ(parent_directory("/"), std::nullopt);
    EXPECT_EQ(parent_directory(""), std::nullopt);
}

// ---- flock ---------------------------------------------------------------------------------

// A child process that takes the lock, reports on `ready`, and keeps it until
// a byte arrives on `release`.
pid_t spawn_lock_holder(const Path& lock_path, int ready_fd, int release_fd) {
    // In the child, exit codes 2 to 4 mark which step failed and 0 that the lock was held until
    // released; _exit skips the exit handlers the child inherited from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        char c = 'l';
        if (::write(ready_fd, &c, 1) != 1) ::_exit(3);
        if (::read(release_fd, &c, 1) != 1) ::_exit(4);
        ::_exit(0);
    }
    return pid;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child did not exit normally, such as after a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FsLock, TwoProcessesContend) {
    TempDir dir;
    const Path lock_path = dir / ".vellumkey-log.lock";
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = spawn_lock_holder(lock_path, ready[1], release[0]);
    ASSERT_GT(holder, 0);
    char c;
    // Waiting for the child's byte ensures the lock is already held before the checks below.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    auto file = LockFile::open(lock_path).value();
    auto busy = file.try_lock();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, ErrorKind::would_block);

    // Polling gives up after exactly the timeout of the test's clock.
    time::ManualClock clock;
    const time::Instant start = clock.now();
    std::atomic<bool> done{false};
    Result<FileLockGuard> polled = std::unexpected(Error{});
    std::thread poller([&] {
        polled = file.lock_polled(clock, 2ms, 2s);
        done = true;
    });
    int advances = 0;
    // Each time wait_for_pending reports the poller waiting on the clock, time moves by the 2 ms
    // poll interval.
    while (!done) {
        if (clock.wait_for_pending(1, 20ms)) {
            clock.advance(2ms);
            ++advances;
        }
    }
    poller.join();
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(clock.now() - start, 2s);
    // 2 s of timeout divided into 2 ms steps is exactly 1000 advances.
    EXPECT_EQ(advances, 1000);

    // A blocking lock waits for the other process to let go.
    std::atomic<bool> locked{false};
    std::optional<FileLockGuard> guard;
    // lock() blocks here until the child process lets go.
    std::thread waiter([&] {
        auto g = file.lock();
        ASSERT_TRUE(g.has_value());
        guard.emplace(std::move(*g));
        locked = true;
    });
    // If lock() returned while the child still held the lock, `locked` would already be true by
    // now.
    std::this_thread::sleep_for(50ms);  // a chance for a lock taken too early to show
    EXPECT_FALSE(locked);
    // The released child exits, closing its descriptor and so dropping its flock.
    ASSERT_EQ(::write(release[1], "r", 1), 1);
    waiter.join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(wait_exit_code(holder), 0);

    // Now another process finds it taken, until the guard goes.
    auto probe = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) ::_exit(2);
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::_exit(0);
            ::_exit(errno == EWOULDBLOCK ? 1 : 3);
        }
        return wait_exit_code(pid);
    };
    EXPECT_EQ(probe(), 1);
    // Dropping the guard unlocks, so the next probe gets the lock.
    guard.reset();
    EXPECT_EQ(probe(), 0);

    // And a polled lock on a free file succeeds at once.
    auto quick = file.lock_polled(clock, 2ms, 2s);
    EXPECT_TRUE(quick.has_value());
    // The pipes are closed by hand because nothing owns them.
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// flock locks belong to each open of the file, so two LockFile handles in one process exclude each
// other like two processes.
TEST(FsLock, TwoHandlesInOneProcessExcludeEachOther) {
    TempDir dir;
    auto a = LockFile::open(dir / "x.lock").value();
    auto b = LockFile::open(dir / "x.lock").value();
    {
        auto held = a.try_lock();
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(b.try_lock().error().kind, ErrorKind::would_block);
        // unlock() releases early, and the guard then reports it holds nothing.
        EXPECT_TRUE(held->unlock().has_value());
        EXPECT_FALSE(held->owns_lock());
        auto other = b.try_lock();
        EXPECT_TRUE(other.has_value());
    }
    // Leaving the block destroyed the guard from b, freeing the lock for a.
    EXPECT_TRUE(a.try_lock().has_value());
    // Unlocking leaves the lock file itself on disk.
    EXPECT_TRUE(std::filesystem::exists(dir / "x.lock"));
}

}  // namespace
}  // namespace vk::fs
