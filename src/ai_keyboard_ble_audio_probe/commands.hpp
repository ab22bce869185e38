#pragma once
// The Bluetooth audio probe's three commands. A failing start logs
// "<command> failed: <display text>" and answers the error's public form (a
// refusal with its own sentence); results are the snapshot's JSON.

#include "ai_keyboard_ble_audio_probe/probe.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vk::state {
class AppState;
}

namespace vk::ai_keyboard_ble_audio_probe {

// A start's failure as the page receives it: the error JSON of any AppError,
// except that a refusal the user can act on (the probe already runs, another
// use holds the keyboard's microphone, the keyboard is updating, a duration
// out of range) carries its own sentence as its message, where the kind alone
// would give the generic one.
struct StartCommandError {
    error::AppError error;
};
[[nodiscard]] std::string to_ipc_json(const StartCommandError& failure);
// The sentence the user sees for a start refusal; none for any other error.
[[nodiscard]] std::optional<std::string> start_refusal_message(const error::AppError& error);

// The program's environment: the shared runtime, the GATT manager `devices`,
// the process's stream slot, the application's data folder.
[[nodiscard]] ProbeEnvironment program_environment(
    shell::App* app, std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices);

// Each works on `runtime`'s latest probe, a start with the GATT manager
// `devices` (the program binds process_probe_runtime() and the process's
// manager); the runtime outlives the command.
[[nodiscard]] async::Task<Result<BleAudioProbeSnapshot, StartCommandError>> start_ai_keyboard_ble_audio_probe(
    const ipc::CommandContext& ctx, BleAudioProbeRuntime& runtime,
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices, std::shared_ptr<state::AppState> state,
    std::string preferred_device_name, std::uint64_t duration_secs);
[[nodiscard]] async::Task<Result<BleAudioProbeSnapshot, error::AppError>> stop_ai_keyboard_ble_audio_probe(
    const ipc::CommandContext& ctx, BleAudioProbeRuntime& runtime);
[[nodiscard]] async::Task<Result<BleAudioProbeSnapshot, error::AppError>> get_ai_keyboard_ble_audio_probe_state(
    const ipc::CommandContext& ctx, BleAudioProbeRuntime& runtime);

}  // namespace vk::ai_keyboard_ble_audio_probe
