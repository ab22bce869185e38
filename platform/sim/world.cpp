/*
 * Implements the smaller simulated capabilities and wires the World together. Each simulated
 * service here keeps its scripted state behind its own mutex, and the displays and cursor calls
 * first ask the shared fault rules under their operation name, answering the rule's failure before
 * any state is read. The World constructor builds every capability against one fault set, one
 * event log and one clock, then links them with callbacks. Bluetooth events and posted keys flow
 * into the event log, the desktop reads and writes text through the pasteboard, and the pasteboard
 * lets the desktop finish due copies before each access.
 */
#include "platform/sim/world.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vk::platform::sim {

SystemToolsSim::SystemToolsSim() {
    // Every tool in ALL_TOOLS gets a path here, so path()'s at() can throw std::out_of_range only
    // for a tool outside that list.
    for (Tool tool : ALL_TOOLS) m_paths[tool] = std::filesystem::path(default_tool_path(tool));
}

std::filesystem::path SystemToolsSim::path(Tool tool) {
    std::lock_guard lock(m_mutex);
    return m_paths.at(tool);
}

void SystemToolsSim::set_path(Tool tool, std::filesystem::path path) {
    std::lock_guard lock(m_mutex);
    m_paths[tool] = std::move(path);
}

std::filesystem::path UserFoldersSim::home() {
    std::lock_guard lock(m_mutex);
    return m_home;
}

void UserFoldersSim::set_home(std::filesystem::path home) {
    std::lock_guard lock(m_mutex);
    m_home = std::move(home);
}

Monitor builtin_monitor() {
    Monitor m;
    m.name = "Built-in Retina Display";
    m.scale_factor = 2.0;
    // Physical pixels at scale 2: 2880 × 1800 is 1440 × 900 points. The work area starts 50 pixels
    // down (the 25-point menu bar) and is 1800 − 50 − 140 = 1610 high, leaving 140 pixels (the
    // 70-point Dock) at the bottom.
    m.frame = PhysicalRect{{0, 0}, {2880, 1800}};
    m.work_area = PhysicalRect{{0, 50}, {2880, 1610}};
    return m;
}

DisplaysSim::DisplaysSim(Faults& faults) : m_faults(faults), m_monitors{builtin_monitor()}, m_primary(0) {}

Result<std::vector<Monitor>> DisplaysSim::monitors() {
    if (auto failure = m_faults.check("displays.monitors")) return fail("displays", *failure);
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

Result<std::optional<Monitor>> DisplaysSim::primary_monitor() {
    if (auto failure = m_faults.check("displays.primary")) return fail("displays", *failure);
    std::lock_guard lock(m_mutex);
    // No primary is answered both when none was set and when the index has run past the list, e.g.
    // set_monitors({}, 0) gives index 0 ≥ size 0, so an empty optional rather than an error.
    if (!m_primary || *m_primary >= m_monitors.size()) return std::optional<Monitor>{};
    return std::optional<Monitor>{m_monitors[*m_primary]};
}

void DisplaysSim::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
    m_primary = primary;
}

Result<CursorLocation> CursorSim::location_from_hid_event() {
    if (auto failure = m_faults.check("cursor.source")) return fail("cursor", *failure);
    // The source is checked before the event, so when both rules match, the cursor.source failure
    // is the one reported.
    if (auto failure = m_faults.check("cursor.event")) return fail("cursor", *failure);
    std::lock_guard lock(m_mutex);
    return m_location;
}

void CursorSim::set_location(CursorLocation location) {
    std::lock_guard lock(m_mutex);
    m_location = location;
}

ObjectRuntimeSim::ObjectRuntimeSim() {
    // The root class has an empty superclass. These four are placed directly and not through
    // register_class, so registrations() answers 0 for them.
    m_classes.emplace(std::string(NS_OBJECT_CLASS), ObjcClassSpec{std::string(NS_OBJECT_CLASS), "", {}, {}, {}});
    m_classes.emplace(std::string(NS_RESPONDER_CLASS),
                      ObjcClassSpec{std::string(NS_RESPONDER_CLASS), std::string(NS_OBJECT_CLASS), {}, {}, {}});
    m_classes.emplace(std::string(NS_WINDOW_CLASS),
                      ObjcClassSpec{std::string(NS_WINDOW_CLASS), std::string(NS_RESPONDER_CLASS), {}, {}, {}});
    m_classes.emplace(std::string(NS_PANEL_CLASS),
                      ObjcClassSpec{std::string(NS_PANEL_CLASS), std::string(NS_WINDOW_CLASS), {}, {}, {}});
}

bool ObjectRuntimeSim::class_registered(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    return m_classes.contains(name);
}

Result<void> ObjectRuntimeSim::register_class(ObjcClassSpec spec) {
    std::lock_guard lock(m_mutex);
    // A duplicate name is refused before the superclass is looked at, so a spec that is both
    // duplicate and orphaned reports the duplicate.
    if (m_classes.contains(spec.name)) return fail("objc", "class already registered: " + spec.name);
    if (!m_classes.contains(spec.superclass)) return fail("objc", "unknown superclass: " + spec.superclass);
    ++m_registrations[spec.name];
    // The key is copied out first so it does not depend on the state of spec once spec is moved
    // into the map.
    std::string name = spec.name;
    m_classes.emplace(std::move(name), std::move(spec));
    return {};
}

std::optional<ObjcClassSpec> ObjectRuntimeSim::find_class(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_classes.find(name);
    if (it == m_classes.end()) return std::nullopt;
    return it->second;
}

int ObjectRuntimeSim::registrations(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_registrations.find(name);
    return it == m_registrations.end() ? 0 : it->second;
}

World::World(Options options)
    : m_clock(options.clock != nullptr ? *options.clock : time::system_clock()),
      m_desktop(*m_faults, m_clock),
      m_keychain(*m_faults),
      m_accessibility(*m_faults, m_desktop),
      m_hid_access(*m_faults),
      m_hid(*m_faults),
      m_notifications(*m_faults),
      m_user_folders(std::move(options.home)),
      m_displays(*m_faults),
      m_audio_devices(*m_faults, m_clock),
      m_bluetooth(m_faults, m_clock),
      m_launch_services(*m_faults, m_events, m_clock, m_desktop.started_at()),
      m_workspace(m_desktop, m_launch_services),
      m_event_taps(*m_faults, [this] { return m_accessibility.trusted(); }),
      m_key_events(*m_faults, m_desktop, m_event_taps),
      m_pasteboard(*m_faults, m_events, m_clock, m_desktop.started_at(), std::move(options.pasteboard_file)),
      m_cursor(*m_faults),
      m_serial(*m_faults) {
    m_bluetooth.set_event_sink([this](const BleEvent& event) { m_events.append("ble", ble_event_fields(event)); });
    m_desktop.add_post_observer([this](const PostedKey& key) { record_posted_key(m_events, key, m_desktop.started_at()); });
    // The desktop reads the pasteboard's first item as text and writes back a single plain-text
    // item credited to another application.
    m_desktop.set_clipboard_access(ClipboardAccess{
        [this] { return m_pasteboard.first_item_text(); },
        [this](std::string text, std::string app) { m_pasteboard.write_as_other_app({plain_text_item(text)}, app); }});
    // Copies the desktop has scheduled and that are now due land before any reader or writer sees
    // the pasteboard.
    m_pasteboard.set_before_access([this] { m_desktop.run_due_copies(); });
    m_pasteboard.set_read_delay(options.pasteboard_read_delay);
}

World::Options World::options_from_environment() {
    Options options;
    // An empty HOME counts as unset; when neither HOME nor the password database gives a folder,
    // home stays an empty path.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        options.home = home;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        options.home = entry->pw_dir;
    }
    if (const char* file = std::getenv(SIM_PASTEBOARD_VARIABLE); file != nullptr && *file != '\0') {
        options.pasteboard_file = file;
    }
    if (const char* delay = std::getenv(SIM_PASTEBOARD_READ_DELAY_VARIABLE); delay != nullptr && *delay != '\0') {
        std::int64_t ms = 0;
        const std::string_view text(delay);
        // Only a full, non-negative integer is taken: "250" gives 250 ms, while "250ms" (parsing
        // stops early) and "-5" leave the delay unset.
        if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
            ec == std::errc{} && end == text.data() + text.size() && ms >= 0) {
            options.pasteboard_read_delay = std::chrono::milliseconds(ms);
        }
    }
    return options;
}

void World::set_reopen_handler(std::function<void()> handler) {
    std::lock_guard lock(m_reopen_mutex);
    m_reopen = std::move(handler);
}

bool World::reopen() {
    std::function<void()> handler;
    {
        std::lock_guard lock(m_reopen_mutex);
        // The handler is copied under the lock and run outside it, so a handler that calls
        // set_reopen_handler does not deadlock on this non-recursive mutex.
        handler = m_reopen;
    }
    if (!handler) return false;
    handler();
    return true;
}

}  // namespace vk::platform::sim
