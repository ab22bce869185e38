/*
 * Builds the world at most once, on first need, and publishes it atomically; until then, the user
 * folders come from the home-based folders alone.
 */
#include "platform/sim/lazy_world.hpp"

namespace vk::platform::sim {

World& LazyWorld::world() {
    std::call_once(m_once, [this] { m_world.store(&m_build(), std::memory_order_release); });
    return *m_world.load(std::memory_order_acquire);
}

UserFolders& LazyWorld::user_folders() {
    if (World* built = m_world.load(std::memory_order_acquire)) return built->user_folders();
    return m_user_folders;
}

}  // namespace vk::platform::sim
