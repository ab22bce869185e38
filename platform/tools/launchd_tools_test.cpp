/*
 * Runs LaunchdTools against the system's id and against small shell scripts written into a fresh
 * temporary directory. The tests check output capture, argument passing, exit codes and signals,
 * missing programs, and time-outs.
 */
#include "platform/tools/launchd_tools.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vk::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Tools : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so each test gets its own directory, which TearDown
    // removes whole.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vk-tools-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes an sh script; mode 0755 lets the tool run it directly by its path.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path p = m_dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::string read(const std::string& name) {
        std::ifstream in(m_dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path m_dir;
};

TEST_F(Tools, UserIdIsTheSystemToolsOutput) {
    // launchctl is /bin/false because only id runs in this test.
    LaunchdTools tools("/usr/bin/id", "/bin/false");
    auto id = tools.user_id(USER_ID_TIMEOUT);
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_TRUE(id->success());
    EXPECT_EQ(id->stdout_text, std::to_string(::getuid()) + "\n");
}

TEST_F(Tools, LaunchctlGetsItsArgumentsAndItsEndIsReportedByKind) {
    // The script writes each argument followed by | into a file named args beside itself, then
    // exits 3, so both the arguments and a non-zero exit can be checked.
    const auto launchctl = script("launchctl", "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"; exit 3");
    // The id script kills its own shell with SIGKILL; a run that ends by signal still succeeds and
    // is reported as signal 9.
    LaunchdTools tools(script("id", "kill -9 $$"), launchctl);
    const std::vector<std::string> args{"kickstart", "gui/501/com.vellumkey.agent-bridge"};
    auto run = tools.launchctl(args, LaunchctlStreams::null, LAUNCHCTL_TIMEOUT);
    ASSERT_TRUE(run);
    EXPECT_EQ(exit_status_text(*run), "exit status: 3");
    EXPECT_EQ(read("args"), "kickstart|gui/501/com.vellumkey.agent-bridge|");

    auto killed = tools.user_id(USER_ID_TIMEOUT);
    ASSERT_TRUE(killed);
    EXPECT_EQ(exit_status_text(*killed), "signal: 9");

    // Neither path exists, so the spawn fails and the OS error text reaches the caller as
    // not_started.
    LaunchdTools missing(m_dir / "no-id", m_dir / "no-launchctl");
    auto not_started = missing.launchctl(args, LaunchctlStreams::inherit, LAUNCHCTL_TIMEOUT);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().kind, ToolRunError::Kind::not_started);
    EXPECT_NE(not_started.error().text.find("No such file or directory"), std::string::npos);
}

TEST_F(Tools, ARunPastItsTimeLimitIsKilledAndReportedAsTimedOut) {
    // exec makes sleep replace the shell, so the process killed at the limit is the sleeper
    // itself.
    LaunchdTools tools(script("id", "exec sleep 60"), script("launchctl", "exec sleep 60"));
    const auto started = std::chrono::steady_clock::now();
    auto id = tools.user_id(300ms);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, ToolRunError::Kind::timed_out);
    EXPECT_EQ(id.error().text, "timed out after 300ms");
    auto run = tools.launchctl(std::vector<std::string>{"bootstrap"}, LaunchctlStreams::null, 400ms);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text, "timed out after 400ms");
    // The two limits add up to 700 ms, far below this bound, so the bound fails only if a run
    // waits out its 60 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace vk::platform
