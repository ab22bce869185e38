/*
 * Gathers the user-facing error texts, reconnect reasons and log format strings used by the
 * session code. Entries ending in ": " are prefixes that callers join with an underlying error
 * message. The LOG_ entries containing {} are format strings filled by VK_LOG_* calls. The two
 * RECONNECT_ values are the reasons passed to persist_auth_success.
 */
#pragma once
// The texts of the account's session operations, in one place.

#include <string_view>

namespace vk::auth {

// ---- errors ---------------------------------------------------------------------------
inline constexpr std::string_view PLATFORM_URL_LOCK_FAILED = "平台地址锁定失败: ";
// Prefix for a failed settings update; logout appends the error's display_text.
inline constexpr std::string_view SESSION_SAVE_FAILED = "保存配置失败: ";
inline constexpr std::string_view KEYCHAIN_ACCESS_FAILED = "访问系统凭据失败: ";
// Used for a failed keychain delete of a saved password, and by logout's before_save hook when
// reading or clearing the session tokens fails.
inline constexpr std::string_view KEYCHAIN_CLEAR_FAILED = "清除系统凭据失败: ";
inline constexpr std::string_view AUTH_STATUS_NOT_READY = "配置尚未恢复，不能读取认证状态";
// The same text as LISTENER_NO_STATE; refresh_auth_session_if_needed answers it when the app holds
// no AppState.
inline constexpr std::string_view APP_STATE_UNAVAILABLE = "app state unavailable";
inline constexpr std::string_view TOKEN_LOCK_FAILED = "认证令牌锁定失败: ";
inline constexpr std::string_view REFRESH_TOKEN_LOCK_FAILED = "续期令牌锁定失败: ";
// Returned by a renewal that has no refresh token when the access token is missing or its readable
// expiry has passed.
inline constexpr std::string_view LOGIN_EXPIRED = "登录已过期，请重新登录";
// What the product's listener start answers until the event tap exists.
inline constexpr std::string_view LISTENER_NO_STATE = "app state unavailable";

// ---- reconnect reasons ----------------------------------------------------------------
inline constexpr std::string_view RECONNECT_AUTH_SUCCESS = "auth_success";
// The reason refresh_auth_session passes; the automatic renewal passes none.
inline constexpr std::string_view RECONNECT_AUTH_REFRESH = "auth_refresh";

// ---- log lines ------------------------------------------------------------------------
inline constexpr std::string_view LOG_RESTORE_FAILED = "⚠️ 恢复原登录凭据失败: {}";
inline constexpr std::string_view LOG_AUTH_STATUS =
    "🔍 认证状态: logged_in={}, token_present={}, refresh_token_present={}, user_info_present={}, "
    "token_expired={}, seconds_until_exp={}";
inline constexpr std::string_view LOG_NO_SECONDS = "none";
inline constexpr std::string_view LOG_AX_UNTRUSTED = "⏸️ 登录成功但 AX 未授权，暂不启动全局键盘监听";
inline constexpr std::string_view LOG_RESTART_NO_STATE = "⚠️ 登录成功后重启热键监听失败: app state unavailable";
inline constexpr std::string_view LOG_RESTART_OK = "✅ 登录成功后热键监听已重启";
inline constexpr std::string_view LOG_RESTART_FAILED = "❌ 登录成功后热键监听重启失败: {}";
inline constexpr std::string_view LOG_STOP_OK = "✅ 登出后热键监听已停止";
inline constexpr std::string_view LOG_STOP_FAILED = "❌ 登出后停止热键监听失败: {}";
inline constexpr std::string_view LOG_AUTO_RENEW = "🔁 自动续期登录态: token_present={}, seconds_until_exp={}";
inline constexpr std::string_view LOG_LOGOUT = "🚪 用户登出";
// Takes one argument, the URL or request error. It is only a warning because the local logout has
// already succeeded by then.
inline constexpr std::string_view LOG_LOGOUT_SERVER_FAILED = "⚠️ 服务端撤销 refresh token 失败，已完成本地退出: {}";
inline constexpr std::string_view LOG_LOGOUT_OK = "✅ 登出成功";

}  // namespace vk::auth
