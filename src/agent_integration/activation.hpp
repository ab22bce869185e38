#pragma once
// The agent integration page's two Codex commands: whether Codex has accepted
// the managed hooks (one shared, deadline-bound probe), and opening the Codex
// desktop application for the review.

#include "agent_integration/integration_status.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_integration {

inline constexpr std::string_view CODEX_DESKTOP_NOT_FOUND = "未找到已安装的 Codex 桌面版";
inline constexpr std::string_view OPEN_CODEX_FAILED_PREFIX = "无法打开 Codex: ";

// The Codex record with the probe's client surfaces, activation state and
// review count; none when there is nothing to report for this record (another
// provider, not configured, another fingerprint, or a configuration that
// changed while the probe ran). `client_version` is the application's version,
// `executable` the integration's (read_integration_status); the probe's budget
// runs on `clock`.
[[nodiscard]] async::Task<Result<std::optional<AgentProviderIntegrationStatus>, std::string>>
probe_agent_provider_activation(std::string provider_id, std::string fingerprint, std::string client_version,
                                ExecutableLookup executable, time::Clock& clock = time::system_clock());

// Opens the first Codex desktop bundle that holds an app-server executable,
// within a probe's budget on `clock`.
[[nodiscard]] async::Task<Result<void, std::string>> open_codex_application(time::Clock& clock = time::system_clock());

}  // namespace vk::agent_integration
