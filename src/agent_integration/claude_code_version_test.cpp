#include "agent_integration/claude_code_version.hpp"

#include "agent_integration/test_home.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <sys/stat.h>

namespace vk::agent_integration {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testing::put;

std::string version_of(std::string_view output) {
    const auto v = parse_claude_code_version(output);
    return v ? version_text(*v) : "none";
}

TEST(ClaudeCodeVersion, TheLeadingDottedVersionOfTheAnswer) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2.1.111 (Claude Code)\n", "2.1.111"},
        {"  v2.0.10\n", "2.0.10"},
        {"2.1 (Claude Code)", "2.1.0"},
        {"2.1.87-beta.1", "2.1.87"},
        {"10.0.3", "10.0.3"},
        {"", "none"},
        {"Claude Code 2.1.111", "none"},
        {"2 (Claude Code)", "none"},
        {"2.", "none"},
        {".1.2", "none"},
        {"-2.1.1", "none"},
        {"99999999999.1.1", "none"},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(version_of(output), expected) << output;

    using V = ClaudeCodeVersion;
    EXPECT_LT((V{2, 1, 87}), FIRST_CLAUDE_CODE_WITH_ALL_EVENTS);
    EXPECT_LT((V{2, 0, 999}), FIRST_CLAUDE_CODE_WITH_ALL_EVENTS);
    EXPECT_GE((V{2, 1, 88}), FIRST_CLAUDE_CODE_WITH_ALL_EVENTS);
    EXPECT_GE((V{2, 1, 110}), FIRST_CLAUDE_CODE_WITH_ALL_EVENTS);
    EXPECT_GE((V{2, 2, 0}), FIRST_CLAUDE_CODE_WITH_ALL_EVENTS);
    EXPECT_GE((V{3, 0, 0}), FIRST_CLAUDE_CODE_WITH_ALL_EVENTS);
}

// A home folder in a simulated world, with PATH set for the test and put back after.
class ClaudeCode : public ::testing::Test {
protected:
    ClaudeCode() {
        if (const char* path = std::getenv("PATH")) m_saved_path = path;
        set_path("");
    }
    ~ClaudeCode() override {
        if (m_saved_path) {
            ::setenv("PATH", m_saved_path->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

    [[nodiscard]] const stdfs::path& home() const { return m_world.home(); }
    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
    // An executable "claude" script at `where` with `body` after its first line.
    static stdfs::path fake(const stdfs::path& where, const std::string& body) {
        put(where, "#!/bin/sh\n" + body + "\n", 0755);
        return where;
    }
    static stdfs::path answering(const stdfs::path& where, const std::string& version) {
        return fake(where, "echo '" + version + "'");
    }

    platform::sim::testing::InstalledWorld m_world;
    std::optional<std::string> m_saved_path;
};

TEST_F(ClaudeCode, FoundOnTheSearchPathThenInItsUsualPlaces) {
    EXPECT_EQ(find_claude_code(home()), std::nullopt);

    // nvm's installs, last: of the node its default alias names, else of the newest.
    const stdfs::path nvm = home() / ".nvm/versions/node";
    answering(nvm / "v18.20.4/bin/claude", "2.1.111");
    const stdfs::path newest = answering(nvm / "v22.1.0/bin/claude", "2.1.111");
    const stdfs::path named = answering(nvm / "v20.11.1/bin/claude", "2.1.111");
    answering(nvm / "v20.9.0/bin/claude", "2.1.111");
    stdfs::create_directories(nvm / "v23.0.0/bin");
    stdfs::create_directories(nvm / "not-a-version/bin");
    answering(nvm / "not-a-version/bin/claude", "2.1.111");
    EXPECT_EQ(find_claude_code(home()), newest);
    put(home() / ".nvm/alias/default", "20\n");
    EXPECT_EQ(find_claude_code(home()), named);
    put(home() / ".nvm/alias/default", "v20.11.1");
    EXPECT_EQ(find_claude_code(home()), named);
    put(home() / ".nvm/alias/default", "lts/*");
    EXPECT_EQ(find_claude_code(home()), newest);

    // The usual places, in order: the home folder's, then the system's.
    const stdfs::path root = home() / "root";
    m_world.world().launch_services_sim().set_system_root(root);
    const stdfs::path usr_bin = answering(root / "usr/bin/claude", "2.1.111");
    EXPECT_EQ(find_claude_code(home()), usr_bin);
    const stdfs::path homebrew = answering(root / "opt/homebrew/bin/claude", "2.1.111");
    EXPECT_EQ(find_claude_code(home()), homebrew);
    const stdfs::path local_bin = answering(home() / ".local/bin/claude", "2.1.111");
    EXPECT_EQ(find_claude_code(home()), local_bin);
    const stdfs::path own_install = answering(home() / ".claude/local/claude", "2.1.111");
    EXPECT_EQ(find_claude_code(home()), own_install);

    // The search path first: only absolute entries, only regular files.
    stdfs::create_directories(home() / "dir-bin/claude");
    const stdfs::path on_path = answering(home() / "bin/claude", "2.1.111");
    answering(home() / "relative-bin/claude", "2.1.111");
    std::string relative;
    for (int i = 0; i < 40; ++i) relative += "../";
    relative += (home() / "relative-bin").relative_path().string();
    set_path(relative + "::" + (home() / "none").string() + ":" + (home() / "dir-bin").string() + ":" +
             (home() / "bin").string());
    EXPECT_EQ(find_claude_code(home()), on_path);
}

TEST_F(ClaudeCode, TheVersionIsReadWithinItsDeadlineOrNotAtAll) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"answers", "echo '2.1.111 (Claude Code)'", "2.1.111"},
        {"its arguments", "[ \"$*\" = --version ] && echo '2.0.77 (Claude Code)'", "2.0.77"},
        {"fails", "echo '2.0.77 (Claude Code)'; exit 1", std::nullopt},
        {"no version", "echo 'unknown option'", std::nullopt},
        {"too much output", "/usr/bin/yes 2.0.77 | /usr/bin/head -c 5000", std::nullopt},
        {"hangs", "exec /bin/sleep 30", std::nullopt},
        {"hangs in a child", "/bin/sleep 30; echo 2.0.77", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path claude = fake(home() / "bin/claude", c.body);
        const auto started = std::chrono::steady_clock::now();
        // A short deadline: a hanging program never answers, however fast the machine.
        const auto version = read_claude_code_version(claude, time::system_clock(),
                                                      c.version ? time::Duration(20s) : time::Duration(300ms));
        EXPECT_EQ(version ? std::optional(version_text(*version)) : std::nullopt, c.version);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "not waited out";
    }
    put(home() / "bin/plain", "#!/bin/sh\necho 2.0.77\n", 0644);
    EXPECT_EQ(read_claude_code_version(home() / "bin/plain"), std::nullopt) << "not executable";
}

// An older release refuses the install, and so does one whose version cannot
// be told (naming the program): writing would make an older one drop the
// whole file. The check keeps its deadline.
TEST_F(ClaudeCode, OnlyAVersionReadAsNewEnoughInstalls) {
    set_path((home() / "bin").string());
    EXPECT_TRUE(check_claude_code_version(home())) << "none installed";
    answering(home() / "bin/claude", "2.0.77 (Claude Code)");
    EXPECT_EQ(check_claude_code_version(home()).error(),
              "已安装的 Claude Code 版本为 2.0.77，过旧，不支持 Vellumkey 需要的 Hook 事件；写入后 Claude Code "
              "会把整个设置文件当作无效。请先将 Claude Code 更新到 2.1.88 或更高版本，然后重试。");
    answering(home() / "bin/claude", "2.1.87 (Claude Code)");
    EXPECT_FALSE(check_claude_code_version(home())) << "the last release that rejects the file";
    for (const std::string version : {"2.1.88 (Claude Code)", "2.1.110 (Claude Code)", "2.1.349 (Claude Code)"}) {
        answering(home() / "bin/claude", version);
        EXPECT_TRUE(check_claude_code_version(home())) << version;
    }
    const std::string unknown = "无法确定 " + (home() / "bin/claude").string() +
                                " 的 Claude Code 版本，Vellumkey 没有写入它的设置文件：2.1.88 之前的版本会把整个"
                                "设置文件当作无效，其中你自己的 Hook 和权限规则也不再生效。请用 npm 或 Claude Code "
                                "的安装程序将它更新到 2.1.88 或更高版本，然后重试。";
    struct Case {
        const char* name;
        std::string body;
    };
    const Case unknowns[] = {
        {"garbled", "echo garbled"},
        // A wrapper that runs node, with no node on the search path.
        {"node not found", "exec node \"$(dirname \"$0\")/../lib/cli.js\" \"$@\""},
        {"no answer in time", "exec /bin/sleep 30"},
    };
    for (const Case& c : unknowns) {
        SCOPED_TRACE(c.name);
        fake(home() / "bin/claude", c.body);
        const auto started = std::chrono::steady_clock::now();
        const auto checked = check_claude_code_version(home(), time::system_clock(), 1s);
        ASSERT_FALSE(checked) << "installs although the version is not known";
        EXPECT_EQ(checked.error(), unknown);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "not waited out";
    }
}

// Where the installs lay Claude Code down. An npm install links its bin
// folder's claude to the package's script for node (older releases) or to
// the program in the package's bin folder (newer ones); the package.json
// beside it tells the version without running anything. Claude Code's own
// local install is a wrapper script beside its npm folder.
TEST_F(ClaudeCode, TheVersionIsReadFromThePackageTheProgramBelongsTo) {
    struct Layout {
        const char* name;
        std::string program;                       // relative to the home folder
        std::optional<std::string> link;           // the claude found, a link to the program
        std::vector<std::pair<std::string, std::string>> manifests;  // package.json files, relative to the home folder
        std::optional<std::string> version;        // read from the package
    };
    const auto package = [](std::string name, std::string version) {
        return R"({"name": ")" + name + R"(", "version": ")" + version + R"(", "bin": {"claude": "cli.js"}})";
    };
    const std::string npm = "npm/lib/node_modules/@anthropic-ai/claude-code/";
    const std::string claude_code = "@anthropic-ai/claude-code";
    const Layout layouts[] = {
        {"an npm install's script", npm + "cli.js", "npm/bin/claude",
         {{npm + "package.json", package(claude_code, "2.1.87")}}, "2.1.87"},
        {"an npm install's program in the package's bin folder", npm + "bin/claude.exe", "npm/bin/claude",
         {{npm + "package.json", package(claude_code, "2.1.351")}}, "2.1.351"},
        {"found as it lies", npm + "cli.js", std::nullopt, {{npm + "package.json", package(claude_code, "2.1.88")}},
         "2.1.88"},
        {"Claude Code's local install", ".claude/local/claude", std::nullopt,
         {{".claude/local/package.json", package("claude-local", "0.0.1")},
          {".claude/local/node_modules/@anthropic-ai/claude-code/package.json", package(claude_code, "2.1.87")}},
         "2.1.87"},
        {"another package's", "other/bin/claude", std::nullopt,
         {{"other/package.json", package("claude-wrapper", "2.1.87")}}, std::nullopt},
        {"no version", npm + "cli.js", "npm/bin/claude", {{npm + "package.json", R"({"name": ")" + claude_code + R"("})"}},
         std::nullopt},
        {"not JSON", npm + "cli.js", "npm/bin/claude", {{npm + "package.json", "{"}}, std::nullopt},
        {"none", "plain/claude", std::nullopt, {}, std::nullopt},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const stdfs::path root = home();
        // A program that leaves a mark when it runs: the package is read, never run.
        fake(root / layout.program, "echo ran > '" + (root / "ran").string() + "'; echo '2.0.1 (Claude Code)'");
        stdfs::path claude = root / layout.program;
        if (layout.link) {
            claude = root / *layout.link;
            stdfs::create_directories(claude.parent_path());
            stdfs::create_symlink(stdfs::relative(root / layout.program, claude.parent_path()), claude);
        }
        for (const auto& [where, text] : layout.manifests) put(root / where, text);
        const auto version = read_claude_code_package_version(claude);
        EXPECT_EQ(version ? std::optional(version_text(*version)) : std::nullopt, layout.version);
        EXPECT_FALSE(stdfs::exists(root / "ran"));
        for (const char* made : {"npm", "other", "plain", ".claude"}) stdfs::remove_all(root / made);
    }

    // A package.json that is no regular file is not waited on.
    const stdfs::path folder = home() / "fifo";
    const stdfs::path claude = answering(folder / "claude", "2.1.88");
    ASSERT_EQ(::mkfifo((folder / "package.json").c_str(), 0600), 0);
    EXPECT_EQ(read_claude_code_package_version(claude), std::nullopt);
}

// A release's script copied without its package tells its version itself,
// as the published cli.js does, without running: the first VERSION after the
// package's quoted name, also where a piece of the read ends inside it.
TEST_F(ClaudeCode, AScriptWithoutItsPackageTellsTheVersionItCarries) {
    const std::string name = "\"@anthropic-ai/claude-code\"";
    const auto carrying = [&](std::size_t before, const std::string& version) {
        return "#!/usr/bin/env node\n// Version: 9.9.9\n" + std::string(before, ';') +
               R"(a={SEMVER_SPEC_VERSION:"2.0.0",VERSION:"2.0.0"};)" + "b={PACKAGE_URL:" + name +
               R"(,README_URL:"https://example.invalid/docs",VERSION:")" + version + R"(",FEEDBACK:"x"};)" +
               "c={PACKAGE_URL:" + name + R"(,VERSION:"2.1.200"};)" + "\n";
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> version;
    };
    // The file is read in pieces of 1 MiB after its first two bytes: fillers
    // that put the name, and then the version, across the first piece's end.
    const std::size_t piece_end = 2 + (1u << 20);
    const std::string plain = carrying(0, "2.1.100");
    const std::size_t name_at = plain.find(name);
    const std::size_t version_at = plain.find(R"(VERSION:"2.1.100)", name_at);
    const Case cases[] = {
        {"small", carrying(10, "2.1.87"), "2.1.87"},
        {"name across a piece's end", carrying(piece_end - name_at - 5, "2.1.111"), "2.1.111"},
        {"version across a piece's end", carrying(piece_end - version_at - 12, "2.1.100"), "2.1.100"},
        {"far in", carrying(5u << 20, "2.1.87"), "2.1.87"},
        {"beyond the bound", carrying(CLAUDE_SCRIPT_SCAN_MAX_BYTES, "2.1.87"), std::nullopt},
        {"none shortly after the name",
         "#!/usr/bin/env node\nv={VERSION:\"2.1.87\"};x={PACKAGE_URL:" + name + "};" + std::string(600, ';') +
             "y={VERSION:\"2.1.87\"}\n",
         std::nullopt},
        {"not a script", carrying(10, "2.1.87").substr(2), std::nullopt},
        {"a shell wrapper", "#!/bin/sh\nexec node \"$basedir/cli.js\" \"$@\"\n", std::nullopt},
    };
    const stdfs::path script = home() / "copied/cli.js";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(script, c.bytes, 0755);
        const auto version = read_claude_code_script_version(script);
        EXPECT_EQ(version ? std::optional(version_text(*version)) : std::nullopt, c.version);
    }

    // Found on the search path with no node anywhere: the version it carries decides.
    set_path(script.parent_path().string());
    stdfs::rename(script, script.parent_path() / "claude");
    put(script.parent_path() / "claude", carrying(10, "2.1.87"), 0755);
    EXPECT_NE(check_claude_code_version(home()).error().find("版本为 2.1.87，过旧"), std::string::npos);
    put(script.parent_path() / "claude", carrying(10, "2.1.111"), 0755);
    EXPECT_TRUE(check_claude_code_version(home()));

    // Not waited on when it is no regular file.
    stdfs::remove(script.parent_path() / "claude");
    ASSERT_EQ(::mkfifo((script.parent_path() / "claude").c_str(), 0600), 0);
    EXPECT_EQ(read_claude_code_script_version(script.parent_path() / "claude"), std::nullopt);
}

// A script for node is run by the node its install put beside it, never by a
// node of the search path (an app started outside a shell has none there, and
// `env` would fail). Without one it is not run: its version is not known.
TEST_F(ClaudeCode, AScriptForNodeIsRunByTheNodeBesideIt) {
    const stdfs::path prefix = home() / "npm";
    const stdfs::path script = prefix / "lib/node_modules/@anthropic-ai/claude-code/cli.js";
    put(script, "#!/usr/bin/env node\nconsole.log('never run as it is')\n", 0755);
    stdfs::create_directories(prefix / "bin");
    const stdfs::path claude = prefix / "bin/claude";
    stdfs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", claude);
    // A node on the search path that would answer otherwise.
    fake(home() / "path/node", "echo '2.1.200 (Claude Code)'");
    set_path((home() / "path").string() + ":" + (prefix / "bin").string());
    EXPECT_EQ(find_claude_code(home()), claude);
    EXPECT_EQ(read_claude_code_version(claude), std::nullopt) << "no node beside it";
    const auto unknown = check_claude_code_version(home());
    ASSERT_FALSE(unknown) << "cannot be told: installs";
    EXPECT_EQ(unknown.error().find("无法确定 " + claude.string() + " 的 Claude Code 版本"), 0u) << unknown.error();

    // npm's bin folder holds the node; it is handed the script itself.
    fake(prefix / "bin/node", "[ \"$1\" = '" + script.string() + "' ] && [ \"$2\" = --version ] && "
                                                                 "echo '2.1.87 (Claude Code)'");
    const auto version = read_claude_code_version(claude);
    EXPECT_EQ(version ? std::optional(version_text(*version)) : std::nullopt, "2.1.87");
    EXPECT_FALSE(check_claude_code_version(home())) << "2.1.87 rejects the file";

    // The same with options for env, and a node in the script's own folder first.
    put(script, "#!/usr/bin/env -S node --no-warnings\n", 0755);
    fake(script.parent_path() / "node", "echo '2.1.88 (Claude Code)'");
    const auto own = read_claude_code_version(claude);
    EXPECT_EQ(own ? std::optional(version_text(*own)) : std::nullopt, "2.1.88");
    EXPECT_TRUE(check_claude_code_version(home()));
}

}  // namespace
}  // namespace vk::agent_integration
