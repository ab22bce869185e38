#pragma once
// The platform server played over loopback: an HTTP server on 127.0.0.1 that
// answers the account's REST paths, scripted per method and path with a
// status, an exact body, a delay, no answer at all or a dropped connection,
// and records every request it gets. Tests start it in-process;
// platform_server_peer runs it as a program. Beast stays inside the .cpp files.
//
// Unscripted, the nine POST paths of the account succeed: the session paths
// ("/api/auth/login", "/api/auth/register/verify", "/api/auth/refresh",
// "/api/auth/session/extend") issue a fresh access token (a JWT whose "exp" is
// Options::token_exp) and the refresh token "refresh-<n>", n counting issues
// from 1; "/api/auth/register/start" answers pending for the e-mail sent; the
// other four answer {"detail":"ok"}. "/api/hotwords/mine" keeps one word
// list: PUT {"items":[{"text":…},…]} replaces it ({"success":true,"count":n}),
// GET answers it as [{"text":…,"source":"user","weight":5},…]; both refuse a
// bearer the peer did not issue (nor Options::accepted_tokens holds) with 401
// {"detail":"invalid token payload"}, and a PUT body without "items" with 422.
// Everything else is 404.
//
// With Options::speech_service_port, a WebSocket upgrade on "/ws/connect" is
// handed to the speech-service peer listening on that loopback port: the
// request goes there as it came and the bytes flow both ways until either side
// ends, so one platform address serves the REST paths and the speech service.
// A handed-off upgrade is not recorded here (the speech peer records it).

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::peers::platform_server {

struct Answer {
    enum class Kind : std::uint8_t {
        respond,    // status, content type and body, after the delay
        no_answer,  // reads the request and never answers (until the client leaves or the peer stops)
        drop,       // closes the connection after the delay without a byte
        stall_body, // sends the status line and headers announcing the body, then nothing more
    };
    Kind kind = Kind::respond;
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};

    [[nodiscard]] static Answer respond(unsigned status, std::string body,
                                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        Answer a;
        a.status = status;
        a.body = std::move(body);
        a.delay = delay;
        return a;
    }
    [[nodiscard]] static Answer of_kind(Kind kind, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        Answer a;
        a.kind = kind;
        a.delay = delay;
        return a;
    }
    // The headers of `status` announcing more than `body`, then silence.
    [[nodiscard]] static Answer stalled(unsigned status, std::string body) {
        Answer a = respond(status, std::move(body));
        a.kind = Kind::stall_body;
        return a;
    }
};

inline constexpr int ALWAYS = -1;

struct Route {
    std::string method = "POST";
    std::string path;
    Answer answer;
    // How many requests this route answers (ALWAYS: every one).
    int times = ALWAYS;
};

// One request as it arrived.
struct Request {
    std::uint64_t seq = 0;  // from 1
    std::string method;
    std::string path;  // the target, query included
    std::optional<std::string> content_type;
    // The value after "Bearer " of an "Authorization" header, if any. Tokens
    // here are the test's own.
    std::optional<std::string> bearer;
    // The "Accept" header, if any.
    std::optional<std::string> accept;
    std::string body;
};

// {"seq","method","path","content_type","bearer","body"}, compact, no line feed.
[[nodiscard]] std::string to_json_line(const Request& request);

// A password login's credentials. The address is compared trimmed and in lower
// case, the password as it is.
struct Account {
    std::string email;
    std::string password;
};

// Reads {"email": …, "password": …}.
[[nodiscard]] Result<Account> parse_account(std::string_view text);

// Whether a login request's body names `account`.
[[nodiscard]] bool login_names_account(std::string_view body, const Account& account);

struct Options {
    std::vector<Route> routes;
    // "exp" of the access tokens the default answers issue (default: 2100-01-01).
    std::int64_t token_exp = 4102444800;
    // Every request is also appended here as one JSON line.
    std::optional<std::filesystem::path> record_path;
    // Where "/ws/connect" upgrades go (127.0.0.1); none: they are 404 like any
    // unknown path.
    std::optional<std::uint16_t> speech_service_port;
    // Bearers the hotword paths accept besides the tokens the peer issued.
    std::vector<std::string> accepted_tokens;
    // The one account a password login must name; none: every login succeeds.
    std::optional<Account> account;
};

// The user record of the default session answers.
inline constexpr std::string_view DEFAULT_USER_ID = "u-1";
inline constexpr std::string_view DEFAULT_USER_EMAIL = "user@example.com";
[[nodiscard]] std::string default_user_json();
// A session answer: {"token":…,"refresh_token":…,"user":default_user_json()}.
[[nodiscard]] std::string session_answer(std::string_view token, std::string_view refresh_token);

// Reads the program's script file: {"token_exp": N, "routes": [{"method",
// "path", "kind" ("respond", "no_answer", "drop", "stall_body"), "status",
// "body", "content_type", "delay_ms", "times"}]}, every key but "path" optional.
// (The speech-service port is the program's option, not the script's.)
[[nodiscard]] Result<Options> parse_script(std::string_view text);

class PlatformServerPeer {
public:
    explicit PlatformServerPeer(Options options = {});
    ~PlatformServerPeer();
    PlatformServerPeer(const PlatformServerPeer&) = delete;
    PlatformServerPeer& operator=(const PlatformServerPeer&) = delete;

    // Binds 127.0.0.1 on a free port and serves on its own thread.
    [[nodiscard]] Result<void> start();
    // Closes every connection and stops. Idempotent.
    void stop();

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string http_url() const;
    // "ws://127.0.0.1:<port>": the form of the program's platform address.
    [[nodiscard]] std::string platform_url() const;

    // Scripts what arrives next; the route added last that matches and has
    // answers left is the one used.
    void add_route(Route route);
    void answer(std::string method, std::string path, Answer answer, int times = ALWAYS);
    void clear_routes();

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::vector<Request> requests_to(std::string_view path) const;
    // Waits (real time, for loopback traffic) until `count` requests arrived.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // The tokens the default session answers issued, in order.
    struct Issued {
        std::string token;
        std::string refresh_token;
    };
    [[nodiscard]] std::vector<Issued> issued() const;

    // The hotword list the unscripted paths keep.
    [[nodiscard]] std::vector<std::string> hotwords() const;
    void set_hotwords(std::vector<std::string> words);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vk::peers::platform_server
