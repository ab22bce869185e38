/*
 * Implements session renewal and logout around one async mutex, detail::refresh_lock, so that a
 * renewal and the local part of a logout never interleave. The cached access and refresh tokens
 * are read through the state_access helpers, and a lock failure becomes a prefixed error string.
 * renewal_request picks the server call from the tokens that exist and returns the raw reply;
 * refresh_auth_session_with_state stores that reply with persist_auth_success while still holding
 * the lock. logout clears config, keychain and cache in one hooked settings update, then
 * disconnects and stops the hotkey listener, and revokes the refresh token on the server only
 * after releasing the lock.
 */
#include "auth/session/renewal.hpp"

#include "auth/session/messages.hpp"
#include "base/async/mutex.hpp"
#include "base/log/log.hpp"
#include "settings/service.hpp"
#include "shell/shell.hpp"
#include "auth/session/state_access.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"

#include <utility>

namespace vk::auth {

namespace {

// Copies the cached optional access token out under its lock. An empty optional is a success
// meaning no token; only a lock failure is an error.
Result<std::optional<std::string>, std::string> cached_token(const state::AppState& state) {
    auto t = detail::with_access_token(state, [](const auto& v) { return v; });
    if (!t) return std::unexpected(std::string(TOKEN_LOCK_FAILED) + std::string(t.error().text()));
    return std::move(*t);
}

Result<std::optional<std::string>, std::string> cached_refresh_token(const state::AppState& state) {
    auto t = detail::with_refresh_token(state, [](const auto& v) { return v; });
    if (!t) return std::unexpected(std::string(REFRESH_TOKEN_LOCK_FAILED) + std::string(t.error().text()));
    return std::move(*t);
}

// Feeds only the log line; without a readable expiry it prints LOG_NO_SECONDS.
std::string seconds_text(const std::optional<JwtExpiry>& expiry) {
    return expiry ? std::to_string(expiry->seconds_until_exp) : std::string(LOG_NO_SECONDS);
}

// {"refresh_token": ...}, the body shared by the refresh and logout requests.
json::Value refresh_body(const std::string& refresh_token) {
    json::Object body;
    body.append("refresh_token", json::Value(refresh_token));
    return json::Value(std::move(body));
}

// The renewal's request, chosen by what the cache holds; a token's expiry is
// read against `clock`.
async::Task<Result<ServerAuthResponse, std::string>> renewal_request(std::string platform_url,
                                                                     std::optional<std::string> token,
                                                                     std::optional<std::string> refresh_token,
                                                                     const time::Clock* clock) {
    // A refresh token takes precedence even while the access token is still valid, and no expiry
    // is checked on this path.
    if (refresh_token) {
        auto url = checked_api_url(platform_url, PATH_REFRESH);
        if (!url) co_return std::unexpected(std::move(url).error().message);
        auto task = submit_post_request<ServerAuthResponse>(std::move(*url), refresh_body(*refresh_token));
        auto reply = co_await std::move(task);
        if (!reply) co_return std::unexpected(std::move(reply).error().message);
        co_return std::move(*reply);
    }
    if (!token) co_return std::unexpected(std::string(LOGIN_EXPIRED));
    // Only a readable expiry that reports expired stops here; a token whose expiry can't be read
    // is still sent to session extend. clock must be non-null whenever token is set.
    if (auto expiry = inspect_jwt_exp(*token, *clock); expiry && expiry->expired)
        co_return std::unexpected(std::string(LOGIN_EXPIRED));
    auto url = checked_api_url(platform_url, PATH_SESSION_EXTEND);
    if (!url) co_return std::unexpected(std::move(url).error().message);
    // The access token is the bearer credential and the body is an empty object.
    auto task = submit_bearer_post_request<ServerAuthResponse>(std::move(*url), std::move(*token), json::Object{});
    auto reply = co_await std::move(task);
    if (!reply) co_return std::unexpected(std::move(reply).error().message);
    co_return std::move(*reply);
}

// Revokes the refresh token on the server; the local logout is already done.
async::Task<void> revoke_on_server(std::string platform_url, std::string refresh_token) {
    // Every failure here is only logged, because the caller's logout has already succeeded and
    // this coroutine returns nothing.
    auto url = checked_api_url(platform_url, PATH_LOGOUT);
    if (!url) {
        VK_LOG_WARN(LOG_LOGOUT_SERVER_FAILED, url.error().message);
        co_return;
    }
    // The revoke waits no longer than LOGOUT_REQUEST_TIMEOUT.
    auto task = submit_post_request_with_timeout<StatusResponse>(std::move(*url), refresh_body(refresh_token),
                                                                 LOGOUT_REQUEST_TIMEOUT);
    auto reply = co_await std::move(task);
    if (!reply) VK_LOG_WARN(LOG_LOGOUT_SERVER_FAILED, reply.error().message);
}

}  // namespace

async::Task<Result<bool, std::string>> refresh_auth_session_if_needed(shell::App& app, std::int64_t min_remaining_secs) {
    StatePtr state = app.state<state::AppState>();
    // Without an AppState the check fails with APP_STATE_UNAVAILABLE instead of reporting that no
    // renewal is due.
    if (!state) co_return std::unexpected(std::string(APP_STATE_UNAVAILABLE));
    auto token = cached_token(*state);
    if (!token) co_return std::unexpected(std::move(token).error());
    auto refresh = cached_refresh_token(*state);
    if (!refresh) co_return std::unexpected(std::move(refresh).error());

    std::optional<JwtExpiry> expiry;
    bool due = false;
    // Example with min_remaining_secs 300: a token with 120 s left is due; with 900 s left it is
    // due only if no refresh token is cached; no token at all is due only if a refresh token
    // exists. A token whose expiry can't be read leaves due false.
    if (!*token) {
        due = refresh->has_value();
    } else if ((expiry = inspect_jwt_exp(**token, state->auth->wall_clock()))) {
        due = expiry->seconds_until_exp <= min_remaining_secs || !refresh->has_value();
    }
    // false means nothing was sent. The reads above ran without the lock, so the renewal reads the
    // tokens again under it.
    if (!due) co_return false;
    VK_LOG_INFO(LOG_AUTO_RENEW, token->has_value(), seconds_text(expiry));
    // An automatic renewal passes no reconnect reason.
    auto renewal = refresh_auth_session_with_state(state, app, std::nullopt);
    auto renewed = co_await std::move(renewal);
    if (!renewed) co_return std::unexpected(std::move(renewed).error());
    co_return true;
}

async::Task<Result<UserInfo, std::string>> refresh_auth_session_with_state(StatePtr state, shell::App& app,
                                                                          std::optional<std::string> reconnect_reason) {
    // The lock is taken before the tokens are read, so a second renewal queued here sees the
    // tokens the first stored, and one queued behind logout sees none.
    auto lock = detail::refresh_lock(*state).lock();
    async::Mutex<>::Guard held = co_await std::move(lock);
    auto refresh = cached_refresh_token(*state);
    if (!refresh) co_return std::unexpected(std::move(refresh).error());
    auto token = cached_token(*state);
    if (!token) co_return std::unexpected(std::move(token).error());
    auto url = current_platform_url_from_app_state(*state);
    if (!url) co_return std::unexpected(std::move(url).error());

    auto request = renewal_request(std::move(*url), std::move(*token), std::move(*refresh), &state->auth->wall_clock());
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // Stored while the lock is still held; HotkeyRestart::no means a renewal never restarts the
    // listener. The guard is released when the coroutine ends.
    auto store = persist_auth_success(std::move(reply->token), std::move(reply->refresh_token),
                                      reply->user.to_user_info(), state, app, std::move(reconnect_reason),
                                      HotkeyRestart::no);
    co_return co_await std::move(store);
}

async::Task<Result<UserInfo, AppError>> refresh_auth_session(const ipc::CommandContext& ctx, StatePtr state) {
    auto renewal = refresh_auth_session_with_state(std::move(state), ctx.application(),
                                                   std::string(RECONNECT_AUTH_REFRESH));
    auto renewed = co_await std::move(renewal);
    // Wraps the string error as an Auth AppError for the command interface.
    if (!renewed) co_return std::unexpected(AppError::auth(std::move(renewed).error()));
    co_return std::move(*renewed);
}

async::Task<Result<void, AppError>> logout(const ipc::CommandContext& ctx, StatePtr state) {
    shell::App& app = ctx.application();
    VK_LOG_INFO("{}", LOG_LOGOUT);
    auto lock = detail::refresh_lock(*state).lock();
    async::Mutex<>::Guard held = co_await std::move(lock);
    // The refresh token is read under the lock before anything is cleared, so that it can be
    // revoked after the local logout.
    auto refresh = detail::with_refresh_token(*state, [](const auto& v) { return v; });
    if (!refresh) co_return std::unexpected(AppError::auth(std::string(refresh.error().text())));
    auto url = current_platform_url(state);
    if (!url) co_return std::unexpected(AppError::auth(std::move(url).error()));

    // Shared by the hooks: before_save fills it with the keychain tokens it is about to clear, and
    // on_save_failure puts them back.
    auto previous = std::make_shared<std::optional<SessionTokens>>();
    settings::ConfigHooks hooks;
    hooks.before_save = [previous](const config::AppConfig&) -> Result<void, AppError> {
        auto old = read_session_tokens();
        if (!old) return std::unexpected(AppError::config(std::string(KEYCHAIN_CLEAR_FAILED) + old.error()));
        *previous = std::move(*old);
        // If clearing the keychain fails, the tokens just read are restored before the save is
        // aborted.
        if (auto r = clear_session_tokens(); !r) {
            detail::restore_or_log(**previous);
            return std::unexpected(AppError::config(std::string(KEYCHAIN_CLEAR_FAILED) + r.error()));
        }
        return {};
    };
    hooks.on_save_failure = [previous](const config::AppConfig&) {
        if (*previous) detail::restore_or_log(**previous);
    };
    // The cached tokens are cleared only after the config save succeeds, so a failed save leaves
    // the in-memory session usable.
    hooks.after_save = [state](const config::AppConfig&) -> Result<void, AppError> {
        return detail::set_cached_tokens(*state, std::nullopt, std::nullopt);
    };
    auto update = settings::persist_config_update(
        state,
        [](config::AppConfig& c) {
            c.user_info.reset();
            c.jwt_token.reset();
            c.refresh_token.reset();
        },
        std::move(hooks));
    auto cleared = co_await std::move(update);
    if (!cleared)
        co_return std::unexpected(AppError::auth(std::string(SESSION_SAVE_FAILED) + cleared.error().display_text()));

    // The disconnect and the listener stop still run under the lock, after the save.
    transport::disconnect_transport(app);
    stop_hotkey_listener_after_logout(*state);
    // The lock is released before the network revoke so that a queued renewal is not held up by
    // it; that renewal then finds no refresh token.
    held.unlock();

    // Only a refresh token that existed before the logout is revoked, and the outcome never
    // reaches the caller.
    if (*refresh) {
        auto revoke = revoke_on_server(std::move(*url), std::move(**refresh));
        co_await std::move(revoke);
    }
    VK_LOG_INFO("{}", LOG_LOGOUT_OK);
    co_return Result<void, AppError>{};
}

}  // namespace vk::auth
