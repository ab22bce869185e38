#pragma once
// Installing one verified image on the keyboard over USB HID: the first status
// decides whether a routine install is allowed, writing resumes from the
// keyboard's own checkpoint after an unplug or a reboot, commit and reboot are
// confirmed by the running release sequence. Every wait happens with the
// keyboard released, so other keyboard work can use the channel meanwhile.
// Blocking: run it on the blocking pool.

#include "base/time/clock.hpp"
#include "firmware_update/catalog.hpp"
#include "firmware_update/control.hpp"
#include "firmware_update/frames.hpp"
#include "firmware_update/repair.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vk::firmware_update {

inline constexpr auto TRANSFER_DEADLINE = std::chrono::seconds(90);
inline constexpr auto FINALIZE_DEADLINE = std::chrono::seconds(90);
inline constexpr auto CONFIRM_DEADLINE = std::chrono::seconds(60);
inline constexpr auto BUSY_WINDOW = std::chrono::seconds(5);
inline constexpr std::uint32_t PROGRESS_STEP_BYTES = 8192;

enum class TransferOutcome : std::uint8_t { Installed, AlreadyCurrent };

// Phase, bytes the keyboard has confirmed, the user's text. Must not wait on device I/O.
using TransferProgressSink = std::function<void(FirmwareUpdatePhase, std::uint32_t, std::string_view)>;
// Records the official-repair authorization this keyboard has earned.
using TransferAuthorizationSink = std::function<void(const FirmwareRepairAuthorization&)>;

[[nodiscard]] FirmwareResult<TransferOutcome> transfer_firmware(std::string_view preferred_name,
                                                                const VerifiedBundle& bundle, FirmwareCancel cancel,
                                                                const TransferProgressSink& progress,
                                                                const TransferAuthorizationSink& authorize,
                                                                time::Clock& clock = time::system_clock());

}  // namespace vk::firmware_update
