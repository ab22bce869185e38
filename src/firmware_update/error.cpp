/*
 * Turns error codes into their wire and log names by indexing one table with the code's ordinal.
 * It also renders a command error either as a JSON rejection value or as a one-line debug text. A
 * byte outside the table falls back to internal's names instead of reading past the end.
 */
#include "firmware_update/error.hpp"

#include <fmt/format.h>

namespace vk::firmware_update {

namespace {

// One row per code. text is the snake_case name that leaves the process; debug is the PascalCase
// name used in logs.
struct CodeNames {
    std::string_view text;
    std::string_view debug;
};

// In ordinal order.
constexpr std::array<CodeNames, FIRMWARE_UPDATE_ERROR_CODE_COUNT> CODE_NAMES{{
    {"not_configured", "NotConfigured"},
    {"catalog_unavailable", "CatalogUnavailable"},
    {"catalog_invalid", "CatalogInvalid"},
    {"app_too_old", "AppTooOld"},
    {"update_changed", "UpdateChanged"},
    {"hardware_busy", "HardwareBusy"},
    {"recording_active", "RecordingActive"},
    {"device_not_found", "DeviceNotFound"},
    {"device_ambiguous", "DeviceAmbiguous"},
    {"bootstrap_required", "BootstrapRequired"},
    {"confirmation_required", "ConfirmationRequired"},
    {"external_power_required", "ExternalPowerRequired"},
    {"release_history_conflict", "ReleaseHistoryConflict"},
    {"downgrade_rejected", "DowngradeRejected"},
    {"device_security_unavailable", "DeviceSecurityUnavailable"},
    {"device_rejected", "DeviceRejected"},
    {"recovery_connection_failed", "RecoveryConnectionFailed"},
    {"recovery_identity_unavailable", "RecoveryIdentityUnavailable"},
    {"recovery_hardware_mismatch", "RecoveryHardwareMismatch"},
    {"recovery_security_incompatible", "RecoverySecurityIncompatible"},
    {"recovery_boot_unconfirmed", "RecoveryBootUnconfirmed"},
    {"legacy_recovery_unsupported", "LegacyRecoveryUnsupported"},
    {"erase_confirmation_required", "EraseConfirmationRequired"},
    {"device_changed", "DeviceChanged"},
    {"preserve_mismatch", "PreserveMismatch"},
    {"recovery_blocked", "RecoveryBlocked"},
    {"unsupported_platform", "UnsupportedPlatform"},
    {"update_channel_unavailable", "UpdateChannelUnavailable"},
    {"transport", "Transport"},
    {"cancelled", "Cancelled"},
    {"internal", "Internal"},
}};

}  // namespace

std::string_view code_text(FirmwareUpdateErrorCode code) {
    const auto i = static_cast<std::size_t>(code);
    // The bounds check keeps an out-of-range value safe to pass: 31 cast to the enum gives
    // "internal".
    return i < CODE_NAMES.size() ? CODE_NAMES[i].text : std::string_view("internal");
}

std::string_view code_debug_name(FirmwareUpdateErrorCode code) {
    const auto i = static_cast<std::size_t>(code);
    return i < CODE_NAMES.size() ? CODE_NAMES[i].debug : std::string_view("Internal");
}

json::Value to_rejection(const FirmwareUpdateCommandError& error) {
    // The error is written through its record description and parsed back, which yields the
    // {code,message} object as a generic value.
    auto value = json::parse(json::write(error));
    // The writer only produces valid JSON; should that ever fail, the page
    // still gets a text.
    if (!value) return json::Value(value.error().text);
    // On success the parsed object is moved out, so no copy is made.
    return std::move(*value);
}

std::string debug_text(const FirmwareUpdateCommandError& error) {
    // The doubled braces print a literal { and }. The message goes through json::write, so it
    // appears quoted and escaped.
    return fmt::format("FirmwareUpdateCommandError {{ code: {}, message: {} }}", code_debug_name(error.code),
                       json::write(error.message));
}

}  // namespace vk::firmware_update
