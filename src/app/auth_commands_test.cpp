/*
 * Tests the account commands through a simulated settings page, against a local platform server
 * peer and a manual clock. The fixture starts the peer, writes a config pointing at it, and
 * installs a hotkey listener control that only records its calls. Helpers read the three cached
 * session values through the state accessors and the two session items straight from the simulated
 * keychain. Each test can then check that a step changed all of them or none. Faults injected into
 * keychain calls or a config save show that failures leave the earlier session, items and file as
 * they were.
 */
#include "app/command_bindings.hpp"

#include "auth/session/messages.hpp"
#include "auth/session/renewal.hpp"
#include "auth/session/state_access.hpp"
#include "auth/token_store.hpp"
#include "base/http/http.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "config/load.hpp"
#include "settings/test_support.hpp"
#include "tests/peers/platform_server/peer.hpp"
#include "tests/peers/platform_server/tokens.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vk::auth {
namespace {

namespace ps = peers::platform_server;
using namespace std::chrono_literals;
using settings::testing::poison;
using settings::testing::SettingsEnv;

// The manual clock's wall time in seconds; token expiries in the tables are measured from it.
constexpr std::int64_t NOW = 1'699'990'000;
// Several commands fail with one of these fixed objects, so the page never sees the underlying
// failure text.
const std::string AUTH_ERROR_JSON =
    R"({"kind":"Auth","code":"auth_failed","message":"登录操作未能完成。请检查输入后重试。"})";
const std::string CONFIG_ERROR_JSON =
    R"({"kind":"Config","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})";
const std::string USER_JSON =
    R"({"user_id":"u-1","email":"user@example.com","nickname":"Tester","avatar_url":null,"email_verified":true,"auth_providers":["password"]})";

// A user unlike the peer's u-1, so a test can tell a stored user from one fetched from the server.
UserInfo user_a() { return UserInfo{"a-1", "a@example.com", std::nullopt, std::nullopt, false, {}}; }

class AuthCommandsTest : public ::testing::Test {
protected:
    // The auth state reads time from the manual clock. The listener control replaces real hotkey
    // start and stop with entries in listener_calls.
    AuthCommandsTest() : clock(start()) {
        env.state()->auth->clock.store(&clock);
        use_listener(HotkeyListenerControl{[this](shell::App&) -> Result<void, std::string> {
                                               listener_calls.push_back("start");
                                               return {};
                                           },
                                           [this]() -> Result<void, std::string> {
                                               listener_calls.push_back("stop");
                                               return {};
                                           }});
    }
    // How the account starts and stops the hotkey listener from now on.
    void use_listener(HotkeyListenerControl control) {
        *env.state()->auth->hotkey_listener.lock_ignoring_poison() = std::move(control);
    }
    static time::ManualClock::Start start() {
        time::ManualClock::Start s;
        s.wall = time::WallInstant{std::chrono::seconds(NOW)};
        return s;
    }
    // The peer must be running before its address goes into the config file and the cached
    // platform URL.
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        write_good_config();
        set_platform_url(peer.platform_url());
    }
    // Each save re-synchronises the platform address from the file.
    void write_good_config() {
        config::AppConfig c = config::AppConfig::default_record();
        c.platform_url = peer.platform_url();
        env.write_config(c);
    }

    void set_platform_url(const std::string& url) {
        ASSERT_TRUE(detail::with_platform_url(*env.state(), [&](std::string& u) { u = url; }));
    }
    void set_cache(std::optional<std::string> token, std::optional<std::string> refresh,
                   std::optional<UserInfo> user = std::nullopt) {
        // Each accessor returns a result that is false when it cannot reach the value, so a failed
        // write stops the test at once.
        ASSERT_TRUE(detail::with_access_token(*env.state(), [&](auto& t) { t = token; }));
        ASSERT_TRUE(detail::with_refresh_token(*env.state(), [&](auto& t) { t = refresh; }));
        ASSERT_TRUE(detail::with_user(*env.state(), [&](auto& u) { u = user; }));
    }
    SessionTokens cached() {
        return SessionTokens{*detail::with_access_token(*env.state(), [](auto& t) { return t; }),
                             *detail::with_refresh_token(*env.state(), [](auto& t) { return t; })};
    }
    std::optional<UserInfo> cached_user() { return *detail::with_user(*env.state(), [](auto& u) { return u; }); }
    // The two session items as the keychain holds them, read without going through the program.
    SessionTokens items() {
        return SessionTokens{env.world().keychain_sim().peek("Vellumkey", "auth.jwt_token"),
                             env.world().keychain_sim().peek("Vellumkey", "auth.refresh_token")};
    }
    // The transport's connection generation. The tests see it rise by one per reconnect and use it
    // to count reconnects.
    std::uint64_t generation() { return env.state()->transport->generation.load(); }

    // Runs a task to completion on the environment's runtime. A runtime-level failure becomes an
    // exception, leaving only the task's own result to check.
    template <class T>
    T run(async::Task<T> task) {
        auto out = env.runtime().block_on(std::move(task));
        if (!out) throw std::runtime_error(out.error().text);
        return std::move(*out);
    }
    template <class T>
    std::future<T> start_task(async::Task<T> task) {
        auto shared = std::make_shared<async::Task<T>>(std::move(task));
        return std::async(std::launch::async, [this, shared] { return run(std::move(*shared)); });
    }
    // Runs a page command on another thread, so the test can act while it waits on the server or a
    // lock.
    std::future<shell::testing::IpcReply> invoke_later(std::string command) {
        return std::async(std::launch::async, [this, command] { return env.page().invoke(command); });
    }
    // Drives the success path a login takes, with the auth-success reconnect reason; restart
    // decides whether the hotkey listener is started.
    Result<UserInfo, std::string> persist(std::string token, std::string refresh, UserInfo user,
                                          HotkeyRestart restart = HotkeyRestart::yes) {
        return run(persist_auth_success(std::move(token), std::move(refresh), std::move(user), env.state(), env.app(),
                                        std::string(RECONNECT_AUTH_SUCCESS), restart));
    }
    // With a keyboard Wi-Fi password every save writes it to the keychain, so
    // failing that write fails the save after the account's own steps.
    void arm_save_fault() {
        env.world().keychain_sim().put("Vellumkey", "ai_keyboard.wifi_password", "wifi-pw");
        env.world().faults().fail("keychain.set", "ai_keyboard.wifi_password", "disk full");
    }

    time::ManualClock clock;
    // HTTP requests take their time from the manual clock, so advancing it can time out a request
    // that is still waiting.
    http::ScopedEnvironment http_env{http::Environment{&clock, std::nullopt}};
    std::vector<std::string> listener_calls;
    // Members are built in declaration order: the clock before the HTTP environment that points at
    // it, and listener_calls before env, whose binder is the auth command set.
    SettingsEnv env{app::bind_auth_commands};
    ps::PlatformServerPeer peer;
};

TEST_F(AuthCommandsTest, StatusOverATokenTable) {
    struct Case {
        std::optional<std::string> token, refresh;
        bool user;
        std::string json;
    };
    const UserInfo u = user_a();
    const std::string user = R"({"user_id":"a-1","email":"a@example.com","nickname":null,"avatar_url":null,"email_verified":false,"auth_providers":[]})";
    // Worked rows: exp 1700000000.9 minus NOW 1699990000 is 10000.9, reported as 10000. exp 0
    // gives -1699990000 and counts as expired. exp 1e30 saturates, giving 9223372035154785807,
    // which is INT64_MAX minus NOW. In these rows, being logged in needs both a user and an
    // unexpired token.
    const Case cases[] = {
        {"abc.!!!.sig", std::nullopt, true,
         R"({"is_logged_in":true,"user":)" + user + R"(,"token_expired":false,"seconds_until_exp":null,"refresh_token_present":false})"},
        {std::nullopt, "r", false,
         R"({"is_logged_in":false,"user":null,"token_expired":false,"seconds_until_exp":null,"refresh_token_present":true})"},
        {ps::token_with_payload(R"({"exp":1700000000.9})"), "", true,
         R"({"is_logged_in":true,"user":)" + user + R"(,"token_expired":false,"seconds_until_exp":10000,"refresh_token_present":true})"},
        {ps::token_with_payload(R"({"exp":0})"), std::nullopt, true,
         R"({"is_logged_in":false,"user":)" + user + R"(,"token_expired":true,"seconds_until_exp":-1699990000,"refresh_token_present":false})"},
        {ps::token_with_payload(R"({"exp":1e30})", ps::Padding::canonical, ps::Segments::two), std::nullopt, false,
         R"({"is_logged_in":false,"user":null,"token_expired":false,"seconds_until_exp":9223372035154785807,"refresh_token_present":false})"},
    };
    log::ScopedCapture capture(log::Level::info);
    for (const Case& c : cases) {
        // The user is set only on rows that ask for it, so the rows without a user also show a
        // status with no user.
        set_cache(c.token, c.refresh, c.user ? std::optional<UserInfo>(u) : std::nullopt);
        auto reply = env.page().invoke("get_auth_status");
        ASSERT_TRUE(reply.ok) << reply.value;
        EXPECT_EQ(reply.value, c.json);
    }
    // The last row's values are also logged, with a token present but no user.
    EXPECT_TRUE(capture.sink().contains(
        "🔍 认证状态: logged_in=false, token_present=true, refresh_token_present=false, user_info_present=false, "
        "token_expired=false, seconds_until_exp=9223372035154785807"));

    // After poison() the user value cannot be read, and the page gets the generic auth error.
    poison(env.state()->auth->user);
    auto poisoned = env.page().invoke("get_auth_status");
    EXPECT_FALSE(poisoned.ok);
    EXPECT_EQ(poisoned.value, AUTH_ERROR_JSON);

    *env.state()->config->startup_status.lock_ignoring_poison() =
        config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::InvalidConfig);
    // While the config needs recovery, the status command answers the generic config error instead
    // of a status.
    auto recovering = env.page().invoke("get_auth_status");
    EXPECT_FALSE(recovering.ok);
    EXPECT_EQ(recovering.value, CONFIG_ERROR_JSON);
}

TEST_F(AuthCommandsTest, ALoginIsStoredEverywhereThenReconnectsAndStartsTheListenerWithTrust) {
    // A config holding legacy token fields; the saved file must come out without them.
    env.write_config(R"({"config_schema_version":1,"jwt_token":"legacy-a","refresh_token":"legacy-r"})");
    env.world().accessibility_sim().set_trusted(true);
    bool lock_free_at_start = false;
    std::uint64_t generation_at_start = 0;
    // The listener start records whether the config write lock is free and the generation at that
    // moment. This shows the listener starts after the save and after the reconnect.
    use_listener(HotkeyListenerControl{
        [&](shell::App&) -> Result<void, std::string> {
            lock_free_at_start = !env.state()->config->write_lock->is_locked();
            generation_at_start = generation();
            return {};
        },
        []() -> Result<void, std::string> { return {}; }});
    const std::uint64_t before = generation();
    auto stored = persist("tok-1", "ref-1", user_a());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, user_a());
    EXPECT_EQ(items(), (SessionTokens{"tok-1", "ref-1"}));
    EXPECT_EQ(cached(), (SessionTokens{"tok-1", "ref-1"}));
    EXPECT_EQ(cached_user(), user_a());
    const std::string bytes = env.config_bytes().value_or("");
    // The user record is written into the file, but neither token value nor the legacy keys are.
    EXPECT_NE(bytes.find("\"user_info\": {\n    \"user_id\": \"a-1\""), std::string::npos) << bytes;
    for (std::string_view secret : {"tok-1", "ref-1", "legacy-a", "jwt_token", "refresh_token"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(lock_free_at_start);
    EXPECT_EQ(generation_at_start, before + 1);
    // Exactly one config revision, and no settings-changed event for the page.
    EXPECT_EQ(env.revision(), 1u);
    EXPECT_TRUE(env.page().events("app-settings-changed").empty());

    // Without Accessibility trust the session is stored and reconnected, the listener left alone.
    env.world().accessibility_sim().set_trusted(false);
    log::ScopedCapture capture(log::Level::info);
    generation_at_start = 0;
    ASSERT_TRUE(persist("tok-2", "ref-2", user_a()));
    // The generation still rises for the reconnect, while the listener start is never called.
    EXPECT_EQ(generation_at_start, 0u);
    EXPECT_EQ(generation(), before + 2);
    EXPECT_TRUE(capture.sink().contains("⏸️ 登录成功但 AX 未授权，暂不启动全局键盘监听"));
}

TEST_F(AuthCommandsTest, AFailedLoginKeepsThePreviousSession) {
    ASSERT_TRUE(persist("tok-a", "ref-a", user_a(), HotkeyRestart::no));
    const std::uint64_t before = generation();

    // Keychain refuses the new items: nothing is written.
    env.world().faults().fail("keychain.set", "auth.refresh_token", "denied", 1);
    // A different user b, so any partial write would show up against user a.
    auto refused = persist("tok-b", "ref-b", UserInfo{"b-1", "b@example.com", {}, {}, false, {}}, HotkeyRestart::no);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "保存配置失败: config: 访问系统凭据失败: denied");
    EXPECT_EQ(items(), (SessionTokens{"tok-a", "ref-a"}));

    // The save fails after the items were written: they are put back.
    arm_save_fault();
    const auto file_before = env.config_bytes();
    auto unsaved = persist("tok-b", "ref-b", UserInfo{"b-1", "b@example.com", {}, {}, false, {}}, HotkeyRestart::no);
    ASSERT_FALSE(unsaved);
    // The save failure arrives wrapped under two prefixes.
    EXPECT_TRUE(unsaved.error().starts_with("保存配置失败: config: 保存配置失败: ")) << unsaved.error();
    EXPECT_EQ(items(), (SessionTokens{"tok-a", "ref-a"}));
    EXPECT_EQ(cached(), (SessionTokens{"tok-a", "ref-a"}));
    EXPECT_EQ(cached_user(), user_a());
    // The file is unchanged byte for byte, and no reconnect happened.
    EXPECT_EQ(env.config_bytes(), file_before);
    EXPECT_EQ(generation(), before);

    // Reading the earlier items fails: nothing is written.
    env.world().faults().clear_rules();
    env.world().faults().fail("keychain.get", "auth.jwt_token", "locked", 1);
    auto unread = persist("tok-c", "ref-c", user_a(), HotkeyRestart::no);
    EXPECT_EQ(unread, std::unexpected(std::string("保存配置失败: config: 访问系统凭据失败: locked")));
    EXPECT_EQ(items(), (SessionTokens{"tok-a", "ref-a"}));
}

TEST_F(AuthCommandsTest, RenewalIsDueByATableAtOneDay) {
    // The window is one day, 86,400 s. Two days left is not due and one hour left is. A token that
    // still has two days but no refresh token is extended through the session endpoint.
    const std::string two_days = ps::token_expiring_at(NOW + 2 * 86'400);
    const std::string one_hour = ps::token_expiring_at(NOW + 3600);
    struct Case {
        std::string name;
        std::optional<std::string> token, refresh;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"valid two days, refresh held", two_days, "r0", std::nullopt},
        {"valid two days, no refresh", two_days, std::nullopt, "/api/auth/session/extend"},
        {"one hour left", one_hour, "r0", "/api/auth/refresh"},
        {"expired, no refresh", ps::token_expiring_at(NOW - 5), std::nullopt, std::nullopt},
        {"refresh token only", std::nullopt, "r0", "/api/auth/refresh"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"unreadable token", "x.y", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        set_cache(c.token, c.refresh, user_a());
        const std::size_t seen = peer.requests().size();
        // The result is true when a renewal request was made; the path column names the endpoint,
        // or none.
        auto r = run(refresh_auth_session_if_needed(env.app(), 86'400));
        // The expired token with no refresh token is the only row that fails.
        if (c.name == "expired, no refresh") {
            // Due, but nothing valid to renew with.
            EXPECT_EQ(r, std::unexpected(std::string(LOGIN_EXPIRED))) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.path.has_value()) << c.name;
        }
        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), seen + (c.path ? 1 : 0)) << c.name;
        if (!c.path) continue;
        const ps::Request& req = requests.back();
        EXPECT_EQ(req.path, *c.path) << c.name;
        // A refresh sends the refresh token in the body with no bearer. An extension sends an
        // empty object with the current token as bearer.
        if (*c.path == "/api/auth/refresh") {
            EXPECT_EQ(req.body, R"({"refresh_token":"r0"})");
            EXPECT_EQ(req.bearer, std::nullopt);
        } else {
            EXPECT_EQ(req.body, "{}");
            EXPECT_EQ(req.bearer, c.token);
        }
        // After any renewal the cache holds the peer's newest issued pair and the peer's user.
        EXPECT_EQ(cached(), (SessionTokens{peer.issued().back().token, peer.issued().back().refresh_token})) << c.name;
        EXPECT_EQ(cached_user()->user_id, "u-1");
    }
    // Renewals never start or stop the hotkey listener.
    EXPECT_TRUE(listener_calls.empty());

    // The command sends an unreadable token to the session extension.
    set_cache("x.y", std::nullopt, user_a());
    auto reply = env.page().invoke("refresh_auth_session");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, USER_JSON);
    EXPECT_EQ(peer.requests().back().path, "/api/auth/session/extend");
    EXPECT_EQ(peer.requests().back().bearer, "x.y");
}

TEST_F(AuthCommandsTest, ARejectedRenewalKeepsTheSession) {
    peer.answer("POST", "/api/auth/refresh", ps::Answer::respond(401, R"({"code":"invalid_token","detail":"登录已失效"})"));
    ASSERT_TRUE(store_session_tokens("tok-a", "ref-a"));
    set_cache("tok-a", "ref-a", user_a());
    auto reply = env.page().invoke("refresh_auth_session");
    EXPECT_FALSE(reply.ok);
    // The page gets only the generic error, while the direct call below returns the server's
    // detail text.
    EXPECT_EQ(reply.value, AUTH_ERROR_JSON);
    auto direct = run(refresh_auth_session_with_state(env.state(), env.app(), std::nullopt));
    EXPECT_EQ(direct, std::unexpected(std::string("登录已失效")));
    // The rejected refresh left both the cache and the keychain items unchanged.
    EXPECT_EQ(cached(), (SessionTokens{"tok-a", "ref-a"}));
    EXPECT_EQ(items(), (SessionTokens{"tok-a", "ref-a"}));

    // An expired token with no refresh token fails as expired, with nothing to renew with.
    set_cache(ps::token_expiring_at(NOW - 1), std::nullopt, user_a());
    auto expired = run(refresh_auth_session_with_state(env.state(), env.app(), std::nullopt));
    EXPECT_EQ(expired, std::unexpected(std::string(LOGIN_EXPIRED)));
}

TEST_F(AuthCommandsTest, TwoDueRenewalsRunInTurn) {
    // The first refresh answer is delayed 200 ms, so the second renewal starts while the first is
    // still in flight.
    peer.answer("POST", "/api/auth/refresh", ps::Answer::respond(200, ps::session_answer("tok-1", "refresh-1"), 200ms), 1);
    set_cache(std::nullopt, "r0", user_a());
    auto first = start_task(refresh_auth_session_if_needed(env.app(), 86'400));
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    auto second = start_task(refresh_auth_session_if_needed(env.app(), 86'400));
    // The renewals run one after the other. The second renews with refresh-1, which the first one
    // received, not with r0.
    EXPECT_EQ(first.get(), (Result<bool, std::string>(true)));
    EXPECT_EQ(second.get(), (Result<bool, std::string>(true)));
    auto bodies = peer.requests_to("/api/auth/refresh");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].body, R"({"refresh_token":"r0"})");
    EXPECT_EQ(bodies[1].body, R"({"refresh_token":"refresh-1"})");
    EXPECT_EQ(cached().refresh_token, peer.issued().back().refresh_token);
}

TEST_F(AuthCommandsTest, LogoutClearsLocallyFirstThenRevokesOnTheServer) {
    ASSERT_TRUE(persist("tok-a", "ref-a", user_a(), HotkeyRestart::no));
    const std::uint64_t before = generation();
    // Each entry records a fact at the moment the listener is stopped.
    std::vector<std::string> at_stop;
    use_listener(HotkeyListenerControl{
        [](shell::App&) -> Result<void, std::string> { return {}; },
        [&]() -> Result<void, std::string> {
            at_stop.push_back("file_user=" + std::to_string(env.config_bytes()->find("user_info") != std::string::npos));
            at_stop.push_back("items=" + std::to_string(items() != SessionTokens{}));
            at_stop.push_back("cache=" + std::to_string(cached() != SessionTokens{} || cached_user().has_value()));
            at_stop.push_back("disconnected=" + std::to_string(generation() == before + 1));
            at_stop.push_back("refresh_lock=" + std::to_string(env.state()->auth->refresh_lock->is_locked()));
            at_stop.push_back("server=" + std::to_string(peer.requests_to("/api/auth/logout").size()));
            return {};
        }});
    auto reply = env.page().invoke("logout");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, "null");
    // By the time the listener stops, the file, items and cache are cleared and the reconnect is
    // done. The refresh lock is still held and the server has not yet been asked.
    EXPECT_EQ(at_stop, (std::vector<std::string>{"file_user=0", "items=0", "cache=0", "disconnected=1",
                                                 "refresh_lock=1", "server=0"}));
    auto revoked = peer.requests_to("/api/auth/logout");
    ASSERT_EQ(revoked.size(), 1u);
    // The revocation afterwards carries the old refresh token, and the lock is released once it is
    // done.
    EXPECT_EQ(revoked[0].body, R"({"refresh_token":"ref-a"})");
    EXPECT_FALSE(env.state()->auth->refresh_lock->is_locked());

    // Logged out, no refresh token: no request.
    auto again = env.page().invoke("logout");
    EXPECT_EQ(again.value, "null");
    EXPECT_EQ(peer.requests_to("/api/auth/logout").size(), 1u);
}

TEST_F(AuthCommandsTest, ASilentOrMissingServerOnlyWarns) {
    peer.answer("POST", "/api/auth/logout", ps::Answer::of_kind(ps::Answer::Kind::no_answer));
    log::ScopedCapture capture(log::Level::warn);
    set_cache("tok-a", "ref-a", user_a());
    auto pending = invoke_later("logout");
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    // Advancing the manual clock by 5 s makes the unanswered request time out; the logout still
    // answers null and only warns.
    clock.advance(5s);
    auto reply = pending.get();
    EXPECT_EQ(reply.value, "null");
    EXPECT_TRUE(capture.sink().contains("⚠️ 服务端撤销 refresh token 失败，已完成本地退出: 网络请求失败: request timed out"));

    // With the peer stopped the request is refused, and again only a warning is logged.
    peer.stop();
    set_cache("tok-a", "ref-b", user_a());
    auto unreachable = env.page().invoke("logout");
    EXPECT_EQ(unreachable.value, "null");
    EXPECT_TRUE(capture.sink().contains("⚠️ 服务端撤销 refresh token 失败，已完成本地退出: 网络请求失败: connection refused"));
    // No log line contains a refresh token value.
    for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.text.find("ref-"), std::string::npos) << line.text;
}

TEST_F(AuthCommandsTest, ARenewalQueuedBehindALogoutFindsNothingToRenew) {
    set_cache("tok-a", "ref-a", user_a());
    log::ScopedCapture capture(log::Level::info);
    // Holding the refresh lock makes the logout, and later the renewal, wait on it in that order.
    auto held = env.state()->auth->refresh_lock->try_lock();
    ASSERT_TRUE(held);
    auto logout_reply = invoke_later("logout");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls for the logout's log line, which shows the logout has started, for at most 20 s.
    while (!capture.sink().contains("🚪 用户登出") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(capture.sink().contains("🚪 用户登出"));
    // The lock tells no one who waits on it, so these pauses only give the
    // logout, then the renewal, the time to park on it after the line above.
    std::this_thread::sleep_for(50ms);
    auto renewal = start_task(refresh_auth_session_with_state(env.state(), env.app(), std::nullopt));
    std::this_thread::sleep_for(50ms);
    // Releasing the lock lets the logout clear the session first. The renewal then finds nothing
    // to renew, fails as expired and sends no refresh request.
    held.reset();
    EXPECT_EQ(logout_reply.get().value, "null");
    EXPECT_EQ(renewal.get(), std::unexpected(std::string(LOGIN_EXPIRED)));
    EXPECT_TRUE(peer.requests_to("/api/auth/refresh").empty());
}

TEST_F(AuthCommandsTest, ALogoutThatCannotSaveKeepsTheSession) {
    ASSERT_TRUE(persist("tok-a", "ref-a", user_a(), HotkeyRestart::no));
    const std::uint64_t before = generation();

    const auto good = env.config_bytes().value_or("");
    // An unparsable config makes the logout fail with the generic error before anything is
    // cleared.
    env.write_config("{ not json");
    auto unreadable = env.page().invoke("logout");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.value, AUTH_ERROR_JSON);
    env.write_config(good);

    arm_save_fault();
    auto unsaved = env.page().invoke("logout");
    EXPECT_EQ(unsaved.value, AUTH_ERROR_JSON);

    // Neither failure cleared the session, reconnected, stopped the listener, contacted the server
    // or left the refresh lock held.
    EXPECT_EQ(items(), (SessionTokens{"tok-a", "ref-a"}));
    EXPECT_EQ(cached(), (SessionTokens{"tok-a", "ref-a"}));
    EXPECT_EQ(cached_user(), user_a());
    EXPECT_EQ(generation(), before);
    EXPECT_TRUE(listener_calls.empty());
    EXPECT_TRUE(peer.requests_to("/api/auth/logout").empty());
    EXPECT_FALSE(env.state()->auth->refresh_lock->is_locked());
}

// ---------------------------------------------------------------- sign-in, registration, reset

TEST_F(AuthCommandsTest, SignInCommandsSendTheirBodiesAndAnswerTheirRecords) {
    // Registration start answers pending with the address lowercased by the server.
    peer.answer("POST", "/api/auth/register/start",
                ps::Answer::respond(200, R"({"status":"pending","email":"n@x.com","detail":"验证码已发送"})"));
    // Each row gives the command, the page arguments, the endpoint, the body the peer must receive
    // and the expected reply.
    const struct {
        const char* command;
        std::string args;
        std::string path;
        std::string body;
        bool ok;
        std::string reply;
    } cases[] = {
        {"start_email_registration", R"({"email":" N@x.com","password":"p w","nickname":null})",
         "/api/auth/register/start", R"({"email":" N@x.com","nickname":null,"password":"p w"})", true,
         R"({"email":"n@x.com","detail":"验证码已发送"})"},
        {"start_email_registration", R"({"email":"N@x.com","password":"pw","nickname":""})", "/api/auth/register/start",
         R"({"email":"N@x.com","nickname":"","password":"pw"})", true, R"({"email":"n@x.com","detail":"验证码已发送"})"},
        {"register", R"({"email":"N@x.com","password":"pw"})", "/api/auth/register/start",
         R"({"email":"N@x.com","nickname":null,"password":"pw"})", false, R"("验证码已发送，请先完成邮箱验证")"},
        {"resend_verification_code", R"({"email":"E@x.com"})", "/api/auth/verification/resend",
         R"({"email":"E@x.com"})", true, R"("ok")"},
        {"start_password_reset", R"({"email":"e@x.com"})", "/api/auth/password/forgot", R"({"email":"e@x.com"})", true,
         R"("ok")"},
        {"complete_password_reset", R"({"email":"e@x.com","code":"123456","newPassword":"n p"})",
         "/api/auth/password/reset", R"({"code":"123456","email":"e@x.com","new_password":"n p"})", true, R"("ok")"},
    };
    const std::uint64_t before = generation();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // In these rows the body keys come out in alphabetical order, and the address is sent as
        // typed, spaces and capitals included.
        auto reply = env.page().invoke(c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.value, c.reply);
        auto sent = peer.requests_to(c.path);
        ASSERT_FALSE(sent.empty());
        // register fails after a pending start, telling the user to verify the address first.
        EXPECT_EQ(sent.back().body, c.body);
    }
    // The server's own text reaches the page unchanged.
    peer.answer("POST", "/api/auth/password/forgot",
                ps::Answer::respond(404, R"({"code":"user_not_found","detail":"用户不存在"})"));
    auto unknown = env.page().invoke("start_password_reset", R"({"email":"x@x.com"})");
    EXPECT_FALSE(unknown.ok);
    // The server's detail text reaches the page as a plain string.
    EXPECT_EQ(unknown.value, R"("用户不存在")");

    const std::size_t requests = peer.requests().size();
    auto google = env.page().invoke("login_with_google");
    EXPECT_FALSE(google.ok);
    EXPECT_EQ(google.value, R"("Google 登录暂未开放，请先使用邮箱注册或登录")");
    // login_with_google fails without sending any request.
    EXPECT_EQ(peer.requests().size(), requests);
    // Registration and reset store no session items and cause no reconnect.
    EXPECT_EQ(items(), SessionTokens{}) << "registration and reset store nothing";
    EXPECT_EQ(generation(), before);
}

TEST_F(AuthCommandsTest, PasswordLoginStoresTheSessionOrAsksForVerification) {
    const std::uint64_t before = generation();
    const std::string typed = R"({"email":" Mixed@Example.com ","password":"pw"})";
    // The peer answers the next two logins with an unverified-email refusal.
    peer.answer("POST", "/api/auth/login",
                ps::Answer::respond(403, R"({"code":"email_unverified","detail":"请先验证邮箱"})"), 2);
    auto pending = env.page().invoke("login_password", typed);
    ASSERT_TRUE(pending.ok) << pending.value;
    // login_password turns that refusal into a verification_required record with the address as
    // typed, while login below answers only the generic error.
    EXPECT_EQ(pending.value,
              R"({"status":"verification_required","email":" Mixed@Example.com ","detail":"请先验证邮箱"})");
    auto fixed = env.page().invoke("login", typed);
    EXPECT_FALSE(fixed.ok);
    EXPECT_EQ(fixed.value, AUTH_ERROR_JSON) << "no verification answer for login";

    peer.answer("POST", "/api/auth/login",
                ps::Answer::respond(401, R"({"code":"invalid_credentials","detail":"邮箱或密码错误"})"), 2);
    auto wrong = env.page().invoke("login_password", typed);
    EXPECT_FALSE(wrong.ok);
    // A wrong password surfaces the server's text through login_password and the generic error
    // through login.
    EXPECT_EQ(wrong.value, R"("邮箱或密码错误")");
    EXPECT_EQ(env.page().invoke("login", typed).value, AUTH_ERROR_JSON);
    EXPECT_EQ(items(), SessionTokens{});
    EXPECT_EQ(generation(), before) << "nothing stored, no connection";

    auto logged_in = env.page().invoke("login_password", R"({"email":"user@example.com","password":"p w"})");
    ASSERT_TRUE(logged_in.ok) << logged_in.value;
    EXPECT_EQ(logged_in.value, R"({"status":"success","user":)" + USER_JSON + "}");
    EXPECT_EQ(peer.requests_to("/api/auth/login").back().body, R"({"email":"user@example.com","password":"p w"})");
    ASSERT_EQ(peer.issued().size(), 1u);
    // The items hold the first issued token and refresh-1, and the reconnect raises the generation
    // by one.
    EXPECT_EQ(items(), (SessionTokens{peer.issued()[0].token, "refresh-1"}));
    EXPECT_EQ(generation(), before + 1) << "auth_success reconnects";

    auto direct = env.page().invoke("login", R"({"email":"user@example.com","password":"pw"})");
    ASSERT_TRUE(direct.ok) << direct.value;
    // login answers the bare user record, where login_password wraps it in a success record.
    EXPECT_EQ(direct.value, USER_JSON);

    auto verified = env.page().invoke("verify_email_registration", R"({"email":"user@example.com","code":"654321"})");
    ASSERT_TRUE(verified.ok) << verified.value;
    EXPECT_EQ(verified.value, USER_JSON);
    EXPECT_EQ(peer.requests_to("/api/auth/register/verify").back().body,
              R"({"code":"654321","email":"user@example.com"})");
    // Verification also logs in: the third issued pair is stored and the generation has risen by
    // three in all.
    EXPECT_EQ(items(), (SessionTokens{peer.issued()[2].token, "refresh-3"}));
    EXPECT_EQ(generation(), before + 3);
}

// ---------------------------------------------------------------- the remembered password

TEST_F(AuthCommandsTest, TheRememberedPasswordFollowsItsAddress) {
    auto& keychain = env.world().keychain_sim();
    auto item = [&](std::string_view account) { return keychain.peek("Vellumkey", account); };
    const std::string no_hint = R"({"email":null,"has_password":false,"remember_password_enabled":false})";
    auto hint_for = [](std::string_view email) {
        return R"({"email":")" + std::string(email) + R"(","has_password":true,"remember_password_enabled":true})";
    };
    struct Step {
        const char* name;
        const char* command;
        std::string args;
        bool ok;
        std::string reply;
        // The items afterwards (none: absent).
        std::vector<std::pair<std::string, std::optional<std::string>>> items;
    };
    // Addresses are trimmed and lowercased for ASCII only, and one address at a time is
    // remembered. Refused input leaves the items as they were.
    const Step steps[] = {
        {"spaces and ASCII capitals normalised; a password of spaces kept", "save_login_password",
         R"({"email":"  A@Example.COM ","password":"   "})", true, hint_for("a@example.com"),
         {{"a@example.com", "   "}}},
        {"the hint reads the file", "get_saved_login_hint", "{}", true, hint_for("a@example.com"), {}},
        {"the same address replaces its item", "save_login_password", R"({"email":"a@example.com","password":"pw2"})",
         true, hint_for("a@example.com"), {{"a@example.com", "pw2"}}},
        {"an empty password is refused", "save_login_password", R"({"email":"a@example.com","password":""})", false,
         R"("auth: 密码不能为空")", {{"a@example.com", "pw2"}}},
        {"an address without @ is refused", "save_login_password", R"({"email":"auth.jwt_token","password":"x"})",
         false, R"("auth: 请输入有效邮箱地址")", {{"auth.jwt_token", std::nullopt}}},
        {"a second address removes the first; a non-ASCII capital stays", "save_login_password",
         R"({"email":"Ö@Example.com","password":"pw3"})", true, hint_for("Ö@example.com"),
         {{"a@example.com", std::nullopt}, {"Ö@example.com", "pw3"}}},
        {"clearing another address leaves the remembered one", "clear_saved_login_password",
         R"({"email":"other@example.com"})", true, hint_for("Ö@example.com"), {{"Ö@example.com", "pw3"}}},
        {"clearing without an argument clears the remembered one", "clear_saved_login_password", "{}", true, no_hint,
         {{"Ö@example.com", std::nullopt}}},
        {"clearing with nothing remembered", "clear_saved_login_password", R"({"email":null})", true, no_hint, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        env.world().faults().clear_calls();
        auto reply = env.page().invoke(s.command, s.args);
        EXPECT_EQ(reply.ok, s.ok);
        EXPECT_EQ(reply.value, s.reply);
        for (const auto& [account, value] : s.items) EXPECT_EQ(item(account), value) << account;
        // For the refused address that names a session item, no keychain call may touch that item.
        if (std::string_view(s.name).find("without @") != std::string_view::npos) {
            for (const auto& call : env.world().faults().calls()) EXPECT_NE(call.subject, "auth.jwt_token") << call.operation;
        }
    }
    // Every remembered item is gone at the end, and no settings-changed event was sent.
    EXPECT_EQ(keychain.size(), 0u);
    EXPECT_TRUE(env.page().events("app-settings-changed").empty());
}

TEST_F(AuthCommandsTest, AFailedKeychainStepLeavesTheItemsAndTheFileAsTheyWere) {
    ASSERT_TRUE(env.page().invoke("save_login_password", R"({"email":"a@example.com","password":"old-a"})").ok);
    env.world().keychain_sim().put("Vellumkey", "b@example.com", "old-b");
    const auto file = env.config_bytes();
    auto& faults = env.world().faults();

    // Saving b has to remove a's item; when that delete fails, the save fails.
    faults.fail("keychain.delete", "a@example.com", "locked", 1);
    auto undeletable = env.page().invoke("save_login_password", R"({"email":"b@example.com","password":"new-b"})");
    EXPECT_FALSE(undeletable.ok);
    EXPECT_EQ(undeletable.value, R"("auth: 清除系统凭据失败: locked")");

    // A failing write of b's new item also fails the save.
    faults.fail("keychain.set", "b@example.com", "denied", 1);
    auto unsaveable = env.page().invoke("save_login_password", R"({"email":"b@example.com","password":"new-b"})");
    EXPECT_EQ(unsaveable.value, R"("auth: 保存密码到系统凭据失败: denied")");

    faults.fail("keychain.delete", "a@example.com", "locked", 1);
    // Clearing fails when the remembered item cannot be deleted.
    auto uncleared = env.page().invoke("clear_saved_login_password", "{}");
    EXPECT_EQ(uncleared.value, R"("auth: 清除系统凭据失败: locked")");

    arm_save_fault();
    // A config save failure surfaces with its own prefix.
    auto unsaved = env.page().invoke("save_login_password", R"({"email":"b@example.com","password":"new-b"})");
    EXPECT_TRUE(unsaved.value.starts_with(R"("config: 保存配置失败: )")) << unsaved.value;

    // After all four failures both items and the file are as they were.
    EXPECT_EQ(env.world().keychain_sim().peek("Vellumkey", "a@example.com"), "old-a");
    EXPECT_EQ(env.world().keychain_sim().peek("Vellumkey", "b@example.com"), "old-b");
    EXPECT_EQ(env.config_bytes(), file) << "byte for byte";
}

TEST_F(AuthCommandsTest, TheSavedPasswordLogsInAndAMissingItemSwitchesRememberingOff) {
    ASSERT_TRUE(env.page().invoke("save_login_password", R"({"email":"User@Example.com","password":"s3cret"})").ok);
    auto logged_in = env.page().invoke("login_with_saved_password", R"({"email":" USER@example.com "})");
    ASSERT_TRUE(logged_in.ok) << logged_in.value;
    EXPECT_EQ(logged_in.value, R"({"status":"success","user":)" + USER_JSON + "}");
    EXPECT_EQ(peer.requests_to("/api/auth/login").back().body, R"({"email":"user@example.com","password":"s3cret"})");

    peer.answer("POST", "/api/auth/login",
                ps::Answer::respond(403, R"({"code":"email_unverified","detail":"请先验证邮箱"})"), 1);
    auto pending = env.page().invoke("login_with_saved_password", R"({"email":"user@example.com"})");
    EXPECT_EQ(pending.value,
              R"({"status":"verification_required","email":"user@example.com","detail":"请先验证邮箱"})");

    // A failed keychain read surfaces its text without sending a login.
    env.world().faults().fail("keychain.get", "user@example.com", "interaction not allowed", 1);
    auto unreadable = env.page().invoke("login_with_saved_password", R"({"email":"user@example.com"})");
    EXPECT_EQ(unreadable.value, R"("读取系统凭据失败: interaction not allowed")");

    // Removed outside the program: the next hint offers the password field.
    ASSERT_TRUE(env.world().keychain_sim().delete_generic_password("Vellumkey", "user@example.com"));
    auto missing = env.page().invoke("login_with_saved_password", R"({"email":"user@example.com"})");
    EXPECT_FALSE(missing.ok);
    // A missing item fails the login and switches remembering off, so the hint below is empty.
    EXPECT_EQ(missing.value, R"("未找到本机保存的密码，请重新输入密码")");
    EXPECT_EQ(env.page().invoke("get_saved_login_hint").value,
              R"({"email":null,"has_password":false,"remember_password_enabled":false})");
    // A blank address is refused before the keychain or the server is used.
    EXPECT_EQ(env.page().invoke("login_with_saved_password", R"({"email":"  "})").value, R"("请输入有效邮箱地址")");
    // Only two logins reached the server: the success and the unverified refusal.
    EXPECT_EQ(peer.requests_to("/api/auth/login").size(), 2u);
}

}  // namespace
}  // namespace vk::auth
