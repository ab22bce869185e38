#include "bounded_log/command/diagnostic_command.hpp"

#include "base/fs/lock.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vk::bounded_log {
namespace {

using shell::testing::IpcClient;
using shell::testing::TestApp;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WriteDiagnosticLogCommand, AnswersAtOnceWhileTheFolderLockIsHeldAndEscapesLineBreaks) {
    time::ManualClock clock;
    platform::UserFolders* folders = nullptr;
    DiagnosticLog log([&] { return log_directory_path(*folders); }, clock);
    DiagnosticLineQueue queue(log);
    TestApp t([&](shell::Builder& b) {
        b.invoke_handler([&](shell::App&, shell::Invoke& invoke) { return dispatch_diagnostic_command(invoke, queue); });
    });
    folders = &t.world().user_folders();
    auto folder = log_directory_path(*folders);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, t.home() / "Library" / "Application Support" / "Vellumkey" / "logs");

    // Another holder of the folder lock: a direct write would now wait for about 2 s.
    auto holder = fs::LockFile::open(*folder / LOCK_FILE_NAME);
    ASSERT_TRUE(holder);
    auto held = holder->try_lock();
    ASSERT_TRUE(held);

    IpcClient page(t.app(), "main");
    const std::string stamp = "[" + clock.local_text_now() + "] ";
    auto reply = page.invoke("write_diagnostic_log",
                             R"({"message":"[frontend:main] click\nforged.v1 result=ok\r"})");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "null");
    EXPECT_EQ(queue.pending(), 1u);  // still waiting for the lock, on the manual clock

    ASSERT_TRUE(clock.wait_for_pending(1));
    ASSERT_TRUE(held->unlock());
    clock.advance(2ms);
    queue.flush();
    EXPECT_EQ(slurp(*folder / "diagnostic.log"), stamp + "[frontend:main] click\\nforged.v1 result=ok\\r\n");
}

TEST(WriteDiagnosticLogCommand, RefusesAMissingOrNonStringMessageAndLeavesOtherCommandsAlone) {
    time::ManualClock clock;
    platform::UserFolders* folders = nullptr;
    DiagnosticLog log([&] { return log_directory_path(*folders); }, clock);
    DiagnosticLineQueue queue(log);
    TestApp t([&](shell::Builder& b) {
        b.invoke_handler([&](shell::App&, shell::Invoke& invoke) { return dispatch_diagnostic_command(invoke, queue); });
    });
    folders = &t.world().user_folders();
    IpcClient page(t.app(), "waveform");

    struct Case {
        std::string args;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"{}", "command write_diagnostic_log missing required key message"},
        {R"({"msg":"x"})", "command write_diagnostic_log missing required key message"},
        {R"({"message":5})", "invalid type: integer `5`, expected a string"},
        {R"({"message":null})", "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        auto reply = page.invoke("write_diagnostic_log", c.args);
        EXPECT_FALSE(reply.ok) << c.args;
        EXPECT_EQ(reply.value,
                  shell::json_string(shell::invalid_args_message("write_diagnostic_log", "message", c.detail)));
    }
    auto other = page.invoke("write_diagnostic", R"({"message":"x"})");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, shell::json_string(shell::command_not_found_message("write_diagnostic")));
    queue.flush();
    EXPECT_FALSE(std::filesystem::exists(t.home() / "Library" / "Application Support" / "Vellumkey" / "logs" /
                                         "diagnostic.log"));
}

}  // namespace
}  // namespace vk::bounded_log
