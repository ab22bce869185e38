/*
 * Tests the configuration-recovery commands through a dispatcher holding only their bindings, on a
 * state whose startup reported that recovery is required for schema 7. The fixture writes a
 * schema-7 file under the test app's home and registers lifecycle services that record diagnostic
 * lines under a mutex, run tasks on the runtime and wait on a manual clock, so the scheduled exit
 * can be stepped. The tests check that the stored status stays fixed while a recheck follows the
 * file, that restart is refused until a reset, and that errors reach the page as the IPC JSON of
 * the direct call.
 */
#include "settings/config_recovery_commands.hpp"

#include "app/command_bindings.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/time/manual_clock.hpp"
#include "config/recovery.hpp"
#include "config/save.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace vk::settings {
namespace {

constexpr std::string_view FUTURE = R"({"config_schema_version": 7})";
// This is the stored status for the fixture: found schema 7 against a supported 1, so recovery is
// required.
constexpr std::string_view STORED_FUTURE =
    R"({"state":"recovery_required","reason":"future_schema","supported_schema_version":1,)"
    R"("found_schema_version":7,"runtime_profile":"production"})";
constexpr std::string_view READY =
    R"({"state":"ready","reason":null,"supported_schema_version":1,"found_schema_version":1,"runtime_profile":"production"})";

// A process that started on a schema-7 file: the stored status asks for
// recovery, the commands go through the dispatcher, the exit waits on a manual clock.
class RecoveryCommandsTest : public ::testing::Test {
protected:
    RecoveryCommandsTest() {
        auto rt = async::Runtime::create({.name = "recovery-test", .threads = 2});
        // Setup happens in the constructor, so a runtime that cannot be created throws with its
        // error text.
        if (!rt) throw std::runtime_error(rt.error().text);
        runtime = std::move(*rt);
        auto table = std::make_shared<ipc::CommandTable>();
        EXPECT_TRUE(app::bind_config_recovery_commands(*table));
        ipc::Dispatcher dispatcher(table, runtime->executor());
        t = std::make_unique<shell::testing::TestApp>([&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });

        state::AppStateSources sources = testing::test_sources();
        // The startup status comes from this override, not from the file, which is written only at
        // the end of the constructor.
        sources.startup_config = [] {
            return std::pair{std::optional<config::AppConfig>{},
                             config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::FutureSchema, 7)};
        };
        state = std::make_shared<state::AppState>(state::AppState::create(sources));
        EXPECT_TRUE(app().manage(state));
        auto services = std::make_shared<tray::LifecycleServices>();
        // Diagnostics can arrive from runtime threads, so the list is guarded by the mutex, as it
        // is in wrote().
        services->diagnostic = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            diagnostics.emplace_back(line);
        };
        services->tasks = runtime->executor();
        services->clock = &clock;
        EXPECT_TRUE(app().manage(services));
        page = std::make_unique<shell::testing::IpcClient>(app(), "main");

        std::filesystem::create_directories(config_path().parent_path());
        std::ofstream(config_path()) << FUTURE;
    }
    ~RecoveryCommandsTest() override {
        runtime->shutdown();
        page.reset();
        t.reset();
    }

    shell::App& app() { return t->app(); }
    fs::Path config_path() { return t->home() / ".vellum-key" / "config.json"; }
    shell::testing::IpcReply invoke(std::string_view command) { return page->invoke(command); }
    bool wrote(std::string_view line) {
        std::lock_guard lock(mutex);
        return std::find(diagnostics.begin(), diagnostics.end(), line) != diagnostics.end();
    }
    // The exit request comes from a runtime thread; the main loop then ends.
    bool exits_within_real_seconds() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Pumps the page every 10 ms until an exit code appears or 20 real seconds pass, and only
        // exit code 0 counts.
        while (!app().exit_code() && std::chrono::steady_clock::now() < deadline) {
            page->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return app().exit_code() == 0;
    }
    // A short real pause gives an exit that must not come the chance to show.
    void give_an_exit_a_chance() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        page->pump();
    }

    // Declared first, so it is destroyed last, after the runtime and the services that point to
    // it.
    time::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime;
    std::unique_ptr<shell::testing::TestApp> t;
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<shell::testing::IpcClient> page;
    std::mutex mutex;
    std::vector<std::string> diagnostics;
};

TEST_F(RecoveryCommandsTest, ResetThenRestartWhileTheStoredStatusStaysAsItWas) {
    EXPECT_EQ(invoke("get_config_startup_status").value, STORED_FUTURE);
    EXPECT_EQ(invoke("recheck_config_startup_status").value, STORED_FUTURE);

    // Before any reset, restart is refused with a Config-kind error and no exit code appears.
    auto refused = invoke("restart_after_config_recovery");
    ASSERT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.starts_with(R"({"kind":"Config",)")) << refused.value;
    give_an_exit_a_chance();
    EXPECT_EQ(app().exit_code(), std::nullopt);

    // The reset copies the schema-7 file, unchanged, next to the config under the recovery backup
    // prefix and answers ready with restart_required set.
    auto reset = invoke("backup_and_reset_startup_config");
    ASSERT_TRUE(reset.ok) << reset.value;
    auto result = json::parse<ConfigRecoveryResult>(reset.value);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->restart_required);
    EXPECT_EQ(result->status, config::ConfigStartupStatus::ready());
    const fs::Path backup = result->backup_path;
    EXPECT_EQ(backup.parent_path(), config_path().parent_path());
    EXPECT_TRUE(backup.filename().string().starts_with(config::RECOVERY_BACKUP_PREFIX));
    EXPECT_EQ(*fs::read_file(backup), FUTURE);
    EXPECT_TRUE(reset.value.ends_with(R"(,"status":)" + std::string(READY) + R"(,"restart_required":true})"))
        << reset.value;

    // Only a restart leaves recovery.
    EXPECT_EQ(invoke("get_config_startup_status").value, STORED_FUTURE);
    // The stored status keeps the startup answer, while a recheck reads the reset file and now
    // reports ready.
    EXPECT_EQ(invoke("recheck_config_startup_status").value, READY);

    auto restart = invoke("restart_after_config_recovery");
    ASSERT_TRUE(restart.ok) << restart.value;
    EXPECT_EQ(restart.value, "null");
    EXPECT_TRUE(wrote("Verified config recovery complete -> scheduled clean process exit"));
    // Exactly one wait is pending on the manual clock: 119 ms leave the process running, and the
    // 120th ms lets the exit through.
    ASSERT_TRUE(clock.wait_for_pending(1));
    clock.advance(std::chrono::milliseconds(119));
    give_an_exit_a_chance();
    EXPECT_EQ(app().exit_code(), std::nullopt);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(exits_within_real_seconds());
}

TEST_F(RecoveryCommandsTest, AResetThatFindsAUsableFileIsAConfigurationError) {
    ASSERT_TRUE(config::write_file_atomically(config_path(), *config::write_config_pretty(config::AppConfig::default_record())));
    // With a usable default config on disk, the outer task result succeeds while the inner one is
    // a config-kind error.
    auto r = runtime->block_on(backup_and_reset_startup_config(state));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ((*r).error().kind(), error::AppErrorKind::config);
    EXPECT_EQ((*r).error().technical_text(), "安全恢复配置失败: 实际备份的配置已可正常读取，已保留并拒绝执行恢复重置");

    // The page receives exactly the IPC JSON of that direct error.
    auto reply = invoke("backup_and_reset_startup_config");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, error::to_ipc_json(r->error()));
}

TEST_F(RecoveryCommandsTest, APoisonedStatusLockIsAConfigurationError) {
    testing::poison(state->config->startup_status);
    // With the status lock poisoned, the direct call and the page call fail with the same error.
    auto r = get_config_startup_status(*state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().technical_text(), "mutex poisoned: poisoned lock: another task failed inside");
    auto reply = invoke("get_config_startup_status");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, error::to_ipc_json(r.error()));
}

}  // namespace
}  // namespace vk::settings
