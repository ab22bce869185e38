/*
 * Builds the application's shared state once and implements the small helpers its header declares.
 * AppState::create reads the device identifier, start-up configuration, session tokens, dictionary
 * words and the firmware update's initial state from the injected AppStateSources. When a source
 * is empty it falls back to a default, then stores each value in its part under that part's lock.
 * Processing and dictionary settings carry revisions so consumers can tell when content changed.
 * Keyboard device-I/O admission checks firmware update and recovery both before and after taking a
 * shared guard on the device-I/O lock.
 */
#include "state/app_state.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "config/correction_mode.hpp"
#include "config/save.hpp"
#include "firmware_update/cache.hpp"
#include "speaker_assets_operation/control.hpp"
#include "storage/dictionary.hpp"
#include "websocket/device_id.hpp"

namespace vk::state {

// ---------------------------------------------------------------- settings-derived parts

ProcessingSettings ProcessingSettings::from_config(const config::AppConfig& config, std::uint64_t revision) {
    ProcessingSettings s;
    // Passed through validate_correction_mode so the field keeps the header's rule of holding only
    // a known mode.
    s.correction_mode = std::string(config::validate_correction_mode(config.correction_mode));
    s.custom_style_description = std::string(text::trim(config.custom_style_description));
    s.post_process = config.post_process;
    // The caller picks the revision; create passes 0.
    s.revision = revision;
    return s;
}

bool ProcessingSettings::has_same_content(const ProcessingSettings& other) const {
    // Leaves out the revision so freshly built settings can be compared with the current ones, and
    // the revision raised only when content differs.
    return correction_mode == other.correction_mode && custom_style_description == other.custom_style_description &&
           post_process == other.post_process;
}

std::uint64_t DictionarySettings::replace_words(std::vector<std::string> new_words) {
    // An identical list in the same order keeps the current revision: at revision 3, the same
    // words answer 3, while a reordered list makes it 4.
    if (new_words == words) return revision;
    words = std::move(new_words);
    return ++revision;
}

// ---------------------------------------------------------------- admission

std::string_view device_io_refusal_label(DeviceIoRefusal refusal) {
    switch (refusal) {
        case DeviceIoRefusal::firmware_update: return "firmware_update";
        case DeviceIoRefusal::firmware_recovery: return "firmware_recovery";
    }
    // Reached only for a value outside the enumerators, for example one produced by a cast; it
    // falls back to the update label.
    return "firmware_update";
}

std::string_view device_io_refusal_message(DeviceIoRefusal refusal) {
    switch (refusal) {
        case DeviceIoRefusal::firmware_update: return "键盘正在更新，请等待更新完成后再试。";
        case DeviceIoRefusal::firmware_recovery: return "键盘正在进行一次性升级，请等待升级完成后再试。";
    }
    // Same fallback as the label: an out-of-range value gets the update message.
    return "键盘正在更新，请等待更新完成后再试。";
}

std::optional<DeviceIoRefusal> KeyboardDeviceIoAdmission::refusal() const {
    // The update is checked first, so when both kinds of firmware work are active the refusal
    // names the update.
    if (firmware_update->is_active()) return DeviceIoRefusal::firmware_update;
    if (firmware_recovery->device_io_state().holds_device_io) return DeviceIoRefusal::firmware_recovery;
    return std::nullopt;
}

namespace {

// Takes the handles by value: the task must not depend on the admission
// object it was started from.
async::Task<Result<DeviceIoGuard, DeviceIoRefusal>> acquire_device_io(KeyboardDeviceIoAdmission admission) {
    // Refuses before waiting, so a caller is not queued behind the lock when the answer is already
    // known.
    if (auto r = admission.refusal()) co_return std::unexpected(*r);
    // Owned: the guard keeps the lock alive wherever the caller takes it.
    DeviceIoGuard guard = co_await admission.device_io->lock->read_owned();
    // Firmware work may have started while this caller waited for the guard.
    if (auto r = admission.refusal()) {
        // Releases the shared guard before reporting the refusal, so the caller never receives a
        // lock it must not use.
        guard.unlock();
        co_return std::unexpected(*r);
    }
    co_return std::move(guard);
}

}  // namespace

async::Task<Result<DeviceIoGuard, DeviceIoRefusal>> KeyboardDeviceIoAdmission::acquire() const {
    // Copies the handles into the coroutine's parameter, so the task stays valid after this
    // admission object is gone.
    return acquire_device_io(*this);
}

// ---------------------------------------------------------------- AppState

AppStateSources default_sources() {
    return AppStateSources{
        .startup_config =
            [] {
                // Runs under the write lock that create holds, so sweeping temporary files left by
                // killed saves cannot race a save.
                config::remove_stale_config_temp_files();
                return config::load_startup_config();
            },
        .device_id = [] { return websocket::get_device_id(); },
        .dictionary_words = [] { return storage::parse_dictionary_words(storage::load_dictionary_text()); },
        .session_tokens =
            [](const config::AppConfig& c) {
                auto loaded = auth::load_session_tokens(c.user_info.has_value(), c.jwt_token, c.refresh_token);
                // Rewrites the configuration file only when the loaded tokens report that its
                // legacy keys are no longer needed.
                if (loaded.drop_legacy_keys) auth::drop_legacy_tokens_from_config(config::config_file_path());
                return std::move(loaded.tokens);
            },
        .firmware_update =
            [](firmware_update::FirmwareUpdateControl& control) {
                // The product source passes the cache root; create's fallback passes none.
                control.load_initial(firmware_update::build_catalog_config(), firmware_update::cache_root());
            },
    };
}

AppState AppState::create(const AppStateSources& sources) {
    // Stays the unknown identifier unless a source exists and returns a value.
    std::string device_id = std::string(websocket::UNKNOWN_DEVICE_ID);
    if (sources.device_id) {
        if (auto id = sources.device_id()) device_id = std::move(*id);
    }
    VK_LOG_INFO("🆔 设备唯一标识符 (Hardware UUID): {}", device_id);

    AppState s;
    // Nothing else can hold the new lock yet; holding it keeps the start-up
    // load and its clean-up of killed saves' leftovers out of any save's way.
    std::optional<async::Mutex<>::Guard> write_lock = s.config->write_lock->try_lock();
    // Without a start-up source there is no loaded record and the status is ready, so the defaults
    // are used and the configuration counts as ready.
    auto [loaded, status] = sources.startup_config ? sources.startup_config()
                                                   : std::pair{std::optional<config::AppConfig>{},
                                                               config::ConfigStartupStatus::ready()};
    // Released right after the load, before any other part is filled.
    write_lock.reset();
    // A configuration that needs recovery leaves the state on the defaults;
    // the status keeps saying so until the process restarts.
    const config::AppConfig config = loaded ? std::move(*loaded) : config::AppConfig::default_record();

    *s.config->startup_status.lock_ignoring_poison() = status;

    auth::SessionTokens tokens;
    // Tokens are read only for a loaded, ready configuration with a token source; otherwise both
    // tokens stay empty.
    if (loaded && status.is_ready() && sources.session_tokens) tokens = sources.session_tokens(config);
    *s.auth->access_token.lock_ignoring_poison() = std::move(tokens.access_token);
    *s.auth->refresh_token.lock_ignoring_poison() = std::move(tokens.refresh_token);
    *s.auth->user.lock_ignoring_poison() = config.user_info;

    *s.platform->platform_url.lock_ignoring_poison() = config.platform_url;
    *s.platform->device_id.lock_ignoring_poison() = std::move(device_id);

    *s.user_settings->processing.lock_ignoring_poison() = ProcessingSettings::from_config(config, 0);
    *s.user_settings->input_mode.lock_ignoring_poison() = config.input_mode;
    {
        auto dictionary = s.user_settings->dictionary.lock_ignoring_poison();
        dictionary->words = sources.dictionary_words ? sources.dictionary_words() : std::vector<std::string>{};
        // Revision 0 matches the processing settings' start, since revisions are not persisted.
        dictionary->revision = 0;
    }
    *s.user_settings->keyboard.lock_ignoring_poison() = config.ai_keyboard;

    // Stores the setting bit when enter stops recording, and 0 otherwise.
    s.hotkeys->enter_action_policy->store(config.enter_stops_recording ? hotkey_engine::ENTER_POLICY_SETTING_BIT : 0);
    // Both parts share one policy cell, so a store through either one is seen by the other.
    s.runtime->enter_action_policy = s.hotkeys->enter_action_policy;
    if (sources.firmware_update) {
        sources.firmware_update(*s.firmware_update);
    } else {
        // Without a source, the build's catalog is used with no cached candidate.
        s.firmware_update->load_initial(firmware_update::build_catalog_config(), std::nullopt);
    }
    return s;
}

bool AppState::is_config_ready() const {
    auto status = config->startup_status.lock();
    // A lock that cannot be taken (the header says poisoned) answers false rather than a stale
    // status.
    return status && (*status)->is_ready();
}

KeyboardDeviceIoAdmission AppState::keyboard_device_io_admission() const {
    // Copies the three shared handles, so the admission reaches the same parts as this state.
    return KeyboardDeviceIoAdmission{device_io, firmware_update, firmware_recovery};
}

}  // namespace vk::state
