/*
 * Each "{}" slot is filled in order by the code that uses the text. The tests in
 * config/save_test.cpp compare whole error texts against these wordings, so changing the words or
 * the order of the slots breaks those checks.
 */
#pragma once
// The texts of the configuration save, in one place: the errors its callers put
// into their messages and its log lines.

#include <string_view>

namespace vk::config {

inline constexpr std::string_view PARENT_MISSING = "配置路径缺少父目录: {}";
inline constexpr std::string_view READ_EXISTING_FAILED = "保存前读取现有配置失败 {}: {}";
// The first slot is the version found on disk, copied digit for digit. The tests pass a 30-digit
// one that fits no integer type. The second slot is the supported version, which the tests show as
// 1.
inline constexpr std::string_view SCHEMA_TOO_NEW = "现有配置 schema 版本 {} 高于当前支持版本 {}，拒绝旧程序覆盖";
inline constexpr std::string_view KEYCHAIN_SAVE_FAILED = "保存键盘 Wi-Fi 密码到系统凭据失败: {}";
inline constexpr std::string_view KEYCHAIN_DELETE_FAILED = "删除系统凭据中的键盘 Wi-Fi 密码失败: {}";
inline constexpr std::string_view SAVE_INTERRUPTED = "保存配置中断 ({}): {}";
inline constexpr std::string_view SERIALISE_FAILED = "序列化配置失败: {}";
// The second slot is CONFIG_FILE_MAX_BYTES. The tests expect it printed plainly as 16777216.
inline constexpr std::string_view TOO_LARGE_TO_READ_BACK = "配置过大，保存后将无法读取: {} 字节，上限 {} 字节";
inline constexpr std::string_view UNREADABLE_AFTER_SAVE = "配置保存后将无法读取: {}";
inline constexpr std::string_view LOG_SAVED = "💾 配置已保存: {}";
inline constexpr std::string_view LOG_NEWER_ON_DISK = "配置文件在读取后已被更新，跳过写回: {}";
inline constexpr std::string_view ATOMIC_WRITE_FAILED = "原子写入文件失败 {}: {}";
inline constexpr std::string_view LOG_TEMP_CLEANUP_FAILED = "清理残留临时配置文件失败 {}: {}";
inline constexpr std::string_view LOG_TEMP_CLEANED = "已清理残留临时配置文件 folder={} count={}";
inline constexpr std::string_view INSTALL_NO_REPLACE_FAILED = "无覆盖安装配置失败 {} -> {}: {}";
inline constexpr std::string_view RESTORE_NO_REPLACE_FAILED = "无覆盖恢复配置失败 {} -> {}: {}";
inline constexpr std::string_view SYNC_FAILED = "同步到存储失败 {}: {}";

}  // namespace vk::config
