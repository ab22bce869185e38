// The capability accessors and the plain helpers of the interface headers.
#include "platform/platform.hpp"

#include "platform/cursor.hpp"
#include "platform/display.hpp"
#include "platform/hid.hpp"
#include "platform/launchd.hpp"
#include "platform/native_window.hpp"
#include "platform/pasteboard.hpp"
#include "platform/system_tools.hpp"
#include "platform/user_folders.hpp"

#include <atomic>
#include <stdexcept>

namespace vk::platform {

namespace {
// The single process-wide back end; it stays nullptr until install or a ScopedInstall sets it.
std::atomic<Platform*> g_platform{nullptr};
}

// The release store pairs with the acquire loads in installed and current, so a thread that sees
// the pointer also sees the Platform it points to.
void install(Platform* platform) { g_platform.store(platform, std::memory_order_release); }

bool installed() { return g_platform.load(std::memory_order_acquire) != nullptr; }

// Every accessor below goes through here, so each one throws std::logic_error while no back end is
// installed.
Platform& current() {
    Platform* platform = g_platform.load(std::memory_order_acquire);
    if (platform == nullptr) throw std::logic_error("no platform back end installed");
    return *platform;
}

// Each accessor asks the back end installed at call time; a reference taken earlier stays bound to
// the back end that was installed then.
Keychain& keychain() { return current().keychain(); }
Accessibility& accessibility() { return current().accessibility(); }
HidAccess& hid_access() { return current().hid_access(); }
Hid& hid() { return current().hid(); }
Notifications& notifications() { return current().notifications(); }
SystemTools& system_tools() { return current().system_tools(); }
UserFolders& user_folders() { return current().user_folders(); }
Displays& displays() { return current().displays(); }
AudioDevices& audio_devices() { return current().audio_devices(); }
bt::Bluetooth& bluetooth() { return current().bluetooth(); }
Workspace& workspace() { return current().workspace(); }
KeyEvents& key_events() { return current().key_events(); }
EventTaps& event_taps() { return current().event_taps(); }
Pasteboard& pasteboard() { return current().pasteboard(); }
Cursor& cursor() { return current().cursor(); }
ObjectRuntime& object_runtime() { return current().object_runtime(); }
Serial& serial() { return current().serial(); }

// An exit code takes precedence over a signal; with neither present the text is "signal: 0".
std::string exit_status_text(const ToolExit& exit) {
    if (exit.code) return "exit status: " + std::to_string(*exit.code);
    return "signal: " + std::to_string(exit.signal.value_or(0));
}

// Whole seconds print as seconds and anything else as milliseconds: 3000 ms gives "timed out after
// 3s" and 1500 ms gives "timed out after 1500ms". The cast truncates, so 500 microseconds is 0 ms
// and, since 0 % 1000 == 0, prints "timed out after 0s".
std::string timed_out_text(std::chrono::nanoseconds timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + "s";
    return "timed out after " + std::to_string(ms) + "ms";
}

// Walks from the class up its superclass chain; the first matching instance method wins, so a
// subclass overrides its ancestors, and entries with instance_method false are ignored. The
// 64-step cap ends a walk through a cyclic chain, and a missing class or no match gives nullopt.
std::optional<bool> ObjectRuntime::instance_bool(std::string_view class_name, std::string_view selector) const {
    std::optional<ObjcClassSpec> spec = find_class(class_name);
    for (int depth = 0; spec && depth < 64; ++depth) {
        for (const BoolMethod& m : spec->bool_methods)
            if (m.instance_method && m.selector == selector) return m.value;
        spec = find_class(spec->superclass);
    }
    return std::nullopt;
}

// The same superclass walk as instance_bool: true as soon as any class in the chain lists the
// selector among its delegate forwarders.
bool ObjectRuntime::forwards_to_delegate(std::string_view class_name, std::string_view selector) const {
    std::optional<ObjcClassSpec> spec = find_class(class_name);
    for (int depth = 0; spec && depth < 64; ++depth) {
        for (const std::string& s : spec->delegate_forwarders)
            if (s == selector) return true;
        spec = find_class(spec->superclass);
    }
    return false;
}

// The destructor restores whatever pointer was installed before, so nested scopes unwind in
// reverse order. These two calls use the default sequentially consistent ordering.
ScopedInstall::ScopedInstall(Platform& platform) : m_previous(g_platform.exchange(&platform)) {}
ScopedInstall::~ScopedInstall() { g_platform.store(m_previous); }

// All of these paths are built from home(), so they follow whatever home directory the folders
// report.
std::filesystem::path UserFolders::application_support() { return home() / "Library" / "Application Support"; }
std::filesystem::path UserFolders::app_data_dir() { return application_support() / APP_SUPPORT_FOLDER_NAME; }
std::filesystem::path UserFolders::app_config_dir(std::string_view identifier) {
    return application_support() / identifier;
}
std::filesystem::path UserFolders::caches() { return home() / "Library" / "Caches"; }
std::filesystem::path UserFolders::launch_agents() { return home() / "Library" / "LaunchAgents"; }

// One item carrying a single representation, the text under the UTF-8 text type.
PasteboardItem plain_text_item(std::string_view text) {
    return PasteboardItem{{PasteboardData{std::string(PASTEBOARD_TYPE_UTF8_TEXT), std::string(text)}}};
}

// The rectangle is half-open: left and top edges are inside, right and bottom edges outside. The
// sums are done in int64 so that position plus size cannot overflow. For example, a rect at x 0
// with width 100 contains x 99 but not x 100.
bool PhysicalRect::contains(PhysicalPosition point) const {
    const auto px = static_cast<std::int64_t>(point.x);
    const auto py = static_cast<std::int64_t>(point.y);
    return px >= position.x && py >= position.y && px < static_cast<std::int64_t>(position.x) + size.width &&
           py < static_cast<std::int64_t>(position.y) + size.height;
}

// The return after the switch catches values outside the enumerators.
std::string_view tool_name(Tool tool) {
    switch (tool) {
        case Tool::hidutil: return "hidutil";
        case Tool::system_profiler: return "system_profiler";
        case Tool::networksetup: return "networksetup";
        case Tool::ipconfig: return "ipconfig";
        case Tool::ifconfig: return "ifconfig";
        case Tool::airport: return "airport";
        case Tool::sw_vers: return "sw_vers";
        case Tool::open: return "open";
        case Tool::id: return "id";
        case Tool::launchctl: return "launchctl";
    }
    return "unknown";
}

// Out-of-range values give an empty path.
std::string_view default_tool_path(Tool tool) {
    switch (tool) {
        case Tool::hidutil: return "/usr/bin/hidutil";
        case Tool::system_profiler: return "/usr/sbin/system_profiler";
        case Tool::networksetup: return "/usr/sbin/networksetup";
        case Tool::ipconfig: return "/usr/sbin/ipconfig";
        case Tool::ifconfig: return "/sbin/ifconfig";
        case Tool::airport:
            return "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport";
        case Tool::sw_vers: return "/usr/bin/sw_vers";
        case Tool::open: return "/usr/bin/open";
        case Tool::id: return "/usr/bin/id";
        case Tool::launchctl: return "/bin/launchctl";
    }
    return "";
}

std::string_view hid_bus_type_debug(HidBusType bus) {
    switch (bus) {
        case HidBusType::usb: return "Usb";
        case HidBusType::bluetooth: return "Bluetooth";
        case HidBusType::i2c: return "I2c";
        case HidBusType::spi: return "Spi";
        // unknown breaks to the shared fallback, so it prints the same "Unknown" as an
        // out-of-range value.
        case HidBusType::unknown: break;
    }
    return "Unknown";
}

}  // namespace vk::platform
