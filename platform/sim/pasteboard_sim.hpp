#pragma once
// The simulated general pasteboard, kept in a file so that the program's child
// processes reach the same one (child_environment names it). Every operation
// reads the file, and a clear or a write replaces it, under an flock of
// "<file>.lock"; a missing file is an empty pasteboard at counter 0, a file
// that cannot be read gives no item list. A clear advances the counter by one,
// a write leaves it. Each clear and each write enters the world's log as
// "clipboard_set" {change_count, writer, items: [{types, text}], t_ms} (text
// when a plain-text type decodes as UTF-8; a clear logs no items).
//
// Fault rules and hooks (a hook runs before the call touches the file, so it
// may write as another application between two steps of the program):
//   pasteboard.connect, pasteboard.change_count, pasteboard.items,
//   pasteboard.data [type], pasteboard.prepare [current_host_only | everywhere],
//   pasteboard.write, pasteboard.set_data [type]
// A failing items or data call answers none and a failing set_data false, as
// the system does; the others answer the rule's text as the error.

#include "base/fs/lock.hpp"
#include "base/time/clock.hpp"
#include "platform/pasteboard.hpp"
#include "platform/sim/faults.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vk::platform::sim {

class WorldEvents;

// The variable that names the pasteboard file of a run (and of its children).
inline constexpr const char* SIM_PASTEBOARD_VARIABLE = "VELLUMKEY_SIM_PASTEBOARD";
// The read delay (milliseconds) of a child's pasteboard: every item-list read
// of the child's world first sleeps this long.
inline constexpr const char* SIM_PASTEBOARD_READ_DELAY_VARIABLE = "VELLUMKEY_SIM_PASTEBOARD_READ_DELAY_MS";

// One type of an item as another application offers it: its bytes, or data
// that cannot be read.
struct OfferedData {
    std::string type;
    std::string bytes;
    bool unreadable = false;
    [[nodiscard]] bool operator==(const OfferedData&) const = default;
};
using OfferedItem = std::vector<OfferedData>;

class PasteboardSim final : public Pasteboard {
public:
    // Without a file, the pasteboard lives in a private 0700 folder made on
    // first use and removed with this object.
    PasteboardSim(Faults& faults, WorldEvents& events, time::Clock& clock, time::Instant started,
                  std::optional<std::filesystem::path> file);
    ~PasteboardSim() override;
    PasteboardSim(const PasteboardSim&) = delete;
    PasteboardSim& operator=(const PasteboardSim&) = delete;

    Result<void, std::string> connect() override;
    Result<std::int64_t, std::string> change_count() override;
    std::optional<std::int64_t> access_behavior() override;
    std::optional<std::vector<std::vector<std::string>>> item_types() override;
    std::optional<std::string> data_for_type(std::size_t index, std::string_view type) override;
    Result<std::int64_t, std::string> prepare_for_new_contents(PasteboardClear options) override;
    Result<void, std::string> write_items(std::span<const PasteboardItem> items) override;
    bool set_data(PasteboardItem& item, std::string_view type, std::string_view bytes) override;
    std::vector<std::pair<std::string, std::string>> child_environment() override;

    // Scripting.
    // Another application clears the pasteboard and writes `items` (+1);
    // `writer` names it in the log.
    void write_as_other_app(std::vector<PasteboardItem> items, std::string_view writer = "outside");
    void write_offered(std::vector<OfferedItem> items, std::string_view writer = "outside");
    [[nodiscard]] std::vector<PasteboardItem> items() const;
    // The items with the types whose data cannot be read marked.
    [[nodiscard]] std::vector<OfferedItem> offered_items() const;
    // The plain text of the first item that has one.
    [[nodiscard]] std::optional<std::string> plain_text() const;
    // The first item's plain text, what an application pastes.
    [[nodiscard]] std::optional<std::string> first_item_text() const;
    [[nodiscard]] std::int64_t current_change_count() const;
    // The counter reported from now on instead of the real one (none: the real one).
    void set_reported_change_count(std::optional<std::int64_t> value);
    void set_access_behavior(std::optional<std::int64_t> value);
    // While false the pasteboard gives no item list.
    void set_item_list_available(bool available);
    // The data of that type of that item cannot be read (until the next clear).
    void set_unreadable(std::size_t index, std::string type);
    // The file (made on first use when none was given).
    [[nodiscard]] std::filesystem::path file() const;
    // Every item-list read of this pasteboard first sleeps `delay` on the clock.
    void set_read_delay(std::optional<time::Duration> delay);
    // The read delay child processes get through child_environment().
    void set_child_read_delay(std::optional<std::chrono::milliseconds> delay);
    // Runs before every operation of the program's side, outside the
    // pasteboard's locks (the world lets delayed copies land there).
    void set_before_access(std::function<void()> hook);

private:
    struct Stored {
        std::int64_t change_count = 0;
        std::vector<OfferedItem> items;
        bool readable = true;
    };
    // Holds the file's lock and m_mutex for one operation.
    struct Access;

    [[nodiscard]] Result<std::filesystem::path, std::string> file_locked() const;
    [[nodiscard]] Result<Access, std::string> open() const;
    [[nodiscard]] static Stored unreadable_file();
    [[nodiscard]] Stored read_locked(const Access& access) const;
    [[nodiscard]] Result<void, std::string> write_locked(const Access& access, const Stored& stored);
    void log_set(std::int64_t change_count, std::string_view writer, const std::vector<OfferedItem>& items);
    void before_access();

    Faults& m_faults;
    WorldEvents& m_events;
    time::Clock& m_clock;
    time::Instant m_started;
    mutable std::mutex m_mutex;
    mutable std::optional<std::filesystem::path> m_file;
    mutable std::optional<std::filesystem::path> m_private_folder;
    mutable std::optional<fs::LockFile> m_lock_file;
    // The last contents read or written, valid while the file is the same one.
    struct Cache {
        std::uint64_t inode = 0;
        std::int64_t mtime_ns = 0;
        std::uint64_t size = 0;
        Stored stored;
    };
    mutable std::optional<Cache> m_cache;
    std::optional<std::int64_t> m_reported_change_count;
    std::optional<std::int64_t> m_access_behavior = static_cast<std::int64_t>(PasteboardAccess::default_behavior);
    bool m_item_list_available = true;
    std::optional<time::Duration> m_read_delay;
    std::optional<std::chrono::milliseconds> m_child_read_delay;
    std::function<void()> m_before_access;
};

}  // namespace vk::platform::sim
