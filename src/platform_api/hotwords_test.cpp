/*
 * Tests prepare_words and map_detail_error directly, then the upload and fetch against a local
 * platform-server peer. Each test gets a freshly started peer and a one-thread async runtime. An
 * HTTP environment runs on a manual clock, so timeouts fire only when the test moves time. Tasks
 * run to completion through block_on. Each test scripts the peer's answers, then checks the result
 * or error text and the requests the peer recorded.
 */
#include "platform_api/hotwords.hpp"

#include "base/async/runtime.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/http/curl_library.hpp"
#include "base/http/http.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "tests/peers/platform_server/peer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace vk::platform_api {
namespace {

namespace ps = peers::platform_server;
using namespace std::chrono_literals;

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(PrepareWords, TrimsSkipsCutsAndKeepsTheFirstOfEach) {
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("w" + std::to_string(i));
    std::vector<std::string> first_500(many.begin(), many.begin() + 500);
    // Worked cases: the third cuts 70 "字" to 64, then drops the second word, whose first 64
    // scalars are identical. The fourth has 65 scalars cut to 64, so the inner space survives,
    // since no trim follows the cut.
    const struct {
        const char* name;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {"spaces around, empty and blank", {"  词 ", "词", "", " \t\u3000"}, {"词"}},
        {"case kept", {"Vellum", "vellum"}, {"Vellum", "vellum"}},
        {"cut to 64 scalars, then equal", {repeat("字", 70), repeat("字", 64) + "尾"}, {repeat("字", 64)}},
        {"inner space kept, no second trim after the cut", {repeat("a", 63) + " b"}, {repeat("a", 63) + " "}},
        {"at most 500, in order", many, first_500},
    };
    for (const auto& c : cases) EXPECT_EQ(prepare_words(c.in), c.out) << c.name;
}

TEST(MapDetailError, OnlyTokenAndMissingFieldDetailsAskForALogin) {
    EXPECT_EQ(map_detail_error("invalid token payload"), "登录信息异常，请重新登录");
    EXPECT_EQ(map_detail_error("缺少必需字段: items"), "登录信息异常，请重新登录");
    EXPECT_EQ(map_detail_error("Token expired"), "Token expired");
}

class HotwordsTest : public ::testing::Test {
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
        // A failure of block_on itself becomes an exception, so a test stops instead of reading an
        // empty value.
        if (!out) throw std::runtime_error(out.error().text);
        return std::move(*out);
    }
    Result<std::uint64_t, std::string> sync(std::vector<std::string> words, std::string url = "") {
        // An empty url means the peer's own address. The token is fixed as "tok" so tests can
        // compare the bearer the peer saw.
        return run(sync_hotwords_to_platform(url.empty() ? peer.platform_url() : url, "tok", std::move(words)));
    }
    Result<std::vector<std::string>, std::string> fetch() { return run(fetch_hotwords_from_platform(peer.platform_url(), "tok")); }

    time::ManualClock clock;
    // Declared before peer and runtime, so it is built first and destroyed last, and the manual
    // clock is in place for every request.
    http::ScopedEnvironment http_env{http::Environment{&clock, std::nullopt}};
    ps::PlatformServerPeer peer;
    std::unique_ptr<async::Runtime> runtime;
};

TEST_F(HotwordsTest, TheUploadReplacesTheListAndAnswersTheStoredCount) {
    peer.answer("PUT", "/api/hotwords/mine", ps::Answer::respond(200, R"({"success":true,"count":2,"extra":1})"));
    // The trailing slash must not double the slash before the path, or the peer would record
    // nothing under it. " 甲 " and "甲" become one entry after trimming, so two items go out.
    EXPECT_EQ(sync({" 甲 ", "Beta", "甲"}, peer.platform_url() + "/"), 2u);
    auto sent = peer.requests_to("/api/hotwords/mine");
    ASSERT_EQ(sent.size(), 1u) << "one slash before the path";
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].bearer, "tok");
    EXPECT_EQ(sent[0].content_type, "application/json");
    EXPECT_EQ(sent[0].body, R"({"items":[{"text":"甲","weight":5},{"text":"Beta","weight":5}]})");

    // Blank words all drop out, and the request is still sent with an empty items array.
    EXPECT_EQ(sync({" ", ""}), 2u);
    EXPECT_EQ(peer.requests_to("/api/hotwords/mine").back().body, R"({"items":[]})") << "an empty list is sent too";
}

TEST_F(HotwordsTest, UploadAndFetchFailuresAreTexts) {
    // Each row is one scripted reply. The third row lacks count, so the upload reports a parse
    // failure instead of the message.
    const struct {
        unsigned status;
        std::string body;
        std::string sync_error;
        std::string fetch_error;
    } cases[] = {
        {200, R"({"success":false,"count":0})", "同步失败", ""},
        {200, R"({"success":false,"count":0,"message":"词条过多"})", "词条过多", ""},
        {200, R"({"success":false,"message":"词条过多"})", "解析响应失败: ", ""},
        {200, R"({"success":true})", "解析响应失败: ", "解析响应失败: "},
        {200, "<html>", "解析响应失败: ", "解析响应失败: "},
        {401, R"({"detail":"invalid token payload"})", "登录信息异常，请重新登录", "登录信息异常，请重新登录"},
        {422, R"({"detail":"缺少必需字段"})", "登录信息异常，请重新登录", "登录信息异常，请重新登录"},
        {403, R"({"detail":"没有权限"})", "没有权限", "没有权限"},
        {500, "<html><body>Internal</body></html>", "同步失败: 500 Internal Server Error",
         "拉取失败: 500 Internal Server Error"},
        {502, R"({"detail":["x"]})", "同步失败: 502 Bad Gateway", "拉取失败: 502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        peer.answer("PUT", "/api/hotwords/mine", ps::Answer::respond(c.status, c.body), 1);
        auto synced = sync({"a"});
        ASSERT_FALSE(synced);
        EXPECT_TRUE(synced.error().starts_with(c.sync_error)) << synced.error();
        // Texts ending in ": " are prefixes, so the error must carry more after them, such as the
        // parser's or the status text; other texts must match exactly.
        if (c.sync_error.ends_with(": ")) EXPECT_GT(synced.error().size(), c.sync_error.size());
        else EXPECT_EQ(synced.error(), c.sync_error);
        // An empty fetch_error marks rows shaped only for the upload's success/count body, so the
        // fetch is skipped.
        if (c.fetch_error.empty()) continue;
        peer.answer("GET", "/api/hotwords/mine", ps::Answer::respond(c.status, c.body), 1);
        auto fetched = fetch();
        ASSERT_FALSE(fetched);
        EXPECT_TRUE(fetched.error().starts_with(c.fetch_error)) << fetched.error();
    }
}

TEST_F(HotwordsTest, WithoutTheHttpLibraryBothSayToReinstallAndNothingIsSent) {
    log::ScopedCapture capture(log::Level::error);
    // With the curl library hidden, sending fails before any connection: the peer records nothing
    // and the error log holds the technical text.
    dynlib::testing::HiddenLibrary hide(http::CURL_SONAME);
    const std::string said = "这台电脑缺少网络连接组件，无法同步词库。请重新安装 App 后重试。";
    auto synced = sync({"a"});
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), said);
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), said);
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(capture.sink().contains("the HTTP library is unavailable: libvk-absent-libcurl.so.4"));
}

TEST_F(HotwordsTest, TheFetchKeepsTheUsersOwnEntriesAsListed) {
    peer.answer("GET", "/api/hotwords/mine",
                ps::Answer::respond(200, R"([{"text":" b "},{"text":"a","source":null},{"text":"x","source":"team"},)"
                                         R"({"text":"b","source":"user","weight":5},{"text":" b "}])"));
    EXPECT_EQ(fetch(), (std::vector<std::string>{" b ", "a", "b", " b "}));
    auto sent = peer.requests_to("/api/hotwords/mine");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].bearer, "tok");
    EXPECT_EQ(sent[0].body, "");
}

TEST_F(HotwordsTest, NoTokenLeavesForARefusedAddressAndASilentPlatformTimesOut) {
    auto refused = sync({"a"}, "ws://vk-test.invalid/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "网络请求失败: 平台地址无效: 仅支持 wss:// 地址（ws:// 仅限本机回环地址）");
    EXPECT_TRUE(peer.requests().empty());

    peer.answer("PUT", "/api/hotwords/mine", ps::Answer::of_kind(ps::Answer::Kind::no_answer));
    // The task runs on another thread. This thread waits until the peer has the request, then
    // moves the manual clock far enough for the request to time out.
    auto shared = std::make_shared<async::Task<Result<std::uint64_t, std::string>>>(
        sync_hotwords_to_platform(peer.platform_url(), "tok", {"a"}));
    auto pending = std::async(std::launch::async, [&] { return run(std::move(*shared)); });
    ASSERT_TRUE(peer.wait_for_requests(1, 5s));
    clock.advance(10s);
    auto silent = pending.get();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "网络请求失败: request timed out");
}

}  // namespace
}  // namespace vk::platform_api
