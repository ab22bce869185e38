// The page server over real loopback sockets: the upgrade's checks, the
// message path, page replacement, static files and the tray endpoints.
#include "shell/server.hpp"

#include "base/log/log.hpp"
#include "shell/shell.hpp"
#include "shell/testing/test_app.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace vk::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::TestApp;

// Runs a TestApp's run loop on a thread of its own for as long as the object lives, so a test can
// talk to the app's server over real sockets while the loop handles invokes and events.
// Construction returns only after the loop has reported ready. Destruction asks the app to exit
// with code 0 and then joins the loop thread; joining first would wait forever, since nothing else
// ends run.
class RunningApp {
public:
    explicit RunningApp(std::function<void(Builder&)> configure = {}) : m_test(std::move(configure)) {
        // The promise lives on this constructor's stack; the wait below keeps the constructor from
        // returning before the ready event has set it.
        std::promise<void> ready;
        m_loop = std::thread([this, &ready] {
            (void)m_test.app().run([&ready](App&, const RunEvent& e) {
                if (e.kind == RunEventKind::ready) ready.set_value();
            });
        });
        // Blocks until the run loop reported ready, so every test body starts against an app whose
        // loop is already handling messages.
        ready.get_future().wait();
    }
    ~RunningApp() {
        m_test.app().exit(0);
        m_loop.join();
    }
    App& app() { return m_test.app(); }
    std::string origin() { return "http://127.0.0.1:" + std::to_string(app().port()); }

private:
    TestApp m_test;
    std::thread m_loop;
};

// One page's WebSocket client, used synchronously, with an io_context of its own so each Page is
// an independent connection that the test drives step by step.
struct Page {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // Answers the refusal's HTTP status, or 101 when connected.
    unsigned connect(std::uint16_t port, const std::string& target, const std::string& origin) {
        // Resolves and connects the plain TCP socket first; the handshake below then upgrades that
        // connection.
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        // Sets the Origin header only when one is given, so a case can send an upgrade that
        // carries no Origin at all and expect 403.
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        websocket::response_type res;
        beast::error_code ec;
        // The handshake is given an error code so that a refusal answers its status instead of
        // throwing. For example, an unknown window label answers 404 here, while a successful
        // upgrade answers 101.
        ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
        return res.result_int();
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    // The plain read throws on any error, so it is used where a message must come.
    std::string read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // The same, empty with `ec` set once the connection has ended.
    std::string read(beast::error_code& ec) {
        // Reads into a fresh buffer each time; when the server has closed or reset the connection,
        // `ec` carries that and the returned text is empty.
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        return beast::buffers_to_string(buffer.data());
    }
};

// The "event" member of an event message the shell wrote.
std::string event_name(const std::string& message) {
    // Nine is the length of "event":" (quote, five letters, quote, colon, quote), so name_at
    // points at the name's first character. For {"event":"pinged",...} the name runs up to the
    // next quote and comes out as pinged.
    const auto name_at = message.find(R"("event":")") + 9;
    return message.substr(name_at, message.find('"', name_at) - name_at);
}

// One HTTP/1.1 request on a fresh connection, read back synchronously; the secret and Origin
// headers are set only when given, so a case can leave either out. It answers the status and the
// body; Beast throws if the connection cannot be made or the response cannot be read.
std::pair<unsigned, std::string> http_get(std::uint16_t port, const std::string& target,
                                          const std::string& secret = {}, http::verb verb = http::verb::get,
                                          const std::string& origin = {}, const std::string& body = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    // The 11 is Beast's encoding of HTTP version 1.1.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!secret.empty()) req.set("X-VK-Secret", secret);
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.body() = body;
    // Fills in the length headers from the body, so a POST's body (a tray menu id) reaches the
    // server whole.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
}

// Only an upgrade with the exact secret, the app's own origin and an existing label is accepted
// with 101. A missing, empty or truncated secret and a missing or foreign Origin answer 403; a
// label that differs only in case, or a path other than /ipc, answers 404.
TEST(ShellServer, UpgradeNeedsTheSecretTheOwnOriginAndAWindowLabel) {
    RunningApp r;
    const std::string secret = r.app().secret();
    const std::string good = "/ipc?window=main&secret=" + secret;
    struct Case {
        std::string target;
        std::string origin;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {good, r.origin(), 101},
        {"/ipc?window=main", r.origin(), 403},
        {"/ipc?window=main&secret=", r.origin(), 403},
        {"/ipc?window=main&secret=" + secret.substr(0, 63), r.origin(), 403},
        {good, "", 403},
        {good, "http://localhost:" + std::to_string(r.app().port()), 403},
        {good, "http://127.0.0.1:1", 403},
        {"/ipc?window=Main&secret=" + secret, r.origin(), 404},
        {"/other?window=main&secret=" + secret, r.origin(), 404},
    };
    // A new Page for every case, since each handshake needs its own connection.
    for (const auto& c : cases) {
        Page page;
        EXPECT_EQ(page.connect(r.app().port(), c.target, c.origin), c.status) << c.target << " origin=" << c.origin;
    }
}

// A page invokes, reads the reply and then the event it caused, and gets errors for non-JSON and
// unknown commands. While one of its commands is held unanswered, a second page takes the same
// label: the older page is told it stands by, still gets its held reply, has new commands refused,
// and is told once the window is free again.
TEST(ShellServer, APageInvokesGetsRepliesAndEventsAndANewerOneTakesItsWindow) {
    // The handler fills `held` and the test thread polls it, so both go through this mutex.
    std::mutex held_mutex;
    std::optional<Reply> held;
    RunningApp r([&](Builder& b) {
        // Returning false leaves a command unhandled; the page then reads "command <name> not
        // found", as the pong case shows.
        b.invoke_handler([&](App& app, Invoke& invoke) {
            if (invoke.command == "hold") {
                std::lock_guard lock(held_mutex);
                // Moving the reply out leaves the invoke with id 6 unanswered until a release
                // answers it.
                held = std::move(invoke.reply);
                return true;
            }
            if (invoke.command == "release") {
                std::lock_guard lock(held_mutex);
                // Answers the held reply from inside another command's handler, which here comes
                // from the second page.
                held->ok(R"("released")");
                invoke.reply.ok_null();
                return true;
            }
            if (invoke.command != "ping") return false;
            // The reply carries the window's label as a JSON string; the emitted event takes the
            // invoke's args as its payload, and the page reads the reply before that event.
            invoke.reply.ok(json_string(invoke.window));
            (void)app.emit("pinged", invoke.args);
            return true;
        });
    });
    const std::string target = "/ipc?window=waveform&secret=" + r.app().secret();
    Page first;
    ASSERT_EQ(first.connect(r.app().port(), target, r.origin()), 101u);
    first.send(R"({"id":4,"cmd":"ping","args":{"k":[1,2]}})");
    EXPECT_EQ(first.read(), R"({"id":4,"ok":"waveform"})");
    EXPECT_EQ(first.read(), R"({"event":"pinged","payload":{"k":[1,2]}})");
    first.send("garbage");
    // Nothing readable means no id either, so the error carries id null.
    EXPECT_EQ(first.read(), R"({"id":null,"err":"malformed message: not JSON"})");
    first.send(R"({"id":5,"cmd":"pong"})");
    EXPECT_EQ(first.read(), R"({"id":5,"err":"command pong not found"})");
    first.send(R"({"id":6,"cmd":"hold"})");
    // Polls for up to 20 seconds in steps of 2 ms until the hold reached the handler, so the
    // second page connects only while id 6 is still in flight.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        {
            std::lock_guard lock(held_mutex);
            if (held) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the held command did not arrive";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    Page second;
    // The second connection uses the same label and target as the first.
    ASSERT_EQ(second.connect(r.app().port(), target, r.origin()), 101u);
    EXPECT_EQ(first.read(), R"({"event":"shell:page-standby","payload":{"windowFree":false}})")
        << "the older page is told, not closed";
    second.send(R"({"id":1,"cmd":"release"})");
    EXPECT_EQ(second.read(), R"({"id":1,"ok":null})");
    EXPECT_EQ(first.read(), R"({"id":6,"ok":"released"})") << "a command in flight is still answered";
    first.send(R"({"id":7,"cmd":"ping"})");
    // A standby page's new invokes fail with the shell's standby message, quoted as a JSON string.
    EXPECT_EQ(first.read(), R"({"id":7,"err":)" + json_string(standby_message()) + "}");
    second.send(R"({"id":2,"cmd":"ping"})");
    EXPECT_EQ(second.read(), R"({"id":2,"ok":"waveform"})");
    // A ping without args emits an empty object as its payload.
    EXPECT_EQ(second.read(), R"({"event":"pinged","payload":{}})");
    second.ws.close(websocket::close_code::normal);
    // Closing the newer page frees the window, and the older one is told so with windowFree true.
    EXPECT_EQ(first.read(), R"({"event":"shell:page-standby","payload":{"windowFree":true}})");
}

// A reply given just before the handler asks the app to exit is delivered first; after it the page
// reads a WebSocket close rather than a dropped connection.
TEST(ShellServer, AReplyGivenBeforeAnExitRequestReachesThePage) {
    // Held through a unique_ptr so the app can be torn down explicitly at the end.
    auto r = std::make_unique<RunningApp>([](Builder& b) {
        b.invoke_handler([](App& app, Invoke& invoke) {
            if (invoke.command != "restart_app") return false;
            invoke.reply.ok_null();
            // The exit is asked for from inside the handler, after the reply is already given.
            app.exit(0);
            return true;
        });
    });
    Page page;
    ASSERT_EQ(page.connect(r->app().port(), "/ipc?window=main&secret=" + r->app().secret(), r->origin()), 101u);
    page.send(R"({"id":1,"cmd":"restart_app"})");
    EXPECT_EQ(page.read(), R"({"id":1,"ok":null})");
    beast::flat_buffer buffer;
    beast::error_code ec;
    // websocket::error::closed means a close frame came, not just the end of the TCP stream.
    page.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << "then the shell closes the page and ends";
    // Destroys the app, and joins its loop thread, while the page still exists.
    r.reset();
}

// Uses a TestApp with no run loop started: the static files are still answered.
TEST(ShellServer, ServesOnlyFilesInsideThePagesFolder) {
    TestApp t;
    const auto port = t.app().port();
    auto index = http_get(port, "/index.html");
    EXPECT_EQ(index.first, 200u);
    // The index page must be the real one that loads the bridge script.
    EXPECT_NE(index.second.find("js/bridge.js"), std::string::npos);
    EXPECT_EQ(http_get(port, "/").first, 200u);
    EXPECT_EQ(http_get(port, "/js/bridge.js").first, 200u);
    // Traversal in plain and percent-encoded form, a missing file, a folder and a malformed
    // escape: none of them may answer 200.
    for (const char* target : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/js/../../shell/shell.hpp",
                               "/js/%2e%2e/%2e%2e/shell/shell.hpp", "/nothing.html", "/js", "/%zz"}) {
        EXPECT_NE(http_get(port, target).first, 200u) << target;
    }
    // Static files answer only reads; a POST gets 405.
    EXPECT_EQ(http_get(port, "/index.html", {}, http::verb::post).first, 405u);
}

// The tray page answers without the secret; its state needs the secret; a menu POST also needs the
// app's own Origin (403 otherwise), answers 409 for an unknown item id, and 200 for a known one,
// whose handler ends the app with code 7.
TEST(ShellServer, TrayEndpointsNeedTheSecretAndTheOwnOrigin) {
    RunningApp r([](Builder& b) {
        b.setup([](App& app) -> Result<void> {
            TrayOptions tray;
            tray.menu = {{"quit", "退出", true, std::nullopt}};
            tray.on_menu_event = [](App& a, std::string_view id) {
                if (id == "quit") a.exit(7);
            };
            return app.create_tray(std::move(tray));
        });
    });
    const auto port = r.app().port();
    const auto secret = r.app().secret();
    EXPECT_EQ(http_get(port, "/_shell/tray").first, 200u);
    EXPECT_EQ(http_get(port, "/_shell/tray/state").first, 403u);
    auto state = http_get(port, "/_shell/tray/state", secret);
    EXPECT_EQ(state.first, 200u);
    EXPECT_NE(state.second.find("退出"), std::string::npos);
    EXPECT_EQ(http_get(port, "/_shell/tray/menu", secret, http::verb::post, "http://evil.invalid", "quit").first, 403u);
    EXPECT_EQ(http_get(port, "/_shell/tray/menu", secret, http::verb::post, r.origin(), "nope").first, 409u);
    EXPECT_EQ(http_get(port, "/_shell/tray/menu", secret, http::verb::post, r.origin(), "quit").first, 200u);
    // The menu handler runs through the app's loop, so the exit code is polled for up to 20
    // seconds in 1 ms steps.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!r.app().exit_code() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(r.app().exit_code(), 7);
}

// A loopback TCP client that speaks raw bytes, every read bounded in time.
class RawClient {
public:
    // Connects with plain POSIX calls and throws if the connection fails; the two-second receive
    // time-out makes every read below end instead of hanging on a server that stays silent.
    explicit RawClient(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("connect");
        const timeval limit{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // MSG_NOSIGNAL turns a write to a socket the server already closed into a failed call instead
    // of a SIGPIPE that would end the test process; the result is ignored.
    void send(std::string_view bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Bytes up to and with `end` (or what came before a close or two silent seconds).
    std::string read_until(std::string_view end) {
        // Reads one byte a call, so nothing after `end` is taken off the socket and a later read
        // still finds it. The loop stops at `end`, at a close, or at the time-out.
        std::string out;
        char c = 0;
        while (!out.ends_with(end) && ::recv(m_fd, &c, 1, 0) == 1) out.push_back(c);
        return out;
    }
    // Everything until the server closes (or two seconds pass without a byte);
    // `closed` tells which.
    std::string read_to_close(bool* closed = nullptr) {
        std::string out;
        char buffer[4096];
        for (;;) {
            // A result of 0 is an orderly close and ECONNRESET a reset by the server; both count
            // as closed. The time-out fails with another errno, so `closed` stays false and a
            // connection the server kept open is told from one it ended.
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                if (closed) *closed = n == 0 || errno == ECONNRESET;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd = -1;
};

// The text up to the first CRLF, e.g. "HTTP/1.1 200 OK"; with no CRLF at all it is the whole
// response.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Each request the server cannot take is answered with its status and then closed. `upgrade` holds
// a valid upgrade head without its key and blank line; each key case appends a Sec-WebSocket-Key
// and the closing CRLF.
TEST(ShellServer, RequestsThatCannotBeReadAreAnsweredAndClosed) {
    TestApp t;
    const std::string upgrade = "GET /ipc?window=main&secret=" + t.app().secret() +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + std::to_string(t.app().port()) +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    };
    // The 20000-byte header field is refused with 431; the 100000-byte Content-Length is refused
    // with 413 from the header alone, before any body is sent.
    const std::vector<Case> cases = {
        {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"a bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body too large", "POST /_shell/tray/menu HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"upgrade key too short", upgrade + "Sec-WebSocket-Key: c2hvcnQ=\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"upgrade key not base64", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j!!==\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"upgrade key of 17 bytes' bits", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a valid key", upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols"},
    };
    // A new client for each case, since every refusal ends its connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(t.app().port());
        client.send(c.request);
        // An accepted upgrade keeps the connection open, so the head is read up to its blank line
        // instead of to a close.
        if (c.status.find("101") != std::string::npos) {
            EXPECT_EQ(status_line(client.read_until("\r\n\r\n")), c.status);
            continue;
        }
        bool closed = false;
        const std::string response = client.read_to_close(&closed);
        EXPECT_EQ(status_line(response), c.status) << response;
        EXPECT_TRUE(closed);
    }
}

// A server of its own, with small limits.
struct SmallServer {
    // A Server started outside any App, on the default pages folder with the secret "s3cret";
    // unless the caller gives window_exists, only the label main exists. A failed start throws
    // with its error text, and the destructor stops the server.
    explicit SmallServer(ServerOptions options, ServerHooks hooks = {}) {
        options.pages_dir = default_context().pages_dir;
        options.secret = "s3cret";
        if (!hooks.window_exists) hooks.window_exists = [](std::string_view label) { return label == "main"; };
        if (auto r = server.start(std::move(options), std::move(hooks)); !r) throw std::runtime_error(r.error().text);
    }
    ~SmallServer() { server.stop(); }
    Server server;
};

// With four connections waiting for their first request, a fifth that sends one at once is served,
// the oldest waiting one is dropped at once, and the rest end at the request deadline.
TEST(ShellServer, IdleConnectionsAreCappedAndTimedOutSoAPageStillGetsIn) {
    ServerOptions options;
    options.max_pending_connections = 4;
    // Long enough that the drop at the cap is told from the deadline on a
    // loaded machine, short of the clients' two-second read limit.
    options.request_deadline = std::chrono::milliseconds(1500);
    SmallServer s(options);
    std::vector<std::unique_ptr<RawClient>> idle;
    // These four connect and send nothing, filling the pending cap of four.
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(s.server.port()));
    // The server accepts in connection order, so the late one comes after all four.
    {
        RawClient late(s.server.port());
        late.send("GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(late.read_to_close()), "HTTP/1.1 200 OK");
    }
    // Timing starts only after the late client was served, so it measures the wait for the oldest
    // one's drop.
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    // The dropped connection got no bytes, only a close.
    EXPECT_EQ(idle[0]->read_to_close(&closed), "");
    EXPECT_TRUE(closed) << "the oldest idle connection made room";
    // Well under the 1500 ms deadline, so this close came from the cap and not from the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    closed = false;
    // This one ends only at the 1500 ms deadline, inside the client's two-second read limit; a
    // later close would leave `closed` false.
    EXPECT_EQ(idle[3]->read_to_close(&closed), "");
    EXPECT_TRUE(closed) << "the others end at the request deadline";
}

// Four kept-alive connections fill a cap of four; a fifth is still served, the oldest kept-alive
// one is dropped, and the other three keep answering.
TEST(ShellServer, KeptAliveConnectionsAreCappedTooSoAPageStillGetsIn) {
    ServerOptions options;
    options.max_connections = 4;
    SmallServer s(options);
    const std::string keep_alive = "GET /none HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(s.server.port()));
        // No Connection: close, so after its 404 the connection stays open.
        held.back()->send(keep_alive);
        // Reads only up to "not found" in the response, since a kept-alive connection is not
        // closed and reading to a close would wait for the time-out.
        ASSERT_EQ(status_line(held.back()->read_until("not found")), "HTTP/1.1 404 Not Found");
    }
    {
        RawClient late(s.server.port());
        late.send("GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(late.read_to_close()), "HTTP/1.1 200 OK");
    }
    bool closed = false;
    EXPECT_EQ(held[0]->read_to_close(&closed), "");
    EXPECT_TRUE(closed) << "the oldest kept-alive connection made room, long before its idle time-out";
    // A second request on each remaining connection shows they were kept.
    for (int i = 1; i < 4; ++i) {
        held[i]->send(keep_alive);
        EXPECT_EQ(status_line(held[i]->read_until("not found")), "HTTP/1.1 404 Not Found") << "connection " << i;
    }
}

// A page that upgrades over a raw socket and never reads is disconnected once what is queued for
// it passes a 64 KiB cap; the closed hook fires and a warning names the window.
TEST(ShellServer, APageThatDoesNotReadIsDisconnectedAtItsSendCap) {
    std::promise<std::shared_ptr<Connection>> opened;
    std::promise<void> closed;
    ServerHooks hooks;
    hooks.opened = [&](const std::shared_ptr<Connection>& c) { opened.set_value(c); };
    hooks.closed = [&](const std::shared_ptr<Connection>&) { closed.set_value(); };
    ServerOptions options;
    options.max_send_queue_bytes = 64 * 1024;
    SmallServer s(options, std::move(hooks));
    RawClient page(s.server.port());  // connects and never reads
    page.send("GET /ipc?window=main&secret=s3cret HTTP/1.1\r\nHost: x\r\nOrigin: " + s.server.origin() +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    auto opened_future = opened.get_future();
    ASSERT_EQ(opened_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::shared_ptr<Connection> connection = opened_future.get();
    // Captures warnings before the flood starts, so the disconnect's warning is recorded.
    log::ScopedCapture capture(log::Level::warn);
    auto closed_future = closed.get_future();
    const std::string message(16 * 1024, 'x');
    // Far more than the socket buffers hold; the connection goes long before.
    for (int i = 0; i < 4000 && closed_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        connection->send(message);
    ASSERT_EQ(closed_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(capture.sink().contains("shell page connection closed: its page does not read window=main"));
}

// Two large replies back to back (the history's pages, each holding one long
// text) to a page that reads them late: the second waits alone behind the
// first and the page keeps its connection.
TEST(ShellServer, ALargeReplyMayWaitBehindAnotherBeingWritten) {
    // Two 16 MiB messages, each far over the 64 KiB cap, go to a page that reads late; the second
    // waits alone behind the first, which is still being written, and both arrive intact.
    std::promise<std::shared_ptr<Connection>> opened;
    ServerHooks hooks;
    hooks.opened = [&](const std::shared_ptr<Connection>& c) { opened.set_value(c); };
    ServerOptions options;
    options.max_send_queue_bytes = 64 * 1024;
    SmallServer s(options, std::move(hooks));
    Page page;
    ASSERT_EQ(page.connect(s.server.port(), "/ipc?window=main&secret=s3cret", s.server.origin()), 101u);
    // Zero lifts Beast's limit on the size of a message this client reads, so 16 MiB messages can
    // be read.
    page.ws.read_message_max(0);
    auto opened_future = opened.get_future();
    ASSERT_EQ(opened_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::shared_ptr<Connection> connection = opened_future.get();
    // Far more than the socket buffers hold: the first is still being written
    // when the second comes.
    const std::string first(16 * 1024 * 1024, 'a');
    const std::string second(16 * 1024 * 1024, 'b');
    connection->send(first);
    connection->send(second);
    for (const std::string* expected : {&first, &second}) {
        beast::error_code ec;
        const std::string got = page.read(ec);
        ASSERT_FALSE(ec) << ec.message();
        // Compared with EXPECT_TRUE so a failure does not print two 16 MiB strings.
        EXPECT_TRUE(got == *expected);
    }
}

// A page hands back the longest text there is as JSON writes it at its
// longest (an edit's 8 MiB final of control characters, each as \u00XX): it
// is read and answered. A longer message ends the connection.
TEST(ShellServer, APageMessageWithTheLongestTextIsReadAndALongerOneRefused) {
    // The first message is one whose text holds LONGEST_PAGE_TEXT characters each written as six
    // bytes, plus the rest of an invoke; it fits under MAX_PAGE_MESSAGE and is answered. The
    // second is one byte over that cap and ends the connection.
    RunningApp r;
    const std::string head = R"({"id":1,"cmd":"nothing","args":{"text":")";
    std::string escaped;
    escaped.reserve(6 * LONGEST_PAGE_TEXT);
    // 8 MiB escapes of six bytes each make 48 MiB, leaving MAX_PAGE_MESSAGE's extra 64 KiB for the
    // rest.
    for (std::size_t i = 0; i < LONGEST_PAGE_TEXT; ++i) escaped += "\\u0001";
    {
        Page page;
        ASSERT_EQ(page.connect(r.app().port(), "/ipc?window=main&secret=" + r.app().secret(), r.origin()), 101u);
        page.send(head + escaped + R"(","enterAfter":false,"sessionId":"12345678901234567890"}})");
        EXPECT_EQ(page.read(), R"({"id":1,"err":"command nothing not found"})");
    }
    Page page;
    ASSERT_EQ(page.connect(r.app().port(), "/ipc?window=main&secret=" + r.app().secret(), r.origin()), 101u);
    std::string longer = head + escaped;
    // Pads so that, with the three-byte tail appended below, the message is exactly
    // MAX_PAGE_MESSAGE + 1 bytes: the padded string is MAX_PAGE_MESSAGE - 2 bytes, and the tail
    // adds 3.
    longer.append(MAX_PAGE_MESSAGE - longer.size() - 3 + 1, 'x');
    beast::error_code ec;
    // The shell may end the connection before the whole message is out.
    page.ws.write(asio::buffer(longer + R"("}})"), ec);
    // If the write did go through, the read must still fail.
    if (!ec) (void)page.read(ec);
    EXPECT_TRUE(ec) << "a message over the cap is not read";
}

// A flood of partial texts while the page is slow to read: each holds the
// whole text so far, so only the newest of a session waits, and the page is
// not dropped for them. Everything else arrives, in the order it was sent. The
// main page gets the core's partials; the overlay the live text the main page
// passes on, named by the page's own session text.
TEST(ShellServer, ASessionsNewestPartialReplacesTheOneStillWaitingForItsPage) {
    // Each row gives a window's partial event, how its payload names a session, and the final that
    // follows. The main window's session id is a JSON number; the waveform's is a string, or null
    // without a session.
    struct Row {
        std::string window;
        std::string event;
        std::function<std::string(const std::string& session, const std::string& text)> partial;
        std::string final_event;
        std::string final_payload;
    };
    const std::vector<Row> rows{
        {"main", "stt-partial",
         [](const std::string& session, const std::string& text) {
             return R"({"session_id":)" + session + R"(,"stable_text":null,"text":")" + text +
                    R"(","unstable_text":null})";
         },
         "stt-final", R"({"session_id":9,"text":"done"})"},
        {"waveform", "overlay-live-text",
         [](const std::string& session, const std::string& text) {
             // A session is quoted for the overlay, except null, which stays bare.
             const std::string id = session == "null" ? session : "\"" + session + "\"";
             return R"({"mode":"partial","session_id":)" + id + R"(,"stableText":"","text":")" + text +
                    R"(","unstableText":""})";
         },
         "overlay-live-text", R"({"mode":"final","session_id":"9","stableText":"done","text":"done","unstableText":""})"},
    };
    const std::string filler(60 * 1024, 'x');
    // 700 messages of about 60 KiB each make the 42 MB.
    constexpr int FLOOD = 700;  // about 42 MB, far beyond the send cap and the socket buffers
    for (const Row& row : rows) {
        SCOPED_TRACE(row.window);
        RunningApp r;
        Page page;
        ASSERT_EQ(page.connect(r.app().port(), "/ipc?window=" + row.window + "&secret=" + r.app().secret(), r.origin()),
                  101u);
        page.send(R"({"id":1,"cmd":"nothing"})");  // the window holds the page once it answers
        EXPECT_EQ(page.read(), R"({"id":1,"err":"command nothing not found"})");

        // emit_to sends to the one window under test.
        const auto emit = [&](const std::string& event, const std::string& payload) {
            return r.app().emit_to(row.window, event, payload);
        };
        // Each partial's text starts with its number and a colon, so the reading side can tell
        // which partial arrived.
        const auto numbered = [&](int n) { return std::to_string(n) + ":" + filler; };
        for (int n = 0; n < FLOOD; ++n) {
            ASSERT_TRUE(emit(row.event, row.partial("9", numbered(n))));
            // At n = 350 a partial of session 8 and a status event follow partial 9 #350, checking
            // that a newer partial of session 9 does not push them out of order.
            if (n == FLOOD / 2) {
                ASSERT_TRUE(emit(row.event, row.partial("8", numbered(n))));
                ASSERT_TRUE(emit("realtime-status", R"({"type":"realtime_lost"})"));
            }
        }
        // A final, then two partials without a session: neither of these may be replaced.
        ASSERT_TRUE(emit(row.final_event, row.final_payload));
        ASSERT_TRUE(emit(row.event, row.partial("null", "a")));
        ASSERT_TRUE(emit(row.event, row.partial("null", "b")));

        // What the page reads: "partial", with its session and number, or the event's name.
        std::vector<std::string> read;
        for (;;) {
            beast::error_code ec;
            const std::string text = page.read(ec);
            ASSERT_FALSE(ec) << "the page was dropped after " << read.size() << " events: " << ec.message();
            // A message is recorded as "final", as "partial <session> <number or text>", or by its
            // event name. For example, main's partial 9 with text "5:xx…" is recorded as "partial
            // 9 5", and the last one as "partial null b".
            std::string name = event_name(text);
            // The overlay's final has the same event name as its partials, so the final is told
            // apart by its text "done".
            if (name == row.final_event && text.find(R"("text":"done")") != std::string::npos) {
                name = "final";
            } else if (name == row.event) {
                // Thirteen is the length of "session_id": and eight that of "text":"; each index
                // points just past its key.
                const auto session_at = text.find(R"("session_id":)") + 13;
                const auto text_at = text.find(R"("text":")") + 8;
                std::string session = text.substr(session_at, text.find(',', session_at) - session_at);
                // Quotes are removed so the overlay's "9" and main's 9 both read as 9.
                std::erase(session, '"');
                // The text is taken up to a colon or a closing quote: up to the number for a
                // numbered partial, the whole text for "a" and "b".
                name = "partial " + session + " " + text.substr(text_at, text.find_first_of(":\"", text_at) - text_at);
            }
            read.push_back(name);
            // partial null b is the last message emitted, so the page has everything once it reads
            // it.
            if (name == "partial null b") break;
        }
        // The index of the first match, or read.size() when the name never arrived.
        const auto position = [&](const std::string& name) {
            return std::find(read.begin(), read.end(), name) - read.begin();
        };
        // Fewer than 700 messages means waiting partials were replaced.
        ASSERT_LT(read.size(), std::size_t{FLOOD}) << "partials were replaced";
        const std::string newest = "partial 9 " + std::to_string(FLOOD - 1);
        EXPECT_EQ(std::count(read.begin(), read.end(), newest), 1);
        // The newest session-9 partial arrives exactly once, directly before the final.
        EXPECT_EQ(position(newest) + 1, position("final")) << "the newest partial, then the final";
        // The session-8 partial is not replaced by session 9's and keeps its place before the
        // status event.
        EXPECT_LT(position("partial 8 " + std::to_string(FLOOD / 2)), position("realtime-status"));
        EXPECT_EQ(std::vector<std::string>(read.end() - 3, read.end()),
                  (std::vector<std::string>{"final", "partial null a", "partial null b"}))
            << "a partial without a session replaces nothing";
        // Ten is the length of "partial 9 "; the numbers of the session-9 partials that did arrive
        // must only rise.
        int last = -1;
        for (const auto& name : read) {
            if (!name.starts_with("partial 9 ")) continue;
            const int n = std::stoi(name.substr(10));
            EXPECT_GT(n, last) << "in the order sent";
            last = n;
        }
    }
}

// A final may be as long as an edit, and its page is what delivers the text:
// it arrives whole while a long message before it is still being written to a
// page that reads nothing yet, as does what follows it.
TEST(ShellServer, AFinalReachesItsPageWholePastTheSendCap) {
    // A 24 MiB event is still being written when a final holding a 20 MiB text is emitted; the
    // final arrives whole and nothing is dropped, including the event after it.
    RunningApp r;
    Page page;
    ASSERT_EQ(page.connect(r.app().port(), "/ipc?window=main&secret=" + r.app().secret(), r.origin()), 101u);
    page.send(R"({"id":1,"cmd":"nothing"})");
    EXPECT_EQ(page.read(), R"({"id":1,"err":"command nothing not found"})");

    // More than the socket buffers hold, so it is still being written.
    const std::string before(24u * 1024u * 1024u, 'x');
    const std::string text(20u * 1024u * 1024u, 'y');
    ASSERT_TRUE(r.app().emit("history-changed", R"({"text":")" + before + R"("})"));
    ASSERT_TRUE(r.app().emit("stt-final", R"({"session_id":9,"text":")" + text + R"("})"));
    ASSERT_TRUE(r.app().emit("speech-ended", R"({"session_id":9})"));
    // Raised before the first read so this client accepts messages up to 64 MiB.
    page.ws.read_message_max(64u * 1024u * 1024u);
    std::vector<std::pair<std::string, std::size_t>> read;
    for (int i = 0; i < 3; ++i) {
        beast::error_code ec;
        const std::string message = page.read(ec);
        ASSERT_FALSE(ec) << "the page was dropped after " << read.size() << " events: " << ec.message();
        read.emplace_back(event_name(message), message.size());
    }
    EXPECT_EQ(read[0].first, "history-changed");
    // Each message is longer than its text because the JSON event around it is counted too.
    EXPECT_GT(read[0].second, before.size());
    EXPECT_EQ(read[1].first, "stt-final");
    EXPECT_GT(read[1].second, text.size()) << "whole";
    EXPECT_EQ(read[2].first, "speech-ended");
}

// A page may have at most MAX_INVOKES_IN_FLIGHT commands waiting for replies; one more is refused
// at once. Another window is not held back by it, and once the held replies are out the page may
// invoke again.
TEST(ShellServer, InvokesWaitingForRepliesAreCappedPerPage) {
    auto held = std::make_shared<std::vector<Invoke>>();  // main thread only
    RunningApp r([held](Builder& b) {
        b.invoke_handler([held](App&, Invoke& invoke) {
            if (invoke.command == "hold") {
                // The invoke is kept whole, so its reply can be given later on release.
                held->push_back(std::move(invoke));
            } else if (invoke.command == "release") {
                // Answers the held invokes in the order they came, which is the order the page
                // reads them below.
                for (auto& h : *held) h.reply.ok_null();
                held->clear();
                invoke.reply.ok_null();
            } else {
                return false;
            }
            return true;
        });
    });
    Page main;
    ASSERT_EQ(main.connect(r.app().port(), "/ipc?window=main&secret=" + r.app().secret(), r.origin()), 101u);
    for (std::size_t id = 1; id <= MAX_INVOKES_IN_FLIGHT; ++id)
        main.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"hold"})");
    main.send(R"({"id":999,"cmd":"hold"})");
    // Answered at once, before any of the held commands, since none of them has a reply yet.
    EXPECT_EQ(main.read(), R"j({"id":999,"err":"too many commands in flight on this page (limit 128)"})j");

    // Another window is not held back, and once the replies are out the page may ask again.
    Page overlay;
    ASSERT_EQ(overlay.connect(r.app().port(), "/ipc?window=waveform&secret=" + r.app().secret(), r.origin()), 101u);
    // A release from the overlay window answers all of main's held commands.
    overlay.send(R"({"id":1,"cmd":"release"})");
    EXPECT_EQ(overlay.read(), R"({"id":1,"ok":null})");
    for (std::size_t id = 1; id <= MAX_INVOKES_IN_FLIGHT; ++id)
        EXPECT_EQ(main.read(), R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
    // The replies are out, so main's count is back to zero and this invoke is accepted.
    main.send(R"({"id":1000,"cmd":"release"})");
    EXPECT_EQ(main.read(), R"({"id":1000,"ok":null})");
}

TEST(ShellServer, QueryValuesAndSecretComparison) {
    // The value is percent-decoded: %20 becomes a space.
    EXPECT_EQ(query_value("window=main&secret=a%20b", "secret"), "a b");
    // A key with an empty value is present and answers an empty string, not nullopt.
    EXPECT_EQ(query_value("window=main&secret=", "secret"), "");
    // The key must match a parameter's whole name, so "windows" does not answer "window".
    EXPECT_EQ(query_value("windows=x", "window"), std::nullopt);
    // An incomplete percent escape answers nullopt.
    EXPECT_EQ(query_value("secret=%4", "secret"), std::nullopt);
    EXPECT_TRUE(secrets_equal("abc", "abc"));
    EXPECT_FALSE(secrets_equal("abc", "abd"));
    EXPECT_FALSE(secrets_equal("abc", "abcd"));
    // Two empty strings do not count as equal, so an empty secret never matches.
    EXPECT_FALSE(secrets_equal("", ""));
}

}  // namespace
}  // namespace vk::shell
