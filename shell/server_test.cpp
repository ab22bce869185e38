// The page server over real loopback sockets: the upgrade's checks, the
// message path, page replacement, static files and the tray endpoints.
#include "shell/server.hpp"
#include "shell/shell.hpp"
#include "shell/testing/test_app.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace vk::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::TestApp;

class RunningApp {
public:
    explicit RunningApp(std::function<void(Builder&)> configure = {}) : m_test(std::move(configure)) {
        std::promise<void> ready;
        m_loop = std::thread([this, &ready] {
            (void)m_test.app().run([&ready](App&, const RunEvent& e) {
                if (e.kind == RunEventKind::ready) ready.set_value();
            });
        });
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

struct Page {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // Answers the refusal's HTTP status, or 101 when connected.
    unsigned connect(std::uint16_t port, const std::string& target, const std::string& origin) {
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        websocket::response_type res;
        beast::error_code ec;
        ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
        return res.result_int();
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    std::string read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
};

std::pair<unsigned, std::string> http_get(std::uint16_t port, const std::string& target,
                                          const std::string& secret = {}, http::verb verb = http::verb::get,
                                          const std::string& origin = {}, const std::string& body = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!secret.empty()) req.set("X-VK-Secret", secret);
    if (!origin.empty()) req.set(http::field::origin, origin);
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {res.result_int(), res.body()};
}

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
    for (const auto& c : cases) {
        Page page;
        EXPECT_EQ(page.connect(r.app().port(), c.target, c.origin), c.status) << c.target << " origin=" << c.origin;
    }
}

TEST(ShellServer, APageInvokesGetsRepliesAndEventsAndIsReplacedByANewerOne) {
    RunningApp r([](Builder& b) {
        b.invoke_handler([](App& app, Invoke& invoke) {
            if (invoke.command != "ping") return false;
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
    EXPECT_EQ(first.read(), R"({"id":null,"err":"malformed message: not JSON"})");
    first.send(R"({"id":5,"cmd":"pong"})");
    EXPECT_EQ(first.read(), R"({"id":5,"err":"command pong not found"})");

    Page second;
    ASSERT_EQ(second.connect(r.app().port(), target, r.origin()), 101u);
    beast::flat_buffer buffer;
    beast::error_code ec;
    first.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << "the older page is closed";
    second.send(R"({"id":1,"cmd":"ping"})");
    EXPECT_EQ(second.read(), R"({"id":1,"ok":"waveform"})");
}

TEST(ShellServer, AReplyGivenBeforeAnExitRequestReachesThePage) {
    auto r = std::make_unique<RunningApp>([](Builder& b) {
        b.invoke_handler([](App& app, Invoke& invoke) {
            if (invoke.command != "restart_app") return false;
            invoke.reply.ok_null();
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
    page.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed) << "then the shell closes the page and ends";
    r.reset();
}

TEST(ShellServer, ServesOnlyFilesInsideThePagesFolder) {
    TestApp t;
    const auto port = t.app().port();
    auto index = http_get(port, "/index.html");
    EXPECT_EQ(index.first, 200u);
    EXPECT_NE(index.second.find("js/bridge.js"), std::string::npos);
    EXPECT_EQ(http_get(port, "/").first, 200u);
    EXPECT_EQ(http_get(port, "/js/bridge.js").first, 200u);
    for (const char* target : {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/js/../../shell/shell.hpp",
                               "/js/%2e%2e/%2e%2e/shell/shell.hpp", "/nothing.html", "/js", "/%zz"}) {
        EXPECT_NE(http_get(port, target).first, 200u) << target;
    }
    EXPECT_EQ(http_get(port, "/index.html", {}, http::verb::post).first, 405u);
}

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
    for (int i = 0; i < 5000 && !r.app().exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(r.app().exit_code(), 7);
}

TEST(ShellServer, QueryValuesAndSecretComparison) {
    EXPECT_EQ(query_value("window=main&secret=a%20b", "secret"), "a b");
    EXPECT_EQ(query_value("window=main&secret=", "secret"), "");
    EXPECT_EQ(query_value("windows=x", "window"), std::nullopt);
    EXPECT_EQ(query_value("secret=%4", "secret"), std::nullopt);
    EXPECT_TRUE(secrets_equal("abc", "abc"));
    EXPECT_FALSE(secrets_equal("abc", "abd"));
    EXPECT_FALSE(secrets_equal("abc", "abcd"));
    EXPECT_FALSE(secrets_equal("", ""));
}

}  // namespace
}  // namespace vk::shell
