#include "agent_integration/claude_code_version.hpp"

#include "agent_integration/messages.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"
#include "codex_hook_probe/discovery.hpp"

#include <charconv>
#include <system_error>

namespace vk::agent_integration {

namespace {

namespace stdfs = std::filesystem;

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

std::optional<ClaudeCodeVersion> read_claude_code_version(const stdfs::path& executable, time::Clock& clock,
                                                          time::Duration deadline) {
    process::Command command;
    command.program = executable;
    command.args = {"--version"};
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
    const std::optional<ClaudeCodeVersion> version = read_claude_code_version(*claude, clock, deadline);
    if (!version || *version >= FIRST_CLAUDE_CODE_WITH_ALL_EVENTS) return {};
    return std::unexpected(
        messages::claude_code_too_old(version_text(*version), version_text(FIRST_CLAUDE_CODE_WITH_ALL_EVENTS)));
}

}  // namespace vk::agent_integration
