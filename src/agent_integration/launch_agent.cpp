/*
 * Builds and inspects the bridge's launch-agent property list, and decides whether an executable
 * path is a development build. The property list is assembled line by line, and each value that
 * comes from outside passes through xml_escape. launch_agent_text_names then searches an existing
 * file for that same escaped display form of the executable, so the writer and the check must
 * render the path the same way. Development builds are recognized first by path components and
 * then, as a fallback, by walking up the folders to look for a CMakeCache.txt.
 */
#include "agent_integration/launch_agent.hpp"

#include "agent_integration/messages.hpp"
#include "base/text/text.hpp"

#include <system_error>
#include <vector>

namespace vk::agent_integration {

namespace {

using text::ascii_lower;

// Walks upward from the executable's own folder and returns true at the first ancestor holding a
// regular file named CMakeCache.txt. Passing `ec` means a folder that cannot be inspected counts
// as having no cache, rather than raising an exception.
bool has_folder_with_build_cache(const std::filesystem::path& executable) {
    std::error_code ec;
    for (std::filesystem::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
        // The root's parent_path is the root itself, so an absolute path would loop forever
        // without this check. A relative path ends instead when parent_path becomes empty; for
        // example, "a/b" goes to "a" and then to "".
        if (dir == dir.parent_path()) break;
    }
    return false;
}

}  // namespace

std::filesystem::path launch_agent_path(const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents" / (std::string(LAUNCH_AGENT_LABEL) + ".plist");
}

std::string xml_escape(std::string_view text) {
    std::string out;
    // Reserving the input size is only a lower bound, because each escaped character grows the
    // output by several bytes.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            // Escaping goes one character at a time and never rescans its own output. Input that
            // is already escaped is therefore escaped again: "&amp;" becomes "&amp;amp;".
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c; break;
        }
    }
    return out;
}

// The label, the executable and the bundle identifier are escaped, but BRIDGE_FLAG is inserted as
// it stands. With RunAtLoad true and KeepAlive false, the service manager starts the bridge when
// the agent loads and does not restart it after it exits.
std::string render_launch_agent(const std::filesystem::path& executable, std::string_view bundle_identifier) {
    const std::vector<std::string> lines = {
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
        R"(<plist version="1.0">)",
        "<dict>",
        "<key>Label</key>",
        "<string>" + xml_escape(LAUNCH_AGENT_LABEL) + "</string>",
        "<key>ProgramArguments</key>",
        "<array>",
        "<string>" + xml_escape(messages::display(executable)) + "</string>",
        "<string>" + std::string(BRIDGE_FLAG) + "</string>",
        "</array>",
        "<key>AssociatedBundleIdentifiers</key>",
        "<array>",
        "<string>" + xml_escape(bundle_identifier) + "</string>",
        "</array>",
        "<key>RunAtLoad</key>",
        "<true/>",
        "<key>KeepAlive</key>",
        "<false/>",
        "<key>ProcessType</key>",
        "<string>Background</string>",
        "</dict>",
        "</plist>",
    };
    std::string out;
    // Every line, the last one included, ends with a line feed.
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

bool is_development_build_executable(const std::filesystem::path& executable) {
    // The path is compared in its display form. Backslashes become slashes so that Windows-style
    // paths split the same way as POSIX ones.
    std::string text = messages::display(executable);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop splits on '/'. Empty pieces from leading or doubled slashes are skipped, and each
    // component is lower-cased. For example, "/work/app/release/vellumkey" yields work, app,
    // release and vellumkey.
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > start) parts.push_back(ascii_lower(std::string_view(text).substr(start, end - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    bool target_seen = false;
    for (std::size_t j = 0; j < parts.size(); ++j) {
        const std::string& part = parts[j];
        if (part == "debug" || part == "release") {
            // A "debug" or "release" component is the executable's own folder when exactly one
            // component follows it. In the example above, "release" sits at index 2 of 4 parts, so
            // 2 + 2 == 4.
            const bool own_folder = j + 2 == parts.size();
            bool build_folder = false;
            if (j + 1 < parts.size()) {
                const std::string& next = parts[j + 1];
                build_folder = next == "deps" || next == "build" || next == "bundle" || next == "examples" ||
                               next == "incremental";
            }
            // `target_seen` only counts a "target" that appears earlier in the path, so
            // "/work/target/x/debug/y/vellumkey" matches even though "debug" is neither the last
            // folder nor followed by a listed name.
            if (target_seen || own_folder || build_folder) return true;
        }
        if (part == "target") target_seen = true;
    }
    // When no component rule matches, the answer depends on the file system and can change once a
    // cache file appears in an ancestor folder.
    return has_folder_with_build_cache(executable);
}

std::string development_build_message(const std::filesystem::path& executable) {
    // The path is shown in the same display form that the property list and the development-build
    // check use.
    return messages::display(executable) +
           " 是开发构建产物，不能用作常驻的 Vellumkey Vuvor Eriroz；请从已安装的 Vellumkey 应用中启用 Agent 集成";
}

std::string points_to_development_build_message(const std::filesystem::path& executable) {
    return messages::display(executable) +
           " 指向开发构建产物，不能用作常驻的 Vellumkey Vuvor Eriroz；请从已安装的 Vellumkey 应用中启用 Agent 集成";
}

bool launch_agent_text_names(std::string_view text, const std::filesystem::path& executable) {
    // Both tests are plain substring searches, so the flag or the escaped path can match anywhere
    // in the text. The path is escaped before searching because render_launch_agent stores it
    // escaped.
    return text.find(BRIDGE_FLAG) != std::string_view::npos &&
           text.find(xml_escape(messages::display(executable))) != std::string_view::npos;
}

}  // namespace vk::agent_integration
