#include "auth/api.hpp"

#include "base/async/runtime.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/http/curl_library.hpp"
#include "base/http/http.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "tests/peers/platform_server/peer.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vk::auth {
namespace {

namespace ps = peers::platform_server;
using namespace std::chrono_literals;

TEST(BuildApiUrl, MapsOnlyTheLeadingSchemeAfterDroppingTrailingSlashes) {
    struct Case {
        std::string_view platform, path, url;
    };
    const Case cases[] = {
        {"wss://api.example.com//", "/api/auth/login", "https://api.example.com/api/auth/login"},
        {"ws://10.0.0.5:8080", "/api/auth/refresh", "http://10.0.0.5:8080/api/auth/refresh"},
        {"https://api.example.com/", "/x", "https://api.example.com/x"},
        {"wss://h.example/base?next=ws://x/", "/p", "https://h.example/base?next=ws://x/p"},
        {"", "/p", "/p"},
    };
    for (const Case& c : cases) EXPECT_EQ(build_api_url(c.platform, c.path), c.url) << c.platform;
}

TEST(CheckedApiUrl, CredentialsGoOnlyToASecureOrLoopbackAddress) {
    EXPECT_EQ(checked_api_url("wss://api.example.com", "/p"), "https://api.example.com/p");
    EXPECT_EQ(checked_api_url("ws://127.0.0.1:9", "/p"), "http://127.0.0.1:9/p");
    const ApiRequestError refused{"network_error",
                                  "网络请求失败: 平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）"};
    for (std::string_view bad : {"ws://api.example.com", "http://127.0.0.1", "https://api.example.com", ""})
        EXPECT_EQ(checked_api_url(bad, "/p"), std::unexpected(refused)) << bad;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.start());
        auto rt = async::Runtime::create({.threads = 1});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
    }
    void TearDown() override { runtime->shutdown(); }

    template <class T>
    T run(async::Task<T> task) {
        auto out = runtime->block_on(std::move(task));
        if (!out) throw std::runtime_error(out.error().text);
        return std::move(*out);
    }
    template <class T>
    std::future<T> start(async::Task<T> task) {
        auto shared = std::make_shared<async::Task<T>>(std::move(task));
        return std::async(std::launch::async, [this, shared] { return run(std::move(*shared)); });
    }
    std::string url(std::string_view path) { return peer.http_url() + std::string(path); }
    void script(unsigned status, std::string body) { peer.answer("POST", "/r", ps::Answer::respond(status, std::move(body))); }

    time::ManualClock clock;
    http::ScopedEnvironment env{http::Environment{&clock, std::nullopt}};
    ps::PlatformServerPeer peer;
    std::unique_ptr<async::Runtime> runtime;
};

TEST_F(ApiTest, SessionRepliesAreReadStrictly) {
    script(200, R"({"token":"t","refresh_token":"r","extra":1,"user":{"id":"7","email":"a@b.c"}})");
    auto ok = run(submit_post_request<ServerAuthResponse>(url("/r"), json::Object{}));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->token, "t");
    EXPECT_EQ(ok->user.to_user_info(), (UserInfo{"7", "a@b.c", std::nullopt, std::nullopt, false, {}}));

    const std::string unreadable[] = {
        R"({"token":"t","user":{"id":"7","email":"a@b.c"}})",
        R"({"token":"t","refresh_token":"r","user":{"id":7,"email":"a@b.c"}})",
        R"({"token":"t","token":"u","refresh_token":"r","user":{"id":"7","email":"a@b.c"}})",
        R"({"token":"t","refresh_token":"r","user":{"id":"7","email":"a@b.c","email_verified":"yes"}})",
        "<html>ok</html>",
    };
    for (const std::string& body : unreadable) {
        script(200, body);
        auto r = run(submit_post_request<ServerAuthResponse>(url("/r"), json::Object{}));
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().code, "parse_error") << body;
        EXPECT_TRUE(r.error().message.starts_with("解析响应失败: ")) << r.error().message;
    }
}

// A user record beyond a bound would make "config.json" too large to read
// back; a token with a line break or NUL would end up in a request header.
// Such replies are unreadable, and the log says why without the reply's texts.
TEST_F(ApiTest, OversizedUserRecordsAndBrokenTokensAreUnreadable) {
    const auto with_user = [](std::string_view token, std::string_view user) {
        return R"({"token":)" + json::write(json::Value(std::string(token))) + R"(,"refresh_token":"r","user":{"id":"7",)" +
               std::string(user) + "}}";
    };
    const auto text = [](std::string_view key, std::size_t bytes) {
        return "\"" + std::string(key) + "\":\"" + std::string(bytes, 'x') + "\"";
    };
    std::string providers_at_bound = "\"email\":\"a@b.c\",\"auth_providers\":[";
    for (std::size_t i = 0; i < USER_AUTH_PROVIDERS_MAX; ++i) providers_at_bound += (i ? ",\"" : "\"") + std::string(USER_AUTH_PROVIDER_MAX_BYTES, 'p') + "\"";
    struct Case {
        std::string name;
        std::string body;
        std::string reason;  // empty: readable
    };
    const std::vector<Case> cases = {
        {"every text at its bound",
         with_user("t", text("email", USER_EMAIL_MAX_BYTES) + "," + text("nickname", USER_NICKNAME_MAX_BYTES) + "," +
                             text("avatar_url", USER_AVATAR_URL_MAX_BYTES)),
         ""},
        {"providers at their bound", with_user("t", providers_at_bound + "]"), ""},
        {"id", R"({"token":"t","refresh_token":"r","user":{"email":"a@b.c",)" + text("id", USER_ID_MAX_BYTES + 1) + "}}",
         "`id` holds 257 bytes"},
        {"email", with_user("t", text("email", USER_EMAIL_MAX_BYTES + 1)), "`email` holds 321 bytes"},
        {"nickname", with_user("t", "\"email\":\"a@b.c\"," + text("nickname", USER_NICKNAME_MAX_BYTES + 1)),
         "`nickname` holds 1025 bytes"},
        {"avatar", with_user("t", "\"email\":\"a@b.c\"," + text("avatar_url", USER_AVATAR_URL_MAX_BYTES + 1)),
         "`avatar_url` holds 8193 bytes"},
        {"one provider too many", with_user("t", providers_at_bound + ",\"p\"]"), "`auth_providers` holds 33 entries"},
        {"a long provider",
         with_user("t", "\"email\":\"a@b.c\",\"auth_providers\":[\"" + std::string(USER_AUTH_PROVIDER_MAX_BYTES + 1, 'p') + "\"]"),
         "`auth_providers` holds 65 bytes"},
        {"line feed in the token", with_user("tok\nen-secret", "\"email\":\"a@b.c\""), "`token` holds a line break or NUL"},
        {"carriage return in the token", with_user("tok\ren-secret", "\"email\":\"a@b.c\""),
         "`token` holds a line break or NUL"},
        {"NUL in the refresh token",
         R"({"token":"t","refresh_token":"r\u0000en-secret","user":{"id":"7","email":"a@b.c"}})",
         "`refresh_token` holds a line break or NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture(log::Level::trace);
        script(200, c.body);
        auto r = run(submit_post_request<ServerAuthResponse>(url("/r"), json::Object{}));
        if (c.reason.empty()) {
            EXPECT_TRUE(r) << r.error().message.substr(0, 200);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "parse_error");
        EXPECT_TRUE(r.error().message.starts_with("解析响应失败: ")) << r.error().message;
        EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
        EXPECT_TRUE(capture.sink().contains("❌ 解析响应失败: status=200 reason=")) << "the reason is logged";
        EXPECT_TRUE(capture.sink().contains(c.reason));
        for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.text.find("en-secret"), std::string::npos) << line.text;
    }

    // A reason that quotes a text of the reply logs only its length.
    log::ScopedCapture capture(log::Level::trace);
    script(200, R"({"token":"t","refresh_token":"r","user":{"id":"7","email":"a@b.c","email_verified":"tok-secret"}})");
    auto r = run(submit_post_request<ServerAuthResponse>(url("/r"), json::Object{}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(capture.sink().contains("reason=invalid type: string <10 bytes>, expected a boolean"));
    for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.text.find("tok-secret"), std::string::npos) << line.text;
}

TEST_F(ApiTest, ErrorRepliesOfEveryShape) {
    struct Case {
        unsigned status;
        std::string body;
        ApiRequestError error;
    };
    const Case cases[] = {
        {400, R"({"code":"email_unverified","detail":"请先验证邮箱"})", {"email_unverified", "请先验证邮箱"}},
        {422, R"({"detail":[{"loc":["body","email"],"msg":"bad"}]})",
         {"unknown_error", R"([{"loc":["body","email"],"msg":"bad"}])"}},
        {401, R"({"code":null,"detail":7})", {"unknown_error", "7"}},
        {400, R"({"code":"x","detail":null})", {"x", "请求失败: 400 Bad Request"}},
        {403, R"({"code":"x"})", {"x", "请求失败: 403 Forbidden"}},
        {502, "<html><body>Bad gateway</body></html>\n", {"request_failed", "<html><body>Bad gateway</body></html>\n"}},
        {502, "", {"request_failed", "请求失败: 502 Bad Gateway"}},
        {404, " \n\t", {"request_failed", "请求失败: 404 Not Found"}},
        {500, R"({"code":5,"detail":"x"})", {"request_failed", R"({"code":5,"detail":"x"})"}},
        {500, R"({"code":"a","code":"b"})", {"request_failed", R"({"code":"a","code":"b"})"}},
        {599, R"({"code":"busy"})", {"busy", "请求失败: 599 <unknown status code>"}},
    };
    for (const Case& c : cases) {
        script(c.status, c.body);
        auto r = run(submit_post_request<StatusResponse>(url("/r"), json::Object{}));
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.status << " " << c.body;
    }
}

TEST_F(ApiTest, NoAnswerWithinTheTimeOutIsANetworkError) {
    peer.answer("POST", "/api/auth/logout", ps::Answer::of_kind(ps::Answer::Kind::no_answer));
    peer.answer("POST", "/api/auth/refresh", ps::Answer::of_kind(ps::Answer::Kind::no_answer));
    struct Case {
        std::string path;
        time::Duration timeout;
    };
    for (const Case& c : {Case{"/api/auth/logout", LOGOUT_REQUEST_TIMEOUT}, Case{"/api/auth/refresh", DEFAULT_REQUEST_TIMEOUT}}) {
        const std::size_t before = peer.requests().size();
        auto pending = start(submit_post_request_with_timeout<StatusResponse>(url(c.path), json::Object{}, c.timeout));
        ASSERT_TRUE(peer.wait_for_requests(before + 1, 5s));
        clock.advance(c.timeout);
        auto r = pending.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ApiRequestError{"network_error", "网络请求失败: request timed out"}));
    }
    auto refused = run(submit_post_request<StatusResponse>("http://127.0.0.1:1/x", json::Object{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ApiRequestError{"network_error", "网络请求失败: connection refused"}));
}

TEST_F(ApiTest, WithoutTheHttpLibraryTheMessageSaysToReinstallAndNothingIsSent) {
    log::ScopedCapture capture(log::Level::error);
    peer.answer("POST", "/api/auth/login", ps::Answer::respond(200, "{}"));
    dynlib::testing::HiddenLibrary hide(http::CURL_SONAME);
    auto r = run(login_password_request(peer.platform_url(), "a@example.com", "secret"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ApiRequestError{"network_error",
                                          "这台电脑缺少网络连接组件，无法连接账号服务。请重新安装 App 后重试。"}));
    EXPECT_TRUE(capture.sink().contains("the HTTP library is unavailable: libvk-absent-libcurl.so.4"));
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ApiTest, RequestsCarryExactBodiesAndTheLogsNeverTheSecrets) {
    log::ScopedCapture capture(log::Level::trace);
    peer.answer("POST", "/api/auth/login", ps::Answer::respond(401, R"({"code":"bad_credentials","detail":"密码错误"})"));
    auto login = run(login_password_request(peer.platform_url() + "/", " A@B.c", "pa ss\"word"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), (ApiRequestError{"bad_credentials", "密码错误"}));

    auto pending = run(start_email_registration_request(peer.platform_url(), "n@b.c", "pw-secret", std::nullopt));
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ(pending->email, "n@b.c");
    auto named = run(start_email_registration_request(peer.platform_url(), "n@b.c", "pw-secret", std::string()));
    ASSERT_TRUE(named);

    peer.answer("POST", "/api/auth/session/extend", ps::Answer::respond(500, "boom"));
    auto extend = run(submit_bearer_post_request<ServerAuthResponse>(url("/api/auth/session/extend"), "tok-secret",
                                                                     json::Object{}));
    ASSERT_FALSE(extend);
    EXPECT_EQ(extend.error(), (ApiRequestError{"request_failed", "boom"}));

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "/api/auth/login");
    EXPECT_EQ(seen[0].body, R"({"email":" A@B.c","password":"pa ss\"word"})");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].bearer, std::nullopt);
    EXPECT_EQ(seen[1].body, R"({"email":"n@b.c","nickname":null,"password":"pw-secret"})");
    EXPECT_EQ(seen[2].body, R"({"email":"n@b.c","nickname":"","password":"pw-secret"})");
    EXPECT_EQ(seen[3].body, "{}");
    EXPECT_EQ(seen[3].bearer, "tok-secret");

    EXPECT_TRUE(capture.sink().contains("❌ 认证请求失败: 401 Unauthorized - {\"code\":\"bad_credentials\""));
    EXPECT_TRUE(capture.sink().contains("❌ 认证请求失败: 500 Internal Server Error - boom"));
    for (const auto& line : capture.sink().lines()) {
        for (std::string_view secret : {"pa ss", "pw-secret", "tok-secret"})
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }

    auto bad_address = run(start_email_registration_request("ws://api.example.com", "n@b.c", "pw", std::nullopt));
    EXPECT_EQ(bad_address, std::unexpected(std::string("网络请求失败: 平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）")));
    EXPECT_EQ(peer.requests().size(), 4u);
    // The refusal says why in the log, without the address (it may hold a password part).
    auto with_password = run(login_password_request("wss://me:pa-ss@api.example.com", "n@b.c", "pw-secret"));
    ASSERT_FALSE(with_password);
    EXPECT_TRUE(capture.sink().contains("⚠️ 平台地址被拒绝，未发送请求: reason=ws:// to a host other than this computer"));
    EXPECT_TRUE(capture.sink().contains("⚠️ 平台地址被拒绝，未发送请求: reason=user name or password part"));
    for (const auto& line : capture.sink().lines()) {
        for (std::string_view secret : {"pa-ss", "pw-secret", "api.example.com"})
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
    EXPECT_EQ(peer.requests().size(), 4u);
}

}  // namespace
}  // namespace vk::auth
