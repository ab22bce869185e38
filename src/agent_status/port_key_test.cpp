/*
 * Exercises load_or_create_port_key and with_port_key against throwaway folders under the system
 * temporary directory. Each test makes a TempFolder, writes or links a key file with the small
 * file helpers, calls the loader, then checks the returned key against the file's bytes and
 * permission bits. The cases cover first creation into missing nested folders, replacement of
 * files with a loose mode, a wrong length, upper case or a trailing newline, a symbolic link, a
 * file owned by another user (only when run as root), and eight threads racing on an empty folder.
 */
#include "agent_status/port_key.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vk::agent_status {
namespace {

namespace stdfs = std::filesystem;

// A unique folder made by mkdtemp and removed with all its contents when the object goes out of
// scope. It aborts when mkdtemp fails, since none of the tests can run without it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp rewrites the trailing six X's in place, so the string's own buffer is passed and
        // then read back as the path.
        std::string pattern = (stdfs::temp_directory_path() / "vk-port-key-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        stdfs::remove_all(m_path, ec);
    }
    [[nodiscard]] const stdfs::path& path() const { return m_path; }

private:
    stdfs::path m_path;
};

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The ofstream temporary is flushed and closed at the end of the statement, before chmod runs. The
// explicit chmod sets the exact mode, whatever the umask gave the new file.
void put(const stdfs::path& p, const std::string& bytes, mode_t mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
}

mode_t mode_of(const stdfs::path& p) {
    // lstat reports a link's own mode, not its target's. On failure st stays zeroed, so the mode
    // checks fail.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

bool looks_like_key(const std::string& k) {
    // This is the shape the header promises: exactly 64 lower-case hex digits.
    return k.size() == 64 && k.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AgentPortKey, MadeOnceAndKept) {
    TempFolder dir;
    const stdfs::path folder = dir.path() / "Library" / "Application Support" / "Vellumkey";
    auto first = load_or_create_port_key(folder);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(looks_like_key(*first));
    const stdfs::path file = folder / "agent-port.key";
    EXPECT_EQ(slurp(file), *first);
    // Masking with 07777 drops the file-type bits, leaving only the permission bits.
    EXPECT_EQ(mode_of(file) & 07777, 0600u);
    // A second call must return the same key, which shows the file was kept and not remade.
    EXPECT_EQ(load_or_create_port_key(folder), first);
    // Nothing but the key is left in the folder.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()), 1);
}

TEST(AgentPortKey, AnUnusableFileIsReplaced) {
    const std::string good(64, 'a');
    struct Case {
        std::string name;
        std::string content;
        mode_t mode;
    };
    // Each case has exactly one flaw. "loose mode" has good content but mode 0644, so the mode
    // alone must force replacement.
    const Case cases[] = {
        {"loose mode", good, 0644},
        {"short", std::string(63, 'a'), 0600},
        {"upper case", std::string(64, 'A'), 0600},
        {"line end", good + "\n", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        put(dir.path() / "agent-port.key", c.content, c.mode);
        auto key = load_or_create_port_key(dir.path());
        ASSERT_TRUE(key) << key.error();
        EXPECT_TRUE(looks_like_key(*key));
        // The key must differ from "aaa…", so the flawed file was replaced by a new random key
        // rather than repaired by trimming or lower-casing.
        EXPECT_NE(*key, good);
        EXPECT_EQ(slurp(dir.path() / "agent-port.key"), *key);
        EXPECT_EQ(mode_of(dir.path() / "agent-port.key") & 07777, 0600u);
    }
    // A good file is taken as it is.
    TempFolder dir;
    put(dir.path() / "agent-port.key", good, 0600);
    EXPECT_EQ(load_or_create_port_key(dir.path()), good);
}

// The link's target holds a valid key, so only the link itself can cause the replacement. The
// target must keep its bytes afterwards.
TEST(AgentPortKey, ALinkIsReplacedAndItsTargetLeftAlone) {
    TempFolder dir;
    const std::string good(64, 'b');
    put(dir.path() / "elsewhere", good, 0600);
    stdfs::create_symlink(dir.path() / "elsewhere", dir.path() / "agent-port.key");
    auto key = load_or_create_port_key(dir.path());
    ASSERT_TRUE(key) << key.error();
    EXPECT_NE(*key, good);
    EXPECT_FALSE(stdfs::is_symlink(dir.path() / "agent-port.key"));
    EXPECT_EQ(slurp(dir.path() / "elsewhere"), good);
}

TEST(AgentPortKey, AnotherUsersFileIsReplaced) {
    // Handing the file to another uid with chown needs root, so the test skips otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    TempFolder dir;
    const std::string good(64, 'c');
    put(dir.path() / "agent-port.key", good, 0600);
    ASSERT_EQ(::chown((dir.path() / "agent-port.key").c_str(), 12345, 12345), 0);
    auto key = load_or_create_port_key(dir.path());
    ASSERT_TRUE(key) << key.error();
    EXPECT_NE(*key, good);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "agent-port.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// Eight threads start on an empty folder at once. Every returned key must equal the single key
// that ends up on disk.
TEST(AgentPortKey, RacingCreatorsAgreeOnOneKey) {
    TempFolder dir;
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            auto k = load_or_create_port_key(dir.path());
            // An error becomes text starting with "error: ", which can never equal a 64-digit key,
            // so a failing thread fails the comparison and shows its message.
            keys[i] = k ? *k : "error: " + k.error();
        });
    }
    for (auto& t : threads) t.join();
    const std::string on_disk = slurp(dir.path() / "agent-port.key");
    for (const std::string& k : keys) EXPECT_EQ(k, on_disk);
}

TEST(AgentPortKey, TheKeyIsTheLastMember) {
    // The key is appended after the existing members, with a comma only when the object already
    // has members.
    EXPECT_EQ(with_port_key(R"({"command":"ping"})", "k1"), R"({"command":"ping","key":"k1"})");
    EXPECT_EQ(with_port_key("{}", "k1"), R"({"key":"k1"})");
}

}  // namespace
}  // namespace vk::agent_status
