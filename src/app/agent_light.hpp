#pragma once
// The agent light in the application: the keyboard link the publisher writes
// through, the listener's environment in the full application and in the
// bridge, and the light test command.

#include "agent_status/pipeline/light_link.hpp"
#include "agent_status/pipeline/listener.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "ipc/context.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vk::shell {
class App;
}
namespace vk::ipc {
class CommandTable;
}

namespace vk::app {

// Where the publisher learns which keyboards are there.
using LightObservationSource =
    std::function<async::Task<Result<std::vector<agent_status::LightLinkObservation>, std::string>>()>;
// The program's source: the keyboard presence probe.
[[nodiscard]] async::Task<Result<std::vector<agent_status::LightLinkObservation>, std::string>>
probe_light_observations();

// The link over the keyboard's USB vendor collection and its GATT sessions,
// learning which keyboards are there from `observations`; with an
// application (the full one), firmware work is respected.
[[nodiscard]] std::shared_ptr<agent_status::KeyboardLightLink> application_light_link(
    shell::App* app, LightObservationSource observations = probe_light_observations);

// The listener as the full application runs it ("show" shows the main window)
// and as the bridge runs it ("show" hands the port over and exits with 0).
[[nodiscard]] agent_status::ListenerEnvironment full_application_listener_environment(shell::App& app);
[[nodiscard]] agent_status::ListenerEnvironment bridge_listener_environment(shell::App& app);

// bind_agent_status_commands with the light test's keyboards from `observations`.
bool bind_agent_status_commands(ipc::CommandTable& table, LightObservationSource observations);

// test_agent_status_light: one waiting_user report straight to the keyboard.
[[nodiscard]] async::Task<Result<agent_status::AgentRuntimeStatus, std::string>> test_agent_status_light(
    agent_status::KeyboardLightLink& link);

}  // namespace vk::app
