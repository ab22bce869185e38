#include "ai_keyboard_error/error.hpp"

#include <array>

namespace vk::ai_keyboard_error {

namespace {

struct CodeNames {
    std::string_view text;
    std::string_view log_name;
};

constexpr std::array<CodeNames, 8> CODES = {{
    {"device_not_connected", "DeviceNotConnected"},
    {"input_monitoring_not_determined", "InputMonitoringNotDetermined"},
    {"input_monitoring_denied", "InputMonitoringDenied"},
    {"input_monitoring_restart_required", "InputMonitoringRestartRequired"},
    {"input_monitoring_inconsistent", "InputMonitoringInconsistent"},
    {"management_open_denied", "ManagementOpenDenied"},
    {"management_busy", "ManagementBusy"},
    {"management_open_failed", "ManagementOpenFailed"},
}};

constexpr std::array<std::string_view, 5> RECOVERIES = {
    "retry", "reconnect_device", "open_input_monitoring_settings", "close_conflicting_app", "restart_app",
};

}  // namespace

std::string_view operation_text(AiKeyboardOperation operation) {
    return operation == AiKeyboardOperation::ReadStatus ? "read_status" : "push_config";
}

std::string_view transport_text(AiKeyboardTransport transport) {
    return transport == AiKeyboardTransport::Usb ? "usb" : "bluetooth";
}

std::string_view code_text(AiKeyboardErrorCode code) { return CODES.at(static_cast<std::size_t>(code)).text; }

std::string_view recovery_text(AiKeyboardRecoveryAction recovery) {
    return RECOVERIES.at(static_cast<std::size_t>(recovery));
}

std::string_view effect_text(AiKeyboardEffectState effect) {
    return effect == AiKeyboardEffectState::None ? "none" : "not_started";
}

std::string_view operation_log_name(AiKeyboardOperation operation) {
    return operation == AiKeyboardOperation::ReadStatus ? "ReadStatus" : "PushConfig";
}

std::string_view code_log_name(AiKeyboardErrorCode code) {
    return CODES.at(static_cast<std::size_t>(code)).log_name;
}

std::string_view effect_log_name(AiKeyboardEffectState effect) {
    return effect == AiKeyboardEffectState::None ? "None" : "NotStarted";
}

json::Value to_json(const AiKeyboardCommandError& error) {
    json::Object out;
    out.set("contract_version", error.contract_version);
    out.set("domain", error.domain);
    out.set("code", code_text(error.code));
    out.set("operation", operation_text(error.operation));
    out.set("transport", error.transport ? json::Value(transport_text(*error.transport)) : json::Value(nullptr));
    out.set("safe_to_retry", error.safe_to_retry);
    out.set("recovery", recovery_text(error.recovery));
    out.set("effect", effect_text(error.effect));
    out.set("message", error.message);
    return out;
}

}  // namespace vk::ai_keyboard_error
