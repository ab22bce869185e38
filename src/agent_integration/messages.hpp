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

}  // namespace vk::agent_integration::messages
