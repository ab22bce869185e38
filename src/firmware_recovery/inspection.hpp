#pragma once
// Finding the one keyboard in ESP32-S3 serial download mode, connecting the
// flasher to it and inspecting it read-only: chip, MAC, flash size, the
// security eFuses, the partition table, the installed application against the
// release's allowlist, the ranges to keep. Nothing here writes to the keyboard.
// Blocking: the connection and the inspection run on one blocking-pool thread.

#include "base/sync/shared.hpp"
#include "base/time/clock.hpp"
#include "esp_flasher/flasher.hpp"
#include "firmware_recovery/control.hpp"
#include "platform/serial.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::firmware_recovery {

using firmware_update::FirmwareRepairAuthorization;

inline constexpr std::uint16_t ESPRESSIF_USB_VENDOR_ID = 0x303A;
inline constexpr std::uint32_t RECOVERY_FLASH_BYTES = 16u * 1024 * 1024;
inline constexpr std::uint32_t PARTITION_TABLE_ADDRESS = 0x8000;
inline constexpr std::uint32_t PARTITION_TABLE_BYTES = 0xC00;
inline constexpr std::uint32_t FACTORY_APP_ADDRESS = 0x10000;
inline constexpr std::uint32_t CONTENT_TAIL_ADDRESS = 0xA40000;
inline constexpr std::uint32_t CONTENT_TAIL_BYTES = 0x40000;

struct HardwareIdentity {
    std::string mac;
    std::string chip;
};

// The USB ports of the chip's vendor; only the call-out ("/dev/cu.") names
// when there are any; sorted by name, repeats removed.
[[nodiscard]] std::vector<platform::SerialPortInfo> recovery_serial_candidates(
    std::vector<platform::SerialPortInfo> ports);

// Enumerates, picks the one candidate, opens it for exclusive use at 115,200
// baud and connects the flasher (with `loader`, on `clock`).
[[nodiscard]] FirmwareResult<std::unique_ptr<esp_flasher::Connection>> connect_recovery_flasher(
    const std::optional<esp_flasher::Loader>& loader, time::Clock& clock = time::system_clock());

[[nodiscard]] FirmwareResult<HardwareIdentity> hardware_identity(esp_flasher::Connection& connection);
[[nodiscard]] FirmwareResult<std::optional<std::uint64_t>> detect_flash_size(esp_flasher::Connection& connection);
[[nodiscard]] FirmwareResult<void> inspect_recovery_security(esp_flasher::Connection& connection);
[[nodiscard]] FirmwareResult<HardwareIdentity> inspect_recovery_hardware(esp_flasher::Connection& connection);
// Exactly `size` bytes (held in memory), or transport.
[[nodiscard]] FirmwareResult<std::vector<std::uint8_t>> read_flash_region(esp_flasher::Connection& connection,
                                                                          std::uint32_t address, std::uint32_t size);

[[nodiscard]] FirmwareResult<RecoveryPartitionKind> classify_partition_layout(std::span<const std::uint8_t> bytes);
[[nodiscard]] FirmwareResult<InstalledFirmwareIdentity> classify_installed_firmware(
    std::span<const std::uint8_t> region, const std::vector<AcceptedLegacyImage>& accepted);
[[nodiscard]] std::optional<std::string> descriptor_text(std::span<const std::uint8_t> region, std::size_t offset);
[[nodiscard]] std::optional<std::string> normalize_mac(std::string_view text);
// Logs the error and gives the one message asking for a release that reinstalls.
[[nodiscard]] FirmwareUpdateCommandError legacy_recovery_unsupported(const FirmwareUpdateCommandError& error);

[[nodiscard]] FirmwareResult<std::optional<FirmwareRepairAuthorization>> select_repair_authorization_for_recovery(
    const InstalledFirmwareIdentity& installed, const std::optional<FirmwareRepairAuthorization>& authorization,
    std::string_view device_mac, std::string_view target_version, std::uint32_t target_release_seq,
    std::string_view factory_app_sha256);

// Consumes the connection and the bundle; on success they move into the session.
[[nodiscard]] FirmwareResult<FirmwareRecoverySession> inspect_connected_recovery_device(
    std::unique_ptr<esp_flasher::Connection> connection, VerifiedBootstrapBundle bundle,
    std::optional<FirmwareRepairAuthorization> authorization, sync::Shared<FirmwareRecoveryControl> control,
    std::uint64_t operation_id);

// Name → SHA-256 of each range in order, publishing before each read.
[[nodiscard]] FirmwareResult<PreserveDigests> hash_preserve_ranges(esp_flasher::Connection& connection,
                                                                   const std::vector<PreserveRange>& ranges,
                                                                   sync::Shared<FirmwareRecoveryControl> control,
                                                                   std::uint64_t operation_id, std::uint64_t done,
                                                                   std::uint64_t total, FirmwareRecoveryPhase phase);

}  // namespace vk::firmware_recovery
