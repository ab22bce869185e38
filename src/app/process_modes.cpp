/*
 * Decides at start-up whether the process runs as a helper rather than the application. Each
 * HelperMode pairs a name with a probe. try_helper_modes asks the probes in order and returns the
 * first exit code it gets. The agent hook client runs only when its flags are active. Its
 * environment takes the process defaults, with callbacks that consult agent_integration for the
 * running executable.
 */
#include "app/process_modes.hpp"

#include "agent_integration/autostart.hpp"
#include "agent_integration/bridge_target.hpp"
#include "agent_status/hook_client.hpp"
#include "clipboard_reader_helper/helper_mode.hpp"
#include "macos_hid_native/helper_mode.hpp"

#include <array>

namespace vk::app {

namespace {

// The array order is the order of trying: the first probe that returns an exit code ends the
// search.
constexpr std::array HELPER_MODES{
    HelperMode{"HID enumeration", macos_hid_native::try_handle_macos_hid_helper_cli},
    HelperMode{"clipboard reader", clipboard_reader_helper::try_handle_clipboard_reader_helper_cli},
    HelperMode{"agent hook client", try_handle_agent_status_cli},
};

}  // namespace

agent_status::HookClientEnvironment hook_client_environment() {
    agent_status::HookClientEnvironment env = agent_status::process_hook_client_environment();
    // The provider check is made against the path of the executable, which is looked up when the
    // callback is called, not when the environment is built.
    env.is_provider_enabled = [](std::string_view provider) {
        return agent_integration::is_agent_provider_enabled(provider, agent_integration::current_executable());
    };
    env.kickstart_installed_agent_bridge = [](const std::filesystem::path& exe) {
        return agent_integration::kickstart_installed_agent_bridge(exe);
    };
    env.current_executable = [] { return agent_integration::current_executable(); };
    return env;
}

std::optional<int> try_handle_agent_status_cli(std::span<const std::string> args) {
    // Without active hook flags the run is not claimed, and the CLI is never started.
    if (!agent_status::parse_hook_flags(args).active()) return std::nullopt;
    return agent_status::run_agent_status_cli(args, hook_client_environment());
}

std::span<const HelperMode> helper_modes() { return HELPER_MODES; }

std::optional<int> try_helper_modes(std::span<const HelperMode> modes, std::span<const std::string> args) {
    for (const HelperMode& mode : modes) {
        // Any engaged optional claims the run, including an exit code of 0. Only std::nullopt
        // passes on to the next mode.
        if (auto code = mode.probe(args)) return code;
    }
    return std::nullopt;
}

}  // namespace vk::app
