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
// package.json beside the program the found `claude` resolves to, else the
// version the release's script carries in itself. Only when neither tells is
// the program asked (`--version`); a script for node is run by the node
// installed beside it, as an app started outside a shell has no node on its
// search path. A version that cannot be told refuses the install, naming the
// program: writing would make a release before 2.1.88 drop the user's whole
// settings file, and the user can make the version tellable.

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
// What a run that is killed at its end takes to be reaped, inside the deadline.
inline constexpr time::Duration CLAUDE_VERSION_REAP_GRACE = std::chrono::milliseconds(200);
inline constexpr std::size_t CLAUDE_VERSION_OUTPUT_CAP = 4096;
// The npm package that holds Claude Code, as its package.json names it.
inline constexpr std::string_view CLAUDE_CODE_PACKAGE = "@anthropic-ai/claude-code";
inline constexpr std::size_t PACKAGE_MANIFEST_MAX_BYTES = 64 * 1024;
// How much of a script is searched for the version it carries (a release's
// cli.js is about 14 MB, its version a quarter of the way in).
inline constexpr std::size_t CLAUDE_SCRIPT_SCAN_MAX_BYTES = 32u << 20;
// The most node folders of nvm looked at.
inline constexpr std::size_t NVM_FOLDERS_MAX = 256;

// "2.1.111"
[[nodiscard]] std::string version_text(const ClaudeCodeVersion& version);

// The version that `claude --version` prints first ("2.1.111 (Claude Code)"):
// after blanks and an optional "v", at least two dot-separated numbers, a
// missing third one counting as 0. None when the output does not begin so.
[[nodiscard]] std::optional<ClaudeCodeVersion> parse_claude_code_version(std::string_view output);

// "claude" in the first absolute entry of PATH that holds it, else the first
// of the usual install places: in the home folder, then the system's bin
// folders (where the platform says they lie), then nvm's.
[[nodiscard]] std::optional<std::filesystem::path> find_claude_code(const std::filesystem::path& home);

// nvm's claude (~/.nvm/versions/node/<version>/bin/claude): of the node its
// default alias names, else of the newest node that has one.
[[nodiscard]] std::optional<std::filesystem::path> find_nvm_claude_code(const std::filesystem::path& home);

// The version in the package.json of Claude Code's npm package that holds
// `executable` (symbolic links followed): the nearest package.json in the
// folders from the program's up to two above it, when it names the package;
// else the package in a node_modules folder beside `executable` (the wrapper
// script of Claude Code's own local install). None when there is neither, or
// its version does not read. Nothing is run.
[[nodiscard]] std::optional<ClaudeCodeVersion> read_claude_code_package_version(const std::filesystem::path& executable);

// The version a script carries in itself (a release's cli.js holds
// `VERSION:"2.1.87"` shortly after its package's quoted name): the first such
// in its first CLAUDE_SCRIPT_SCAN_MAX_BYTES. None for what is not a script
// ("#!"), or one that carries none. Nothing is run.
[[nodiscard]] std::optional<ClaudeCodeVersion> read_claude_code_script_version(const std::filesystem::path& executable);

// Runs `<executable> --version` within `deadline`; none when it cannot start,
// fails, runs too long or prints no version. A script whose first line asks
// env for node is run by the node beside it (in its own folder, or in the
// folder of `executable` when that is a link to it), never by a node of the
// search path; with none there it is not run.
[[nodiscard]] std::optional<ClaudeCodeVersion> read_claude_code_version(
    const std::filesystem::path& executable, time::Clock& clock = time::system_clock(),
    time::Duration deadline = CLAUDE_VERSION_DEADLINE);

// The install's check before Claude Code's settings are written: success when
// none is found or its release takes the file; else the refusal, for a
// release too old or one whose version cannot be told (naming the program).
// The package's record, then the script, then the program's answer, all
// within `deadline`.
[[nodiscard]] Result<void, std::string> check_claude_code_version(
    const std::filesystem::path& home, time::Clock& clock = time::system_clock(),
    time::Duration deadline = CLAUDE_VERSION_DEADLINE);

// For the status read, cheaply (the package's record only, nothing run): what
// to tell the user when the Claude Code found now is too old to run the hooks
// (one downgraded after the install); none otherwise.
[[nodiscard]] std::optional<std::string> claude_code_version_problem(const std::filesystem::path& home);

}  // namespace vk::agent_integration
