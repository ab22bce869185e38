/*
 * Stores a newly obtained session through the settings write protocol, with three hooks: before
 * the save the keychain's current session items are read and the new tokens written, a failed save
 * puts those earlier items back, and after a successful save the login cache gets the tokens. Only
 * after the write has finished are a transport reconnect and a hotkey listener restart requested.
 * The file also builds the auth status from the login cache, copies the platform address, and
 * completes the hotkey listener control with the event-tap listener's start and stop. Every cache
 * value is reached through state_access.hpp, one lock per value.
 */
#include "auth/session/session.hpp"

#include "auth/session/messages.hpp"
#include "auth/token_store.hpp"
#include "base/log/log.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "settings/service.hpp"
#include "shell/shell.hpp"
#include "auth/session/state_access.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"

#include <mutex>
#include <utility>

namespace vk::auth {

namespace {

// The event-tap listener with the application's hotkey engine and flag.
HotkeyListenerControl event_tap_control() {
    // The start callback asks the shell application for its AppState and answers LISTENER_NO_STATE
    // instead of starting when there is none; the stop callback needs no application.
    return HotkeyListenerControl{
        [](shell::App& app) -> Result<void, std::string> {
            auto state = app.state<state::AppState>();
            if (!state) return std::unexpected(std::string(LISTENER_NO_STATE));
            return hotkey_engine::macos_listener::start(app, state->hotkeys);
        },
        []() -> Result<void, std::string> { return hotkey_engine::stop_listener(); }};
}
}  // namespace

namespace detail {

// Used where a rollback failure cannot change the error already being answered, so the rollback's
// outcome is only logged.
void restore_or_log(const SessionTokens& previous) {
    if (auto r = restore_session_tokens(previous); !r) VK_LOG_WARN(LOG_RESTORE_FAILED, r.error());
}

// The access token is written first; when the refresh token's lock is poisoned the error comes
// back after the access token has already changed.
Result<void, AppError> set_cached_tokens(const state::AppState& state, std::optional<std::string> token,
                                         std::optional<std::string> refresh_token) {
    auto a = detail::with_access_token(state, [&](auto& t) { t = std::move(token); });
    if (!a) return std::unexpected(AppError::config(std::string(a.error().text())));
    auto r = detail::with_refresh_token(state, [&](auto& t) { t = std::move(refresh_token); });
    if (!r) return std::unexpected(AppError::config(std::string(r.error().text())));
    return {};
}

}  // namespace detail

using detail::restore_or_log;
using detail::set_cached_tokens;

// ---------------------------------------------------------------- platform address

Result<std::string, std::string> current_platform_url_from_app_state(const state::AppState& state) {
    // The lambda returns a copy, so the caller keeps the address after the lock is released.
    auto url = detail::with_platform_url(state, [](const std::string& u) { return u; });
    if (!url) return std::unexpected(std::string(PLATFORM_URL_LOCK_FAILED) + std::string(url.error().text()));
    return std::move(*url);
}

// `state` is dereferenced without a check, so it must not be null.
Result<std::string, std::string> current_platform_url(const StatePtr& state) {
    return current_platform_url_from_app_state(*state);
}

// ---------------------------------------------------------------- storing a session

async::Task<Result<UserInfo, std::string>> persist_auth_success(std::string token, std::string refresh_token,
                                                                UserInfo user, StatePtr state, shell::App& app,
                                                                std::optional<std::string> reconnect_reason,
                                                                HotkeyRestart restart_hotkey_listener) {
    // What the items held before this login, for putting them back.
    auto previous = std::make_shared<std::optional<SessionTokens>>();
    settings::ConfigHooks hooks;
    // `previous` is shared with on_save_failure, so that hook can see what this hook read. A read
    // failure returns before any item is written.
    hooks.before_save = [token, refresh_token, previous](const config::AppConfig&) -> Result<void, AppError> {
        auto old = read_session_tokens();
        if (!old) return std::unexpected(AppError::config(std::string(KEYCHAIN_ACCESS_FAILED) + old.error()));
        *previous = std::move(*old);
        if (auto r = store_session_tokens(token, refresh_token); !r) {
            // store_session_tokens may have replaced the access item before the refresh write
            // failed, so the earlier items are put back at once.
            restore_or_log(**previous);
            return std::unexpected(AppError::config(std::string(KEYCHAIN_ACCESS_FAILED) + r.error()));
        }
        return {};
    };
    // `previous` stays empty when the read in before_save failed; nothing was written then, so
    // there is nothing to put back.
    hooks.on_save_failure = [previous](const config::AppConfig&) {
        if (*previous) restore_or_log(**previous);
    };
    // The cache gets the tokens only once the file is saved, so a failed save never leaves tokens
    // in the cache.
    hooks.after_save = [state, token, refresh_token](const config::AppConfig&) -> Result<void, AppError> {
        return set_cached_tokens(*state, token, refresh_token);
    };
    auto update = settings::persist_config_update(
        state,
        [user](config::AppConfig& c) {
            c.user_info = user;
            // The tokens live only in the keychain; clearing the legacy keys keeps the file from
            // holding a second copy.
            c.jwt_token.reset();
            c.refresh_token.reset();
        },
        std::move(hooks));
    auto saved = co_await std::move(update);
    // On failure neither the reconnect nor the listener restart is requested.
    if (!saved) co_return std::unexpected(std::string(SESSION_SAVE_FAILED) + saved.error().display_text());
    // This runs after the update has finished, so the reconnect is requested outside the
    // configuration write.
    if (reconnect_reason) transport::request_transport_reconnect(app, *reconnect_reason);
    if (restart_hotkey_listener == HotkeyRestart::yes) restart_hotkey_listener_after_login(app);
    co_return std::move(user);
}

// ---------------------------------------------------------------- status

Result<AuthStatus, AppError> get_auth_status(const state::AppState& state) {
    if (!state.is_config_ready()) return std::unexpected(AppError::config(std::string(AUTH_STATUS_NOT_READY)));
    // Each value is copied under its own lock in turn, so the three reads are not taken as one
    // snapshot.
    auto token = detail::with_access_token(state, [](const auto& t) { return t; });
    if (!token) return std::unexpected(AppError::auth(std::string(token.error().text())));
    auto user = detail::with_user(state, [](const auto& u) { return u; });
    if (!user) return std::unexpected(AppError::auth(std::string(user.error().text())));
    auto refresh = detail::with_refresh_token(state, [](const auto& t) { return t.has_value(); });
    if (!refresh) return std::unexpected(AppError::auth(std::string(refresh.error().text())));

    std::optional<JwtExpiry> expiry;
    // The expiry is worked out only when a token exists, against the login cache's clock.
    if (*token) expiry = inspect_jwt_exp(**token, state.auth->wall_clock());
    AuthStatus status;
    status.token_expired = expiry && expiry->expired;
    // With no expiry known, token_expired stays false. For example, a token that has not expired
    // plus a user gives true; the same token with no user gives false.
    status.is_logged_in = token->has_value() && !status.token_expired && user->has_value();
    if (expiry) status.seconds_until_exp = expiry->seconds_until_exp;
    status.refresh_token_present = *refresh;
    status.user = std::move(*user);
    VK_LOG_INFO(LOG_AUTH_STATUS, status.is_logged_in, token->has_value(), status.refresh_token_present,
                status.user.has_value(), status.token_expired,
                status.seconds_until_exp ? std::to_string(*status.seconds_until_exp) : std::string(LOG_NO_SECONDS));
    return status;
}

Result<AuthStatus, AppError> get_auth_status_command(const ipc::CommandContext&, StatePtr state) {
    return get_auth_status(*state);
}

// ---------------------------------------------------------------- the hotkey listener

HotkeyListenerControl hotkey_listener_control(const state::AppState& state) {
    // The copy is taken even from a poisoned lock. A missing start or stop is then taken from the
    // event-tap listener, so a control that sets only start gets the event-tap stop.
    HotkeyListenerControl control = *state.auth->hotkey_listener.lock_ignoring_poison();
    const HotkeyListenerControl event_tap = event_tap_control();
    if (!control.start) control.start = event_tap.start;
    if (!control.stop) control.stop = event_tap.stop;
    return control;
}

void restart_hotkey_listener_after_login(shell::App& app) {
    // Without Accessibility trust the listener is not started, and this is logged only at info
    // level.
    if (!platform::accessibility().is_process_trusted()) {
        VK_LOG_INFO("{}", LOG_AX_UNTRUSTED);
        return;
    }
    const auto state = app.state<state::AppState>();
    if (!state) {
        VK_LOG_WARN("{}", LOG_RESTART_NO_STATE);
        return;
    }
    auto started = hotkey_listener_control(*state).start(app);
    if (started) {
        VK_LOG_INFO("{}", LOG_RESTART_OK);
    } else {
        VK_LOG_ERROR(LOG_RESTART_FAILED, started.error());
    }
}

void stop_hotkey_listener_after_logout(const state::AppState& state) {
    // Unlike the restart, stopping does not check Accessibility trust.
    auto stopped = hotkey_listener_control(state).stop();
    if (stopped) {
        VK_LOG_INFO("{}", LOG_STOP_OK);
    } else {
        VK_LOG_ERROR(LOG_STOP_FAILED, stopped.error());
    }
}

}  // namespace vk::auth
