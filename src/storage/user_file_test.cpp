#include "storage/history.hpp"
#include "storage/test_support.hpp"
#include "storage/user_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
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

std::vector<std::string> names_in(const fs::Path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t mode_of(const fs::Path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

Result<void, UserFileError> write_text(const fs::Path& path, const std::string& text,
                                       MissingFolder missing = MissingFolder::refuse) {
    return write_user_file(path, [&](fs::File& f) { return f.write_all(text); }, missing);
}

// Whether the call finished in time; if not, a FIFO it waits on is opened from
// the other end (non-blocking) so it can return and the test can fail.
template <class T>
bool finished(std::future<T>& call, const fs::Path& fifo, int other_end) {
    if (call.wait_for(5s) == std::future_status::ready) return true;
    const int fd = ::open(fifo.c_str(), other_end | O_NONBLOCK);
    call.wait();
    if (fd >= 0) ::close(fd);
    return false;
}

// A history far larger than 64 KiB.
void fill(TestHistory& h) {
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
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0 ||
            ::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
            ::_exit(77);
        }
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
    ASSERT_TRUE(write_text(dir / "link.txt", "new"));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "link.txt"), "hop");
    EXPECT_EQ(read_bytes(dir / "real.txt"), "new");
    // A dangling link makes its target.
    ::symlink("made.txt", (dir / "dangling.txt").c_str());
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
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    for (const char* name : {"fifo", "folder", "device", "sock"}) {
        SCOPED_TRACE(name);
        auto refused = std::async(std::launch::async, [&] { return write_text(dir / name, "x"); });
        ASSERT_TRUE(finished(refused, dir / name, O_RDONLY)) << "blocked on the open";
        auto r = refused.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().problem, UserFileProblem::not_a_file);
    }
    ::close(sock);
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));

    // The folder: created for the history, required for the dictionary; a name too long.
    EXPECT_EQ(write_text(dir / "no" / "such.txt", "x").error().problem, UserFileProblem::folder_missing);
    ASSERT_TRUE(write_text(dir / "made" / "here.txt", "x", MissingFolder::create));
    EXPECT_EQ(read_bytes(dir / "made" / "here.txt"), "x");
    EXPECT_EQ(write_text(dir / std::string(256, 'n'), "x").error().problem, UserFileProblem::name_too_long);
    ASSERT_TRUE(write_text(dir / std::string(250, 'n'), "long but fine"));  // its temporary name would not be
    EXPECT_EQ(read_bytes(dir / std::string(250, 'n')), "long but fine");
}

TEST(UserFiles, AWordListIsReadBoundedWithoutBlockingAndAsUtf8) {
    TestHistory h;
    const fs::Path dir = h.root() / "in";
    write_bytes(dir / "words.txt", "甲\n乙");
    ::symlink("words.txt", (dir / "link.txt").c_str());
    ::symlink("/dev/zero", (dir / "zero.txt").c_str());
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    write_bytes(dir / "latin1.txt", "caf\xe9");
    write_bytes(dir / "big.txt", "");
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
        ASSERT_TRUE(finished(read, dir / c.name, O_WRONLY)) << "blocked";
        auto r = read.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().problem, c.problem);
    }
    auto big = read_user_text_file(dir / "big.txt", 1024 * 1024);
    EXPECT_EQ(big.error().size, 3u * 1024 * 1024);
    EXPECT_EQ(big.error().limit, 1024u * 1024);
}

}  // namespace user_file_cases
}  // namespace
}  // namespace vk::storage
