#pragma once
// How the session operations reach the login cache and the platform address
// in the shared state: each value copied or changed under its own lock, the
// lock's error when it is poisoned. The one place that knows the state's form.

#include "auth/auth_cache.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "state/app_state.hpp"

#include <utility>

namespace vk::auth::detail {

template <class T, class F>
auto with_cell(sync::Mutex<T>& cell, F&& f) -> Result<std::invoke_result_t<F&, T&>, sync::LockError> {
    auto guard = cell.lock();
    if (!guard) return std::unexpected(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
        f(**guard);
        return {};
    } else {
        return f(**guard);
    }
}

template <class F>
auto with_access_token(const state::AppState& s, F&& f) {
    return with_cell(s.auth->access_token, std::forward<F>(f));
}
template <class F>
auto with_refresh_token(const state::AppState& s, F&& f) {
    return with_cell(s.auth->refresh_token, std::forward<F>(f));
}
template <class F>
auto with_user(const state::AppState& s, F&& f) {
    return with_cell(s.auth->user, std::forward<F>(f));
}
template <class F>
auto with_platform_url(const state::AppState& s, F&& f) {
    return with_cell(s.platform->platform_url, std::forward<F>(f));
}
inline async::Mutex<>& refresh_lock(const state::AppState& s) { return *s.auth->refresh_lock; }

}  // namespace vk::auth::detail
