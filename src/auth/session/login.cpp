/*
 * Implements the sign-in view's account commands as coroutines that each read the current platform
 * address, send one request and turn the reply into the command's result. Password login and
 * verified registration both end in persist_auth_success, which stores the tokens and user with
 * the reason RECONNECT_AUTH_SUCCESS and a hotkey restart; the awaited stored user is what the
 * caller receives. The resend, forgot and reset commands share post_for_detail, which builds the
 * checked URL, posts a JSON body and answers the reply's detail text. Errors travel as plain
 * strings, except in login, which wraps every failure in AppError::auth.
 */
#include "auth/session/login.hpp"

#include "auth/session/messages.hpp"
#include "base/log/log.hpp"

#include <utility>

namespace vk::auth {

namespace {

// POST `body` to `path` on the platform; the reply's "detail", or the error's message.
async::Task<Result<std::string, std::string>> post_for_detail(StatePtr state, std::string_view path,
                                                              json::Object body) {
    // The address is read first so that a missing or unreadable platform address fails before any
    // URL is built; its error text is passed on unchanged.
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(std::move(platform_url).error());
    // checked_api_url joins the address with path and can reject the result; only the message
    // field of its error reaches the caller.
    auto url = checked_api_url(*platform_url, path);
    if (!url) co_return std::unexpected(std::move(url).error().message);
    // The task is created and then awaited as an rvalue, the same create-then-co_await pattern
    // every coroutine in this file follows.
    auto task = submit_post_request<StatusResponse>(std::move(*url), json::Value(std::move(body)));
    auto reply = co_await std::move(task);
    // A failed request answers only its message. On success the StatusResponse's detail is the
    // value, so an empty detail still counts as success.
    if (!reply) co_return std::unexpected(std::move(reply).error().message);
    co_return std::move(reply->detail);
}

// Builds {"email": email}, the whole body of the resend and forgot requests; the address is sent
// as given, untrimmed.
json::Object email_body(std::string email) {
    json::Object body;
    body.append("email", json::Value(std::move(email)));
    return body;
}

}  // namespace

// Only user is set, with status LOGIN_STATUS_SUCCESS; email and detail stay empty, so the JSON
// codec omits them.
PasswordLoginResult PasswordLoginResult::success(UserInfo user) {
    return PasswordLoginResult{std::string(LOGIN_STATUS_SUCCESS), std::move(user), std::nullopt, std::nullopt};
}

// Only email and detail are set, so the serialized form has no user key; detail carries the
// server's error message.
PasswordLoginResult PasswordLoginResult::verification_required(std::string email, std::string detail) {
    return PasswordLoginResult{std::string(LOGIN_STATUS_VERIFICATION_REQUIRED), std::nullopt, std::move(email),
                               std::move(detail)};
}

async::Task<Result<PasswordLoginResult, std::string>> password_login(StatePtr state, shell::App& app,
                                                                    std::string platform_url, std::string email,
                                                                    std::string password) {
    // email is not moved here because it is still needed for the verification-required answer
    // below.
    auto request = login_password_request(std::move(platform_url), email, std::move(password));
    auto reply = co_await std::move(request);
    if (!reply) {
        // Only the CODE_EMAIL_UNVERIFIED error becomes a successful result: verification_required
        // with the address as typed and the server message as detail, and nothing is stored.
        if (reply.error().code == CODE_EMAIL_UNVERIFIED) {
            co_return PasswordLoginResult::verification_required(std::move(email), std::move(reply.error().message));
        }
        co_return std::unexpected(std::move(reply).error().message);
    }
    // The user info is converted from the reply before state is moved in. HotkeyRestart::yes means
    // a login also restarts the hotkey listener.
    auto stored = persist_auth_success(std::move(reply->token), std::move(reply->refresh_token),
                                       reply->user.to_user_info(), std::move(state), app,
                                       std::string(RECONNECT_AUTH_SUCCESS), HotkeyRestart::yes);
    auto user = co_await std::move(stored);
    // A storage failure makes the login fail even though the server accepted the password.
    if (!user) co_return std::unexpected(std::move(user).error());
    co_return PasswordLoginResult::success(std::move(*user));
}

async::Task<Result<PasswordLoginResult, std::string>> login_password(const ipc::CommandContext& ctx, StatePtr state,
                                                                    std::string email, std::string password) {
    // The address is logged before the platform address is read, so it appears even when the
    // command fails at once.
    VK_LOG_INFO("🔑 用户登录: {}", email);
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(std::move(platform_url).error());
    // Delegates to password_login with the resolved address; login_with_saved_password uses the
    // same path.
    auto flow = password_login(std::move(state), ctx.application(), std::move(*platform_url), std::move(email),
                               std::move(password));
    co_return co_await std::move(flow);
}

async::Task<Result<UserInfo, AppError>> login(const ipc::CommandContext& ctx, StatePtr state, std::string email,
                                             std::string password) {
    VK_LOG_INFO("🔑 用户登录: {}", email);
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(AppError::auth(std::move(platform_url).error()));
    // The log::enabled check avoids building the URL string when info logging is off.
    // build_api_url serves only this log line; the request itself takes the raw address.
    if (log::enabled(log::Level::info)) VK_LOG_INFO("📡 登录 API: {}", build_api_url(*platform_url, PATH_LOGIN));
    auto request = login_password_request(std::move(*platform_url), std::move(email), std::move(password));
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(AppError::auth(std::move(reply).error().message));
    auto stored = persist_auth_success(std::move(reply->token), std::move(reply->refresh_token),
                                       reply->user.to_user_info(), std::move(state), ctx.application(),
                                       std::string(RECONNECT_AUTH_SUCCESS), HotkeyRestart::yes);
    auto user = co_await std::move(stored);
    if (!user) co_return std::unexpected(AppError::auth(std::move(user).error()));
    // The values logged come from the stored user, not the server reply, so the log shows what
    // persist_auth_success kept.
    VK_LOG_INFO("✅ 登录成功: {} (ID: {})", user->email, user->user_id);
    co_return std::move(*user);
}

async::Task<Result<VerificationPendingResult, std::string>> start_email_registration(const ipc::CommandContext&,
                                                                                    StatePtr state, std::string email,
                                                                                    std::string password,
                                                                                    std::optional<std::string> nickname) {
    VK_LOG_INFO("🆕 发起邮箱注册: {}", email);
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(std::move(platform_url).error());
    // The pending result or the error is returned untouched; the command context is unused.
    auto request = start_email_registration_request(std::move(*platform_url), std::move(email), std::move(password),
                                                    std::move(nickname));
    co_return co_await std::move(request);
}

async::Task<Result<void, std::string>> register_account(const ipc::CommandContext&, StatePtr state, std::string email,
                                                        std::string password, std::optional<std::string> nickname) {
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(std::move(platform_url).error());
    auto request = start_email_registration_request(std::move(*platform_url), std::move(email), std::move(password),
                                                    std::move(nickname));
    auto started = co_await std::move(request);
    // Only a failed start passes its own error text; the pending result's contents are dropped.
    if (!started) co_return std::unexpected(std::move(started).error());
    co_return std::unexpected(std::string(REGISTER_CODE_SENT));
}

async::Task<Result<UserInfo, std::string>> verify_email_registration(const ipc::CommandContext& ctx, StatePtr state,
                                                                    std::string email, std::string code) {
    auto platform_url = current_platform_url(state);
    if (!platform_url) co_return std::unexpected(std::move(platform_url).error());
    // The reply to the code check carries tokens and a user, like a login, and is stored the same
    // way with a hotkey restart.
    auto url = checked_api_url(*platform_url, PATH_REGISTER_VERIFY);
    if (!url) co_return std::unexpected(std::move(url).error().message);
    json::Object body;
    body.append("code", json::Value(std::move(code)));
    body.append("email", json::Value(std::move(email)));
    auto request = submit_post_request<ServerAuthResponse>(std::move(*url), json::Value(std::move(body)));
    auto reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(std::move(reply).error().message);
    auto stored = persist_auth_success(std::move(reply->token), std::move(reply->refresh_token),
                                       reply->user.to_user_info(), std::move(state), ctx.application(),
                                       std::string(RECONNECT_AUTH_SUCCESS), HotkeyRestart::yes);
    // The result is the stored user or persist_auth_success's error text.
    co_return co_await std::move(stored);
}

async::Task<Result<std::string, std::string>> resend_verification_code(const ipc::CommandContext&, StatePtr state,
                                                                      std::string email) {
    // post_for_detail resolves the platform address itself, so an address failure surfaces as its
    // error.
    auto post = post_for_detail(std::move(state), PATH_VERIFICATION_RESEND, email_body(std::move(email)));
    co_return co_await std::move(post);
}

async::Task<Result<std::string, std::string>> start_password_reset(const ipc::CommandContext&, StatePtr state,
                                                                  std::string email) {
    auto post = post_for_detail(std::move(state), PATH_PASSWORD_FORGOT, email_body(std::move(email)));
    co_return co_await std::move(post);
}

async::Task<Result<std::string, std::string>> complete_password_reset(const ipc::CommandContext&, StatePtr state,
                                                                     std::string email, std::string code,
                                                                     std::string new_password) {
    // The three fields go in one object posted to PATH_PASSWORD_RESET; on success the server's
    // detail is returned and no session is stored.
    json::Object body;
    body.append("code", json::Value(std::move(code)));
    body.append("email", json::Value(std::move(email)));
    body.append("new_password", json::Value(std::move(new_password)));
    auto post = post_for_detail(std::move(state), PATH_PASSWORD_RESET, std::move(body));
    co_return co_await std::move(post);
}

async::Task<Result<void, std::string>> login_with_google(const ipc::CommandContext&) {
    // Fails at once with GOOGLE_LOGIN_CLOSED, touching neither state nor the network.
    co_return std::unexpected(std::string(GOOGLE_LOGIN_CLOSED));
}

}  // namespace vk::auth
