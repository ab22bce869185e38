/*
 * Declares the bootstrap release's JSON records with their strict decode descriptions, the fixed
 * identity, locations and size caps, the segment table and expected partition layouts. It also
 * declares the validators and the download coroutine implemented beside it. json::parse uses the
 * describe overloads, the validators run on the parsed records, and
 * fetch_verified_bootstrap_bundle chains both to build a VerifiedBootstrapBundle.
 */
#pragma once
// The signed bootstrap release that the one-time recovery install writes:
// the pointer (reinstall or migration location), the manifest with the flash
// contract, the four segments, the ranges to keep and the old official images
// a preserving install accepts, and its verified download. Nothing of it is
// trusted before its signatures, identity, URLs, sizes and digests pass, and
// nothing of it is stored on disk.

#include "base/async/task_fwd.hpp"
#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/sync/shared.hpp"
#include "firmware_update/catalog.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::firmware_recovery {

using firmware_update::FirmwareCatalogConfig;
using firmware_update::FirmwareResult;
using firmware_update::FirmwareUpdateCommandError;
using firmware_update::FirmwareUpdateErrorCode;

// Only declared, since the fetch coroutine receives it through sync::Shared.
struct FirmwareRecoveryControl;

// Pointer and manifest kind, board and channel must equal these three exactly.
inline constexpr std::string_view BOOTSTRAP_KIND = "vellumkey-rom-bootstrap";
inline constexpr std::string_view BOOTSTRAP_BOARD = "vellumkey-v2";
inline constexpr std::string_view BOOTSTRAP_CHANNEL = "bootstrap";

// Each pointer has a detached signature beside it, and the migration pair is used when existing
// data is kept.
inline constexpr std::string_view REINSTALL_POINTER_PATH = "/firmware/vellumkey-v2/bootstrap/latest.json";
inline constexpr std::string_view REINSTALL_SIGNATURE_PATH = "/firmware/vellumkey-v2/bootstrap/latest.sig";
inline constexpr std::string_view MIGRATION_POINTER_PATH = "/firmware/vellumkey-v2/bootstrap/migration/latest.json";
inline constexpr std::string_view MIGRATION_SIGNATURE_PATH = "/firmware/vellumkey-v2/bootstrap/migration/latest.sig";

// Byte caps passed with each fetch of a pointer, any signature, and the manifest.
inline constexpr std::size_t BOOTSTRAP_POINTER_CAP = 65'536;
inline constexpr std::size_t BOOTSTRAP_SIGNATURE_CAP = 4'096;
inline constexpr std::size_t BOOTSTRAP_MANIFEST_CAP = 131'072;

// Signed entry naming one release and where its manifest and manifest signature live.
struct BootstrapLatestPointer {
    std::uint8_t schema_version = 0;
    std::string kind;
    std::string board;
    std::string channel;
    std::string version;
    // At least 5000 after validation.
    std::uint32_t release_seq = 0;
    std::string manifest_url;
    // Hex SHA-256 the fetched manifest bytes must hash to.
    std::string manifest_sha256;
    std::string manifest_signature_url;
};

// Compared as exact text by validate_manifest; erase_all must be true for schema 2 and false for
// schemas 1 and 3.
struct BootstrapFlashContract {
    std::string chip;
    std::string flash_size;
    std::string flash_mode;
    std::string flash_freq;
    bool erase_all = false;
};

// Segment i must match SEGMENT_TABLE row i in name and address, with size inside that row's
// bounds.
struct BootstrapSegment {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string sha256;
    std::string url;
};

// Checked with == against preserve_ranges_for_schema, so every field and the list order count.
struct PreserveRange {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    [[nodiscard]] bool operator==(const PreserveRange&) const = default;
};

// version is x.y.z with an optional dash suffix, address must be 0x10000, and sha256 text must be
// unique in the list.
struct AcceptedLegacyImage {
    std::string version;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string sha256;
};

// size must be non-zero, and the URL is fixed by schema and version.
struct OfflinePackage {
    std::string url;
    std::uint32_t size = 0;
    std::string sha256;
};

// Must repeat the pointer's schema_version, version and release_seq.
struct BootstrapManifest {
    std::uint8_t schema_version = 0;
    std::string kind;
    std::string board;
    std::string channel;
    std::string version;
    std::uint32_t release_seq = 0;
    // UTC ending in Z, with either no fraction or exactly three digits.
    std::string published_at;
    std::string minimum_app_version;
    BootstrapFlashContract flash;
    std::vector<BootstrapSegment> segments;
    std::vector<PreserveRange> preserve_ranges;
    std::vector<AcceptedLegacyImage> accepted_legacy_images;
    OfflinePackage offline_package;
    std::string release_notes_zh;
    std::string release_notes_en;
};

// Every key required, none other, none twice, the JSON types exact.
inline auto describe(json::tag<BootstrapLatestPointer>) {
    using P = BootstrapLatestPointer;
    using json::field;
    return json::record<P>("BootstrapLatestPointer", field("schema_version", &P::schema_version),
                           field("kind", &P::kind), field("board", &P::board), field("channel", &P::channel),
                           field("version", &P::version), field("release_seq", &P::release_seq),
                           field("manifest_url", &P::manifest_url), field("manifest_sha256", &P::manifest_sha256),
                           field("manifest_signature_url", &P::manifest_signature_url))
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<BootstrapFlashContract>) {
    using F = BootstrapFlashContract;
    using json::field;
    return json::record<F>("BootstrapFlashContract", field("chip", &F::chip), field("flash_size", &F::flash_size),
                           field("flash_mode", &F::flash_mode), field("flash_freq", &F::flash_freq),
                           field("erase_all", &F::erase_all))
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<BootstrapSegment>) {
    using S = BootstrapSegment;
    using json::field;
    return json::record<S>("BootstrapSegment", field("name", &S::name), field("address", &S::address),
                           field("size", &S::size), field("sha256", &S::sha256), field("url", &S::url))
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<PreserveRange>) {
    using R = PreserveRange;
    using json::field;
    return json::record<R>("PreserveRange", field("name", &R::name), field("address", &R::address),
                           field("size", &R::size))
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<AcceptedLegacyImage>) {
    using A = AcceptedLegacyImage;
    using json::field;
    return json::record<A>("AcceptedLegacyImage", field("version", &A::version), field("address", &A::address),
                           field("size", &A::size), field("sha256", &A::sha256))
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<OfflinePackage>) {
    using O = OfflinePackage;
    using json::field;
    return json::record<O>("OfflinePackage", field("url", &O::url), field("size", &O::size),
                           field("sha256", &O::sha256))
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<BootstrapManifest>) {
    using M = BootstrapManifest;
    using json::field;
    return json::record<M>("BootstrapManifest", field("schema_version", &M::schema_version), field("kind", &M::kind),
                           field("board", &M::board), field("channel", &M::channel), field("version", &M::version),
                           field("release_seq", &M::release_seq), field("published_at", &M::published_at),
                           field("minimum_app_version", &M::minimum_app_version), field("flash", &M::flash),
                           field("segments", &M::segments), field("preserve_ranges", &M::preserve_ranges),
                           field("accepted_legacy_images", &M::accepted_legacy_images),
                           field("offline_package", &M::offline_package),
                           field("release_notes_zh", &M::release_notes_zh),
                           field("release_notes_en", &M::release_notes_en))
        .refuse_unknown()
        .object_only();
}

// A downloaded segment: the manifest's name, digest, URL, address and size, plus a body whose
// length equals size and whose SHA-256 matched.
struct DownloadedBootstrapSegment {
    std::string name;
    std::string sha256;
    std::string url;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> bytes;
};

// segments follow manifest order, which validation ties to SEGMENT_TABLE order.
struct VerifiedBootstrapBundle {
    BootstrapManifest manifest;
    std::vector<DownloadedBootstrapSegment> segments;
};

// One ESP-IDF partition-table entry.
struct PartitionRecord {
    std::string label;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    [[nodiscard]] bool operator==(const PartitionRecord&) const = default;
};

// The fixed segment table: name, address, size bounds, file name (the
// factory app's depends on the version).
struct SegmentRow {
    std::string_view name;
    std::uint32_t address;
    std::uint32_t min_size;
    std::uint32_t max_size;
};
// Order matters, because validate_manifest_segments and segment_file_name index this table by
// position. Rows with equal bounds fix partition_table at 0xC00 bytes and ota_data_initial at
// 0x2000.
inline constexpr std::array<SegmentRow, 4> SEGMENT_TABLE{{
    {"bootloader", 0x0, 1, 0x8000},
    {"partition_table", 0x8000, 0xC00, 0xC00},
    {"factory_app", 0x10000, 1, 0x300000},
    {"ota_data_initial", 0x430000, 0x2000, 0x2000},
}};
// row is a SEGMENT_TABLE index, and every index past 2 maps to the last name.
[[nodiscard]] std::string segment_file_name(std::size_t row, std::string_view version);

// Schema 1 to 3, fixed identity, trust floor, exact manifest and signature URLs, and a decodable
// manifest digest.
[[nodiscard]] FirmwareResult<void> validate_latest_pointer(const FirmwareCatalogConfig& config,
                                                           const BootstrapLatestPointer& pointer);
// Checks a parsed manifest against the pointer it came from and returns the first failing rule's
// reason.
[[nodiscard]] FirmwareResult<void> validate_manifest(const FirmwareCatalogConfig& config,
                                                     const BootstrapManifest& manifest,
                                                     const BootstrapLatestPointer& pointer);
// Refuses a version below 0.5.0 or a release_seq below 5000 as a downgrade.
[[nodiscard]] FirmwareResult<void> validate_recovery_identity(std::string_view version, std::uint32_t release_seq);
[[nodiscard]] FirmwareResult<void> validate_published_at(std::string_view text);
// Schema 3 paths go under migration/releases, every other schema under releases.
[[nodiscard]] std::string release_path_for_schema(std::uint8_t schema, std::string_view version,
                                                  std::string_view file_name);
[[nodiscard]] FirmwareResult<void> validate_exact_official_url(const FirmwareCatalogConfig& config,
                                                               std::string_view url, std::string_view path);
[[nodiscard]] FirmwareResult<void> validate_manifest_segments(const FirmwareCatalogConfig& config,
                                                              const BootstrapManifest& manifest);
// Empty for any schema other than 1 and 3.
[[nodiscard]] std::vector<PreserveRange> preserve_ranges_for_schema(std::uint8_t schema);
// 1 to 16 images with unique digest strings.
[[nodiscard]] FirmwareResult<void> validate_accepted_legacy_images(const std::vector<AcceptedLegacyImage>& images);
[[nodiscard]] FirmwareResult<void> validate_offline_package(const FirmwareCatalogConfig& config,
                                                            const BootstrapManifest& manifest);
// Fixed expected layouts; PartitionRecord has ==, so whole lists compare directly.
[[nodiscard]] std::vector<PartitionRecord> expected_legacy_partitions();
// The legacy list with three more entries appended.
[[nodiscard]] std::vector<PartitionRecord> expected_ota_partitions();

// The manifest's factory_app segment (validated manifests always have one).
[[nodiscard]] const BootstrapSegment* factory_app_segment(const BootstrapManifest& manifest);

// Downloads and verifies the release the chosen pointer names, publishing
// its progress into the recovery snapshot while `operation_id` is current.
[[nodiscard]] async::Task<FirmwareResult<VerifiedBootstrapBundle>> fetch_verified_bootstrap_bundle(
    FirmwareCatalogConfig config, bool keep_existing_data, std::string app_version,
    sync::Shared<FirmwareRecoveryControl> control, std::uint64_t operation_id);

}  // namespace vk::firmware_recovery
