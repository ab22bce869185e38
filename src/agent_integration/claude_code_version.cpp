/*
 * Finds the claude command-line program under a home and works out its version from three sources,
 * tried in order. The first is the package.json of the package it belongs to. The second is a
 * version literal inside a launcher script. The last is running it with --version under a
 * deadline. check_claude_code_version chains all three and turns an unknown or too-old version
 * into an error text. claude_code_version_problem reads manifests only and never runs anything.
 * Every source goes through parse_claude_code_version, which accepts "major.minor", an optional
 * patch, and a leading v.
 */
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
// Enough bytes to hold the shebang line that asks_env_for_node inspects. A longer first line is
// cut off at this size.
constexpr std::size_t SCRIPT_HEAD_BYTES = 256;

// absent lets the upward manifest search go on; other stops it; ours ends it with whatever version
// was read.
enum class Manifest { absent, other, ours };
struct ManifestRead {
    Manifest kind = Manifest::absent;
    std::optional<ClaudeCodeVersion> version;
};

// The package.json at `path`: none there, another package's (or one that does
// not read), or Claude Code's with its version when that reads.
ManifestRead read_manifest(const stdfs::path& path) {
    fs::Result<std::string> bytes = fs::read_regular_file(path, PACKAGE_MANIFEST_MAX_BYTES);
    // Only "not found" counts as absent. Any other read failure is treated as another package's
    // file, which stops the search.
    if (!bytes) return {bytes.error().is(fs::ErrorKind::not_found) ? Manifest::absent : Manifest::other, {}};
    const auto document = json::parse(*bytes);
    if (!document || !document->is_object()) return {Manifest::other, {}};
    const json::Value* name = document->find("name");
    const std::string* name_text = name != nullptr ? name->if_string() : nullptr;
    if (name_text == nullptr || *name_text != CLAUDE_CODE_PACKAGE) return {Manifest::other, {}};
    const json::Value* version = document->find("version");
    const std::string* number = version != nullptr ? version->if_string() : nullptr;
    // The package is ours but has no version string. The caller then returns nothing instead of
    // looking any further.
    if (number == nullptr) return {Manifest::ours, {}};
    return {Manifest::ours, parse_claude_code_version(*number)};
}

// A regular file opened without blocking; none when it is anything else or cannot be opened.
std::optional<fs::File> open_regular(const stdfs::path& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO. fstat then rejects anything
    // that is not a regular file.
    fs::Result<fs::File> file = fs::File::open(path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::move(*file);
}

// Up to `size` bytes from the file's position; empty at its end or on an error.
std::string read_some(const fs::File& file, std::size_t size) {
    std::string bytes(size, '\0');
    ssize_t n = 0;
    do {
        n = ::read(file.fd(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    // A negative result after retries, or zero at the end of the file, both give an empty string.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// The first bytes of a regular file; empty when it cannot be read.
std::string file_head(const stdfs::path& path) {
    const std::optional<fs::File> file = open_regular(path);
    return file ? read_some(*file, SCRIPT_HEAD_BYTES) : std::string();
}

// The version in the first `VERSION:"x.y.z"` shortly after the package's
// quoted name, read in pieces up to the scan's bound.
std::optional<ClaudeCodeVersion> scan_for_version(const fs::File& file) {
    // The name is matched with its quotes, so a longer package name that merely contains it does
    // not match.
    const std::string name = "\"" + std::string(CLAUDE_CODE_PACKAGE) + "\"";
    constexpr std::string_view KEY = "VERSION:\"";
    // Where the key may lie after the name, and the longest version text taken.
    constexpr std::size_t KEY_WITHIN = 512;
    constexpr std::size_t VERSION_MAX = 32;
    constexpr std::size_t PIECE = 1u << 20;
    std::string window;
    std::size_t read = 0;
    bool at_end = false;
    while (!at_end) {
        // Once the scan bound is reached, an empty piece is produced, which counts as the end of
        // the file.
        std::string piece = read < CLAUDE_SCRIPT_SCAN_MAX_BYTES
                                ? read_some(file, std::min(PIECE, CLAUDE_SCRIPT_SCAN_MAX_BYTES - read))
                                : std::string();
        at_end = piece.empty();
        read += piece.size();
        window += piece;
        std::size_t from = 0;
        for (;;) {
            const std::size_t at = window.find(name, from);
            if (at == std::string::npos) {
                // Keep what could be the start of a name cut by the piece's end.
                window.erase(0, window.size() - std::min(window.size(), name.size() - 1));
                break;
            }
            const std::size_t after = at + name.size();
            // There are too few bytes after the name for the key window and a version. So the
            // window is kept from the name onward and more is read, unless the file has ended.
            if (!at_end && window.size() < after + KEY_WITHIN + KEY.size() + VERSION_MAX) {
                window.erase(0, at);
                break;
            }
            // The key is searched for only in the KEY_WITHIN bytes after the name (plus room for
            // the key itself), so a VERSION far from the name is ignored.
            const std::size_t key = window.substr(after, KEY_WITHIN + KEY.size()).find(KEY);
            if (key != std::string::npos) {
                const std::string_view rest = std::string_view(window).substr(after + key + KEY.size(), VERSION_MAX);
                const std::size_t quote = rest.find('"');
                if (quote != std::string_view::npos) {
                    // If the text before the quote does not parse as a version, the scan goes on
                    // to the next occurrence of the name.
                    if (auto version = parse_claude_code_version(rest.substr(0, quote))) return version;
                }
            }
            from = at + 1;
        }
    }
    return std::nullopt;
}

// Whether the script's first line has env look node up ("#!/usr/bin/env node",
// "#!/usr/bin/env -S node --flag").
bool asks_env_for_node(std::string_view head) {
    if (!head.starts_with("#!")) return false;
    head.remove_prefix(2);
    // Only the first line is looked at, and any later lines are ignored.
    head = head.substr(0, head.find('\n'));
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t start = head.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(head.find_first_of(" \t\r", start), head.size());
        words.push_back(head.substr(start, end - start));
        at = end;
    }
    // The first word's file name is compared, so both /usr/bin/env and /bin/env qualify.
    if (words.empty() || stdfs::path(words.front()).filename() != "env") return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        // Options such as -S are skipped, and the first non-option word decides. Example:
        // "#!/usr/bin/env -S node --flag" gives the words env, -S, node and so returns true, while
        // "#!/usr/bin/env python" returns false.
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
    // The script's own folder is checked first, then the folder of the path it was reached
    // through.
    for (const stdfs::path& folder : {script.parent_path(), link.parent_path()}) {
        stdfs::path node = folder / "node";
        if (is_executable_file(node)) return node;
    }
    return std::nullopt;
}

// The decimal number at the front of `text`, taken off it.
std::optional<std::uint32_t> take_number(std::string_view& text) {
    std::uint32_t value = 0;
    // from_chars accepts no sign or blank. A number too large for 32 bits is an error, which gives
    // none.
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
    // Example: " v1.0.33 (extra)\n" is trimmed, loses its v, and parses to 1.0.33. Any text after
    // the last number is ignored.
    if (!output.empty() && (output.front() == 'v' || output.front() == 'V')) output.remove_prefix(1);
    ClaudeCodeVersion version;
    const std::optional<std::uint32_t> major = take_number(output);
    if (!major || !output.starts_with('.')) return std::nullopt;
    output.remove_prefix(1);
    const std::optional<std::uint32_t> minor = take_number(output);
    if (!minor) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    // The patch is optional. In "2.1" or "2.1.x" it keeps its default-constructed value.
    if (output.starts_with('.')) {
        output.remove_prefix(1);
        if (const std::optional<std::uint32_t> patch = take_number(output)) version.patch = *patch;
    }
    return version;
}

std::optional<stdfs::path> find_claude_code(const stdfs::path& home) {
    static constexpr const char* HOME_PLACES[] = {".claude/local/claude", ".local/bin/claude", ".npm-global/bin/claude",
                                                  ".volta/bin/claude", ".bun/bin/claude"};
    // The fixed places under the home are searched before any nvm install.
    if (std::optional<stdfs::path> found = codex_hook_probe::find_agent_cli(home, "claude", HOME_PLACES)) return found;
    return find_nvm_claude_code(home);
}

std::optional<stdfs::path> find_nvm_claude_code(const stdfs::path& home) {
    const stdfs::path versions = home / ".nvm/versions/node";
    std::error_code ec;
    stdfs::directory_iterator it(versions, ec);
    if (ec) return std::nullopt;
    // Each folder's name is its node's version ("v20.11.1").
    struct Install {
        ClaudeCodeVersion node;
        std::string name;
        stdfs::path claude;
    };
    std::vector<Install> installs;
    // The number of entries looked at is capped by NVM_FOLDERS_MAX. An iteration error ends the
    // loop with whatever has been collected so far.
    for (std::size_t seen = 0; it != stdfs::directory_iterator() && seen < NVM_FOLDERS_MAX; it.increment(ec), ++seen) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const std::optional<ClaudeCodeVersion> node = parse_claude_code_version(name);
        stdfs::path claude = it->path() / "bin/claude";
        // Folders whose names do not parse as a version, and versions without a bin/claude file,
        // are skipped.
        if (!node || !stdfs::is_regular_file(claude, ec)) continue;
        installs.push_back({*node, name, std::move(claude)});
    }
    if (installs.empty()) return std::nullopt;
    // The node nvm's default alias names ("20", "v20.11", "20.11.1"), else the newest.
    std::string alias;
    if (fs::Result<std::string> text = fs::read_regular_file(home / ".nvm/alias/default", 256)) {
        alias = std::string(text::trim(*text));
        if (alias.starts_with('v')) alias.erase(0, 1);
    }
    const auto named = [&](const Install& install) {
        const std::string_view version = std::string_view(install.name).substr(install.name.starts_with('v') ? 1 : 0);
        // An alias matches either exactly or as a dotted prefix. Example: "20" matches "v20.11.1"
        // through "20.", but it does not match "v200.1.0".
        return !alias.empty() && (version == alias || version.starts_with(alias + "."));
    };
    const auto newest = [&](bool only_named) -> const Install* {
        const Install* best = nullptr;
        for (const Install& install : installs) {
            if (only_named && !named(install)) continue;
            if (best == nullptr || best->node < install.node) best = &install;
        }
        return best;
    };
    // The newest install among those the alias names is taken. If none match, or there is no
    // alias, the newest install overall is taken.
    const Install* chosen = newest(true);
    if (chosen == nullptr) chosen = newest(false);
    return chosen->claude;
}

std::optional<ClaudeCodeVersion> read_claude_code_package_version(const stdfs::path& executable) {
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(executable, ec);
    if (ec) return std::nullopt;
    stdfs::path folder = resolved.parent_path();
    // Searches the program's folder and up to two folders above it. For example, for
    // .../pkg/bin/claude it checks bin, then pkg, then pkg's parent.
    for (int above = 0; above <= MANIFEST_FOLDERS_ABOVE; ++above) {
        const ManifestRead manifest = read_manifest(folder / "package.json");
        if (manifest.kind == Manifest::ours) return manifest.version;
        // The program belongs to another package (or to no package it tells of).
        if (manifest.kind == Manifest::other) break;
        // At the filesystem root a folder is its own parent, so the search stops there.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    // Both the folder as given and the resolved folder are tried, because a bin link and its
    // target can lie in different places.
    for (const stdfs::path& beside : {executable.parent_path(), resolved.parent_path()}) {
        const ManifestRead manifest = read_manifest(beside / "node_modules" / CLAUDE_CODE_PACKAGE / "package.json");
        if (manifest.kind == Manifest::ours) return manifest.version;
    }
    return std::nullopt;
}

std::optional<ClaudeCodeVersion> read_claude_code_script_version(const stdfs::path& executable) {
    const std::optional<fs::File> file = open_regular(executable);
    // Only files starting with "#!" are scanned. The two bytes read here move the file position,
    // so the scan starts just after them.
    if (!file || !read_some(*file, 2).starts_with("#!")) return std::nullopt;
    return scan_for_version(*file);
}

std::optional<ClaudeCodeVersion> read_claude_code_version(const stdfs::path& executable, time::Clock& clock,
                                                          time::Duration deadline) {
    process::Command command;
    command.program = executable;
    command.args = {"--version"};
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(executable, ec);
    // For an env-node script, node is run directly with the script as its argument. If there is no
    // node beside the script, nothing is run and the result is none.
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
                                  process::Caps{CLAUDE_VERSION_OUTPUT_CAP, CLAUDE_VERSION_OUTPUT_CAP},
                                  CLAUDE_VERSION_REAP_GRACE);
    // A failed start, a timeout or a non-zero exit all give none.
    if (!run || !run->status.success()) return std::nullopt;
    return parse_claude_code_version(run->stdout_bytes);
}

Result<void, std::string> check_claude_code_version(const stdfs::path& home, time::Clock& clock,
                                                    time::Duration deadline) {
    const time::Instant started = clock.now();
    const std::optional<stdfs::path> claude = find_claude_code(home);
    // When no claude program is found there is nothing to check, and the result is success.
    if (!claude) return {};
    std::optional<ClaudeCodeVersion> version = read_claude_code_package_version(*claude);
    if (!version) version = read_claude_code_script_version(*claude);
    if (!version) {
        // The whole check keeps its deadline: the run's own ends early enough
        // for its kill and reaping.
        const time::Duration left = deadline - (clock.now() - started) - CLAUDE_VERSION_REAP_GRACE;
        if (left > time::Duration::zero()) version = read_claude_code_version(*claude, clock, left);
    }
    if (!version) {
        return std::unexpected(messages::claude_code_version_unknown(messages::display(*claude),
                                                                     version_text(FIRST_CLAUDE_CODE_WITH_ALL_EVENTS)));
    }
    // Any version at or above FIRST_CLAUDE_CODE_WITH_ALL_EVENTS passes.
    if (*version >= FIRST_CLAUDE_CODE_WITH_ALL_EVENTS) return {};
    return std::unexpected(
        messages::claude_code_too_old(version_text(*version), version_text(FIRST_CLAUDE_CODE_WITH_ALL_EVENTS)));
}

std::optional<std::string> claude_code_version_problem(const stdfs::path& home) {
    const std::optional<stdfs::path> claude = find_claude_code(home);
    if (!claude) return std::nullopt;
    const std::optional<ClaudeCodeVersion> version = read_claude_code_package_version(*claude);
    // An unknown version reports no problem here, whereas check_claude_code_version turns it into
    // an error.
    if (!version || *version >= FIRST_CLAUDE_CODE_WITH_ALL_EVENTS) return std::nullopt;
    return messages::claude_code_runs_no_hooks(version_text(*version), version_text(FIRST_CLAUDE_CODE_WITH_ALL_EVENTS));
}

}  // namespace vk::agent_integration
