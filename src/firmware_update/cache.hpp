#pragma once
// The verified image cache: the last verified release bundle on disk (the
// image, the manifest and its signature exactly as fetched) and the resume
// record that marks the bundle complete. The record is written last and
// removed first; every file is replaced atomically. Nothing cached is trusted
// on its own: the update checks a cached image against a freshly verified
// catalog (verify_image) before using it.
//
// All calls block (file work): run them on the blocking pool.

#include "base/fs/fs.hpp"
#include "firmware_update/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vk::firmware_update {

inline constexpr std::string_view RESUME_RECORD_FILE = "resume.json";
inline constexpr std::string_view PENDING_IMAGE_FILE = "pending-image.bin";
inline constexpr std::string_view PENDING_MANIFEST_FILE = "pending-manifest.json";
inline constexpr std::string_view PENDING_SIGNATURE_FILE = "pending-manifest.sig";
inline constexpr std::size_t MAX_RESUME_RECORD_BYTES = 256 * 1024;

struct FirmwareResumeRecord {
    std::uint8_t schema_version = 1;
    FirmwareReleaseCandidate candidate;

    [[nodiscard]] bool operator==(const FirmwareResumeRecord&) const = default;
};

// Strict at the top (both keys, nothing else), lenient inside the candidate.
inline auto describe(json::tag<FirmwareResumeRecord>) {
    using R = FirmwareResumeRecord;
    return json::record<R>("FirmwareResumeRecord", json::field("schema_version", &R::schema_version),
                           json::field("candidate", &R::candidate))
        .refuse_unknown()
        .object_only();
}

// The user's caches folder + "Vellumkey/firmware-update-v1" (the system's
// temporary folder in its place when no home folder is known). Creates nothing.
[[nodiscard]] fs::Path cache_root();
[[nodiscard]] fs::Path cache_record_path(const fs::Path& root);

// Replaces `target` atomically (a ".tmp" + six characters file beside it,
// 0600, flushed, renamed, the folder flushed); failures as the cache reports them.
[[nodiscard]] FirmwareResult<void> atomic_write(const fs::Path& target, std::string_view bytes);

// Removes the temporary files killed writes left, then writes the image, the
// manifest, the signature and last the resume record. The first failure is returned.
[[nodiscard]] FirmwareResult<void> persist_verified_bundle(const fs::Path& root, const VerifiedBundle& bundle);

// The record when it reads strictly as schema 1 and all four files are
// regular files; none otherwise. Verifies nothing else.
[[nodiscard]] std::optional<FirmwareResumeRecord> load_resume_record_untrusted(const fs::Path& root);

// The cached image, none when it cannot be read (missing, not a regular file,
// larger than an image may be).
[[nodiscard]] std::optional<std::string> read_cached_image(const fs::Path& root);

// Length and SHA-256 against the manifest.
[[nodiscard]] FirmwareResult<void> verify_image(const VerifiedCatalog& catalog, std::string_view image);

// Removes the record first, then the other three; never fails (a removal
// error other than a missing file is logged).
void clear_cached_bundle(const fs::Path& root);

}  // namespace vk::firmware_update
