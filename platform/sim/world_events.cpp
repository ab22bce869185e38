/*
 * Appends numbered JSON events to a bounded log and pages them out, each operation under the one
 * mutex.
 */
#include "platform/sim/world_events.hpp"

namespace vk::platform::sim {

std::uint64_t WorldEvents::append(std::string kind, json::Object fields) {
    json::Object event;
    event.set("kind", json::Value(std::move(kind)));
    for (auto& member : fields) event.set(member.key, std::move(member.value));
    // Only the push, which assigns the entry's number, needs the lock; the object is built before
    // the lock is taken.
    std::lock_guard lock(m_mutex);
    return m_events.push(std::move(event));
}

WorldEvents::Page WorldEvents::since(std::uint64_t since) const {
    std::lock_guard lock(m_mutex);
    Page page;
    page.next = m_events.next();
    page.events = m_events.from(since);
    return page;
}

}  // namespace vk::platform::sim
