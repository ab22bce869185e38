#pragma once
// The session's tokens in the keychain: two generic passwords of the service
// "Vellumkey", the access token under "auth.jwt_token" and the refresh token
// under "auth.refresh_token" (the remembered passwords' accounts are e-mail
// addresses, so they never collide). Only these functions touch the two items.

#include "base/fs/fs.hpp"
#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vk::auth {

inline constexpr std::string_view TOKEN_KEYCHAIN_SERVICE = "Vellumkey";
inline constexpr std::string_view ACCESS_TOKEN_ACCOUNT = "auth.jwt_token";
inline constexpr std::string_view REFRESH_TOKEN_ACCOUNT = "auth.refresh_token";

inline constexpr std::string_view LOG_CLEAR_TOKENS_FAILED = "⚠️ 清除无用户信息的登录凭据失败: {}";
inline constexpr std::string_view LOG_READ_TOKEN_FAILED = "⚠️ 读取系统凭据失败，按不存在处理: {}";
inline constexpr std::string_view LOG_MOVE_LEGACY_FAILED = "⚠️ 迁移旧版登录凭据到系统凭据失败: {}";
inline constexpr std::string_view LOG_LEGACY_WRITE_BACK_FAILED = "⚠️ 移除配置文件中的旧版登录凭据失败: {}";

struct SessionTokens {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    [[nodiscard]] bool operator==(const SessionTokens&) const = default;
};

// Sets both items (creating or replacing them); the keychain's text on failure.
[[nodiscard]] Result<void, std::string> store_session_tokens(std::string_view access_token,
                                                             std::string_view refresh_token);
// Deletes both items; a missing item counts as deleted. Both deletions are
// tried; the first failure's text is answered.
[[nodiscard]] Result<void, std::string> clear_session_tokens();
// Both items as they are now (a missing one: none); any other failure is the
// keychain's text.
[[nodiscard]] Result<SessionTokens, std::string> read_session_tokens();
// Puts the items back to `tokens`: set where a value is given, deleted where
// none. Both are tried; the first failure's text is answered.
[[nodiscard]] Result<void, std::string> restore_session_tokens(const SessionTokens& tokens);

// What the start-up load found, and whether "config.json" must lose its
// legacy token keys (they were moved to the keychain, or dropped with the
// session for want of a user).
struct LoadedSessionTokens {
    SessionTokens tokens;
    bool drop_legacy_keys = false;
};

// The session's tokens at start-up. Without a user the items are deleted (a
// failure logged) and there are no tokens. Otherwise the items give the tokens
// when at least one exists (the legacy values unused); else the legacy values
// are the tokens and are written to the keychain (both, or the one present),
// a failure logged and the tokens still used. A read failure other than a
// missing item is logged and read as missing.
[[nodiscard]] LoadedSessionTokens load_session_tokens(bool user_present, std::optional<std::string> legacy_access,
                                                      std::optional<std::string> legacy_refresh);

// Writes "config.json" at `path` back once without its "jwt_token" and
// "refresh_token", unless the file no longer holds them or changed meanwhile.
// A failure is logged; nothing else changes.
void drop_legacy_tokens_from_config(const fs::Path& path);

}  // namespace vk::auth
