#pragma once
// The account's login cache in the shared application state: the tokens and
// the signed-in user, each behind its own lock, the lock that lets one token
// renewal run at a time, and how a login and a logout start and stop the
// hotkey listener. Reached through sync::Shared<AuthCache>. Tokens are
// secrets: never log them.

#include "base/async/mutex.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "config/user_info.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vk::shell {
class App;
}

namespace vk::auth {

// How the account starts and stops the global hotkey listener; empty: the
// event-tap listener (a start replaces any running listener).
struct HotkeyListenerControl {
    std::function<Result<void, std::string>(shell::App&)> start;
    std::function<Result<void, std::string>()> stop;
};

struct AuthCache {
    sync::Mutex<std::optional<std::string>> access_token;
    sync::Mutex<std::optional<std::string>> refresh_token;
    // Held across a renewal's waits (shared: owned guards keep it alive).
    std::shared_ptr<async::Mutex<>> refresh_lock = std::make_shared<async::Mutex<>>();
    sync::Mutex<std::optional<config::UserInfo>> user;
    // The wall clock the tokens' expiries are read against. Set before the
    // first use (tests: their manual clock).
    std::atomic<const time::Clock*> clock{&time::system_clock()};
    // Copied out under its lock and run after it is released (tests: their own pair).
    sync::Mutex<HotkeyListenerControl> hotkey_listener;

    [[nodiscard]] const time::Clock& wall_clock() const { return *clock.load(std::memory_order_acquire); }
};

}  // namespace vk::auth
