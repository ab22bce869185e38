/*
 * Validates and downloads the bootstrap release for the recovery install. The coroutine at the end
 * fetches a signed pointer from the reinstall or migration location and checks its signature and
 * fields. It then fetches the manifest the pointer names and checks its digest, signature and
 * every manifest rule. Finally it downloads each segment, keeping the bytes only after size and
 * SHA-256 match. The validators above it are pure checks that return the first failing reason, and
 * validate_manifest runs the segment, legacy-image and offline-package checks in a fixed order.
 */
#include "firmware_recovery/bootstrap.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/time/rfc3339.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_recovery/texts.hpp"
#include "firmware_update/fetch.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace vk::firmware_recovery {

namespace {

using firmware_update::catalog_invalid;
using firmware_update::ReleaseVersion;

// Every structural rejection in this file is built by catalog_invalid with its own reason, so
// callers see one error kind for malformed releases.
std::unexpected<FirmwareUpdateCommandError> rejected(std::string_view reason) {
    return std::unexpected(catalog_invalid(reason));
}

// Passed to catalog_client when the bundle fetch builds its client; the pointer, manifest and
// segment requests all go through that one client.
constexpr auto DOWNLOAD_TIMEOUT = std::chrono::seconds(300);

// The schema's floor of minimum_app_version.
ReleaseVersion app_floor(std::uint8_t schema) {
    // Each newer schema raises the lowest minimum_app_version a manifest may declare, and anything
    // past 2 gets the highest floor. validate_manifest calls this only after limiting the schema
    // to 1..3. Example: schema 2 declaring 0.1.36 fails APP_FLOOR, while 0.1.37 passes.
    switch (schema) {
        case 1: return {0, 1, 27};
        case 2: return {0, 1, 37};
        default: return {0, 1, 38};
    }
}

// x.y.z with decimal parts, no leading zeros, each within 32 bits (nothing logged).
bool is_strict_version(std::string_view text) {
    std::size_t parts = 0;
    std::size_t start = 0;
    // The loop runs one past the end so the last part is closed as if by a dot. Example: "1.20.3"
    // yields three parts and passes. "1.02.3" fails on the leading zero, "1..3" on an empty part,
    // and "1.2" on the count.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') continue;
        const std::string_view part = text.substr(start, i - start);
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            (part.size() > 1 && part[0] == '0'))
            return false;
        // Ten digits cannot overflow stoull, so this comparison is what rejects 4294967296 and
        // larger within the ten-digit limit.
        if (std::stoull(std::string(part)) > std::numeric_limits<std::uint32_t>::max()) return false;
        ++parts;
        start = i + 1;
    }
    return parts == 3;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Maps a SEGMENT_TABLE index to its file name in the release directory. Only row 2 embeds the
// version, and every index past 2 falls to the last name. Example: row 2 with version 0.5.1 gives
// vellumkey-v2-0.5.1-bootstrap.bin.
std::string segment_file_name(std::size_t row, std::string_view version) {
    switch (row) {
        case 0: return "bootloader.bin";
        case 1: return "partition-table.bin";
        case 2: return fmt::format("vellumkey-v2-{}-bootstrap.bin", version);
        default: return "ota_data_initial.bin";
    }
}

FirmwareResult<void> validate_recovery_identity(std::string_view version, std::uint32_t release_seq) {
    const ReleaseVersion parsed = VK_TRY(firmware_update::validate_version(version));
    // Either bound alone is enough to refuse, reported as a downgrade with the trust-floor message
    // rather than a catalog error. So 0.5.0 with release_seq 4999 still fails.
    if (parsed < ReleaseVersion{0, 5, 0} || release_seq < 5000)
        return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::downgrade_rejected, messages::TRUST_FLOOR));
    return {};
}

FirmwareResult<void> validate_published_at(std::string_view t) {
    // Only two layouts pass: 20 characters ending in Z with no fraction, or 24 characters with a
    // dot and exactly three fraction digits before Z. The position checks come first, so the
    // parser never sees any other layout.
    const bool shape = (t.size() == 20 || t.size() == 24) && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
                       t[13] == ':' && t[16] == ':' && t.back() == 'Z' &&
                       (t.size() == 20 || (t[19] == '.' && is_digit(t[20]) && is_digit(t[21]) && is_digit(t[22])));
    if (!shape) return rejected(reasons::PUBLISHED_AT);
    auto parsed = time::parse_rfc3339(t);
    // The shape test only places the separators, so the parser still has to accept the field
    // values, and any parsed offset other than zero is refused.
    if (!parsed || parsed->offset_minutes != 0) return rejected(reasons::PUBLISHED_AT);
    return {};
}

std::string release_path_for_schema(std::uint8_t schema, std::string_view version, std::string_view file_name) {
    // Schema 3 releases sit under the migration directory, every other schema under the plain one,
    // with the version prefixed by v. Example: schema 3, 0.5.1, manifest.json gives
    // /firmware/vellumkey-v2/bootstrap/migration/releases/v0.5.1/manifest.json.
    if (schema == 3) return fmt::format("/firmware/vellumkey-v2/bootstrap/migration/releases/v{}/{}", version, file_name);
    return fmt::format("/firmware/vellumkey-v2/bootstrap/releases/v{}/{}", version, file_name);
}

FirmwareResult<void> validate_exact_official_url(const FirmwareCatalogConfig& config, std::string_view url,
                                                 std::string_view path) {
    VK_TRY(firmware_update::validate_official_url_for_catalog(config, url, path));
    if (url != "https://" + config.host + std::string(path)) return rejected(reasons::URL_NOT_CANONICAL);
    return {};
}

FirmwareResult<void> validate_latest_pointer(const FirmwareCatalogConfig& config, const BootstrapLatestPointer& p) {
    // Pointer schemas 1 to 3 are accepted, and kind, board and channel must equal the fixed
    // bootstrap constants.
    if (p.schema_version < 1 || p.schema_version > 3 || p.kind != BOOTSTRAP_KIND || p.board != BOOTSTRAP_BOARD ||
        p.channel != BOOTSTRAP_CHANNEL)
        return rejected(reasons::POINTER_IDENTITY);
    // Next come the trust floor and both URLs against this schema's release path for the version.
    // The manifest digest is only decoded here, so malformed hex fails before any manifest
    // download.
    VK_TRY(validate_recovery_identity(p.version, p.release_seq));
    VK_TRY(validate_exact_official_url(config, p.manifest_url,
                                       release_path_for_schema(p.schema_version, p.version, "manifest.json")));
    VK_TRY(validate_exact_official_url(config, p.manifest_signature_url,
                                       release_path_for_schema(p.schema_version, p.version, "manifest.sig")));
    VK_TRY(firmware_update::decode_sha256_hex(p.manifest_sha256));
    return {};
}

FirmwareResult<void> validate_manifest_segments(const FirmwareCatalogConfig& config, const BootstrapManifest& m) {
    // The manifest must list exactly the table's rows in the same order, because segment i is
    // compared with row i and its file name comes from index i.
    if (m.segments.size() != SEGMENT_TABLE.size()) return rejected(reasons::SEGMENT_COUNT);
    for (std::size_t i = 0; i < SEGMENT_TABLE.size(); ++i) {
        const BootstrapSegment& s = m.segments[i];
        const SegmentRow& row = SEGMENT_TABLE[i];
        // Name and address must match the row exactly, and a zero size is refused as an identity
        // error before the size bounds are looked at.
        if (s.name != row.name || s.address != row.address || s.size == 0) return rejected(reasons::SEGMENT_IDENTITY);
        // Bounds are inclusive, so rows with equal bounds fix the size exactly; for example, the
        // partition table must be 0xC00 bytes.
        if (s.size < row.min_size || s.size > row.max_size) return rejected(reasons::SEGMENT_SIZE);
        VK_TRY(firmware_update::decode_sha256_hex(s.sha256));
        VK_TRY(validate_exact_official_url(
            config, s.url, release_path_for_schema(m.schema_version, m.version, segment_file_name(i, m.version))));
    }
    return {};
}

std::vector<PreserveRange> preserve_ranges_for_schema(std::uint8_t schema) {
    // Only the preserving schemas 1 and 3 have ranges, while schema 2 and any other value get an
    // empty list. validate_manifest compares with ==, so order, names, addresses and sizes must
    // all match.
    if (schema != 1 && schema != 3) return {};
    std::vector<PreserveRange> ranges{
        {"nvs", 0x9000, 0x6000},
        {"phy_init", 0xF000, 0x1000},
        {"sound_a", 0x310000, 0x90000},
        {"sound_b", 0x3A0000, 0x90000},
    };
    // Schema 3 keeps one range more than schema 1, appended after the shared four.
    if (schema == 3) ranges.push_back({"content_tail", 0xA40000, 0x40000});
    return ranges;
}

FirmwareResult<void> validate_accepted_legacy_images(const std::vector<AcceptedLegacyImage>& images) {
    // Between 1 and 16 entries: an empty list is refused just like an over-long one.
    if (images.empty() || images.size() > 16) return rejected(reasons::ALLOWLIST_SIZE);
    std::set<std::string, std::less<>> digests;
    for (const AcceptedLegacyImage& image : images) {
        // Only the first dash splits core from suffix. Without a dash, find gives npos and substr
        // keeps the whole string as the core.
        const std::size_t dash = image.version.find('-');
        const std::string_view core = std::string_view(image.version).substr(0, dash);
        bool valid = is_strict_version(core);
        if (valid && dash != std::string::npos) {
            const std::string_view suffix = std::string_view(image.version).substr(dash + 1);
            // The suffix must be non-empty, start with an ASCII letter or digit, and contain only
            // letters, digits, dots and dashes. Example: 0.1.30-rc.1 passes, while 0.1.30- and
            // 0.1.30-.x fail.
            valid = !suffix.empty() && is_ascii_alnum(suffix.front()) &&
                    std::ranges::all_of(suffix, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; });
        }
        if (!valid) return rejected(reasons::LEGACY_IMAGE);
        // Every accepted image sits at 0x10000 with 1 to 0x300000 bytes, the same address and
        // bounds as the factory_app row.
        if (image.address != 0x10000 || image.size < 1 || image.size > 0x300000) return rejected(reasons::LEGACY_IMAGE);
        VK_TRY(firmware_update::decode_sha256_hex(image.sha256));
        // Duplicates are found by the exact sha256 text, so a second entry with the same string
        // refuses the whole list.
        if (!digests.insert(image.sha256).second) return rejected(reasons::ALLOWLIST_DUPLICATE);
    }
    return {};
}

FirmwareResult<void> validate_offline_package(const FirmwareCatalogConfig& config, const BootstrapManifest& m) {
    // The package needs a non-zero size, a decodable digest, and a URL exactly at
    // vellumkey-v2-bootstrap-<version>-offline.zip in the schema's release directory.
    if (m.offline_package.size == 0) return rejected(reasons::OFFLINE_EMPTY);
    VK_TRY(firmware_update::decode_sha256_hex(m.offline_package.sha256));
    return validate_exact_official_url(
        config, m.offline_package.url,
        release_path_for_schema(m.schema_version, m.version, fmt::format("vellumkey-v2-bootstrap-{}-offline.zip", m.version)));
}

FirmwareResult<void> validate_manifest(const FirmwareCatalogConfig& config, const BootstrapManifest& m,
                                       const BootstrapLatestPointer& p) {
    // Besides the fixed identity, the manifest must repeat the signed pointer's schema, version
    // and release_seq, so a manifest from another release than the one the pointer named is
    // refused.
    if (m.schema_version < 1 || m.schema_version > 3 || m.schema_version != p.schema_version ||
        m.kind != BOOTSTRAP_KIND || m.board != BOOTSTRAP_BOARD || m.channel != BOOTSTRAP_CHANNEL ||
        m.version != p.version || m.release_seq != p.release_seq)
        return rejected(reasons::MANIFEST_IDENTITY);
    VK_TRY(validate_recovery_identity(m.version, m.release_seq));
    VK_TRY(validate_published_at(m.published_at));
    const ReleaseVersion minimum = VK_TRY(firmware_update::validate_version(m.minimum_app_version));
    // The declared minimum must parse as a version and be no lower than app_floor for this schema.
    if (minimum < app_floor(m.schema_version)) return rejected(reasons::APP_FLOOR);
    // The flash parameters are an exact-text contract, so any other chip, size, mode or frequency
    // spelling is refused.
    if (m.flash.chip != "ESP32-S3" || m.flash.flash_size != "16MB" || m.flash.flash_mode != "dio" ||
        m.flash.flash_freq != "80m")
        return rejected(reasons::FLASH_CONTRACT);
    VK_TRY(validate_manifest_segments(config, m));
    // Schema 2 replaces everything: it must erase all flash and list no ranges or legacy images.
    // Schemas 1 and 3 must not erase all, must list exactly their schema's ranges, and need a
    // valid legacy-image allowlist.
    if (m.schema_version == 2) {
        if (!m.flash.erase_all || !m.preserve_ranges.empty() || !m.accepted_legacy_images.empty())
            return rejected(reasons::REPLACE_ALL);
    } else {
        if (m.flash.erase_all || m.preserve_ranges != preserve_ranges_for_schema(m.schema_version))
            return rejected(reasons::PRESERVE_CONTRACT);
        VK_TRY(validate_accepted_legacy_images(m.accepted_legacy_images));
    }
    VK_TRY(validate_offline_package(config, m));
    // Each language's notes must keep something after trimming, so whitespace-only notes fail.
    if (text::trim(m.release_notes_zh).empty() || text::trim(m.release_notes_en).empty())
        return rejected(reasons::NOTES_EMPTY);
    return {};
}

// Expected table entries as label, offset, size, flags, type and subtype. The nvs, phy_init and
// both sound entries match the preserve ranges of schemas 1 and 3, and factory matches the
// factory_app row.
std::vector<PartitionRecord> expected_legacy_partitions() {
    return {
        {"nvs", 0x9000, 0x6000, 0, 0x01, 0x02},
        {"phy_init", 0xF000, 0x1000, 0, 0x01, 0x01},
        {"factory", 0x10000, 0x300000, 0, 0x00, 0x00},
        {"sound_a", 0x310000, 0x90000, 0, 0x40, 0x00},
        {"sound_b", 0x3A0000, 0x90000, 0, 0x40, 0x01},
    };
}

// The legacy entries followed by three more. otadata matches the ota_data_initial row (0x430000,
// 0x2000), and ota_1 begins exactly where ota_0's 0x300000 bytes end.
std::vector<PartitionRecord> expected_ota_partitions() {
    std::vector<PartitionRecord> out = expected_legacy_partitions();
    out.push_back({"otadata", 0x430000, 0x2000, 0, 0x01, 0x00});
    out.push_back({"ota_0", 0x440000, 0x300000, 0, 0x00, 0x10});
    out.push_back({"ota_1", 0x740000, 0x300000, 0, 0x00, 0x11});
    return out;
}

// Returns the first segment with that name, or null when none has it.
const BootstrapSegment* factory_app_segment(const BootstrapManifest& manifest) {
    for (const BootstrapSegment& s : manifest.segments)
        if (s.name == "factory_app") return &s;
    return nullptr;
}

async::Task<FirmwareResult<VerifiedBootstrapBundle>> fetch_verified_bootstrap_bundle(
    FirmwareCatalogConfig config, bool keep_existing_data, std::string app_version,
    sync::Shared<FirmwareRecoveryControl> control, std::uint64_t op) {
    // Both the client and the catalog key are prepared before any request, and failing either ends
    // the task with that error.
    auto client = firmware_update::catalog_client(DOWNLOAD_TIMEOUT);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto key = firmware_update::decode_catalog_key_value(config.key);
    if (!key) co_return std::unexpected(std::move(key).error());

    // keep_existing_data selects the migration pointer and signature, otherwise the reinstall
    // pair.
    const std::string pointer_url =
        firmware_update::official_url(config, keep_existing_data ? MIGRATION_POINTER_PATH : REINSTALL_POINTER_PATH);
    const std::string signature_url = firmware_update::official_url(
        config, keep_existing_data ? MIGRATION_SIGNATURE_PATH : REINSTALL_SIGNATURE_PATH);
    auto pointer_fetch = firmware_update::fetch_bounded_pair(*client, {pointer_url, BOOTSTRAP_POINTER_CAP},
                                                             {signature_url, BOOTSTRAP_SIGNATURE_CAP});
    auto pointer_files = co_await std::move(pointer_fetch);
    if (!pointer_files) co_return std::unexpected(std::move(pointer_files).error());
    // The signature is checked over the raw pointer bytes before parsing, so unverified JSON is
    // never interpreted.
    if (auto r = firmware_update::verify_detached_signature(*key, pointer_files->first, pointer_files->second); !r)
        co_return std::unexpected(std::move(r).error());
    auto pointer = json::parse<BootstrapLatestPointer>(pointer_files->first);
    if (!pointer) co_return rejected(reasons::POINTER_SCHEMA);
    if (auto r = validate_latest_pointer(config, *pointer); !r) co_return std::unexpected(std::move(r).error());
    // The pointer's schema must also agree with the requested mode: 3 only when keeping data, and
    // 1 or 2 only when not. Example: a migration request whose pointer says schema 2 fails with
    // CHANNEL_SCHEMA.
    if ((pointer->schema_version == 3) != keep_existing_data) co_return rejected(reasons::CHANNEL_SCHEMA);
    // The first progress update comes only after the pointer passed every check, so the snapshot's
    // target version is always a verified one.
    control->update(op, [&](FirmwareRecoverySnapshot& s) {
        s.phase = FirmwareRecoveryPhase::verifying;
        s.target_version = pointer->version;
        s.message = std::string(messages::VERIFYING);
    });

    auto manifest_fetch = firmware_update::fetch_bounded_pair(
        *client, {pointer->manifest_url, BOOTSTRAP_MANIFEST_CAP},
        {pointer->manifest_signature_url, BOOTSTRAP_SIGNATURE_CAP});
    auto manifest_files = co_await std::move(manifest_fetch);
    if (!manifest_files) co_return std::unexpected(std::move(manifest_files).error());
    const std::string& manifest_bytes = manifest_files->first;
    // The manifest must hash to the digest the signed pointer named. This is checked before its
    // own signature and before parsing.
    const auto expected_digest = firmware_update::decode_sha256_hex(pointer->manifest_sha256);
    if (!expected_digest || firmware_update::sha256(manifest_bytes) != *expected_digest)
        co_return rejected(reasons::MANIFEST_DIGEST);
    if (auto r = firmware_update::verify_detached_signature(*key, manifest_bytes, manifest_files->second); !r)
        co_return std::unexpected(std::move(r).error());
    auto manifest = json::parse<BootstrapManifest>(manifest_bytes);
    if (!manifest) co_return rejected(reasons::MANIFEST_SCHEMA);
    if (auto r = validate_manifest(config, *manifest, *pointer); !r) co_return std::unexpected(std::move(r).error());
    // The running app must meet the manifest's minimum, which validate_manifest has already proven
    // parses.
    if (auto r = firmware_update::ensure_app_version(app_version, manifest->minimum_app_version); !r)
        co_return std::unexpected(std::move(r).error());

    std::uint64_t total = 0;
    // Declared sizes after validation are at most 0x300000 each across four segments, so this sum
    // stays far below 64 bits.
    for (const BootstrapSegment& s : manifest->segments) total += s.size;
    control->update(op, [&](FirmwareRecoverySnapshot& s) {
        s.completed_bytes = 0;
        s.total_bytes = total;
        s.message = std::string(messages::DOWNLOADING);
    });

    VerifiedBootstrapBundle bundle;
    std::uint64_t completed = 0;
    for (const BootstrapSegment& s : manifest->segments) {
        // Each segment is fetched with its declared size as the cap, then must be exactly that
        // long and hash to its digest. Any failure abandons the whole bundle.
        auto fetch = firmware_update::fetch_bounded(*client, s.url, s.size);
        auto body = co_await std::move(fetch);
        if (!body) co_return std::unexpected(std::move(body).error());
        const auto digest = firmware_update::decode_sha256_hex(s.sha256);
        if (body->size() != s.size || !digest || firmware_update::sha256(*body) != *digest)
            co_return rejected(reasons::SEGMENT_BODY);
        // Saturating add: a sum that would pass the 64-bit maximum stays at the maximum instead of
        // wrapping.
        completed = body->size() > std::numeric_limits<std::uint64_t>::max() - completed
                        ? std::numeric_limits<std::uint64_t>::max()
                        : completed + body->size();
        // Progress moves once per verified segment, not during a download.
        control->update(op, [&](FirmwareRecoverySnapshot& snapshot) { snapshot.completed_bytes = completed; });
        bundle.segments.push_back(DownloadedBootstrapSegment{
            s.name, s.sha256, s.url, s.address, s.size, std::vector<std::uint8_t>(body->begin(), body->end())});
    }
    // waiting_for_boot is entered only here, after every segment passed, with completed_bytes
    // pinned to the declared total.
    control->update(op, [&](FirmwareRecoverySnapshot& s) {
        s.phase = FirmwareRecoveryPhase::waiting_for_boot;
        s.completed_bytes = total;
        s.message = std::string(messages::READY);
    });
    bundle.manifest = std::move(*manifest);
    co_return bundle;
}

}  // namespace vk::firmware_recovery
