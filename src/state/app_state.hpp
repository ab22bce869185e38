#pragma once
// AppState: the one record of shared state of the full application, created
// once before the shell's loop starts and registered as its managed state. It
// is a list of parts: each module that keeps shared state owns one part, a
// struct defined in its own folder and reached through one sync::Shared
// handle (base/sync/shared.hpp); the parts this folder defines are the ones no
// lower module owns (the configuration's start-up status and write lock, the
// settings-derived values, the platform address, the permission assistant and
// the keyboard's device-I/O lock). A copy of the state reaches the same parts.
//
// Lock order. A holder may take a lock listed after the ones it holds, never
// one listed before, and never two locks of the same part at once:
//   1. config->write_lock (async)   held across the settings write protocol's
//      waits and its file work on the blocking pool;
//   2. recording->lifecycle_lock, transport->connect_lock, auth->refresh_lock,
//      overlay->request_lock (async), in this order; each may be held across
//      waits; device_io->lock (async, shared by keyboard I/O, exclusive by a
//      firmware transfer) is taken after them and may be held across the I/O;
//   3. every sync::Mutex of every part: short sections that never wait, take
//      no async lock and hold no other sync lock, except
//      transport->mutation_lock, which may be held while taking either
//      transport->snapshot, or transport->sender then transport->liveness
//      (then the recording's session record), or transport->writer_task then
//      transport->reader_task; keyboard_audio->lifecycle_lock, which may
//      be held while taking keyboard_audio->runtime; and recording->state,
//      which may be held while taking recording->speech_session (a state
//      update reads who owns the session under the state lock); and
//      recording->speech_session, which may be held while taking
//      recording->fatal_error (a transport failure leaves the record for the
//      consumer listening for that very session).
// Atomics (settings revision, connection generation, enter-action policy, …)
// need no lock. Only the async locks may be held across a wait.
//
// The process-wide statics outside AppState join the same order; each says
// where it stands and which locks may be taken while it is held (none, unless
// listed):
//   a. MANUAL_LIGHT_TEST_LOCK (async, agent light test) is taken before
//      everything of tier 2: it is held across the test's whole publish,
//      which takes device_io->lock, then the publisher's device_publish_lock
//      (h.) and under it the GATT manager's operation lock.
//   b. BLE_AUDIO_STREAM_OWNER (async, tried, held for a whole Bluetooth audio
//      stream), then IN_PROCESS_LEASES (sync, only for the lease's insert or
//      remove), then device_io->lock: the order the Bluetooth audio probe and
//      the Bluetooth microphone take them in. The probe's RUNTIME (async) is
//      released before that sequence starts and is taken again only after it;
//      while held it may take one probe's snapshot mutex.
//   c. DEVICE_MANAGER's operation lock (async) comes after device_io->lock
//      (and after device_publish_lock, h.) and is held across one GATT
//      transaction; the manager's other mutexes are taken under it one at a
//      time, never two at once.
//   d. USB_MANAGEMENT_LOCK (sync, held across blocking HID I/O on a worker or
//      the blocking pool, never across an await) comes after device_io->lock;
//      while held, the keyboard's button presses still go into the
//      APP_COMMAND_DELIVERY queue, whose own lock (like the fixed-text
//      assembler's) is a short section that takes nothing. A firmware transfer
//      takes it under the exclusive device_io->lock.
//   e. CONNECTION_QUERY_COORDINATOR (async) is held across one connection
//      observation and may be held while taking the HID probe's PROBE (async,
//      held across one child process) and then, after PROBE is released,
//      MACOS_BLUETOOTH_INVENTORY_CACHE (async, held across system_profiler).
//      LATEST_CONNECTION_OBSERVATION (sync reader-writer) is a short section.
//   f. The diagnostic writer's lock (WRITER, inside the process's diagnostic
//      log) or the logger's output lock, then LOG_IO_MUTEX, then the folder's
//      lock file: any holder of any other lock may write a log line, so these
//      three are always last and take nothing else.
//   g. Short sections that take nothing and are taken under nothing of their
//      own module: HISTORY_LOCK (held across one history write's SQLite work),
//      CLIPBOARD_TRANSACTION_LOCK (held across one paste, blocking), the
//      agent status's RUNTIME_STATUS and its provider switch (emitted after
//      unlocking), RESERVED_LISTENER's lock, the publisher's LatestPayload,
//      the hotkey listener's SLOT and RECENT_NATIVE_KEY_EVENT; the
//      dictionary's SAVE_LOCK (storage/dictionary.cpp, held across one
//      atomic write of the dictionary file on the blocking pool); the
//      hotkey listener's task list's lock; the keyboard command listener's
//      random source; the USB speaker link's list of abandoned workers
//      (joined after it is released); the shell's package version; the
//      foreground hand-off's timeout threads (held while one is started,
//      joined after it is released).
//   h. device_publish_lock (async, agent_status/pipeline/publisher.cpp: one
//      light report's delivery at a time) comes after device_io->lock (and
//      after MANUAL_LIGHT_TEST_LOCK for the light test) and is held across the
//      whole delivery: while held it may take CONNECTION_QUERY_COORDINATOR
//      (e., the presence probe), and after that is released DEVICE_MANAGER's
//      operation lock (c.) for the GATT session and its write. The USB write
//      under it takes no lock of its own.
//   i. config_file_mutex (sync, config/save.cpp) is held across one read and
//      save, write-back, temporary-file sweep or install of "config.json"
//      (its keychain step included), blocking, on the blocking pool or at
//      start-up; it comes after config->write_lock, which the settings write
//      protocol holds around the save, and takes nothing else.
//   j. The app-server probe's process_lane (async, codex_hook_probe/probe.cpp)
//      is held from before one probe run's discovery until its last child is
//      reaped; it takes no other lock. Its registry (sync) is a short section
//      that starts a run without waiting for it and is never held with the
//      lane.
//   k. The RiviVariz monitor's TASK_TRACKER (sync, rivivariz/monitor.cpp) is
//      held only while the tracker's rules turn a snapshot into events; the
//      events are sent, and the runtime status's switch taken, after it is
//      released. Its TASK (sync) is held only to store or take out the
//      monitor's task handle; the task is aborted and awaited after it is
//      released. Neither is held with the other.
//   l. The agent listener's thread owner (agent_status/pipeline/listener.cpp)
//      is held across one start or stop of the listener and publisher threads,
//      their joins included; the threads take none of it, and it takes no lock
//      (the runtime status's application handle is an atomic).
//   m. The hotkey frontend dispatch's stop lock (hotkey_engine/
//      frontend_dispatch.cpp) is held across the worker's flush, or its stop
//      and join; the worker's emits and the recording's hotkey observer take
//      their own locks on the worker's thread, never this one.

#include "ai_keyboard_audio/control.hpp"
#include "auth/auth_cache.hpp"
#include "auth/token_store.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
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
#include "hotkey_engine/state.hpp"
#include "overlay_window/state.hpp"
#include "post_process/settings.hpp"
#include "recording/control.hpp"
#include "runtime/state.hpp"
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

namespace vk::speaker_assets_operation {
// speaker_assets_operation/control.hpp; only the handle lives here.
class SpeakerAssetsOperationControl;
}  // namespace vk::speaker_assets_operation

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
    sync::Mutex<std::string> platform_url;
    sync::Mutex<std::string> device_id;
};

// What the settings service pushes into the running parts, each value under its own lock.
struct UserSettings {
    sync::Mutex<ProcessingSettings> processing;
    sync::Mutex<text_injection::InputMode> input_mode;
    sync::Mutex<DictionarySettings> dictionary;
    // A copy of the configuration's keyboard record.
    sync::Mutex<config::AiKeyboardConfig> keyboard;
};

// The configuration file while the application runs: the status the start-up
// gate stored, the lock of the one write protocol and the settings revision
// (raised by each save under that lock).
struct ConfigState {
    std::shared_ptr<async::Mutex<>> write_lock = std::make_shared<async::Mutex<>>();
    sync::Mutex<config::ConfigStartupStatus> startup_status;
    std::atomic<std::uint64_t> settings_revision{0};
};

// The running permission assistant process, if any.
struct PermissionAssistant {
    sync::Mutex<std::optional<process::Child>> child;
};

// The keyboard's device I/O: shared by each user of the keyboard, exclusive
// for a firmware transfer (shared: owned guards keep it alive).
struct KeyboardDeviceIo {
    std::shared_ptr<async::RwLock<>> lock = std::make_shared<async::RwLock<>>();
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
    sync::Shared<KeyboardDeviceIo> device_io;
    sync::Shared<firmware_update::FirmwareUpdateControl> firmware_update;
    sync::Shared<firmware_recovery::FirmwareRecoveryControl> firmware_recovery;

    // The firmware work that refuses device I/O right now, if any.
    [[nodiscard]] std::optional<DeviceIoRefusal> refusal() const;

    // A shared guard on the device-I/O lock, to be kept while the caller's
    // keyboard I/O lasts; or the refusal. Waits (without limit) while a
    // firmware update holds the lock for its transfer, and checks again once
    // it has the guard, so firmware work that started meanwhile still wins.
    [[nodiscard]] async::Task<Result<DeviceIoGuard, DeviceIoRefusal>> acquire() const;
};

// ---------------------------------------------------------------- AppState

// Where the state's creation reads from: the start-up configuration load, the
// device identifier and the dictionary's words.
struct AppStateSources {
    std::function<std::pair<std::optional<config::AppConfig>, config::ConfigStartupStatus>()> startup_config;
    std::function<std::optional<std::string>()> device_id;
    std::function<std::vector<std::string>()> dictionary_words;
    // The session's tokens for a configuration that is ready (never asked
    // while it needs recovery: the keychain is then left alone).
    std::function<auth::SessionTokens(const config::AppConfig&)> session_tokens = {};
    // Sets the firmware update's initial state (none: the build's catalog
    // key, no cached candidate).
    std::function<void(firmware_update::FirmwareUpdateControl&)> firmware_update = {};
};

// The product's sources: config::load_startup_config (after
// config::remove_stale_config_temp_files), websocket::get_device_id, the
// words of the stored dictionary text, and auth::load_session_tokens
// with a write-back of "config.json" once it no longer needs its legacy token keys.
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

    // The parts, in their order.
    sync::Shared<ConfigState> config;
    sync::Shared<KeyboardDeviceIo> device_io;
    sync::Shared<recording::RecordingControl> recording;
    sync::Shared<transport::TransportControl> transport;
    sync::Shared<auth::AuthCache> auth;
    sync::Shared<PlatformConfig> platform;
    sync::Shared<UserSettings> user_settings;
    sync::Shared<overlay_window::OverlayWindowState> overlay;
    sync::Shared<PermissionAssistant> permission_assistant;
    sync::Shared<hotkey_engine::HotkeyPart> hotkeys;
    // Shares the hotkey part's enter-action policy cell.
    sync::Shared<runtime::RuntimePart> runtime;
    sync::Shared<ai_keyboard_audio::KeyboardAudioControl> keyboard_audio;
    sync::Shared<computer_microphone::ComputerMicrophoneControl> computer_microphone;
    // Created with the initial state, never replaced.
    sync::Shared<speaker_assets_operation::SpeakerAssetsOperationControl> speaker_assets_operation;
    sync::Shared<firmware_update::FirmwareUpdateControl> firmware_update;
    sync::Shared<firmware_recovery::FirmwareRecoveryControl> firmware_recovery;
    sync::Shared<firmware_admission::FirmwareOperationAdmission> firmware_admission;

private:
    AppState() = default;
};

}  // namespace vk::state
