/*
 * Registers the Bluetooth audio probe's start, stop and state commands on an IPC command table,
 * each handler forwarding to the probe module's function of the same name. The one-argument
 * overload binds them to the process-wide probe runtime and keyboard device manager; the other
 * takes both from the caller, so a test can bind its own. The runtime is captured by reference, so
 * it must outlive the table's handlers, while the device manager's shared pointer is copied into
 * the start handler. The result is true only when every bind succeeded.
 */
#include "app/command_bindings.hpp"

#include "ai_keyboard_ble_audio_probe/commands.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <string>

namespace vk::app {

bool bind_ble_audio_probe_commands(ipc::CommandTable& table) {
    return bind_ble_audio_probe_commands(table, ai_keyboard_ble_audio_probe::process_probe_runtime(),
                                         ai_keyboard_device::ai_keyboard_device_manager());
}

bool bind_ble_audio_probe_commands(ipc::CommandTable& table, ai_keyboard_ble_audio_probe::BleAudioProbeRuntime& runtime,
                                   std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices) {
    namespace probe = ai_keyboard_ble_audio_probe;
    // `&=` on a bool does not short-circuit, so all three binds are still attempted after one
    // fails; the result only reports it.
    bool all = true;
    all &= table.bind<ipc::Command::start_ai_keyboard_ble_audio_probe>(
        [&runtime, devices](const ipc::CommandContext& ctx, std::shared_ptr<state::AppState> state, std::string name,
                            std::uint64_t secs) {
            // The app state and device name are moved in; the handler's answer is whatever the
            // probe's start function returns.
            return probe::start_ai_keyboard_ble_audio_probe(ctx, runtime, devices, std::move(state), std::move(name),
                                                            secs);
        },
        ipc::state<state::AppState>(), ipc::arg<std::string>("preferredDeviceName"),
        ipc::arg<std::uint64_t>("durationSecs"));
    all &= table.bind<ipc::Command::stop_ai_keyboard_ble_audio_probe>(
        [&runtime](const ipc::CommandContext& ctx) { return probe::stop_ai_keyboard_ble_audio_probe(ctx, runtime); });
    all &= table.bind<ipc::Command::get_ai_keyboard_ble_audio_probe_state>([&runtime](const ipc::CommandContext& ctx) {
        return probe::get_ai_keyboard_ble_audio_probe_state(ctx, runtime);
    });
    return all;
}

}  // namespace vk::app
