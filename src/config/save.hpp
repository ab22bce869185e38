#pragma once
// Saving "config.json" and the file primitives of the configuration files:
// where the data folder is, the schema guard that refuses to overwrite a file
// written by a newer version, the keychain step for the keyboard's Wi-Fi
// password, atomic and durable replacement, and the no-overwrite install and
// restore that the recovery builds on.
//
// Every write of "config.json" in this process is serialised by one file
// mutex held inside these calls: a save, a write-back of the loader or of the
// credential reconciliation, and the no-overwrite install and restore. A
// write-back re-reads the file under that mutex and is skipped when the file
// changed since the record was read, so an older record never replaces a newer
// file. All calls block; run them off the main thread.

#include "base/fs/fs.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::config {

// Code of every configuration error (vk::Error::code); the text carries the
// product's message followed by the inner error's text.
inline constexpr std::string_view CONFIG_ERROR = "config";
[[nodiscard]] vk::Error config_error(std::string text);

inline constexpr std::string_view DATA_DIR_NAME = ".vellum-key";
inline constexpr std::string_view CONFIG_FILE_NAME = "config.json";
// Prefix of the temporary file of every atomic write of this module, followed
// by six random letters and digits.
inline constexpr std::string_view ATOMIC_TEMP_PREFIX = ".config.json.";
inline constexpr std::size_t ATOMIC_TEMP_RANDOM_CHARS = 6;
// The largest "config.json" (and recovery backup) the program reads back; a
// larger file is refused like an unreadable one.
inline constexpr std::size_t CONFIG_FILE_MAX_BYTES = 16u * 1024u * 1024u;

// The keychain item of the keyboard's Wi-Fi password (generic password).
// The account's session tokens are items of the account subsystem; this module
// never writes or deletes them.
inline constexpr std::string_view KEYCHAIN_SERVICE = "Vellumkey";
inline constexpr std::string_view WIFI_PASSWORD_KEYCHAIN_ACCOUNT = "ai_keyboard.wifi_password";

// ".vellum-key" in the home folder of the platform layer; "./.vellum-key" (the
// process's current folder) when there is no home folder. Not created here.
[[nodiscard]] fs::Path get_app_data_dir();
// "config.json" in the data folder.
[[nodiscard]] fs::Path config_file_path();

// Whether a record's Wi-Fi password is its real value. A load whose keychain
// read failed leaves it unknown: the record then holds "" and a save must not
// take that "" for a cleared password.
enum class SecretState : std::uint8_t { known, unknown };

// The file a record was read from, for a write-back that must not replace a
// newer file: its bytes when read, none when it did not exist.
struct FileBasis {
    std::optional<std::string> bytes;
    [[nodiscard]] bool operator==(const FileBasis&) const = default;
};

// Saves to "config.json" of the data folder (save_config_to_path).
Result<void> save_config(const AppConfig& config);
// Under the file mutex: schema guard (refuses a file of schema version above
// 1), keychain step (the Wi-Fi password: set when not empty, deleted when
// empty and known, left alone when unknown), the file's bytes, atomic write,
// then the info line "💾 配置已保存: " + the summary. A failure before the
// rename leaves the file as it was.
Result<void> save_config_to_path(const fs::Path& path, const AppConfig& config,
                                 SecretState wifi_password = SecretState::known);

// A record as a load produced it, with what a later write-back of it needs.
struct LoadedConfig {
    AppConfig config;
    SecretState wifi_password = SecretState::known;
    FileBasis basis;
};

enum class WriteBackOutcome : std::uint8_t {
    written,
    skipped_changed,  // the file is no longer the one the record came from
};
// A save of a loaded record, done only when the file still is its basis
// (re-read under the file mutex); otherwise nothing is written and the record
// stays as it is in memory. After a write the basis is the written bytes.
Result<WriteBackOutcome> write_back_config(const fs::Path& path, LoadedConfig& loaded);

// Durable replacement of one file: an exclusive 0600 temporary file
// ATOMIC_TEMP_PREFIX + six random characters in the same folder (created with
// its ancestors if missing), all bytes written and flushed, renamed over the
// path, flushed again under its new name, the folder flushed. A failure before
// the rename removes the temporary file and leaves the old file untouched; a
// failed flush after it is reported although the new file is in place.
Result<void> write_file_atomically(const fs::Path& path, std::string_view bytes);

// A temporary file younger than this may belong to a save still running.
inline constexpr std::chrono::minutes STALE_TEMP_MIN_AGE{1};
// Removes from `folder` the temporary files of write_file_atomically that a
// killed save left behind (ATOMIC_TEMP_PREFIX + six letters and digits, regular
// files last modified more than STALE_TEMP_MIN_AGE before `now_unix_ns`).
// Under the file mutex; a failure is logged and the rest still removed.
// Answers how many were removed.
std::size_t remove_stale_temp_files(const fs::Path& folder, std::int64_t now_unix_ns);

// Moves an already written and flushed temporary file to `target` only if
// `target` does not exist (exclusive rename, or link and unlink where the file
// system lacks it), then flushes the file and the folder. Never replaces the
// target; on failure the temporary file is left for the caller.
Result<void> persist_prepared_noclobber(const fs::Path& prepared, const fs::Path& target);
// Makes `target` a second name (hard link) of `backup` only if `target` does
// not exist, then flushes it and its folder. The backup stays.
Result<void> restore_backup_noclobber(const fs::Path& backup, const fs::Path& target);

// Opens the file or folder read-only and flushes it to stable storage.
Result<void> sync_file_at_path(const fs::Path& path);

// The user settings back to their defaults, in place (the settings reset). The
// account, onboarding, platform address, schema version and streaming switch
// stay; the keyboard gets a new record but keeps a valid link key and its epoch.
void reset_user_settings(AppConfig& config);

// The line loads and saves log: fourteen name=value pairs, never a token, a
// password, the link key or an e-mail address.
[[nodiscard]] std::string log_config_summary(const AppConfig& config);

}  // namespace vk::config
