/*
 * Tests the user-file layer against real file-system conditions. A full and a read-only tmpfs are
 * mounted in a child's private mount namespace. Other cases cover links, FIFOs, sockets and
 * devices under the target name, the data folder reached by several spellings, exports killed
 * mid-write, and bounded UTF-8 reads. Calls that might block on a FIFO run under std::async, and
 * finished() unblocks them so the test fails instead of hanging. Child processes report results as
 * exit-code bits, which the parent checks after waitpid. Each case works inside a TestHistory
 * root.
 */
#include "base/fs/fault.hpp"
#include "storage/history.hpp"
#include "storage/test_support.hpp"
#include "storage/user_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

namespace vk::storage {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace user_file_cases {

using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TestHistory;
using testing::write_bytes;

// Sorted, so comparisons do not depend on directory order. Names starting with a dot are included,
// which is how temporary files become visible.
std::vector<std::string> names_in(const fs::Path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// lstat reports the link itself rather than its target. Masking with 07777 keeps the permission
// bits plus the setuid, setgid and sticky bits.
mode_t mode_of(const fs::Path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// With an empty program folder, in_program_folder answers false, so the data-folder check is off
// unless a caller passes one.
Result<void, UserFileError> write_text(const fs::Path& path, const std::string& text,
                                       MissingFolder missing = MissingFolder::refuse,
                                       const fs::Path& program_folder = {}) {
    return write_user_file(path, [&](fs::File& f) { return f.write_all(text); }, missing, program_folder);
}

// Whether the call finished in time; if not, a FIFO it waits on is opened from
// the other end (non-blocking) so it can return and the test can fail.
template <class T>
bool finished(std::future<T>& call, const fs::Path& fifo, int other_end) {
    // A correct call returns at once; five seconds only separates blocking from slowness.
    if (call.wait_for(5s) == std::future_status::ready) return true;
    const int fd = ::open(fifo.c_str(), other_end | O_NONBLOCK);
    // The wait is unconditional, so the call has ended before the locals it captured by reference
    // go away.
    call.wait();
    if (fd >= 0) ::close(fd);
    return false;
}

// A history far larger than 64 KiB.
void fill(TestHistory& h) {
    // The recursive CTE counts i from 0 to 1999, giving 2000 rows of about 45 bytes of text, well
    // past 64 KiB.
    h.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
           "INSERT INTO history_entries(text, created_at, duration_ms, word_count) "
           "SELECT 'entry number ' || i || ' with some more words in it', 1000 + i, 0, 1 FROM n");
}

TEST(UserFiles, AnExportThatRunsOutOfSpaceLeavesTheOldFileByteForByte) {
    TestHistory h;
    fill(h);
    const fs::Path disk = h.root() / "disk";
    std::filesystem::create_directories(disk);
    // A 64 KiB file system of its own and a read-only one, mounted in a
    // child's private mount namespace.
    const fs::Path read_only = h.root() / "read-only";
    std::filesystem::create_directories(read_only);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making / recursively private keeps the two tmpfs mounts from propagating to the parent's
        // namespace. Without the needed privilege, exit code 77 turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0 ||
            ::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
            ::_exit(77);
        }
        // A 4 KiB old file fits in the 64 KiB file system, but the roughly 90 KB export and the
        // 100000-byte write do not.
        const std::string old(4096, 'o');
        write_bytes(disk / "history.json", old);
        auto r = export_history_internal(h.env, disk / "history.json");
        int code = 0;
        if (r || r.error().problem != UserFileProblem::no_space) code |= 1;
        if (read_bytes(disk / "history.json") != old) code |= 2;
        if (names_in(disk) != std::vector<std::string>{"history.json"}) code |= 4;
        // The same for the dictionary's plain write.
        if (auto d = write_text(disk / "history.json", std::string(100000, 'd')); d || d.error().problem != UserFileProblem::no_space) code |= 8;
        if (read_bytes(disk / "history.json") != old) code |= 16;
        // The read-only tmpfs makes the write fail with EROFS, which problem_of maps to read_only.
        if (auto ro = export_history_internal(h.env, read_only / "history.json"); ro || ro.error().problem != UserFileProblem::read_only) code |= 32;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused as a full disk, 2: old file changed, 4: a file left beside it, "
                                         "8/16: the same for a plain write, 32: a read-only disk not said";
}

TEST(UserFiles, AnExportReplacesThroughLinksKeepsTheModeAndRefusesWhatIsNotAFile) {
    TestHistory h;
    const fs::Path dir = h.root() / "out";
    std::filesystem::create_directories(dir);

    // A link stays a link; the file it leads to (relative, through a second link) gets the bytes.
    write_bytes(dir / "real.txt", "old");
    ::symlink("real.txt", (dir / "hop").c_str());
    ::symlink("hop", (dir / "link.txt").c_str());
    // The write follows link.txt to hop and then to real.txt, both relative links.
    ASSERT_TRUE(write_text(dir / "link.txt", "new"));
    // The link itself must stay a link that points where it did.
    EXPECT_EQ(std::filesystem::read_symlink(dir / "link.txt"), "hop");
    EXPECT_EQ(read_bytes(dir / "real.txt"), "new");
    // A dangling link makes its target.
    ::symlink("made.txt", (dir / "dangling.txt").c_str());
    // A dangling link is followed, so the file it names is created and the link stays.
    ASSERT_TRUE(write_text(dir / "dangling.txt", "made"));
    EXPECT_EQ(read_bytes(dir / "made.txt"), "made");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.txt"));

    // A replaced file keeps its bits; a new one is as any file the user saves.
    const mode_t old_umask = ::umask(022);
    ::chmod((dir / "real.txt").c_str(), 0640);
    ASSERT_TRUE(write_text(dir / "real.txt", "again"));
    EXPECT_EQ(mode_of(dir / "real.txt"), 0640u);
    ASSERT_TRUE(write_text(dir / "fresh.txt", "x"));
    EXPECT_EQ(mode_of(dir / "fresh.txt"), 0644u);
    ::umask(old_umask);

    // Not a regular file: refused without opening it (a FIFO would block an open for writing).
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    ::symlink("/dev/null", (dir / "device").c_str());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "sock").string();
    std::strncpy(address.sun_path, sock_path.c_str(), sizeof(address.sun_path) - 1);
    // Binding a UNIX socket creates a socket file at that path.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    for (const char* name : {"fifo", "folder", "device", "sock"}) {
        SCOPED_TRACE(name);
        // A blocking open would hang only the worker thread. finished() then opens the FIFO's read
        // end to release it.
        auto refused = std::async(std::launch::async, [&] { return write_text(dir / name, "x"); });
        ASSERT_TRUE(finished(refused, dir / name, O_RDONLY)) << "blocked on the open";
        auto r = refused.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().problem, UserFileProblem::not_a_file);
    }
    ::close(sock);
    // The refused targets must still be what they were.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));

    // The folder: created for the history, required for the dictionary; a name too long.
    EXPECT_EQ(write_text(dir / "no" / "such.txt", "x").error().problem, UserFileProblem::folder_missing);
    ASSERT_TRUE(write_text(dir / "made" / "here.txt", "x", MissingFolder::create));
    EXPECT_EQ(read_bytes(dir / "made" / "here.txt"), "x");
    EXPECT_EQ(write_text(dir / std::string(256, 'n'), "x").error().problem, UserFileProblem::name_too_long);
    // 250 + 18 + 1 = 269 is over 200, so the prefix is the 35-byte hashed form and the temporary
    // name is 41 bytes. The plain form ".", name, mark and six random characters would be 275
    // bytes.
    ASSERT_TRUE(write_text(dir / std::string(250, 'n'), "long but fine"));  // its temporary name would not be
    EXPECT_EQ(read_bytes(dir / std::string(250, 'n')), "long but fine");
}

TEST(UserFiles, AnExportIntoTheProgramsOwnFolderIsRefusedHoweverItIsSpelled) {
    TestHistory h;
    fill(h);
    const fs::Path data = h.env.data_dir;
    const fs::Path home = data.parent_path();
    write_bytes(data / "config.json", "{\"config\":1}");
    std::filesystem::create_directories(data / "logs");
    std::filesystem::create_directories(home / "other");
    std::filesystem::create_directories(h.root() / "elsewhere");
    ::symlink((data / "config.json").c_str(), (h.root() / "elsewhere" / "settings.json").c_str());
    ::symlink(data.c_str(), (h.root() / "elsewhere" / "data").c_str());
    const std::vector<std::string> before = names_in(data);
    // Every spelling leads into the data folder: "." and "..", a link to a file in it, a link to
    // the folder, a subfolder, and not-yet-made folders whose nearest existing ancestor is the
    // data folder itself.
    const fs::Path refused[] = {
        data / "history.db",
        data / "config.json",
        data / "." / "config.json",
        home / "other" / ".." / ".vellum-key" / "history.db",
        h.root() / "elsewhere" / "settings.json",     // a link to the file
        h.root() / "elsewhere" / "data" / "new.json",  // a link to the folder
        data / "logs" / "app.log",
        data / "not" / "yet" / "made.json",            // below it, folders to create
    };
    for (const fs::Path& target : refused) {
        SCOPED_TRACE(target.string());
        auto history = export_history_internal(h.env, target);
        ASSERT_FALSE(history);
        EXPECT_EQ(history.error().problem, UserFileProblem::program_file);
        auto words = write_text(target, "words", MissingFolder::refuse, data);
        ASSERT_FALSE(words);
        EXPECT_EQ(words.error().problem, UserFileProblem::program_file);
    }
    // Refusal happens before the temporary file is made, so the data folder's listing is
    // unchanged.
    EXPECT_EQ(names_in(data), before) << "nothing written, made or left in the data folder";
    EXPECT_EQ(read_bytes(data / "config.json"), "{\"config\":1}");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 2000);

    // Beside it, and in a folder whose name only starts alike, exports go ahead.
    ASSERT_TRUE(export_history_internal(h.env, home / "history.json"));
    // Folders are compared by device and inode, not by name, so a sibling whose name begins the
    // same is outside.
    ASSERT_TRUE(write_text(home / ".vellum-key-old" / "words.txt", "words", MissingFolder::create, data));
    // Without a data folder there is nothing of the program's to overwrite.
    ASSERT_TRUE(write_text(home / "x.txt", "x", MissingFolder::refuse, h.root() / "no-such-folder"));
}

TEST(UserFiles, WhatAKilledExportLeftIsRemovedByTheNextExportToThatTarget) {
    TestHistory h;
    const fs::Path dir = h.root() / "out";
    std::filesystem::create_directories(dir);
    const fs::Path target = dir / "mine.json";
    const std::string prefix = export_temp_prefix(target);
    EXPECT_EQ(prefix, ".mine.json.vellumkey-export-");
    // The user's own files that only look alike, and another target's leftover.
    const std::vector<std::string> others = {".mine.json.backup1", ".mine.json.vellumkey-export-abc",
                                             ".mine.json.vellumkey-export-abcdefg", ".other.json.vellumkey-export-AbCdEf"};
    for (const std::string& name : others) write_bytes(dir / name, "theirs");

    // An export killed in the middle of its write, as by kill -9.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        (void)write_user_file(target, [&](fs::File& f) -> fs::Result<void> {
            if (auto r = f.write_all(std::string(1 << 20, 'x')); !r) return r;
            (void)!::write(ready[1], "w", 1);
            for (;;) ::pause();
        }, MissingFolder::refuse, h.env.data_dir);
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has written, so the temporary file surely exists when it is listed.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child's export began writing";
    ::close(ready[0]);
    auto leftovers = [&] {
        std::vector<std::string> out;
        for (const std::string& name : names_in(dir)) {
            // Only names made of exactly this prefix and EXPORT_TEMP_RANDOM_CHARS more characters
            // count as this target's temporary files.
            if (name.starts_with(prefix) && name.size() == prefix.size() + EXPORT_TEMP_RANDOM_CHARS) out.push_back(name);
        }
        return out;
    };
    const std::vector<std::string> writing = leftovers();
    ASSERT_EQ(writing.size(), 1u);
    // While that write is under way another export to the target leaves it alone.
    ASSERT_TRUE(write_text(target, "second"));
    EXPECT_EQ(leftovers(), writing);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // SIGKILL runs no cleanup, so the full 1 MiB temporary file remains.
    EXPECT_EQ(leftovers(), writing) << "a killed export leaves its temporary file";
    EXPECT_EQ(std::filesystem::file_size(dir / writing[0]), 1u << 20);

    // With the killed process gone, the next export to the target removes its leftover, and only
    // that one.
    ASSERT_TRUE(write_text(target, "third"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(read_bytes(target), "third");
    for (const std::string& name : others) EXPECT_EQ(read_bytes(dir / name), "theirs") << name;

    // A name too long to carry in the temporary name is told by its hash.
    const fs::Path long_target = dir / std::string(230, 'n');
    const std::string long_prefix = export_temp_prefix(long_target);
    // 18 bytes of ".vellumkey-export-", 16 hex digits of the hash and a closing "-".
    EXPECT_EQ(long_prefix.size(), 18u + 16 + 1);
    // Names one character apart must hash to different prefixes.
    EXPECT_NE(long_prefix, export_temp_prefix(dir / std::string(229, 'n')));
    {
        // A crash injected into atomic_write while the plan is in scope leaves one temporary file
        // under the hashed prefix.
        fs::fault::ScopedPlan crash(1, fs::fault::Action::crash, "atomic_write");
        ASSERT_FALSE(write_text(long_target, "crashed"));
    }
    auto long_leftovers = [&] {
        const std::vector<std::string> names = names_in(dir);
        return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(long_prefix); });
    };
    EXPECT_EQ(long_leftovers(), 1);
    ASSERT_TRUE(write_text(long_target, "long"));
    EXPECT_EQ(long_leftovers(), 0);
}

TEST(UserFiles, AWordListIsReadBoundedWithoutBlockingAndAsUtf8) {
    TestHistory h;
    const fs::Path dir = h.root() / "in";
    // write_bytes creates the "in" folder too. The text is two CJK characters on two lines in
    // UTF-8.
    write_bytes(dir / "words.txt", "甲\n乙");
    ::symlink("words.txt", (dir / "link.txt").c_str());
    ::symlink("/dev/zero", (dir / "zero.txt").c_str());
    // Opening a FIFO for reading with no writer would block unless the read opens it without
    // blocking.
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    // The lone 0xE9 byte at the end cannot end valid UTF-8, so the read is refused as not_utf8.
    write_bytes(dir / "latin1.txt", "caf\xe9");
    write_bytes(dir / "big.txt", "");
    // The file is extended sparsely, so 3 MiB costs no disk space.
    std::filesystem::resize_file(dir / "big.txt", 3 * 1024 * 1024);

    EXPECT_EQ(read_user_text_file(dir / "words.txt", 1024).value(), "甲\n乙");
    EXPECT_EQ(read_user_text_file(dir / "link.txt", 1024).value(), "甲\n乙");
    struct Case {
        const char* name;
        UserFileProblem problem;
    };
    for (const Case& c : {Case{"zero.txt", UserFileProblem::not_a_file}, Case{"fifo.txt", UserFileProblem::not_a_file},
                          Case{"latin1.txt", UserFileProblem::not_utf8}, Case{"gone.txt", UserFileProblem::not_found},
                          Case{"big.txt", UserFileProblem::too_large}}) {
        SCOPED_TRACE(c.name);
        auto read = std::async(std::launch::async, [&] { return read_user_text_file(dir / c.name, 1024 * 1024); });
        // If the read blocked on the FIFO, opening the write end releases it.
        ASSERT_TRUE(finished(read, dir / c.name, O_WRONLY)) << "blocked";
        auto r = read.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().problem, c.problem);
    }
    auto big = read_user_text_file(dir / "big.txt", 1024 * 1024);
    // The size comes from metadata after the bounded read fails: 3'145'728 bytes against a limit
    // of 1'048'576.
    EXPECT_EQ(big.error().size, 3u * 1024 * 1024);
    EXPECT_EQ(big.error().limit, 1024u * 1024);
}

}  // namespace user_file_cases
}  // namespace
}  // namespace vk::storage
