/*
 * Checks, against lists written independently in the test, that every enum value maps to its
 * serialised text and its log name, index by index. It also checks that the IPC JSON has the
 * contract's exact field order, leaves out the diagnostic, and writes an unset transport as null
 * but a set one as its text.
 */
#include "ai_keyboard_error/error.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

namespace vk::ai_keyboard_error {
namespace {

TEST(AiKeyboardCommandError, EveryVocabularyWithItsTextAndLogForm) {
    // A separate copy of the expected texts. Reordering the enum or the table without the other
    // makes some index differ here.
    const std::pair<std::string_view, std::string_view> codes[AI_KEYBOARD_ERROR_CODE_COUNT] = {
        {"device_not_connected", "DeviceNotConnected"},
        {"presence_probe_failed", "PresenceProbeFailed"},
        {"input_monitoring_not_determined", "InputMonitoringNotDetermined"},
        {"input_monitoring_denied", "InputMonitoringDenied"},
        {"input_monitoring_restart_required", "InputMonitoringRestartRequired"},
        {"input_monitoring_inconsistent", "InputMonitoringInconsistent"},
        {"app_identity_unstable", "AppIdentityUnstable"},
        {"management_channel_missing", "ManagementChannelMissing"},
        {"bluetooth_pairing_repair_required", "BluetoothPairingRepairRequired"},
        {"management_open_denied", "ManagementOpenDenied"},
        {"management_busy", "ManagementBusy"},
        {"management_open_failed", "ManagementOpenFailed"},
        {"management_io_failed", "ManagementIoFailed"},
        {"transport_disconnected", "TransportDisconnected"},
        {"transport_recovering", "TransportRecovering"},
        {"operation_timeout", "OperationTimeout"},
        {"protocol_timeout", "ProtocolTimeout"},
        {"protocol_invalid_response", "ProtocolInvalidResponse"},
        {"config_not_saved", "ConfigNotSaved"},
        {"invalid_config", "InvalidConfig"},
        {"firmware_incompatible", "FirmwareIncompatible"},
        {"internal", "Internal"},
    };
    for (std::size_t i = 0; i < AI_KEYBOARD_ERROR_CODE_COUNT; ++i) {
        // The index is streamed into the failure message, so a failing row names its enum value.
        EXPECT_EQ(code_text(static_cast<AiKeyboardErrorCode>(i)), codes[i].first) << i;
        EXPECT_EQ(code_log_name(static_cast<AiKeyboardErrorCode>(i)), codes[i].second) << i;
    }
    const std::string_view recoveries[AI_KEYBOARD_RECOVERY_COUNT] = {
        "retry", "reconnect_device", "open_input_monitoring_settings", "move_to_applications", "close_conflicting_app",
        "restart_app", "repair_bluetooth_pairing", "upgrade_firmware", "edit_configuration", "none"};
    for (std::size_t i = 0; i < AI_KEYBOARD_RECOVERY_COUNT; ++i) {
        EXPECT_EQ(recovery_text(static_cast<AiKeyboardRecoveryAction>(i)), recoveries[i]) << i;
    }
    const std::pair<std::string_view, std::string_view> effects[AI_KEYBOARD_EFFECT_COUNT] = {
        {"none", "None"}, {"not_started", "NotStarted"}, {"not_committed", "NotCommitted"}, {"unknown", "Unknown"}};
    for (std::size_t i = 0; i < AI_KEYBOARD_EFFECT_COUNT; ++i) {
        EXPECT_EQ(effect_text(static_cast<AiKeyboardEffectState>(i)), effects[i].first) << i;
        EXPECT_EQ(effect_log_name(static_cast<AiKeyboardEffectState>(i)), effects[i].second) << i;
    }
    EXPECT_EQ(operation_text(AiKeyboardOperation::ReadStatus), "read_status");
    EXPECT_EQ(operation_text(AiKeyboardOperation::PushConfig), "push_config");
    EXPECT_EQ(operation_log_name(AiKeyboardOperation::ReadStatus), "ReadStatus");
    EXPECT_EQ(operation_log_name(AiKeyboardOperation::PushConfig), "PushConfig");
    EXPECT_EQ(transport_text(AiKeyboardTransport::Usb), "usb");
    EXPECT_EQ(transport_text(AiKeyboardTransport::Bluetooth), "bluetooth");
}

TEST(AiKeyboardCommandError, TheRecordInItsOrderWithoutTheDiagnostic) {
    AiKeyboardCommandError deadline;
    // The diagnostic holds the phrase "deadline of", which the later find checks use to prove that
    // it never leaks into the JSON.
    deadline.diagnostic = "push deadline of 300 s passed while writing report 3";
    deadline.message = "键盘操作响应超时。";
    deadline.operation = AiKeyboardOperation::PushConfig;
    deadline.safe_to_retry = false;
    deadline.effect = AiKeyboardEffectState::Unknown;
    deadline.recovery = AiKeyboardRecoveryAction::None;
    deadline.code = AiKeyboardErrorCode::OperationTimeout;
    // A golden string in describe's order. Transport is null because it was not set, and
    // safe_to_retry is false as assigned above.
    const std::string golden =
        R"({"contract_version":1,"domain":"ai_keyboard","code":"operation_timeout","operation":"push_config",)"
        R"("transport":null,"safe_to_retry":false,"recovery":"none","effect":"unknown","message":"键盘操作响应超时。"})";
    EXPECT_EQ(describe(deadline), golden);
    EXPECT_EQ(to_ipc_json(deadline), golden);
    EXPECT_EQ(describe(deadline).find("deadline of"), std::string::npos);
    // The value form is checked as well, since to_json builds its output separately from describe.
    EXPECT_EQ(json::write(to_json(deadline)).find("deadline of"), std::string::npos);

    // Setting the transport must replace the null with "usb".
    deadline.transport = AiKeyboardTransport::Usb;
    EXPECT_NE(describe(deadline).find(R"("transport":"usb")"), std::string::npos);
}

}  // namespace
}  // namespace vk::ai_keyboard_error
