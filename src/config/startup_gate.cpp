/*
 * Decides at start-up whether the configuration file can be used, and turns each problem into a
 * ConfigStartupStatus instead of an error. classify checks the bytes in stages: JSON first, then
 * the declared schema version, then the full record. It stops at the first failure and records
 * which stage failed, so the loader can pick its log line. load_startup_config_from_path runs the
 * migrating load and the credential reconciliation only when the bytes pass or the file is
 * missing. probe_config_startup_status_at repeats the classification without writing, then tests
 * that a file can be created in the target folder.
 */
#include "config/startup_gate.hpp"

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "config/credential_file.hpp"
#include "config/load.hpp"
#include "config/save.hpp"

#include <fmt/core.h>

namespace vk::config {

namespace {

// A classification and, when it failed, the text that explains it.
struct Classified {
    ConfigStartupStatus status;
    // The stage that failed. The loader logs json and record failures at error level, but returns
    // schema failures without an error line.
    enum class Failure { none, json, schema, record } failure = Failure::none;
    std::string detail;
};

Classified classify(std::string_view bytes) {
    Result<json::Value> raw = json::parse(bytes);
    if (!raw)
        return {ConfigStartupStatus::recovery_required(ConfigRecoveryReason::InvalidConfig), Classified::Failure::json,
                raw.error().text};
    // The version is read before the full record, so a file from a newer schema is reported as
    // FutureSchema with its number rather than as an invalid current record.
    Result<std::uint32_t> version = declared_schema_version(*raw);
    if (!version)
        return {ConfigStartupStatus::recovery_required(ConfigRecoveryReason::InvalidConfig),
                Classified::Failure::schema, version.error().text};
    // Example: a declared 7 against a supported 1 yields FutureSchema carrying 7. Declared
    // versions at or below the supported one fall through to read_config.
    if (*version > CONFIG_SCHEMA_VERSION)
        return {ConfigStartupStatus::recovery_required(ConfigRecoveryReason::FutureSchema, *version),
                Classified::Failure::schema, {}};
    // Only success matters here; the record itself is discarded, and a successful load reads the
    // file again through the migrating loader.
    if (Result<AppConfig> record = read_config(*raw); !record)
        return {ConfigStartupStatus::recovery_required(ConfigRecoveryReason::InvalidConfig),
                Classified::Failure::record, record.error().text};
    return {ConfigStartupStatus::ready(), Classified::Failure::none, {}};
}

ConfigStartupStatus storage_unavailable() {
    return ConfigStartupStatus::recovery_required(ConfigRecoveryReason::StorageUnavailable);
}

// The folder a new file would go into: the file's folder, or where that
// folder does not exist yet, the nearest folder above it that does (the next
// start creates the rest there).
std::optional<fs::Path> folder_to_probe(const fs::Path& path) {
    std::optional<fs::Path> folder = fs::parent_directory(path);
    while (folder) {
        fs::Result<fs::Metadata> meta = fs::metadata(*folder);
        // Any metadata error other than not_found, such as a permission error, ends the walk on
        // this folder, so the write check later reports the problem there.
        if (meta || !meta.error().is(fs::ErrorKind::not_found)) return folder;
        std::optional<fs::Path> above = fs::parent_directory(*folder);
        // A parent equal to the folder itself means the top was reached. Breaking here prevents an
        // endless loop and returns that top folder.
        if (above == folder) break;
        folder = std::move(above);
    }
    // nullopt when the path has no parent at all; the caller treats that as storage unavailable.
    return folder;
}

// Creates and removes an empty file: a folder in which nothing can be created
// would fail every later save.
Result<void, std::string> check_reversible_write(const fs::Path& folder) {
    // Mode 0600 and a random suffix after STARTUP_PROBE_PREFIX keep the probe private and avoid
    // clashing with an existing name.
    fs::Result<fs::TempFile> probe = fs::create_temp_file(folder, STARTUP_PROBE_PREFIX, ATOMIC_TEMP_RANDOM_CHARS, 0600);
    if (!probe) return fail(probe.error().text);
    // The close result is kept but checked only after removal, so a failed close still leaves no
    // probe file behind; a removal error is reported ahead of a close error.
    fs::Result<void> closed = probe->file.close();
    fs::Result<void> removed = fs::remove_file(probe->path);
    if (!removed) return fail(removed.error().text);
    if (!closed) return fail(closed.error().text);
    return {};
}

}  // namespace

ConfigStartupStatus config_startup_status_from_bytes(std::string_view bytes) { return classify(bytes).status; }

void remove_stale_config_temp_files() {
    // One timestamp serves both sweeps, so both folders judge file age against the same moment.
    const std::int64_t now = time::system_clock().wall_ns();
    remove_stale_temp_files(get_app_data_dir(), now);
    // When there is no shared credential path, or it has no parent, only the data folder is swept.
    if (const std::optional<fs::Path> credential = shared_device_credential_path()) {
        if (const std::optional<fs::Path> folder = fs::parent_directory(*credential))
            remove_stale_temp_files(*folder, now);
    }
}

std::pair<std::optional<AppConfig>, ConfigStartupStatus> load_startup_config() {
    return load_startup_config_from_path(config_file_path());
}

std::pair<std::optional<AppConfig>, ConfigStartupStatus> load_startup_config_from_path(const fs::Path& path) {
    const std::string shown = path.string();
    // A missing file skips classification and goes on to the load, which creates it. Any other
    // read failure, including a non-regular file or one over CONFIG_FILE_MAX_BYTES, means storage
    // unavailable.
    if (fs::Result<std::string> bytes = fs::read_regular_file(path, CONFIG_FILE_MAX_BYTES); bytes) {
        Classified c = classify(*bytes);
        switch (c.failure) {
            case Classified::Failure::none: break;
            case Classified::Failure::json:
                VK_LOG_ERROR("配置启动检查发现无效 JSON {}: {}", shown, c.detail);
                return {std::nullopt, c.status};
            // A future or malformed schema version is returned without an error-level log.
            case Classified::Failure::schema: return {std::nullopt, c.status};
            case Classified::Failure::record:
                VK_LOG_ERROR("配置启动检查无法解析当前 schema {}: {}", shown, c.detail);
                return {std::nullopt, c.status};
        }
    } else if (!bytes.error().is(fs::ErrorKind::not_found)) {
        VK_LOG_ERROR("配置启动检查无法读取 {}: {}", shown, bytes.error().text);
        return {std::nullopt, storage_unavailable()};
    }

    // A keychain that cannot be read does not hold start-up back: the Wi-Fi
    // password stays unknown for this run and no save deletes it.
    Result<LoadedConfig> loaded =
        load_config_from_path_with_migration_writer(path, WriteBackFailure::fail, KeychainFailure::leave_unknown);
    // A load that cannot finish, for example because the migration write-back fails under
    // WriteBackFailure::fail, means storage unavailable and no record.
    if (!loaded) {
        VK_LOG_ERROR("配置启动检查无法完成持久化加载 {}: {}", shown, loaded.error().text);
        return {std::nullopt, storage_unavailable()};
    }
    // A failed reconciliation only warns; the loaded record is still returned as ready.
    if (Result<void> r = reconcile_shared_device_credential(path, *loaded); !r)
        VK_LOG_WARN("共享键盘设备认证身份协调失败，保留当前配置: {}", r.error().text);
    return {std::move(loaded->config), ConfigStartupStatus::ready()};
}

ConfigStartupStatus probe_config_startup_status() { return probe_config_startup_status_at(config_file_path()); }

ConfigStartupStatus probe_config_startup_status_at(const fs::Path& path) {
    if (fs::Result<std::string> bytes = fs::read_regular_file(path, CONFIG_FILE_MAX_BYTES); bytes) {
        ConfigStartupStatus status = config_startup_status_from_bytes(*bytes);
        // Only a ready classification goes on to the folder check; any recovery status returns at
        // once.
        if (!status.is_ready()) return status;
    } else if (!bytes.error().is(fs::ErrorKind::not_found)) {
        VK_LOG_WARN("配置启动只读复核无法读取 {}: {}", path.string(), bytes.error().text);
        return storage_unavailable();
    }

    // For a missing file or folder this is the nearest existing folder above it, so the probe
    // never creates the data folder.
    const std::optional<fs::Path> folder = folder_to_probe(path);
    if (!folder) return storage_unavailable();
    if (Result<void, std::string> checked = check_reversible_write(*folder); !checked) {
        VK_LOG_WARN("配置启动复核无法在目录中完成可逆写能力检查 {}: {}", folder->string(), checked.error());
        return storage_unavailable();
    }
    return ConfigStartupStatus::ready();
}

// Serialized through the describe() mappings, with absent optionals written as null.
std::string write_config_startup_status(const ConfigStartupStatus& status) { return json::write(status); }

}  // namespace vk::config
