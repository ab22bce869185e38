#include "platform/sim/world_events.hpp"

namespace vk::platform::sim {

std::uint64_t WorldEvents::append(std::string kind, json::Object fields) {
    json::Object event;
    event.set("kind", json::Value(std::move(kind)));
    for (auto& member : fields) event.set(member.key, std::move(member.value));
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
    return m_events.size() - 1;
}

WorldEvents::Page WorldEvents::since(std::uint64_t since) const {
    std::lock_guard lock(m_mutex);
    Page page;
    page.next = m_events.size();
    if (since < m_events.size()) page.events.assign(m_events.begin() + static_cast<std::ptrdiff_t>(since), m_events.end());
    return page;
}

}  // namespace vk::platform::sim
