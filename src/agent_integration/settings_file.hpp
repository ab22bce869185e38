#pragma once
// An agent's JSON settings file, read and replaced without disturbing what
// other programs keep in it.
//
// The document model: objects are maps sorted by key (a repeated key keeps its
// last value), numbers are written back from their value. A replacement keeps
// a ".vellumkey.bak" copy of the previous file and the file's mode, goes
// through an exclusive 0600 temporary sibling and one rename, and never writes
// through a symbolic link.

#include "base/json/value.hpp"
#include "base/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <filesystem>
#include <string>

namespace vk::agent_integration {

// Larger settings files are refused rather than read.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view BACKUP_SUFFIX = ".vellumkey.bak";

// The parsed document: an empty object for a file that does not exist (ENOENT
// only) or holds only white space. A link is read through. Errors: "读取 {}
// 失败: {}" (also for a folder, a FIFO or another non-regular file), "解析 {} 失败: {}".
[[nodiscard]] Result<json::Value, std::string> read_json_config(const std::filesystem::path& path);

// Replaces the file with the pretty, key-sorted document and a final line
// feed. The old file is first copied to "<name>.vellumkey.bak"; the new file
// keeps the old one's mode (a new file is 0600). A path that is a symbolic
// link is refused and nothing is written.
[[nodiscard]] Result<void, std::string> write_json_config(const std::filesystem::path& path, const json::Value& value);

// Replaces the entry at `path` (a link there is replaced, never written
// through) with `bytes` through an exclusive 0600 temporary sibling and one
// rename; the new file gets `keep_mode`, else stays 0600. The errors are
// "创建 {temporary} 失败: {}", "写入 {temporary} 失败: {}" and "保存 {path} 失败: {}".
[[nodiscard]] Result<void, std::string> replace_through_temporary(const std::filesystem::path& path,
                                                                  std::string_view bytes,
                                                                  std::optional<mode_t> keep_mode);

// The sibling ".<name>.vellumkey.tmp-<pid>"; the temporary file of a write is
// this name followed by "." and six random characters.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);

// Sorts the members of every object by key and keeps only the last member of
// a repeated key.
void canonicalize(json::Value& value);

}  // namespace vk::agent_integration
