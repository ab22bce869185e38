#pragma once
// The gate that keeps the firmware operations apart: an update check with its
// optional device probe, the start of a routine update, the start of a
// recovery. One mutex around the check owner; every question put to the
// update or recovery control is asked while it is held (it is always the
// outer lock). Reached through sync::Shared<FirmwareOperationAdmission>.

#include "base/sync/mutex.hpp"
#include "base/sync/shared.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_update/control.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vk::firmware_admission {

using firmware_update::FirmwareResult;
using firmware_update::FirmwareUpdateCommandError;

struct CheckOwner {
    // The update check that owns the check slot; none when no check owns it.
    std::optional<std::string> owning_request_id;
    std::uint64_t check_generation = 0;
    std::uint64_t active_probe_count = 0;
};

struct FirmwareOperationAdmission {
    sync::Mutex<CheckOwner> owner;

    // The owner record; a lock a failed holder left poisoned is logged and
    // used with the record as it is.
    [[nodiscard]] sync::Mutex<CheckOwner>::Guard lock();
};

using Admission = sync::Shared<FirmwareOperationAdmission>;
using UpdateControl = sync::Shared<firmware_update::FirmwareUpdateControl>;
using RecoveryControl = sync::Shared<firmware_recovery::FirmwareRecoveryControl>;

namespace admission_messages {
inline constexpr std::string_view FIRMWARE_BUSY = "已有键盘更新尚未完成，请完成或安全停止后再试。";
inline constexpr std::string_view CHECK_ENDED = "本次更新检查已结束，请重新检查。";
inline constexpr std::string_view PROBE_ENDING_CHECK = "上一轮键盘检查正在结束，请稍后重新检查。";
inline constexpr std::string_view PROBE_ENDING_START = "上一轮键盘检查正在结束，请稍后重试。";
inline constexpr std::string_view POISONED_LOG = "Firmware admission lock was poisoned; retaining ownership";
}  // namespace admission_messages

// Holds the check slot for one generation; letting it go frees the slot if
// the generation is still the current one. Its drop takes the admission
// lock: never let it go under an update or recovery lock.
class FirmwareCheckLease {
public:
    FirmwareCheckLease(Admission admission, std::uint64_t generation)
        : m_admission(std::move(admission)), m_generation(generation) {}
    FirmwareCheckLease(FirmwareCheckLease&& other) noexcept
        : m_admission(other.m_admission), m_generation(other.m_generation), m_live(std::exchange(other.m_live, false)) {}
    FirmwareCheckLease& operator=(FirmwareCheckLease&&) = delete;
    FirmwareCheckLease(const FirmwareCheckLease&) = delete;
    ~FirmwareCheckLease();
    [[nodiscard]] std::uint64_t generation() const { return m_generation; }

private:
    Admission m_admission;
    std::uint64_t m_generation;
    bool m_live = true;
};

// One live device probe; letting it go lowers the probe count (not below 0).
class FirmwareProbeLease {
public:
    explicit FirmwareProbeLease(Admission admission) : m_admission(std::move(admission)) {}
    FirmwareProbeLease(FirmwareProbeLease&& other) noexcept
        : m_admission(other.m_admission), m_live(std::exchange(other.m_live, false)) {}
    FirmwareProbeLease& operator=(FirmwareProbeLease&&) = delete;
    FirmwareProbeLease(const FirmwareProbeLease&) = delete;
    ~FirmwareProbeLease();

private:
    Admission m_admission;
    bool m_live = true;
};

// Whether an update is active or the recovery holds the keyboard's device I/O.
[[nodiscard]] bool firmware_busy(const UpdateControl& update, const RecoveryControl& recovery);

[[nodiscard]] FirmwareResult<FirmwareCheckLease> begin_check(const Admission& admission, std::string request_id,
                                                             const UpdateControl& update,
                                                             const RecoveryControl& recovery);
[[nodiscard]] FirmwareResult<FirmwareProbeLease> begin_probe(const Admission& admission, std::uint64_t generation,
                                                             const UpdateControl& update,
                                                             const RecoveryControl& recovery);
// Runs `apply` under the admission lock when the check still owns the slot and
// no firmware work runs; otherwise drops it unrun.
[[nodiscard]] FirmwareResult<void> commit_check(const Admission& admission, std::uint64_t generation,
                                                const UpdateControl& update, const RecoveryControl& recovery,
                                                const std::function<void()>& apply);
// The cancel-check command: frees the slot when its owner is `request_id`, byte for byte.
void cancel_check(const Admission& admission, std::string_view request_id);

namespace detail {
[[nodiscard]] FirmwareResult<void> admit_start(CheckOwner& owner, const UpdateControl& update,
                                               const RecoveryControl& recovery);
}

// Admits an update or recovery start and runs `begin` under the admission
// lock; the generation is raised and the owner cleared even when begin fails.
template <class F>
auto start(const Admission& admission, const UpdateControl& update, const RecoveryControl& recovery, F&& begin)
    -> std::invoke_result_t<F&> {
    auto guard = admission->lock();
    if (auto admitted = detail::admit_start(*guard, update, recovery); !admitted)
        return std::unexpected(std::move(admitted).error());
    return begin();
}

}  // namespace vk::firmware_admission
