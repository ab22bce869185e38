/*
 * Builds the user-facing error texts of agent integration. Each path is shown by lossy UTF-8
 * decoding of its native form. Failures of file steps share one shape: verb, path, failure
 * separator, then the cause. An OS error carries its number when that number is nonzero.
 */
#include "agent_integration/messages.hpp"

#include "base/text/text.hpp"

namespace vk::agent_integration::messages {

namespace {

// Concatenates before, the displayed path and after; messages that start with the path pass an
// empty before.
std::string with_path(std::string_view before, const std::filesystem::path& path, std::string_view after) {
    std::string out(before);
    out.append(display(path)).append(after);
    return out;
}

// Returns verb + path + separator + error; this is the prefix that callers and tests match for
// read and parse failures.
std::string failed(std::string_view verb, const std::filesystem::path& path, std::string_view error) {
    return with_path(verb, path, " 失败: ").append(error);
}

}  // namespace

// Lossy decoding keeps a message buildable even when the path holds bytes that are not valid
// UTF-8.
std::string display(const std::filesystem::path& path) { return text::decode_utf8_lossy(path.native()); }

std::string system_error(const fs::Error& error) {
    // An os_error of 0 means no OS code, so only the text is shown. For example, text "denied"
    // with 13 becomes "denied (os error 13)".
    if (error.os_error == 0) return error.text;
    return error.text + " (os error " + std::to_string(error.os_error) + ")";
}

// Names the event key whose value is not a JSON array.
std::string event_not_array(std::string_view event) {
    std::string out = "Agent Hook 事件 ";
    out.append(event).append(" 必须是 JSON 数组");
    return out;
}

std::string read_failed(const std::filesystem::path& path, const fs::Error& error) {
    return failed("读取 ", path, system_error(error));
}

// The parser's text is used as-is, since it has no OS error code.
std::string parse_failed(const std::filesystem::path& path, std::string_view error) {
    return failed("解析 ", path, error);
}

std::string no_parent(const std::filesystem::path& path) { return with_path("", path, " 没有父目录"); }

std::string is_symlink(const std::filesystem::path& path) {
    return with_path("", path, " 是符号链接，Vellumkey 不会改写它");
}

std::string create_failed(const std::filesystem::path& path, const fs::Error& error) {
    return failed("创建 ", path, system_error(error));
}

std::string backup_failed(const std::filesystem::path& path, const fs::Error& error) {
    return failed("备份 ", path, system_error(error));
}

std::string write_failed(const std::filesystem::path& path, const fs::Error& error) {
    return failed("写入 ", path, system_error(error));
}

std::string save_failed(const std::filesystem::path& path, const fs::Error& error) {
    return failed("保存 ", path, system_error(error));
}

std::string claude_code_too_old(std::string_view installed, std::string_view required) {
    std::string out = "已安装的 Claude Code 版本为 ";
    out.append(installed)
        .append("，过旧，不支持 Vellumkey 需要的 Hook 事件；写入后 Claude Code 会把整个设置文件当作无效。"
                "请先将 Claude Code 更新到 ")
        .append(required)
        .append(" 或更高版本，然后重试。");
    return out;
}

// program is named first, and required is inserted twice.
std::string claude_code_version_unknown(std::string_view program, std::string_view required) {
    std::string out = "无法确定 ";
    out.append(program)
        .append(" 的 Claude Code 版本，Vellumkey 没有写入它的设置文件：")
        .append(required)
        .append(" 之前的版本会把整个设置文件当作无效，其中你自己的 Hook 和权限规则也不再生效。"
                "请用 npm 或 Claude Code 的安装程序将它更新到 ")
        .append(required)
        .append(" 或更高版本，然后重试。");
    return out;
}

std::string claude_code_runs_no_hooks(std::string_view installed, std::string_view required) {
    std::string out = "已安装的 Claude Code 版本为 ";
    out.append(installed)
        .append("，过旧，不会运行 Vellumkey 的 Hook，并会把整个设置文件当作无效。请将 Claude Code 更新到 ")
        .append(required)
        .append(" 或更高版本，或在这里卸载它的 Hook。");
    return out;
}

}  // namespace vk::agent_integration::messages
