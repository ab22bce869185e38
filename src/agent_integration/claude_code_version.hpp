#pragma once
// The installed Claude Code's version, read before its settings are written.
// Releases before 2.1.88 check hook event names against their own list and
// take the whole settings file for invalid when one is unknown: then no hook
// runs, the user's own included, and the user's permission rules are gone.
// Such a release is named to the user instead of being written for. Blocks
// (a file search, file reads and, at worst, a child process); run it on the
// blocking pool.
//
// The version is read where the install lays it down: the npm package's own
// package.json beside the program the found `claude` resolves to. Only when
// there is none is the program asked (`--version`); a script for node is run
// by the node installed beside it, as an app started outside a shell has no
// node on its search path. A version that cannot be told installs: the program
// cannot know that it would reject the file, and a release that accepts it is
// never refused.

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_integration {

struct ClaudeCodeVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    [[nodiscard]] auto operator<=>(const ClaudeCodeVersion&) const = default;
};

// The first release that accepts every hook event the program installs.
inline constexpr ClaudeCodeVersion FIRST_CLAUDE_CODE_WITH_ALL_EVENTS{2, 1, 88};
// A release that is node running a script takes seconds to answer on a busy machine.
inline constexpr time::Duration CLAUDE_VERSION_DEADLINE = std::chrono::seconds(10);
inline constexpr std::size_t CLAUDE_VERSION_OUTPUT_CAP = 4096;
// The npm package that holds Claude Code, as its package.json names it.
inline constexpr std::string_view CLAUDE_CODE_PACKAGE = "@anthropic-ai/claude-code";
inline constexpr std::size_t PACKAGE_MANIFEST_MAX_BYTES = 64 * 1024;

// "2.1.111"
[[nodiscard]] std::string version_text(const ClaudeCodeVersion& version);

// The version that `claude --version` prints first ("2.1.111 (Claude Code)"):
// after blanks and an optional "v", at least two dot-separated numbers, a
// missing third one counting as 0. None when the output does not begin so.
[[nodiscard]] std::optional<ClaudeCodeVersion> parse_claude_code_version(std::string_view output);

// "claude" in the first absolute entry of PATH that holds it, else the first
// of the usual install places: in the home folder, then the system's bin
// folders (where the platform says they lie).
[[nodiscard]] std::optional<std::filesystem::path> find_claude_code(const std::filesystem::path& home);

// The version in the package.json of Claude Code's npm package that holds
// `executable` (symbolic links followed): the nearest package.json in the
// folders from the program's up to two above it, when it names the package;
// else the package in a node_modules folder beside `executable` (the wrapper
// script of Claude Code's own local install). None when there is neither, or
// its version does not read. Nothing is run.
[[nodiscard]] std::optional<ClaudeCodeVersion> read_claude_code_package_version(const std::filesystem::path& executable);

// Runs `<executable> --version` within `deadline`; none when it cannot start,
// fails, runs too long or prints no version. A script whose first line asks
// env for node is run by the node beside it (in its own folder, or in the
// folder of `executable` when that is a link to it), never by a node of the
// search path; with none there it is not run.
[[nodiscard]] std::optional<ClaudeCodeVersion> read_claude_code_version(
    const std::filesystem::path& executable, time::Clock& clock = time::system_clock(),
    time::Duration deadline = CLAUDE_VERSION_DEADLINE);

// The install's check before Claude Code's settings are written: the refusal
// text for an installed release too old to read them; success when none is
// found or its version cannot be told. The package's record first, then the
// program's answer.
[[nodiscard]] Result<void, std::string> check_claude_code_version(
    const std::filesystem::path& home, time::Clock& clock = time::system_clock(),
    time::Duration deadline = CLAUDE_VERSION_DEADLINE);

}  // namespace vk::agent_integration
