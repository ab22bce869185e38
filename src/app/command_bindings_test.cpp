/*
 * Tests the full command table through a test shell app. Each test gets a two-thread runtime, a
 * dispatcher over application_command_table, a test app using its handler, a ready state for
 * device HW-1 at a test platform address, and an IPC client posing as the main window. The tests
 * cover which commands are bound, replies read from live state, poisoned locks turning into error
 * replies, escaping of diagnostic lines written by the page, and the refusal of commands on
 * user-chosen paths to the overlay window.
 */
#include "app/command_bindings.hpp"

#include "base/async/runtime.hpp"
#include "error/app_error.hpp"
#include "bounded_log/diagnostic.hpp"
#include "bounded_log/writer.hpp"
#include "runtime/coordinator.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <iterator>

#include <stdlib.h>

namespace vk::app {
namespace {

using ipc::Command;
using ipc::Dispatcher;
using shell::testing::IpcClient;
using shell::testing::TestApp;

class ApplicationCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = async::Runtime::create({.name = "commands-test", .threads = 2});
        ASSERT_TRUE(rt);
        m_runtime = std::move(*rt);
        Dispatcher dispatcher(application_command_table(), m_runtime->executor());
        // The builder callback installs the dispatcher's handler, so every invoke below runs
        // through application_command_table.
        m_app = std::make_unique<TestApp>([&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        config::AppConfig c;
        c.platform_url = "wss://platform.test";
        // Device id HW-1 and the platform address set above are what get_device_info later echoes.
        m_state = state::testing::ready_state(c, "HW-1");
        ASSERT_TRUE(m_app->app().manage(m_state));
        m_client = std::make_unique<IpcClient>(m_app->app(), "main");
    }
    void TearDown() override {
        // Teardown order matters: the runtime goes first, then the coordinator on the state's
        // runtime, then the client before the app it was made from.
        m_runtime->shutdown();
        runtime::stop_runtime_coordinator(m_state->runtime);
        m_client.reset();
        m_app.reset();
    }

    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<IpcClient> m_client;
};

// Spot-checks bindings across modules, including every agent-integration command, and prints the
// command name on failure.
TEST_F(ApplicationCommandsTest, OnlyBuiltCommandsAreBound) {
    const auto table = application_command_table();
    EXPECT_TRUE(table->is_bound(Command::get_runtime_snapshot));
    EXPECT_TRUE(table->is_bound(Command::get_device_info));
    EXPECT_TRUE(table->is_bound(Command::write_diagnostic_log));
    EXPECT_TRUE(table->is_bound(Command::get_transport_snapshot));
    EXPECT_TRUE(table->is_bound(Command::get_recording_status));
    EXPECT_TRUE(table->is_bound(Command::start_ai_keyboard_mic_test));
    EXPECT_TRUE(table->is_bound(Command::stop_ai_keyboard_mic_test));
    EXPECT_TRUE(table->is_bound(Command::get_ai_keyboard_mic_test_status));
    EXPECT_TRUE(table->is_bound(Command::get_ai_keyboard_network_defaults));
    EXPECT_TRUE(table->is_bound(Command::start_ai_keyboard_ble_audio_probe));
    EXPECT_TRUE(table->is_bound(Command::stop_ai_keyboard_ble_audio_probe));
    EXPECT_TRUE(table->is_bound(Command::get_ai_keyboard_ble_audio_probe_state));
    EXPECT_TRUE(table->is_bound(Command::stop_recording));
    EXPECT_TRUE(table->is_bound(Command::force_reset_recording_state));
    EXPECT_TRUE(table->is_bound(Command::start_recording));
    EXPECT_TRUE(table->is_bound(Command::dispatch_runtime_action));
    EXPECT_TRUE(table->is_bound(Command::login));
    EXPECT_TRUE(table->is_bound(Command::check_platform_connection));
    EXPECT_TRUE(table->is_bound(Command::get_agent_runtime_status));
    EXPECT_TRUE(table->is_bound(Command::confirm_ai_keyboard_firmware_recovery_boot));
    EXPECT_TRUE(table->is_bound(Command::list_ai_keyboard_boot_sound_presets));
    EXPECT_TRUE(table->is_bound(Command::get_ai_keyboard_speaker_assets_sync_state));
    EXPECT_TRUE(table->is_bound(Command::get_ai_keyboard_speaker_assets_channel_state));
    for (Command c : {Command::get_agent_integration_status, Command::install_agent_integration,
                      Command::uninstall_agent_integration, Command::install_agent_provider_integration,
                      Command::uninstall_agent_provider_integration, Command::probe_agent_provider_activation,
                      Command::open_codex_application}) {
        EXPECT_TRUE(table->is_bound(c)) << ipc::command_name(c);
    }
    // A name with no binding gets the shell's not-found message as a JSON string, not a dispatcher
    // error.
    const auto r = m_client->invoke("no_such_command");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, shell::json_string(shell::command_not_found_message("no_such_command")));
}

TEST_F(ApplicationCommandsTest, DeviceInfoFollowsThePlatformAddress) {
    auto r = m_client->invoke("get_device_info");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, R"({"device_id":"HW-1","platform_url":"wss://platform.test"})");
    *m_state->platform->platform_url.lock_ignoring_poison() = "wss://changed.test";
    EXPECT_EQ(m_client->invoke("get_device_info").value, R"({"device_id":"HW-1","platform_url":"wss://changed.test"})");

    // A poisoned device-id lock makes the command fail with a config-kind AppError, compared
    // through its IPC JSON.
    state::testing::poison(m_state->platform->device_id);
    r = m_client->invoke("get_device_info");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, error::to_ipc_json(error::AppError::config("x")));
}

TEST_F(ApplicationCommandsTest, RuntimeSnapshotIsAnsweredFromItsTask) {
    // The coordinator is initialised before the event, and SessionStarting with id 12 and voice
    // mode yields revision 1, phase starting and session_id 12 in the snapshot.
    runtime::init_runtime_coordinator(m_app->app(), m_state->runtime);
    runtime::apply_runtime_event(m_app->app(), m_state->runtime, runtime::SessionStarting{12, runtime::RuntimeMode::voice});
    auto r = m_client->invoke("get_runtime_snapshot");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value,
              R"({"revision":1,"phase":"starting","mode":"voice","session_id":12,"preferred_microphone_source":null,)"
              R"("effective_microphone_source":null,"microphone_fallback_reason":null,"last_error":null})");
    // The page also received the change.
    auto event = m_client->wait_event("runtime-state-changed");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, r.value);

    // Unlike the transport snapshot below, a poisoned runtime snapshot answers with a bare JSON
    // string holding the lock error, not an error object.
    state::testing::poison(*m_state->runtime->snapshot);
    r = m_client->invoke("get_runtime_snapshot");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"("mutex poisoned: poisoned lock: another task failed inside")");
}

TEST_F(ApplicationCommandsTest, TransportSnapshotThroughThePagePath) {
    auto r = m_client->invoke("get_transport_snapshot");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, R"({"status":"disconnected","error_code":null,"last_error":null})");
    // A poisoned transport lock reaches the page as a Network-kind error with code
    // network_unavailable and its localized message.
    state::testing::poison(m_state->transport->snapshot);
    r = m_client->invoke("get_transport_snapshot");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"({"kind":"Network","code":"network_unavailable","message":"网络服务暂时不可用。请检查网络后重试。"})");
}

TEST_F(ApplicationCommandsTest, DiagnosticLogLinesComeFromThePage) {
    // Sending the key text instead of message makes argument parsing refuse the call before
    // anything is written.
    auto missing = m_client->invoke("write_diagnostic_log", R"({"text":"refused call"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, shell::json_string("invalid args `message` for command `write_diagnostic_log`: "
                                                "command write_diagnostic_log missing required key message"));
    // The extra key is ignored, and the embedded line break checks that a page cannot forge a
    // second log entry.
    auto ok = m_client->invoke("write_diagnostic_log", R"({"message":"page says hi\n[forged] line","extra":1})");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, "null");
    // Lines are queued, so they are flushed before the file is read.
    bounded_log::flush_diagnostic_lines();

    auto folder = bounded_log::log_directory_path();
    ASSERT_TRUE(folder);
    std::ifstream in(*folder / "diagnostic.log");
    std::stringstream text;
    text << in.rdbuf();
    // The page's line break is escaped, and the refused call wrote nothing.
    const std::string content = text.str();
    // The break appears as a literal backslash-n inside a single entry, right after the closing
    // bracket of the line's prefix.
    EXPECT_NE(content.find("] page says hi\\n[forged] line\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("refused call"), std::string::npos) << content;
}

// A path the user chose is only ever chosen in the main window.
TEST_F(ApplicationCommandsTest, EveryCommandOnAPathTheUserChoseIsRefusedToTheOverlay) {
    // mkdtemp replaces the XXXXXX in place through pattern.data(), creating a unique directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    // Two input files exist, so the count of 2 at the end shows that no export wrote words.json or
    // history.json.
    std::ofstream(dir / "words.txt") << "甲\n乙";
    std::ofstream(dir / "sound.wav") << "RIFF";
    const std::string sound = R"({"kind":"file","path":")" + (dir / "sound.wav").string() + R"("})";
    struct Call {
        Command command;
        std::string name, args;
    };
    const Call calls[] = {
        {Command::export_dictionary, "export_dictionary", R"({"path":")" + (dir / "words.json").string() + R"("})"},
        {Command::import_dictionary, "import_dictionary", R"({"path":")" + (dir / "words.txt").string() + R"("})"},
        {Command::export_history, "export_history", R"({"path":")" + (dir / "history.json").string() + R"("})"},
        {Command::check_ai_keyboard_boot_sound_source, "check_ai_keyboard_boot_sound_source",
         R"({"source":)" + sound + "}"},
        {Command::sync_ai_keyboard_boot_sound, "sync_ai_keyboard_boot_sound",
         R"({"preferredDeviceName":"","operationId":"op-1","source":)" + sound + "}"},
        {Command::describe_host_application, "describe_host_application",
         R"({"path":")" + (dir / "Notes.app").string() + R"("})"},
    };
    // A client whose window label is waveform stands in for the overlay.
    IpcClient overlay(m_app->app(), "waveform");
    for (const Call& c : calls) {
        const auto refused = overlay.invoke(c.name, c.args);
        EXPECT_FALSE(refused.ok) << c.name;
        EXPECT_EQ(refused.value, shell::json_string("command `" + c.name + "` is not allowed from window `waveform`"));
        // The main window is allowed the same command, so the refusal comes from the caller check,
        // not from a missing binding.
        EXPECT_TRUE(ipc::caller_allowed(ipc::allowed_callers(), c.command, shell::MAIN_WINDOW_LABEL)) << c.name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2)
        << "nothing exported";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vk::app
