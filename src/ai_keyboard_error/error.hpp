#pragma once
// The error record of the keyboard commands: which operation failed, over which
// carrier, a stable code, the user's message, the one recovery offered, how far
// the operation got on the keyboard and whether repeating it is safe. The
// technical diagnostic stays with the record for the logs; the page never
// receives it.

#include "base/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::ai_keyboard_error {

enum class AiKeyboardOperation : std::uint8_t { ReadStatus, PushConfig };

enum class AiKeyboardTransport : std::uint8_t { Usb, Bluetooth };

// In the contract's order.
enum class AiKeyboardErrorCode : std::uint8_t {
    DeviceNotConnected,
    PresenceProbeFailed,
    InputMonitoringNotDetermined,
    InputMonitoringDenied,
    InputMonitoringRestartRequired,
    InputMonitoringInconsistent,
    AppIdentityUnstable,
    ManagementChannelMissing,
    BluetoothPairingRepairRequired,
    ManagementOpenDenied,
    ManagementBusy,
    ManagementOpenFailed,
    ManagementIoFailed,
    TransportDisconnected,
    TransportRecovering,
    OperationTimeout,
    ProtocolTimeout,
    ProtocolInvalidResponse,
    ConfigNotSaved,
    InvalidConfig,
    FirmwareIncompatible,
    Internal,
};
inline constexpr std::size_t AI_KEYBOARD_ERROR_CODE_COUNT = static_cast<std::size_t>(AiKeyboardErrorCode::Internal) + 1;

enum class AiKeyboardRecoveryAction : std::uint8_t {
    Retry,
    ReconnectDevice,
    OpenInputMonitoringSettings,
    MoveToApplications,
    CloseConflictingApp,
    RestartApp,
    RepairBluetoothPairing,
    UpgradeFirmware,
    EditConfiguration,
    None,
};
inline constexpr std::size_t AI_KEYBOARD_RECOVERY_COUNT = static_cast<std::size_t>(AiKeyboardRecoveryAction::None) + 1;

enum class AiKeyboardEffectState : std::uint8_t { None, NotStarted, NotCommitted, Unknown };
inline constexpr std::size_t AI_KEYBOARD_EFFECT_COUNT = static_cast<std::size_t>(AiKeyboardEffectState::Unknown) + 1;

inline constexpr std::uint8_t AI_KEYBOARD_CONTRACT_VERSION = 1;
inline constexpr std::string_view AI_KEYBOARD_DOMAIN = "ai_keyboard";

struct AiKeyboardCommandError {
    // Technical detail for the log; never sent to the page.
    std::string diagnostic;
    std::string_view domain = AI_KEYBOARD_DOMAIN;
    std::string_view message;
    AiKeyboardOperation operation = AiKeyboardOperation::ReadStatus;
    bool safe_to_retry = true;
    std::optional<AiKeyboardTransport> transport;
    AiKeyboardEffectState effect = AiKeyboardEffectState::None;
    AiKeyboardRecoveryAction recovery = AiKeyboardRecoveryAction::Retry;
    AiKeyboardErrorCode code = AiKeyboardErrorCode::ManagementOpenFailed;
    std::uint8_t contract_version = AI_KEYBOARD_CONTRACT_VERSION;

    [[nodiscard]] bool operator==(const AiKeyboardCommandError&) const = default;
};

// Serialised forms ("read_status", "usb", "management_busy", "restart_app", "not_started").
[[nodiscard]] std::string_view operation_text(AiKeyboardOperation operation);
[[nodiscard]] std::string_view transport_text(AiKeyboardTransport transport);
[[nodiscard]] std::string_view code_text(AiKeyboardErrorCode code);
[[nodiscard]] std::string_view recovery_text(AiKeyboardRecoveryAction recovery);
[[nodiscard]] std::string_view effect_text(AiKeyboardEffectState effect);

// Log forms ("ReadStatus", "ManagementBusy", "NotStarted").
[[nodiscard]] std::string_view operation_log_name(AiKeyboardOperation operation);
[[nodiscard]] std::string_view code_log_name(AiKeyboardErrorCode code);
[[nodiscard]] std::string_view effect_log_name(AiKeyboardEffectState effect);

// What the page receives: every field but the diagnostic, as a value.
[[nodiscard]] json::Value to_json(const AiKeyboardCommandError& error);
// The same as compact JSON in the record's order: contract_version, domain,
// code, operation, transport, safe_to_retry, recovery, effect, message.
[[nodiscard]] std::string describe(const AiKeyboardCommandError& error);
// The IPC error of a command that fails with the record.
[[nodiscard]] inline std::string to_ipc_json(const AiKeyboardCommandError& error) { return describe(error); }

}  // namespace vk::ai_keyboard_error
