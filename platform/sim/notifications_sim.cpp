/*
 * Keeps the observers of both notification centers in one mutex-guarded list. add checks the fault
 * script first, then whether the distributed center is available, and hands out ids from a
 * counter. fire copies the matching handlers under the lock and calls them after releasing it, so
 * a handler can add or remove observers without deadlocking.
 */
#include "platform/sim/world.hpp"

#include <algorithm>

namespace vk::platform::sim {

Result<ObserverId> NotificationsSim::add(Center center, std::string name, NotificationHandler handler) {
    const char* operation =
        center == Center::workspace ? "notifications.add_workspace" : "notifications.add_distributed";
    // The fault check runs before the lock and before the availability check, so a scripted fault
    // wins over an unavailable center; the operation name tells the two centers apart.
    if (auto failure = m_faults.check(operation, name)) return fail("notification_observer", *failure);
    std::lock_guard lock(m_mutex);
    if (center == Center::distributed && !m_distributed_available)
        return fail("notification_center_unavailable", "distributed notification center unavailable");
    // Each add takes the counter's next value, so a later add never reuses the id of an observer
    // that was removed.
    const ObserverId id = m_next_id++;
    m_observers.push_back(Observer{id, center, std::move(name), std::move(handler)});
    return id;
}

Result<ObserverId> NotificationsSim::add_workspace_observer(std::string name, NotificationHandler handler) {
    return add(Center::workspace, std::move(name), std::move(handler));
}

Result<ObserverId> NotificationsSim::add_distributed_observer(std::string name, NotificationHandler handler) {
    return add(Center::distributed, std::move(name), std::move(handler));
}

void NotificationsSim::remove_observer(ObserverId id) {
    std::lock_guard lock(m_mutex);
    // An unknown id removes nothing.
    std::erase_if(m_observers, [&](const Observer& o) { return o.id == id; });
}

std::size_t NotificationsSim::fire(Center center, std::string_view name) {
    std::vector<NotificationHandler> handlers;
    {
        std::lock_guard lock(m_mutex);
        // Handlers are copied, so one removed by an earlier handler during this firing still runs
        // this round.
        for (const auto& o : m_observers)
            if (o.center == center && o.name == name) handlers.push_back(o.handler);
    }
    // Handlers may add or remove observers.
    for (auto& handler : handlers) handler(name);
    // Answers how many handlers were called, 0 when no observer matched.
    return handlers.size();
}

std::size_t NotificationsSim::fire_workspace(std::string_view name) { return fire(Center::workspace, name); }
std::size_t NotificationsSim::fire_distributed(std::string_view name) { return fire(Center::distributed, name); }

void NotificationsSim::set_distributed_center_available(bool available) {
    std::lock_guard lock(m_mutex);
    m_distributed_available = available;
}

std::size_t NotificationsSim::observer_count(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    // Only the name is compared, so observers of both centers are counted together.
    return static_cast<std::size_t>(
        std::count_if(m_observers.begin(), m_observers.end(), [&](const Observer& o) { return o.name == name; }));
}

}  // namespace vk::platform::sim
