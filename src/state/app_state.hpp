#pragma once
// AppState: the one record of shared state of the full application, created
// once before the shell's loop starts and registered as its managed state.
// Every field is a shared handle, so a copy of the state reaches the same
// locks, values and counters; tasks copy what they need.
//
// Locks: the sync::Mutex fields guard short critical sections and are never
// held across a wait; only the async locks (device_io_lock, config_write_lock,
// the recording lifecycle lock, the transport's connect lock, the account's
// refresh lock and the overlay's request lock) may be held across waits.

#include "ai_keyboard_audio/control.hpp"
#include "auth/auth_cache.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/process/process.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/sync/shared.hpp"
#include "computer_microphone/control.hpp"
#include "config/app_config.hpp"
#include "config/correction_mode.hpp"
#include "config/startup_gate.hpp"
#include "firmware_admission/admission.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_update/control.hpp"
#include "hotkey_engine/engine.hpp"
#include "overlay_window/state.hpp"
#include "post_process/settings.hpp"
#include "recording/control.hpp"
#include "runtime/queue.hpp"
#include "runtime/snapshot.hpp"
#include "speaker_assets_operation/state.hpp"
#include "text_injection/input_mode.hpp"
#include "transport/control.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::state {

// ---------------------------------------------------------------- settings-derived parts

// The per-session text-processing settings each recording copies at its start.
struct ProcessingSettings {
    // Always one of "raw", "smart", "custom".
    std::string correction_mode{config::CORRECTION_MODE_RAW};
    // Trimmed at both ends.
    std::string custom_style_description;
    post_process::PostProcessSettings post_process;
    // Raised by the settings sync only when the content changed.
    std::uint64_t revision = 0;

    [[nodiscard]] static ProcessingSettings from_config(const config::AppConfig& config, std::uint64_t revision);
    // Everything but the revision.
    [[nodiscard]] bool has_same_content(const ProcessingSettings& other) const;
};

// The user's hotwords and their revision (0 at start-up, not persisted).
struct DictionarySettings {
    std::vector<std::string> words;
    std::uint64_t revision = 0;

    // Keeps everything for the same words in the same order (byte for byte);
    // otherwise takes the new list and raises the revision. Answers the
    // revision now in force.
    std::uint64_t replace_words(std::vector<std::string> new_words);
};

// The platform server's address (the configuration's "platform_url") and the
// computer's identifier.
struct PlatformConfig {
    std::shared_ptr<sync::Mutex<std::string>> platform_url = std::make_shared<sync::Mutex<std::string>>();
    std::shared_ptr<sync::Mutex<std::string>> device_id = std::make_shared<sync::Mutex<std::string>>();
};

struct UserSettings {
    std::shared_ptr<sync::Mutex<ProcessingSettings>> processing = std::make_shared<sync::Mutex<ProcessingSettings>>();
    std::shared_ptr<sync::Mutex<text_injection::InputMode>> input_mode =
        std::make_shared<sync::Mutex<text_injection::InputMode>>();
    std::shared_ptr<sync::Mutex<DictionarySettings>> dictionary = std::make_shared<sync::Mutex<DictionarySettings>>();
    // A copy of the configuration's keyboard record.
    std::shared_ptr<sync::Mutex<config::AiKeyboardConfig>> keyboard =
        std::make_shared<sync::Mutex<config::AiKeyboardConfig>>();
};

// ---------------------------------------------------------------- keyboard device-I/O admission

enum class DeviceIoRefusal : std::uint8_t { firmware_update, firmware_recovery };

// "firmware_update" / "firmware_recovery", as callers log them.
[[nodiscard]] std::string_view device_io_refusal_label(DeviceIoRefusal refusal);
// The user message the recording start, the keyboard microphone test, the
// Bluetooth audio probe and the speaker-asset commands show for a refusal.
[[nodiscard]] std::string_view device_io_refusal_message(DeviceIoRefusal refusal);

using DeviceIoGuard = async::RwLock<>::ReadGuard;

// Admits keyboard device I/O only while no firmware work runs. A bundle of
// handles, so it can move into a task.
struct KeyboardDeviceIoAdmission {
    std::shared_ptr<async::RwLock<>> device_io_lock;
    firmware_update::FirmwareUpdateControl firmware_update;
    firmware_recovery::FirmwareRecoveryControl firmware_recovery;

    // The firmware work that refuses device I/O right now, if any.
    [[nodiscard]] std::optional<DeviceIoRefusal> refusal() const;

    // A shared guard on the device-I/O lock, to be kept while the caller's
    // keyboard I/O lasts; or the refusal. Waits (without limit) while a
    // firmware update holds the lock for its transfer, and checks again once
    // it has the guard, so firmware work that started meanwhile still wins.
    [[nodiscard]] async::Task<Result<DeviceIoGuard, DeviceIoRefusal>> acquire() const;
};

// ---------------------------------------------------------------- AppState

inline constexpr std::string_view UNKNOWN_DEVICE_ID = "UNKNOWN-DEVICE";

// Where the state's creation reads from: the start-up configuration load, the
// device identifier and the dictionary's words.
struct AppStateSources {
    std::function<std::pair<std::optional<config::AppConfig>, config::ConfigStartupStatus>()> startup_config;
    std::function<std::optional<std::string>()> device_id;
    std::function<std::vector<std::string>()> dictionary_words;
};

// The product's sources: config::load_startup_config (after
// config::remove_stale_config_temp_files), websocket::get_device_id
// and no dictionary words (the dictionary file's reader is not part of this
// build yet; the storage module supplies it).
[[nodiscard]] AppStateSources default_sources();

class AppState {
public:
    // Builds the state: the device identifier, the start-up configuration load
    // (run once; the default record when it returns none), the processing
    // settings and dictionary (revision 0), the channels, the enter-action
    // policy and the hotkey engine, and every other part at its default.
    [[nodiscard]] static AppState create(const AppStateSources& sources = default_sources());

    // True only when the start-up status is ready; false on a poisoned lock.
    [[nodiscard]] bool is_config_ready() const;
    [[nodiscard]] KeyboardDeviceIoAdmission keyboard_device_io_admission() const;

    // Fields, in their order.
    std::shared_ptr<async::RwLock<>> device_io_lock = std::make_shared<async::RwLock<>>();
    std::shared_ptr<async::Mutex<>> config_write_lock = std::make_shared<async::Mutex<>>();
    std::shared_ptr<sync::Mutex<config::ConfigStartupStatus>> config_startup_status =
        std::make_shared<sync::Mutex<config::ConfigStartupStatus>>();
    std::shared_ptr<std::atomic<std::uint64_t>> settings_revision = std::make_shared<std::atomic<std::uint64_t>>(0);
    recording::RecordingControl recording;
    transport::TransportControl transport;
    auth::AuthCache auth;
    PlatformConfig platform;
    UserSettings user_settings;
    overlay_window::OverlayWindowState overlay;
    std::shared_ptr<sync::Mutex<std::optional<process::Child>>> permission_assistant =
        std::make_shared<sync::Mutex<std::optional<process::Child>>>();
    std::shared_ptr<sync::Mutex<hotkey_engine::HotkeyEngine>> hotkey_engine;
    // Bit 0: enter_stops_recording; bit 1: runtime busy (hotkey_engine::ENTER_POLICY_*_BIT).
    hotkey_engine::EnterActionPolicyCell enter_action_policy = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::shared_ptr<std::atomic<bool>> hotkey_listener_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<sync::Mutex<runtime::RuntimeSnapshot>> runtime_snapshot =
        std::make_shared<sync::Mutex<runtime::RuntimeSnapshot>>();
    std::shared_ptr<sync::Mutex<std::optional<runtime::RuntimeCoordinatorHandle>>> runtime_coordinator =
        std::make_shared<sync::Mutex<std::optional<runtime::RuntimeCoordinatorHandle>>>();
    ai_keyboard_audio::KeyboardAudioControl keyboard_audio;
    sync::Shared<computer_microphone::ComputerMicrophoneControl> computer_microphone;
    std::shared_ptr<sync::Mutex<speaker_assets_operation::SpeakerAssetsOperationState>> speaker_assets_operation =
        std::make_shared<sync::Mutex<speaker_assets_operation::SpeakerAssetsOperationState>>();
    firmware_update::FirmwareUpdateControl firmware_update;
    firmware_recovery::FirmwareRecoveryControl firmware_recovery;
    firmware_admission::FirmwareOperationAdmission firmware_admission;

private:
    AppState() = default;
};

}  // namespace vk::state
