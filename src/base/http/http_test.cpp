/*
 * Tests perform() and send() against a local platform-server peer: a POST with a JSON body and a
 * bearer, an error status returned as a response, failure kinds whose texts leave out host and
 * port, the deadline, partial bodies kept with their status, cancellation, and a run on a
 * runtime's blocking pool. The fixture installs a ManualClock through ScopedEnvironment, so
 * request deadlines move only when a test advances that clock. A test that needs real time opens a
 * nested environment with a null clock and closes it before going on.
 */
#include "base/http/http.hpp"

#include "base/async/cancel.hpp"
#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"
#include "tests/peers/platform_server/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <thread>

namespace vk::http {
namespace {

namespace ps = peers::platform_server;
using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
protected:
    // A peer that fails to start ends the test here, before any request is made against a port
    // nobody serves.
    void SetUp() override { ASSERT_TRUE(peer.start()); }

    // Every request starts as a JSON POST to the peer; tests then change the method, URL, headers
    // or limits on the returned copy.
    Request post(std::string path, std::string body = "{}") {
        Request r;
        r.method = Method::post;
        r.url = peer.http_url() + path;
        r.body = std::move(body);
        r.headers.push_back({"Content-Type", "application/json"});
        return r;
    }

    // Runs perform() on a thread while the test moves the manual clock.
    std::future<Result<Response, Error>> start(Request r) {
        // std::launch::async forces a new thread, so perform() blocks there while the test thread
        // moves the manual clock; a deferred launch would only run inside get(). The lambda
        // captures `this` and uses the fixture's cancel token, so cancel.cancel() on the test
        // thread reaches this transfer.
        return std::async(std::launch::async, [r = std::move(r), this] { return perform(r, cancel); });
    }
    // Waiting until the peer has seen the request makes the clock move while the transfer is under
    // way. An advance made before perform() reads the clock would only move its starting point,
    // and the deadline would never pass.
    void advance_after_request(time::Duration d) {
        ASSERT_TRUE(peer.wait_for_requests(1, 20s));
        clock.advance(d);
    }

    time::ManualClock clock;
    // Holds &clock, so it must be declared after `clock`. Members are destroyed in reverse order,
    // so the previous environment comes back before the clock goes away.
    ScopedEnvironment env{Environment{&clock, std::nullopt}};
    async::CancelToken cancel;
    ps::PlatformServerPeer peer;
};

TEST_F(HttpTest, PostSendsTheBodyAndHeadersAndReadsTheAnswer) {
    peer.answer("POST", "/x", ps::Answer::respond(201, "{\"a\":1}"));
    Request r = post("/x", R"({"k":"v"})");
    // The third member marks the header sensitive. The peer still reports the bearer "tok", so the
    // flag only keeps the value out of logs and error texts; it is still sent.
    r.headers.push_back({"Authorization", "Bearer tok", true});
    auto out = perform(r, cancel);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 201u);
    EXPECT_TRUE(out->is_success());
    EXPECT_EQ(out->body, "{\"a\":1}");
    // Lower-case lookup finds the Content-Type header because header() compares names without
    // regard to case.
    EXPECT_EQ(out->header("content-type"), "application/json");
    EXPECT_FALSE(out->body_error);
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"k":"v"})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].bearer, "tok");
}

TEST_F(HttpTest, AnErrorStatusIsAResponse) {
    // A 502 is not an Error: perform() succeeds with the status, and is_success() is false because
    // 502 lies outside 200..299.
    peer.answer("PUT", "/p", ps::Answer::respond(502, ""));
    // The helper builds a POST; switching to put keeps its "{}" body, which put also sends.
    Request r = post("/p");
    r.method = Method::put;
    auto out = perform(r, cancel);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 502u);
    EXPECT_FALSE(out->is_success());
    EXPECT_EQ(out->body, "");
}

// Binding to port 0 on loopback makes the system pick a free port. The acceptor closes on return,
// so a connection to that port is refused unless something else takes it in the meantime.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();  // closed again when `a` goes
}

TEST_F(HttpTest, FailuresNameTheProblemButNeverTheAddress) {
    peer.answer("POST", "/drop", ps::Answer::of_kind(ps::Answer::Kind::drop));
    const std::string port = std::to_string(peer.port());
    const std::string refused_port = std::to_string(closed_port());
    struct Case {
        std::string url;
        ErrorKind kind;
        std::string text_start;
    };
    // The https case talks TLS to the peer's plain-HTTP port, so the handshake fails. The empty
    // URL expects an empty prefix, which every text starts with, so only its kind is checked.
    const Case cases[] = {
        {"http://127.0.0.1:" + refused_port + "/x", ErrorKind::connect, "connection refused"},
        {peer.http_url() + "/drop", ErrorKind::transfer, "connection closed without a response"},
        {"https://127.0.0.1:" + port + "/x", ErrorKind::tls, "TLS handshake failed: "},
        {"ftp://127.0.0.1:" + port + "/x", ErrorKind::url, "unsupported URL scheme"},
        {"", ErrorKind::url, ""},
    };
    for (const Case& c : cases) {
        Request r = post("/");
        r.url = c.url;
        auto out = perform(r, cancel);
        ASSERT_FALSE(out) << c.url;
        EXPECT_EQ(out.error().kind, c.kind) << c.url << ": " << out.error().text;
        EXPECT_TRUE(out.error().text.starts_with(c.text_start)) << out.error().text;
        // Neither the loopback address nor the peer's port may appear in any failure text.
        EXPECT_EQ(out.error().text.find("127.0.0.1"), std::string::npos) << out.error().text;
        EXPECT_EQ(out.error().text.find(port), std::string::npos) << out.error().text;
    }
}

TEST_F(HttpTest, TheDeadlineOnTheClockEndsASilentServer) {
    peer.answer("POST", "/slow", ps::Answer::of_kind(ps::Answer::Kind::no_answer));
    Request r = post("/slow");
    r.timeout = 5s;
    auto pending = start(r);
    // Advancing by exactly the 5 s timeout, not past it, is already enough to end the request with
    // the timeout error.
    advance_after_request(5s);
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (Error{ErrorKind::timeout, "request timed out"}));
}

TEST_F(HttpTest, ABodyThatStopsOrGrowsTooLargeKeepsTheStatus) {
    peer.answer("POST", "/stall", ps::Answer::stalled(200, "{\"a\""));
    // On the real clock: when the client has read the status and the first
    // bytes cannot be seen from here, and a deadline moved past before then
    // ends the request itself. Two seconds leave a loaded machine time to read.
    Request slow = post("/stall");
    slow.timeout = 2s;
    // The result is kept in an optional and emplaced inside the block, so it outlives the
    // real-clock environment that closes at the brace.
    std::optional<Result<Response, Error>> outcome;
    {
        // A null clock selects the system clock for this request only; the manual clock is back
        // for the /big request below.
        ScopedEnvironment real{Environment{nullptr, std::nullopt}};
        outcome.emplace(perform(slow, cancel));
    }
    auto stalled = std::move(*outcome);
    ASSERT_TRUE(stalled) << stalled.error().text;
    EXPECT_EQ(stalled->status, 200u);
    EXPECT_EQ(stalled->body, "{\"a\"");
    // The stalled body is not an Error of the whole call: status 200 and the four bytes that did
    // arrive are kept, and body_error says why the rest is missing.
    EXPECT_EQ(stalled->body_error, (Error{ErrorKind::timeout, "request timed out"}));

    peer.answer("POST", "/big", ps::Answer::respond(500, std::string(300, 'x')));
    Request r = post("/big");
    // A 300-byte body against a 100-byte limit; the 500 status is still reported, with body_error
    // set to too_large.
    r.max_response_bytes = 100;
    auto big = perform(r, cancel);
    ASSERT_TRUE(big) << big.error().text;
    EXPECT_EQ(big->status, 500u);
    EXPECT_EQ(big->body_error, (Error{ErrorKind::too_large, "response too large"}));
}

TEST_F(HttpTest, CancellingEndsTheTransfer) {
    peer.answer("POST", "/slow", ps::Answer::of_kind(ps::Answer::Kind::no_answer));
    auto pending = start(post("/slow"));
    // Cancelling after the peer has seen the request tests aborting a transfer in flight, not one
    // that never started.
    ASSERT_TRUE(peer.wait_for_requests(1, 20s));
    cancel.cancel();
    auto out = pending.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::cancelled);
}

TEST_F(HttpTest, SendRunsOnTheBlockingPool) {
    // The outer result is block_on's, the inner one the request's. No answer is registered for
    // this path, so the peer's own handling of it supplies the 200 and the body.
    auto runtime = async::Runtime::create({.threads = 1});
    ASSERT_TRUE(runtime);
    auto out = (*runtime)->block_on(send(post("/api/auth/password/forgot", R"({"email":"a@b.c"})"), (*runtime)->blocking()));
    ASSERT_TRUE(out);
    ASSERT_TRUE(*out) << (*out).error().text;
    EXPECT_EQ((*out)->status, 200u);
    EXPECT_EQ((*out)->body, R"({"detail":"ok"})");
}

TEST(HttpStatusText, StandardPhrasesElseUnknown) {
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(422), "422 Unprocessable Content");
    EXPECT_EQ(status_text(404), "404 Not Found");
    // 418 and 599 have no standard phrase, so both get the unknown-status placeholder after the
    // number.
    EXPECT_EQ(status_text(418), "418 <unknown status code>");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace vk::http
