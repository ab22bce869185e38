#pragma once
// The simulated general pasteboard. Other applications' writes are scripted with
// write_as_other_app; calls can fail or change the world in between through the
// world's faults:
//   pasteboard.connect, pasteboard.change_count, pasteboard.items,
//   pasteboard.data [type], pasteboard.prepare, pasteboard.write
// A failing items or data call answers none (as the system does); the others
// answer the rule's text as the error.

#include "platform/pasteboard.hpp"
#include "platform/sim/faults.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace vk::platform::sim {

class PasteboardSim final : public Pasteboard {
public:
    explicit PasteboardSim(Faults& faults) : m_faults(faults) {}

    Result<void, std::string> connect() override;
    Result<std::int64_t, std::string> change_count() override;
    std::optional<std::int64_t> access_behavior() override;
    std::optional<std::vector<std::vector<std::string>>> item_types() override;
    std::optional<std::string> data_for_type(std::size_t index, std::string_view type) override;
    Result<std::int64_t, std::string> prepare_for_new_contents(PasteboardClear options) override;
    Result<void, std::string> write_items(std::span<const PasteboardItem> items) override;

    // Scripting.
    // Another application clears the pasteboard and writes `items`.
    void write_as_other_app(std::vector<PasteboardItem> items);
    [[nodiscard]] std::vector<PasteboardItem> items() const;
    // The plain text of the first item that has one.
    [[nodiscard]] std::optional<std::string> plain_text() const;
    [[nodiscard]] std::int64_t current_change_count() const;
    // The counter reported from now on instead of the real one (none: the real one).
    void set_reported_change_count(std::optional<std::int64_t> value);
    void set_access_behavior(std::optional<std::int64_t> value);
    // While false the pasteboard gives no item list.
    void set_item_list_available(bool available);
    // The data of that type of that item cannot be read (until the next clear).
    void set_unreadable(std::size_t index, std::string type);

private:
    Faults& m_faults;
    mutable std::mutex m_mutex;
    std::vector<PasteboardItem> m_items;
    std::int64_t m_change_count = 0;
    std::optional<std::int64_t> m_reported_change_count;
    std::optional<std::int64_t> m_access_behavior = static_cast<std::int64_t>(PasteboardAccess::default_behavior);
    bool m_item_list_available = true;
    std::set<std::pair<std::size_t, std::string>, std::less<>> m_unreadable;
};

}  // namespace vk::platform::sim
