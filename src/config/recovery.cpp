/*
 * Moves an active config the program cannot use aside to a uniquely named backup beside it, and
 * installs a default record in its place only when every check along the way passes. Reset::run
 * picks the backup name from the clock and random bytes, confirms nothing exists at that name, and
 * prepares the default file. It then renames the active file away without replacing anything,
 * secures and rereads the backup, and classifies it. From the move onward, every refusal tries to
 * put the user's file back under the active name without overwriting, and the error text ends with
 * that restore's result. RecoveryOptions lets callers supply the clock, the random bytes and a
 * callback after each step.
 */
#include "config/recovery.hpp"

#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "config/app_config.hpp"
#include "config/save.hpp"

#include <optional>
#include <utility>

namespace vk::config {

namespace {

// Texts of the reset, in the order of its steps.
constexpr std::string_view NO_PARENT = "配置路径缺少父目录: ";
constexpr std::string_view BACKUP_NOT_BESIDE = "恢复备份必须与活动配置位于同一目录";
constexpr std::string_view BACKUP_EXISTS = "恢复备份目标已存在，拒绝覆盖: ";
constexpr std::string_view BACKUP_UNCHECKABLE = "无法确认恢复备份目标是否可用 ";
constexpr std::string_view PREPARE_FAILED = "准备恢复默认配置失败: ";
constexpr std::string_view MOVE_FAILED = "无覆盖转移活动配置到恢复备份失败 ";
constexpr std::string_view BACKUP_NO_PARENT = "配置备份路径缺少父目录: ";
constexpr std::string_view SECURE_FAILED = "恢复备份无法完成权限或持久化确认: ";
constexpr std::string_view SECURE_RESTORE = "; 活动路径恢复结果: ";
constexpr std::string_view REREAD_FAILED = "恢复备份分类前复读失败: ";
constexpr std::string_view REREAD_RESTORE = "; 活动路径无覆盖恢复结果: ";
constexpr std::string_view CHANGED_BEFORE_CLASSIFY =
    "恢复备份在分类前被并发修改，已拒绝安装重置配置；活动路径无覆盖恢复结果: ";
constexpr std::string_view BACKUP_READY_ACTIVE_TAKEN = "实际备份的配置已可正常读取，但活动路径被其他程序占用且不可用: ";
constexpr std::string_view BACKUP_READY_KEPT = "实际备份的配置已可正常读取，已保留并拒绝执行恢复重置";
constexpr std::string_view INSTALLED_NOT_READY = "恢复配置已安装，但活动路径复核未进入 Ready 状态";
constexpr std::string_view NOT_INSTALLED_NOT_READY = "恢复配置未安装，且活动路径仍不可用（可能有较新写入者抢先）: ";
constexpr std::string_view NOT_INSTALLED_RESTORE = "; 原配置无覆盖恢复结果: ";
constexpr std::string_view INSTALL_ERROR_BUT_READY = "配置恢复安装返回错误，但活动配置已验证 Ready，将按已提交处理: ";
constexpr std::string_view INSPECT_UNREADABLE = "配置恢复提交后无法复核 ";
constexpr std::string_view REPROBE_AGAIN = "配置恢复首次提交复核不可用，将再次只读探测 ";

// Wraps the text as a config error, so any Result-returning function can return it directly.
std::unexpected<vk::Error> refuse(std::string text) { return std::unexpected(config_error(std::move(text))); }

// "None" when the restore worked, "Some(<error>)" when it did not.
std::string outcome_text(const Result<void>& restore) {
    return restore ? std::string("None") : "Some(" + restore.error().text + ")";
}

// A removal failure is only logged, so the caller's own error remains the one returned.
void remove_prepared(const fs::Path& prepared) {
    if (auto r = fs::remove_file_if_present(prepared); !r)
        VK_LOG_WARN("config recovery could not remove its prepared file {}: {}", prepared.string(), r.error().text);
}

// The default record, written and flushed beside the active file.
Result<fs::Path> prepare_default(const fs::Path& folder) {
    // The record is serialized before any file exists, so a failure at this point leaves nothing
    // to clean up.
    auto bytes = write_config_pretty(AppConfig::default_record());
    if (!bytes) return refuse(std::string(PREPARE_FAILED) + bytes.error().text);
    // The file is owner-only (0600) and sits in the active file's folder, so the later no-replace
    // rename stays within one directory.
    auto temp = fs::create_temp_file(folder, RECOVERY_PREPARED_PREFIX, ATOMIC_TEMP_RANDOM_CHARS, 0600);
    if (!temp) return refuse(std::string(PREPARE_FAILED) + temp.error().text);
    // Write, sync and close run in order, and the first failure returns early through VK_TRY.
    auto written = [&]() -> fs::Result<void> {
        VK_TRY(temp->file.write_all(*bytes));
        VK_TRY(temp->file.sync());
        return temp->file.close();
    }();
    if (!written) {
        remove_prepared(temp->path);
        return refuse(std::string(PREPARE_FAILED) + written.error().text);
    }
    return temp->path;
}

class Reset {
public:
    // The options are held by reference, so a Reset must not outlive them.
    // backup_and_reset_incompatible_config_at uses the Reset only as a temporary.
    Reset(fs::Path active, const RecoveryOptions& options) : m_active(std::move(active)), m_options(options) {}

    Result<ConfigRecoveryOutcome> run() {
        const auto folder = fs::parent_directory(m_active);
        if (!folder) return refuse(std::string(NO_PARENT) + m_active.string());

        time::Clock& clock = m_options.clock ? *m_options.clock : time::system_clock();
        // A wall clock reading before the epoch is clamped to 0 ms.
        const std::int64_t ms = std::max<std::int64_t>(clock.wall_ms(), 0);
        const RecoveryRandom random = m_options.random_bytes ? m_options.random_bytes()
                                                             : crypto::random_array<16>();
        m_backup = *folder / recovery_backup_file_name(ms, random);
        // Rejects a generated name whose parent is not the active file's folder.
        if (fs::parent_directory(m_backup) != folder) return refuse(std::string(BACKUP_NOT_BESIDE));

        // symlink_metadata does not follow links, so even a dangling link at the backup name
        // refuses the reset. Any error other than not_found also refuses it.
        if (auto there = fs::symlink_metadata(m_backup)) {
            return refuse(std::string(BACKUP_EXISTS) + m_backup.string());
        } else if (!there.error().is(fs::ErrorKind::not_found)) {
            return refuse(std::string(BACKUP_UNCHECKABLE) + m_backup.string() + ": " + there.error().text);
        }

        // The default is prepared before the move, so a failure here leaves the active file
        // untouched.
        m_prepared = VK_TRY(prepare_default(*folder));
        step(RecoveryStep::prepared);

        // The rename fails rather than overwrite an existing backup. Nothing has moved yet, so
        // only the prepared file needs removing.
        if (auto moved = fs::rename_noreplace(m_active, m_backup); !moved) {
            remove_prepared(m_prepared);
            return refuse(std::string(MOVE_FAILED) + m_active.string() + " -> " + m_backup.string() + ": " +
                          moved.error().text);
        }
        step(RecoveryStep::moved);

        // From here on the user's file lives under the backup name, so every refusal goes through
        // put_back_and_refuse.
        auto first = secure_and_read_recovery_backup(m_backup);
        if (!first) {
            return put_back_and_refuse(std::string(SECURE_FAILED) + first.error().text + std::string(SECURE_RESTORE));
        }
        step(RecoveryStep::secured);

        // A second read catches a writer that changed the moved file while it
        // was being secured: its content must not be classified as the user's.
        auto second = fs::read_regular_file(m_backup, CONFIG_FILE_MAX_BYTES);
        if (!second) {
            return put_back_and_refuse(std::string(REREAD_FAILED) + second.error().text +
                                       std::string(REREAD_RESTORE));
        }
        // The whole byte contents are compared. Any difference counts as a concurrent write.
        if (*second != *first) return put_back_and_refuse(std::string(CHANGED_BEFORE_CLASSIFY));
        step(RecoveryStep::reread);

        // A backup that classifies as ready means no reset is needed. The call is refused even
        // when the file is put back.
        if (config_startup_status_from_bytes(*first).is_ready()) {
            // The start-up failure was transient: the user's file stays, under both names.
            remove_prepared(m_prepared);
            const Result<void> restored = restore_backup_noclobber(m_backup, m_active);
            // The harsher message is used only when the restore failed and the active path also
            // does not inspect as ready.
            if (!restored && !inspect_config_status_from_path(m_active).is_ready())
                return refuse(std::string(BACKUP_READY_ACTIVE_TAKEN) + outcome_text(restored));
            return refuse(std::string(BACKUP_READY_KEPT));
        }

        // An install error does not prove nothing landed at the active path, so the path is
        // reprobed in every case.
        const Result<void> installed = persist_prepared_noclobber(m_prepared, m_active);
        if (!installed) remove_prepared(m_prepared);
        ConfigStartupStatus status = reprobe_config_status_after_ambiguous_install(m_active);
        // A ready active path wins over an install error, which is only logged. The outcome
        // carries the backup path.
        if (status.is_ready()) {
            if (!installed) VK_LOG_WARN("{}{}", INSTALL_ERROR_BUT_READY, installed.error().text);
            return ConfigRecoveryOutcome{m_backup, status};
        }
        // The install succeeded but reprobing found it not ready. No restore is attempted, and the
        // backup stays where it is.
        if (installed) return refuse(std::string(INSTALLED_NOT_READY));
        // Neither installed nor ready: the original is put back without overwriting whatever now
        // holds the active name.
        const Result<void> restored = restore_backup_noclobber(m_backup, m_active);
        return refuse(std::string(NOT_INSTALLED_NOT_READY) + installed.error().text +
                      std::string(NOT_INSTALLED_RESTORE) + outcome_text(restored));
    }

private:
    void step(RecoveryStep s) const {
        // The callback is optional. It fires after the prepared, moved, secured and reread stages.
        if (m_options.after_step) m_options.after_step(s);
    }

    // The user's file goes back under the active name (never over a file that
    // appeared there meanwhile); the message ends with the restore's outcome.
    std::unexpected<vk::Error> put_back_and_refuse(std::string message) {
        // The prepared file is removed before the restore is tried.
        remove_prepared(m_prepared);
        const Result<void> restored = restore_backup_noclobber(m_backup, m_active);
        return refuse(std::move(message) + outcome_text(restored));
    }

    fs::Path m_active;
    const RecoveryOptions& m_options;
    // Both paths stay empty until run assigns them.
    fs::Path m_backup;
    fs::Path m_prepared;
};

}  // namespace

std::string recovery_backup_file_name(std::int64_t unix_ms, const RecoveryRandom& random) {
    // For ms = 42 the name is the prefix, then "42-", then two lowercase hex digits per random
    // byte, then the suffix. A negative time becomes 0.
    return std::string(RECOVERY_BACKUP_PREFIX) + std::to_string(std::max<std::int64_t>(unix_ms, 0)) + "-" +
           crypto::hex_lower(random) + std::string(RECOVERY_BACKUP_SUFFIX);
}

ConfigStartupStatus inspect_config_status_from_path(const fs::Path& path) {
    auto bytes = fs::read_regular_file(path, CONFIG_FILE_MAX_BYTES);
    // Any read failure is logged and reported as StorageUnavailable.
    if (!bytes) {
        VK_LOG_WARN("{}{}: {}", INSPECT_UNREADABLE, path.string(), bytes.error().text);
        return ConfigStartupStatus::recovery_required(ConfigRecoveryReason::StorageUnavailable);
    }
    return config_startup_status_from_bytes(*bytes);
}

ConfigStartupStatus reprobe_config_status_after_ambiguous_install(const fs::Path& path) {
    ConfigStartupStatus status = inspect_config_status_from_path(path);
    // Only StorageUnavailable earns one retry. Any other reason is returned as it is.
    if (status.reason == ConfigRecoveryReason::StorageUnavailable) {
        VK_LOG_WARN("{}{}", REPROBE_AGAIN, path.string());
        status = inspect_config_status_from_path(path);
    }
    return status;
}

Result<std::string> secure_and_read_recovery_backup(const fs::Path& backup) {
    // The order is: restrict to 0600, read, sync the file, then sync its folder. Syncing the
    // folder persists the rename. The bytes returned are those read before the syncs.
    VK_TRY(fs::set_permissions(backup, 0600));
    std::string bytes = VK_TRY(fs::read_regular_file(backup, CONFIG_FILE_MAX_BYTES));
    VK_TRY(fs::sync_path(backup));
    const auto folder = fs::parent_directory(backup);
    if (!folder) return refuse(std::string(BACKUP_NO_PARENT) + backup.string());
    VK_TRY(fs::sync_path(*folder));
    return bytes;
}

Result<ConfigRecoveryOutcome> backup_and_reset_incompatible_config() {
    // Runs the reset on the default config path with default options.
    return backup_and_reset_incompatible_config_at(config_file_path());
}

Result<ConfigRecoveryOutcome> backup_and_reset_incompatible_config_at(const fs::Path& active,
                                                                    const RecoveryOptions& options) {
    return Reset(active, options).run();
}

}  // namespace vk::config
