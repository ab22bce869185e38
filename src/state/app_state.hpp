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
// Lock order, for the locks of AppState's parts and the process-wide statics
// alike. A holder may take a lock ranked after the ones it holds, never one
// ranked before, and never two locks of the same part at once. Only the async
// locks may be held across a wait; atomics (settings revision, connection
// generation, enter-action policy, …) need no lock. Each line: rank, lock
// (async or sync), its file, and what may be held when it is taken ("nothing"
// is none of this list; what may be held when those are taken may be held
// too); what it is held across, and what it takes, follow.
//   1. config->write_lock (async), state/app_state.hpp: nothing. Held across
//      the settings write protocol's waits and its file work on the blocking
//      pool.
//   2. MANUAL_LIGHT_TEST_LOCK (async, manual_light_test_lock()),
//      app/agent_light.cpp: nothing. Held across the light test's whole
//      publish, which takes 10, then 11 and under it 15.
//   3. recording->lifecycle_lock (async), recording/control.hpp: 1. May be held
//      across waits, as may 4 to 6.
//   4. transport->connect_lock (async), transport/control.hpp: 1, 3.
//   5. auth->refresh_lock (async), auth/auth_cache.hpp: 1, 3, 4.
//   6. overlay->request_lock (async), overlay_window/state.hpp: 1, 3 to 5.
//   7. The Bluetooth audio probe's RUNTIME (async),
//      ai_keyboard_ble_audio_probe/probe.cpp: nothing of 8 to 10, which the
//      probe takes only after releasing it and takes it again only after them.
//      While held it may take one probe's snapshot mutex (a short section).
//   8. BLE_AUDIO_STREAM_OWNER (async, tried), ai_keyboard_audio/ble/link.cpp:
//      1 to 6. Held for a whole Bluetooth audio stream.
//   9. The microphone leases' IN_PROCESS_LEASES (sync, in_process_leases()'s
//      mutex), keyboard_microphone_lease/lease.cpp: 8. Only for the lease's
//      insert or remove.
//  10. device_io->lock (async; shared by keyboard I/O, exclusive by a firmware
//      transfer), state/app_state.hpp: 1 to 6, 8. May be held across the I/O.
//  11. device_publish_lock (async), agent_status/pipeline/publisher.cpp: 2, 10.
//      One light report's delivery at a time, held across it all; the USB
//      write under it takes no lock of its own.
//  12. CONNECTION_QUERY_COORDINATOR (async), ai_keyboard_connection/
//      connection.cpp: 10, 11 (the presence probe). Held across one connection
//      observation.
//  13. The HID probe's PROBE (async), macos_hid_probe/probe.cpp: 12. Held
//      across one child process.
//  14. MACOS_BLUETOOTH_INVENTORY_CACHE (async), ai_keyboard_connection/
//      connection.cpp: 12 (after 13 is released). Held across
//      system_profiler.
//  15. DEVICE_MANAGER's operation lock (async), ai_keyboard_device/
//      device_manager.cpp: 10, 11 (after 12 is released). Held across
//      one GATT transaction; the manager's other mutexes are taken under it one
//      at a time, never two at once.
//  16. USB_MANAGEMENT_LOCK (sync), ai_keyboard_hid/usb_management.cpp: 10 (a
//      firmware transfer takes it under the exclusive lock). Held across
//      blocking HID I/O on a worker or the blocking pool, never across an
//      await; the keyboard's button presses still go into 40 meanwhile.
//  17. The app-server probe's process_lane (async), codex_hook_probe/probe.cpp:
//      nothing. Held from before one probe run's discovery until its last child
//      is reaped; takes nothing but its log lines.
//  18. config_file_mutex (sync), config/save.cpp: 1. Held across one read and
//      save, write-back, temporary-file sweep or install of "config.json" (its
//      keychain step included), blocking, on the blocking pool or at start-up.
//  19. HISTORY_LOCK (sync), storage/history_db.cpp: nothing of its own module.
//      Held across one history write's SQLite work, which opens SQLite (45) the
//      first time.
//  20. CLIPBOARD_TRANSACTION_LOCK (sync), text_injection/macos/clipboard.cpp:
//      nothing of its own module. Held across one paste, blocking.
//  21. The dictionary's SAVE_LOCK (sync), storage/dictionary.cpp: nothing of its
//      own module. Held across one atomic write of the dictionary file on the
//      blocking pool.
//  22. transport->mutation_lock (sync), transport/control.hpp: nothing. While
//      held it may take 23, or 24 then 25 (then 33), or 26 then 27, or 28, or
//      29.
//  23. transport->snapshot (sync), transport/control.hpp: 22.
//  24. transport->sender (sync), transport/control.hpp: 22.
//  25. transport->liveness (sync), transport/control.hpp: 22, 24.
//  26. transport->writer_task (sync), transport/control.hpp: 22.
//  27. transport->reader_task (sync), transport/control.hpp: 22, 26.
//  28. transport->link_probe (sync), transport/control.hpp: 22, or nothing.
//  29. transport->loss_backoff (sync), transport/control.hpp: 22 (a reconnect
//      request, an installation or a disconnect), or nothing (a loss).
//  30. keyboard_audio->lifecycle_lock (sync), ai_keyboard_audio/control.hpp:
//      nothing. While held it may take 31.
//  31. keyboard_audio->runtime (sync), ai_keyboard_audio/control.hpp: 30.
//  32. recording->state (sync), recording/control.hpp: nothing. While held it
//      may take 33: a state update reads who owns the session under the state
//      lock.
//  33. recording->speech_session (sync), recording/control.hpp: 22, 24, 25, or
//      32. While held it may take 34: a transport failure leaves the record for
//      the consumer listening for that very session.
//  34. recording->fatal_error (sync), recording/control.hpp: 33.
//  35. Every other sync::Mutex of every part: nothing. Short sections that
//      never wait, take no async lock and hold no other lock of this list but
//      the log's (47 to 49). (The release guard's, recording/control.hpp,
//      reads the recording state before it is taken, never under it.)
//  36. RUNTIME_STATUS and its provider switch DISCONNECTED_PROVIDERS (sync),
//      agent_status/runtime_status.cpp: nothing. The change is emitted after
//      unlocking.
//  37. TASK_TRACKER (sync), rivivariz/monitor.cpp: nothing. Held only while the
//      tracker's rules turn a snapshot into events; they are sent, and 36
//      taken, after it is released. Never held with 38.
//  38. The RiviVariz monitor's TASK (sync), rivivariz/monitor.cpp: nothing. Held
//      only to store or take out the task handle, which is aborted and awaited
//      after it is released.
//  39. The app-server probe's registry (sync), codex_hook_probe/probe.cpp:
//      nothing, never 17. Starts a run without waiting for it.
//  40. APP_COMMAND_DELIVERY's queue lock (sync), ai_keyboard_hid/
//      usb_management.cpp, and the fixed-text assembler's
//      (fixed_text_assembler()), ai_keyboard_hid/reports.cpp: 16.
//  41. LATEST_CONNECTION_OBSERVATION (sync reader-writer), ai_keyboard_connection/
//      connection.cpp: 12.
//  42. The agent listener's thread owner (std::mutex), agent_status/pipeline/
//      listener.cpp: nothing. Held across one start or stop of the listener and
//      publisher threads, their joins included; the threads take none of it
//      (the runtime status's application handle is an atomic).
//  43. The hotkey frontend dispatch's stop_mutex, hotkey_engine/
//      frontend_dispatch.cpp: nothing. Held across the worker's flush, or its
//      stop and join; the worker's emits and the recording's hotkey observer
//      take their own locks on the worker's thread, never this one.
//  44. Short sections that take nothing but the log's (47 to 49), each taken
//      under nothing of its own module: the hotkey listener's SLOT (hotkey_engine/
//      macos_listener.cpp) and RECENT_NATIVE_KEY_EVENT (hotkey_engine/
//      registration.cpp); the hotkey listener's task list's g_tasks_mutex
//      (hotkey_engine/macos_listener.cpp: taken with nothing held, by the
//      watchdog's and the boundary rebuilds' spawns and by the listener's
//      shutdown, which aborts the tasks after releasing it); RESERVED_LISTENER_MUTEX
//      (agent_status/launch_gate.cpp); the publisher's LatestPayload
//      (agent_status/pipeline/publisher.hpp); the keyboard command listener's
//      random source (ai_keyboard_hid/listener/listener.cpp); the USB speaker
//      link's list of abandoned workers (speaker_assets_transport/usb_link.cpp,
//      joined after it is released); the shell's package version (g_version_mutex,
//      shell/app.cpp); the foreground hand-off's timeout threads (app/bridge.cpp:
//      held while one is started, joined after it is released).
//  45. Each library table's lock (the mutex of its dynlib::Loaded,
//      base/dynlib/dynlib.hpp: libcurl, libarchive, PortAudio, hidapi,
//      libserialport, SQLite, libopus, OpenSSL, libplist) and FFmpeg's table
//      lock (open_ffmpeg's, speaker_assets_import/ffmpeg.cpp): any of 1 to 21,
//      by the first call that needs the library (a request under 5, a TLS
//      connection under 4, the history under 19, the flasher and a decode under
//      10). Held across the library's dlopen and binding (and curl_global_init,
//      FFmpeg's log level); takes 46 and the system loader's own lock, never
//      another table's.
//  46. The hidden libraries' lock, base/dynlib/dynlib.cpp (filled only by a
//      test's dynlib::testing::HiddenLibrary): 45, or nothing. Takes nothing.
//  47. The diagnostic writer's lock (WRITER, bounded_log/diagnostic.cpp) or the
//      logger's output lock (base/log/log.cpp): anything above; any holder of
//      any other lock may write a log line, so 47 to 49 are always last.
//  48. LOG_IO_MUTEX (sync), bounded_log/writer.cpp: 47.
//  49. The log folder's lock file, bounded_log/writer.cpp: 47, 48. Takes nothing.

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
