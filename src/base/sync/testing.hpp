#pragma once
// For tests of code that holds these locks: leaves a lock poisoned the way a
// failing holder does (a guard unwound by an exception).

#include "base/sync/mutex.hpp"

#include <stdexcept>

namespace vk::sync::testing {

template <class T>
void poison(Mutex<T>& mutex) {
    try {
        auto guard = mutex.lock_ignoring_poison();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace vk::sync::testing
