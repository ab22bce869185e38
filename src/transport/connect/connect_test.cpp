#include "transport/connect/connect.hpp"

#include "auth/jwt.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/http/http.hpp"
#include "base/log/log.hpp"
#include "base/openssl/openssl.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/shell.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/platform_server/tokens.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "transport/connect/test_support.hpp"
#include "transport/connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vk::transport {
namespace {

using error::ReportableError;
using error::UserFacingErrorCode;

// ---------------------------------------------------------------- connecting against the speech peer


using namespace std::chrono_literals;
using peers::speech_service::Action;
using peers::speech_service::Event;
using peers::speech_service::SpeechServicePeer;
using peers::speech_service::UpgradeAnswer;
using shell::testing::IpcClient;
using shell::testing::RecordedEvent;
using shell::testing::TestApp;

// Wall time the manual clock starts at; tokens are minted relative to it, so their remaining life
// is exact while the clock stands still.
constexpr std::int64_t NOW_UNIX = 1'700'000'000;
// Longer than RENEW_BEFORE_CONNECT_SECS (86400), so the token counts as active; the 401 case's
// auth-expired payload reports seconds_until_exp 100000 because the clock has not moved.
constexpr std::int64_t TOKEN_LIFE = 100'000;
// Compared verbatim with snapshot_json output, so these fix the field order, the null fields and
// the user-facing text of each error code.
const std::string SNAPSHOT_CONNECTING = R"({"status":"connecting","error_code":null,"last_error":null})";
const std::string SNAPSHOT_CONNECTED = R"({"status":"connected","error_code":null,"last_error":null})";
const std::string SNAPSHOT_DISCONNECTED = R"({"status":"disconnected","error_code":null,"last_error":null})";
const std::string SNAPSHOT_AUTH_FAILED =
    R"({"status":"disconnected","error_code":"auth_failed","last_error":"登录操作未能完成。请检查输入后重试。"})";
const std::string SNAPSHOT_UNAVAILABLE =
    R"({"status":"disconnected","error_code":"service_unavailable","last_error":"语音服务暂未连接。请检查网络，等待连接恢复后重试。"})";
const std::string SNAPSHOT_TIMEOUT =
    R"({"status":"disconnected","error_code":"service_timeout","last_error":"连接语音服务超时。请检查网络后重试。"})";

// The reader of these tests reports only how the connection ended, as the
// real reader does; the writer takes the queue and sends nothing.
class EndReportingTasks final : public ConnectionTasks {
public:
    // The runtime's executor, on which the writer and reader of every installed connection are
    // spawned.
    explicit EndReportingTasks(async::Executor executor) : m_executor(std::move(executor)) {}

    // Returns no link probe, so the installed connection's link cannot be asked; only the two
    // abort handles are real.
    Handles start(shell::App& app, ClosedFlag flag, ws::SendHalf send,
                  async::UnboundedReceiver<protocol::WsOutMessage> queue, ws::ReceiveHalf receive,
                  std::uint64_t generation) override {
        // The writer sends nothing; it exists to keep the send half alive until its queue ends or
        // the task is aborted.
        auto writer = async::spawn(m_executor, drain(std::move(send), std::move(queue)));
        auto reader = async::spawn(m_executor, report_end(&app, std::move(flag), std::move(receive), generation));
        return {writer.abort_handle(), reader.abort_handle(), nullptr};
    }

private:
    // Holds the send half for the connection's life.
    static async::Task<void> drain(ws::SendHalf send, async::UnboundedReceiver<protocol::WsOutMessage> queue) {
        (void)send;
        for (;;) {
            // A falsy item ends the task, which also drops the send half.
            auto item = co_await queue.recv();
            if (!item) co_return;
        }
    }
    static async::Task<void> report_end(shell::App* app, ClosedFlag flag, ws::ReceiveHalf receive,
                                        std::uint64_t generation) {
        for (;;) {
            // Takes the next incoming frame; the flag is checked only after it arrives, so a
            // disconnect is noticed on the next frame.
            auto next = receive.receive();
            ws::Incoming in = co_await std::move(next);
            // A set flag means the connection was already given up (an explicit disconnect or a
            // replacement): the slots of this generation are cleared without a snapshot, and no
            // failure or reconnect follows.
            if (flag->load()) {
                (void)clear_transport_connection_if_current(*app, generation, std::nullopt);
                co_return;
            }
            // Text and binary frames are ignored; only a close or an error ends the connection.
            if (in.kind != ws::Incoming::Kind::close && in.kind != ws::Incoming::Kind::error) continue;
            const bool closed = in.kind == ws::Incoming::Kind::close;
            // A close frame without a code is reported as 1000; any error is reported as a
            // DisconnectError with false.
            DisconnectKind kind = closed ? DisconnectKind{DisconnectClosed{in.close_code.value_or(1000)}}
                                         : DisconnectKind{DisconnectError{false}};
            // Every end is handed on as service_unavailable; finalize decides whether to publish
            // it, give it to an active session or emit an event to the pages, and when to
            // reconnect.
            auto end = finalize_transport_disconnect(
                *app, generation, TransportSnapshot::failed(UserFacingErrorCode::service_unavailable),
                ReportableError(UserFacingErrorCode::service_unavailable, closed ? "closed by peer" : in.data), kind);
            co_await std::move(end);
            co_return;
        }
    }

    async::Executor m_executor;
};

// Fixture shared by the connect tests: one peer, one app and one manual clock per test, with
// renewal scripted through on_renewal and renewal_result.
class ConnectTest : public testing::TransportAppTest {
protected:
    void SetUp() override {
        // The wall instant is what token expiry is judged against; the steady instant is what
        // waits and deadlines use.
        clock.set_wall(time::WallInstant{std::chrono::seconds(NOW_UNIX)});
        token = peers::platform_server::token_expiring_at(NOW_UNIX + TOKEN_LIFE);
        peers::speech_service::Options options;
        // The peer expects this token as the bearer; the TLS test checks that it matched.
        options.tokens = {token};
        peer = std::make_unique<SpeechServicePeer>(std::move(options));
        ASSERT_TRUE(peer->start());
        // Without services.tasks an opened connection could not be installed, so every test's
        // Connected state relies on EndReportingTasks being registered here.
        ASSERT_NO_FATAL_FAILURE(start_app("connect-test", [this](ConnectServices& services) {
            services.renew_login = [this](shell::App& a, std::int64_t min_secs) { return renew(a, min_secs); };
            services.tasks = std::make_shared<EndReportingTasks>(runtime->executor());
        }));
        // Token expiry is read against the manual clock, so a token made with NOW_UNIX - 5 counts
        // as expired and one with NOW_UNIX + TOKEN_LIFE does not.
        state->auth->clock.store(&clock);
        *state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(peer->port());
        *state->auth->access_token.lock_ignoring_poison() = token;
    }
    void TearDown() override {
        // The app is torn down first, so its connection tasks end before the peer they talk to
        // goes away.
        TransportAppTest::TearDown();
        peer.reset();
    }

    // Stands in for the login renewal: checks that the connect task asks for
    // RENEW_BEFORE_CONNECT_SECS, counts calls from 1, runs the on_renewal hook with that number,
    // and returns renewal_result.
    async::Task<Result<bool, std::string>> renew(shell::App& a, std::int64_t min_secs) {
        EXPECT_EQ(min_secs, 86400);
        const int call = ++renewals;
        if (on_renewal) on_renewal(a, call);
        co_return renewal_result;
    }

    // Counts every upgrade the peer recorded since it started, accepted or refused.
    std::size_t upgrades() const {
        std::size_t n = 0;
        for (const auto& e : peer->events()) n += e.kind == Event::Kind::upgrade;
        return n;
    }
    // n is a total since the peer started, not since the call: the predicate counts upgrades from
    // the beginning of the event log.
    bool wait_for_upgrades(std::size_t n) const {
        return peer->wait_for(
                   [&, seen = std::size_t{0}](const Event& e) mutable { return e.kind == Event::Kind::upgrade && ++seen == n; },
                   20s)
            .has_value();
    }
    // Waits until the connect task sleeps `delay` from now (its retry wait).
    bool wait_for_sleep(std::chrono::milliseconds delay) const {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (clock.next_deadline() == clock.now() + delay) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The transport state as published, serialised the same way as the strings above.
    std::string snapshot() { return snapshot_json(*current_transport_snapshot(control())); }
    bool wait_for_snapshot(const std::string& json) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (snapshot() == json) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::vector<std::string> payloads(std::string_view event) {
        // Delivers queued events to the page before they are read; without it a recent emit would
        // be missed.
        page->pump();
        std::vector<std::string> out;
        for (const auto& e : page->events(event)) out.push_back(e.payload);
        return out;
    }
    // Waits until the pages got `n` of `event` (the emit follows the installation, which follows the upgrade).
    bool wait_for_payloads(std::string_view event, std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (payloads(event).size() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void begin_session(std::uint64_t id) {
        // An active session makes a lost connection's failure go to that session instead of a page
        // event.
        state->recording->speech_session.lock_ignoring_poison()->begin_session(id, {});
    }

    std::string token;
    std::unique_ptr<SpeechServicePeer> peer;
    // Atomic because renew runs on the runtime's threads while the test thread reads the count.
    std::atomic<int> renewals{0};
    std::function<void(shell::App&, int)> on_renewal;
    // Baseline for on_renewal: the hook acts on the first renewal after this many.
    int renewals_before_replace = 0;
    // The default renewal reports that nothing was renewed, and the attempt goes on.
    Result<bool, std::string> renewal_result = false;
};

// From attempt 0 the delay doubles: 1000, 2000, 4000, 8000, 16000; at attempt 5, 32000 exceeds the
// cap and gives 30000 from then on.
TEST(RetryDelay, DoublesFromOneSecondUpToThirtyAndSaturates) {
    std::uint32_t attempt = 0;
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(next_retry_delay(attempt).count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    // Large attempts stay capped at 30000 without overflow; the counter grows by one except at its
    // maximum, where it stays.
    for (std::uint32_t start : {63u, 64u, 65u, std::numeric_limits<std::uint32_t>::max()}) {
        attempt = start;
        EXPECT_EQ(next_retry_delay(attempt).count(), 30000) << start;
        EXPECT_EQ(attempt, start == std::numeric_limits<std::uint32_t>::max() ? start : start + 1);
    }
}

// Only the listed markers, matched case-sensitively, make a failure permanent; HTTP 500, a refused
// connection or an invalid address are temporary.
TEST(ConnectionErrorClassify, OnlyAuthenticationMarkersArePermanent) {
    const std::pair<std::string, bool> cases[] = {
        {"连接平台失败: HTTP 401 Unauthorized", true},
        {"连接平台失败: HTTP 403 Forbidden", true},
        {"请先登录", true},
        {"登录已过期，请重新登录", true},
        {"Invalid Token", true},
        {"连接平台失败: HTTP 500 Internal Server Error", false},
        {"连接平台失败: connection refused", false},
        {"创建 WebSocket 请求失败: 平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）", false},
        {"token expired", false},  // the markers are case-sensitive
    };
    for (const auto& [text, permanent] : cases) {
        EXPECT_EQ(ConnectionError::classify(text).is_permanent(), permanent) << text;
        // Each classification also fixes the snapshot: permanent gives auth_failed, temporary
        // gives service_unavailable.
        EXPECT_EQ(snapshot_json(connect_error_snapshot(ConnectionError::classify(text))),
                  permanent ? SNAPSHOT_AUTH_FAILED : SNAPSHOT_UNAVAILABLE);
    }
}

// Three refusals with status 500 wait 1, 2 and 4 s; the fourth upgrade stalls until the 10 s open
// time-out, which counts as the next failure and waits 8 s; the fifth is accepted.
TEST_F(ConnectTest, RetriesWaitOneTwoFourThenEightAfterATimeOutAndASuccessResets) {
    peer->set_upgrades({UpgradeAnswer::refuse(500), UpgradeAnswer::refuse(500), UpgradeAnswer::refuse(500),
                        UpgradeAnswer::stall(), UpgradeAnswer::accept()});
    request_transport_reconnect(app(), "test");
    for (auto [n, delay] : {std::pair{1u, 1000ms}, std::pair{2u, 2000ms}, std::pair{3u, 4000ms}}) {
        ASSERT_TRUE(wait_for_upgrades(n));
        ASSERT_TRUE(wait_for_sleep(delay)) << n;
        EXPECT_EQ(snapshot(), SNAPSHOT_UNAVAILABLE);
        clock.advance(delay);
    }
    ASSERT_TRUE(wait_for_upgrades(4));
    // This 10 s wait is the open's time-out, not a retry delay.
    ASSERT_TRUE(wait_for_sleep(10s)) << "the open's time-out";
    clock.advance(10s);
    // The time-out continues the same count: attempt 3 gives 1000 × 2^3 = 8000 ms.
    ASSERT_TRUE(wait_for_sleep(8000ms));
    EXPECT_EQ(snapshot(), SNAPSHOT_TIMEOUT);
    clock.advance(8000ms);
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    // The pages hear of it after the snapshot changes.
    ASSERT_TRUE(wait_for_payloads("platform-connected", 1));
    ASSERT_TRUE(wait_for_payloads("transport-state-changed", 4));
    EXPECT_EQ(payloads("platform-connected"), (std::vector<std::string>{"null"}));
    // Five upgrades and five renewals: the login is renewed before every attempt, not only the
    // first.
    EXPECT_EQ(renewals.load(), 5) << "a renewal before every attempt";
    // The three refusals publish the same snapshot, and it shows here as a single event between
    // Connecting and the time-out.
    EXPECT_EQ(payloads("transport-state-changed"),
              (std::vector<std::string>{SNAPSHOT_CONNECTING, SNAPSHOT_UNAVAILABLE, SNAPSHOT_TIMEOUT,
                                        SNAPSHOT_CONNECTED}))
        << "Connecting is published once per request";

    // Lost once it lasted, reconnected after 500 ms, and the new task's count starts again.
    clock.advance(SHORT_LIVED_CONNECTION);
    peer->set_upgrades({UpgradeAnswer::refuse(500)});
    peer->perform({Action::close(1000, "bye")});
    ASSERT_TRUE(wait_for_sleep(500ms));
    clock.advance(500ms);
    // Five upgrades before, plus the reconnect's refused one.
    ASSERT_TRUE(wait_for_upgrades(6));
    EXPECT_TRUE(wait_for_sleep(1000ms));
}

// A 401 or 403 refusal is permanent: auth_failed is published and the task ends. Only the 401 case
// also tells the pages with auth-expired.
TEST_F(ConnectTest, ARefusedUpgradeEndsTheTaskWithAuthFailed) {
    const struct {
        unsigned status;
        bool auth_expired;
    } cases[] = {{401, true}, {403, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        page->clear_events();
        const std::size_t before = upgrades();
        peer->set_upgrades({UpgradeAnswer::refuse(c.status)});
        request_transport_reconnect(app(), "test");
        ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_AUTH_FAILED));
        const std::vector<std::string> expired =
            c.auth_expired ? std::vector<std::string>{R"({"code":"auth_failed","message":"登录操作未能完成。请检查输入后重试。","reason":"auth_expired","seconds_until_exp":100000})"}
                           : std::vector<std::string>{};
        EXPECT_EQ(payloads("auth-expired"), expired);
        // An hour later there is still only one new upgrade: no retry wait was left behind.
        clock.advance(1h);
        std::this_thread::sleep_for(20ms);  // a chance for a wrong attempt to show
        EXPECT_EQ(upgrades(), before + 1) << "no further attempt";
    }
}

// Without a token (NOT_LOGGED_IN) or with one expired 5 s before NOW_UNIX (LOGIN_EXPIRED), both
// permanent, the task fails before any upgrade and leaves no timer; only the expired token emits
// auth-expired.
TEST_F(ConnectTest, WithoutAUsableTokenNothingIsSentAndNothingRetried) {
    const struct {
        std::optional<std::string> token;
        std::size_t auth_expired;
    } cases[] = {
        {std::nullopt, 0},
        {peers::platform_server::token_expiring_at(NOW_UNIX - 5), 1},
    };
    for (const auto& c : cases) {
        page->clear_events();
        *state->auth->access_token.lock_ignoring_poison() = c.token;
        request_transport_reconnect(app(), "test");
        ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_AUTH_FAILED));
        EXPECT_EQ(payloads("auth-expired").size(), c.auth_expired);
        EXPECT_EQ(clock.pending(), 0u) << "no retry wait";
    }
    EXPECT_EQ(upgrades(), 0u);

    // Asked from a task of the runtime (a command's), the connect task may start on the
    // asking thread at once: it still publishes its failure and the ask returns.
    page->clear_events();
    *state->auth->access_token.lock_ignoring_poison() = std::nullopt;
    std::atomic<bool> returned{false};
    // The request is made from a task on the runtime: if the connect task runs inline on that
    // thread, the request must still return rather than block the task that made it.
    runtime->spawn_detached([](shell::App& a, std::atomic<bool>& done) -> async::Task<void> {
        request_transport_reconnect(a, "from a task");
        done = true;
        co_return;
    }(app(), returned));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(returned) << "the asking task is stuck behind its own connect task";

    // A plain address off this computer never carries the token, and counts as a network failure.
    *state->auth->access_token.lock_ignoring_poison() = token;
    *state->platform->platform_url.lock_ignoring_poison() = "ws://example.com";
    request_transport_reconnect(app(), "test");
    ASSERT_TRUE(wait_for_sleep(1000ms));
    EXPECT_EQ(snapshot(), SNAPSHOT_UNAVAILABLE);
    EXPECT_EQ(upgrades(), 0u);
}

// A change the user made (login, logout, a new platform address) does not wait
// out an older task's back-off; the automatic requests keep its schedule.
TEST_F(ConnectTest, AnExplicitChangeEndsAnOlderTasksBackOffAnAutomaticRequestWaitsForIt) {
    // A second peer, the target of the new platform address case, accepting the same token.
    peers::speech_service::Options options;
    options.tokens = {token};
    SpeechServicePeer moved(std::move(options));
    ASSERT_TRUE(moved.start());
    const std::string first_url = "ws://127.0.0.1:" + std::to_string(peer->port());
    const std::string moved_url = "ws://127.0.0.1:" + std::to_string(moved.port());
    const struct {
        const char* name;
        std::function<void()> change;
        bool at_once;
        const SpeechServicePeer* connects_to;
    } cases[] = {
        {"login", [&] { request_transport_reconnect(app(), "auth_success"); }, true, peer.get()},
        {"new platform address",
         [&] {
             *state->platform->platform_url.lock_ignoring_poison() = moved_url;
             request_transport_reconnect(app(), "platform_config_changed");
         },
         true, &moved},
        {"logout, then login",
         [&] {
             disconnect_transport(app());
             request_transport_reconnect(app(), "auth_success");
         },
         true, peer.get()},
        {"a recording session's recovery",
         [&] { EXPECT_TRUE(request_transport_reconnect_if_missing_or_same(app(), "session", std::nullopt)); }, false,
         peer.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *state->platform->platform_url.lock_ignoring_poison() = first_url;
        peer->set_upgrades({UpgradeAnswer::refuse(500)});
        const std::size_t refused_before = upgrades();
        // The older task for this round: it is refused four times and is left in an 8000 ms retry
        // wait.
        request_transport_reconnect(app(), "test");
        for (auto delay : {1000ms, 2000ms, 4000ms}) {
            ASSERT_TRUE(wait_for_sleep(delay));
            clock.advance(delay);
        }
        ASSERT_TRUE(wait_for_sleep(8000ms));
        ASSERT_TRUE(wait_for_upgrades(refused_before + 4));
        // From here the first peer accepts, so whichever task asks next connects.
        peer->set_upgrades({UpgradeAnswer::accept()});
        const auto accepted = [&] {
            std::size_t n = 0;
            // Counts only accepted upgrades (status 101) on the peer this case should reach.
            for (const auto& e : c.connects_to->events()) n += e.kind == Event::Kind::upgrade && e.status == 101;
            return n;
        };
        const std::size_t before = accepted();
        const time::Instant changed_at = clock.now();
        c.change();
        // An explicit change ends the older task's wait through explicit_change: Connected arrives
        // while the clock stands still and no timer remains.
        if (c.at_once) {
            ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
            EXPECT_EQ(clock.now(), changed_at) << "the clock never moved";
            EXPECT_EQ(clock.pending(), 0u) << "the older task's wait is gone";
        } else {
            // 1 ms short of the 8 s wait nothing may connect; the last millisecond ends the wait
            // and the connection comes up.
            clock.advance(7999ms);
            std::this_thread::sleep_for(20ms);  // a chance for a wrong attempt to show
            EXPECT_EQ(accepted(), before) << "the older task still holds the connect lock";
            clock.advance(1ms);
            ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
        }
        // The peer records the upgrade after it answered, so the client can be first.
        EXPECT_TRUE(c.connects_to->wait_for(
            [&, seen = std::size_t{0}](const Event& e) mutable {
                return e.kind == Event::Kind::upgrade && e.status == 101 && ++seen == before + 1;
            },
            20s));
    }
}

// A request made during an attempt moves the generation on; the attempt still upgrades, but its
// connection must be closed rather than installed.
TEST_F(ConnectTest, AReplacedOpenIsNotInstalled) {
    request_transport_reconnect(app(), "test");
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    // Its event reaches the pages after the snapshot: it is in before they are cleared.
    ASSERT_TRUE(wait_for_payloads("platform-connected", 1));
    // The peer records the upgrade after it answered, so the client can be first.
    ASSERT_TRUE(wait_for_upgrades(1));

    // A request made while an attempt is under way: that attempt's connection is dropped.
    page->clear_events();
    // The second request's first renewal fires a third request, so that attempt is replaced while
    // it is under way. Upgrades: the first connection, the replaced one, the newest.
    on_renewal = [this](shell::App& a, int call) {
        if (call == renewals_before_replace + 1) request_transport_reconnect(a, "replaced");
    };
    // Taken before the request, so call == baseline + 1 is that request's first renewal.
    renewals_before_replace = renewals.load();
    request_transport_reconnect(app(), "test");
    ASSERT_TRUE(wait_for_upgrades(3));
    ASSERT_TRUE(wait_for_payloads("platform-connected", 1));
    EXPECT_EQ(snapshot(), SNAPSHOT_CONNECTED);
    EXPECT_TRUE(peer->wait_for([](const Event& e) { return e.kind == Event::Kind::disconnected || e.kind == Event::Kind::close; }, 20s))
        << "the replaced connection was closed";
    // Only one platform-connected since the clear: the replaced attempt emitted nothing.
    EXPECT_EQ(payloads("platform-connected").size(), 1u) << "only the newest open was installed";
}

// A connection that lasted and is closed by the peer publishes service_unavailable, emits
// websocket-closed with session_id null, and reconnects after 500 ms.
TEST_F(ConnectTest, ALostConnectionGoesToThePagesOrTheSessionAndIsReconnected) {
    request_transport_reconnect(app(), "test");
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    clock.advance(SHORT_LIVED_CONNECTION);  // it lasted
    peer->perform({Action::close(1000, "")});
    ASSERT_TRUE(wait_for_sleep(500ms));
    EXPECT_EQ(snapshot(), SNAPSHOT_UNAVAILABLE);
    EXPECT_EQ(payloads("websocket-closed"),
              (std::vector<std::string>{R"({"close_code":1000,"code":"service_unavailable","message":"语音服务暂未连接。请检查网络，等待连接恢复后重试。","session_id":null})"}));
    clock.advance(500ms);
    ASSERT_TRUE(wait_for_upgrades(2));
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    // The reconnect also gives the session record's sender the new connection.
    EXPECT_TRUE(state->recording->speech_session.lock_ignoring_poison()->sender) << "the record sends on the new one";

    // During a session: no event; the failure waits for the consumer that listens afterwards.
    page->clear_events();
    // With session 12 active, the loss emits no page event; the failure is held until a consumer
    // for session 12 is registered and then delivered.
    begin_session(12);
    clock.advance(SHORT_LIVED_CONNECTION);
    peer->perform({Action::close(1000, "")});
    ASSERT_TRUE(wait_for_sleep(500ms));
    EXPECT_TRUE(payloads("websocket-closed").empty());
    auto [tx, consumer] = async::unbounded<ReportableError>();
    *state->recording->fatal_error.lock_ignoring_poison() = std::pair{std::uint64_t{12}, std::move(tx)};
    EXPECT_TRUE(deliver_pending_transport_failure(*state->recording, 12));
    auto failure = consumer.try_recv();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), UserFacingErrorCode::service_unavailable);

    // A logout within the 500 ms: nothing reconnects.
    disconnect_transport(app());
    *state->auth->access_token.lock_ignoring_poison() = std::nullopt;
    clock.advance(500ms);
    std::this_thread::sleep_for(20ms);  // a chance for a wrong attempt to show
    // The first connection and the reconnect after its loss, nothing more.
    EXPECT_EQ(upgrades(), 2u);
    EXPECT_EQ(snapshot(), SNAPSHOT_DISCONNECTED);
}

// A service that drops every connection just after it is made: each such
// loss counts as a failed connect, so the reconnects follow the retry delays;
// a connection that lasts starts them again.
TEST_F(ConnectTest, ConnectionsLostAsSoonAsMadeAreRetriedWithTheGrowingDelays) {
    // Every connection is closed right after it is made; since the clock does not move, each loss
    // is within SHORT_LIVED_CONNECTION and counts as a failed connect.
    peer->set_upgrades({UpgradeAnswer::accept_then_close()});
    // After the n-th upgrade: the connection was installed and lost, and the
    // reconnect is the only timer left; its delay.
    const auto next_reconnect = [&](std::size_t n) -> std::optional<std::chrono::milliseconds> {
        if (!wait_for_upgrades(n) || !wait_for_payloads("platform-connected", n)) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (snapshot() == SNAPSHOT_UNAVAILABLE && clock.pending() == 1) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(*clock.next_deadline() - clock.now());
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };
    request_transport_reconnect(app(), "test");
    std::vector<std::int64_t> waits;
    auto elapsed = 0ms;
    // Adds reconnect delays until the next would pass 30 s: 1 + 2 + 4 + 8 = 15 s, and 15 + 16 = 31
    // s ends the loop with four waits and five upgrades.
    for (std::size_t n = 1;; ++n) {
        const auto delay = next_reconnect(n);
        ASSERT_TRUE(delay) << "connection " << n;
        if (elapsed + *delay > 30s) break;
        waits.push_back(delay->count());
        clock.advance(*delay);
        elapsed += *delay;
    }
    const std::size_t in_30s = upgrades();
    std::printf("connections lost as soon as made: %zu upgrades in 30 s\n", in_30s);
    EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000}));
    EXPECT_EQ(in_30s, 5u);
    const auto fifth = next_reconnect(in_30s);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(*fifth, 16000ms);

    // One that lasts a second resets the count: 500 ms, then 1000 ms again.
    peer->set_upgrades({UpgradeAnswer::accept()});
    clock.advance(*fifth);
    ASSERT_TRUE(wait_for_payloads("platform-connected", in_30s + 1));
    clock.advance(SHORT_LIVED_CONNECTION);
    peer->set_upgrades({UpgradeAnswer::accept_then_close()});
    peer->perform({Action::close(1000, "")});
    ASSERT_TRUE(wait_for_sleep(500ms));
    clock.advance(500ms);
    EXPECT_EQ(next_reconnect(in_30s + 2), 1000ms);
}

// After a flapping spell, an explicit change (a login or renewal, a new
// platform address, a logout and the next login) starts the count of
// connections lost at once again: its first such loss waits the first delay,
// not the spell's next one.
TEST_F(ConnectTest, AnExplicitChangeStartsTheLossBackoffAgain) {
    const struct {
        std::string name;
        std::function<void()> change;
    } cases[] = {
        {"a login", [&] { request_transport_reconnect(app(), "auth_success"); }},
        {"a new platform address", [&] { request_transport_reconnect(app(), "platform_config_changed"); }},
        {"a logout, then a login",
         [&] {
             disconnect_transport(app());
             request_transport_reconnect(app(), "auth_success");
         }},
    };
    peer->set_upgrades({UpgradeAnswer::accept_then_close()});
    // Upgrades made so far across all cases; next_wait raises it once per expected connection.
    std::size_t made = 0;
    // Once the next connection was installed and lost: the earliest wait
    // left, when `timers` are pending (a superseded reconnect still sleeps).
    const auto next_wait = [&](std::size_t timers) -> std::optional<std::chrono::milliseconds> {
        ++made;
        if (!wait_for_upgrades(made) || !wait_for_payloads("platform-connected", made)) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            if (snapshot() == SNAPSHOT_UNAVAILABLE && clock.pending() == timers) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(*clock.next_deadline() - clock.now());
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_transport_reconnect(app(), "test");
        // The spell: 1 s, 2 s, then 4 s before the next reconnect.
        for (const auto expected : {1000ms, 2000ms}) {
            const auto wait = next_wait(1);
            ASSERT_EQ(wait, expected);
            clock.advance(*wait);
        }
        ASSERT_EQ(next_wait(1), 4000ms);
        c.change();
        EXPECT_EQ(next_wait(2), 1000ms) << "the first delay again";
        // Ended: both waits run out and reconnect nothing.
        disconnect_transport(app());
        clock.advance(4000ms);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (clock.pending() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(clock.pending(), 0u);
        EXPECT_EQ(upgrades(), made);
    }
}

// A logout during a 1000 ms retry wait publishes Disconnected at once; when the wait ends no
// further upgrade follows and no timer remains.
TEST_F(ConnectTest, ALogoutDuringARetryWaitEndsTheTask) {
    peer->set_upgrades({UpgradeAnswer::refuse(500)});
    request_transport_reconnect(app(), "test");
    ASSERT_TRUE(wait_for_sleep(1000ms));
    disconnect_transport(app());
    EXPECT_EQ(snapshot(), SNAPSHOT_DISCONNECTED);
    clock.advance(1000ms);
    std::this_thread::sleep_for(20ms);  // a chance for a wrong attempt to show
    EXPECT_EQ(upgrades(), 1u);
    EXPECT_EQ(clock.pending(), 0u) << "the task ended at its check";
    EXPECT_EQ(snapshot(), SNAPSHOT_DISCONNECTED);
}

// An explicit disconnect under a poisoned mutation lock only logs; with the lock cleared it moves
// the generation on, sets the old flag, empties every slot and ends the lease.
TEST_F(ConnectTest, TheExplicitDisconnectEndsTheInstalledConnection) {
    request_transport_reconnect(app(), "test");
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    // The installed flag is kept here so it can be seen set after the slots are emptied.
    const ClosedFlag flag = control().liveness.lock_ignoring_poison()->value();
    auto lease = get_transport_connection_lease(control());
    ASSERT_TRUE(lease);
    const std::uint64_t generation = control().generation.load();

    // A poisoned mutation lock: nothing changes.
    {
        log::ScopedCapture capture;
        state::testing::poison(control().mutation_lock);
        disconnect_transport(app());
        EXPECT_TRUE(capture.sink().contains("transport mutation lock poisoned"));
        // The generation, the flag and the snapshot are unchanged: nothing was done without the
        // lock.
        EXPECT_EQ(control().generation.load(), generation);
        EXPECT_FALSE(flag->load());
        EXPECT_EQ(snapshot(), SNAPSHOT_CONNECTED);
        control().mutation_lock.clear_poison();
    }
    disconnect_transport(app());
    EXPECT_EQ(control().generation.load(), generation + 1);
    // Generation + 1 makes every task of the old generation stale.
    EXPECT_TRUE(flag->load()) << "the old tasks stop using the connection";
    EXPECT_FALSE(control().sender.lock_ignoring_poison()->has_value());
    EXPECT_FALSE(control().liveness.lock_ignoring_poison()->has_value());
    EXPECT_FALSE(control().writer_task.lock_ignoring_poison()->has_value());
    EXPECT_FALSE(control().reader_task.lock_ignoring_poison()->has_value());
    EXPECT_FALSE(state->recording->speech_session.lock_ignoring_poison()->sender);
    EXPECT_FALSE(transport_connection_lease_is_current(control(), *lease));
    EXPECT_TRUE(peer->wait_for([](const Event& e) { return e.kind == Event::Kind::disconnected || e.kind == Event::Kind::close; }, 20s))
        << "the aborted tasks dropped the connection";
    EXPECT_EQ(snapshot(), SNAPSHOT_DISCONNECTED);
    clock.advance(1h);
    std::this_thread::sleep_for(20ms);  // a chance for a wrong attempt to show
    EXPECT_EQ(upgrades(), 1u) << "nothing reconnects";
}

// A certificate not signed by the trusted file fails the handshake, a temporary failure that
// retries after 1000 ms and never reaches the upgrade; the trusted one connects with the bearer
// token matched.
TEST_F(ConnectTest, OverTlsOnlyATrustedCertificateConnects) {
    auto trusted = peers::speech_service::make_test_identity();
    auto stranger = peers::speech_service::make_test_identity();
    ASSERT_TRUE(trusted && stranger);
    const auto ca_file = std::filesystem::path(::testing::TempDir()) / ("connect-trust-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file) << trusted->certificate_pem;
    // For this scope the CA file is the trust source of the HTTP layer.
    http::ScopedEnvironment trust({nullptr, ca_file.string()});
    const struct {
        const peers::speech_service::TlsIdentity* identity;
        bool connects;
    } cases[] = {{&*stranger, false}, {&*trusted, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connects ? "trusted" : "untrusted");
        peers::speech_service::Options options;
        options.tokens = {token};
        options.tls = *c.identity;
        SpeechServicePeer secure(std::move(options));
        ASSERT_TRUE(secure.start());
        *state->platform->platform_url.lock_ignoring_poison() = "wss://127.0.0.1:" + std::to_string(secure.port());
        log::ScopedCapture capture(log::Level::info);
        request_transport_reconnect(app(), "test");
        if (c.connects) {
            ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
            auto upgrade = secure.wait_for([](const Event& e) { return e.kind == Event::Kind::upgrade; }, 20s);
            ASSERT_TRUE(upgrade);
            EXPECT_TRUE(upgrade->bearer_matched);
            EXPECT_EQ(upgrade->status, 101u);
        } else {
            ASSERT_TRUE(wait_for_sleep(1000ms)) << "retried";
            EXPECT_EQ(snapshot(), SNAPSHOT_UNAVAILABLE);
            EXPECT_TRUE(capture.sink().contains("连接平台失败: TLS handshake failed: "));
            EXPECT_TRUE(secure.events().empty()) << "no upgrade left without a trusted peer";
        }
        disconnect_transport(app());
        clock.advance(1000ms);  // the retrying task ends at its check
    }
    std::filesystem::remove(ca_file);
}

TEST_F(ConnectTest, WithoutTheTlsLibraryNoSecureConnectionIsTriedAndTheFailureNamesIt) {
    auto identity = peers::speech_service::make_test_identity();
    ASSERT_TRUE(identity);
    peers::speech_service::Options options;
    options.tokens = {token};
    options.tls = *identity;
    SpeechServicePeer secure(std::move(options));
    ASSERT_TRUE(secure.start());
    *state->platform->platform_url.lock_ignoring_poison() = "wss://127.0.0.1:" + std::to_string(secure.port());
    log::ScopedCapture capture(log::Level::info);
    {
        dynlib::testing::HiddenLibrary hide(openssl::SSL_SONAME);
        request_transport_reconnect(app(), "test");
        ASSERT_TRUE(wait_for_sleep(1000ms)) << "retried";
    }
    EXPECT_EQ(snapshot(), R"({"status":"disconnected","error_code":"service_unavailable","last_error":")"
                          R"(这台电脑缺少安全连接组件，无法连接语音服务。请重新安装 App 后重试。"})");
    EXPECT_TRUE(capture.sink().contains("连接平台失败: TLS setup failed: libvk-absent-libssl.so.3"));
    EXPECT_TRUE(secure.events().empty());
    disconnect_transport(app());
    clock.advance(1000ms);  // the retrying task ends at its check
}

// A token whose expiry cannot be read still counts as a login and is sent as the bearer; a 403 for
// it is auth_failed.
TEST_F(ConnectTest, RecoveryRequestsReconnectOnlyAMissingOrTheObservedConnection) {
    // A token whose expiry cannot be read counts as a login and is sent.
    *state->auth->access_token.lock_ignoring_poison() = "abc.!!!.sig";
    EXPECT_TRUE(has_active_auth_session(app()));
    peer->set_upgrades({UpgradeAnswer::refuse(403)});
    request_transport_reconnect(app(), "test");
    auto sent = peer->wait_for([](const Event& e) { return e.kind == Event::Kind::upgrade; }, 20s);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->bearer_present);
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_AUTH_FAILED));

    // A failed renewal is logged and the attempt goes on.
    *state->auth->access_token.lock_ignoring_poison() = token;
    // A failed renewal is only logged; the upgrade is made anyway.
    renewal_result = std::unexpected(std::string("renewal refused"));
    log::ScopedCapture capture;
    peer->set_upgrades({UpgradeAnswer::stall(), UpgradeAnswer::accept()});
    // The generation of the task that ended with auth_failed; each successful request adds one.
    const std::uint64_t g0 = control().generation.load();
    // Nothing is installed, so the recovery request starts a new generation.
    EXPECT_TRUE(request_transport_reconnect_if_missing_or_same(app(), "session", std::nullopt)) << "nothing installed";
    ASSERT_TRUE(wait_for_upgrades(2));
    EXPECT_TRUE(capture.sink().contains("⚠️ WebSocket 连接前自动续期失败: renewal refused"));
    EXPECT_EQ(snapshot(), SNAPSHOT_CONNECTING);
    // Refused while the stalled attempt is Connecting, and the generation stays the same.
    EXPECT_FALSE(request_transport_reconnect_if_missing_or_same(app(), "session", std::nullopt)) << "while connecting";
    EXPECT_EQ(control().generation.load(), g0 + 1);

    // The stalled open times out after 10 s; the retry waits 1000 ms and is accepted.
    clock.advance(10s);  // the stalled open times out, the retry connects
    ASSERT_TRUE(wait_for_sleep(1000ms));
    clock.advance(1000ms);
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    const std::optional<OutgoingSender> installed = get_transport_sender(control());
    ASSERT_TRUE(installed);
    auto [replaced, unused] = async::unbounded<protocol::WsOutMessage>();
    // With a connection installed, no observed sender and a sender of another queue both leave it
    // alone; only the installed one's own sender starts a new generation.
    EXPECT_FALSE(request_transport_reconnect_if_missing_or_same(app(), "session", std::nullopt));
    EXPECT_FALSE(request_transport_reconnect_if_missing_or_same(app(), "session", replaced))
        << "a connection that was already replaced";
    EXPECT_EQ(control().generation.load(), g0 + 1);
    EXPECT_TRUE(request_transport_reconnect_if_missing_or_same(app(), "session", installed)) << "the one that failed";
    EXPECT_EQ(control().generation.load(), g0 + 2);

    // The automatic reconnect's request: only for the current generation and with a login.
    EXPECT_FALSE(request_transport_reconnect_if_generation(app(), g0 + 1, "auto"));
    EXPECT_TRUE(request_transport_reconnect_if_generation(app(), g0 + 2, "auto"));
    *state->auth->access_token.lock_ignoring_poison() = std::nullopt;
    EXPECT_FALSE(request_transport_reconnect_if_generation(app(), g0 + 3, "auto"));
    EXPECT_EQ(control().generation.load(), g0 + 3);
}

// The figure: a stored login to "platform-connected" on loopback. No step may
// wait on the clock (it never moves here); the median is reported.
TEST_F(ConnectTest, AStoredLoginConnectsWithoutWaitingOnTheClock) {
    // 21 rounds, so the median is element 10 after sorting.
    constexpr int ROUNDS = 21;
    std::vector<double> ms;
    for (int i = 0; i < ROUNDS; ++i) {
        page->clear_events();
        const auto started = std::chrono::steady_clock::now();
        request_transport_reconnect(app(), "app_setup_logged_in");
        ASSERT_TRUE(page->wait_event("platform-connected", 20s)) << "round " << i;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        disconnect_transport(app());
    }
    // No timer may be pending: nothing on the way to platform-connected slept, and each round
    // renewed once.
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(renewals.load(), ROUNDS);
    std::sort(ms.begin(), ms.end());
    RecordProperty("median_ms", std::to_string(ms[ROUNDS / 2]));
    std::printf("stored login to platform-connected: median %.2f ms, max %.2f ms over %d rounds\n", ms[ROUNDS / 2],
                ms.back(), ROUNDS);
}

// ensure_transport_connected fails at once on a permanent refusal, times out at its deadline while
// an open stalls, returns at once when connected, and without a login fails without making a
// request.
TEST_F(ConnectTest, WaitingForTheConnection) {
    auto wait = [&](std::chrono::milliseconds deadline) {
        return runtime->block_on(ensure_transport_connected(app(), deadline)).value();
    };
    // A permanent failure while waiting fails at once with its text.
    peer->set_upgrades({UpgradeAnswer::refuse(403)});
    // The refusal's auth_failed text is the result, without waiting for the 8 s deadline.
    auto refused = wait(8s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "登录操作未能完成。请检查输入后重试。");

    peer->set_upgrades({UpgradeAnswer::stall()});
    // Spawned, so the test thread can step the clock while the wait runs.
    auto waiting = async::spawn(runtime->executor(), ensure_transport_connected(app(), 8s));
    ASSERT_TRUE(wait_for_upgrades(2));
    // The wait takes its deadline after asking for the connection: it is
    // asleep before the clock moves, or the step would pass it by.
    ASSERT_TRUE(wait_for_sleep(8s));
    // The 8 s deadline passes while the open still stalls: CONNECT_TIMED_OUT.
    clock.advance(8s);
    auto timed_out = waiting.wait();
    ASSERT_TRUE(timed_out);
    ASSERT_FALSE(*timed_out);
    EXPECT_EQ(timed_out->error(), "连接平台超时，请稍后重试");

    // 8 s + 2 s = the 10 s open time-out of the stalled attempt; its retry waits 1000 ms.
    clock.advance(2s);  // the stalled open times out; the retry connects
    peer->set_upgrades({UpgradeAnswer::accept()});
    ASSERT_TRUE(wait_for_sleep(1000ms));
    clock.advance(1000ms);
    ASSERT_TRUE(wait_for_snapshot(SNAPSHOT_CONNECTED));
    ASSERT_TRUE(wait_for_upgrades(3)) << "refused, stalled, accepted";  // the peer records an upgrade after answering it
    const std::size_t before = upgrades();
    // Already connected: the snapshot comes back with no new upgrade.
    auto connected = wait(8s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(snapshot_json(*connected), SNAPSHOT_CONNECTED);
    EXPECT_EQ(upgrades(), before) << "connected at once";

    disconnect_transport(app());
    *state->auth->access_token.lock_ignoring_poison() = std::nullopt;
    // Logged out: LOGIN_REQUIRED, and the snapshot stays Disconnected because no connect task was
    // started.
    auto logged_out = wait(8s);
    ASSERT_FALSE(logged_out);
    EXPECT_EQ(logged_out.error(), "请先登录或重新登录");
    EXPECT_EQ(snapshot(), SNAPSHOT_DISCONNECTED) << "no request";
}

}  // namespace
}  // namespace vk::transport
