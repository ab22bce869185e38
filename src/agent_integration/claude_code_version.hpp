#pragma once
// The installed Claude Code's version, read before its settings are written.
// Releases before 2.1.111 check hook event names against their own list and
// take the whole settings file for invalid when one is unknown: then no hook
// runs, the user's own included, and the user's permission rules are gone.
// Such a release is named to the user instead of being written for. Blocks
// (a file search and a child process); run it on the blocking pool.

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
inline constexpr ClaudeCodeVersion FIRST_CLAUDE_CODE_WITH_ALL_EVENTS{2, 1, 111};
inline constexpr time::Duration CLAUDE_VERSION_DEADLINE = std::chrono::seconds(2);
inline constexpr std::size_t CLAUDE_VERSION_OUTPUT_CAP = 4096;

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

// Runs `<executable> --version` within `deadline`; none when it cannot start,
// fails, runs too long or prints no version.
[[nodiscard]] std::optional<ClaudeCodeVersion> read_claude_code_version(
    const std::filesystem::path& executable, time::Clock& clock = time::system_clock(),
    time::Duration deadline = CLAUDE_VERSION_DEADLINE);

// The install's check before Claude Code's settings are written: the refusal
// text for an installed release too old to read them; success when none is
// found or its version cannot be read.
[[nodiscard]] Result<void, std::string> check_claude_code_version(
    const std::filesystem::path& home, time::Clock& clock = time::system_clock(),
    time::Duration deadline = CLAUDE_VERSION_DEADLINE);

}  // namespace vk::agent_integration
