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

namespace vk::app {

// Where the publisher learns which keyboards are there: the keyboard presence
// probe, unless another source is set (null goes back to the probe).
using LightObservationSource =
    std::function<async::Task<Result<std::vector<agent_status::LightLinkObservation>, std::string>>()>;
void set_light_observation_source(LightObservationSource source);

// The link over the keyboard's USB vendor collection and its GATT sessions;
// with an application (the full one), firmware work is respected.
[[nodiscard]] std::shared_ptr<agent_status::KeyboardLightLink> application_light_link(shell::App* app);

// The listener as the full application runs it ("show" shows the main window)
// and as the bridge runs it ("show" hands the port over and exits with 0).
[[nodiscard]] agent_status::ListenerEnvironment full_application_listener_environment(shell::App& app);
[[nodiscard]] agent_status::ListenerEnvironment bridge_listener_environment(shell::App& app);

// test_agent_status_light: one waiting_user report straight to the keyboard.
[[nodiscard]] async::Task<Result<agent_status::AgentRuntimeStatus, std::string>> test_agent_status_light(
    agent_status::KeyboardLightLink& link);

}  // namespace vk::app
