/*
 * Implements the account's REST calls. An address is checked against the settings and turned into
 * an http(s) URL. post_json then sends one JSON POST and sorts each transport or HTTP failure into
 * an ApiRequestError, and the header's decode turns a 2xx body into the reply record. The
 * user-record readers bound texts and lists and refuse control characters in tokens, and
 * loggable_reason hides quoted reply text before a decoding error is logged. The login and
 * registration requests chain checked_api_url, a body built here and submit_post_request.
 */
#include "auth/api.hpp"

#include "base/http/http.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "settings/url/platform_url.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::auth {

namespace {

// "请求失败: " followed by the status text.
std::string status_message(unsigned status) { return std::string(REQUEST_FAILED_PREFIX) + http::status_text(status); }

ApiRequestError network_error(std::string_view text) {
    return {std::string(CODE_NETWORK_ERROR), std::string(NETWORK_FAILED_PREFIX) + std::string(text)};
}

}  // namespace

UserInfo UserResponse::to_user_info() const {
    return UserInfo{id, email, nickname, avatar_url, email_verified, auth_providers};
}

std::string build_api_url(std::string_view platform_url, std::string_view path) {
    while (platform_url.ends_with('/')) platform_url.remove_suffix(1);
    std::string out;
    if (platform_url.starts_with("ws://")) {
        out = "http://";
        platform_url.remove_prefix(5);
    } else if (platform_url.starts_with("wss://")) {
        out = "https://";
        platform_url.remove_prefix(6);
    }
    out += platform_url;
    out += path;
    return out;
}

Result<std::string, ApiRequestError> checked_api_url(std::string_view platform_url, std::string_view path) {
    // Only the refusal reason is logged, never the address. The caller gets network_error with the
    // settings' fixed refusal text.
    if (const std::string_view reason = settings::platform_url_refusal(platform_url); !reason.empty()) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, LOG_ADDRESS_REFUSED, reason);
        return std::unexpected(network_error(settings::PLATFORM_URL_REFUSED));
    }
    return build_api_url(platform_url, path);
}

ApiRequestError parse_api_error(unsigned status, std::string_view body) {
    auto parsed = json::parse<ApiErrorResponse>(body);
    if (!parsed) {
        // A body that is not an ApiErrorResponse is returned verbatim, untrimmed. Only a blank one
        // falls back to the status message.
        if (text::trim(body).empty()) return {std::string(CODE_REQUEST_FAILED), status_message(status)};
        return {std::string(CODE_REQUEST_FAILED), std::string(body)};
    }
    ApiRequestError out;
    out.code = parsed->code ? *parsed->code : std::string(CODE_UNKNOWN_ERROR);
    if (!parsed->detail) {
        out.message = status_message(status);
    } else if (const std::string* s = parsed->detail->if_string()) {
        out.message = *s;
    } else {
        // A detail that is not text, such as a list of field errors, becomes its compact JSON
        // text.
        out.message = json::write(*parsed->detail);
    }
    return out;
}

namespace detail {

json::Status text_too_long(std::string_view key, std::size_t bytes, std::size_t max_bytes) {
    return std::unexpected(json::errors::custom(
        fmt::format("invalid length: `{}` holds {} bytes, expected at most {}", key, bytes, max_bytes)));
}

json::Status refuse_token_text(std::string_view key, const std::string& token) {
    // The explicit length 3 keeps the NUL in the set. Built from the literal alone, the view would
    // stop at the NUL and test only CR and LF.
    if (token.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) return {};
    return std::unexpected(json::errors::custom(fmt::format("invalid value: `{}` holds a line break or NUL", key)));
}

json::Status AuthProviders::read(const json::Value& v, std::vector<std::string>& out, const json::ReadOptions& o) {
    // The list is read first. More than 32 entries, or any entry over 64 bytes, is refused with
    // the count or size in the message.
    if (auto r = json::Codec<std::vector<std::string>>::read(v, out, o); !r) return r;
    if (out.size() > USER_AUTH_PROVIDERS_MAX)
        return std::unexpected(json::errors::custom(fmt::format(
            "invalid length: `auth_providers` holds {} entries, expected at most {}", out.size(), USER_AUTH_PROVIDERS_MAX)));
    for (const std::string& provider : out) {
        if (provider.size() > USER_AUTH_PROVIDER_MAX_BYTES)
            return text_too_long("auth_providers", provider.size(), USER_AUTH_PROVIDER_MAX_BYTES);
    }
    return {};
}

std::string loggable_reason(std::string_view text) {
    // The JSON reader quotes a value it did not expect ("string \"…\""), and a
    // reply's text may be anything, a token included.
    std::string out;
    std::size_t i = 0;
    // Bytes outside quotes are copied as they are. Each quoted span, quotes included, becomes "<n
    // bytes>", where n counts the raw bytes between the quotes.
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        out += fmt::format("<{} bytes>", std::min(end, text.size()) - i - 1);
        i = end + 1;
    }
    return out;
}

void log_unreadable_reply(unsigned status, const Error& error) {
    VK_LOG_TARGET(log::Level::error, LOG_TARGET, LOG_REPLY_UNREADABLE, status, loggable_reason(error.text));
}

ApiRequestError decode_failure(const Error& error) {
    // The returned message carries the full decoding text; only the log gets the loggable form.
    return {std::string(CODE_PARSE_ERROR), std::string(PARSE_FAILED_PREFIX) + error.text};
}

async::Task<Result<RawReply, ApiRequestError>> post_json(std::string url, json::Value body, time::Duration timeout,
                                                        std::optional<std::string> bearer) {
    http::Request request;
    request.method = http::Method::post;
    request.url = std::move(url);
    request.body = json::write(body);
    request.timeout = timeout;
    request.headers.push_back({"Content-Type", "application/json", false});
    if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer, true});
    // The token now sits only in the request's header, so the coroutine frame holds no copy of it
    // across the suspension below.
    bearer.reset();

    auto send = http::send(std::move(request));
    auto sent = co_await std::move(send);
    if (!sent) {
        // A missing HTTP library logs its technical text and returns a fixed message for the user.
        // A client failure returns its text with the client prefix, unlogged. Any other failure is
        // logged and returned as network_error.
        if (sent.error().library_missing) {
            VK_LOG_TARGET(log::Level::error, LOG_TARGET, LOG_HTTP_LIBRARY_MISSING, sent.error().text);
            co_return std::unexpected(
                ApiRequestError{std::string(CODE_NETWORK_ERROR), std::string(HTTP_LIBRARY_MISSING)});
        }
        if (sent.error().kind == http::ErrorKind::client)
            co_return std::unexpected(
                ApiRequestError{std::string(CODE_NETWORK_ERROR), std::string(CLIENT_FAILED_PREFIX) + sent.error().text});
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, LOG_NETWORK_FAILED, sent.error().text);
        co_return std::unexpected(network_error(sent.error().text));
    }
    http::Response& response = *sent;
    if (response.is_success()) {
        // A 2xx body that did not arrive whole becomes a parse_error and is never handed to the
        // decoder.
        if (response.body_error) co_return std::unexpected(decode_failure(Error{"http", response.body_error->text}));
        co_return RawReply{response.status, std::move(response.body)};
    }
    // A body that did not come whole counts as empty.
    std::string text = response.body_error ? std::string() : std::move(response.body);
    VK_LOG_TARGET(log::Level::error, LOG_TARGET, LOG_REQUEST_FAILED, http::status_text(response.status), text);
    // For an empty text, parse_api_error falls back to the status message.
    co_return std::unexpected(parse_api_error(response.status, text));
}

}  // namespace detail

async::Task<Result<ServerAuthResponse, ApiRequestError>> login_password_request(std::string platform_url,
                                                                                std::string email,
                                                                                std::string password) {
    auto url = checked_api_url(platform_url, PATH_LOGIN);
    // A refused address returns before the body holding the password is built.
    if (!url) co_return std::unexpected(std::move(url).error());
    json::Object body;
    body.append("email", json::Value(std::move(email)));
    body.append("password", json::Value(std::move(password)));
    auto task = submit_post_request<ServerAuthResponse>(std::move(*url), json::Value(std::move(body)));
    co_return co_await std::move(task);
}

async::Task<Result<VerificationPendingResult, std::string>> start_email_registration_request(
    std::string platform_url, std::string email, std::string password, std::optional<std::string> nickname) {
    auto url = checked_api_url(platform_url, PATH_REGISTER_START);
    // This caller gets only the message; the error code is dropped, as is the reply's status field
    // below.
    if (!url) co_return std::unexpected(std::move(url).error().message);
    json::Object body;
    body.append("email", json::Value(std::move(email)));
    // Without a nickname the key is still sent, with JSON null.
    body.append("nickname", nickname ? json::Value(std::move(*nickname)) : json::Value());
    body.append("password", json::Value(std::move(password)));
    auto task = submit_post_request<VerificationPendingResponse>(std::move(*url), json::Value(std::move(body)));
    auto reply = co_await std::move(task);
    if (!reply) co_return std::unexpected(std::move(reply).error().message);
    co_return VerificationPendingResult{std::move(reply->email), std::move(reply->detail)};
}

}  // namespace vk::auth
