#include "platform/sim/pasteboard_sim.hpp"

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "platform/sim/world_events.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vk::platform::sim {

namespace {

// {"change_count":N,"items":[[{"type":"…","data":"<base64>"} | {"type":"…","unreadable":true}, …], …]}
std::string encode(std::int64_t change_count, const std::vector<OfferedItem>& items) {
    // Unreadable types are written with `unreadable` true in place of `data`, so decode marks them
    // unreadable again and their empty bytes are never stored.
    json::Array out_items;
    for (const OfferedItem& item : items) {
        json::Array types;
        for (const OfferedData& d : item) {
            if (d.unreadable) {
                types.push_back(json::Value(json::Object{{"type", d.type}, {"unreadable", true}}));
            } else {
                types.push_back(json::Value(json::Object{{"type", d.type}, {"data", crypto::base64_encode(d.bytes)}}));
            }
        }
        out_items.push_back(json::Value(std::move(types)));
    }
    return json::write(json::Value(json::Object{{"change_count", change_count}, {"items", std::move(out_items)}}));
}

// Any JSON that is not an object with a counter as_i64 can give and an `items` array of arrays
// makes the whole file unreadable, as does bad base64 in any entry. An entry with no string
// `data`, for example {"type":"t"}, is taken as unreadable whatever its other fields say.
std::optional<std::pair<std::int64_t, std::vector<OfferedItem>>> decode(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    const json::Value* count = parsed->find("change_count");
    const json::Value* items = parsed->find("items");
    if (count == nullptr || !count->if_number() || !count->if_number()->as_i64() || items == nullptr ||
        !items->if_array()) {
        return std::nullopt;
    }
    std::vector<OfferedItem> out;
    for (const json::Value& item : *items->if_array()) {
        if (!item.if_array()) return std::nullopt;
        OfferedItem& types = out.emplace_back();
        for (const json::Value& entry : *item.if_array()) {
            const json::Value* type = entry.find("type");
            if (type == nullptr || !type->if_string()) return std::nullopt;
            OfferedData d{*type->if_string(), {}, false};
            if (const json::Value* data = entry.find("data"); data != nullptr && data->if_string()) {
                auto bytes = crypto::base64_decode(*data->if_string());
                if (!bytes) return std::nullopt;
                d.bytes.assign(bytes->begin(), bytes->end());
            } else {
                d.unreadable = true;
            }
            types.push_back(std::move(d));
        }
    }
    return std::pair{*count->if_number()->as_i64(), std::move(out)};
}

// Keeps every item and, within each item, every type in the order given, all marked readable.
std::vector<OfferedItem> offered(std::span<const PasteboardItem> items) {
    std::vector<OfferedItem> out;
    out.reserve(items.size());
    for (const PasteboardItem& item : items) {
        OfferedItem& types = out.emplace_back();
        for (const PasteboardData& d : item.data) types.push_back(OfferedData{d.type, d.bytes, false});
    }
    return out;
}

// Example: 2 s and 5 ns give 2000000005, one exact value to compare against the cache.
std::int64_t mtime_ns_of(const struct ::stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Members are destroyed in reverse order, so the file lock is released before m_mutex is unlocked.
struct PasteboardSim::Access {
    std::unique_lock<std::mutex> lock;
    fs::FileLockGuard file_lock;
    std::filesystem::path file;
};

// Nothing on disk is touched here; the file, its folder and the lock file are made by the first
// operation that needs them.
PasteboardSim::PasteboardSim(Faults& faults, WorldEvents& events, time::Clock& clock, time::Instant started,
                             std::optional<std::filesystem::path> file)
    : m_faults(faults), m_events(events), m_clock(clock), m_started(started), m_file(std::move(file)) {}

PasteboardSim::~PasteboardSim() {
    m_lock_file.reset();
    if (m_private_folder) {
        std::error_code ec;
        std::filesystem::remove_all(*m_private_folder, ec);
    }
}

// Callers must hold m_mutex; open, child_environment and file() do. mkdtemp rewrites the XXXXXX in
// `pattern` in place, so `pattern` afterwards names the folder it made.
Result<std::filesystem::path, std::string> PasteboardSim::file_locked() const {
    if (!m_file) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vellumkey-pasteboard-XXXXXX").string();
        // mkdtemp makes the folder 0700.
        if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string("cannot create the pasteboard folder"));
        m_private_folder = pattern;
        m_file = *m_private_folder / "pasteboard.json";
    }
    return *m_file;
}

// The lock file is opened once and kept in m_lock_file; only the flock is taken on each call. The
// returned Access owns both locks, so they last exactly as long as the caller keeps it.
Result<PasteboardSim::Access, std::string> PasteboardSim::open() const {
    std::unique_lock lock(m_mutex);
    auto file = VK_TRY(file_locked());
    if (!m_lock_file) {
        auto opened = fs::LockFile::open(file.string() + ".lock", 0600);
        if (!opened) return fail("pasteboard lock: " + opened.error().text);
        m_lock_file.emplace(std::move(*opened));
    }
    auto guard = m_lock_file->lock();
    if (!guard) return fail("pasteboard lock: " + guard.error().text);
    return Access{std::move(lock), std::move(*guard), std::move(file)};
}

// Counter 0 and no items, with readable false so callers can tell it from an empty pasteboard.
PasteboardSim::Stored PasteboardSim::unreadable_file() {
    Stored stored;
    stored.readable = false;
    return stored;
}

// A missing file is a readable, empty pasteboard at 0; any other stat failure, a read failure or a
// decode failure is unreadable. Only decoded results are cached, so an unreadable file is read
// again on every call.
PasteboardSim::Stored PasteboardSim::read_locked(const Access& access) const {
    struct ::stat st {};
    if (::stat(access.file.c_str(), &st) != 0) {
        if (errno == ENOENT) return Stored{};
        return unreadable_file();
    }
    const std::int64_t mtime_ns = mtime_ns_of(st);
    // A write by another process that changes the inode, the mtime or the size forces a fresh
    // read.
    if (m_cache && m_cache->inode == st.st_ino && m_cache->mtime_ns == mtime_ns &&
        m_cache->size == static_cast<std::uint64_t>(st.st_size)) {
        return m_cache->stored;
    }
    auto bytes = fs::read_file(access.file);
    if (!bytes) return unreadable_file();
    auto decoded = decode(*bytes);
    if (!decoded) return unreadable_file();
    Stored stored{decoded->first, std::move(decoded->second), true};
    m_cache = Cache{st.st_ino, mtime_ns, static_cast<std::uint64_t>(st.st_size), stored};
    return stored;
}

Result<void, std::string> PasteboardSim::write_locked(const Access& access, const Stored& stored) {
    // The cache is dropped first so that a failed write cannot leave contents in it that the file
    // does not hold.
    m_cache.reset();
    fs::AtomicWriteOptions options;
    // The mode is 0600.
    options.mode = 0600;
    options.sync_after_rename = false;
    if (auto written = fs::atomic_write(access.file, encode(stored.change_count, stored.items), options); !written) {
        return fail("pasteboard file: " + written.error().text);
    }
    // The cache is refilled from the file's new stat, so the next read skips decoding; if stat
    // fails the cache stays empty and the next read goes to the file.
    if (struct ::stat st {}; ::stat(access.file.c_str(), &st) == 0) {
        m_cache = Cache{st.st_ino, mtime_ns_of(st), static_cast<std::uint64_t>(st.st_size), stored};
    }
    return {};
}

// Each item logs all its types and the first readable plain-text type whose bytes are valid UTF-8.
// The append result is ignored, so a logging failure never fails the pasteboard call.
void PasteboardSim::log_set(std::int64_t change_count, std::string_view writer, const std::vector<OfferedItem>& items) {
    json::Array logged;
    for (const OfferedItem& item : items) {
        json::Array types;
        std::optional<std::string> text;
        for (const OfferedData& d : item) {
            types.push_back(json::Value(d.type));
            if (!text && !d.unreadable && d.type == PASTEBOARD_TYPE_UTF8_TEXT && text::is_valid_utf8(d.bytes)) {
                text = d.bytes;
            }
        }
        json::Object entry{{"types", std::move(types)}};
        if (text) entry.set("text", std::move(*text));
        logged.push_back(json::Value(std::move(entry)));
    }
    const auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - m_started).count();
    (void)m_events.append("clipboard_set", json::Object{{"change_count", change_count},
                                                        {"writer", std::string(writer)},
                                                        {"items", std::move(logged)},
                                                        {"t_ms", t_ms}});
}

// The hook is copied under m_mutex but called outside it, because a hook that writes as another
// application takes m_mutex itself and std::mutex is not recursive.
void PasteboardSim::before_access() {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        hook = m_before_access;
    }
    if (hook) hook();
}

// Succeeds once the file lock can be taken; the Access is dropped immediately.
Result<void, std::string> PasteboardSim::connect() {
    before_access();
    if (auto failure = m_faults.check("pasteboard.connect")) return fail(std::move(*failure));
    VK_TRY(open());
    return {};
}

// A reported counter still goes through the fault check and the lock, so a failing open fails even
// then.
Result<std::int64_t, std::string> PasteboardSim::change_count() {
    before_access();
    if (auto failure = m_faults.check("pasteboard.change_count")) return fail(std::move(*failure));
    auto access = VK_TRY(open());
    if (m_reported_change_count) return *m_reported_change_count;
    return read_locked(access).change_count;
}

std::optional<std::int64_t> PasteboardSim::access_behavior() {
    std::lock_guard lock(m_mutex);
    return m_access_behavior;
}

// A failing rule answers none. The delay is read under m_mutex but slept before open(), holding no
// lock, so other writers can change the file meanwhile. An empty pasteboard answers an empty list,
// not none.
std::optional<std::vector<std::vector<std::string>>> PasteboardSim::item_types() {
    before_access();
    if (m_faults.check("pasteboard.items")) return std::nullopt;
    std::optional<time::Duration> delay;
    {
        std::lock_guard lock(m_mutex);
        delay = m_read_delay;
    }
    if (delay) m_clock.sleep_for(*delay);
    auto access = open();
    // m_item_list_available is checked after open() succeeds.
    if (!access || !m_item_list_available) return std::nullopt;
    const Stored stored = read_locked(*access);
    if (!stored.readable) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    out.reserve(stored.items.size());
    for (const OfferedItem& item : stored.items) {
        auto& types = out.emplace_back();
        for (const OfferedData& d : item) types.push_back(d.type);
    }
    return out;
}

// None for an unreadable file, an index past the end, a type the item lacks or an unreadable type;
// the first entry with that type wins. Empty data answers an empty string, not none.
std::optional<std::string> PasteboardSim::data_for_type(std::size_t index, std::string_view type) {
    before_access();
    if (m_faults.check("pasteboard.data", type)) return std::nullopt;
    auto access = open();
    if (!access) return std::nullopt;
    const Stored stored = read_locked(*access);
    if (!stored.readable || index >= stored.items.size()) return std::nullopt;
    for (const OfferedData& d : stored.items[index]) {
        if (d.type == type) return d.unreadable ? std::nullopt : std::optional<std::string>(d.bytes);
    }
    return std::nullopt;
}

// The scope text is the fault rule's argument. A readable file at 4 becomes 5; an unreadable one
// starts again at 1. The clear is logged as written by "vellumkey" with no items.
Result<std::int64_t, std::string> PasteboardSim::prepare_for_new_contents(PasteboardClear options) {
    before_access();
    const std::string_view scope = options == PasteboardClear::current_host_only ? "current_host_only" : "everywhere";
    if (auto failure = m_faults.check("pasteboard.prepare", scope)) return fail(std::move(*failure));
    auto access = VK_TRY(open());
    Stored stored = read_locked(access);
    stored.change_count = stored.readable ? stored.change_count + 1 : 1;
    stored.items.clear();
    VK_TRY(write_locked(access, stored));
    log_set(stored.change_count, "vellumkey", {});
    return stored.change_count;
}

// The counter is kept and the new items follow any already stored; an unreadable file is first
// replaced by an empty pasteboard at 0.
Result<void, std::string> PasteboardSim::write_items(std::span<const PasteboardItem> items) {
    before_access();
    if (auto failure = m_faults.check("pasteboard.write")) return fail(std::move(*failure));
    auto access = VK_TRY(open());
    Stored stored = read_locked(access);
    if (!stored.readable) stored = Stored{};
    std::vector<OfferedItem> added = offered(items);
    stored.items.insert(stored.items.end(), added.begin(), added.end());
    VK_TRY(write_locked(access, stored));
    log_set(stored.change_count, "vellumkey", added);
    return {};
}

// Only the caller's item changes; nothing reaches the file until write_items.
bool PasteboardSim::set_data(PasteboardItem& item, std::string_view type, std::string_view bytes) {
    if (m_faults.check("pasteboard.set_data", type)) return false;
    item.data.push_back(PasteboardData{std::string(type), std::string(bytes)});
    return true;
}

// m_mutex is held because file_locked needs it, which may make the private folder here; if that
// fails the child gets no variables. The delay is passed as a count of milliseconds.
std::vector<std::pair<std::string, std::string>> PasteboardSim::child_environment() {
    std::lock_guard lock(m_mutex);
    auto file = file_locked();
    if (!file) return {};
    std::vector<std::pair<std::string, std::string>> env{{SIM_PASTEBOARD_VARIABLE, file->string()}};
    if (m_child_read_delay) env.emplace_back(SIM_PASTEBOARD_READ_DELAY_VARIABLE, std::to_string(m_child_read_delay->count()));
    return env;
}

void PasteboardSim::write_as_other_app(std::vector<PasteboardItem> items, std::string_view writer) {
    write_offered(offered(items), writer);
}

// No hook and no fault rule apply. Both log entries carry the new counter: an empty one for the
// clear, then one with the items. If the file cannot be locked or written, nothing is logged.
void PasteboardSim::write_offered(std::vector<OfferedItem> items, std::string_view writer) {
    auto access = open();
    if (!access) return;
    Stored stored = read_locked(*access);
    stored.change_count = stored.readable ? stored.change_count + 1 : 1;
    stored.items = std::move(items);
    if (!write_locked(*access, stored)) return;
    log_set(stored.change_count, writer, {});
    log_set(stored.change_count, writer, stored.items);
}

// Empty when the lock fails or the file is unreadable.
std::vector<OfferedItem> PasteboardSim::offered_items() const {
    auto access = open();
    if (!access) return {};
    return read_locked(*access).items;
}

// The unreadable flag is dropped, so unreadable types appear with empty bytes.
std::vector<PasteboardItem> PasteboardSim::items() const {
    std::vector<PasteboardItem> out;
    for (const OfferedItem& item : offered_items()) {
        PasteboardItem& converted = out.emplace_back();
        for (const OfferedData& d : item) converted.data.push_back(PasteboardData{d.type, d.bytes});
    }
    return out;
}

// Searches every item in order, unlike first_item_text.
std::optional<std::string> PasteboardSim::plain_text() const {
    for (const OfferedItem& item : offered_items()) {
        for (const OfferedData& d : item) {
            if (d.type == PASTEBOARD_TYPE_UTF8_TEXT && !d.unreadable) return d.bytes;
        }
    }
    return std::nullopt;
}

// Items after the first are never looked at, even when the first has no plain text.
std::optional<std::string> PasteboardSim::first_item_text() const {
    const std::vector<OfferedItem> items = offered_items();
    if (items.empty()) return std::nullopt;
    for (const OfferedData& d : items.front()) {
        if (d.type == PASTEBOARD_TYPE_UTF8_TEXT && !d.unreadable) return d.bytes;
    }
    return std::nullopt;
}

// Always the stored counter, ignoring set_reported_change_count; 0 when the lock fails or the file
// is unreadable.
std::int64_t PasteboardSim::current_change_count() const {
    auto access = open();
    if (!access) return 0;
    return read_locked(*access).change_count;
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

// Marks every entry of that type in the item and rewrites the file without changing the counter or
// logging; an index past the end, including on an unreadable file, does nothing.
void PasteboardSim::set_unreadable(std::size_t index, std::string type) {
    auto access = open();
    if (!access) return;
    Stored stored = read_locked(*access);
    if (index >= stored.items.size()) return;
    for (OfferedData& d : stored.items[index]) {
        if (d.type == type) {
            d.unreadable = true;
            d.bytes.clear();
        }
    }
    (void)write_locked(*access, stored);
}

// An empty path when the private folder cannot be made.
std::filesystem::path PasteboardSim::file() const {
    std::lock_guard lock(m_mutex);
    return file_locked().value_or(std::filesystem::path());
}

void PasteboardSim::set_read_delay(std::optional<time::Duration> delay) {
    std::lock_guard lock(m_mutex);
    m_read_delay = delay;
}

void PasteboardSim::set_child_read_delay(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard lock(m_mutex);
    m_child_read_delay = delay;
}

void PasteboardSim::set_before_access(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_before_access = std::move(hook);
}

}  // namespace vk::platform::sim
