#pragma once
// The account's session in the running application: storing a new session
// (keychain items, "user_info" in "config.json", the login cache) in one run of
// the settings write protocol, the status the pages read, the platform address
// as the account reads it, and the hotkey listener's restart after a login and
// stop after a logout. Renewal and logout are in renewal.hpp.
//
// Lock order: auth->refresh_lock (held by a renewal or logout around these)
// before config->write_lock; the login cache's plain locks only for a copy.

#include "auth/api.hpp"
#include "auth/auth_cache.hpp"
#include "auth/jwt.hpp"
#include "auth/token_store.hpp"
#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/json_codec.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::auth {

using error::AppError;
using StatePtr = std::shared_ptr<state::AppState>;

// ---------------------------------------------------------------- platform address

// A copy of the platform address; "平台地址锁定失败: <lock text>" on a poisoned lock.
[[nodiscard]] Result<std::string, std::string> current_platform_url_from_app_state(const state::AppState& state);
[[nodiscard]] Result<std::string, std::string> current_platform_url(const StatePtr& state);

// ---------------------------------------------------------------- storing a session

enum class HotkeyRestart : std::uint8_t { no, yes };

// Stores a new session under the configuration write lock: "user_info" set
// and the legacy token keys dropped, the keyboard record normalised and the
// revision checked; the keychain's current items read (a failure: Config
// "访问系统凭据失败: …", nothing written), both new tokens written, the file
// saved (a failed save puts the earlier items back, or deletes those that
// were absent), the revision raised, the cache's tokens set, the running parts
// re-synchronised (which sets the cached user). Any failure answers
// "保存配置失败: " + the error's display text and requests nothing. Then, with
// the lock released: a reconnect for `reconnect_reason` when given, and the
// hotkey listener's restart when asked. Answers the user unchanged; no
// "app-settings-changed" is sent.
[[nodiscard]] async::Task<Result<UserInfo, std::string>> persist_auth_success(
    std::string token, std::string refresh_token, UserInfo user, StatePtr state, shell::App& app,
    std::optional<std::string> reconnect_reason, HotkeyRestart restart_hotkey_listener);

namespace detail {
// Puts the keychain items back to what they were; a failure is logged.
void restore_or_log(const SessionTokens& previous);
// Both cached tokens, each under its own lock (poisoned: Config with the lock's text).
[[nodiscard]] Result<void, AppError> set_cached_tokens(const state::AppState& state, std::optional<std::string> token,
                                                       std::optional<std::string> refresh_token);
}  // namespace detail

// ---------------------------------------------------------------- status

struct AuthStatus {
    bool is_logged_in = false;
    std::optional<UserInfo> user;
    bool token_expired = false;
    std::optional<std::int64_t> seconds_until_exp;
    bool refresh_token_present = false;
    [[nodiscard]] bool operator==(const AuthStatus&) const = default;
};

inline auto describe(json::tag<AuthStatus>) {
    using S = AuthStatus;
    return json::record<S>("AuthStatus", json::field("is_logged_in", &S::is_logged_in), json::field("user", &S::user),
                           json::field("token_expired", &S::token_expired),
                           json::field("seconds_until_exp", &S::seconds_until_exp),
                           json::field("refresh_token_present", &S::refresh_token_present));
}

// Config "配置尚未恢复，不能读取认证状态" while the configuration needs
// recovery; otherwise the cache read one lock at a time (poisoned: Auth with
// the lock's text) and the token's expiry against the login cache's clock.
// Logged in: a token not known to be expired, and a user.
[[nodiscard]] Result<AuthStatus, AppError> get_auth_status(const state::AppState& state);
// The inline command.
[[nodiscard]] Result<AuthStatus, AppError> get_auth_status_command(const ipc::CommandContext& ctx, StatePtr state);

// ---------------------------------------------------------------- the hotkey listener

// The state's control of the hotkey listener (AuthCache::hotkey_listener),
// with the event-tap listener's start and stop where it has none.
[[nodiscard]] HotkeyListenerControl hotkey_listener_control(const state::AppState& state);

// Starts the listener only with Accessibility trust and an application state;
// every outcome is only logged.
void restart_hotkey_listener_after_login(shell::App& app);
void stop_hotkey_listener_after_logout(const state::AppState& state);

}  // namespace vk::auth
