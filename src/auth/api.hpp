#pragma once
// The platform's REST API as the account uses it: the REST address of a path,
// one JSON POST per call with a whole-request time-out, the reply records, and
// every failure in one shape (ApiRequestError) whose message the account
// commands hand to the pages unchanged. Nothing is retried or cached; each call
// is its own request.
//
// Credentials go only to an address the settings accept (wss://, or ws:// on
// this computer), so the request operations that take the platform address
// refuse any other before sending anything.

#include "base/async/task.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "config/user_info.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::auth {

using config::UserInfo;

struct ApiRequestError {
    std::string code;
    std::string message;
    [[nodiscard]] bool operator==(const ApiRequestError&) const = default;
};

// Local codes; any other code is the server's own.
inline constexpr std::string_view CODE_NETWORK_ERROR = "network_error";
inline constexpr std::string_view CODE_PARSE_ERROR = "parse_error";
inline constexpr std::string_view CODE_REQUEST_FAILED = "request_failed";
inline constexpr std::string_view CODE_UNKNOWN_ERROR = "unknown_error";

inline constexpr std::string_view CLIENT_FAILED_PREFIX = "创建HTTP客户端失败: ";
// The message when libcurl cannot be opened (the technical text is logged).
inline constexpr std::string_view HTTP_LIBRARY_MISSING = "这台电脑缺少网络连接组件，无法连接账号服务。请重新安装 App 后重试。";
inline constexpr std::string_view LOG_HTTP_LIBRARY_MISSING = "❌ 无法发送请求: {}";
inline constexpr std::string_view NETWORK_FAILED_PREFIX = "网络请求失败: ";
inline constexpr std::string_view PARSE_FAILED_PREFIX = "解析响应失败: ";
inline constexpr std::string_view REQUEST_FAILED_PREFIX = "请求失败: ";
inline constexpr std::string_view LOG_NETWORK_FAILED = "❌ 网络请求失败: {}";
inline constexpr std::string_view LOG_REQUEST_FAILED = "❌ 认证请求失败: {} - {}";
// A 2xx reply that is not the record asked for; the reason with every quoted
// text of the reply replaced by its length.
inline constexpr std::string_view LOG_REPLY_UNREADABLE = "❌ 解析响应失败: status={} reason={}";
// An address the settings refuse; nothing is sent and the address is not logged.
inline constexpr std::string_view LOG_ADDRESS_REFUSED = "⚠️ 平台地址被拒绝，未发送请求: reason={}";
// The logger the REST client's records go to.
inline constexpr std::string_view LOG_TARGET = "vellumkey::auth";

inline constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT{10};
inline constexpr std::chrono::seconds LOGOUT_REQUEST_TIMEOUT{5};

// The endpoints.
inline constexpr std::string_view PATH_LOGIN = "/api/auth/login";
inline constexpr std::string_view PATH_REGISTER_START = "/api/auth/register/start";
inline constexpr std::string_view PATH_REGISTER_VERIFY = "/api/auth/register/verify";
inline constexpr std::string_view PATH_VERIFICATION_RESEND = "/api/auth/verification/resend";
inline constexpr std::string_view PATH_PASSWORD_FORGOT = "/api/auth/password/forgot";
inline constexpr std::string_view PATH_PASSWORD_RESET = "/api/auth/password/reset";
inline constexpr std::string_view PATH_REFRESH = "/api/auth/refresh";
inline constexpr std::string_view PATH_SESSION_EXTEND = "/api/auth/session/extend";
inline constexpr std::string_view PATH_LOGOUT = "/api/auth/logout";

// ---------------------------------------------------------------- reply records

// Keys a record does not name are skipped; a repeated key, a missing required
// key or a value of the wrong type makes the whole reply unreadable.
//
// The user record is kept in "config.json" and shown by the pages, so each of
// its texts has a bound well above any real account's and far below what
// would make the file too large to read back; a reply beyond one is
// unreadable. The tokens go into request headers and the keychain: one that
// holds a line break or a NUL is unreadable too.

inline constexpr std::size_t USER_ID_MAX_BYTES = 256;
inline constexpr std::size_t USER_EMAIL_MAX_BYTES = 320;  // 64 before the "@", 255 after it
inline constexpr std::size_t USER_NICKNAME_MAX_BYTES = 1024;
inline constexpr std::size_t USER_AVATAR_URL_MAX_BYTES = 8192;
inline constexpr std::size_t USER_AUTH_PROVIDERS_MAX = 32;
inline constexpr std::size_t USER_AUTH_PROVIDER_MAX_BYTES = 64;

namespace detail {

[[nodiscard]] json::Status text_too_long(std::string_view key, std::size_t bytes, std::size_t max_bytes);
[[nodiscard]] json::Status refuse_token_text(std::string_view key, const std::string& token);

// A JSON text of at most Bound::MAX bytes (Bound names its key for the error).
template <class Bound>
struct BoundedText {
    static json::Status read(const json::Value& v, std::string& out, const json::ReadOptions& o) {
        if (auto r = json::Codec<std::string>::read(v, out, o); !r) return r;
        if (out.size() > Bound::MAX) return text_too_long(Bound::KEY, out.size(), Bound::MAX);
        return {};
    }
    static void write(json::Writer& w, const std::string& s) { json::Codec<std::string>::write(w, s); }
};
template <class Bound>
struct BoundedOptionalText {
    static json::Status read(const json::Value& v, std::optional<std::string>& out, const json::ReadOptions& o) {
        if (auto r = json::Codec<std::optional<std::string>>::read(v, out, o); !r) return r;
        if (out && out->size() > Bound::MAX) return text_too_long(Bound::KEY, out->size(), Bound::MAX);
        return {};
    }
    static void write(json::Writer& w, const std::optional<std::string>& s) {
        json::Codec<std::optional<std::string>>::write(w, s);
    }
};
struct AuthProviders {
    static json::Status read(const json::Value& v, std::vector<std::string>& out, const json::ReadOptions& o);
    static void write(json::Writer& w, const std::vector<std::string>& s) {
        json::Codec<std::vector<std::string>>::write(w, s);
    }
};
// A token without CR, LF or NUL.
template <class Key>
struct TokenText {
    static json::Status read(const json::Value& v, std::string& out, const json::ReadOptions& o) {
        if (auto r = json::Codec<std::string>::read(v, out, o); !r) return r;
        return refuse_token_text(Key::KEY, out);
    }
    static void write(json::Writer& w, const std::string& s) { json::Codec<std::string>::write(w, s); }
};

struct UserIdBound {
    static constexpr std::string_view KEY = "id";
    static constexpr std::size_t MAX = USER_ID_MAX_BYTES;
};
struct EmailBound {
    static constexpr std::string_view KEY = "email";
    static constexpr std::size_t MAX = USER_EMAIL_MAX_BYTES;
};
struct NicknameBound {
    static constexpr std::string_view KEY = "nickname";
    static constexpr std::size_t MAX = USER_NICKNAME_MAX_BYTES;
};
struct AvatarUrlBound {
    static constexpr std::string_view KEY = "avatar_url";
    static constexpr std::size_t MAX = USER_AVATAR_URL_MAX_BYTES;
};
struct AccessTokenKey {
    static constexpr std::string_view KEY = "token";
};
struct RefreshTokenKey {
    static constexpr std::string_view KEY = "refresh_token";
};

}  // namespace detail

struct UserResponse {
    std::string id;
    std::string email;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;
    bool email_verified = false;
    std::vector<std::string> auth_providers;
    [[nodiscard]] bool operator==(const UserResponse&) const = default;

    // The record the account keeps; "id" becomes user_id.
    [[nodiscard]] UserInfo to_user_info() const;
};

struct ServerAuthResponse {
    std::string token;
    std::string refresh_token;
    UserResponse user;
};

struct VerificationPendingResponse {
    std::string status;  // read, not used
    std::string email;
    std::string detail;
};

struct StatusResponse {
    std::string detail;
};

struct ApiErrorResponse {
    std::optional<std::string> code;
    std::optional<json::Value> detail;  // null counts as absent
};

struct HotwordItem {
    std::string text;
    std::optional<std::string> source;
};

// The registration start's result; IPC form {"email","detail"}.
struct VerificationPendingResult {
    std::string email;
    std::string detail;
    [[nodiscard]] bool operator==(const VerificationPendingResult&) const = default;
};

inline auto describe(json::tag<UserResponse>) {
    using U = UserResponse;
    using namespace detail;
    return json::record<U>("UserResponse", json::field_as<BoundedText<UserIdBound>>("id", &U::id),
                           json::field_as<BoundedText<EmailBound>>("email", &U::email),
                           json::field_as<BoundedOptionalText<NicknameBound>>("nickname", &U::nickname),
                           json::field_as<BoundedOptionalText<AvatarUrlBound>>("avatar_url", &U::avatar_url),
                           json::field("email_verified", &U::email_verified).missing(false),
                           json::field_as<AuthProviders>("auth_providers", &U::auth_providers)
                               .missing(std::vector<std::string>()));
}
inline auto describe(json::tag<ServerAuthResponse>) {
    using S = ServerAuthResponse;
    using namespace detail;
    return json::record<S>("ServerAuthResponse", json::field_as<TokenText<AccessTokenKey>>("token", &S::token),
                           json::field_as<TokenText<RefreshTokenKey>>("refresh_token", &S::refresh_token),
                           json::field("user", &S::user));
}
inline auto describe(json::tag<VerificationPendingResponse>) {
    using V = VerificationPendingResponse;
    return json::record<V>("VerificationPendingResponse", json::field("status", &V::status),
                           json::field("email", &V::email), json::field("detail", &V::detail));
}
inline auto describe(json::tag<StatusResponse>) {
    return json::record<StatusResponse>("StatusResponse", json::field("detail", &StatusResponse::detail));
}
inline auto describe(json::tag<ApiErrorResponse>) {
    using A = ApiErrorResponse;
    return json::record<A>("ApiErrorResponse", json::field("code", &A::code), json::field("detail", &A::detail));
}
inline auto describe(json::tag<HotwordItem>) {
    using H = HotwordItem;
    return json::record<H>("HotwordItem", json::field("text", &H::text), json::field("source", &H::source));
}
inline auto describe(json::tag<VerificationPendingResult>) {
    using V = VerificationPendingResult;
    return json::record<V>("VerificationPendingResult", json::field("email", &V::email),
                           json::field("detail", &V::detail));
}

// ---------------------------------------------------------------- operations

// The REST address: every trailing "/" removed, a leading "ws://" becomes
// "http://" and a leading "wss://" "https://" (only the scheme: a path or
// query that holds either text is left alone), then the path appended.
[[nodiscard]] std::string build_api_url(std::string_view platform_url, std::string_view path);

// build_api_url for an address the settings accept; otherwise network_error
// "网络请求失败: 平台地址无效: …" and nothing may be sent.
[[nodiscard]] Result<std::string, ApiRequestError> checked_api_url(std::string_view platform_url,
                                                                  std::string_view path);

// The error of a non-2xx reply: an ApiErrorResponse gives its code (or
// "unknown_error") and its detail (a text as it is, absent "请求失败: <status>",
// any other value as compact JSON); any other body is "request_failed" with
// the body exactly as received, or "请求失败: <status>" when it is blank.
[[nodiscard]] ApiRequestError parse_api_error(unsigned status, std::string_view body);

namespace detail {
struct RawReply {
    unsigned status = 0;
    std::string body;
};
// One POST of `body` (compact, keys in byte order) with Content-Type
// "application/json" and, when given, the bearer. Answers a 2xx body whole, or
// the request's error (network_error, parse_error for a 2xx body that did not
// arrive whole, or parse_api_error of a non-2xx reply).
[[nodiscard]] async::Task<Result<RawReply, ApiRequestError>> post_json(std::string url, json::Value body,
                                                                      time::Duration timeout,
                                                                      std::optional<std::string> bearer);
[[nodiscard]] ApiRequestError decode_failure(const Error& error);
// The decoding error's text for the log: each quoted text replaced by its length.
[[nodiscard]] std::string loggable_reason(std::string_view text);
void log_unreadable_reply(unsigned status, const Error& error);

template <class T>
async::Task<Result<T, ApiRequestError>> decode(async::Task<Result<RawReply, ApiRequestError>> raw) {
    auto reply = co_await std::move(raw);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto decoded = json::parse<T>(reply->body);
    if (!decoded) {
        log_unreadable_reply(reply->status, decoded.error());
        co_return std::unexpected(decode_failure(decoded.error()));
    }
    co_return std::move(*decoded);
}
}  // namespace detail

// One POST to `url` with the whole-request time-out; the 2xx body decoded as T.
template <class T>
async::Task<Result<T, ApiRequestError>> submit_post_request_with_timeout(std::string url, json::Value body,
                                                                         time::Duration timeout) {
    return detail::decode<T>(detail::post_json(std::move(url), std::move(body), timeout, std::nullopt));
}

template <class T>
async::Task<Result<T, ApiRequestError>> submit_post_request(std::string url, json::Value body) {
    return submit_post_request_with_timeout<T>(std::move(url), std::move(body), DEFAULT_REQUEST_TIMEOUT);
}

// The same with "Authorization: Bearer <token>", never logged.
template <class T>
async::Task<Result<T, ApiRequestError>> submit_bearer_post_request(std::string url, std::string access_token,
                                                                   json::Value body) {
    return detail::decode<T>(
        detail::post_json(std::move(url), std::move(body), DEFAULT_REQUEST_TIMEOUT, std::move(access_token)));
}

// POST "/api/auth/login" {"email","password"}, the texts unchanged.
[[nodiscard]] async::Task<Result<ServerAuthResponse, ApiRequestError>> login_password_request(
    std::string platform_url, std::string email, std::string password);

// POST "/api/auth/register/start" {"email","nickname" (null when none),"password"};
// the reply's e-mail and detail, or only the error's message.
[[nodiscard]] async::Task<Result<VerificationPendingResult, std::string>> start_email_registration_request(
    std::string platform_url, std::string email, std::string password, std::optional<std::string> nickname);

}  // namespace vk::auth
