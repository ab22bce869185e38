/*
 * Binds the account commands to their auth functions: session status, renewal and logout, sign-in,
 * registration, password reset and the remembered password. Argument descriptors are built once
 * and reused, so every command reads the same JSON key for the same value. The state descriptor is
 * passed first wherever a function takes it. The result is true only when every bind succeeded,
 * and a failed bind does not stop the later ones.
 */
#include "app/command_bindings.hpp"

#include "auth/session/login.hpp"
#include "auth/session/renewal.hpp"
#include "auth/session/saved_login.hpp"
#include "auth/session/session.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::Command;

bool bind_auth_commands(ipc::CommandTable& table) {
    const auto s = ipc::state<state::AppState>();
    bool all = true;
    all &= table.bind<Command::get_auth_status>(&auth::get_auth_status_command, s);
    all &= table.bind<Command::refresh_auth_session>(&auth::refresh_auth_session, s);
    all &= table.bind<Command::logout>(&auth::logout, s);

    const auto email = ipc::arg<std::string>("email");
    const auto password = ipc::arg<std::string>("password");
    // Registration accepts a missing or null nickname through optional_arg. The tests show null
    // and an empty string both reach the server unchanged.
    const auto nickname = ipc::optional_arg<std::string>("nickname");
    all &= table.bind<Command::login_password>(&auth::login_password, s, email, password);
    all &= table.bind<Command::login>(&auth::login, s, email, password);
    all &= table.bind<Command::start_email_registration>(&auth::start_email_registration, s, email, password, nickname);
    all &= table.bind<Command::register_>(&auth::register_account, s, email, password, nickname);
    all &= table.bind<Command::verify_email_registration>(&auth::verify_email_registration, s, email,
                                                          ipc::arg<std::string>("code"));
    all &= table.bind<Command::resend_verification_code>(&auth::resend_verification_code, s, email);
    all &= table.bind<Command::start_password_reset>(&auth::start_password_reset, s, email);
    all &= table.bind<Command::complete_password_reset>(&auth::complete_password_reset, s, email,
                                                        ipc::arg<std::string>("code"),
                                                        ipc::arg<std::string>("newPassword"));
    all &= table.bind<Command::login_with_google>(&auth::login_with_google);

    all &= table.bind<Command::get_saved_login_hint>(&auth::get_saved_login_hint_command);
    all &= table.bind<Command::save_login_password>(&auth::save_login_password, s, email, password);
    // Here the address is optional. With no address, the clear applies to whichever address is
    // remembered.
    all &= table.bind<Command::clear_saved_login_password>(&auth::clear_saved_login_password, s,
                                                           ipc::optional_arg<std::string>("email"));
    all &= table.bind<Command::login_with_saved_password>(&auth::login_with_saved_password, s, email);
    return all;
}

}  // namespace vk::app
