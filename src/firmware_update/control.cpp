/*
 * Keeps the routine firmware update's shared snapshot consistent across command handlers, the
 * update task and the repair flow. begin raises io_generation and returns the new value as the
 * operation id. Every later change from the task goes through guarded, which drops it once another
 * begin has raised the counter, and each accepted change raises the snapshot's revision. The
 * repair authorization sits in its own mutex, taken after the state lock whenever both are held. A
 * failed update in repair context is reset only when that authorization is completed or replaced.
 */
#include "firmware_update/control.hpp"

#include "base/text/text.hpp"
#include "firmware_update/cache.hpp"
#include "firmware_update/frames.hpp"

#include <limits>

namespace vk::firmware_update {

namespace {

using Phase = FirmwareUpdatePhase;

// Saturates at the maximum instead of wrapping to zero, so a revision seen by a poller never goes
// backwards.
void raise_revision(FirmwareUpdateSnapshot& s) {
    if (s.revision != std::numeric_limits<std::uint64_t>::max()) ++s.revision;
}

// The update state as nothing had happened (after a repair took its place).
void reset_update(FirmwareUpdateSnapshot& s) {
    // Revision, operation_id, configured, the catalog fields and official_repair_available are
    // left alone; both callers raise the revision and set the flag themselves afterwards.
    s.phase = Phase::idle;
    s.candidate.reset();
    s.completed_bytes = 0;
    s.total_bytes = 0;
    s.cached_bundle_available = false;
    s.resumable = false;
    s.message.clear();
    s.error.reset();
}

// Only the failed phase qualifies, so cancelled and bootstrap_required snapshots are never wiped
// here, whatever their error code.
bool failed_in_repair_context(const FirmwareUpdateSnapshot& s) {
    return s.phase == Phase::failed && s.error && is_repair_context_code(s.error->code);
}

// Folds only A–Z, so other bytes must match exactly; "AB12" equals "ab12", while strings of
// lengths 4 and 5 never match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Every other code, cancelled and bootstrap_required included, makes fail drop the held
// authorization and clear the snapshot flag.
bool is_repair_context_code(FirmwareUpdateErrorCode code) {
    using C = FirmwareUpdateErrorCode;
    switch (code) {
        case C::device_not_found:
        case C::release_history_conflict:
        case C::device_security_unavailable:
        case C::update_channel_unavailable:
        case C::transport: return true;
        default: return false;
    }
}

void FirmwareUpdateControl::load_initial(const FirmwareCatalogConfig& config,
                                         const std::optional<fs::Path>& cache_root) {
    // The resume record is read before the state lock is taken, keeping file I/O outside it.
    const auto record = cache_root ? load_resume_record_untrusted(*cache_root) : std::nullopt;
    // A blank or whitespace-only key leaves the control unconfigured, and begin then returns
    // not_configured.
    m_configured = !text::trim(config.key).empty();
    auto guard = state.lock_ignoring_poison();
    FirmwareUpdateSnapshot& s = guard->snapshot;
    // Rebuilt from defaults, so any earlier state is discarded and the revision restarts at 0.
    s = FirmwareUpdateSnapshot{};
    s.configured = m_configured;
    // A cached candidate is only offered: the phase stays idle, completed_bytes stays 0 and
    // resumable stays false.
    if (record) {
        s.candidate = record->candidate;
        s.total_bytes = record->candidate.image_size;
        s.cached_bundle_available = true;
        s.message = std::string(update_messages::CACHED_OFFERED);
    }
}

FirmwareUpdateSnapshot FirmwareUpdateControl::snapshot() { return state.lock_ignoring_poison()->snapshot; }

bool FirmwareUpdateControl::is_active() { return is_active_phase(state.lock_ignoring_poison()->snapshot.phase); }

UpdateDeviceIo FirmwareUpdateControl::device_io_state() {
    auto guard = state.lock_ignoring_poison();
    // The generation is read under the state lock, and begin raises it under the same lock, so
    // generation and phase come from one moment.
    return UpdateDeviceIo{io_generation.load(std::memory_order_acquire), is_active_phase(guard->snapshot.phase)};
}

FirmwareResult<std::uint64_t> FirmwareUpdateControl::begin(std::string_view target_version) {
    auto guard = state.lock_ignoring_poison();
    FirmwareUpdateSnapshot& s = guard->snapshot;
    if (is_active_phase(s.phase))
        return std::unexpected(
            FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::hardware_busy, update_messages::ALREADY_RUNNING));
    if (!m_configured)
        return std::unexpected(FirmwareUpdateCommandError::make(FirmwareUpdateErrorCode::not_configured,
                                                                messages::KEY_MISSING));
    // fetch_add returns the old value, so the first begin yields 1; tasks of earlier operations
    // fail is_current from here on.
    const std::uint64_t op = io_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
    s.operation_id = op;
    // Any authorization from an earlier operation is dropped; the state lock is already held, so
    // the state-then-repair order is kept.
    repair.lock_ignoring_poison()->reset();
    cancel_requested->store(false, std::memory_order_seq_cst);
    raise_revision(s);
    s.configured = true;
    s.phase = Phase::downloading;
    // Until catalog_verified supplies the real candidate, only the requested version is known.
    FirmwareReleaseCandidate placeholder;
    placeholder.version = std::string(target_version);
    s.candidate = std::move(placeholder);
    s.completed_bytes = 0;
    s.cached_bundle_available = false;
    s.resumable = false;
    s.official_repair_available = false;
    s.message = std::string(update_messages::FETCHING);
    s.error.reset();
    return op;
}

bool FirmwareUpdateControl::is_current(std::uint64_t op) const {
    // This acquire load pairs with the seq_cst increment in begin.
    return io_generation.load(std::memory_order_acquire) == op;
}

// The first check skips the lock for a stale operation. The second, under the lock, catches a
// begin that ran in between, because begin raises the counter only while holding that lock.
// Returns whether the change was applied.
template <class F>
bool FirmwareUpdateControl::guarded(std::uint64_t op, F&& apply) {
    if (!is_current(op)) return false;
    auto guard = state.lock_ignoring_poison();
    if (!is_current(op)) return false;
    raise_revision(guard->snapshot);
    apply(guard->snapshot);
    return true;
}

void FirmwareUpdateControl::catalog_verified(std::uint64_t op, const FirmwareReleaseCandidate& candidate) {
    guarded(op, [&](FirmwareUpdateSnapshot& s) {
        s.phase = Phase::verifying;
        s.candidate = candidate;
        s.total_bytes = candidate.image_size;
        s.message = std::string(update_messages::CATALOG_VERIFIED);
    });
}

void FirmwareUpdateControl::bundle_ready(std::uint64_t op, const VerifiedBundle& bundle) {
    guarded(op, [&](FirmwareUpdateSnapshot& s) {
        s.phase = Phase::waiting_for_device;
        // The candidate is rebuilt from the verified manifest and replaces whatever
        // catalog_verified stored.
        s.candidate = FirmwareReleaseCandidate::from_manifest(bundle.catalog.manifest);
        s.total_bytes = bundle.catalog.manifest.image_size;
        s.cached_bundle_available = true;
        s.resumable = true;
        s.message = std::string(update_messages::BUNDLE_READY);
    });
}

void FirmwareUpdateControl::progress(std::uint64_t op, FirmwareUpdatePhase phase, std::uint32_t completed_bytes,
                                     std::string_view message) {
    // Phase and byte count are stored as given, with no check against total_bytes.
    guarded(op, [&](FirmwareUpdateSnapshot& s) {
        s.phase = phase;
        s.completed_bytes = completed_bytes;
        s.message = std::string(message);
    });
}

void FirmwareUpdateControl::succeeded(std::uint64_t op, std::string_view message) {
    guarded(op, [&](FirmwareUpdateSnapshot& s) {
        // Fills the bar: with total_bytes 1000 and completed 940, completed becomes 1000.
        s.completed_bytes = s.total_bytes;
        s.phase = Phase::succeeded;
        s.cached_bundle_available = false;
        s.resumable = false;
        s.official_repair_available = false;
        s.message = std::string(message);
        s.error.reset();
    });
}

void FirmwareUpdateControl::installed(std::uint64_t op) { succeeded(op, update_messages::INSTALLED); }

void FirmwareUpdateControl::already_current(std::uint64_t op) { succeeded(op, update_messages::ALREADY_CURRENT); }

void FirmwareUpdateControl::fail(std::uint64_t op, const FirmwareUpdateCommandError& error,
                                 const std::optional<FirmwareReleaseCandidate>& candidate, bool resumable) {
    using C = FirmwareUpdateErrorCode;
    // Decided before the lock so the same answer drives both the flag inside guarded and the later
    // reset.
    const bool keeps_repair = is_repair_context_code(error.code);
    const bool applied = guarded(op, [&](FirmwareUpdateSnapshot& s) {
        // Only codes other than cancelled and bootstrap_required produce the failed phase, which
        // repair handling can later reset.
        s.phase = error.code == C::cancelled            ? Phase::cancelled
                  : error.code == C::bootstrap_required ? Phase::bootstrap_required
                                                        : Phase::failed;
        // Without a candidate, the previous candidate and total_bytes remain, but no cached bundle
        // is offered.
        s.cached_bundle_available = candidate.has_value();
        if (candidate) {
            s.candidate = *candidate;
            s.total_bytes = candidate->image_size;
        }
        s.resumable = resumable;
        s.message = error.message;
        s.error = error;
        if (!keeps_repair) s.official_repair_available = false;
    });
    // After the state lock is let go, and only for the operation still current.
    if (applied && !keeps_repair && is_current(op)) repair.lock_ignoring_poison()->reset();
}

FirmwareUpdateSnapshot FirmwareUpdateControl::cancel() {
    auto guard = state.lock_ignoring_poison();
    FirmwareUpdateSnapshot& s = guard->snapshot;
    switch (s.phase) {
        case Phase::downloading:
        case Phase::verifying:
        case Phase::waiting_for_device:
        case Phase::transferring:
        // A repeated cancel while already cancelling sets the flag again and still raises the
        // revision.
        case Phase::cancelling:
            cancel_requested->store(true, std::memory_order_seq_cst);
            raise_revision(s);
            s.phase = Phase::cancelling;
            s.message = std::string(update_messages::CANCELLING);
            break;
        // In these phases the cancel flag stays unset; only the message changes.
        case Phase::finalizing:
        case Phase::rebooting:
            raise_revision(s);
            s.message = std::string(update_messages::UNINTERRUPTIBLE);
            break;
        // Idle and finished phases return the snapshot unchanged, revision included.
        default: break;
    }
    return s;
}

void FirmwareUpdateControl::authorize_official_repair(std::uint64_t op,
                                                      const FirmwareRepairAuthorization& authorization) {
    // Same double check as guarded, done by hand so the authorization is stored under both locks,
    // state first.
    if (!is_current(op)) return;
    auto guard = state.lock_ignoring_poison();
    if (!is_current(op)) return;
    *repair.lock_ignoring_poison() = authorization;
    raise_revision(guard->snapshot);
    guard->snapshot.official_repair_available = true;
}

std::optional<FirmwareRepairAuthorization> FirmwareUpdateControl::official_repair_authorization() {
    // Takes only the repair lock; the optional is returned by value.
    return *repair.lock_ignoring_poison();
}

void FirmwareUpdateControl::replace_idle_repair_authorization(
    const std::optional<FirmwareRepairAuthorization>& authorization) {
    auto guard = state.lock_ignoring_poison();
    FirmwareUpdateSnapshot& s = guard->snapshot;
    // Refused while an update runs, leaving authorization and snapshot as they are.
    if (is_active_phase(s.phase)) return;
    auto held = repair.lock_ignoring_poison();
    // Nothing to change: no authorization held, none given and the flag already clear, so no
    // revision bump.
    if (!*held && !authorization && !s.official_repair_available) return;
    // The same authorization is already held and flagged, so no revision bump either.
    if (*held && authorization && **held == *authorization && s.official_repair_available) return;
    // Context is lost when a held authorization is dropped or swapped: held A and new B is a loss,
    // held none and new A is not.
    const bool loses_context = *held && (!authorization || **held != *authorization);
    if (loses_context && failed_in_repair_context(s)) reset_update(s);
    *held = authorization;
    raise_revision(s);
    s.official_repair_available = held->has_value();
}

void FirmwareUpdateControl::complete_matching_official_repair(const FirmwareRepairAuthorization& authorization,
                                                              const fs::Path& cache_root) {
    bool delete_bundle = false;
    {
        auto guard = state.lock_ignoring_poison();
        FirmwareUpdateSnapshot& s = guard->snapshot;
        auto held = repair.lock_ignoring_poison();
        // Only the exact held authorization is completed; any other leaves everything, flag
        // included, untouched.
        if (!*held || **held != authorization) return;
        held->reset();
        // The release must match on version, release sequence and case-insensitive image digest.
        const bool same_release = s.candidate && s.candidate->version == authorization.target_version &&
                                  s.candidate->release_seq == authorization.target_release_seq &&
                                  equal_ignoring_ascii_case(s.candidate->image_sha256, authorization.target_image_sha256);
        // The held authorization is cleared even when the snapshot is not reset.
        if (failed_in_repair_context(s) && same_release) {
            reset_update(s);
            delete_bundle = true;
        }
        raise_revision(s);
        s.official_repair_available = false;
    }
    // Deletion runs after both locks are released, keeping file I/O outside them.
    if (delete_bundle) clear_cached_bundle(cache_root);
}

void FirmwareUpdateControl::clear_official_repair_for_generation(std::uint64_t op) {
    // Acts in any phase, but only for the current operation.
    if (!is_current(op)) return;
    auto guard = state.lock_ignoring_poison();
    if (!is_current(op)) return;
    auto held = repair.lock_ignoring_poison();
    const bool had = held->has_value();
    held->reset();
    // The revision is raised only when an authorization or the flag was actually set.
    if (had || guard->snapshot.official_repair_available) {
        raise_revision(guard->snapshot);
        guard->snapshot.official_repair_available = false;
    }
}

void FirmwareUpdateControl::clear_matching_official_repair_authorization(
    const FirmwareRepairAuthorization& authorization) {
    auto guard = state.lock_ignoring_poison();
    auto held = repair.lock_ignoring_poison();
    // Matches by value and ignores the operation id, unlike clear_official_repair_for_generation.
    if (!*held || **held != authorization) return;
    held->reset();
    raise_revision(guard->snapshot);
    guard->snapshot.official_repair_available = false;
}

bool matches_device_and_target(const FirmwareRepairAuthorization& a, std::string_view device_identity,
                               std::string_view version, std::uint32_t release_seq, std::string_view image_sha256) {
    // The device id is compared through its formatted form, ignoring ASCII case.
    if (!equal_ignoring_ascii_case(device_identity, format_device_identity(a.device_id))) return false;
    if (version != a.target_version || release_seq != a.target_release_seq) return false;
    if (!equal_ignoring_ascii_case(image_sha256, a.target_image_sha256)) return false;
    const std::uint32_t r = a.running_sequence;
    const std::uint32_t m = a.minimum_sequence;
    // With r 5 and m 7, release_history_conflict accepts release 7 only, while the other two
    // reasons accept 7 or more. With m 3, security_unavailable accepts 5 or more, but
    // legacy_transport_unavailable needs 6 or more.
    switch (a.reason) {
        case FirmwareRepairReason::release_history_conflict: return r < release_seq && release_seq == m;
        case FirmwareRepairReason::security_unavailable: return release_seq >= r && release_seq >= m;
        case FirmwareRepairReason::legacy_transport_unavailable: return r < release_seq && release_seq >= m;
    }
    // Reached only for a reason value outside the listed enumerators.
    return false;
}

}  // namespace vk::firmware_update
