/*
 * Builds the transport's connect services from the shared runtime's executor and the system clock.
 * Login renewal forwards to the auth session refresh, and the writer and reader tasks start on
 * that same executor.
 */
#include "app/connect_services.hpp"

#include "auth/session/renewal.hpp"
#include "base/async/runtime.hpp"
#include "transport/tasks/tasks.hpp"

namespace vk::app {

std::shared_ptr<transport::ConnectServices> application_connect_services() {
    auto services = std::make_shared<transport::ConnectServices>();
    services->executor = async::shared_runtime().executor();
    services->clock = &time::system_clock();
    services->renew_login = [](shell::App& app, std::int64_t min_remaining_secs) {
        return auth::refresh_auth_session_if_needed(app, min_remaining_secs);
    };
    services->tasks = std::make_shared<transport::SpeechConnectionTasks>(async::shared_runtime().executor());
    return services;
}

}  // namespace vk::app
