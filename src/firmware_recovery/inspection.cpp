/*
 * Finds and opens the keyboard's serial port, connects the flasher and inspects the device for
 * firmware recovery. connect_recovery_flasher accepts exactly one candidate port.
 * inspect_connected_recovery_device then checks the chip, MAC, flash size and security registers.
 * For manifests other than schema 2 it also reads the partition table, the factory app region and
 * every preserve range, to classify what is installed and hash what must survive, and it reports
 * progress through the control's update for operation `op`. Each failure becomes a
 * FirmwareUpdateCommandError with a page message, while the underlying error text goes only to the
 * log. The result is a FirmwareRecoverySession that owns the connection.
 */
#include "firmware_recovery/inspection.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "firmware_recovery/texts.hpp"
#include "firmware_update/control.hpp"
#include "firmware_update/frames.hpp"
#include "firmware_update/routine.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::firmware_recovery {

namespace {

using C = FirmwareUpdateErrorCode;

// Wrapped in std::unexpected so it can be returned directly from any function that returns
// FirmwareResult.
std::unexpected<FirmwareUpdateCommandError> error(C code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}

// The addresses and bit masks read by inspect_recovery_security; a set bit under either mask
// refuses recovery.
constexpr std::uint32_t EFUSE_RD_REPEAT_DATA1 = 0x60007034;
constexpr std::uint32_t SPI_BOOT_CRYPT_CNT_MASK = 0x1C0000;
constexpr std::uint32_t EFUSE_RD_REPEAT_DATA2 = 0x60007038;
constexpr std::uint32_t SECURE_BOOT_EN_MASK = 0x100000;
// Partition table entries are this many bytes long; classify_partition_layout walks the table in
// steps of this size.
constexpr std::size_t PARTITION_ENTRY = 32;
constexpr std::uint32_t APP_DESC_MAGIC = 0xABCD5432;

// A little-endian 32-bit read; the caller must ensure that at + 4 <= b.size(). Bytes 01 02 03 04
// give 0x04030201.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The bytes from space through tilde; used for partition labels and descriptor texts.
bool printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

std::vector<platform::SerialPortInfo> recovery_serial_candidates(std::vector<platform::SerialPortInfo> ports) {
    // Keeps only ports with the vendor id. When any name starts with /dev/cu., all other names are
    // dropped, so a device listed under both a call-out name and another name counts once.
    // Sorting, then unique, removes repeated names; {"/dev/tty.x", "/dev/cu.x", "/dev/cu.x"}
    // becomes {"/dev/cu.x"}.
    std::erase_if(ports, [](const platform::SerialPortInfo& p) { return p.usb_vendor_id != ESPRESSIF_USB_VENDOR_ID; });
    const auto call_out = [](const platform::SerialPortInfo& p) { return p.name.starts_with("/dev/cu."); };
    if (std::ranges::any_of(ports, call_out)) std::erase_if(ports, [&](const auto& p) { return !call_out(p); });
    std::ranges::sort(ports, {}, &platform::SerialPortInfo::name);
    auto repeats = std::ranges::unique(ports, {}, &platform::SerialPortInfo::name);
    ports.erase(repeats.begin(), repeats.end());
    return ports;
}

FirmwareResult<std::unique_ptr<esp_flasher::Connection>> connect_recovery_flasher(
    const std::optional<esp_flasher::Loader>& loader, time::Clock& clock) {
    auto ports = platform::serial().list_ports();
    if (!ports) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::PORTS_FAILED, ports.error().text);
        // A missing serial library is internal; any other listing failure is reported as no device
        // found.
        if (ports.error().library_missing) return error(C::internal, messages::SERIAL_UNAVAILABLE);
        return error(C::device_not_found, messages::PORTS_UNREADABLE);
    }
    const auto candidates = recovery_serial_candidates(std::move(*ports));
    if (candidates.empty()) return error(C::device_not_found, messages::NO_KEYBOARD);
    // Several candidates are refused rather than guessed between.
    if (candidates.size() > 1) return error(C::device_ambiguous, messages::SEVERAL_KEYBOARDS);
    const std::string& name = candidates.front().name;
    // Opened exclusively at the ROM baud rate; an open failure other than a missing library is
    // reported as a busy port.
    auto port = platform::serial().open_exclusive(name, esp_flasher::ROM_BAUD);
    if (!port) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::OPEN_FAILED, name, port.error().text);
        if (port.error().library_missing) return error(C::internal, messages::SERIAL_UNAVAILABLE);
        return error(C::device_not_found, messages::PORT_BUSY);
    }
    // The loader is passed through unchanged.
    auto connection = esp_flasher::Connection::connect(std::move(*port), loader, clock);
    if (!connection) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::CONNECT_FAILED, connection.error().text);
        return error(C::recovery_connection_failed, messages::CONNECT_FAILED);
    }
    return std::move(*connection);
}

FirmwareResult<HardwareIdentity> hardware_identity(esp_flasher::Connection& connection) {
    auto info = connection.device_info();
    if (!info) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::INFO_FAILED, info.error().text);
        return error(C::recovery_identity_unavailable, messages::INFO_UNAVAILABLE);
    }
    // Only an ESP32-S3 chip id is accepted.
    if (info->chip_id != esp_flasher::ESP32S3_CHIP_ID) return error(C::recovery_hardware_mismatch, messages::CHIP_MISMATCH);
    std::optional<std::string> mac;
    if (info->mac) {
        const auto& m = *info->mac;
        // Lowercase, colon-separated hex always passes normalize_mac; only a MAC that is not
        // reported leads to MAC_UNAVAILABLE.
        mac = normalize_mac(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]));
    }
    if (!mac) return error(C::recovery_identity_unavailable, messages::MAC_UNAVAILABLE);
    std::string chip = "ESP32-S3";
    // The revision is added when reported: major 0, minor 2 gives "ESP32-S3 (revision v0.2)".
    if (info->revision) chip = fmt::format("ESP32-S3 (revision v{}.{})", info->revision->major, info->revision->minor);
    return HardwareIdentity{std::move(*mac), std::move(chip)};
}

FirmwareResult<std::optional<std::uint64_t>> detect_flash_size(esp_flasher::Connection& connection) {
    auto size = connection.detect_flash_size();
    if (!size) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::FLASH_SIZE_FAILED, size.error().text);
        return error(C::recovery_identity_unavailable, messages::FLASH_SIZE_UNREADABLE);
    }
    // A failed read is an error; a size that cannot be determined is nullopt, for the caller to
    // judge.
    return *size;
}

FirmwareResult<void> inspect_recovery_security(esp_flasher::Connection& connection) {
    auto crypt = connection.read_reg(EFUSE_RD_REPEAT_DATA1);
    if (!crypt) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::CRYPT_CNT_FAILED, crypt.error().text);
        return error(C::device_security_unavailable, messages::SECURITY_UNAVAILABLE);
    }
    auto secure = connection.read_reg(EFUSE_RD_REPEAT_DATA2);
    if (!secure) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::SECURE_BOOT_FAILED, secure.error().text);
        return error(C::device_security_unavailable, messages::SECURITY_UNAVAILABLE);
    }
    // Both registers must be read. A set bit under either mask makes the device incompatible.
    if ((*crypt & SPI_BOOT_CRYPT_CNT_MASK) != 0 || (*secure & SECURE_BOOT_EN_MASK) != 0)
        return error(C::recovery_security_incompatible, messages::SECURITY_INCOMPATIBLE);
    return {};
}

FirmwareResult<HardwareIdentity> inspect_recovery_hardware(esp_flasher::Connection& connection) {
    // Identity, then flash size, then security; VK_TRY returns the first failure.
    HardwareIdentity identity = VK_TRY(hardware_identity(connection));
    const std::optional<std::uint64_t> size = VK_TRY(detect_flash_size(connection));
    // An unknown size and a wrong size are refused with different messages; only exactly
    // RECOVERY_FLASH_BYTES passes.
    if (!size) return error(C::recovery_identity_unavailable, messages::FLASH_SIZE_UNKNOWN);
    if (*size != RECOVERY_FLASH_BYTES) return error(C::recovery_hardware_mismatch, messages::FLASH_SIZE_MISMATCH);
    VK_TRY(inspect_recovery_security(connection));
    return identity;
}

FirmwareResult<std::vector<std::uint8_t>> read_flash_region(esp_flasher::Connection& connection,
                                                            std::uint32_t address, std::uint32_t size) {
    // The flasher hands the bytes over in memory: no temporary file to create or read.
    auto bytes = connection.read_flash(address, size);
    if (!bytes) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::READ_FAILED, address, size, bytes.error().text);
        // A read that cannot be checked is no fault of the connection.
        if (!esp_flasher::md5_available()) return error(C::internal, messages::DIGEST_UNAVAILABLE);
        return error(C::transport, messages::READ_INTERRUPTED);
    }
    // A short read counts as a transport failure, so callers always get exactly `size` bytes.
    if (bytes->size() != size) return error(C::transport, messages::READ_INCOMPLETE);
    return std::move(*bytes);
}

FirmwareResult<RecoveryPartitionKind> classify_partition_layout(std::span<const std::uint8_t> bytes) {
    // At least one whole entry is needed; trailing bytes shorter than an entry are never examined.
    if (bytes.size() < PARTITION_ENTRY) return error(C::device_rejected, messages::PARTITIONS_INCOMPLETE);
    std::vector<PartitionRecord> records;
    bool ended = false;
    for (std::size_t at = 0; at + PARTITION_ENTRY <= bytes.size(); at += PARTITION_ENTRY) {
        const auto entry = bytes.subspan(at, PARTITION_ENTRY);
        // An entry marker yields a record: its label is taken from bytes 12 to 27, up to the first
        // NUL, and must be printable and non-empty. Its other fields are little-endian words at 4,
        // 8 and 28 and the bytes at 2 and 3.
        if (entry[0] == 0xAA && entry[1] == 0x50) {
            std::string label;
            for (std::size_t i = 12; i < 28 && entry[i] != 0; ++i) {
                if (!printable(entry[i])) return error(C::device_rejected, messages::PARTITION_LABEL);
                label.push_back(static_cast<char>(entry[i]));
            }
            if (label.empty()) return error(C::device_rejected, messages::PARTITION_LABEL);
            records.push_back(PartitionRecord{std::move(label), le32(entry, 4), le32(entry, 8), le32(entry, 28),
                                              entry[2], entry[3]});
            continue;
        }
        // Either of these two byte pairs ends the table; any other leading pair makes it foreign.
        if ((entry[0] == 0xEB && entry[1] == 0xEB) || (entry[0] == 0xFF && entry[1] == 0xFF)) {
            ended = true;
            break;
        }
        return error(C::device_rejected, messages::PARTITION_FOREIGN);
    }
    // A table that fills every byte read without an end marker is refused.
    if (!ended) return error(C::device_rejected, messages::PARTITIONS_UNTERMINATED);
    // The records must equal one of two expected layouts exactly, entry by entry and in order.
    if (records == expected_legacy_partitions()) return RecoveryPartitionKind::legacy;
    if (records == expected_ota_partitions()) return RecoveryPartitionKind::ota;
    return error(C::device_rejected, messages::PARTITIONS_UNSUPPORTED);
}

// Reads a 32-byte text field at `offset`. The text stops at the first NUL or after all 32 bytes.
// It is nullopt when the field runs past the region, holds a non-printable byte before the NUL, or
// is empty.
std::optional<std::string> descriptor_text(std::span<const std::uint8_t> region, std::size_t offset) {
    if (offset + 32 > region.size()) return std::nullopt;
    const auto field = region.subspan(offset, 32);
    std::string out;
    for (std::uint8_t c : field) {
        if (c == 0) break;
        if (!printable(c)) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

FirmwareResult<InstalledFirmwareIdentity> classify_installed_firmware(std::span<const std::uint8_t> region,
                                                                      const std::vector<AcceptedLegacyImage>& accepted) {
    // Hashed over the whole region, whichever way the firmware is classified.
    const crypto::Sha256Digest region_digest = crypto::sha256(region);
    // The first accepted image whose size fits and whose SHA-256 over the region's first
    // image.size bytes matches wins. Its version comes from the accepted list, not from the flash.
    for (const AcceptedLegacyImage& image : accepted) {
        if (image.size > region.size()) continue;
        if (crypto::hex_lower(crypto::sha256(region.first(image.size))) == image.sha256)
            return InstalledFirmwareIdentity{image.version, std::string(messages::OFFICIAL_PROGRAM), region.size(),
                                             region_digest, RecoveryFirmwareKind::official_legacy};
    }
    // Otherwise the image must pass structural checks: at least 288 bytes; fixed values in byte 0
    // and bytes 12–13 (the chip id); byte 1 between 1 and 16; the word at 28 at least 256 and,
    // plus 32, within the region; and APP_DESC_MAGIC at 32.
    const bool recognised = region.size() >= 288 && region[0] == 0xE9 && region[1] >= 1 && region[1] <= 16 &&
                            le32(region, 28) >= 256 && static_cast<std::uint64_t>(le32(region, 28)) + 32 <= region.size() &&
                            (static_cast<std::uint32_t>(region[12]) | static_cast<std::uint32_t>(region[13]) << 8) ==
                                esp_flasher::ESP32S3_CHIP_ID &&
                            le32(region, 32) == APP_DESC_MAGIC;
    if (!recognised) return error(C::device_rejected, messages::APP_UNRECOGNISED);
    // The version and project name are the 32-byte fields at offsets 48 and 80.
    auto version = descriptor_text(region, 48);
    if (!version) return error(C::device_rejected, messages::APP_VERSION_UNREADABLE);
    auto project = descriptor_text(region, 80);
    if (!project) return error(C::device_rejected, messages::APP_NAME_UNREADABLE);
    return InstalledFirmwareIdentity{std::move(*version), std::move(*project), region.size(), region_digest,
                                     RecoveryFirmwareKind::other_recognized};
}

std::optional<std::string> normalize_mac(std::string_view text) {
    // The text is trimmed, dashes become colons and letters are lowercased; then it must split on
    // colons into exactly six parts of two hex digits. " 7C-DF-A1-0B-2C-5E " gives
    // "7c:df:a1:0b:2c:5e". "7CDFA10B2C5E" is one part of 12 characters, and an empty string is one
    // empty part, so both give nullopt.
    std::string out(text::trim(text));
    for (char& c : out) {
        if (c == '-') c = ':';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::size_t parts = 0;
    std::size_t start = 0;
    // Running to i == size closes the last part, which has no colon after it.
    for (std::size_t i = 0; i <= out.size(); ++i) {
        if (i < out.size() && out[i] != ':') continue;
        const std::string_view part = std::string_view(out).substr(start, i - start);
        if (part.size() != 2 || !std::ranges::all_of(part, [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return std::nullopt;
        ++parts;
        start = i + 1;
    }
    if (parts != 6) return std::nullopt;
    return out;
}

FirmwareUpdateCommandError legacy_recovery_unsupported(const FirmwareUpdateCommandError& e) {
    // The original code and message go only to the log; the page always gets the generic legacy
    // error.
    VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::LEGACY_UNSUPPORTED,
                  firmware_update::code_text(e.code), e.message);
    return FirmwareUpdateCommandError::make(C::legacy_recovery_unsupported, messages::LEGACY_UNSUPPORTED);
}

FirmwareResult<std::optional<FirmwareRepairAuthorization>> select_repair_authorization_for_recovery(
    const InstalledFirmwareIdentity& installed, const std::optional<FirmwareRepairAuthorization>& authorization,
    std::string_view mac, std::string_view version, std::uint32_t seq, std::string_view factory_sha256) {
    // Whether the installed version could take the routine update decides how a missing or
    // mismatched authorization is treated.
    const bool ota_capable = firmware_update::routine_ota_supported(installed.current_version);
    if (!authorization) {
        // Without an authorization, firmware that could take the routine update is refused. Any
        // other firmware goes on with no authorization.
        if (ota_capable) return error(C::device_rejected, messages::ROUTINE_CAPABLE);
        return std::optional<FirmwareRepairAuthorization>{};
    }
    // An authorization matching this device and target is kept as it is.
    if (firmware_update::matches_device_and_target(*authorization, mac, version, seq, factory_sha256))
        return authorization;
    // A mismatched authorization for firmware without routine update support is dropped, and
    // recovery goes on without it.
    if (!ota_capable) return std::optional<FirmwareRepairAuthorization>{};
    // Everything but the device: the same test with the authorization's own device.
    const std::string own_device = firmware_update::format_device_identity(authorization->device_id);
    // If the authorization matches with its own device, only the device differs. Otherwise the
    // release itself has moved on.
    if (firmware_update::matches_device_and_target(*authorization, own_device, version, seq, factory_sha256))
        return error(C::device_changed, messages::AUTHORIZED_OTHER_DEVICE);
    return error(C::update_changed, messages::RELEASE_MOVED_ON);
}

FirmwareResult<PreserveDigests> hash_preserve_ranges(esp_flasher::Connection& connection,
                                                     const std::vector<PreserveRange>& ranges,
                                                     sync::Shared<FirmwareRecoveryControl> control, std::uint64_t op,
                                                     std::uint64_t done, std::uint64_t total,
                                                     FirmwareRecoveryPhase phase) {
    PreserveDigests digests;
    for (const PreserveRange& range : ranges) {
        // Progress is published before each read. `done` counts the bytes already accounted for,
        // and the message depends on the phase.
        control->update(op, [&](FirmwareRecoverySnapshot& s) {
            s.phase = phase;
            s.completed_bytes = done;
            s.total_bytes = total;
            s.message = std::string(phase == FirmwareRecoveryPhase::inspecting ? messages::HASHING_TO_KEEP
                                                                              : messages::HASHING_KEPT);
        });
        const auto bytes = VK_TRY(read_flash_region(connection, range.address, range.size));
        // Keyed by range name; a repeated name keeps the last digest.
        digests.insert_or_assign(range.name, crypto::sha256(bytes));
        done += range.size;
    }
    return digests;
}

FirmwareResult<FirmwareRecoverySession> inspect_connected_recovery_device(
    std::unique_ptr<esp_flasher::Connection> connection, VerifiedBootstrapBundle bundle,
    std::optional<FirmwareRepairAuthorization> authorization, sync::Shared<FirmwareRecoveryControl> control,
    std::uint64_t op) {
    // Starts the phase with progress cleared, before any flasher traffic.
    control->update(op, [](FirmwareRecoverySnapshot& s) {
        s.phase = FirmwareRecoveryPhase::inspecting;
        s.completed_bytes = 0;
        s.total_bytes = 0;
        s.message = std::string(messages::INSPECTING);
    });
    esp_flasher::Connection& flasher = *connection;
    HardwareIdentity hardware = VK_TRY(inspect_recovery_hardware(flasher));
    const BootstrapManifest& manifest = bundle.manifest;
    const BootstrapSegment* factory = factory_app_segment(manifest);
    // A manifest without a factory app segment is a catalog fault, reported as internal.
    if (factory == nullptr) return error(C::internal, firmware_update::messages::CATALOG_INVALID);
    const std::string factory_sha256 = factory->sha256;
    InspectedRecoveryIdentity identity{hardware.mac, hardware.chip, std::nullopt};

    // Schema 2 reads no flash contents. `preserved` stays empty, which makes the summary
    // replace_all. An authorization that does not match this MAC and target is dropped silently.
    if (manifest.schema_version == 2) {
        if (authorization && !firmware_update::matches_device_and_target(*authorization, hardware.mac, manifest.version,
                                                                         manifest.release_seq, factory_sha256))
            authorization.reset();
        return FirmwareRecoverySession(std::move(bundle), std::move(identity), std::move(connection),
                                       std::move(authorization), op);
    }

    const auto table = VK_TRY(read_flash_region(flasher, PARTITION_TABLE_ADDRESS, PARTITION_TABLE_BYTES));
    auto partition_kind = classify_partition_layout(table);
    // Partition errors reach the page only as the generic legacy error.
    if (!partition_kind) return std::unexpected(legacy_recovery_unsupported(partition_kind.error()));

    std::uint32_t largest = 0;
    for (const AcceptedLegacyImage& image : manifest.accepted_legacy_images) largest = std::max(largest, image.size);
    std::uint64_t kept = 0;
    for (const PreserveRange& range : manifest.preserve_ranges) kept += range.size;
    // The progress total is the preserve ranges, plus the largest accepted image, plus the
    // partition table. For example, ranges of 0x1000 and 0x2000 with a largest image of 0x3000
    // give 0x6000 plus the table. The table already read counts as completed.
    const std::uint64_t total = kept + largest + PARTITION_TABLE_BYTES;
    control->update(op, [&](FirmwareRecoverySnapshot& s) {
        s.completed_bytes = PARTITION_TABLE_BYTES;
        s.total_bytes = total;
        s.message = std::string(messages::IDENTIFYING);
    });

    // Reads as many bytes as the largest accepted image, so each accepted prefix hash can be
    // checked.
    const auto region = VK_TRY(read_flash_region(flasher, FACTORY_APP_ADDRESS, largest));
    auto installed = classify_installed_firmware(region, manifest.accepted_legacy_images);
    if (!installed) return std::unexpected(legacy_recovery_unsupported(installed.error()));

    // Schema 3 accepts only a legacy layout running official legacy firmware, with a blank content
    // tail where every byte is 0xFF.
    if (manifest.schema_version == 3) {
        if (*partition_kind != RecoveryPartitionKind::legacy || installed->kind != RecoveryFirmwareKind::official_legacy)
            return error(C::legacy_recovery_unsupported, messages::MIGRATION_OUT_OF_RANGE);
        const auto tail = VK_TRY(read_flash_region(flasher, CONTENT_TAIL_ADDRESS, CONTENT_TAIL_BYTES));
        if (!std::ranges::all_of(tail, [](std::uint8_t b) { return b == 0xFF; }))
            return error(C::legacy_recovery_unsupported, messages::TAIL_NOT_BLANK);
    }

    // Authorization is chosen only after the installed firmware is known, since its version
    // decides the rules.
    authorization = VK_TRY(select_repair_authorization_for_recovery(*installed, authorization, hardware.mac,
                                                                    manifest.version, manifest.release_seq,
                                                                    factory_sha256));
    PreserveDigests digests =
        VK_TRY(hash_preserve_ranges(flasher, manifest.preserve_ranges, control, op,
                                    static_cast<std::uint64_t>(largest) + PARTITION_TABLE_BYTES, total,
                                    FirmwareRecoveryPhase::inspecting));
    // The preserved contents carry the installed identity, the partition table's hash, the range
    // digests and the layout kind.
    identity.preserved = PreservedRecoveryContents{std::move(*installed), crypto::sha256(table), std::move(digests),
                                                   *partition_kind};
    return FirmwareRecoverySession(std::move(bundle), std::move(identity), std::move(connection),
                                   std::move(authorization), op);
}

}  // namespace vk::firmware_recovery
