/*
 * Runs an update check through the shell's updater and maps its answer to an AppUpdateCheckResult
 * or an AppUpdateCommandError. fetch_update reads the app's version and trimmed key. It skips the
 * network in bridge mode or when the key is blank; otherwise it builds an Updater from the
 * configured endpoints and key and asks it for an offer. fetch_update_operation wraps this as a
 * CheckOperation for AppUpdateService::request, and resume_check issues such a request with the
 * resume reason. Failure details are logged here, and callers receive only an error code.
 */
#include "app_update/update.hpp"

#include "agent_status/launch_gate.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"

namespace vk::app_update {

namespace {

AppUpdateCommandError error_of(AppUpdateErrorCode code) { return AppUpdateCommandError::of(code); }

// Without an updater configuration the key is empty, which fetch_update treats as updates being
// off.
std::string configured_key(const shell::App& app) {
    const shell::UpdaterConfig* config = app.updater_config();
    return config != nullptr ? std::string(text::trim(config->pubkey)) : std::string();
}

}  // namespace

AppUpdateCheckResult initial_status(bool agent_bridge_mode, std::string_view trimmed_key, std::string current_version) {
    AppUpdateCheckResult status;
    // configured is true only outside bridge mode and with a non-empty key.
    status.configured = !agent_bridge_mode && !trimmed_key.empty();
    status.current_version = std::move(current_version);
    return status;
}

Result<shell::updater::Updater, AppUpdateCommandError> updater_for(shell::App& app, std::string_view key) {
    const shell::UpdaterConfig* config = app.updater_config();
    std::vector<shell::updater::Endpoint> endpoints;
    // With no configuration the loop runs over an empty list.
    for (const std::string& url : config != nullptr ? config->endpoints : std::vector<std::string>{}) {
        auto endpoint = shell::updater::parse_endpoint(url);
        // The first invalid URL fails the whole build with internal; the parse error appears only
        // in the log.
        if (!endpoint) {
            VK_LOG_ERROR("Updater endpoint configuration is invalid: {}", endpoint.error());
            return std::unexpected(error_of(AppUpdateErrorCode::internal));
        }
        endpoints.push_back(std::move(*endpoint));
    }
    auto builder = shell::updater::builder(app);
    if (!builder) {
        VK_LOG_ERROR("Updater could not be initialized: {}", builder.error());
        return std::unexpected(error_of(AppUpdateErrorCode::internal));
    }
    if (auto accepted = builder->endpoints(std::move(endpoints)); !accepted) {
        VK_LOG_ERROR("Updater endpoint configuration was rejected: {}", accepted.error());
        return std::unexpected(error_of(AppUpdateErrorCode::internal));
    }
    auto updater = builder->pubkey(std::string(key)).timeout(CHECK_TIMEOUT).build();
    if (!updater) {
        VK_LOG_ERROR("Updater could not be initialized: {}", updater.error());
        return std::unexpected(error_of(AppUpdateErrorCode::internal));
    }
    return std::move(*updater);
}

Result<AppUpdateCheckResult, AppUpdateCommandError> metadata_from_update(const shell::updater::Update& update,
                                                                         std::string current_version) {
    AppUpdateCheckResult result;
    result.configured = true;
    result.current_version = std::move(current_version);
    result.available = true;
    result.version = update.version;
    result.notes = update.body;
    // When the release has no date, pub_date is left unset. A date that cannot be formatted fails
    // the whole check with check_failed.
    if (update.date) {
        auto text = shell::updater::format_rfc3339(*update.date);
        if (!text) {
            VK_LOG_ERROR("Updater release date could not be formatted: {}", text.error());
            return std::unexpected(error_of(AppUpdateErrorCode::check_failed));
        }
        result.pub_date = std::move(*text);
    }
    return result;
}

async::Task<CheckOutcome> fetch_update(shell::App& app) {
    std::string current_version = app.version();
    const std::string key = configured_key(app);
    if (agent_status::is_agent_bridge_mode() || key.empty()) {
        // This always passes true, so configured comes out false for both bridge mode and a blank
        // key.
        co_return initial_status(true, key, std::move(current_version));
    }
    auto updater = updater_for(app, key);
    if (!updater) co_return std::unexpected(updater.error());
    auto offered = co_await updater->check();
    if (!offered) {
        VK_LOG_ERROR("Update check failed: {}", offered.error().text);
        // The library_missing flag lets the error carry the missing-library text that the page
        // shows.
        co_return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::check_failed, offered.error().library_missing));
    }
    // A successful check with no offer: configured is set, and no version fields are filled in.
    if (!*offered) {
        AppUpdateCheckResult none;
        none.configured = true;
        none.current_version = std::move(current_version);
        co_return none;
    }
    co_return metadata_from_update(**offered, std::move(current_version));
}

async::Task<void> resume_check(std::shared_ptr<AppUpdateService> service, shell::App& app) {
    // A null service returns without checking, and the request's outcome is discarded.
    if (!service) co_return;
    auto ignored = co_await service->request(CheckReason::resume, fetch_update_operation(app));
    (void)ignored;
}

CheckOperation fetch_update_operation(shell::App& app) {
    // The lambda keeps a pointer to app, so the app must outlive every call. Each call starts a
    // new fetch_update task.
    return [app = &app] { return fetch_update(*app); };
}

}  // namespace vk::app_update
