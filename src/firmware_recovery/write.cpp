/*
 * Runs the flash write of a firmware recovery and reports its progress. run_recovery_write first
 * re-checks everything the earlier inspection recorded: the chip's MAC, the partition table, the
 * installed program, the kept ranges for schema 3, and each downloaded segment against the
 * manifest. It then erases the whole flash for schema 2, writes all segments, and re-hashes the
 * kept ranges. Every failure returns a RecoveryRunFailure whose flag says whether the flash may
 * already have changed. RecoveryProgress is passed to the flasher as its WriteProgress and turns
 * per-segment callbacks into byte counts in the shared control's snapshot for this operation id.
 */
#include "firmware_recovery/write.hpp"

#include "base/log/log.hpp"
#include "firmware_recovery/inspection.hpp"
#include "firmware_recovery/texts.hpp"

#include <limits>
#include <vector>

namespace vk::firmware_recovery {

namespace {

using C = FirmwareUpdateErrorCode;

// Ceiling for the saturating helpers below, so byte totals and progress products clamp instead of
// wrapping around.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Saturating sum: add(MAX - 1, 5) yields MAX rather than wrapping to 3.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > MAX - a ? MAX : a + b; }
// Saturating product. The a != 0 test guards the division, and a zero factor gives 0.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > MAX / a ? MAX : a * b; }

// Failures found by the checks, before anything was erased or written, carry write_started =
// false.
std::unexpected<RecoveryRunFailure> before_write(FirmwareUpdateCommandError error) {
    return std::unexpected(RecoveryRunFailure{std::move(error), false});
}
std::unexpected<RecoveryRunFailure> before_write(C code, std::string_view message) {
    return before_write(FirmwareUpdateCommandError::make(code, message));
}
// Failures from the erase or write on carry write_started = true. Callers use this flag to tell a
// harmless refusal from a chip that may now be half-written.
std::unexpected<RecoveryRunFailure> after_write(FirmwareUpdateCommandError error) {
    return std::unexpected(RecoveryRunFailure{std::move(error), true});
}

}  // namespace

// Precomputes the total of all segment sizes once, so every publish can clamp against it and
// report the same total_bytes.
RecoveryProgress::RecoveryProgress(sync::Shared<FirmwareRecoveryControl> control, std::uint64_t operation_id,
                                   std::map<std::uint32_t, std::uint64_t> segment_sizes)
    : m_control(std::move(control)), m_operation_id(operation_id), m_segment_sizes(std::move(segment_sizes)) {
    for (const auto& [address, size] : m_segment_sizes) m_total = add(m_total, size);
}

// Starts a segment. An address missing from the map counts as 0 bytes, so an unknown segment moves
// no progress, and 0 steps becomes 1 so update never divides by zero. It publishes m_bytes_done
// unchanged, the bytes of finished segments only.
void RecoveryProgress::init(std::uint32_t address, unsigned steps) {
    auto it = m_segment_sizes.find(address);
    m_current_bytes = it == m_segment_sizes.end() ? 0 : it->second;
    m_current_steps = std::max<std::uint64_t>(1, steps);
    publish(m_bytes_done, messages::WRITING_SEGMENT);
}

// Interpolates within the current segment: with 0x8000 bytes and 2 steps, step 1 gives 0x8000 * 1
// / 2 = 0x4000 past the finished segments. Steps beyond the announced count are clamped, so the
// value never exceeds the segment's end.
void RecoveryProgress::update(unsigned step) {
    const std::uint64_t done = std::min<std::uint64_t>(step, m_current_steps);
    publish(add(m_bytes_done, mul(m_current_bytes, done) / m_current_steps), messages::WRITING);
}

// Shows the whole current segment as done while the flasher checks it, without yet adding it to
// m_bytes_done.
void RecoveryProgress::verifying() { publish(add(m_bytes_done, m_current_bytes), messages::VERIFYING_WRITTEN); }

// Only here does a segment's size join m_bytes_done, so the next init starts from the right base.
// Skipping finish would make later segments report too little.
void RecoveryProgress::finish() {
    m_bytes_done = add(m_bytes_done, m_current_bytes);
    publish(m_bytes_done, messages::CONTINUING);
}

// Every callback goes through here. Completed is clamped to m_total so the snapshot never shows
// more done than the total, and each call marks the phase as writing and write_started as true.
void RecoveryProgress::publish(std::uint64_t completed, std::string_view message) {
    m_control->update(m_operation_id, [&](FirmwareRecoverySnapshot& s) {
        s.completed_bytes = std::min(completed, m_total);
        s.total_bytes = m_total;
        s.write_started = true;
        s.phase = FirmwareRecoveryPhase::writing;
        s.message = std::string(message);
    });
}

// The flasher's own error text goes only to the log. The caller gets the generic recovery_blocked
// code with a fixed message.
FirmwareResult<void> erase_all(esp_flasher::Connection& flasher) {
    if (auto erased = flasher.erase_all(); !erased) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::ERASE_FAILED, erased.error().text);
        return std::unexpected(FirmwareUpdateCommandError::make(C::recovery_blocked, messages::ERASE_FAILED));
    }
    return {};
}

// Builds one FlashSegment per downloaded segment, in the same order, and passes progress straight
// through to the flasher's callbacks.
FirmwareResult<void> write_segments(esp_flasher::Connection& flasher,
                                    std::span<const DownloadedBootstrapSegment> segments,
                                    esp_flasher::WriteProgress& progress) {
    // Each FlashSegment is built from the segment's address and bytes; the vector is reserved to
    // the segment count up front.
    std::vector<esp_flasher::FlashSegment> borrowed;
    borrowed.reserve(segments.size());
    for (const DownloadedBootstrapSegment& s : segments) borrowed.push_back({s.address, s.bytes});
    if (auto written = flasher.write_segments(borrowed, progress); !written) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::WRITE_FAILED, written.error().text);
        return std::unexpected(FirmwareUpdateCommandError::make(C::recovery_blocked, messages::WRITE_FAILED));
    }
    return {};
}

// Takes the session by value, so the flasher connection it holds lives only as long as this call.
Result<void, RecoveryRunFailure> run_recovery_write(FirmwareRecoverySession session,
                                                    sync::Shared<FirmwareRecoveryControl> control) {
    const std::uint64_t op = session.operation_id;
    // Clears progress and any earlier error before revalidation, so a retried run does not show
    // stale numbers.
    control->update(op, [](FirmwareRecoverySnapshot& s) {
        s.phase = FirmwareRecoveryPhase::revalidating;
        s.completed_bytes = 0;
        s.total_bytes = 0;
        s.message = std::string(messages::REVALIDATING);
        s.error.reset();
    });
    esp_flasher::Connection& flasher = *session.flasher;
    const BootstrapManifest& manifest = session.bundle.manifest;
    const InspectedRecoveryIdentity& inspected = session.identity;

    // Every read and write below is checked by its MD5: without it, nothing is erased or written.
    if (auto md5 = esp_flasher::md5_available(); !md5) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::DIGEST_UNAVAILABLE, md5.error().text);
        return before_write(C::internal, messages::DIGEST_UNAVAILABLE);
    }

    // The same keyboard?
    auto hardware = inspect_recovery_hardware(flasher);
    if (!hardware) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::REVALIDATION_FAILED,
                      firmware_update::debug_text(hardware.error()));
        return before_write(C::device_changed, messages::REVALIDATION_FAILED);
    }
    // A readable chip with a different MAC is treated as another keyboard and refused before
    // anything is written.
    if (hardware->mac != inspected.mac) return before_write(C::device_changed, messages::OTHER_DEVICE);

    // With the same contents?
    if (const auto& kept = inspected.preserved) {
        // The partition table is read from the chip again and must match both the recorded layout
        // kind and the recorded SHA-256. Any read or classify error is returned as a pre-write
        // failure.
        auto table = read_flash_region(flasher, PARTITION_TABLE_ADDRESS, PARTITION_TABLE_BYTES);
        if (!table) return before_write(std::move(table).error());
        auto kind = classify_partition_layout(*table);
        if (!kind) return before_write(std::move(kind).error());
        if (*kind != kept->partition_kind || crypto::sha256(*table) != kept->partition_table_sha256)
            return before_write(C::device_changed, messages::PARTITIONS_CHANGED);
        // Reads exactly the recorded region length of the installed program. Its kind, length and
        // hash must all match the inspection.
        auto region = read_flash_region(flasher, FACTORY_APP_ADDRESS, static_cast<std::uint32_t>(kept->installed.region_length));
        if (!region) return before_write(std::move(region).error());
        auto installed = classify_installed_firmware(*region, manifest.accepted_legacy_images);
        if (!installed) return before_write(std::move(installed).error());
        if (installed->kind != kept->installed.kind || installed->region_length != kept->installed.region_length ||
            installed->region_sha256 != kept->installed.region_sha256)
            return before_write(C::device_changed, messages::PROGRAM_CHANGED);
        // Only schema 3 compares the kept ranges before writing. A range whose name has no
        // recorded digest counts as changed, just like a hash mismatch.
        if (manifest.schema_version == 3) {
            for (const PreserveRange& range : manifest.preserve_ranges) {
                auto bytes = read_flash_region(flasher, range.address, range.size);
                if (!bytes) return before_write(std::move(bytes).error());
                auto recorded = kept->preserve_digests.find(range.name);
                if (recorded == kept->preserve_digests.end() || recorded->second != crypto::sha256(*bytes))
                    return before_write(C::device_changed, messages::KEPT_CHANGED);
            }
        }
    }

    // And the segments still what was verified?
    for (std::size_t i = 0; i < session.bundle.segments.size(); ++i) {
        const DownloadedBootstrapSegment& s = session.bundle.segments[i];
        // A bundle segment with no manifest entry at its index is held to size 0, so any nonempty
        // bytes fail. Both size and SHA-256 must match the manifest for every segment.
        const std::uint32_t size = i < manifest.segments.size() ? manifest.segments[i].size : 0;
        auto digest = firmware_update::decode_sha256_hex(i < manifest.segments.size() ? manifest.segments[i].sha256 : "");
        if (!digest) return before_write(std::move(digest).error());
        if (s.bytes.size() != size || crypto::sha256(s.bytes) != *digest)
            return before_write(firmware_update::catalog_invalid(reasons::SEGMENT_CHANGED));
    }

    // The commit boundary: from here on every failure is after the write began.
    if (manifest.schema_version == 2) {
        // Only schema 2 erases the whole flash. The snapshot is marked write_started before the
        // erase, so a failure inside it is already past the boundary.
        control->update(op, [](FirmwareRecoverySnapshot& s) {
            s.write_started = true;
            s.phase = FirmwareRecoveryPhase::erasing;
            s.message = std::string(messages::ERASING);
        });
        if (auto erased = erase_all(flasher); !erased) return after_write(std::move(erased).error());
    }
    std::map<std::uint32_t, std::uint64_t> sizes;
    // Keyed by address: two segments at the same address would keep only the later one's size.
    for (const DownloadedBootstrapSegment& s : session.bundle.segments) sizes[s.address] = s.bytes.size();
    // Built after the erase, so its total covers only the bytes written. Seeding total_bytes below
    // lets the display show the size before the first callback.
    RecoveryProgress progress(control, op, std::move(sizes));
    control->update(op, [&](FirmwareRecoverySnapshot& s) {
        s.phase = FirmwareRecoveryPhase::writing;
        s.completed_bytes = 0;
        s.total_bytes = progress.total();
        s.write_started = true;
        s.message = std::string(messages::WRITING);
    });
    if (auto written = write_segments(flasher, session.bundle.segments, progress); !written)
        return after_write(std::move(written).error());

    // Runs whenever the inspection recorded kept data, for every schema. This second hash of the
    // kept ranges proves the write left them alone.
    if (const auto& kept = inspected.preserved) {
        std::uint64_t total = 0;
        // Sum of all kept-range sizes, passed as the total for the verification progress that
        // hash_preserve_ranges publishes.
        for (const PreserveRange& range : manifest.preserve_ranges) total += range.size;
        auto digests = hash_preserve_ranges(flasher, manifest.preserve_ranges, control, op, 0, total,
                                            FirmwareRecoveryPhase::verifying_preserved_data);
        if (!digests) {
            VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::KEPT_UNVERIFIABLE,
                          firmware_update::debug_text(digests.error()));
            return after_write(FirmwareUpdateCommandError::make(C::recovery_blocked, messages::KEPT_UNVERIFIABLE));
        }
        // Compares the whole digest map at once, so any range whose hash differs, or a different
        // set of names, counts as a mismatch.
        if (*digests != kept->preserve_digests)
            return after_write(FirmwareUpdateCommandError::make(C::preserve_mismatch, messages::KEPT_MISMATCH));
    }
    return {};
}

}  // namespace vk::firmware_recovery
