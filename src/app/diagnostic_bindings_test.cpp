/*
 * Drives write_diagnostic_log through a real dispatcher and a test app, with the log on a manual
 * clock so that time passes only when the test moves it. The fixture builds the log and its queue
 * before the runtime and the app. The two tests show that a held folder lock does not delay the
 * reply, and that refused arguments never reach the queue.
 */
#include "app/command_bindings.hpp"

#include "base/async/runtime.hpp"
#include "base/fs/lock.hpp"
#include "base/time/manual_clock.hpp"
#include "bounded_log/diagnostic.hpp"
#include "bounded_log/writer.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::app {
namespace {

using namespace std::chrono_literals;
using shell::testing::IpcClient;
using shell::testing::TestApp;

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The dispatcher with write_diagnostic_log bound to a queue of its own, on a
// manual clock, with the log folder in the test's home folder.
struct Fixture {
    time::ManualClock clock;
    platform::UserFolders* folders = nullptr;
    // The folder lambda dereferences folders, which stays null until the constructor ends, so
    // nothing may be written before then.
    bounded_log::DiagnosticLog log{[this] { return bounded_log::log_directory_path(*folders); }, clock};
    bounded_log::DiagnosticLineQueue queue{log};
    std::unique_ptr<async::Runtime> runtime;
    std::unique_ptr<TestApp> app;

    Fixture() {
        auto rt = async::Runtime::create({.name = "diagnostic-test", .threads = 1});
        if (!rt) throw std::runtime_error(rt.error().text);
        runtime = std::move(*rt);
        auto table = std::make_shared<ipc::CommandTable>();
        if (!bind_diagnostic_log_command(*table, queue)) throw std::runtime_error("bound twice");
        ipc::Dispatcher dispatcher(table, runtime->executor());
        app = std::make_unique<TestApp>([&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        folders = &app->world().user_folders();
    }
    ~Fixture() {
        // The queue is flushed before the runtime shuts down, so no queued line is still with the
        // writer when the executor goes away.
        queue.flush();
        runtime->shutdown();
    }
};

TEST(DiagnosticLogBinding, AnswersAtOnceWhileTheFolderLockIsHeldAndEscapesLineBreaks) {
    Fixture f;
    auto folder = bounded_log::log_directory_path(*f.folders);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, f.app->home() / "Library" / "Application Support" / "Vellumkey" / "logs");

    // Another holder of the folder lock: a direct write would now wait for about 2 s.
    auto holder = fs::LockFile::open(*folder / bounded_log::LOCK_FILE_NAME);
    ASSERT_TRUE(holder);
    auto held = holder->try_lock();
    ASSERT_TRUE(held);

    IpcClient page(f.app->app(), "main");
    // The stamp is taken before the invoke. The manual clock does not move until later, so the
    // written line carries this same time.
    const std::string stamp = "[" + f.clock.local_text_now() + "] ";
    auto reply = page.invoke("write_diagnostic_log", R"({"message":"[frontend:main] click\nforged.v1 result=ok\r"})");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "null");
    EXPECT_EQ(f.queue.pending(), 1u);  // still waiting for the lock, on the manual clock

    // Waits until one waiter is pending on the manual clock, which is the writer between lock
    // attempts. After the unlock, advancing 2 ms wakes it and its next attempt takes the lock.
    ASSERT_TRUE(f.clock.wait_for_pending(1));
    ASSERT_TRUE(held->unlock());
    f.clock.advance(2ms);
    f.queue.flush();
    // The CR and LF from the page arrive as two-character escapes, so the message stays one
    // record, ended by the writer's own newline.
    EXPECT_EQ(slurp(*folder / "diagnostic.log"), stamp + "[frontend:main] click\\nforged.v1 result=ok\\r\n");
}

TEST(DiagnosticLogBinding, RefusesAMissingOrNonStringMessageAndLeavesOtherCommandsAlone) {
    Fixture f;
    IpcClient page(f.app->app(), "waveform");
    struct Case {
        std::string args;
        std::string detail;
    };
    // A missing key and a misspelt key give the same detail, while wrong types carry the JSON
    // decoder's own wording.
    const std::vector<Case> cases = {
        {"{}", "command write_diagnostic_log missing required key message"},
        {R"({"msg":"x"})", "command write_diagnostic_log missing required key message"},
        {R"({"message":5})", "invalid type: integer `5`, expected a string"},
        {R"({"message":null})", "invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        auto reply = page.invoke("write_diagnostic_log", c.args);
        EXPECT_FALSE(reply.ok) << c.args;
        EXPECT_EQ(reply.value, shell::json_string(shell::invalid_args_message("write_diagnostic_log", "message", c.detail)));
    }
    auto other = page.invoke("write_diagnostic", R"({"message":"x"})");
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.value, shell::json_string(shell::command_not_found_message("write_diagnostic")));
    f.queue.flush();
    EXPECT_FALSE(std::filesystem::exists(f.app->home() / "Library" / "Application Support" / "Vellumkey" / "logs" /
                                         "diagnostic.log"));
}

}  // namespace
}  // namespace vk::app
