#pragma once
// For tests of the shared state and its users: the state of a ready start,
// and a lock left poisoned the way a failing holder does (a guard unwound by
// an exception).

#include "base/sync/mutex.hpp"
#include "config/app_config.hpp"
#include "state/app_state.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vk::state::testing {

// A ready start: the start-up load gives `config` as ready, the device
// identifier is `device_id`, and the dictionary has no words.
inline AppStateSources ready_sources(config::AppConfig config = config::AppConfig::default_record(),
                                     std::string device_id = "TEST-DEVICE") {
    AppStateSources sources;
    sources.startup_config = [config = std::move(config)] {
        return std::pair{std::optional(config), config::ConfigStartupStatus::ready()};
    };
    sources.device_id = [device_id = std::move(device_id)] { return std::optional<std::string>(device_id); };
    sources.dictionary_words = [] { return std::vector<std::string>{}; };
    return sources;
}

// The state built from a ready start, shared as the shell manages it.
inline std::shared_ptr<AppState> ready_state(config::AppConfig config = config::AppConfig::default_record(),
                                             std::string device_id = "TEST-DEVICE") {
    return std::make_shared<AppState>(AppState::create(ready_sources(std::move(config), std::move(device_id))));
}

template <class T>
void poison(sync::Mutex<T>& mutex) {
    try {
        auto guard = mutex.lock_ignoring_poison();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace vk::state::testing
