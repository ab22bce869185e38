#pragma once
// The helper process modes, tried by main in this order before anything else:
//
//   1. HID enumeration   first argument exactly "--vellumkey-macos-hid-enumerate-v1"
//   2. clipboard reader  first argument exactly "--vellumkey-read-clipboard-text-helper-v1", nothing after it
//   3. agent hook client "--vellumkey-agent-hook" anywhere, or "--agent-status" / "--agent-event" with a value
//
// Each probe reads the arguments itself and answers none (not its mode) or the
// exit code the process ends with. A probe joins HELPER_MODES, at its place in
// that order, together with the module that serves its mode; until then the
// run is not claimed and start-up goes on to the launch gate.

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

// The exit code of the first mode that claims the run.
[[nodiscard]] std::optional<int> try_helper_modes(std::span<const HelperMode> modes, std::span<const std::string> args);

}  // namespace vk::app
