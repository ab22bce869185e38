#include "agent_integration/claude_code_version.hpp"

#include "agent_integration/messages.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"
#include "codex_hook_probe/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

namespace vk::agent_integration {

namespace {

namespace stdfs = std::filesystem;

// How far above the program's own folder its package.json may lie (npm's
// native build keeps the program in the package's bin folder).
constexpr int MANIFEST_FOLDERS_ABOVE = 2;
constexpr std::size_t SCRIPT_HEAD_BYTES = 256;

enum class Manifest { absent, other, ours };
struct ManifestRead {
    Manifest kind = Manifest::absent;
    std::optional<ClaudeCodeVersion> version;
};

// The package.json at `path`: none there, another package's (or one that does
// not read), or Claude Code's with its version when that reads.
ManifestRead read_manifest(const stdfs::path& path) {
    fs::Result<std::string> bytes = fs::read_regular_file(path, PACKAGE_MANIFEST_MAX_BYTES);
    if (!bytes) return {bytes.error().is(fs::ErrorKind::not_found) ? Manifest::absent : Manifest::other, {}};
    const auto document = json::parse(*bytes);
    if (!document || !document->is_object()) return {Manifest::other, {}};
    const json::Value* name = document->find("name");
    const std::string* name_text = name != nullptr ? name->if_string() : nullptr;
    if (name_text == nullptr || *name_text != CLAUDE_CODE_PACKAGE) return {Manifest::other, {}};
    const json::Value* version = document->find("version");
    const std::string* number = version != nullptr ? version->if_string() : nullptr;
    if (number == nullptr) return {Manifest::ours, {}};
    return {Manifest::ours, parse_claude_code_version(*number)};
}

// The first bytes of a regular file, opened without blocking; empty when it cannot be read.
std::string file_head(const stdfs::path& path) {
    fs::Result<fs::File> file = fs::File::open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return {};
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    std::string head(SCRIPT_HEAD_BYTES, '\0');
    ssize_t n = 0;
    do {
        n = ::read(file->fd(), head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

// Whether the script's first line has env look node up ("#!/usr/bin/env node",
// "#!/usr/bin/env -S node --flag").
bool asks_env_for_node(std::string_view head) {
    if (!head.starts_with("#!")) return false;
    head.remove_prefix(2);
    head = head.substr(0, head.find('\n'));
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t start = head.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(head.find_first_of(" \t\r", start), head.size());
        words.push_back(head.substr(start, end - start));
        at = end;
    }
    if (words.empty() || stdfs::path(words.front()).filename() != "env") return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with('-')) continue;
        return words[i] == "node";
    }
    return false;
}

bool is_executable_file(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The node an install put beside the script: in the script's folder, or in
// the folder of the link that led to it (npm's bin folder).
std::optional<stdfs::path> node_beside(const stdfs::path& script, const stdfs::path& link) {
    for (const stdfs::path& folder : {script.parent_path(), link.parent_path()}) {
        stdfs::path node = folder / "node";
        if (is_executable_file(node)) return node;
    }
    return std::nullopt;
}

// The decimal number at the front of `text`, taken off it.
std::optional<std::uint32_t> take_number(std::string_view& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

}  // namespace

std::string version_text(const ClaudeCodeVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::optional<ClaudeCodeVersion> parse_claude_code_version(std::string_view output) {
    output = text::trim(output);
    if (!output.empty() && (output.front() == 'v' || output.front() == 'V')) output.remove_prefix(1);
    ClaudeCodeVersion version;
    const std::optional<std::uint32_t> major = take_number(output);
    if (!major || !output.starts_with('.')) return std::nullopt;
    output.remove_prefix(1);
    const std::optional<std::uint32_t> minor = take_number(output);
    if (!minor) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    if (output.starts_with('.')) {
        output.remove_prefix(1);
        if (const std::optional<std::uint32_t> patch = take_number(output)) version.patch = *patch;
    }
    return version;
}

std::optional<stdfs::path> find_claude_code(const stdfs::path& home) {
    static constexpr const char* HOME_PLACES[] = {".claude/local/claude", ".local/bin/claude", ".npm-global/bin/claude",
                                                  ".volta/bin/claude", ".bun/bin/claude"};
    return codex_hook_probe::find_agent_cli(home, "claude", HOME_PLACES);
}

std::optional<ClaudeCodeVersion> read_claude_code_package_version(const stdfs::path& executable) {
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(executable, ec);
    if (ec) return std::nullopt;
    stdfs::path folder = resolved.parent_path();
    for (int above = 0; above <= MANIFEST_FOLDERS_ABOVE; ++above) {
        const ManifestRead manifest = read_manifest(folder / "package.json");
        if (manifest.kind == Manifest::ours) return manifest.version;
        // The program belongs to another package (or to no package it tells of).
        if (manifest.kind == Manifest::other) break;
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    for (const stdfs::path& beside : {executable.parent_path(), resolved.parent_path()}) {
        const ManifestRead manifest = read_manifest(beside / "node_modules" / CLAUDE_CODE_PACKAGE / "package.json");
        if (manifest.kind == Manifest::ours) return manifest.version;
    }
    return std::nullopt;
}

std::optional<ClaudeCodeVersion> read_claude_code_version(const stdfs::path& executable, time::Clock& clock,
                                                          time::Duration deadline) {
    process::Command command;
    command.program = executable;
    command.args = {"--version"};
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(executable, ec);
    if (!ec && asks_env_for_node(file_head(resolved))) {
        const std::optional<stdfs::path> node = node_beside(resolved, executable);
        if (!node) return std::nullopt;
        command.program = *node;
        command.args = {resolved.string(), "--version"};
    }
    command.stderr_to = process::OutputTo::null();
    // Its own group: a launcher script's children go with it when the time is up.
    command.group = process::ProcessGroup::own;
    const auto run = process::run(command, clock, clock.now() + deadline,
                                  process::Caps{CLAUDE_VERSION_OUTPUT_CAP, CLAUDE_VERSION_OUTPUT_CAP});
    if (!run || !run->status.success()) return std::nullopt;
    return parse_claude_code_version(run->stdout_bytes);
}

Result<void, std::string> check_claude_code_version(const stdfs::path& home, time::Clock& clock,
                                                    time::Duration deadline) {
    const std::optional<stdfs::path> claude = find_claude_code(home);
    if (!claude) return {};
    std::optional<ClaudeCodeVersion> version = read_claude_code_package_version(*claude);
    if (!version) version = read_claude_code_version(*claude, clock, deadline);
    if (!version || *version >= FIRST_CLAUDE_CODE_WITH_ALL_EVENTS) return {};
    return std::unexpected(
        messages::claude_code_too_old(version_text(*version), version_text(FIRST_CLAUDE_CODE_WITH_ALL_EVENTS)));
}

}  // namespace vk::agent_integration
