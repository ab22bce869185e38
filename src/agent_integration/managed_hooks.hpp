#pragma once
// The program's managed hooks in an agent's settings file: one entry per
// provider event that runs this executable as a hook client. Install and
// uninstall touch only the entries managed for the given provider (and tidy
// empty structure); entries of other programs and of other providers stay.
// All calls block (file work); run them on the blocking pool.

#include "agent_adapters/adapter.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <string>

namespace vk::agent_integration {

// {"command": <POSIX hook command>, "statusMessage"?: ..., "timeout": n, "type": "command"}
[[nodiscard]] json::Value managed_hook_entry(const agent_adapters::AgentAdapter& adapter,
                                             const std::filesystem::path& executable, std::string_view event);

// An object whose "command" names the adapter's id or source id as its
// provider (ASCII case-insensitively).
[[nodiscard]] bool is_managed_hook_for_provider(const json::Value& entry, const agent_adapters::AgentAdapter& adapter);

// Writes (or rewrites in place) one managed hook per provider event, removes
// managed duplicates and entries of events the provider no longer has, and
// writes the file even when nothing changed. Nothing is written on an error.
[[nodiscard]] Result<void, std::string> install_hooks(const std::filesystem::path& settings_path,
                                                      const agent_adapters::AgentAdapter& adapter,
                                                      const std::filesystem::path& executable);

// Removes every entry managed for the provider; the file is written only when
// one was removed.
[[nodiscard]] Result<void, std::string> uninstall_hooks(const std::filesystem::path& settings_path,
                                                        const agent_adapters::AgentAdapter& adapter);

// "Configured": every provider event has a group with the expected matcher
// holding the exact managed entry for this executable.
[[nodiscard]] bool config_value_has_managed_events(const json::Value& document,
                                                   const agent_adapters::AgentAdapter& adapter,
                                                   const std::filesystem::path& executable);

// Some entry anywhere under "hooks" is managed for the provider.
[[nodiscard]] bool config_value_has_any_managed_hook_for_provider(const json::Value& document,
                                                                  const agent_adapters::AgentAdapter& adapter);

}  // namespace vk::agent_integration
