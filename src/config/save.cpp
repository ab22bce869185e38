/*
 * Saves "config.json" and provides the file primitives that loading and recovery use. A save or a
 * write-back takes the process-wide file mutex, reads the current file, and save_locked then runs
 * the schema guard, serialises the record without the Wi-Fi password, checks that the bytes read
 * back, updates the keychain and replaces the file atomically. Fault checkpoints between the steps
 * turn a checkpoint failure into a save interrupted at that step. The no-overwrite install and
 * restore and the cleanup of stale temporary files take the same mutex. Every error is a
 * config_error: code CONFIG_ERROR with a product text.
 */
#include "config/save.hpp"

#include "base/fs/fault.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "config/correction_mode.hpp"
#include "config/credential_file.hpp"
#include "config/save_messages.hpp"
#include "platform/keychain.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vk::config {

namespace {

// The procedure under which step_done reports each checkpoint.
constexpr std::string_view SAVE_PROCEDURE = "save_config";

// One lock for every write of "config.json" in this process. Poison is
// ignored: the file is only ever replaced by a rename, so a writer that failed
// half-way cannot have left it half-written.
sync::Mutex<>& config_file_mutex() {
    // A function-local static, built on first use under C++'s thread-safe initialisation, so every
    // caller shares one mutex.
    static sync::Mutex<> mutex;
    return mutex;
}

std::string fs_error_text(const fs::Error& e) {
    // A step name is kept in front of the text, giving "step: text"; without one only the text is
    // reported.
    if (e.step.empty()) return e.text;
    return fmt::format("{}: {}", e.step, e.text);
}

vk::Error missing_parent(const fs::Path& path) {
    return config_error(fmt::format(PARENT_MISSING, path.string()));
}

// The file as it is now: its bytes, or none when it does not exist.
Result<std::optional<std::string>> read_existing(const fs::Path& path) {
    // Not found answers an empty optional, which write_back_config compares with a basis of none;
    // any other read error fails the save before anything is written.
    fs::Result<std::string> bytes = fs::read_regular_file(path, CONFIG_FILE_MAX_BYTES);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().is(fs::ErrorKind::not_found)) return std::optional<std::string>();
    return fail(config_error(fmt::format(READ_EXISTING_FAILED, path.string(), bytes.error().text)));
}

// A file that declares a schema version above the supported one was written by
// a newer version of the program and must survive. Anything else, text that is
// not JSON included, may be replaced.
Result<void> schema_guard(const std::optional<std::string>& existing) {
    // No file, text that is not JSON, no version field or a version that is not a number all let
    // the save go on.
    if (!existing) return {};
    Result<json::Value> value = json::parse(*existing);
    if (!value) return {};
    const json::Value* version = value->find("config_schema_version");
    if (version == nullptr) return {};
    const json::Number* number = version->if_number();
    if (number == nullptr) return {};
    std::string found;
    if (std::optional<std::uint64_t> v = number->as_u64()) {
        // A version equal to or below the supported one passes; only a higher one is refused, e.g.
        // 2 is reported as "2".
        if (*v <= CONFIG_SCHEMA_VERSION) return {};
        found = std::to_string(*v);
    } else {
        // An integer too large for 64 bits is still a version above 1.
        const std::string_view text = number->text();
        // Only a text of digits alone counts as a version here, so a text with a sign, point or
        // exponent lets the save go on.
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {};
        found = std::string(text);
    }
    return fail(config_error(fmt::format(SCHEMA_TOO_NEW, found,
                                         CONFIG_SCHEMA_VERSION)));
}

// Keeps the Wi-Fi password out of the file's text. An unknown password (the
// load could not read the keychain) leaves the item alone: deleting it would
// lose the password because of a passing keychain error.
Result<void> keychain_step(const AppConfig& config, SecretState wifi_password) {
    const std::string& password = config.ai_keyboard.wifi_password;
    platform::Keychain& keychain = platform::keychain();
    if (!password.empty()) {
        auto set = keychain.set_generic_password(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT, password);
        if (!set) return fail(config_error(fmt::format(KEYCHAIN_SAVE_FAILED, set.error().message)));
        return {};
    }
    if (wifi_password == SecretState::unknown) return {};
    auto removed = keychain.delete_generic_password(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT);
    // An item that is already absent counts as deleted, so clearing the password twice succeeds.
    if (!removed && removed.error().kind != platform::KeychainErrorKind::not_found)
        return fail(config_error(fmt::format(KEYCHAIN_DELETE_FAILED, removed.error().message)));
    return {};
}

// What the loader would refuse is never written: a save that succeeds always
// reads back, and the file keeps its last readable version otherwise.
Result<void> readable_back(const std::string& bytes) {
    // Mirrors the read limit of read_existing: a file above CONFIG_FILE_MAX_BYTES could not be
    // read back.
    if (bytes.size() > CONFIG_FILE_MAX_BYTES)
        return fail(config_error(fmt::format(TOO_LARGE_TO_READ_BACK, bytes.size(), CONFIG_FILE_MAX_BYTES)));
    Result<json::Value> raw = json::parse(bytes);
    if (!raw) return fail(config_error(fmt::format(UNREADABLE_AFTER_SAVE, raw.error().text)));
    // The bytes must pass read_config as well as parse, so a record that is valid JSON but not a
    // valid record is refused too.
    if (Result<AppConfig> record = read_config(*raw); !record)
        return fail(config_error(fmt::format(UNREADABLE_AFTER_SAVE, record.error().text)));
    return {};
}

Result<void> step_done(std::string_view step) {
    if (fs::Result<void> r = fs::fault::checkpoint(SAVE_PROCEDURE, step); !r)
        return fail(config_error(fmt::format(SAVE_INTERRUPTED, step, r.error().text)));
    return {};
}

// The save proper; the caller holds the file mutex and has read the file.
// Answers the bytes written.
Result<std::string> save_locked(const fs::Path& path, const AppConfig& config, SecretState wifi_password,
                                const std::optional<std::string>& existing) {
    // A newer file stops the save first, with the file and the keychain both untouched.
    VK_TRY(schema_guard(existing));
    VK_TRY(step_done("schema_guard"));
    // The file never holds the password itself, whatever the record's writer
    // does with it. Made before the keychain step, so a refused record changes
    // nothing.
    Result<std::string> bytes;
    // The record is copied only when it holds a password to strip.
    if (config.ai_keyboard.wifi_password.empty()) {
        bytes = write_config_pretty(config);
    } else {
        AppConfig on_disk = config;
        on_disk.ai_keyboard.wifi_password.clear();
        bytes = write_config_pretty(on_disk);
    }
    if (!bytes) return fail(config_error(fmt::format(SERIALISE_FAILED, bytes.error().text)));
    // Checked before the keychain step, so bytes that would not read back leave the keychain as it
    // was.
    VK_TRY(readable_back(*bytes));
    VK_TRY(keychain_step(config, wifi_password));
    VK_TRY(step_done("keychain"));
    VK_TRY(step_done("serialise"));
    VK_TRY(write_file_atomically(path, *bytes));
    // The summary is built only when info lines are kept.
    if (log::enabled(log::Level::info)) VK_LOG_INFO(LOG_SAVED, log_config_summary(config));
    // Answered so that write_back_config can keep the written bytes as the record's new basis.
    return bytes;
}

}  // namespace

vk::Error config_error(std::string text) { return vk::Error{std::string(CONFIG_ERROR), std::move(text)}; }

fs::Path get_app_data_dir() {
    fs::Path home = platform::user_folders().home();
    // Without a home folder the data folder is relative to the process's current folder.
    if (home.empty()) home = ".";
    return home / DATA_DIR_NAME;
}

fs::Path config_file_path() { return get_app_data_dir() / CONFIG_FILE_NAME; }

Result<void> save_config(const AppConfig& config) { return save_config_to_path(config_file_path(), config); }

Result<void> save_config_to_path(const fs::Path& path, const AppConfig& config, SecretState wifi_password) {
    // Locked before the read, so no other locked write of this process runs between reading the
    // file and replacing it.
    auto guard = config_file_mutex().lock_ignoring_poison();
    std::optional<std::string> existing = VK_TRY(read_existing(path));
    VK_TRY(save_locked(path, config, wifi_password, existing));
    return {};
}

Result<WriteBackOutcome> write_back_config(const fs::Path& path, LoadedConfig& loaded) {
    auto guard = config_file_mutex().lock_ignoring_poison();
    std::optional<std::string> existing = VK_TRY(read_existing(path));
    // Both empty optionals mean the file was missing then and still is; a record loaded from a
    // missing file is skipped once another writer created the file.
    if (existing != loaded.basis.bytes) {
        VK_LOG_INFO(LOG_NEWER_ON_DISK, path.string());
        return WriteBackOutcome::skipped_changed;
    }
    // The basis moves to the new bytes only after the write succeeded; on an error it keeps the
    // old ones.
    loaded.basis.bytes = VK_TRY(save_locked(path, loaded.config, loaded.wifi_password, existing));
    return WriteBackOutcome::written;
}

Result<void> write_file_atomically(const fs::Path& path, std::string_view bytes) {
    const std::optional<fs::Path> folder = fs::parent_directory(path);
    // A path without a parent folder is refused before anything is created.
    if (!folder) return fail(missing_parent(path));
    // The folders hold the account, the history and the logs: a missing one is
    // made for the owner alone (an existing one keeps its mode).
    if (fs::Result<void> r = fs::create_directories(*folder, 0700); !r)
        return fail(config_error(fmt::format(ATOMIC_WRITE_FAILED, path.string(), fs_error_text(r.error()))));
    fs::AtomicWriteOptions options;
    // The prefix and the six characters match is_temp_name, so remove_stale_temp_files can find a
    // killed write's leftovers.
    options.temp_prefix = std::string(ATOMIC_TEMP_PREFIX);
    options.random_chars = ATOMIC_TEMP_RANDOM_CHARS;
    options.mode = 0600;
    options.create_parent = true;
    options.sync_after_rename = true;
    if (fs::Result<void> r = fs::atomic_write(path, bytes, options); !r)
        return fail(config_error(fmt::format(ATOMIC_WRITE_FAILED, path.string(), fs_error_text(r.error()))));
    return {};
}

namespace {

bool is_temp_name(std::string_view name) {
    // The length must be exact: ".config.json.a1B2c3" qualifies, ".config.json.tmp" does not.
    if (!name.starts_with(ATOMIC_TEMP_PREFIX) || name.size() != ATOMIC_TEMP_PREFIX.size() + ATOMIC_TEMP_RANDOM_CHARS)
        return false;
    // Only ASCII letters and digits may follow the prefix.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(ATOMIC_TEMP_PREFIX.size()), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::Path& folder, std::int64_t now_unix_ns) {
    // Holding the mutex keeps a temporary file of a save running in this process from being
    // removed while it is written.
    auto guard = config_file_mutex().lock_ignoring_poison();
    fs::Result<std::vector<fs::DirEntry>> entries = fs::list_directory(folder);
    if (!entries) {
        // A missing folder holds nothing to clean and is not logged.
        if (!entries.error().is(fs::ErrorKind::not_found))
            VK_LOG_WARN(LOG_TEMP_CLEANUP_FAILED, folder.string(), entries.error().text);
        return 0;
    }
    // One minute, that is 60,000,000,000 nanoseconds.
    const std::int64_t min_age_ns = std::chrono::nanoseconds(STALE_TEMP_MIN_AGE).count();
    std::size_t removed = 0;
    for (const fs::DirEntry& entry : *entries) {
        if (entry.type != fs::FileType::regular || !is_temp_name(entry.name)) continue;
        fs::Result<fs::Metadata> meta = fs::symlink_metadata(entry.path);
        // Re-checked without following links, so a symbolic link with a temporary name is skipped;
        // a file modified exactly one minute before now stays, since the age must exceed the
        // minimum.
        if (!meta || meta->type != fs::FileType::regular || now_unix_ns - meta->modified_unix_ns <= min_age_ns) continue;
        // False means the file was already gone; only a file this call removed is counted.
        if (fs::Result<bool> r = fs::remove_file_if_present(entry.path); !r) {
            VK_LOG_WARN(LOG_TEMP_CLEANUP_FAILED, entry.path.string(), r.error().text);
        } else if (*r) {
            ++removed;
        }
    }
    if (removed > 0) VK_LOG_INFO(LOG_TEMP_CLEANED, folder.string(), removed);
    return removed;
}

Result<void> persist_prepared_noclobber(const fs::Path& prepared, const fs::Path& target) {
    const std::optional<fs::Path> folder = fs::parent_directory(target);
    if (!folder) return fail(missing_parent(target));
    // The parent is checked before locking, so a bad target never waits for the mutex.
    auto guard = config_file_mutex().lock_ignoring_poison();
    // Fails when the target exists, which leaves the prepared file where it was for the caller.
    if (fs::Result<void> r = fs::rename_noreplace(prepared, target); !r)
        return fail(config_error(fmt::format(INSTALL_NO_REPLACE_FAILED, prepared.string(), target.string(),
                                             fs_error_text(r.error()))));
    // The file first, then the folder, so both its contents and its new name reach stable storage.
    VK_TRY(sync_file_at_path(target));
    return sync_file_at_path(*folder);
}

Result<void> restore_backup_noclobber(const fs::Path& backup, const fs::Path& target) {
    const std::optional<fs::Path> folder = fs::parent_directory(target);
    if (!folder) return fail(missing_parent(target));
    auto guard = config_file_mutex().lock_ignoring_poison();
    // Fails when the target exists; on success target and backup are one file, with the same
    // inode.
    if (fs::Result<void> r = fs::hard_link(backup, target); !r)
        return fail(config_error(fmt::format(RESTORE_NO_REPLACE_FAILED, backup.string(), target.string(),
                                             fs_error_text(r.error()))));
    VK_TRY(sync_file_at_path(target));
    return sync_file_at_path(*folder);
}

Result<void> sync_file_at_path(const fs::Path& path) {
    if (fs::Result<void> r = fs::sync_path(path); !r)
        return fail(config_error(fmt::format(SYNC_FAILED, path.string(), fs_error_text(r.error()))));
    return {};
}

void reset_user_settings(AppConfig& config) {
    config.correction_mode = default_correction_mode();
    config.custom_style_description.clear();
    config.overlay_position = OverlayPosition::Bottom;
    config.overlay_anchor_mode = OverlayAnchorMode::Fixed;
    config.input_mode = InputMode::Auto;
    config.unified_hotkey = default_unified_hotkey();
    config.enter_hotkey = default_enter_hotkey();
    config.edit_hotkey = default_edit_hotkey();
    config.paste_last_hotkey.clear();
    config.history_hotkey.clear();
    config.overlay_enabled = true;
    config.overlay_live_preview = true;
    config.overlay_opacity = DEFAULT_OVERLAY_OPACITY;
    config.enter_stops_recording = true;
    config.post_process.remove_voice_terminal_period = false;
    config.max_recording_duration_secs = DEFAULT_MAX_RECORDING_DURATION_SECS;
    config.computer_microphone_device_id.reset();
    config.computer_microphone_device_name.reset();
    config.hotkey_mode = HotkeyMode::Toggle;

    // The keyboard stays paired: a valid link key and its generation survive.
    AiKeyboardConfig keyboard = default_ai_keyboard_config();
    // The key is kept only when it is valid and its epoch is not 0; otherwise the keyboard gets
    // the default record whole.
    if (is_valid_speaker_sync_key(config.ai_keyboard.speaker_sync_key) && config.ai_keyboard.speaker_sync_key_epoch != 0) {
        keyboard.speaker_sync_key = std::move(config.ai_keyboard.speaker_sync_key);
        keyboard.speaker_sync_key_epoch = config.ai_keyboard.speaker_sync_key_epoch;
    }
    // Replaces the whole keyboard record, so the moved-from key left in the old one is discarded.
    config.ai_keyboard = std::move(keyboard);

    config.speaker_boot_sound.enabled_source = SpeakerBootSoundSource::default_source();
    config.speaker_boot_sound.opening_source = SpeakerBootSoundSource::default_source();
    config.speaker_boot_sound.sound_enabled = true;
    config.legacy_webview_settings_migration_completed = true;
}

std::string log_config_summary(const AppConfig& config) {
    // Counts the keys of the first profile only; no profiles count as 0.
    const std::size_t keys = config.ai_keyboard.profiles.empty() ? 0 : config.ai_keyboard.profiles.front().keys.size();
    // Tokens, login and microphone appear only as presence flags or "explicit"/"system_default",
    // never as their values.
    return fmt::format(
        "token_present={}, refresh_token_present={}, user_info_present={}, remembered_login_present={}, "
        "remember_login_password={}, platform_url='{}', input_mode={}, hotkey_mode={}, "
        "max_recording_duration_secs={}, computer_microphone_selection={}, onboarding_completed={}, "
        "ai_keyboard_enabled={}, ai_keyboard_device='{}', ai_keyboard_keys={}",
        config.jwt_token.has_value(), config.refresh_token.has_value(), config.user_info.has_value(),
        config.remembered_login_email.has_value(), config.remember_login_password, config.platform_url,
        text_injection::input_mode_name(config.input_mode), hotkey_mode_name(config.hotkey_mode),
        config.max_recording_duration_secs,
        config.computer_microphone_device_id ? "explicit" : "system_default", config.onboarding_completed,
        config.ai_keyboard.enabled, config.ai_keyboard.device_name, keys);
}

}  // namespace vk::config
