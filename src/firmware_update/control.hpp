#pragma once
// The routine firmware update's one shared state: the snapshot the page polls,
// the operation counter that tells an update task whether it is still the
// current one (also the update's device-I/O generation), the cancel flag the
// transfer watches, and the official-repair authorization a refused update
// earned on one keyboard. Reached through sync::Shared<FirmwareUpdateControl>.
//
// A lock a failed holder left poisoned is used as it is: no operation fails
// for that. Lock order: state, then repair. No I/O happens under either.

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/sync/mutex.hpp"
#include "firmware_update/catalog.hpp"
#include "firmware_update/repair.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::firmware_update {

enum class FirmwareUpdatePhase : std::uint8_t {
    idle,
    downloading,
    verifying,
    waiting_for_device,
    transferring,
    finalizing,
    rebooting,
    cancelling,
    succeeded,
    failed,
    cancelled,
    bootstrap_required,
};

inline auto describe(json::tag<FirmwareUpdatePhase>) {
    using P = FirmwareUpdatePhase;
    return json::enumeration<P>({
        {"idle", P::idle},
        {"downloading", P::downloading},
        {"verifying", P::verifying},
        {"waiting_for_device", P::waiting_for_device},
        {"transferring", P::transferring},
        {"finalizing", P::finalizing},
        {"rebooting", P::rebooting},
        {"cancelling", P::cancelling},
        {"succeeded", P::succeeded},
        {"failed", P::failed},
        {"cancelled", P::cancelled},
        {"bootstrap_required", P::bootstrap_required},
    });
}

// True while an update is under way (it then owns, or is about to own, the
// keyboard's device I/O).
[[nodiscard]] constexpr bool is_active_phase(FirmwareUpdatePhase phase) {
    switch (phase) {
        case FirmwareUpdatePhase::downloading:
        case FirmwareUpdatePhase::verifying:
        case FirmwareUpdatePhase::waiting_for_device:
        case FirmwareUpdatePhase::transferring:
        case FirmwareUpdatePhase::finalizing:
        case FirmwareUpdatePhase::rebooting:
        case FirmwareUpdatePhase::cancelling: return true;
        case FirmwareUpdatePhase::idle:
        case FirmwareUpdatePhase::succeeded:
        case FirmwareUpdatePhase::failed:
        case FirmwareUpdatePhase::cancelled:
        case FirmwareUpdatePhase::bootstrap_required: return false;
    }
    return false;
}

struct FirmwareUpdateSnapshot {
    std::uint64_t revision = 0;
    std::uint64_t operation_id = 0;
    bool configured = false;
    std::string catalog_profile = "production";
    std::string catalog_channel = "stable";
    FirmwareUpdatePhase phase = FirmwareUpdatePhase::idle;
    std::optional<FirmwareReleaseCandidate> candidate;
    std::uint32_t completed_bytes = 0;
    std::uint32_t total_bytes = 0;
    bool cached_bundle_available = false;
    bool resumable = false;
    bool official_repair_available = false;
    std::string message;
    std::optional<FirmwareUpdateCommandError> error;

    [[nodiscard]] bool operator==(const FirmwareUpdateSnapshot&) const = default;
};

inline auto describe(json::tag<FirmwareUpdateSnapshot>) {
    using S = FirmwareUpdateSnapshot;
    using json::field;
    return json::record<S>("FirmwareUpdateSnapshot", field("revision", &S::revision),
                           field("operation_id", &S::operation_id), field("configured", &S::configured),
                           field("catalog_profile", &S::catalog_profile), field("catalog_channel", &S::catalog_channel),
                           field("phase", &S::phase), field("candidate", &S::candidate),
                           field("completed_bytes", &S::completed_bytes), field("total_bytes", &S::total_bytes),
                           field("cached_bundle_available", &S::cached_bundle_available),
                           field("resumable", &S::resumable),
                           field("official_repair_available", &S::official_repair_available),
                           field("message", &S::message), field("error", &S::error))
        .object_only();
}

// The error codes under which a failed update keeps its official-repair
// authorization (and which a later repair may clear).
[[nodiscard]] bool is_repair_context_code(FirmwareUpdateErrorCode code);

struct FirmwareUpdateState {
    FirmwareUpdateSnapshot snapshot;
};

struct UpdateDeviceIo {
    std::uint64_t generation = 0;
    bool active = false;
};

namespace update_messages {
inline constexpr std::string_view CACHED_OFFERED = "已缓存通过验证的官方更新；开始时会重新核对当前键盘。";
inline constexpr std::string_view ALREADY_RUNNING = "已有键盘固件更新正在进行。";
inline constexpr std::string_view FETCHING = "正在获取并验证官方固件目录…";
inline constexpr std::string_view CATALOG_VERIFIED = "固件目录签名已通过，正在校验固件镜像…";
inline constexpr std::string_view BUNDLE_READY = "固件已完成双重目录校验，正在独占键盘写入通道…";
inline constexpr std::string_view INSTALLED = "键盘已启动新固件并通过本地自检。";
inline constexpr std::string_view ALREADY_CURRENT = "键盘当前固件版本不低于所选版本，无需重复写入。";
inline constexpr std::string_view CANCELLING = "正在安全停止；设备端检查点会保留，稍后可继续。";
inline constexpr std::string_view UNINTERRUPTIBLE = "固件已进入不可中断的提交与启动确认阶段，请保持 USB 连接。";
}  // namespace update_messages

struct FirmwareUpdateControl {
    sync::Mutex<FirmwareUpdateState> state;
    sync::Mutex<std::optional<FirmwareRepairAuthorization>> repair;
    // The current update operation id, raised at each begin.
    std::atomic<std::uint64_t> io_generation{0};
    // Set by the cancel command, cleared by begin, read by the transfer.
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);

    // The state as the process starts: `configured` from the catalog key, the
    // candidate cached under `cache_root` (read without re-verification)
    // offered when there is one.
    void load_initial(const FirmwareCatalogConfig& config, const std::optional<fs::Path>& cache_root);

    [[nodiscard]] FirmwareUpdateSnapshot snapshot();
    [[nodiscard]] bool is_active();
    // Both read under the state lock.
    [[nodiscard]] UpdateDeviceIo device_io_state();

    // A new operation id, or hardware_busy while one runs, not_configured
    // without a catalog key.
    [[nodiscard]] FirmwareResult<std::uint64_t> begin(std::string_view target_version);

    // Changes on behalf of operation `op`; ignored once `op` is no longer current.
    void catalog_verified(std::uint64_t op, const FirmwareReleaseCandidate& candidate);
    void bundle_ready(std::uint64_t op, const VerifiedBundle& bundle);
    void progress(std::uint64_t op, FirmwareUpdatePhase phase, std::uint32_t completed_bytes, std::string_view message);
    void installed(std::uint64_t op);
    void already_current(std::uint64_t op);
    void fail(std::uint64_t op, const FirmwareUpdateCommandError& error,
              const std::optional<FirmwareReleaseCandidate>& candidate, bool resumable);

    // The cancel command: the snapshot after the request.
    [[nodiscard]] FirmwareUpdateSnapshot cancel();

    void authorize_official_repair(std::uint64_t op, const FirmwareRepairAuthorization& authorization);
    [[nodiscard]] std::optional<FirmwareRepairAuthorization> official_repair_authorization();
    void replace_idle_repair_authorization(const std::optional<FirmwareRepairAuthorization>& authorization);
    // After a recovery install that carried `authorization`; deletes the cached
    // bundle under `cache_root` when the failed update it repaired is reset.
    void complete_matching_official_repair(const FirmwareRepairAuthorization& authorization,
                                           const fs::Path& cache_root);
    void clear_official_repair_for_generation(std::uint64_t op);
    void clear_matching_official_repair_authorization(const FirmwareRepairAuthorization& authorization);

private:
    [[nodiscard]] bool is_current(std::uint64_t op) const;
    // Runs `apply` on the snapshot (revision raised) when `op` is current.
    template <class F>
    bool guarded(std::uint64_t op, F&& apply);
    // The two good endings: the whole image counts as written and no bundle,
    // resume or repair is left to offer.
    void succeeded(std::uint64_t op, std::string_view message);
    bool m_configured = false;
};

// Whether the authorization is for this keyboard and this release, and the
// release still fits the reason it was made for.
[[nodiscard]] bool matches_device_and_target(const FirmwareRepairAuthorization& authorization,
                                             std::string_view device_identity, std::string_view version,
                                             std::uint32_t release_seq, std::string_view image_sha256);

}  // namespace vk::firmware_update
