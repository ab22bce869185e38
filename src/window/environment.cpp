/*
 * Keeps one process-wide overlay environment behind a mutex. The accessors fall back to the system
 * clock and the shared runtime's executor. The scoped guard swaps in a replacement and restores
 * the earlier one on destruction, so nested guards must end in reverse order.
 */
#include "window/environment.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

#include <mutex>

namespace vk::window {

namespace {
std::mutex g_mutex;
OverlayEnvironment g_environment;
}  // namespace

time::Clock& overlay_clock() {
    std::lock_guard lock(g_mutex);
    return g_environment.clock != nullptr ? *g_environment.clock : time::system_clock();
}

async::Executor overlay_executor() {
    {
        std::lock_guard lock(g_mutex);
        if (g_environment.tasks) return *g_environment.tasks;
    }
    // This is reached outside the lock, so the shared runtime is never queried while g_mutex is
    // held.
    return async::shared_runtime().executor();
}

ScopedOverlayEnvironment::ScopedOverlayEnvironment(OverlayEnvironment environment) {
    std::lock_guard lock(g_mutex);
    m_previous = std::exchange(g_environment, std::move(environment));
}

ScopedOverlayEnvironment::~ScopedOverlayEnvironment() {
    std::lock_guard lock(g_mutex);
    g_environment = std::move(m_previous);
}

}  // namespace vk::window
