/*
 * Implements the settings page's commands over authenticated requests to the platform server.
 * Status and start both end by reading the status endpoint through `read_status`. Start first
 * fetches the partner's authorization address, validates it and hands its normalised href to the
 * app's opener, stopping at the first failure with one message string. Disconnect delegates to
 * `disconnect_integration`, whose structured error is reduced to its message here.
 */
#include "rivivariz/commands.hpp"

#include "rivivariz/monitor.hpp"
#include "shell/shell.hpp"

#include <fmt/core.h>

namespace vk::rivivariz {
namespace {

constexpr std::string_view OPEN_FAILED = "无法打开 RiviVariz 授权页面: {}";
constexpr std::string_view OPENER_MISSING = "the opener plug-in is not registered";

// Keeps only the message of a request error and converts the wire reply into the page's status
// shape.
async::Task<Result<RiviVarizIntegrationStatus, std::string>> read_status(shell::App& app) {
    auto status = co_await authenticated_request<RiviVarizStatusWire>(app, http::Method::get, std::string(STATUS_PATH));
    if (!status) co_return std::unexpected(std::move(status.error().message));
    co_return RiviVarizIntegrationStatus::from(*status);
}

}  // namespace

async::Task<Result<RiviVarizIntegrationStatus, std::string>> get_rivivariz_integration_status(
    const ipc::CommandContext& ctx) {
    auto status = co_await read_status(ctx.application());
    co_return status;
}

async::Task<Result<RiviVarizIntegrationStatus, std::string>> start_rivivariz_integration(const ipc::CommandContext& ctx,
                                                                                         AuthorizationHosts hosts) {
    shell::App& app = ctx.application();
    auto started = co_await authenticated_request<RiviVarizAuthorizationStartWire>(app, http::Method::post,
                                                                                   std::string(OAUTH_START_PATH));
    if (!started) co_return std::unexpected(std::move(started.error().message));
    // The hosts parameter lets tests supply their own; by default the build's hosts are used.
    auto checked = validate_authorization_url(started->authorization_url, hosts);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    shell::Opener* opener = app.opener();
    // The opener is looked up at call time; when none is registered the command fails before
    // anything is opened.
    if (opener == nullptr) co_return std::unexpected(fmt::format(fmt::runtime(OPEN_FAILED), OPENER_MISSING));
    // The checked href is opened rather than the server's text, so what the browser receives is
    // the normalised form. Any failure up to here returns before the status is read.
    if (auto opened = opener->open_url(checked->href()); !opened) {
        co_return std::unexpected(fmt::format(fmt::runtime(OPEN_FAILED), opened.error().text));
    }
    // Read after opening, so the reply reflects the pending authorization the start created.
    auto status = co_await read_status(app);
    co_return status;
}

async::Task<Result<RiviVarizIntegrationStatus, std::string>> disconnect_rivivariz_integration(
    const ipc::CommandContext& ctx) {
    auto status = co_await disconnect_integration(ctx.application());
    if (!status) co_return std::unexpected(std::move(status.error().message));
    co_return *status;
}

}  // namespace vk::rivivariz
