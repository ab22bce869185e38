#include "platform/sim/pasteboard_sim.hpp"

namespace vk::platform::sim {

Result<void, std::string> PasteboardSim::connect() {
    if (auto failure = m_faults.check("pasteboard.connect")) return fail(std::move(*failure));
    return {};
}

Result<std::int64_t, std::string> PasteboardSim::change_count() {
    if (auto failure = m_faults.check("pasteboard.change_count")) return fail(std::move(*failure));
    std::lock_guard lock(m_mutex);
    return m_reported_change_count.value_or(m_change_count);
}

std::optional<std::int64_t> PasteboardSim::access_behavior() {
    std::lock_guard lock(m_mutex);
    return m_access_behavior;
}

std::optional<std::vector<std::vector<std::string>>> PasteboardSim::item_types() {
    if (m_faults.check("pasteboard.items")) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (!m_item_list_available) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    out.reserve(m_items.size());
    for (const PasteboardItem& item : m_items) {
        auto& types = out.emplace_back();
        for (const PasteboardData& d : item.data) types.push_back(d.type);
    }
    return out;
}

std::optional<std::string> PasteboardSim::data_for_type(std::size_t index, std::string_view type) {
    if (m_faults.check("pasteboard.data", type)) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (index >= m_items.size() || m_unreadable.contains(std::pair{index, std::string(type)})) return std::nullopt;
    for (const PasteboardData& d : m_items[index].data) {
        if (d.type == type) return d.bytes;
    }
    return std::nullopt;
}

Result<std::int64_t, std::string> PasteboardSim::prepare_for_new_contents(PasteboardClear) {
    if (auto failure = m_faults.check("pasteboard.prepare")) return fail(std::move(*failure));
    std::lock_guard lock(m_mutex);
    m_items.clear();
    m_unreadable.clear();
    return ++m_change_count;
}

Result<void, std::string> PasteboardSim::write_items(std::span<const PasteboardItem> items) {
    if (auto failure = m_faults.check("pasteboard.write")) return fail(std::move(*failure));
    std::lock_guard lock(m_mutex);
    m_items.insert(m_items.end(), items.begin(), items.end());
    return {};
}

void PasteboardSim::write_as_other_app(std::vector<PasteboardItem> items) {
    std::lock_guard lock(m_mutex);
    m_items = std::move(items);
    m_unreadable.clear();
    ++m_change_count;
}

std::vector<PasteboardItem> PasteboardSim::items() const {
    std::lock_guard lock(m_mutex);
    return m_items;
}

std::optional<std::string> PasteboardSim::plain_text() const {
    std::lock_guard lock(m_mutex);
    for (const PasteboardItem& item : m_items) {
        for (const PasteboardData& d : item.data) {
            if (d.type == PASTEBOARD_TYPE_UTF8_TEXT) return d.bytes;
        }
    }
    return std::nullopt;
}

std::int64_t PasteboardSim::current_change_count() const {
    std::lock_guard lock(m_mutex);
    return m_change_count;
}

void PasteboardSim::set_reported_change_count(std::optional<std::int64_t> value) {
    std::lock_guard lock(m_mutex);
    m_reported_change_count = value;
}

void PasteboardSim::set_access_behavior(std::optional<std::int64_t> value) {
    std::lock_guard lock(m_mutex);
    m_access_behavior = value;
}

void PasteboardSim::set_item_list_available(bool available) {
    std::lock_guard lock(m_mutex);
    m_item_list_available = available;
}

void PasteboardSim::set_unreadable(std::size_t index, std::string type) {
    std::lock_guard lock(m_mutex);
    m_unreadable.emplace(index, std::move(type));
}

}  // namespace vk::platform::sim
