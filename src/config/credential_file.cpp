/*
 * Keeps one keyboard link key and epoch per user in a small JSON file and reconciles each loaded
 * configuration with it. Under an exclusive lock on a separate file, reconciliation reads the
 * credential and refuses a newer schema outright. Otherwise it either notes that a valid file
 * differs from the configuration, or it seeds a missing or invalid file from the configuration.
 * The lock is released before any adopted values are written back to the configuration file, and
 * those values are rolled back in memory if that write fails. One record description drives both
 * the pretty writer and the reader.
 */
#include "config/credential_file.hpp"

#include "base/fs/lock.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace vk::config {

// The field order here is the order written and the position each value takes in the array form.
inline auto describe(json::tag<SharedDeviceCredential>) {
    using C = SharedDeviceCredential;
    return json::record<C>("SharedDeviceCredential", json::field("schema_version", &C::schema_version),
                           json::field("speaker_sync_key", &C::speaker_sync_key),
                           json::field("speaker_sync_key_epoch", &C::speaker_sync_key_epoch));
}

namespace {

// Joins a path with a file-system error text for use in config errors.
std::string fs_text(const fs::Path& path, const fs::Error& e) { return fmt::format("{}: {}", path.string(), e.text); }

// A file that declares a schema above ours belongs to a newer version of the
// program, whatever else it holds: it is refused before the record is read,
// so that a changed format is not taken for damage and overwritten.
std::optional<std::uint64_t> newer_schema(const json::Value& value) {
    const json::Value* version = nullptr;
    if (value.is_object()) {
        version = value.find("schema_version");
    } else if (const json::Array* array = value.if_array(); array != nullptr && !array->empty()) {
        // The array form follows field order, so its first value is the schema version.
        version = &array->front();
    }
    if (version == nullptr) return std::nullopt;
    const json::Number* number = version->if_number();
    if (number == nullptr) return std::nullopt;
    std::optional<std::uint64_t> v = number->as_u64();
    // Only a number that fits an unsigned 64-bit value counts. A file holding [2], or schema 2
    // with fields of any type, is refused, while a string "2" or schema 0 falls through to the
    // invalid path.
    if (v && *v > CREDENTIAL_SCHEMA_VERSION) return v;
    return std::nullopt;
}

// missing means no file; valid means parsed with the current schema and valid values; invalid
// means anything else that was read.
enum class FileState { missing, valid, invalid };

}  // namespace

bool is_valid_speaker_sync_key(std::string_view key) {
    return key.size() == 64 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_valid_credential(const SharedDeviceCredential& credential) {
    return credential.schema_version == CREDENTIAL_SCHEMA_VERSION &&
           is_valid_speaker_sync_key(credential.speaker_sync_key) && credential.speaker_sync_key_epoch != 0;
}

Result<SharedDeviceCredential> read_shared_device_credential(const json::Value& value) {
    return json::read<SharedDeviceCredential>(value);
}

std::string write_shared_device_credential(const SharedDeviceCredential& credential) {
    return json::write_pretty(credential);
}

std::optional<fs::Path> shared_device_credential_path() {
    platform::UserFolders& folders = platform::user_folders();
    // The home folder is checked even though the path is built from the application-data folder.
    if (folders.home().empty()) return std::nullopt;
    return folders.app_data_dir() / CREDENTIAL_FILE_NAME;
}

Result<void> reconcile_shared_device_credential(const fs::Path& config_path, LoadedConfig& loaded) {
    std::optional<fs::Path> credential_path = shared_device_credential_path();
    if (!credential_path) return fail(config_error("无法定位当前用户的数据目录"));
    return reconcile_shared_device_credential_at(*credential_path, config_path, loaded);
}

Result<void> reconcile_shared_device_credential_at(const fs::Path& credential_path, const fs::Path& config_path,
                                                   LoadedConfig& loaded) {
    AiKeyboardConfig& keyboard = loaded.config.ai_keyboard;
    // Checked before any folder or file is touched, so a configuration without a usable key never
    // creates the credential folder.
    if (!is_valid_speaker_sync_key(keyboard.speaker_sync_key) || keyboard.speaker_sync_key_epoch == 0)
        return fail(config_error("当前配置没有可用于建立共享设备身份的有效认证凭据"));

    const std::optional<fs::Path> folder = fs::parent_directory(credential_path);
    if (!folder) return fail(config_error(fmt::format("共享设备凭据路径缺少父目录: {}", credential_path.string())));
    if (fs::Result<void> r = fs::create_directories(*folder); !r) return fail(config_error(fs_text(*folder, r.error())));

    const fs::Path lock_path = *folder / CREDENTIAL_LOCK_FILE_NAME;
    // The lock lives in its own file beside the credential, so the credential can be replaced by
    // an atomic write while the lock file stays in place.
    fs::Result<fs::LockFile> lock_file = fs::LockFile::open(lock_path);
    if (!lock_file) return fail(config_error(fs_text(lock_path, lock_file.error())));
    // Waits as long as another process reconciles; the guard releases on every return.
    fs::Result<fs::FileLockGuard> lock = lock_file->lock();
    if (!lock) return fail(config_error(fs_text(lock_path, lock.error())));

    FileState state = FileState::missing;
    SharedDeviceCredential found;
    if (fs::Result<std::string> bytes = fs::read_regular_file(credential_path, CREDENTIAL_FILE_MAX_BYTES); bytes) {
        // Once bytes were read, the file counts as invalid until a record parses and validates, so
        // empty text, bad JSON or a wrong type all lead to reseeding.
        state = FileState::invalid;
        if (Result<json::Value> value = json::parse(*bytes)) {
            // Returning here leaves both files and the configuration as they were.
            if (std::optional<std::uint64_t> newer = newer_schema(*value))
                return fail(config_error(fmt::format("共享设备凭据 schema {} 高于当前支持版本 {}，拒绝覆盖", *newer,
                                                     CREDENTIAL_SCHEMA_VERSION)));
            if (Result<SharedDeviceCredential> record = read_shared_device_credential(*value);
                record && is_valid_credential(*record)) {
                found = std::move(*record);
                state = FileState::valid;
            }
        }
        if (state == FileState::invalid)
            VK_LOG_WARN("共享设备凭据无效，将从当前配置恢复: {}", credential_path.string());
    } else if (!bytes.error().is(fs::ErrorKind::not_found)) {
        return fail(config_error(fs_text(credential_path, bytes.error())));
    }

    bool adopt = false;
    Result<void> outcome;
    if (state == FileState::valid) {
        // A valid file that equals the configuration leads to no write at all.
        adopt = keyboard.speaker_sync_key != found.speaker_sync_key ||
                keyboard.speaker_sync_key_epoch != found.speaker_sync_key_epoch;
    } else {
        const SharedDeviceCredential seed{CREDENTIAL_SCHEMA_VERSION, keyboard.speaker_sync_key,
                                          keyboard.speaker_sync_key_epoch};
        // The seed is written while the lock is held. A second process waiting on the lock
        // therefore reads it as valid and adopts it instead of seeding its own key.
        outcome = write_file_atomically(credential_path, write_shared_device_credential(seed));
        if (outcome) VK_LOG_INFO("已建立正式版与开发版共用的键盘设备认证身份: {}", credential_path.string());
    }

    // The credential lock is never held while "config.json" is written.
    fs::Result<void> released = lock->unlock();
    // A failed seed write is reported ahead of an unlock failure.
    VK_TRY(outcome);
    if (!released) return fail(config_error(fs_text(lock_path, released.error())));

    if (!adopt) return {};
    // The old values are kept so the configuration can be restored if the write-back fails.
    std::string previous_key = std::exchange(keyboard.speaker_sync_key, std::move(found.speaker_sync_key));
    const std::uint16_t previous_epoch = std::exchange(keyboard.speaker_sync_key_epoch, found.speaker_sync_key_epoch);
    Result<WriteBackOutcome> written = write_back_config(config_path, loaded);
    if (!written) {
        keyboard.speaker_sync_key = std::move(previous_key);
        keyboard.speaker_sync_key_epoch = previous_epoch;
        return fail(std::move(written).error());
    }
    // The log line appears only when the write-back reports that it wrote the file.
    if (*written == WriteBackOutcome::written)
        VK_LOG_INFO("当前运行配置已采用共享键盘设备认证身份: {}", config_path.string());
    return {};
}

}  // namespace vk::config
