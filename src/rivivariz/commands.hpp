#pragma once
// The settings page's three RiviVariz commands. Each answers the integration
// status; a failure reaches the page as its message alone (a JSON string).

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "ipc/context.hpp"
#include "rivivariz/api.hpp"
#include "rivivariz/authorization.hpp"

#include <string>

namespace vk::rivivariz {

[[nodiscard]] async::Task<Result<RiviVarizIntegrationStatus, std::string>> get_rivivariz_integration_status(
    const ipc::CommandContext& ctx);
// Asks the platform server for the partner's authorization address, checks it
// strictly and opens the checked form in the browser, then reads the status.
[[nodiscard]] async::Task<Result<RiviVarizIntegrationStatus, std::string>> start_rivivariz_integration(
    const ipc::CommandContext& ctx, AuthorizationHosts hosts = configured_authorization_hosts());
[[nodiscard]] async::Task<Result<RiviVarizIntegrationStatus, std::string>> disconnect_rivivariz_integration(
    const ipc::CommandContext& ctx);

}  // namespace vk::rivivariz
