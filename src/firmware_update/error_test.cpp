/*
 * Pins the wire vocabulary of FirmwareUpdateErrorCode and the JSON and debug forms of
 * FirmwareUpdateCommandError. One table ties each ordinal to its snake_case text and its CamelCase
 * debug name. The loop checks code_text, code_debug_name, the quoted JSON string and a parse round
 * trip for every row. A second test fixes the member order of a serialised error, checks that
 * to_rejection writes the same JSON, and checks how debug_text escapes quotes in a message.
 */
#include "firmware_update/error.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_update {
namespace {

using C = FirmwareUpdateErrorCode;

// Renumbering, renaming or reordering any code fails this test, so the ordinals and texts act as a
// fixed contract.
TEST(FirmwareUpdateError, TheVocabularyHasFixedOrdinalsTextsAndDebugNames) {
    struct Row {
        std::uint8_t ordinal;
        const char* text;
        const char* debug;
    };
    const Row rows[] = {
        {0, "not_configured", "NotConfigured"},
        {1, "catalog_unavailable", "CatalogUnavailable"},
        {2, "catalog_invalid", "CatalogInvalid"},
        {3, "app_too_old", "AppTooOld"},
        {4, "update_changed", "UpdateChanged"},
        {5, "hardware_busy", "HardwareBusy"},
        {6, "recording_active", "RecordingActive"},
        {7, "device_not_found", "DeviceNotFound"},
        {8, "device_ambiguous", "DeviceAmbiguous"},
        {9, "bootstrap_required", "BootstrapRequired"},
        {10, "confirmation_required", "ConfirmationRequired"},
        {11, "external_power_required", "ExternalPowerRequired"},
        {12, "release_history_conflict", "ReleaseHistoryConflict"},
        {13, "downgrade_rejected", "DowngradeRejected"},
        {14, "device_security_unavailable", "DeviceSecurityUnavailable"},
        {15, "device_rejected", "DeviceRejected"},
        {16, "recovery_connection_failed", "RecoveryConnectionFailed"},
        {17, "recovery_identity_unavailable", "RecoveryIdentityUnavailable"},
        {18, "recovery_hardware_mismatch", "RecoveryHardwareMismatch"},
        {19, "recovery_security_incompatible", "RecoverySecurityIncompatible"},
        {20, "recovery_boot_unconfirmed", "RecoveryBootUnconfirmed"},
        {21, "legacy_recovery_unsupported", "LegacyRecoveryUnsupported"},
        {22, "erase_confirmation_required", "EraseConfirmationRequired"},
        {23, "device_changed", "DeviceChanged"},
        {24, "preserve_mismatch", "PreserveMismatch"},
        {25, "recovery_blocked", "RecoveryBlocked"},
        {26, "unsupported_platform", "UnsupportedPlatform"},
        {27, "update_channel_unavailable", "UpdateChannelUnavailable"},
        {28, "transport", "Transport"},
        {29, "cancelled", "Cancelled"},
        {30, "internal", "Internal"},
    };
    // The size check makes a new enumerator without a matching row fail, since the loop alone only
    // visits the ordinals listed.
    ASSERT_EQ(std::size(rows), FIRMWARE_UPDATE_ERROR_CODE_COUNT);
    for (const Row& row : rows) {
        // Building the code from the ordinal, instead of naming the enumerator, is what ties each
        // enumerator to its number.
        const auto code = static_cast<C>(row.ordinal);
        EXPECT_EQ(code_text(code), row.text);
        EXPECT_EQ(code_debug_name(code), row.debug);
        // The JSON text is the same snake_case text, and it reads back.
        EXPECT_EQ(json::write(code), std::string("\"") + row.text + "\"");
        // Parsing the writer's own output, not the row text, proves that writer and reader agree
        // in both directions.
        auto back = json::parse<C>(json::write(code));
        ASSERT_TRUE(back) << row.text;
        EXPECT_EQ(*back, code);
    }
}

TEST(FirmwareUpdateError, SerialisesExactlyCodeThenMessage) {
    // An empty message is still written as an empty string member, and code always precedes
    // message.
    EXPECT_EQ(json::write(FirmwareUpdateCommandError::make(C::cancelled, "")), R"({"code":"cancelled","message":""})");
    const auto invalid = FirmwareUpdateCommandError::make(C::catalog_invalid, messages::CATALOG_INVALID);
    EXPECT_EQ(json::write(invalid), R"({"code":"catalog_invalid","message":"官方固件目录未通过安全校验，已停止更新。"})");
    // to_rejection must leave the JSON unchanged, so both forms serialise to identical text.
    EXPECT_EQ(json::write(to_rejection(invalid)), json::write(invalid));
    // The debug form shows the CamelCase name unquoted and re-escapes the inner quotes of the
    // message as \".
    EXPECT_EQ(debug_text(FirmwareUpdateCommandError::make(C::transport, "断开\"了\"")),
              R"(FirmwareUpdateCommandError { code: Transport, message: "断开\"了\"" })");
}

}  // namespace
}  // namespace vk::firmware_update
