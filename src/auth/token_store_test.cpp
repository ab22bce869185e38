/*
 * Tests the start-up loading of session tokens, the explicit store, read, restore and clear calls,
 * and the removal of legacy token keys from the config file. Start-up loading prefers keychain
 * items over legacy values read from the config file. Each test runs against a PersistEnv that
 * supplies a test keychain, fault injection by operation and account, and a config path. At
 * start-up a keychain error is expected to be logged as a warning and treated as a missing item.
 * The explicit calls instead return the error text.
 */
#include "auth/token_store.hpp"

#include "base/log/log.hpp"
#include "config/persist_test_env.hpp"

#include <gtest/gtest.h>

namespace vk::auth {
namespace {

using config::testing::PersistEnv;

// The helpers read and write items directly in the test keychain under the token service. They
// bypass the code under test, so the expectations check what that code actually left behind.
class TokenStoreTest : public ::testing::Test {
protected:
    std::optional<std::string> item(std::string_view account) { return env.keychain().peek(TOKEN_KEYCHAIN_SERVICE, account); }
    void put(std::string_view account, std::string value) {
        env.keychain().put(std::string(TOKEN_KEYCHAIN_SERVICE), std::string(account), std::move(value));
    }
    PersistEnv env;
};

// Each row gives whether a user is present, the keychain items and legacy values before loading,
// the expected tokens, the items left afterwards, and whether the caller should drop the legacy
// keys. In the "items present, legacy ignored" row, the access item "ia" wins over the legacy
// pair, the refresh token stays empty, and the legacy keys are still dropped. With no user,
// nothing is returned and existing items are deleted.
TEST_F(TokenStoreTest, StartUpTable) {
    struct Case {
        std::string name;
        bool user;
        std::optional<std::string> item_access, item_refresh, legacy_access, legacy_refresh;
        SessionTokens tokens;
        std::optional<std::string> after_access, after_refresh;
        bool drop_legacy;
    };
    const Case cases[] = {
        {"legacy tokens, empty keychain", true, {}, {}, "la", "lr", {"la", "lr"}, "la", "lr", true},
        {"legacy access only", true, {}, {}, "la", {}, {"la", {}}, "la", {}, true},
        {"items present, legacy ignored", true, "ia", {}, "la", "lr", {"ia", {}}, "ia", {}, true},
        {"items only", true, "ia", "ir", {}, {}, {"ia", "ir"}, "ia", "ir", false},
        {"no user: items deleted", false, "ia", "ir", {}, {}, {}, {}, {}, false},
        {"no user, legacy in the file", false, {}, {}, "la", "lr", {}, {}, {}, true},
        {"nothing at all", true, {}, {}, {}, {}, {}, {}, {}, false},
    };
    // Both items are deleted before each row, so no row sees the keychain state left by the
    // previous one.
    for (const Case& c : cases) {
        env.keychain().delete_generic_password(TOKEN_KEYCHAIN_SERVICE, ACCESS_TOKEN_ACCOUNT);
        env.keychain().delete_generic_password(TOKEN_KEYCHAIN_SERVICE, REFRESH_TOKEN_ACCOUNT);
        if (c.item_access) put(ACCESS_TOKEN_ACCOUNT, *c.item_access);
        if (c.item_refresh) put(REFRESH_TOKEN_ACCOUNT, *c.item_refresh);
        auto loaded = load_session_tokens(c.user, c.legacy_access, c.legacy_refresh);
        EXPECT_EQ(loaded.tokens, c.tokens) << c.name;
        EXPECT_EQ(loaded.drop_legacy_keys, c.drop_legacy) << c.name;
        EXPECT_EQ(item(ACCESS_TOKEN_ACCOUNT), c.after_access) << c.name;
        EXPECT_EQ(item(REFRESH_TOKEN_ACCOUNT), c.after_refresh) << c.name;
    }
}

// In the first half, a failing read of the access item is logged and read as missing, while the
// refresh item still loads. In the second half, a failing keychain write still returns the legacy
// values for this run, but the legacy keys are not dropped.
TEST_F(TokenStoreTest, KeychainFailuresAreWarningsAtStartUp) {
    log::ScopedCapture capture(log::Level::warn);
    put(REFRESH_TOKEN_ACCOUNT, "ir");
    env.faults().fail("keychain.get", std::string(ACCESS_TOKEN_ACCOUNT), "locked");
    auto read = load_session_tokens(true, "la", std::nullopt);
    EXPECT_EQ(read.tokens, (SessionTokens{std::nullopt, "ir"}));  // read as missing
    EXPECT_TRUE(capture.sink().contains("locked"));
    env.faults().clear_rules();

    env.keychain().delete_generic_password(TOKEN_KEYCHAIN_SERVICE, REFRESH_TOKEN_ACCOUNT);
    env.faults().fail("keychain.set", "", "denied");
    auto moved = load_session_tokens(true, "la", "lr");
    EXPECT_EQ(moved.tokens, (SessionTokens{"la", "lr"}));  // still used for this run
    EXPECT_FALSE(moved.drop_legacy_keys);                   // the file keeps the only copy
    EXPECT_TRUE(capture.sink().contains("denied"));
    // Checks that the legacy refresh value appears in no captured log line.
    for (const auto& line : capture.sink().lines()) EXPECT_EQ(line.text.find("lr"), std::string::npos) << line.text;
}

// A restore with no refresh token leaves that item absent. A second clear still succeeds.
TEST_F(TokenStoreTest, StoreClearReadAndRestore) {
    ASSERT_TRUE(store_session_tokens("a1", "r1"));
    EXPECT_EQ(read_session_tokens(), (SessionTokens{"a1", "r1"}));
    ASSERT_TRUE(restore_session_tokens(SessionTokens{"a0", std::nullopt}));
    EXPECT_EQ(read_session_tokens(), (SessionTokens{"a0", std::nullopt}));
    ASSERT_TRUE(clear_session_tokens());
    ASSERT_TRUE(clear_session_tokens());  // missing items count as deleted
    EXPECT_EQ(env.keychain().size(), 0u);

    // When deleting the access item is made to fail, clear still deletes the refresh item and
    // returns the failure's text. A failing read likewise makes read_session_tokens return its
    // text.
    env.faults().fail("keychain.delete", std::string(ACCESS_TOKEN_ACCOUNT), "busy");
    put(REFRESH_TOKEN_ACCOUNT, "r");
    EXPECT_EQ(clear_session_tokens(), std::unexpected(std::string("busy")));
    EXPECT_EQ(item(REFRESH_TOKEN_ACCOUNT), std::nullopt);  // the other item is still tried
    env.faults().fail("keychain.get", std::string(REFRESH_TOKEN_ACCOUNT), "locked");
    EXPECT_EQ(read_session_tokens(), std::unexpected(std::string("locked")));
}

// Dropping the legacy keys removes both token fields and keeps other settings such as
// platform_url. A second call must not rewrite the file, which is checked by an unchanged
// modification time.
TEST_F(TokenStoreTest, TheLegacyKeysLeaveTheFileOnce) {
    PersistEnv::write(env.config_path(), R"({"config_schema_version":1,"jwt_token":"la","refresh_token":"lr","platform_url":"wss://p.example"})");
    drop_legacy_tokens_from_config(env.config_path());
    auto after = PersistEnv::read(env.config_path());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->find("jwt_token"), std::string::npos);
    EXPECT_EQ(after->find("refresh_token"), std::string::npos);
    EXPECT_NE(after->find("wss://p.example"), std::string::npos);
    const auto mtime = std::filesystem::last_write_time(env.config_path());
    drop_legacy_tokens_from_config(env.config_path());  // nothing left to drop: no write
    EXPECT_EQ(std::filesystem::last_write_time(env.config_path()), mtime);
}

}  // namespace
}  // namespace vk::auth
