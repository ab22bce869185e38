/*
 * Drives the RiviVariz commands through the page's IPC in a test environment with a fake platform
 * peer. Tests check the reply value, the requests the peer recorded and the targets the test
 * opener was asked to open. Failing replies are JSON strings, and `message_of` decodes them. Cases
 * cover the status mapping and request shape, the server context and session key, local failures
 * that send nothing, error replies and malformed bodies, start's check before opening, and when
 * disconnect raises the epoch.
 */
#include "rivivariz/test_support.hpp"

#include "base/json/json.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::rivivariz {
namespace {

using testing::CONNECTED_STATUS;
using testing::RiviVarizEnv;

class RiviVarizCommands : public ::testing::Test {
protected:
    // Invokes a command by name as the settings page would.
    shell::testing::IpcReply invoke(std::string_view command) { return t.env.page().invoke(command); }
    // Expects a failure. If the value is not a JSON string it returns a marked text instead, so a
    // mismatch shows the raw value in the assertion output.
    std::string message_of(const shell::testing::IpcReply& r) {
        EXPECT_FALSE(r.ok) << r.value;
        auto text = json::parse<std::string>(r.value);
        return text ? *text : "<not a JSON string: " + r.value + ">";
    }
    // The targets the test opener received, in call order.
    std::vector<std::string> opened() {
        std::vector<std::string> urls;
        for (const auto& r : t.env.app().opener()->requests()) urls.push_back(r.target);
        return urls;
    }

    RiviVarizEnv t;
};

TEST_F(RiviVarizCommands, TheStatusWithItsRequestAndReply) {
    // A trailing slash on the platform address; the recorded path must still have one slash after
    // the host.
    t.set_platform_url(t.peer.platform_url() + "/");
    t.answer("GET", STATUS_PATH, 200,
             R"({"available":true,"connected":false,"authorization_pending":true,"reauthorization_required":false,"extra":[1]})");
    auto r = invoke("get_rivivariz_integration_status");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value,
              R"({"available":true,"connected":false,"authorizationPending":true,"reauthorizationRequired":false,"scope":""})");
    const auto requests = t.peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/integrations/rivivariz/status") << "exactly one / after the host";
    EXPECT_EQ(requests[0].bearer, t.token);
    EXPECT_EQ(requests[0].accept, "application/json");
}

TEST_F(RiviVarizCommands, TheServerContextOfASecureAddress) {
    // A wss address maps to an https base URL with the trailing slash removed.
    t.set_platform_url("wss://platform.example.invalid/");
    auto context = current_server_context(t.env.app());
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->base_url, "https://platform.example.invalid");
    EXPECT_EQ(context->access_token, t.token);

    // Signed in with a user id, the key is "user:" plus the id. Without an id, or with a blank
    // one, it falls back to "token:" plus the token.
    EXPECT_EQ(local_auth_session_key(t.env.app()), "user:u-1");
    t.sign_in(std::nullopt);
    EXPECT_EQ(local_auth_session_key(t.env.app()), "token:" + t.token);
    t.sign_in(" ");
    EXPECT_EQ(local_auth_session_key(t.env.app()), "token:" + t.token) << "a blank user id is none";

    // A bearer never goes to a plain address off this computer.
    t.set_platform_url("ws://platform.example.invalid");
    // A ws address to a host that is not loopback is rejected as a local error before any request.
    EXPECT_EQ(current_server_context(t.env.app()).error(),
              RiviVarizRequestError::local("平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）"));
}

TEST_F(RiviVarizCommands, LocalFailuresSendNothing) {
    t.answer("GET", STATUS_PATH, 200, std::string(CONNECTED_STATUS));
    t.sign_out();
    EXPECT_EQ(message_of(invoke("get_rivivariz_integration_status")), "请先登录 Vellumkey");
    EXPECT_EQ(message_of(invoke("start_rivivariz_integration")), "请先登录 Vellumkey");
    EXPECT_EQ(message_of(invoke("disconnect_rivivariz_integration")), "请先登录 Vellumkey");

    t.sign_in("u-1");
    // A login cache that cannot be read: the renewal, asked first, says so; the
    // server context in its own words.
    state::testing::poison(t.env.state()->auth->access_token);
    EXPECT_EQ(message_of(invoke("get_rivivariz_integration_status")).rfind("认证令牌锁定失败: ", 0), 0u);
    EXPECT_EQ(current_server_context(t.env.app()).error().message.rfind("登录状态读取失败: ", 0), 0u);
    EXPECT_FALSE(local_auth_session_key(t.env.app())) << "an unreadable login is nobody logged in";
    t.env.state()->auth->access_token.clear_poison();
    state::testing::poison(t.env.state()->platform->platform_url);
    EXPECT_EQ(message_of(invoke("get_rivivariz_integration_status")).rfind("平台地址读取失败: ", 0), 0u);
    t.env.state()->platform->platform_url.clear_poison();
    // None of the local failures reached the peer or the opener.
    EXPECT_TRUE(t.peer.requests().empty());
    EXPECT_TRUE(opened().empty());
}

TEST_F(RiviVarizCommands, ErrorRepliesAndMalformedBodies) {
    struct Case {
        unsigned status;
        std::string body;
        std::string message;
        std::string code;
    };
    // From these cases: a blank detail falls back to the status line, and a non-blank detail is
    // used as it stands, spaces included. A JSON body without a code key gives an empty code,
    // while an HTML body, a numeric code or an empty body gives "request_failed".
    const std::vector<Case> cases = {
        {400, R"({"code":"bad_input","detail":"   "})", "RiviVariz 请求失败: 400 Bad Request", "bad_input"},
        {400, R"({"code":"bad_input","detail":" 请先授权 "})", " 请先授权 ", "bad_input"},
        {401, R"({"detail":{"why":"expired"}})", "RiviVariz 请求失败: 401 Unauthorized", ""},
        {500, "<html><body>Internal error</body></html>", "RiviVariz 请求失败: 500 Internal Server Error", "request_failed"},
        {503, R"({"code":7})", "RiviVariz 请求失败: 503 Service Unavailable", "request_failed"},
        {302, "", "RiviVariz 请求失败: 302 Found", "request_failed"},
    };
    for (const Case& c : cases) {
        t.answer("GET", STATUS_PATH, c.status, c.body);
        // The request is run directly to compare the whole error, including the HTTP status, which
        // the command reply drops.
        auto reply = t.env.runtime().block_on(
            authenticated_request<RiviVarizStatusWire>(t.env.app(), http::Method::get, std::string(STATUS_PATH)));
        ASSERT_TRUE(reply);
        ASSERT_FALSE(*reply) << c.status;
        EXPECT_EQ(reply->error(), (RiviVarizRequestError{c.code, c.message, static_cast<std::uint16_t>(c.status)}))
            << c.status << " " << c.body << ": " << reply->error().message;
        EXPECT_EQ(message_of(invoke("get_rivivariz_integration_status")), c.message);
    }

    // A 2xx body without a required key, or with a wrong type.
    for (const char* body : {R"({"available":true,"authorization_pending":false,"reauthorization_required":false})",
                             R"({"available":true,"connected":"yes","authorization_pending":false,"reauthorization_required":false})",
                             "not json"}) {
        t.answer("GET", STATUS_PATH, 200, body);
        EXPECT_EQ(message_of(invoke("get_rivivariz_integration_status")).rfind("RiviVariz 响应格式异常: ", 0), 0u) << body;
    }

    // Nobody listening.
    t.peer.stop();
    EXPECT_EQ(message_of(invoke("get_rivivariz_integration_status")).rfind("暂时无法连接 Vellumkey Server: ", 0), 0u);
}

TEST_F(RiviVarizCommands, StartOpensOnlyTheCheckedAddress) {
    const std::string query =
        "client_id=vk&redirect_uri=https%3A%2F%2Fwww.maker.invalid%2Fauth%2Frivivariz%2Fcallback&response_type=code"
        "&scope=user.task.readable&state=abc";
    // The server hands out an upper-case host with an explicit :443. The opener must receive the
    // lower-case host without the port and the query unchanged.
    t.answer("POST", OAUTH_START_PATH, 200,
             R"({"authorization_url":"https://AUTH.example.invalid:443/openapi/v2/authorize?)" + query + R"("})");
    t.answer("GET", STATUS_PATH, 200,
             R"({"available":true,"connected":false,"authorization_pending":true,"reauthorization_required":false})");
    auto r = invoke("start_rivivariz_integration");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_NE(r.value.find(R"("authorizationPending":true)"), std::string::npos) << r.value;
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://auth.example.invalid/openapi/v2/authorize?" + query}));
    const auto requests = t.peer.requests();
    // One start request followed by one status read, in that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/integrations/rivivariz/oauth/start");
    EXPECT_EQ(requests[1].path, "/api/integrations/rivivariz/status");

    // A failed check opens nothing and reads no status.
    struct Case {
        std::string address;
        std::string message;
    };
    // One failing address per stage: wrong port, a sixth parameter, and text that does not parse.
    for (const Case& c : {Case{"https://auth.example.invalid:8443/openapi/v2/authorize?" + query, "RiviVariz 授权地址未通过安全校验"},
                          Case{"https://auth.example.invalid/openapi/v2/authorize?" + query + "&x=1", "RiviVariz 授权参数未通过安全校验"},
                          Case{"::", "RiviVariz 授权地址格式异常"}}) {
        t.answer("POST", OAUTH_START_PATH, 200, json::write(json::Value(json::Object{{"authorization_url", c.address}})));
        EXPECT_EQ(message_of(invoke("start_rivivariz_integration")), c.message) << c.address;
    }
    // Still one opened target and one status read, both from the successful start above.
    EXPECT_EQ(opened().size(), 1u);
    EXPECT_EQ(t.peer.requests_to(std::string(STATUS_PATH)).size(), 1u);

    // A failing start reports the server's non-blank detail as the message.
    t.answer("POST", OAUTH_START_PATH, 503, R"({"code":"unavailable","detail":"RiviVariz 暂未配置"})");
    EXPECT_EQ(message_of(invoke("start_rivivariz_integration")), "RiviVariz 暂未配置");
}

TEST_F(RiviVarizCommands, ADisconnectRaisesTheEpochOnlyWhenItSucceeds) {
    t.answer("DELETE", DISCONNECT_PATH, 500, "oops");
    EXPECT_EQ(message_of(invoke("disconnect_rivivariz_integration")), "RiviVariz 请求失败: 500 Internal Server Error");
    // A failed delete leaves the epoch untouched, so in-flight polls are not discarded.
    EXPECT_EQ(RUNTIME_EPOCH.load(), 0u);

    t.answer("DELETE", DISCONNECT_PATH, 200,
             R"({"available":true,"connected":false,"authorization_pending":false,"reauthorization_required":false,"scope":""})");
    auto r = invoke("disconnect_rivivariz_integration");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value,
              R"({"available":true,"connected":false,"authorizationPending":false,"reauthorizationRequired":false,"scope":""})");
    // The successful delete raised the epoch from 0 to 1.
    EXPECT_EQ(RUNTIME_EPOCH.load(), 1u);
    EXPECT_EQ(t.peer.requests_to(std::string(DISCONNECT_PATH)).back().method, "DELETE");
}

}  // namespace
}  // namespace vk::rivivariz
