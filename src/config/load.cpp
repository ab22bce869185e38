/*
 * Loads the configuration in a fixed order: the whole file is read, parsed as JSON, its declared
 * schema version checked against CONFIG_SCHEMA_VERSION, the record read, the Wi-Fi password filled
 * from the keychain, migrations and the host normalisation applied, and the file written back only
 * when one of them changed something. A missing file instead yields the default record, written to
 * disk. The two policy enums travel from the public entry points down to create_default and
 * fill_wifi_password. The lenient entry points turn any failure into a logged default record and
 * tolerate a failed credential reconciliation. The strict ones return every error.
 */
#include "config/load.hpp"

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "config/ai_keyboard_hotkey.hpp"
#include "config/credential_file.hpp"
#include "config/migrations.hpp"
#include "platform/keychain.hpp"
#include "platform/platform.hpp"

#include <fmt/core.h>

#include <limits>

namespace vk::config {

namespace {

std::string path_text(const fs::Path& path) { return path.string(); }

// The password is read from the keychain only when the file has none (files of
// older versions kept it in their text; the next save moves it).
Result<SecretState> fill_wifi_password(AppConfig& config, KeychainFailure on_failure) {
    // A reference into the record, so a keychain value lands directly in the loaded config.
    std::string& password = config.ai_keyboard.wifi_password;
    if (!password.empty()) return SecretState::known;
    auto item = platform::keychain().get_generic_password(KEYCHAIN_SERVICE, WIFI_PASSWORD_KEYCHAIN_ACCOUNT);
    if (item) {
        password = std::move(*item);
        return SecretState::known;
    }
    // "Not found" means no password was ever stored, so the empty string is the real value and the
    // state is known.
    if (item.error().kind == platform::KeychainErrorKind::not_found) return SecretState::known;
    if (on_failure == KeychainFailure::fail)
        return fail(config_error(fmt::format("读取系统凭据中的键盘 Wi-Fi 密码失败: {}", item.error().message)));
    // With leave_unknown the password stays empty but is marked unknown, so a later write-back
    // keeps the keychain item instead of deleting it.
    VK_LOG_WARN("⚠️ 读取系统凭据中的键盘 Wi-Fi 密码失败，本次不覆盖已保存的密码: {}", item.error().message);
    return SecretState::unknown;
}

Result<LoadedConfig> create_default(const fs::Path& path, WriteBackFailure write_back) {
    VK_LOG_INFO("配置文件不存在，使用默认配置");
    // An empty basis records that no file existed when this record was made.
    LoadedConfig loaded{AppConfig::default_record(), SecretState::known, FileBasis{std::nullopt}};
    Result<WriteBackOutcome> saved = write_back_config(path, loaded);
    if (!saved) {
        if (write_back == WriteBackFailure::fail)
            return fail(config_error(fmt::format("创建默认配置失败 {}: {}", path_text(path), saved.error().text)));
        VK_LOG_WARN("⚠️ 默认配置写入失败，继续使用内存配置: {}", saved.error().text);
    }
    // A tolerated write failure still returns the record; this path never logs the load summary.
    return loaded;
}

void log_loaded(const AppConfig& config) {
    // The check skips building the summary string when info logging is off.
    if (log::enabled(log::Level::info)) VK_LOG_INFO("✅ 加载配置: {}", log_config_summary(config));
}

// Errors are only logged; the record stays as loaded.
void reconcile_leniently(const fs::Path& path, LoadedConfig& loaded) {
    if (Result<void> r = reconcile_shared_device_credential(path, loaded); !r)
        VK_LOG_WARN("共享键盘设备认证身份协调失败，保留当前配置: {}", r.error().text);
}

}  // namespace

// Only a JSON unsigned integer up to 2^32-1 passes, so null, "1", 1.0, -1 and 4294967296 are all
// rejected, while a missing key counts as version 0.
Result<std::uint32_t> declared_schema_version(const json::Value& raw) {
    const json::Value* version = raw.find("config_schema_version");
    if (version == nullptr) return 0U;
    const json::Number* number = version->if_number();
    std::optional<std::uint64_t> value;
    if (number != nullptr && number->kind() == json::Number::Kind::unsigned_integer) value = number->as_u64();
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return fail(config_error("配置 schema 版本必须是非负整数"));
    return static_cast<std::uint32_t>(*value);
}

Result<LoadedConfig> load_config_from_path_with_migration_writer(const fs::Path& path, WriteBackFailure write_back,
                                                                 KeychainFailure keychain) {
    // 1. The whole file.
    fs::Result<std::string> bytes = fs::read_regular_file(path, CONFIG_FILE_MAX_BYTES);
    if (!bytes) {
        // Only a missing file creates the default; any other read error, such as a directory at
        // the path, fails.
        if (bytes.error().is(fs::ErrorKind::not_found)) return create_default(path, write_back);
        return fail(config_error(fmt::format("读取配置文件失败 {}: {}", path_text(path), bytes.error().text)));
    }

    // 2-4. JSON, schema version, record.
    Result<json::Value> raw = json::parse(*bytes);
    if (!raw) return fail(config_error(fmt::format("配置文件 JSON 无效 {}: {}", path_text(path), raw.error().text)));
    const std::uint32_t file_version = VK_TRY(declared_schema_version(*raw));
    // The version is checked before the record is read, so a file from a newer schema (2 against
    // 1) is refused before its keys are interpreted.
    if (file_version > CONFIG_SCHEMA_VERSION)
        return fail(config_error(fmt::format("配置 schema 版本 {} 高于当前支持版本 {}，拒绝按旧程序读取", file_version,
                                             CONFIG_SCHEMA_VERSION)));
    Result<AppConfig> record = read_config(*raw);
    if (!record)
        return fail(config_error(fmt::format("配置文件 JSON 无效 {}: {}", path_text(path), record.error().text)));

    // The bytes read become the basis, which lets the write-back notice that the file changed
    // after this read.
    LoadedConfig loaded{std::move(*record), SecretState::known, FileBasis{std::move(*bytes)}};

    // 5. Secrets before any write-back, so a save never removes an item whose
    // value the record has not seen.
    loaded.wifi_password = VK_TRY(fill_wifi_password(loaded.config, keychain));

    // 6-7. Migrations and the keyboard hotkeys of this host.
    const MigrationOutcome migrated = apply_migrations(*raw, file_version, loaded.config);
    // Both steps run before the test below, so the || cannot skip normalisation.
    const bool normalised = normalize_ai_keyboard_for_current_host(loaded.config);

    // 8. Write back what changed.
    if (migrated.changed || migrated.legacy_layout_converted || normalised) {
        // An unchanged current file is never rewritten.
        Result<WriteBackOutcome> saved = write_back_config(path, loaded);
        if (!saved) {
            if (write_back == WriteBackFailure::fail)
                return fail(
                    config_error(fmt::format("配置迁移写回失败 {}: {}", path_text(path), saved.error().text)));
            VK_LOG_WARN("⚠️ 配置迁移写回失败，继续使用已解析配置: {}", saved.error().text);
        }
    }

    log_loaded(loaded.config);
    return loaded;
}

AppConfig load_config_from_path(const fs::Path& path) {
    Result<LoadedConfig> loaded =
        load_config_from_path_with_migration_writer(path, WriteBackFailure::tolerate, KeychainFailure::leave_unknown);
    if (!loaded) {
        // Nothing is written: the unusable file stays for the start-up check.
        VK_LOG_WARN("⚠️ 加载配置失败，使用默认配置: {}", loaded.error().text);
        // The default record is not reconciled with the credential file on this path.
        return AppConfig::default_record();
    }
    // Reconciliation may adopt the shared link key and rewrite the file.
    reconcile_leniently(path, *loaded);
    return std::move(loaded->config);
}

Result<AppConfig> load_config_strict_from_path(const fs::Path& path) {
    LoadedConfig loaded = VK_TRY(
        load_config_from_path_with_migration_writer(path, WriteBackFailure::fail, KeychainFailure::fail));
    // In strict mode a reconciliation error fails the whole load.
    VK_TRY(reconcile_shared_device_credential(path, loaded));
    return std::move(loaded.config);
}

AppConfig load_config() { return load_config_from_path(config_file_path()); }

Result<AppConfig> load_config_strict() { return load_config_strict_from_path(config_file_path()); }

}  // namespace vk::config
