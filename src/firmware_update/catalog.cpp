/*
 * Validates the signed release catalog piece by piece. The configured key must decode to a 32-byte
 * Ed25519 public key, a detached signature file must be one canonical base64 line that verifies,
 * versions must be strict major.minor.patch, digests must be 64 lowercase hex characters, and URLs
 * must be https on the configured host at an exact path. accept_pointer and validate_manifest
 * apply these checks to the two catalog files, and ensure_agreement ties those files together.
 * Catalog rejections log their reason through catalog_invalid and return one fixed message, while
 * key and application-version failures carry their own codes.
 */
#include "firmware_update/catalog.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/time/rfc3339.hpp"
#include "base/url/url.hpp"
#include "firmware_update/build_settings.hpp"

#include <fmt/format.h>

namespace vk::firmware_update {

namespace {

std::unexpected<FirmwareUpdateCommandError> rejected(std::string_view reason) {
    return std::unexpected(catalog_invalid(reason));
}

}  // namespace

FirmwareCatalogConfig build_catalog_config() {
    return FirmwareCatalogConfig{std::string(build_settings::FIRMWARE_HOST),
                                 std::string(build_settings::FIRMWARE_CATALOG_KEY)};
}

std::string official_url(const FirmwareCatalogConfig& config, std::string_view path) {
    return "https://" + config.host + std::string(path);
}

FirmwareReleaseCandidate FirmwareReleaseCandidate::from_manifest(const FirmwareReleaseManifest& m) {
    return FirmwareReleaseCandidate{m.version,      m.release_seq,         m.published_at,     m.image_size,
                                    m.image_sha256, m.minimum_app_version, m.release_notes_zh, m.release_notes_en};
}

// The reason reaches only the log; callers always see the same catalog_invalid code and message.
FirmwareUpdateCommandError catalog_invalid(std::string_view reason) {
    VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::CATALOG_REJECTED, reason);
    return FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::catalog_invalid, messages::CATALOG_INVALID);
}

crypto::Sha256Digest sha256(crypto::BytesView bytes) { return crypto::sha256(bytes); }

FirmwareResult<std::array<std::uint8_t, 32>> decode_catalog_key_value(std::optional<std::string_view> key) {
    // An absent key and a key of only whitespace both count as blank and give KEY_MISSING without
    // a log line.
    const std::string_view trimmed = key ? text::trim(*key) : std::string_view();
    if (trimmed.empty())
        return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::not_configured, messages::KEY_MISSING));
    const auto invalid = [] {
        return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::not_configured, messages::KEY_INVALID));
    };
    auto decoded = crypto::base64_decode(trimmed);
    if (!decoded) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::KEY_NOT_BASE64, decoded.error().message());
        return invalid();
    }
    // Standard base64 of 32 bytes is 44 characters. Anything decoding to another length is logged
    // with its size and refused.
    if (decoded->size() != crypto::ED25519_PUBLIC_KEY_BYTES) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::KEY_LENGTH, decoded->size());
        return invalid();
    }
    std::array<std::uint8_t, 32> out{};
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return out;
}

FirmwareResult<void> verify_detached_signature(const std::array<std::uint8_t, 32>& public_key,
                                               crypto::BytesView signed_bytes, std::string_view signature_file) {
    if (!text::is_valid_utf8(signature_file)) return rejected(reasons::SIGNATURE_NOT_UTF8);
    std::string_view text = signature_file;
    // At most one trailing newline is dropped: "sig\n" becomes "sig", while "sig\n\n" keeps a
    // newline and then fails the whitespace check.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty() || text.find_first_of(" \t\n\f\r") != std::string_view::npos)
        return rejected(reasons::SIGNATURE_NOT_CANONICAL);
    auto signature = crypto::base64_decode(text);
    if (!signature) return rejected(reasons::SIGNATURE_NOT_BASE64);
    // Re-encoding must give back the same text, which refuses nonzero padding bits or any other
    // spelling of the same 64 bytes.
    if (signature->size() != crypto::ED25519_SIGNATURE_BYTES || crypto::base64_encode(*signature) != text)
        return rejected(reasons::SIGNATURE_LENGTH);
    if (!crypto::ed25519_verify(public_key, signed_bytes, *signature)) return rejected(reasons::SIGNATURE_FAILED);
    return {};
}

namespace {

// The strict release version, or the reason it is not one (nothing logged).
Result<ReleaseVersion, std::string_view> read_version(std::string_view text) {
    std::array<std::string_view, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    // Splits on every dot, with i == size closing the last part. "1.2.3" gives three parts, "1.2"
    // gives two, and "1..3" has an empty middle part.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (count == parts.size()) return std::unexpected(reasons::VERSION_NOT_STRICT);
            parts[count++] = text.substr(start, i - start);
            start = i + 1;
        }
    }
    if (count != parts.size()) return std::unexpected(reasons::VERSION_NOT_STRICT);
    for (std::string_view part : parts) {
        // Each part must be nonempty digits with no leading zero: "0" passes, while "01" and "x"
        // do not.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos ||
            (part.size() > 1 && part[0] == '0'))
            return std::unexpected(reasons::VERSION_NOT_STRICT);
    }
    std::array<std::uint32_t, 3> numbers{};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::uint64_t value = 0;
        for (char c : parts[k]) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after every digit, so the value stays far inside 64 bits however long the
            // part is: "4294967295" fits and "4294967296" is out of range.
            if (value > 0xFFFF'FFFFull) return std::unexpected(reasons::VERSION_OUT_OF_RANGE);
        }
        numbers[k] = static_cast<std::uint32_t>(value);
    }
    return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace

FirmwareResult<ReleaseVersion> validate_version(std::string_view text) {
    auto version = read_version(text);
    if (!version) return rejected(version.error());
    return *version;
}

FirmwareResult<crypto::Sha256Digest> decode_sha256_hex(std::string_view text) {
    // Requires exactly 64 lowercase hex characters; uppercase is refused as not canonical before
    // decoding.
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return rejected(reasons::SHA256_NOT_CANONICAL);
    auto bytes = crypto::hex_decode(text, crypto::HexCase::lower_only);
    if (!bytes || bytes->size() != crypto::SHA256_BYTES) return rejected(reasons::SHA256_INVALID_HEX);
    crypto::Sha256Digest out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

FirmwareResult<void> validate_official_url_for_catalog(const FirmwareCatalogConfig& config, std::string_view text,
                                                       std::string_view exact_path) {
    auto url = vk::url::parse(text);
    if (!url) return rejected(reasons::URL_UNPARSABLE);
    // Any explicit port is refused, as are credentials, a query, a fragment, percent-escapes and
    // "//" in the path. All of these are reported before a path mismatch.
    if (url->scheme != "https" || url->host != config.host || url->port || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment || url->path.find('%') != std::string::npos ||
        url->path.find("//") != std::string::npos)
        return rejected(reasons::URL_OUTSIDE_ORIGIN);
    if (url->path != exact_path) return rejected(reasons::URL_PATH_MISMATCH);
    return {};
}

FirmwareResult<void> validate_release_url(const FirmwareCatalogConfig& config, std::string_view url,
                                          std::string_view version, std::string_view file_name) {
    VK_TRY(validate_version(version));
    // For version "1.2.3" and "manifest.json" the path is the release tree prefix followed by
    // "v1.2.3/manifest.json". The version is validated first, so only digits and single dots reach
    // the path.
    const std::string path =
        fmt::format("{}v{}/{}", CATALOG_PROFILE.release_tree_prefix, version, file_name);
    return validate_official_url_for_catalog(config, url, path);
}

FirmwareResult<crypto::Sha256Digest> accept_pointer(const FirmwareCatalogConfig& config,
                                                    const FirmwareLatestPointer& p) {
    // A pointer with another board or channel, a schema other than 1, or a release_seq of 0 is
    // refused before any URL is examined.
    if (p.schema_version != 1 || p.board != BOARD || p.channel != CATALOG_PROFILE.channel || p.release_seq == 0)
        return rejected(reasons::POINTER_IDENTITY);
    VK_TRY(validate_version(p.version));
    VK_TRY(validate_release_url(config, p.manifest_url, p.version, "manifest.json"));
    VK_TRY(validate_release_url(config, p.manifest_signature_url, p.version, "manifest.sig"));
    return decode_sha256_hex(p.manifest_sha256);
}

FirmwareResult<void> validate_manifest(const FirmwareCatalogConfig& config, const FirmwareReleaseManifest& m) {
    // image_size must lie in 1..MAX_IMAGE_SIZE (3,145,728 bytes); a zero-byte image is refused
    // with the identity reason.
    if (m.schema_version != 1 || m.board != BOARD || m.channel != "stable" || m.release_seq == 0 ||
        m.image_size < 1 || m.image_size > MAX_IMAGE_SIZE)
        return rejected(reasons::MANIFEST_IDENTITY);
    VK_TRY(validate_version(m.version));
    // An absent or null minimum is not checked; a present one must be a strict version.
    if (m.minimum_app_version) VK_TRY(validate_version(*m.minimum_app_version));
    if (!time::parse_rfc3339(m.published_at)) return rejected(reasons::PUBLISHED_AT);
    // The image file name repeats the board and version, e.g. vellumkey-v2-1.2.3.bin under
    // v1.2.3/.
    VK_TRY(validate_release_url(config, m.image_url, m.version, fmt::format("{}-{}.bin", BOARD, m.version)));
    // Decoded only to check its form; the digest value is not kept.
    VK_TRY(decode_sha256_hex(m.image_sha256));
    return {};
}

FirmwareResult<void> ensure_agreement(const FirmwareLatestPointer& pointer, const FirmwareReleaseManifest& manifest) {
    // Both version and sequence must match, so a manifest for another release is refused under
    // this pointer.
    if (manifest.version != pointer.version || manifest.release_seq != pointer.release_seq)
        return rejected(reasons::DISAGREE);
    return {};
}

FirmwareResult<void> ensure_app_version(std::string_view app_version, const std::optional<std::string>& minimum) {
    if (!minimum) return {};
    // The application's own version is not catalog content: no rejection line for it.
    auto app = read_version(app_version);
    // A malformed application version gives app_too_old with APP_VERSION_UNKNOWN instead of
    // passing.
    if (!app)
        return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::app_too_old, messages::APP_VERSION_UNKNOWN));
    auto needed = VK_TRY(validate_version(*minimum));
    // The defaulted ordering compares major, then minor, then patch, as numbers: 1.10.0 is newer
    // than 1.9.9.
    if (*app < needed)
        return std::unexpected(FirmwareUpdateCommandError{FirmwareUpdateErrorCode::app_too_old,
                                                          fmt::format(fmt::runtime(messages::APP_TOO_OLD), *minimum)});
    return {};
}

}  // namespace vk::firmware_update
