/*
 * Turns the probe's start, stop and state requests into calls on a BleAudioProbeRuntime, and
 * decides what a failed start shows the user. A start builds the probe's environment from the app
 * and the device manager, takes the state's device I/O admission and hands both to start_probe. A
 * failed start is logged and wrapped in StartCommandError. When that error's JSON is built,
 * start_refusal_message swaps in a user sentence if the technical text exactly matches a known
 * refusal.
 */
#include "ai_keyboard_ble_audio_probe/commands.hpp"

#include "base/log/log.hpp"
#include "keyboard_microphone_lease/lease.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace vk::ai_keyboard_ble_audio_probe {

namespace {

// What the window says for each start refusal: what holds the test up and what to do.
constexpr std::string_view DURATION_REFUSED = "蓝牙收音测试的时长要在 {} 到 {} 秒之间。";
constexpr std::string_view ALREADY_RUNNING_REFUSED = "蓝牙收音测试已经在进行。请等它结束，或先点“停止”。";
constexpr std::string_view STREAM_BUSY_REFUSED = "正在通过蓝牙用键盘麦克风听写。请等这次听写结束后再测试。";
constexpr std::string_view MICROPHONE_BUSY_REFUSED =
    "键盘麦克风正在使用中（键盘麦克风测试或听写）。请先停止它，再测试蓝牙收音。";

}  // namespace

// Recognises a refusal by rebuilding the exact technical text each refusing call produces and
// comparing the strings. Any change to those patterns or their arguments must be mirrored here, or
// the refusal falls back to the generic message. The duration refusal is config-kind; every other
// refusal checked here is audio-kind.
std::optional<std::string> start_refusal_message(const error::AppError& error) {
    const std::string& text = error.technical_text();
    if (error.kind() == error::AppErrorKind::config &&
        text == fmt::format(fmt::runtime(text::DURATION), MIN_DURATION_SECS, MAX_DURATION_SECS)) {
        return fmt::format(fmt::runtime(DURATION_REFUSED), MIN_DURATION_SECS, MAX_DURATION_SECS);
    }
    if (error.kind() != error::AppErrorKind::audio) return std::nullopt;
    if (text == text::ALREADY_RUNNING) return std::string(ALREADY_RUNNING_REFUSED);
    // The busy text is formatted with PROBE_PURPOSE, the same purpose start_probe passes when it
    // takes the stream slot.
    if (text == fmt::format(fmt::runtime(ai_keyboard_audio::ble::text::STREAM_BUSY), ai_keyboard_audio::ble::PROBE_PURPOSE)) {
        return std::string(STREAM_BUSY_REFUSED);
    }
    if (text == fmt::format(fmt::runtime(keyboard_microphone_lease::text::IN_USE),
                            keyboard_microphone_lease::OWNER_BLUETOOTH_PROBE)) {
        return std::string(MICROPHONE_BUSY_REFUSED);
    }
    // The keyboard's update refusals are the user's words already.
    for (const auto refusal : {state::DeviceIoRefusal::firmware_update, state::DeviceIoRefusal::firmware_recovery}) {
        // On a match the technical text itself becomes the message.
        if (text == state::device_io_refusal_message(refusal)) return text;
    }
    return std::nullopt;
}

std::string to_ipc_json(const StartCommandError& failure) {
    const auto refusal = start_refusal_message(failure.error);
    // Without a refusal sentence, the error's own JSON form is used.
    return refusal ? error::to_ipc_json(failure.error, *refusal) : error::to_ipc_json(failure.error);
}

ProbeEnvironment program_environment(shell::App* app,
                                     std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices) {
    ProbeEnvironment env;
    env.link = ai_keyboard_audio::ble::default_ble_audio_environment();
    env.link.devices = std::move(devices);
    // A null app or an empty config folder yields an error instead of a path, and start_probe
    // turns that error into an internal AppError.
    env.data_dir = [app]() -> Result<std::filesystem::path, std::string> {
        if (app == nullptr || app->app_config_dir().empty()) {
            return std::unexpected(std::string("the application's data folder is unknown"));
        }
        return app->app_config_dir();
    };
    // The process id is one of the three inputs XORed into the session id by probe_session_id.
    env.process_id = [] { return static_cast<std::uint32_t>(::getpid()); };
    return env;
}

async::Task<Result<BleAudioProbeSnapshot, StartCommandError>> start_ai_keyboard_ble_audio_probe(
    const ipc::CommandContext& ctx, BleAudioProbeRuntime& runtime,
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices, std::shared_ptr<state::AppState> state,
    std::string preferred_device_name, std::uint64_t duration_secs) {
    // The name is copied before the co_await so it is still available for the failure log
    // afterwards.
    const std::string command(ctx.name());
    auto env = program_environment(ctx.app, std::move(devices));
    // The admission is only acquired inside start_probe, after the duration, running-probe,
    // stream-slot and lease checks have passed.
    auto admission = state->keyboard_device_io_admission();
    auto started = co_await start_probe(runtime, std::move(env), std::move(admission), std::move(preferred_device_name),
                                        duration_secs);
    if (!started) {
        VK_LOG_ERROR("{} failed: {}", command, started.error().display_text());
        co_return std::unexpected(StartCommandError{std::move(started).error()});
    }
    co_return std::move(*started);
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
