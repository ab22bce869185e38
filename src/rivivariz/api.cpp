/*
 * Sends one authenticated request to the platform server and turns every failure into a
 * RiviVarizRequestError. The login is renewed if needed, then the token and platform address are
 * read afresh under their locks. A Bearer request is built and sent, and the reply is sorted:
 * transport and body-read failures are local errors, a 2xx returns its body, and any other status
 * becomes the server's code and detail with the status attached. The local session key compares
 * logins without keeping them.
 */
#include "rivivariz/api.hpp"

#include "auth/api.hpp"
#include "auth/session/renewal.hpp"
#include "base/text/text.hpp"
#include "settings/url/platform_url.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <fmt/core.h>

namespace vk::rivivariz {
namespace {

constexpr std::string_view APP_NOT_READY = "Vellumkey 尚未完成启动";
constexpr std::string_view LOGIN_UNREADABLE = "登录状态读取失败: {}";
constexpr std::string_view NOT_LOGGED_IN = "请先登录 Vellumkey";
constexpr std::string_view PLATFORM_URL_UNREADABLE = "平台地址读取失败: {}";
constexpr std::string_view CANNOT_CONNECT = "暂时无法连接 Vellumkey Server: {}";
constexpr std::string_view BODY_UNREADABLE = "RiviVariz 响应读取失败: {}";
constexpr std::string_view BODY_MALFORMED = "RiviVariz 响应格式异常: {}";
constexpr std::string_view REQUEST_FAILED_MESSAGE = "RiviVariz 请求失败: {}";

// Only the lock error's text goes into the user-facing message.
std::string lock_text(const sync::LockError& e) { return std::string(e.text()); }

// Blank means missing, empty or whitespace only.
bool is_blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

}  // namespace

Result<const ApiClient*, RiviVarizRequestError> api_client() {
    // Built once and kept: every call shares its settings. vk::http makes one
    // handle per request, so building cannot fail here.
    static const ApiClient CLIENT{};
    return &CLIENT;
}

Result<ServerContext, RiviVarizRequestError> current_server_context(shell::App& app) {
    const auto state = app.state<state::AppState>();
    if (!state) return std::unexpected(RiviVarizRequestError::local(std::string(APP_NOT_READY)));
    // The token is copied out under the auth lock; the outer Result fails only when that lock
    // cannot be taken.
    auto token = state->auth.with_lock(&auth::AuthCache::access_token, [](const auto& t) { return t; });
    if (!token) {
        return std::unexpected(RiviVarizRequestError::local(fmt::format(fmt::runtime(LOGIN_UNREADABLE), lock_text(token.error()))));
    }
    // A token that is missing or whitespace only counts as not logged in.
    if (is_blank(*token)) return std::unexpected(RiviVarizRequestError::local(std::string(NOT_LOGGED_IN)));
    auto platform_url = state->platform.with_lock(&state::PlatformConfig::platform_url, [](const auto& u) { return u; });
    if (!platform_url) {
        return std::unexpected(
            RiviVarizRequestError::local(fmt::format(fmt::runtime(PLATFORM_URL_UNREADABLE), lock_text(platform_url.error()))));
    }
    // The bearer goes only to a secure address (or plain http on this computer).
    if (settings::check_platform_url(*platform_url) != settings::PlatformUrlCheck::accepted) {
        return std::unexpected(RiviVarizRequestError::local(std::string(settings::PLATFORM_URL_REFUSED)));
    }
    // The empty path gives the API base; trailing slashes are stripped before a path is appended.
    return ServerContext{auth::build_api_url(*platform_url, ""), std::move(**token)};
}

std::optional<std::string> local_auth_session_key(shell::App& app) {
    const auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    auto token = state->auth.with_lock(&auth::AuthCache::access_token, [](const auto& t) { return t; });
    // The user id is taken only when a user is present; otherwise the optional is empty.
    auto user = state->auth.with_lock(&auth::AuthCache::user, [](const auto& u) {
        return u ? std::optional<std::string>(u->user_id) : std::nullopt;
    });
    // Any unreadable lock or a blank token gives no key at all.
    if (!token || !user || is_blank(*token)) return std::nullopt;
    // The user id wins over the token, so a renewed token for the same user keeps the same key.
    if (!is_blank(*user)) return "user:" + **user;
    return "token:" + **token;
}

std::string error_detail(const ServerErrorWire& wire, std::string_view fallback) {
    if (wire.detail) {
        // A detail that is not a string, or is only whitespace, falls back; e.g. " " or {"x":1}
        // yields `fallback`.
        if (const std::string* s = wire.detail->if_string(); s && !text::trim(*s).empty()) return *s;
    }
    return std::string(fallback);
}

RiviVarizRequestError malformed_body(std::string_view reader_text) {
    return RiviVarizRequestError::local(fmt::format(fmt::runtime(BODY_MALFORMED), reader_text));
}

async::Task<Result<std::string, RiviVarizRequestError>> authenticated_request_body(shell::App& app,
                                                                                   http::Method method,
                                                                                   std::string path) {
    // The renewal runs before the context is read, so the token below is whatever the renewal left
    // in the cache.
    auto renewed = co_await auth::refresh_auth_session_if_needed(app, MIN_TOKEN_LIFETIME_SECS);
    if (!renewed) co_return std::unexpected(RiviVarizRequestError::local(std::move(renewed.error())));
    auto context = current_server_context(app);
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto client = api_client();
    if (!client) co_return std::unexpected(std::move(client.error()));

    std::string base = std::move(context->base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::Request request;
    request.method = method;
    request.url = base + path;
    request.timeout = (*client)->timeout;
    request.headers.push_back({"Authorization", "Bearer " + context->access_token, true});
    request.headers.push_back({"Accept", "application/json"});
    auto sent = co_await http::send(std::move(request));
    if (!sent) {
        // A request that never produced a reply is a local error with no status.
        co_return std::unexpected(RiviVarizRequestError::local(fmt::format(fmt::runtime(CANNOT_CONNECT), sent.error().text)));
    }
    http::Response& reply = *sent;
    // A body that could not be read fails even for a 2xx reply.
    if (reply.body_error) {
        co_return std::unexpected(
            RiviVarizRequestError::local(fmt::format(fmt::runtime(BODY_UNREADABLE), reply.body_error->text)));
    }
    // Any 2xx returns the raw body; parsing it into a record is left to the caller.
    if (reply.is_success()) co_return std::move(reply.body);

    auto wire = json::parse<ServerErrorWire>(reply.body);
    // An unparsable error body gets the request_failed code and no detail, so the message becomes
    // the status-text fallback.
    ServerErrorWire error = wire ? std::move(*wire) : ServerErrorWire{std::string(REQUEST_FAILED), std::nullopt};
    const std::string fallback = fmt::format(fmt::runtime(REQUEST_FAILED_MESSAGE), http::status_text(reply.status));
    // e.g. a 404 with a non-JSON body gives {request_failed, the fallback text with the 404 status
    // text, 404}; only this path sets a status.
    co_return std::unexpected(RiviVarizRequestError{error.code, error_detail(error, fallback),
                                                    static_cast<std::uint16_t>(reply.status)});
}

}  // namespace vk::rivivariz
