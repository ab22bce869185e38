/*
 * Keeps update checks, device probes and update or recovery starts apart through one record under
 * one lock. A check claims the owner slot and a new generation; a start raises the generation
 * again and clears the owner. Leases and later calls compare their generation with the record to
 * learn whether they were superseded. Each entry point takes the admission lock before it asks the
 * update or recovery control anything, and commit_check and start run their callback while still
 * holding it, so nothing can be admitted between the test and the action.
 */
#include "firmware_admission/admission.hpp"

#include "base/log/log.hpp"

#include <limits>

namespace vk::firmware_admission {

namespace {

using firmware_update::FirmwareUpdateErrorCode;
namespace m = admission_messages;

std::unexpected<FirmwareUpdateCommandError> refuse(FirmwareUpdateErrorCode code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}

void raise_generation(CheckOwner& owner) {
    // Stops at the maximum instead of wrapping to 0.
    if (owner.check_generation != std::numeric_limits<std::uint64_t>::max()) ++owner.check_generation;
}

bool check_is_current(const CheckOwner& owner, std::uint64_t generation) {
    // Both parts are needed because cancel_check clears the owner without moving the generation.
    return owner.check_generation == generation && owner.owning_request_id.has_value();
}

}  // namespace

sync::Mutex<CheckOwner>::Guard FirmwareOperationAdmission::lock() {
    auto guard = owner.lock();
    if (guard) return std::move(*guard);
    VK_LOG_ERROR("{}", m::POISONED_LOG);
    return owner.lock_ignoring_poison();
}

FirmwareCheckLease::~FirmwareCheckLease() {
    if (!m_live) return;
    auto guard = m_admission->lock();
    // A newer check or a start has raised the generation, so an old lease leaves its successor's
    // owner alone.
    if (guard->check_generation == m_generation) guard->owning_request_id.reset();
}

FirmwareProbeLease::~FirmwareProbeLease() {
    if (!m_live) return;
    auto guard = m_admission->lock();
    if (guard->active_probe_count > 0) --guard->active_probe_count;
}

bool firmware_busy(const UpdateControl& update, const RecoveryControl& recovery) {
    return update->is_active() || recovery->device_io_state().holds_device_io;
}

FirmwareResult<FirmwareCheckLease> begin_check(const Admission& admission, std::string request_id,
                                               const UpdateControl& update, const RecoveryControl& recovery) {
    auto guard = admission->lock();
    // Busy is tested before anything changes, so a refused check leaves the record as it was. A
    // live probe does not stop a new check.
    if (firmware_busy(update, recovery)) return refuse(FirmwareUpdateErrorCode::hardware_busy, m::FIRMWARE_BUSY);
    raise_generation(*guard);
    guard->owning_request_id = std::move(request_id);
    update->replace_idle_repair_authorization(std::nullopt);
    return FirmwareCheckLease(admission, guard->check_generation);
}

FirmwareResult<FirmwareProbeLease> begin_probe(const Admission& admission, std::uint64_t generation,
                                               const UpdateControl& update, const RecoveryControl& recovery) {
    auto guard = admission->lock();
    // Supersession is tested first, so a check ended by a start reports cancelled even while that
    // update is running.
    if (!check_is_current(*guard, generation)) return refuse(FirmwareUpdateErrorCode::cancelled, m::CHECK_ENDED);
    if (firmware_busy(update, recovery)) return refuse(FirmwareUpdateErrorCode::hardware_busy, m::FIRMWARE_BUSY);
    if (guard->active_probe_count != 0)
        return refuse(FirmwareUpdateErrorCode::hardware_busy, m::PROBE_ENDING_CHECK);
    // Set rather than incremented, because only a count of zero gets this far.
    guard->active_probe_count = 1;
    return FirmwareProbeLease(admission);
}

FirmwareResult<void> commit_check(const Admission& admission, std::uint64_t generation, const UpdateControl& update,
                                  const RecoveryControl& recovery, const std::function<void()>& apply) {
    auto guard = admission->lock();
    if (!check_is_current(*guard, generation)) return refuse(FirmwareUpdateErrorCode::cancelled, m::CHECK_ENDED);
    if (firmware_busy(update, recovery)) return refuse(FirmwareUpdateErrorCode::hardware_busy, m::FIRMWARE_BUSY);
    if (apply) apply();
    return {};
}

void cancel_check(const Admission& admission, std::string_view request_id) {
    auto guard = admission->lock();
    if (guard->owning_request_id && *guard->owning_request_id == request_id) guard->owning_request_id.reset();
}

namespace detail {

FirmwareResult<void> admit_start(CheckOwner& owner, const UpdateControl& update, const RecoveryControl& recovery) {
    if (firmware_busy(update, recovery)) return refuse(FirmwareUpdateErrorCode::hardware_busy, m::FIRMWARE_BUSY);
    // An owning check does not block a start. The start takes the slot from it by raising the
    // generation and clearing the owner, before begin runs.
    if (owner.active_probe_count != 0) return refuse(FirmwareUpdateErrorCode::hardware_busy, m::PROBE_ENDING_START);
    raise_generation(owner);
    owner.owning_request_id.reset();
    return {};
}

}  // namespace detail

}  // namespace vk::firmware_admission
