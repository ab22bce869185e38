#pragma once
// The texts of the settings-file operations, shown to the user as they stand.
// Paths appear in display form; system errors as "<message> (os error N)".

#include "base/fs/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::agent_integration::messages {

inline constexpr std::string_view ROOT_NOT_OBJECT = "Agent 配置根节点必须是 JSON 对象";
inline constexpr std::string_view HOOKS_NOT_OBJECT = "Agent 配置中的 hooks 必须是 JSON 对象";

// The path's bytes, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string display(const std::filesystem::path& path);
[[nodiscard]] std::string system_error(const fs::Error& error);

// "Agent Hook 事件 {} 必须是 JSON 数组"
[[nodiscard]] std::string event_not_array(std::string_view event);
// "读取 {} 失败: {}"
[[nodiscard]] std::string read_failed(const std::filesystem::path& path, const fs::Error& error);
// "解析 {} 失败: {}"
[[nodiscard]] std::string parse_failed(const std::filesystem::path& path, std::string_view error);
// "{} 没有父目录"
[[nodiscard]] std::string no_parent(const std::filesystem::path& path);
// "{} 是符号链接，Vellumkey 不会改写它"
[[nodiscard]] std::string is_symlink(const std::filesystem::path& path);
// "创建 {} 失败: {}"
[[nodiscard]] std::string create_failed(const std::filesystem::path& path, const fs::Error& error);
// "备份 {} 失败: {}"
[[nodiscard]] std::string backup_failed(const std::filesystem::path& path, const fs::Error& error);
// "写入 {} 失败: {}"
[[nodiscard]] std::string write_failed(const std::filesystem::path& path, const fs::Error& error);
// "保存 {} 失败: {}"
[[nodiscard]] std::string save_failed(const std::filesystem::path& path, const fs::Error& error);

// "已安装的 Claude Code 版本为 {}，过旧，不支持 Vellumkey 需要的 Hook 事件；写入后 Claude Code
// 会把整个设置文件当作无效。请先将 Claude Code 更新到 {} 或更高版本，然后重试。"
[[nodiscard]] std::string claude_code_too_old(std::string_view installed, std::string_view required);
// "无法确定 {} 的 Claude Code 版本，Vellumkey 没有写入它的设置文件：{} 之前的版本会把整个设置文件
// 当作无效，其中你自己的 Hook 和权限规则也不再生效。请用 npm 或 Claude Code 的安装程序将它更新到
// {} 或更高版本，然后重试。"
[[nodiscard]] std::string claude_code_version_unknown(std::string_view program, std::string_view required);
// "已安装的 Claude Code 版本为 {}，过旧，不会运行 Vellumkey 的 Hook，并会把整个设置文件当作无效。
// 请将 Claude Code 更新到 {} 或更高版本，或在这里卸载它的 Hook。"
[[nodiscard]] std::string claude_code_runs_no_hooks(std::string_view installed, std::string_view required);

}  // namespace vk::agent_integration::messages
