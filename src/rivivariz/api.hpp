#pragma once
// The RiviVariz cloud integration as the platform server brokers it, under
// "/api/integrations/rivivariz": the records the server answers, one
// authenticated request routine with its fixed errors, and the two readers of
// the login state the task monitor uses. The program never talks to the
// partner itself; tokens are never logged.
//
//   auto status = co_await authenticated_request<RiviVarizStatusWire>(app, http::Method::get,
//                                                                     std::string(STATUS_PATH));

#include "base/async/task.hpp"
#include "base/http/http.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::rivivariz {

inline constexpr std::string_view STATUS_PATH = "/api/integrations/rivivariz/status";
inline constexpr std::string_view OAUTH_START_PATH = "/api/integrations/rivivariz/oauth/start";
inline constexpr std::string_view DISCONNECT_PATH = "/api/integrations/rivivariz";
inline constexpr std::string_view RUNTIME_PATH = "/api/integrations/rivivariz/runtime";

inline constexpr std::string_view LOCAL_ERROR = "local_error";
inline constexpr std::string_view REQUEST_FAILED = "request_failed";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{12};
inline constexpr std::int64_t MIN_TOKEN_LIFETIME_SECS = 60;

struct RiviVarizRequestError {
    std::string code;
    std::string message;  // shown to the user
    std::optional<std::uint16_t> status;  // only for a reply outside 2xx

    [[nodiscard]] static RiviVarizRequestError local(std::string message) {
        return {std::string(LOCAL_ERROR), std::move(message), std::nullopt};
    }
    [[nodiscard]] bool operator==(const RiviVarizRequestError&) const = default;
};

// ---------------------------------------------------------------- wire records

struct ServerErrorWire {
    std::string code;
    std::optional<json::Value> detail;
};
inline auto describe(json::tag<ServerErrorWire>) {
    using W = ServerErrorWire;
    return json::record<W>("ServerErrorWire", json::field("code", &W::code).defaulted(),
                           json::field("detail", &W::detail));
}

struct RiviVarizStatusWire {
    bool available = false;
    bool connected = false;
    bool authorization_pending = false;
    bool reauthorization_required = false;
    std::string scope;
    [[nodiscard]] bool operator==(const RiviVarizStatusWire&) const = default;
};
inline auto describe(json::tag<RiviVarizStatusWire>) {
    using W = RiviVarizStatusWire;
    return json::record<W>("RiviVarizStatusWire", json::field("available", &W::available),
                           json::field("connected", &W::connected),
                           json::field("authorization_pending", &W::authorization_pending),
                           json::field("reauthorization_required", &W::reauthorization_required),
                           json::field("scope", &W::scope).defaulted());
}

struct RiviVarizTaskWire {
    std::string task_id;
    std::string status;
    std::string updated_at;  // carried, never used
};
inline auto describe(json::tag<RiviVarizTaskWire>) {
    using W = RiviVarizTaskWire;
    return json::record<W>("RiviVarizTaskWire", json::field("task_id", &W::task_id), json::field("status", &W::status),
                           json::field("updated_at", &W::updated_at).defaulted());
}

struct RiviVarizRuntimeWire {
    bool available = false;
    bool connected = false;
    bool authorization_pending = false;
    bool reauthorization_required = false;
    std::string scope;
    std::vector<RiviVarizTaskWire> tasks;
};
inline auto describe(json::tag<RiviVarizRuntimeWire>) {
    using W = RiviVarizRuntimeWire;
    return json::record<W>("RiviVarizRuntimeWire", json::field("available", &W::available),
                           json::field("connected", &W::connected),
                           json::field("authorization_pending", &W::authorization_pending),
                           json::field("reauthorization_required", &W::reauthorization_required),
                           json::field("scope", &W::scope).defaulted(), json::field("tasks", &W::tasks).defaulted());
}

struct RiviVarizAuthorizationStartWire {
    std::string authorization_url;
};
inline auto describe(json::tag<RiviVarizAuthorizationStartWire>) {
    using W = RiviVarizAuthorizationStartWire;
    return json::record<W>("RiviVarizAuthorizationStartWire",
                           json::field("authorization_url", &W::authorization_url));
}

// What the page gets: {"available","connected","authorizationPending","reauthorizationRequired","scope"}.
struct RiviVarizIntegrationStatus {
    bool available = false;
    bool connected = false;
    bool authorization_pending = false;
    bool reauthorization_required = false;
    std::string scope;

    [[nodiscard]] static RiviVarizIntegrationStatus from(const RiviVarizStatusWire& w) {
        return {w.available, w.connected, w.authorization_pending, w.reauthorization_required, w.scope};
    }
    [[nodiscard]] bool operator==(const RiviVarizIntegrationStatus&) const = default;
};
inline auto describe(json::tag<RiviVarizIntegrationStatus>) {
    using S = RiviVarizIntegrationStatus;
    return json::record<S>("RiviVarizIntegrationStatus", json::field("available", &S::available),
                           json::field("connected", &S::connected),
                           json::field("authorizationPending", &S::authorization_pending),
                           json::field("reauthorizationRequired", &S::reauthorization_required),
                           json::field("scope", &S::scope));
}

// ---------------------------------------------------------------- process-wide state

// Raised by every successful disconnect; a poll reply that saw it change is dropped.
inline std::atomic<std::uint64_t> RUNTIME_EPOCH{0};

// ---------------------------------------------------------------- requests

// The shared request settings of every call: the whole-request deadline and no
// redirects (vk::http follows none, so a 3xx is an error reply).
struct ApiClient {
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
};
[[nodiscard]] Result<const ApiClient*, RiviVarizRequestError> api_client();

struct ServerContext {
    std::string base_url;
    std::string access_token;
};
// The base URL and the access token of the login now, read afresh.
[[nodiscard]] Result<ServerContext, RiviVarizRequestError> current_server_context(shell::App& app);
// "user:<id>", or "token:<access token>" without a user id; none when nobody
// is logged in or the login cannot be read. Compared only, never kept or sent.
[[nodiscard]] std::optional<std::string> local_auth_session_key(shell::App& app);

// The message of an error reply: a non-blank detail string as it came, else `fallback`.
[[nodiscard]] std::string error_detail(const ServerErrorWire& wire, std::string_view fallback);

// The 2xx body of one request, or its error.
[[nodiscard]] async::Task<Result<std::string, RiviVarizRequestError>> authenticated_request_body(
    shell::App& app, http::Method method, std::string path);

// "RiviVariz 响应格式异常: <reader's text>" for a body that is not the record.
[[nodiscard]] RiviVarizRequestError malformed_body(std::string_view reader_text);

// The record T read from the 2xx body.
template <class T>
async::Task<Result<T, RiviVarizRequestError>> authenticated_request(shell::App& app, http::Method method,
                                                                   std::string path) {
    auto body = co_await authenticated_request_body(app, method, path);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = json::parse<T>(*body);
    if (!record) co_return std::unexpected(malformed_body(record.error().text));
    co_return std::move(*record);
}

}  // namespace vk::rivivariz
