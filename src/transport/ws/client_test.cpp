#include "transport/ws/client.hpp"

#include "base/async/runtime.hpp"
#include "tests/peers/speech_service/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vk::transport::ws {
namespace {

using namespace std::chrono_literals;
using peers::speech_service::Action;
using peers::speech_service::Event;
using peers::speech_service::SpeechServicePeer;
using peers::speech_service::UpgradeAnswer;

TEST(BuildWsAuthRequest, TakesWebSocketAddressesTheTokenMayGoTo) {
    auto plain = build_ws_auth_request("ws://127.0.0.1:8080/ws/connect", "a.b.c");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->secure);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, 8080);
    EXPECT_EQ(plain->target, "/ws/connect");
    EXPECT_EQ(plain->authorization, "Bearer a.b.c");

    auto secure = build_ws_auth_request("wss://speech.example.com/base/ws/connect?x=1#frag", "t\tok");
    ASSERT_TRUE(secure) << secure.error();
    EXPECT_TRUE(secure->secure);
    EXPECT_EQ(secure->port, 443);
    EXPECT_EQ(secure->target, "/base/ws/connect?x=1");
    EXPECT_EQ(secure->authorization, "Bearer t\tok") << "a tab is allowed";

    // An IPv6 literal loses its brackets in host, and the one-digit port 9 is taken as written.
    auto v6 = build_ws_auth_request("ws://[::1]:9/ws/connect", "t");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 9);

    const std::pair<std::string, std::string> refused[] = {
        {"http://127.0.0.1/ws/connect", "创建 WebSocket 请求失败: URL scheme is not ws or wss"},
        {"ws://example.com/ws/connect", "创建 WebSocket 请求失败: 平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）"},
        {"ws://127.0.0.1:70000/ws/connect", "创建 WebSocket 请求失败: 平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）"},
    };
    for (const auto& [url, text] : refused) {
        auto r = build_ws_auth_request(url, "t");
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), text) << url;
    }
    // Newline, carriage return, NUL and DEL are each refused as control bytes. Only the header
    // prefix is checked, so the reason's wording is not pinned here.
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string(1, '\0'), std::string("\x7f")}) {
        auto r = build_ws_auth_request("wss://speech.example.com/ws/connect", bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("创建 WebSocket 认证头失败: ")) << r.error();
    }
}

// Every test gets a fresh peer and a fresh two-thread runtime. TearDown shuts the runtime down
// first and only then destroys the peer.
class WsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        peers::speech_service::Options options;
        options.tokens = {"tok"};
        peer = std::make_unique<SpeechServicePeer>(std::move(options));
        ASSERT_TRUE(peer->start());
        auto rt = async::Runtime::create({.name = "ws-test", .threads = 2});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }
    void TearDown() override {
        runtime->shutdown();
        peer.reset();
    }
    // The address is built from the port the peer got at start. A token other than "tok" passes
    // building but is refused by the peer at upgrade.
    UpgradeRequest request(std::string token = "tok") {
        return build_ws_auth_request("ws://127.0.0.1:" + std::to_string(peer->port()) + "/ws/connect", token).value();
    }
    // The outer .value() unwraps block_on's own result, which leaves open()'s Result for the test
    // to check.
    Result<Connection, OpenFailure> open_now(UpgradeRequest r) { return runtime->block_on(open(std::move(r))).value(); }
    template <class T>
    T run(async::Task<T> task) {
        return runtime->block_on(std::move(task)).value();
    }

    std::unique_ptr<SpeechServicePeer> peer;
    std::unique_ptr<async::Runtime> runtime;
};

TEST_F(WsClientTest, SendsAndReceivesInOrderAndReportsCloseCodesAsReceived) {
    auto opened = open_now(request());
    ASSERT_TRUE(opened) << opened.error().text;
    Connection c = std::move(*opened);
    // Each send awaits its write, so the text, the binary message and the ping leave in this
    // order.
    ASSERT_TRUE(run(c.send.send_text(R"({"type":"hello"})")));
    ASSERT_TRUE(run(c.send.send_binary({1, 2, 3})));
    ASSERT_TRUE(run(c.send.ping("p")));
    auto text = peer->wait_for([](const Event& e) { return e.kind == Event::Kind::text; }, 20s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, R"({"type":"hello"})");
    auto binary = peer->wait_for([](const Event& e) { return e.kind == Event::Kind::binary; }, 20s);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->payload, (std::vector<std::uint8_t>{1, 2, 3}));

    // The peer sends a text, pings, then closes with 401, a code that may not appear on the wire.
    peer->perform({Action::text("server says"), Action::ping("pp"), Action::close(401, "expired")});
    // The pong to our ping may come first; pings and pongs are reported beside the messages.
    std::vector<Incoming> got;
    // Four items are expected: the pong to our ping, the text, the peer's ping and the close. The
    // cap of six ends the loop if the close never comes.
    while (got.size() < 6 && (got.empty() || got.back().kind != Incoming::Kind::close)) {
        got.push_back(run(c.receive.receive()));
    }
    std::vector<Incoming> messages;
    bool pinged = false;
    for (const auto& in : got) {
        // pinged takes the value of the last ping seen, so a later ping with other data would
        // clear it.
        if (in.kind == Incoming::Kind::ping) pinged = in.data == "pp";
        if (in.kind != Incoming::Kind::ping && in.kind != Incoming::Kind::pong) messages.push_back(in);
    }
    EXPECT_TRUE(pinged);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, Incoming::Kind::text);
    EXPECT_EQ(messages[0].data, "server says");
    EXPECT_EQ(messages[1].kind, Incoming::Kind::close);
    EXPECT_EQ(messages[1].close_code, 401) << "a code that may not be on the wire, as the service sent it";
    EXPECT_EQ(messages[1].data, "expired");
    // After a close, receive() answers with the close again instead of waiting.
    EXPECT_EQ(run(c.receive.receive()).kind, Incoming::Kind::close) << "the end is answered again";

    // Each case runs on a fresh connection: a normal 1000, an application code 4401, and a close
    // frame without a code. The last must come back as no code, not 1005.
    const struct {
        Action close;
        std::optional<std::uint16_t> code;
    } closes[] = {{Action::close(1000, ""), 1000}, {Action::close(4401, "x"), 4401}, {Action::close(std::nullopt, ""), std::nullopt}};
    for (const auto& k : closes) {
        auto again = open_now(request());
        ASSERT_TRUE(again);
        peer->perform({k.close});
        Incoming end = run(again->receive.receive());
        EXPECT_EQ(end.kind, Incoming::Kind::close);
        EXPECT_EQ(end.close_code, k.code);
    }
}

TEST_F(WsClientTest, APongReachesTheByteHookAtOnceAndAbandoningEndsThePendingRead) {
    auto opened = open_now(request());
    ASSERT_TRUE(opened) << opened.error().text;
    Connection c = std::move(*opened);
    std::atomic<int> heard{0};
    // The hook may run on a runtime thread rather than the test's thread, hence the atomic
    // counter.
    c.receive.on_bytes_received([&heard] { ++heard; });
    // The read is spawned before the ping, so it is already pending when the pong arrives.
    auto pending = async::spawn(runtime->executor(), c.receive.receive());
    ASSERT_TRUE(run(c.send.ping("p")));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (heard.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_GT(heard.load(), 0) << "the pong";
    // The pong has reached the hook, yet the pending receive keeps waiting, because a pong is
    // reported only beside the next message.
    EXPECT_FALSE(pending.is_finished()) << "a pong alone ends no receive";

    // abandon() drops the TCP link without a close handshake and returns at once.
    c.send.abandon();
    auto first = pending.wait();
    ASSERT_TRUE(first);
    // The pending read finishes with the pong it was holding. Only the next receive reports the
    // end.
    EXPECT_EQ(first->kind, Incoming::Kind::pong) << "what came before the end";
    Incoming end = run(c.receive.receive());
    EXPECT_EQ(end.kind, Incoming::Kind::error);
    // An abandoned connection's reads fail with the fixed text "read failed: cancelled".
    EXPECT_EQ(end.data, "read failed: cancelled");
    EXPECT_TRUE(peer->wait_for([](const Event& e) { return e.kind == Event::Kind::disconnected; }, 20s))
        << "no close handshake";
    // Sending after abandon fails rather than queueing.
    EXPECT_FALSE(run(c.send.send_text("late")));
}

TEST_F(WsClientTest, AMessageBeyondTheReadLimitEndsTheConnection) {
    auto opened = open_now(request());
    ASSERT_TRUE(opened) << opened.error().text;
    Connection c = std::move(*opened);
    const auto next_message = [&] {
        Incoming in = run(c.receive.receive());
        while (in.kind == Incoming::Kind::ping || in.kind == Incoming::Kind::pong) in = run(c.receive.receive());
        return in;
    };
    // The largest message there may be still arrives whole.
    peer->perform({Action::text(std::string(READ_MESSAGE_MAX, 'a'))});
    // A text of exactly READ_MESSAGE_MAX bytes arrives whole, so the limit is inclusive. That is 7
    // × (2 × 8 MiB) + 1 MiB = 113 MiB.
    Incoming largest = next_message();
    ASSERT_EQ(largest.kind, Incoming::Kind::text) << largest.data;
    EXPECT_EQ(largest.data.size(), READ_MESSAGE_MAX);

    // A MiB more: refused as soon as its length is known.
    peer->perform({Action::text(std::string(READ_MESSAGE_MAX + (1 << 20), 'b'))});
    // A text 1 MiB over the limit fails the read, and the failure ends the whole connection.
    Incoming end = next_message();
    EXPECT_EQ(end.kind, Incoming::Kind::error);
    EXPECT_EQ(end.data, "read failed: message too big");
    EXPECT_EQ(run(c.receive.receive()).kind, Incoming::Kind::error) << "the end is answered again";
    // The client itself closes with 1009, "message too big", before the payload is read.
    auto closed = peer->wait_for([](const Event& e) { return e.kind == Event::Kind::close; }, 20s);
    ASSERT_TRUE(closed) << "the client closes";
    EXPECT_EQ(closed->close_code, 1009) << "message too big";
    EXPECT_FALSE(run(c.send.send_text("late")));

    // One byte past the limit, on a fresh connection.
    auto again = open_now(request());
    ASSERT_TRUE(again);
    // One byte over (113 MiB + 1) is already refused, which pins the limit's exact edge.
    peer->perform({Action::text(std::string(READ_MESSAGE_MAX + 1, 'c'))});
    Incoming over = run(again->receive.receive());
    while (over.kind == Incoming::Kind::ping || over.kind == Incoming::Kind::pong) over = run(again->receive.receive());
    EXPECT_EQ(over.kind, Incoming::Kind::error);
    EXPECT_EQ(over.data, "read failed: message too big");
}

// Below the read limit the receiver's own limit holds: a longer message is
// read to its end without being kept, and the connection goes on.
TEST_F(WsClientTest, AMessageBeyondTheReceiversLimitIsDroppedAndTheConnectionGoesOn) {
    auto opened = open_now(request());
    ASSERT_TRUE(opened) << opened.error().text;
    Connection c = std::move(*opened);
    // The limit is asked on the connection's strand while the test may change it, so it lives in
    // an atomic.
    std::atomic<std::size_t> limit{1000};
    c.receive.set_message_limit([&limit] { return limit.load(); });
    const auto next_message = [&] {
        Incoming in = run(c.receive.receive());
        while (in.kind == Incoming::Kind::ping || in.kind == Incoming::Kind::pong) in = run(c.receive.receive());
        return in;
    };
    // Three texts: one exactly at the 1000-byte limit, one of 300 KiB over it, and a short one
    // that shows the connection goes on.
    peer->perform({Action::text(std::string(1000, 'a')), Action::text(std::string(300 * 1024, 'b')),
                   Action::text("after")});
    Incoming at_limit = next_message();
    ASSERT_EQ(at_limit.kind, Incoming::Kind::text);
    EXPECT_EQ(at_limit.data, std::string(1000, 'a'));
    Incoming over = next_message();
    // The dropped message keeps no data but reports its full length, 307200, and the 1000 it
    // passed.
    ASSERT_EQ(over.kind, Incoming::Kind::oversized);
    EXPECT_TRUE(over.data.empty());
    EXPECT_EQ(over.size, 300u * 1024);
    EXPECT_EQ(over.limit, 1000u);
    EXPECT_EQ(next_message().data, "after");

    // The limit is asked as the message arrives, not when the read began.
    auto pending = async::spawn(runtime->executor(), c.receive.receive());
    // The limit is raised to 1 MiB after the read began but before the message is sent. Because
    // the limit is asked as the message arrives, the 300 KiB text comes through whole.
    limit = 1 << 20;
    peer->perform({Action::text(std::string(300 * 1024, 'c'))});
    auto whole = pending.wait();
    ASSERT_TRUE(whole);
    Incoming in = std::move(*whole);
    while (in.kind == Incoming::Kind::ping || in.kind == Incoming::Kind::pong) in = run(c.receive.receive());
    ASSERT_EQ(in.kind, Incoming::Kind::text);
    EXPECT_EQ(in.data.size(), 300u * 1024);
    EXPECT_TRUE(run(c.send.send_text("still open")));
}

TEST_F(WsClientTest, FailuresHaveShortTextsWithoutTheAddress) {
    const struct {
        std::vector<UpgradeAnswer> answers;
        std::string token;
        std::string text;
        std::optional<unsigned> status;
    } refusals[] = {
        {{}, "wrong", "HTTP 401 Unauthorized", 401},
        {{UpgradeAnswer::refuse(403)}, "tok", "HTTP 403 Forbidden", 403},
        {{UpgradeAnswer::refuse(500)}, "tok", "HTTP 500 Internal Server Error", 500},
    };
    // With no answers set, the peer refuses the token "wrong" with 401; the other two are forced
    // refusals. Each text is just "HTTP <status> <reason>", with no address.
    for (const auto& r : refusals) {
        peer->set_upgrades(r.answers);
        auto opened = open_now(request(r.token));
        ASSERT_FALSE(opened) << r.text;
        EXPECT_EQ(opened.error().text, r.text);
        EXPECT_EQ(opened.error().status, r.status);
    }

    // The peer accepts, then drops the connection. The end shows as a read error, not as a close.
    peer->set_upgrades({UpgradeAnswer::accept_then_close()});
    auto dropped = open_now(request());
    ASSERT_TRUE(dropped);
    Incoming end = run(dropped->receive.receive());
    EXPECT_EQ(end.kind, Incoming::Kind::error);
    EXPECT_EQ(end.data, "read failed: connection closed");

    peer->set_upgrades({UpgradeAnswer::accept()});
    auto reset = open_now(request());
    ASSERT_TRUE(reset);
    // A TCP reset from the peer gets its own fixed text.
    peer->perform({Action::reset()});
    end = run(reset->receive.receive());
    EXPECT_EQ(end.kind, Incoming::Kind::error);
    EXPECT_EQ(end.data, "read failed: connection reset");

    // The port is kept before stop(), so the address points at a port nobody listens on any more.
    // A failure before any HTTP answer carries no status.
    const std::uint16_t port = peer->port();
    peer->stop();
    auto refused = open_now(build_ws_auth_request("ws://127.0.0.1:" + std::to_string(port) + "/ws/connect", "tok").value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "connection refused");
    EXPECT_EQ(refused.error().status, std::nullopt);
}

}  // namespace
}  // namespace vk::transport::ws
