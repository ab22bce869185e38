#include "ai_keyboard_ble_audio_probe/commands.hpp"

#include "base/log/log.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <unistd.h>

namespace vk::ai_keyboard_ble_audio_probe {

ProbeEnvironment program_environment(shell::App* app,
                                     std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices) {
    ProbeEnvironment env;
    env.link = ai_keyboard_audio::ble::default_ble_audio_environment();
    env.link.devices = std::move(devices);
    env.data_dir = [app]() -> Result<std::filesystem::path, std::string> {
        if (app == nullptr || app->app_config_dir().empty()) {
            return std::unexpected(std::string("the application's data folder is unknown"));
        }
        return app->app_config_dir();
    };
    env.process_id = [] { return static_cast<std::uint32_t>(::getpid()); };
    return env;
}

async::Task<Result<BleAudioProbeSnapshot, error::AppError>> start_ai_keyboard_ble_audio_probe(
    const ipc::CommandContext& ctx, BleAudioProbeRuntime& runtime,
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices, std::shared_ptr<state::AppState> state,
    std::string preferred_device_name, std::uint64_t duration_secs) {
    const std::string command(ctx.name());
    auto env = program_environment(ctx.app, std::move(devices));
    auto admission = state->keyboard_device_io_admission();
    auto started = co_await start_probe(runtime, std::move(env), std::move(admission), std::move(preferred_device_name),
                                        duration_secs);
    if (!started) VK_LOG_ERROR("{} failed: {}", command, started.error().display_text());
    co_return started;
}

async::Task<Result<BleAudioProbeSnapshot, error::AppError>> stop_ai_keyboard_ble_audio_probe(
    const ipc::CommandContext&, BleAudioProbeRuntime& runtime) {
    auto snapshot = co_await stop_probe(runtime);
    co_return snapshot;
}

async::Task<Result<BleAudioProbeSnapshot, error::AppError>> get_ai_keyboard_ble_audio_probe_state(
    const ipc::CommandContext&, BleAudioProbeRuntime& runtime) {
    auto snapshot = co_await probe_state(runtime);
    co_return snapshot;
}

}  // namespace vk::ai_keyboard_ble_audio_probe
