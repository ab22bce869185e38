#include "tests/peers/platform_server/peer.hpp"

#include "base/json/json.hpp"
#include "tests/peers/platform_server/tokens.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace vk::peers::platform_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations yield their error in a tuple instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A POST to one of these paths mints a fresh session in choose.
bool issues_session(std::string_view path) {
    return path == "/api/auth/login" || path == "/api/auth/register/verify" || path == "/api/auth/refresh" ||
           path == "/api/auth/session/extend";
}
// A POST to one of these paths gets a plain 200 with {"detail":"ok"}.
bool answers_status(std::string_view path) {
    return path == "/api/auth/verification/resend" || path == "/api/auth/password/forgot" ||
           path == "/api/auth/password/reset" || path == "/api/auth/logout";
}

constexpr std::string_view HOTWORDS_PATH = "/api/hotwords/mine";

// Shape of a hotword PUT body: {"items":[{"text":...}, ...]}.
struct HotwordUpload {
    struct Item {
        std::string text;
    };
    std::vector<Item> items;
};
auto describe(json::tag<HotwordUpload::Item>) {
    return json::record<HotwordUpload::Item>("item", json::field("text", &HotwordUpload::Item::text));
}
auto describe(json::tag<HotwordUpload>) {
    return json::record<HotwordUpload>("upload", json::field("items", &HotwordUpload::items));
}

// One route in a script file; every field except path has the default shown here.
struct ScriptRoute {
    std::string method = "POST";
    std::string path;
    std::string kind = "respond";
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::int64_t delay_ms = 0;
    int times = ALWAYS;
};
// Missing keys fall back to a default-built route, so only "path" is required. Unknown keys are
// refused, so a misspelt field fails the script instead of being ignored.
auto describe(json::tag<ScriptRoute>) {
    using R = ScriptRoute;
    const R d{};
    return json::record<R>("route", json::field("method", &R::method).missing(d.method),
                           json::field("path", &R::path), json::field("kind", &R::kind).missing(d.kind),
                           json::field("status", &R::status).missing(d.status),
                           json::field("body", &R::body).missing(d.body),
                           json::field("content_type", &R::content_type).missing(d.content_type),
                           json::field("delay_ms", &R::delay_ms).missing(d.delay_ms),
                           json::field("times", &R::times).missing(d.times))
        .refuse_unknown();
}
struct Script {
    // The expiry written into every minted token when the script gives none.
    std::int64_t token_exp = 4102444800;
    std::vector<ScriptRoute> routes;
};
auto describe(json::tag<Script>) {
    using S = Script;
    const S d{};
    return json::record<S>("script", json::field("token_exp", &S::token_exp).missing(d.token_exp),
                           json::field("routes", &S::routes).missing(std::vector<ScriptRoute>{}))
        .refuse_unknown();
}

}  // namespace

// Writes one compact JSON line per request, with keys in a fixed order; an absent content type or
// bearer becomes null. The Accept value kept in Request is not written.
std::string to_json_line(const Request& r) {
    json::Object o;
    o.append("seq", json::Value(r.seq));
    o.append("method", json::Value(r.method));
    o.append("path", json::Value(r.path));
    o.append("content_type", r.content_type ? json::Value(*r.content_type) : json::Value());
    o.append("bearer", r.bearer ? json::Value(*r.bearer) : json::Value());
    o.append("body", json::Value(r.body));
    return json::write(json::Value(std::move(o)), {json::Style::compact, json::KeyOrder::as_is});
}

std::string default_user_json() {
    return fmt::format(R"({{"id":"{}","email":"{}","nickname":"Tester","avatar_url":null,)"
                       R"("email_verified":true,"auth_providers":["password"]}})",
                       DEFAULT_USER_ID, DEFAULT_USER_EMAIL);
}

// Writes the token pair as compact JSON, drops its closing brace and appends the user object, so
// {"token":"t","refresh_token":"r"} becomes {"token":"t","refresh_token":"r","user":{...}}. This
// relies on the compact output ending in that brace.
std::string session_answer(std::string_view token, std::string_view refresh_token) {
    json::Object o;
    o.append("token", json::Value(std::string(token)));
    o.append("refresh_token", json::Value(std::string(refresh_token)));
    std::string head = json::write(json::Value(std::move(o)), {json::Style::compact, json::KeyOrder::as_is});
    head.pop_back();
    return head + R"(,"user":)" + default_user_json() + "}";
}

// Converts a script into Options, keeping file order. The kind must be one of four names; any
// other fails the whole script. Each route keeps its times count.
Result<Options> parse_script(std::string_view text) {
    auto script = VK_TRY(json::parse<Script>(text));
    Options out;
    out.token_exp = script.token_exp;
    for (ScriptRoute& r : script.routes) {
        Answer a;
        if (r.kind == "respond") {
            a.kind = Answer::Kind::respond;
        } else if (r.kind == "no_answer") {
            a.kind = Answer::Kind::no_answer;
        } else if (r.kind == "drop") {
            a.kind = Answer::Kind::drop;
        } else if (r.kind == "stall_body") {
            a.kind = Answer::Kind::stall_body;
        } else {
            return fail("script", "unknown kind: " + r.kind);
        }
        a.status = r.status;
        a.body = std::move(r.body);
        a.content_type = std::move(r.content_type);
        a.delay = std::chrono::milliseconds(r.delay_ms);
        out.routes.push_back(Route{std::move(r.method), std::move(r.path), std::move(a), r.times});
    }
    return out;
}

// Holds the io context, acceptor and thread, plus the state shared with test threads under
// `mutex`.
struct PlatformServerPeer::Impl {
    // Routes start as a copy of options.routes, so later add_route or clear_routes calls leave
    // options untouched.
    explicit Impl(Options o) : options(std::move(o)), routes(options.routes) {}

    Options options;
    // Concurrency hint 1: the context is run only by the thread started in start().
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    // Touched only by the thread that calls start and stop.
    bool running = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<Request> requests;
    // Sessions minted by choose, in order; their count numbers the next one.
    std::vector<Issued> issued;
    std::vector<std::string> hotwords;
    std::optional<std::ofstream> record;

    // With the mutex held.
    bool knows_bearer(const std::optional<std::string>& bearer) const {
        // A bearer is known if it was minted here or is listed in options.accepted_tokens; a
        // missing bearer is never known.
        if (!bearer) return false;
        for (const Issued& i : issued)
            if (i.token == *bearer) return true;
        for (const std::string& t : options.accepted_tokens)
            if (t == *bearer) return true;
        return false;
    }

    // With the mutex held.
    Answer hotword_answer(const Request& r) {
        // Hotword calls need a known bearer; otherwise they get a 401 before the body is looked
        // at.
        if (!knows_bearer(r.bearer)) return Answer::respond(401, R"({"detail":"invalid token payload"})");
        if (r.method == "PUT") {
            // PUT replaces the whole list. A body that does not parse leaves the list untouched
            // and gets a 422. Otherwise the old words go and the new count is echoed: two items
            // give {"success":true,"count":2}.
            auto upload = json::parse<HotwordUpload>(r.body);
            if (!upload) return Answer::respond(422, R"({"detail":"缺少必需字段: items"})");
            hotwords.clear();
            for (auto& item : upload->items) hotwords.push_back(std::move(item.text));
            return Answer::respond(200, fmt::format(R"({{"success":true,"count":{}}})", hotwords.size()));
        }
        // GET, the only other method that reaches here, lists the words in stored order, each with
        // source "user" and weight 5.
        json::Array items;
        for (const std::string& w : hotwords) {
            json::Object o;
            o.append("text", json::Value(w));
            o.append("source", json::Value("user"));
            o.append("weight", json::Value(std::int64_t{5}));
            items.push_back(json::Value(std::move(o)));
        }
        return Answer::respond(200, json::write(json::Value(std::move(items)), {json::Style::compact, json::KeyOrder::as_is}));
    }

    // Routes are searched newest first, so a route added later overrides an earlier one with the
    // same method and path. A route whose times has reached 0 is skipped but kept. A positive
    // count drops by one per use, and a negative one never changes. Route paths must equal the
    // full target, query included, while the built-in handlers below compare the path with its
    // query removed.
    Answer choose(const Request& r) {
        std::lock_guard lock(mutex);
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            if (it->method != r.method || it->path != r.path || it->times == 0) continue;
            if (it->times > 0) --it->times;
            return it->answer;
        }
        // "/api/auth/login?next=x" becomes "/api/auth/login"; with no '?', find gives npos and the
        // whole path stays.
        std::string path = r.path.substr(0, r.path.find('?'));
        // With an account configured, a login naming other credentials is refused here, before any
        // session is minted; without an account, any login succeeds.
        if (r.method == "POST" && path == "/api/auth/login" && options.account &&
            !login_names_account(r.body, *options.account)) {
            return Answer::respond(401, R"({"code":"bad_credentials","detail":"邮箱或密码错误"})");
        }
        if (r.method == "POST" && issues_session(path)) {
            // Sessions are numbered from 1: the first gets jti 1 and refresh token "refresh-1",
            // the second 2 and "refresh-2".
            const std::size_t n = issued.size() + 1;
            Issued fresh{token_with_payload(fmt::format(R"({{"exp":{},"jti":{},"sub":"u-1"}})", options.token_exp, n)),
                         fmt::format("refresh-{}", n)};
            issued.push_back(fresh);
            return Answer::respond(200, session_answer(fresh.token, fresh.refresh_token));
        }
        // Echoes the email from the body when it is a JSON string; otherwise, or when the body
        // does not parse, the email is empty.
        if (r.method == "POST" && path == "/api/auth/register/start") {
            std::string email;
            if (auto v = json::parse(r.body); v)
                if (const json::Value* e = v->find("email"); e != nullptr && e->is_string()) email = *e->if_string();
            json::Object o;
            o.append("status", json::Value("pending"));
            o.append("email", json::Value(email));
            o.append("detail", json::Value("验证码已发送"));
            return Answer::respond(200, json::write(json::Value(std::move(o)), {json::Style::compact, json::KeyOrder::as_is}));
        }
        if (r.method == "POST" && answers_status(path)) return Answer::respond(200, R"({"detail":"ok"})");
        // Only GET and PUT reach the hotword handler; other methods on that path fall through to
        // 404.
        if (path == HOTWORDS_PATH && (r.method == "GET" || r.method == "PUT")) return hotword_answer(r);
        return Answer::respond(404, R"({"detail":"Not Found"})");
    }

    // Numbers the request from 1 in arrival order and writes the number back into the caller's
    // copy as well. The record line is flushed at once, so a process reading the file sees it
    // without waiting.
    void note(Request& r) {
        std::lock_guard lock(mutex);
        r.seq = requests.size() + 1;
        requests.push_back(r);
        if (record) *record << to_json_line(r) << '\n' << std::flush;
        changed.notify_all();
    }

    // Sleeps on the io context; the timer's result is ignored, so the caller goes on either way.
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer t(io, d);
        co_await t.async_wait(use_tuple);
    }

    // Reads (and drops) until the client goes away or the peer stops.
    static asio::awaitable<void> wait_until_closed(tcp::socket& socket) {
        // One byte per read is enough because the data is thrown away; any error, including the
        // close at stop, ends the wait.
        char byte = 0;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
            if (ec) co_return;
        }
    }

    // Copies what `from` sends to `to` until `from` ends; an orderly end is
    // passed on as one, any other as a reset.
    static asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        // Forwards data in reads of up to 16 KiB.
        std::array<char, 16384> chunk{};
        beast::error_code end;
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(chunk), use_tuple);
            // Bytes are written before the read error is checked, so data that arrives together
            // with the end of the stream is still passed on.
            if (n > 0) {
                auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(chunk.data(), n), use_tuple);
                if (wec) {
                    end = wec;
                    break;
                }
            }
            if (ec) {
                end = ec;
                break;
            }
        }
        beast::error_code ignored;
        // EOF from `from` becomes a half-close on `to`, so the other direction keeps flowing. Any
        // other end sets linger to zero before closing, which makes the close send a reset. It
        // also closes `from`, so the opposite pipe stops too.
        if (end == asio::error::eof) {
            to->shutdown(tcp::socket::shutdown_send, ignored);
        } else {
            to->set_option(asio::socket_base::linger(true, 0), ignored);
            to->close(ignored);
            from->close(ignored);
        }
    }

    // Matches /ws/connect with any query, plus an Upgrade header equal to websocket in any case.
    static bool is_speech_upgrade(const bhttp::request<bhttp::string_body>& req) {
        const std::string_view target = req.target();
        return target.substr(0, target.find('?')) == "/ws/connect" &&
               beast::iequals(req[bhttp::field::upgrade], "websocket");
    }

    // Hands the connection to the speech-service peer: the request as it came,
    // whatever already followed it, then both directions as they flow.
    asio::awaitable<void> hand_off(tcp::socket socket, bhttp::request<bhttp::string_body> req,
                                   beast::flat_buffer& buffer) {
        // Shared pointers let the two pipe coroutines each keep both sockets alive.
        auto upstream = std::make_shared<tcp::socket>(io);
        auto [cec] = co_await upstream->async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), *options.speech_service_port), use_tuple);
        // If the speech service cannot be reached, the client gets a 502 with the connection
        // marked to close, and nothing is forwarded.
        if (cec) {
            bhttp::response<bhttp::string_body> res{bhttp::status::bad_gateway, req.version()};
            res.keep_alive(false);
            res.prepare_payload();
            co_await bhttp::async_write(socket, res, use_tuple);
            co_return;
        }
        // The parsed request is written out first, then the bytes the read had already buffered
        // after it, so frames the client sent early keep their order.
        auto [wec, wn] = co_await bhttp::async_write(*upstream, req, use_tuple);
        if (wec) co_return;
        if (buffer.size() > 0) {
            auto [bec, bn] = co_await asio::async_write(*upstream, buffer.data(), use_tuple);
            if (bec) co_return;
        }
        auto client = std::make_shared<tcp::socket>(std::move(socket));
        // One direction runs in its own coroutine while this one runs the other; hand_off returns
        // when the client-to-upstream pipe ends.
        asio::co_spawn(io, pipe(upstream, client), asio::detached);
        co_await pipe(client, upstream);
    }

    // `buffer` lives across loop iterations, so bytes read past one request start the next.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, use_tuple);
            if (ec) co_return;
            // Upgrades are handed off before note, so they are never recorded and choose never
            // sees them. Without a speech port they are handled like any other request.
            if (options.speech_service_port && is_speech_upgrade(req)) {
                co_await hand_off(std::move(socket), std::move(req), buffer);
                co_return;
            }
            Request r;
            r.method = std::string(req.method_string());
            r.path = std::string(req.target());
            if (auto it = req.find(bhttp::field::content_type); it != req.end()) r.content_type = std::string(it->value());
            if (auto it = req.find(bhttp::field::accept); it != req.end()) r.accept = std::string(it->value());
            // Only an Authorization value that starts with exactly "Bearer " gives a bearer:
            // "Bearer abc" gives "abc", and other schemes leave it empty.
            if (auto it = req.find(bhttp::field::authorization); it != req.end()) {
                std::string_view v = it->value();
                if (v.starts_with("Bearer ")) r.bearer = std::string(v.substr(7));
            }
            r.body = req.body();
            note(r);
            Answer a = choose(r);
            // The delay applies to every kind, including drop and no_answer.
            co_await pause(a.delay);
            switch (a.kind) {
                case Answer::Kind::drop: {
                    beast::error_code ignored;
                    // drop closes without writing anything, so the client sees the connection end
                    // with no response.
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    socket.close(ignored);
                    co_return;
                }
                case Answer::Kind::no_answer: {
                    // Waits for the client to go away (or the peer to stop).
                    co_await wait_until_closed(socket);
                    co_return;
                }
                // Content-Length promises 1024 bytes more than are sent. A body "{}" is announced
                // as 1026; the client gets 2 and waits for the rest until it or the peer closes.
                case Answer::Kind::stall_body: {
                    std::string head = fmt::format(
                        "HTTP/1.1 {} Stalled\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", a.status,
                        a.content_type, a.body.size() + 1024);
                    head += a.body;
                    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
                    if (wec) co_return;
                    co_await wait_until_closed(socket);
                    co_return;
                }
                case Answer::Kind::respond: break;
            }
            bhttp::response<bhttp::string_body> res;
            res.version(req.version());
            res.result(a.status);
            // An empty content_type leaves the header out.
            if (!a.content_type.empty()) res.set(bhttp::field::content_type, a.content_type);
            res.body() = std::move(a.body);
            // The connection stays open only if the request allowed it; prepare_payload then sets
            // Content-Length from the body.
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(socket, res, use_tuple);
            // A failed write or a closing connection ends the loop; a kept-alive connection goes
            // on to read the next request.
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket(io);
            auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
            if (ec) {
                // An aborted accept, or any error once the acceptor is closed, ends the loop;
                // other errors are retried with a fresh socket.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                continue;
            }
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

namespace {

std::string normalised_address(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string out(text.substr(first, last - first + 1));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Gives nullopt when the key is missing or not a string, as with "password":7.
std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return *member->if_string();
}

}  // namespace

// Refuses text that is not JSON, an email that is missing or blank after trimming, and a password
// that is missing or empty. The email is stored normalised; the password is kept as given, spaces
// and all.
Result<Account> parse_account(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(Error{"invalid_account", "account: not JSON"});
    auto email = string_member(*value, "email");
    auto password = string_member(*value, "password");
    if (!email || normalised_address(*email).empty() || !password || password->empty()) {
        return fail(Error{"invalid_account", R"(account: expected {"email": "...", "password": "..."})"});
    }
    return Account{normalised_address(*email), *password};
}

// Both emails are normalised before comparing; the password must match byte for byte, so case and
// trailing spaces count. A body that is not JSON, or that lacks either string, gives false.
bool login_names_account(std::string_view body, const Account& account) {
    auto value = json::parse(body);
    if (!value) return false;
    auto email = string_member(*value, "email");
    auto password = string_member(*value, "password");
    return email && password && normalised_address(*email) == normalised_address(account.email) &&
           *password == account.password;
}

PlatformServerPeer::PlatformServerPeer(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}
PlatformServerPeer::~PlatformServerPeer() { stop(); }

// Does nothing while running. The record file is opened for appending before listening, so a bad
// path fails before any socket is opened.
Result<void> PlatformServerPeer::start() {
    Impl& impl = *m_impl;
    if (impl.running) return {};
    if (impl.options.record_path) {
        impl.record.emplace(*impl.options.record_path, std::ios::app);
        if (!*impl.record) return fail("io_error", "cannot open " + impl.options.record_path->string());
    }
    beast::error_code ec;
    // Port 0 lets the system choose; the chosen port is read back once bound.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("io_error", "cannot listen on 127.0.0.1: " + ec.message());
    impl.port = impl.acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, so run() has work to wait on.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    // Captures Impl by reference; the destructor's stop joins the thread before Impl goes away.
    impl.thread = std::thread([&impl] { impl.io.run(); });
    impl.running = true;
    return {};
}

// Does nothing unless running. io.stop makes run() return with coroutines still pending, so open
// connections are left unserved rather than closed one by one.
void PlatformServerPeer::stop() {
    Impl& impl = *m_impl;
    if (!impl.running) return;
    impl.running = false;
    impl.io.stop();
    if (impl.thread.joinable()) impl.thread.join();
    // Nothing runs the loop now: later connection attempts are refused.
    beast::error_code ignored;
    impl.acceptor.close(ignored);
}

std::uint16_t PlatformServerPeer::port() const { return m_impl->port; }
// Both URLs use the same port; only the scheme differs.
std::string PlatformServerPeer::http_url() const { return fmt::format("http://127.0.0.1:{}", m_impl->port); }
std::string PlatformServerPeer::platform_url() const { return fmt::format("ws://127.0.0.1:{}", m_impl->port); }

// An appended route wins over earlier ones because choose searches newest first.
void PlatformServerPeer::add_route(Route route) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.push_back(std::move(route));
}

void PlatformServerPeer::answer(std::string method, std::string path, Answer answer, int times) {
    add_route(Route{std::move(method), std::move(path), std::move(answer), times});
}

// Removes script routes as well; the built-in handlers still answer.
void PlatformServerPeer::clear_routes() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.clear();
}

std::vector<Request> PlatformServerPeer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

// Compares the full recorded target, so a request with a query string does not match its bare
// path.
std::vector<Request> PlatformServerPeer::requests_to(std::string_view path) const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<Request> out;
    for (const Request& r : m_impl->requests)
        if (r.path == path) out.push_back(r);
    return out;
}

// Counts recorded requests to any path, upgrades excluded; returns false if fewer than `count`
// have arrived by the timeout.
bool PlatformServerPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

std::vector<PlatformServerPeer::Issued> PlatformServerPeer::issued() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->issued;
}

std::vector<std::string> PlatformServerPeer::hotwords() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hotwords;
}

// Replaces the list that a hotword GET returns.
void PlatformServerPeer::set_hotwords(std::vector<std::string> words) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->hotwords = std::move(words);
}

}  // namespace vk::peers::platform_server
