/*
 * Keeps a verified firmware bundle on disk so an update can resume. persist_verified_bundle writes
 * the image, manifest and signature with atomic writes, then the resume record last.
 * load_resume_record_untrusted accepts the record only if it parses with schema 1 and all four
 * files exist as regular files. clear_cached_bundle deletes the record first, so a partly cleared
 * cache no longer loads. Temporary files left by interrupted atomic writes share a fixed name
 * pattern and are swept before each save.
 */
#include "firmware_update/cache.hpp"

#include "base/fs/fault.hpp"
#include "base/log/log.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"

#include <array>

namespace vk::firmware_update {

namespace {

// The prefix and random-name length given to fs::atomic_write here are the same ones
// is_leftover_name matches, so only this code's temporary files are swept.
constexpr std::string_view TEMP_PREFIX = ".tmp";
constexpr std::size_t TEMP_RANDOM_CHARS = 6;
constexpr std::string_view CLEAR_PROCEDURE = "clear_cached_bundle";

FirmwareUpdateCommandError internal(std::string_view message) {
    return FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::internal, message);
}

// What a killed atomic write leaves: ".tmp" and exactly six letters or digits.
bool is_leftover_name(std::string_view name) {
    // Exactly 10 characters are required: ".tmpAb3xY9" matches, while ".tmp12345" (9 characters)
    // or ".tmpab-cd1" (a hyphen) do not.
    if (name.size() != TEMP_PREFIX.size() + TEMP_RANDOM_CHARS || !name.starts_with(TEMP_PREFIX)) return false;
    for (char c : name.substr(TEMP_PREFIX.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// A missing or unreadable folder means nothing to sweep. Only regular files are removed, and a
// failed removal is ignored.
void remove_leftovers(const fs::Path& root) {
    auto entries = fs::list_directory(root);
    if (!entries) return;  // no folder yet: nothing left over
    for (const fs::DirEntry& entry : *entries)
        if (entry.type == fs::FileType::regular && is_leftover_name(entry.name)) (void)fs::remove_file(entry.path);
}

bool is_regular(const fs::Path& path) {
    auto meta = fs::metadata(path);
    return meta && meta->type == fs::FileType::regular;
}

}  // namespace

// Uses the platform's caches folder only when the platform is installed and reports a nonempty
// home. Otherwise it falls back to the system temp directory, and to "/tmp" if even that fails.
fs::Path cache_root() {
    fs::Path caches;
    if (platform::installed()) {
        platform::UserFolders& folders = platform::user_folders();
        if (!folders.home().empty()) caches = folders.caches();
    }
    if (caches.empty()) {
        std::error_code ec;
        caches = std::filesystem::temp_directory_path(ec);
        if (ec) caches = "/tmp";
    }
    return caches / "Vellumkey" / "firmware-update-v1";
}

fs::Path cache_record_path(const fs::Path& root) { return root / RESUME_RECORD_FILE; }

// Files are written with mode 0600. The failing step name picks the message: "parent" returns
// CACHE_NO_PARENT without logging, the creation, write and rename steps give CACHE_SAVE_FAILED,
// and any other step is treated as a sync failure.
FirmwareResult<void> atomic_write(const fs::Path& target, std::string_view bytes) {
    fs::AtomicWriteOptions options;
    options.temp_prefix = std::string(TEMP_PREFIX);
    options.random_chars = TEMP_RANDOM_CHARS;
    options.mode = 0600;
    auto written = fs::atomic_write(target, bytes, options);
    if (written) return {};
    const fs::Error& e = written.error();
    const std::string_view step = e.step;
    const auto logged = [&](std::string_view line, std::string_view message) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, fmt::runtime(line), e.text);
        return std::unexpected(internal(message));
    };
    if (step == "parent") return std::unexpected(internal(messages::CACHE_NO_PARENT));
    if (step == "create_parent") return logged(log_lines::CACHE_CREATE_DIR, messages::CACHE_SAVE_FAILED);
    if (step == "create_temp") return logged(log_lines::CACHE_CREATE_TEMP, messages::CACHE_SAVE_FAILED);
    if (step == "write") return logged(log_lines::CACHE_WRITE, messages::CACHE_SAVE_FAILED);
    if (step == "rename") return logged(log_lines::CACHE_PERSIST, messages::CACHE_SAVE_FAILED);
    // "sync", and the flushes after the rename ("sync_renamed", "sync_folder").
    return logged(log_lines::CACHE_SYNC, messages::CACHE_SYNC_FAILED);
}

// The resume record is written only after the three bundle files succeed, and VK_TRY stops at the
// first failure, so a saved record means those files were written first.
FirmwareResult<void> persist_verified_bundle(const fs::Path& root, const VerifiedBundle& bundle) {
    remove_leftovers(root);
    VK_TRY(atomic_write(root / PENDING_IMAGE_FILE, bundle.image));
    VK_TRY(atomic_write(root / PENDING_MANIFEST_FILE, bundle.catalog.manifest_bytes));
    VK_TRY(atomic_write(root / PENDING_SIGNATURE_FILE, bundle.catalog.manifest_signature_bytes));
    const FirmwareResumeRecord record{1, FirmwareReleaseCandidate::from_manifest(bundle.catalog.manifest)};
    return atomic_write(cache_record_path(root), json::write_pretty(record, json::KeyOrder::as_is));
}

// Any unreadable, oversized, unparsable or wrong-schema record, or any missing file, yields
// nullopt. The record's contents are still to be checked by the caller.
std::optional<FirmwareResumeRecord> load_resume_record_untrusted(const fs::Path& root) {
    auto text = fs::read_regular_file(cache_record_path(root), MAX_RESUME_RECORD_BYTES);
    if (!text) return std::nullopt;
    auto record = json::parse<FirmwareResumeRecord>(*text);
    if (!record || record->schema_version != 1) return std::nullopt;
    for (std::string_view name : {RESUME_RECORD_FILE, PENDING_MANIFEST_FILE, PENDING_SIGNATURE_FILE, PENDING_IMAGE_FILE})
        if (!is_regular(root / name)) return std::nullopt;
    return std::move(*record);
}

std::optional<std::string> read_cached_image(const fs::Path& root) {
    auto image = fs::read_regular_file(root / PENDING_IMAGE_FILE, MAX_IMAGE_SIZE);
    if (!image) return std::nullopt;
    return std::move(*image);
}

FirmwareResult<void> verify_image(const VerifiedCatalog& catalog, std::string_view image) {
    // The length is checked first, so the SHA-256 is only computed for an image of the announced
    // size.
    if (image.size() != catalog.manifest.image_size) return std::unexpected(catalog_invalid(reasons::IMAGE_LENGTH));
    const crypto::Sha256Digest expected = VK_TRY(decode_sha256_hex(catalog.manifest.image_sha256));
    if (sha256(image) != expected) return std::unexpected(catalog_invalid(reasons::IMAGE_DIGEST));
    return {};
}

void clear_cached_bundle(const fs::Path& root) {
    // The record is removed first, so once removal has started load_resume_record_untrusted
    // refuses the cache even if later files remain.
    for (std::string_view name : {RESUME_RECORD_FILE, PENDING_MANIFEST_FILE, PENDING_SIGNATURE_FILE, PENDING_IMAGE_FILE}) {
        const fs::Path path = root / name;
        fs::Result<bool> removed = fs::remove_file_if_present(path);
        if (removed) {
            // The seam of the crash tests: a crash here stops with the rest still on disk.
            if (auto step = fs::fault::checkpoint(CLEAR_PROCEDURE, "remove"); !step) {
                // A simulated crash stops the whole clear at once. Any other injected fault is
                // logged like a failed removal, and the loop continues.
                if (fs::fault::is_crash(step.error())) return;
                removed = std::unexpected(step.error());
            }
        }
        if (!removed)
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::CACHE_REMOVE, path.string(), removed.error().text);
    }
}

}  // namespace vk::firmware_update
