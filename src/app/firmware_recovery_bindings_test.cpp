/*
 * Tests the recovery commands through the application's full command table, as the main page calls
 * them. SetUp builds a two-thread runtime and a dispatcher over application_command_table(), then
 * gives the app a ready state for "HW-1". It loads the recovery component with a blank catalog key
 * so that inspect reports not_configured. It then opens two page clients, "main" and "waveform".
 * The test checks the first snapshot, each refusal record, the disconnect, the shell's argument
 * check and the window restriction.
 */
#include "app/command_bindings.hpp"

#include "base/async/runtime.hpp"
#include "runtime/coordinator.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::app {
namespace {

using shell::testing::IpcClient;
using shell::testing::TestApp;

// The recovery commands through the page path: bound, main window only, the
// page's argument names, the snapshot and the error records as the page reads them.
class FirmwareRecoveryPageTest : public ::testing::Test {
protected:
    // SetUp may use ASSERT_TRUE, unlike a constructor, so a failed runtime creation stops the test
    // here.
    void SetUp() override {
        auto rt = async::Runtime::create({.name = "recovery-page-test", .threads = 2});
        ASSERT_TRUE(rt);
        m_runtime = std::move(*rt);
        ipc::Dispatcher dispatcher(application_command_table(), m_runtime->executor());
        m_app = std::make_unique<TestApp>([&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        m_state = state::testing::ready_state(config::AppConfig{}, "HW-1");
        // The build's catalog key is blank in the tests.
        m_state->firmware_recovery->load_initial({"firmware.test.invalid", ""});
        ASSERT_TRUE(m_app->app().manage(m_state));
        m_main = std::make_unique<IpcClient>(m_app->app(), "main");
        m_overlay = std::make_unique<IpcClient>(m_app->app(), "waveform");
    }
    // Stops the runtime, then the coordinator held in the state, then releases both clients before
    // the app they belong to.
    void TearDown() override {
        m_runtime->shutdown();
        runtime::stop_runtime_coordinator(m_state->runtime);
        m_main.reset();
        m_overlay.reset();
        m_app.reset();
    }

    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<IpcClient> m_main;
    std::unique_ptr<IpcClient> m_overlay;
};

TEST_F(FirmwareRecoveryPageTest, TheFiveCommandsFromTheMainPage) {
    // Exact text of an idle, unconfigured record at revision 0, with no device and no write begun.
    const std::string initial =
        R"({"revision":0,"configured":false,"operation_id":0,"phase":"idle","target_version":null,)"
        R"("completed_bytes":0,"total_bytes":0,"device":null,"write_started":false,"message":"","error":null})";
    auto r = m_main->invoke("get_ai_keyboard_firmware_recovery_state");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, initial);

    r = m_main->invoke("inspect_ai_keyboard_firmware_recovery", R"({"currentFirmware":"0.4.2","preserveExisting":true})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"({"code":"not_configured","message":"当前 App 尚未配置键盘固件发布公钥，已拒绝升级。"})");
    // confirmPowerStable is false, so the start is refused as needing confirmation.
    // confirmEraseAll is left out and defaults to false.
    r = m_main->invoke("start_ai_keyboard_firmware_recovery",
                       R"({"operationId":1,"expectedMac":"7C:DF:A1:0B:2C:5E","expectedTargetVersion":"0.5.2",)"
                       R"("confirmReplaceCurrent":true,"confirmPowerStable":false})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"({"code":"confirmation_required","message":"请先确认目标键盘和 USB、电源连接。"})");
    // An empty currentFirmware is treated as a changed device and refused with a request to detect
    // the keyboard again.
    r = m_main->invoke("confirm_ai_keyboard_firmware_recovery_boot", R"({"currentFirmware":""})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, R"({"code":"confirmation_required","message":"设备信息已经变化，请重新检测并确认目标键盘。"})");
    // Disconnecting from idle still succeeds. It reports that nothing was written and leaves the
    // phase idle.
    r = m_main->invoke("disconnect_ai_keyboard_firmware_recovery");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.value.find(R"("phase":"idle")"), std::string::npos) << r.value;
    EXPECT_NE(r.value.find(R"("message":"已断开，未写入固件。")"), std::string::npos) << r.value;

    // A missing argument is the shell's argument error, before the handler.
    r = m_main->invoke("inspect_ai_keyboard_firmware_recovery", "{}");
    EXPECT_FALSE(r.ok);
    // The revision is 1 because the disconnect was the only call that changed the record. The
    // refused calls and the empty-argument call left it alone.
    EXPECT_EQ(m_state->firmware_recovery->snapshot().revision, 1u) << "only the disconnect changed the record";

    // Only the main page may drive the recovery.
    for (const char* command : {"get_ai_keyboard_firmware_recovery_state", "disconnect_ai_keyboard_firmware_recovery"}) {
        // Both the read and the disconnect are refused from the overlay window.
        r = m_overlay->invoke(command);
        EXPECT_FALSE(r.ok) << command;
    }
}

}  // namespace
}  // namespace vk::app
