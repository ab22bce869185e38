#include "ai_keyboard_error/error.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

namespace vk::ai_keyboard_error {
namespace {

TEST(AiKeyboardCommandError, PageFormDropsTheDiagnostic) {
    AiKeyboardCommandError error;
    error.diagnostic = "2 HID candidate(s) failed: secret-detail";
    error.message = "键盘管理通道正被其他程序占用。";
    error.operation = AiKeyboardOperation::PushConfig;
    error.transport = AiKeyboardTransport::Usb;
    error.effect = AiKeyboardEffectState::NotStarted;
    error.recovery = AiKeyboardRecoveryAction::CloseConflictingApp;
    error.code = AiKeyboardErrorCode::ManagementBusy;
    // The record's keys carry no order: the writer sorts them.
    EXPECT_EQ(json::write(to_json(error)),
              R"({"code":"management_busy","contract_version":1,"domain":"ai_keyboard","effect":"not_started",)"
              R"("message":"键盘管理通道正被其他程序占用。","operation":"push_config","recovery":"close_conflicting_app",)"
              R"("safe_to_retry":true,"transport":"usb"})");

    error.transport.reset();
    EXPECT_TRUE(to_json(error).if_object()->find("transport")->is_null());
}

TEST(AiKeyboardCommandError, TextAndLogForms) {
    EXPECT_EQ(code_text(AiKeyboardErrorCode::InputMonitoringRestartRequired), "input_monitoring_restart_required");
    EXPECT_EQ(code_log_name(AiKeyboardErrorCode::InputMonitoringRestartRequired), "InputMonitoringRestartRequired");
    EXPECT_EQ(code_text(AiKeyboardErrorCode::DeviceNotConnected), "device_not_connected");
    EXPECT_EQ(recovery_text(AiKeyboardRecoveryAction::OpenInputMonitoringSettings), "open_input_monitoring_settings");
    EXPECT_EQ(recovery_text(AiKeyboardRecoveryAction::RestartApp), "restart_app");
    EXPECT_EQ(operation_log_name(AiKeyboardOperation::ReadStatus), "ReadStatus");
    EXPECT_EQ(effect_log_name(AiKeyboardEffectState::NotStarted), "NotStarted");
    EXPECT_EQ(transport_text(AiKeyboardTransport::Bluetooth), "bluetooth");
}

}  // namespace
}  // namespace vk::ai_keyboard_error
