#pragma once
// The signed firmware release catalog: the channel pointer ("latest.json"),
// the release manifest ("manifest.json"), their detached Ed25519 signatures,
// the release candidate shown to the page and kept for resuming, and the
// validators every consumer of the catalog runs. Nothing from the catalog is
// trusted before its signature, identity, URLs, versions and digests pass.

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "firmware_update/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::firmware_update {

template <class T>
using FirmwareResult = Result<T, FirmwareUpdateCommandError>;

// Where the catalog lives and the key that signs it: the build's values
// (build_catalog_config()) or a test's.
struct FirmwareCatalogConfig {
    std::string host;
    // Standard base64 of the 32-byte public key; trimmed before use, blank: not configured.
    std::string key;
};
[[nodiscard]] FirmwareCatalogConfig build_catalog_config();

inline constexpr std::string_view BOARD = "vellumkey-v2";

struct FirmwareCatalogProfile {
    std::string_view profile_name;
    std::string_view channel;
    std::string_view pointer_path;
    std::string_view pointer_signature_path;
    std::string_view release_tree_prefix;
};
inline constexpr FirmwareCatalogProfile CATALOG_PROFILE{
    .profile_name = "production",
    .channel = "stable",
    .pointer_path = "/firmware/vellumkey-v2/stable/latest.json",
    .pointer_signature_path = "/firmware/vellumkey-v2/stable/latest.sig",
    .release_tree_prefix = "/firmware/vellumkey-v2/releases/",
};

// "https://" + host + path; only ever built from a path already checked.
[[nodiscard]] std::string official_url(const FirmwareCatalogConfig& config, std::string_view path);

inline constexpr std::uint32_t MAX_IMAGE_SIZE = 3'145'728;

struct FirmwareLatestPointer {
    std::uint8_t schema_version = 0;
    std::string board;
    std::string channel;
    std::string version;
    std::uint32_t release_seq = 0;
    std::string manifest_url;
    std::string manifest_sha256;
    std::string manifest_signature_url;
};

struct FirmwareReleaseManifest {
    std::uint8_t schema_version = 0;
    std::string board;
    std::string channel;
    std::string version;
    std::uint32_t release_seq = 0;
    std::string published_at;
    std::string image_url;
    std::uint32_t image_size = 0;
    std::string image_sha256;
    std::optional<std::string> minimum_app_version;
    std::string release_notes_zh;
    std::string release_notes_en;

    [[nodiscard]] bool operator==(const FirmwareReleaseManifest&) const = default;
};

struct FirmwareReleaseCandidate {
    std::string version;
    std::uint32_t release_seq = 0;
    std::string published_at;
    std::uint32_t image_size = 0;
    std::string image_sha256;
    std::optional<std::string> minimum_app_version;
    std::string release_notes_zh;
    std::string release_notes_en;

    [[nodiscard]] static FirmwareReleaseCandidate from_manifest(const FirmwareReleaseManifest& manifest);
    [[nodiscard]] bool operator==(const FirmwareReleaseCandidate&) const = default;
};

// Exact keys: a missing, repeated, unknown or mistyped key refuses the file.
inline auto describe(json::tag<FirmwareLatestPointer>) {
    using P = FirmwareLatestPointer;
    using namespace json;
    return record<P>("FirmwareLatestPointer", field("schema_version", &P::schema_version),
                     field("board", &P::board), field("channel", &P::channel), field("version", &P::version),
                     field("release_seq", &P::release_seq), field("manifest_url", &P::manifest_url),
                     field("manifest_sha256", &P::manifest_sha256),
                     field("manifest_signature_url", &P::manifest_signature_url))
        .refuse_unknown()
        .object_only();
}

// As the pointer, except that minimum_app_version may be absent (absent and null: none).
inline auto describe(json::tag<FirmwareReleaseManifest>) {
    using M = FirmwareReleaseManifest;
    using namespace json;
    return record<M>("FirmwareReleaseManifest", field("schema_version", &M::schema_version),
                     field("board", &M::board), field("channel", &M::channel), field("version", &M::version),
                     field("release_seq", &M::release_seq), field("published_at", &M::published_at),
                     field("image_url", &M::image_url), field("image_size", &M::image_size),
                     field("image_sha256", &M::image_sha256), field("minimum_app_version", &M::minimum_app_version),
                     field("release_notes_zh", &M::release_notes_zh), field("release_notes_en", &M::release_notes_en))
        .refuse_unknown()
        .object_only();
}

// Written with the keys in this order (an absent minimum as null); read with
// every key required but the minimum, unknown keys ignored.
inline auto describe(json::tag<FirmwareReleaseCandidate>) {
    using C = FirmwareReleaseCandidate;
    using namespace json;
    return record<C>("FirmwareReleaseCandidate", field("version", &C::version), field("release_seq", &C::release_seq),
                     field("published_at", &C::published_at), field("image_size", &C::image_size),
                     field("image_sha256", &C::image_sha256), field("minimum_app_version", &C::minimum_app_version),
                     field("release_notes_zh", &C::release_notes_zh), field("release_notes_en", &C::release_notes_en))
        .object_only();
}

// An accepted manifest with the exact bytes it was verified from.
struct VerifiedCatalog {
    FirmwareReleaseManifest manifest;
    std::string manifest_bytes;
    std::string manifest_signature_bytes;
};

struct VerifiedBundle {
    VerifiedCatalog catalog;
    std::string image;
};

struct ReleaseVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    [[nodiscard]] auto operator<=>(const ReleaseVersion&) const = default;
};

// Logs "Firmware catalog rejected: <reason>" and gives catalog_invalid with the fixed message.
[[nodiscard]] FirmwareUpdateCommandError catalog_invalid(std::string_view reason);

[[nodiscard]] crypto::Sha256Digest sha256(crypto::BytesView bytes);
// Blank (after trimming) → not_configured; not base64 or not 32 bytes → not_configured, logged.
[[nodiscard]] FirmwareResult<std::array<std::uint8_t, 32>> decode_catalog_key_value(std::optional<std::string_view> key);
[[nodiscard]] FirmwareResult<void> verify_detached_signature(const std::array<std::uint8_t, 32>& public_key,
                                                             crypto::BytesView signed_bytes,
                                                             std::string_view signature_file);
[[nodiscard]] FirmwareResult<ReleaseVersion> validate_version(std::string_view text);
[[nodiscard]] FirmwareResult<crypto::Sha256Digest> decode_sha256_hex(std::string_view text);
[[nodiscard]] FirmwareResult<void> validate_official_url_for_catalog(const FirmwareCatalogConfig& config,
                                                                     std::string_view url, std::string_view exact_path);
[[nodiscard]] FirmwareResult<void> validate_release_url(const FirmwareCatalogConfig& config, std::string_view url,
                                                        std::string_view version, std::string_view file_name);
// The pointer's identity, version, two release URLs; gives the manifest's digest.
[[nodiscard]] FirmwareResult<crypto::Sha256Digest> accept_pointer(const FirmwareCatalogConfig& config,
                                                                  const FirmwareLatestPointer& pointer);
[[nodiscard]] FirmwareResult<void> validate_manifest(const FirmwareCatalogConfig& config,
                                                     const FirmwareReleaseManifest& manifest);
// The manifest names the pointer's release.
[[nodiscard]] FirmwareResult<void> ensure_agreement(const FirmwareLatestPointer& pointer,
                                                    const FirmwareReleaseManifest& manifest);
// `app_version`: the running application's version as text (major.minor.patch).
[[nodiscard]] FirmwareResult<void> ensure_app_version(std::string_view app_version,
                                                      const std::optional<std::string>& minimum);

}  // namespace vk::firmware_update
