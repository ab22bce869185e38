#pragma once
// Keeping the session alive and ending it. Renewals and the local part of a
// logout hold auth->refresh_lock, one at a time and in arrival order: two
// renewals that are both due run one after the other, the second with the
// tokens the first stored; a renewal queued behind a logout finds nothing to
// renew with.

#include "auth/session/session.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vk::auth {

// Whether a renewal is due, decided without refresh_lock: no access token but
// a refresh token; an access token whose expiry is readable and at most
// `min_remaining_secs` away (an expired one included); or more time left but
// no refresh token to fall back on. True when a renewal ran; its error text,
// or "app state unavailable", otherwise.
[[nodiscard]] async::Task<Result<bool, std::string>> refresh_auth_session_if_needed(shell::App& app,
                                                                                    std::int64_t min_remaining_secs);

// One renewal under refresh_lock: with a refresh token "/api/auth/refresh";
// without one, "/api/auth/session/extend" with the access token as bearer
// unless it is missing or known to be expired ("登录已过期，请重新登录"). A
// failed request answers its message and leaves the session as it was; a reply
// is stored with persist_auth_success (no hotkey restart).
[[nodiscard]] async::Task<Result<UserInfo, std::string>> refresh_auth_session_with_state(
    StatePtr state, shell::App& app, std::optional<std::string> reconnect_reason);

// The command: a renewal with the reason "auth_refresh"; an Auth error otherwise.
[[nodiscard]] async::Task<Result<UserInfo, AppError>> refresh_auth_session(const ipc::CommandContext& ctx,
                                                                          StatePtr state);

// The command: under refresh_lock the session is cleared in one settings
// update (user, keychain items, cached tokens; a failure is an Auth error and
// leaves everything as it was), the speech connection ends and the hotkey
// listener stops; after the lock, the old refresh token is revoked on the
// server (5 s; a failure only logged). Answers null.
[[nodiscard]] async::Task<Result<void, AppError>> logout(const ipc::CommandContext& ctx, StatePtr state);

}  // namespace vk::auth
