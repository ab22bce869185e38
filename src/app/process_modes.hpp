#pragma once
// The helper process modes, tried by main in this order before anything else:
//
//   1. HID enumeration   first argument exactly "--vellumkey-macos-hid-enumerate-v1"
//   2. clipboard reader  first argument exactly "--vellumkey-read-clipboard-text-helper-v1", nothing after it
//   3. agent hook client "--vellumkey-agent-hook" anywhere, or "--agent-status" / "--agent-event" with a value
//
// Each probe reads the arguments itself and answers none (not its mode) or the
// exit code the process ends with. HID enumeration joins HELPER_MODES, at its
// place in that order, together with the module that serves it; until then
// such a run is not claimed and start-up goes on to the launch gate.

#include "agent_status/hook_client.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::app {

using ModeProbe = std::optional<int> (*)(std::span<const std::string> args);

struct HelperMode {
    std::string_view name;
    ModeProbe probe;
};

// The probes built into this program, in the order above.
[[nodiscard]] std::span<const HelperMode> helper_modes();

// The hook client with the integration's answers: whether a provider's hooks
// are installed, the bridge's kickstart and the running executable.
[[nodiscard]] agent_status::HookClientEnvironment hook_client_environment();
[[nodiscard]] std::optional<int> try_handle_agent_status_cli(std::span<const std::string> args);

// The exit code of the first mode that claims the run.
[[nodiscard]] std::optional<int> try_helper_modes(std::span<const HelperMode> modes, std::span<const std::string> args);

}  // namespace vk::app
