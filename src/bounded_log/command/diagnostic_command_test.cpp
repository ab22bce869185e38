/*
 * Drives write_diagnostic_log through a test shell's IPC. One test holds the log folder's lock to
 * show that the reply arrives before the line is written and that CR and LF arrive escaped. The
 * other shows the argument errors and that other command names fall through to not-found without
 * writing anything.
 */
#include "bounded_log/command/diagnostic_command.hpp"

#include "base/fs/lock.hpp"
#include "base/time/manual_clock.hpp"
#include "bounded_log/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>


namespace vk::bounded_log {
namespace {

using shell::testing::IpcClient;
using shell::testing::TestApp;
using testing::slurp;
using namespace std::chrono_literals;

// A shell whose invoke handler answers write_diagnostic_log into a queue of
// its own, with the log folder in the test's home folder.
struct Fixture {
    time::ManualClock clock;
    platform::UserFolders* folders = nullptr;
    // The folder source reads folders only when a line is written, so the pointer can be set in
    // the constructor body after app exists; clock is declared first because log keeps a pointer
    // to it.
    DiagnosticLog log{[this] { return log_directory_path(*folders); }, clock};
    DiagnosticLineQueue queue{log};
    TestApp app{[this](shell::Builder& b) {
        b.invoke_handler([this](shell::App&, shell::Invoke& invoke) { return dispatch_diagnostic_command(invoke, queue); });
    }};
    Fixture() { folders = &app.world().user_folders(); }
    // Flushing here, before the members are destroyed, lets queued lines finish while app, which
    // owns the folders the source reads, is still alive.
    ~Fixture() { queue.flush(); }
};

TEST(WriteDiagnosticLogCommand, AnswersAtOnceWhileTheFolderLockIsHeldAndEscapesLineBreaks) {
    Fixture f;
    auto& clock = f.clock;
    auto& queue = f.queue;
    auto& t = f.app;
    auto folder = log_directory_path(*f.folders);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, t.home() / "Library" / "Application Support" / "Vellumkey" / "logs");

    // Another holder of the folder lock: a direct write would now wait for about 2 s.
    auto holder = fs::LockFile::open(*folder / LOCK_FILE_NAME);
    ASSERT_TRUE(holder);
    auto held = holder->try_lock();
    ASSERT_TRUE(held);

    IpcClient page(t.app(), "main");
    // Taken before the call: the manual clock does not move until advance(), so the stamp made at
    // post time equals this text.
    const std::string stamp = "[" + clock.local_text_now() + "] ";
    auto reply = page.invoke("write_diagnostic_log",
                             R"({"message":"[frontend:main] click\nforged.v1 result=ok\r"})");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "null");
    EXPECT_EQ(queue.pending(), 1u);  // still waiting for the lock, on the manual clock

    // The lock is released and the clock advanced only after this, so the line cannot be written
    // before the lock is free; flush then waits for it.
    ASSERT_TRUE(clock.wait_for_pending(1));
    ASSERT_TRUE(held->unlock());
    clock.advance(2ms);
    queue.flush();
    // Each line break appears as a backslash and a letter; the one real newline is the line end
    // added by format_line.
    EXPECT_EQ(slurp(*folder / "diagnostic.log"), stamp + "[frontend:main] click\\nforged.v1 result=ok\\r\n");
}

TEST(WriteDiagnosticLogCommand, RefusesAMissingOrNonStringMessageAndLeavesOtherCommandsAlone) {
    Fixture f;
    auto& queue = f.queue;
    auto& t = f.app;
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
    // A prefix of the real name is not matched, so the command falls through to the shell's
    // not-found answer.
    auto other = page.invoke("write_diagnostic", R"({"message":"x"})");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, shell::json_string(shell::command_not_found_message("write_diagnostic")));
    queue.flush();
    // After the flush, a missing log file shows that none of the refused calls posted a line.
    EXPECT_FALSE(std::filesystem::exists(t.home() / "Library" / "Application Support" / "Vellumkey" / "logs" /
                                         "diagnostic.log"));
}

}  // namespace
}  // namespace vk::bounded_log
