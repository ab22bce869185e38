/*
 * Converts the keyboard error enums to their serialised and log texts through constant tables, and
 * turns an AiKeyboardCommandError into JSON in two ways: as a json::Value and as a compact string
 * written field by field. Both ways leave out the diagnostic. Each table must list its rows in the
 * enum's declaration order, because row() uses the enum's numeric value as the index.
 */
#include "ai_keyboard_error/error.hpp"

#include "base/json/write.hpp"

#include <array>

namespace vk::ai_keyboard_error {

namespace {

struct Names {
    std::string_view text;
    std::string_view log_name;
};

// Row i belongs to enum value i. For example, ManagementBusy is value 10, so the row at index 10
// gives "management_busy" and "ManagementBusy". The array size is tied to
// AI_KEYBOARD_ERROR_CODE_COUNT, so a missing row leaves the last entries empty rather than failing
// to compile.
constexpr std::array<Names, AI_KEYBOARD_ERROR_CODE_COUNT> CODES = {{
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
}};

// Recoveries have a serialised form only, so this table holds plain strings rather than Names
// rows.
constexpr std::array<std::string_view, AI_KEYBOARD_RECOVERY_COUNT> RECOVERIES = {
    "retry",
    "reconnect_device",
    "open_input_monitoring_settings",
    "move_to_applications",
    "close_conflicting_app",
    "restart_app",
    "repair_bluetooth_pairing",
    "upgrade_firmware",
    "edit_configuration",
    "none",
};

constexpr std::array<Names, AI_KEYBOARD_EFFECT_COUNT> EFFECTS = {{
    {"none", "None"},
    {"not_started", "NotStarted"},
    {"not_committed", "NotCommitted"},
    {"unknown", "Unknown"},
}};

constexpr std::array<Names, 2> OPERATIONS = {{{"read_status", "ReadStatus"}, {"push_config", "PushConfig"}}};

// Uses .at(), so a value cast from outside the enum's range throws std::out_of_range instead of
// reading past the table.
template <class Table, class E>
const auto& row(const Table& table, E value) {
    return table.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view operation_text(AiKeyboardOperation operation) { return row(OPERATIONS, operation).text; }

// Any value other than Usb serialises as "bluetooth".
std::string_view transport_text(AiKeyboardTransport transport) {
    return transport == AiKeyboardTransport::Usb ? "usb" : "bluetooth";
}

std::string_view code_text(AiKeyboardErrorCode code) { return row(CODES, code).text; }
std::string_view recovery_text(AiKeyboardRecoveryAction recovery) { return row(RECOVERIES, recovery); }
std::string_view effect_text(AiKeyboardEffectState effect) { return row(EFFECTS, effect).text; }
std::string_view operation_log_name(AiKeyboardOperation operation) { return row(OPERATIONS, operation).log_name; }
std::string_view code_log_name(AiKeyboardErrorCode code) { return row(CODES, code).log_name; }
std::string_view effect_log_name(AiKeyboardEffectState effect) { return row(EFFECTS, effect).log_name; }

// Keep this field list in step with describe(). The two are separate code paths, and only
// describe() fixes the key order.
json::Value to_json(const AiKeyboardCommandError& error) {
    json::Object out;
    out.set("contract_version", error.contract_version);
    out.set("domain", error.domain);
    out.set("code", code_text(error.code));
    out.set("operation", operation_text(error.operation));
    // A transport that was never set appears as JSON null rather than being left out.
    out.set("transport", error.transport ? json::Value(transport_text(*error.transport)) : json::Value(nullptr));
    out.set("safe_to_retry", error.safe_to_retry);
    out.set("recovery", recovery_text(error.recovery));
    out.set("effect", effect_text(error.effect));
    out.set("message", error.message);
    return out;
}

// Writes the keys in the contract's fixed order through a streaming writer, so the output string
// can be compared byte for byte.
std::string describe(const AiKeyboardCommandError& error) {
    json::Writer w;
    w.begin_object();
    w.key("contract_version");
    w.unsigned_integer(error.contract_version);
    w.key("domain");
    w.string(error.domain);
    w.key("code");
    w.string(code_text(error.code));
    w.key("operation");
    w.string(operation_text(error.operation));
    w.key("transport");
    if (error.transport) w.string(transport_text(*error.transport));
    else w.null();
    w.key("safe_to_retry");
    w.boolean(error.safe_to_retry);
    w.key("recovery");
    w.string(recovery_text(error.recovery));
    w.key("effect");
    w.string(effect_text(error.effect));
    w.key("message");
    w.string(error.message);
    w.end_object();
    return w.take();
}

}  // namespace vk::ai_keyboard_error
