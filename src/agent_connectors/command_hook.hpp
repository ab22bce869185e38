#pragma once
// The managed hook command: the line an agent runs on each of its events to
// start this executable as a hook client.
//
//   '/Apps/Vellum Key' --vellumkey-agent-hook --agent-event Stop --provider codex
//
// The POSIX form is the only one written. The Windows host interop form (a
// PowerShell script passed as -EncodedCommand) is rendered and recognised so
// that entries written for that host are treated as ours.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_connectors {

inline constexpr std::string_view AGENT_HOOK_FLAG = "--vellumkey-agent-hook";
inline constexpr std::string_view AGENT_EVENT_FLAG = "--agent-event";
inline constexpr std::string_view PROVIDER_FLAG = "--provider";
// Carried by the Windows script so that a decoded script can be told apart.
inline constexpr std::string_view WINDOWS_HOOK_MARKER = "vellumkey-command-hook-v1";
// 86 characters, the final blank included.
inline constexpr std::string_view WINDOWS_INTEROP_PREFIX =
    "powershell.exe -NoLogo -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand ";

enum class CommandForm { posix, windows_interop };

// The path as text: its bytes with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string executable_text(const std::filesystem::path& executable);

// Event and provider are inserted as they are.
[[nodiscard]] std::string render_managed_hook_command(CommandForm form, const std::filesystem::path& executable,
                                                      std::string_view event, std::string_view provider);

// The script of a Windows host interop command: the exact prefix, then
// canonical standard Base64 without white space of valid UTF-16LE. None otherwise.
[[nodiscard]] std::optional<std::string> decode_windows_interop_script(std::string_view command);

// Holds the hook flag, directly or inside a marked Windows script.
[[nodiscard]] bool is_managed_hook_command(std::string_view command);

// The --provider value after the hook flag (quotes stripped), when it is made
// of ASCII letters, digits, "_" and "-" only.
[[nodiscard]] std::optional<std::string> managed_hook_command_provider(std::string_view command);

}  // namespace vk::agent_connectors
