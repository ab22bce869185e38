// The window registry: state, geometry in physical pixels, and the events that
// changes cause.
#include "base/log/log.hpp"
#include "platform/platform.hpp"
#include "shell/app_impl.hpp"

#include <cmath>

namespace vk::shell {

namespace {

// Rounds logical*scale to whole pixels: 800 at scale 1.5 gives 1200. Anything below 1, including
// 0.2 at scale 2 (which rounds to 0) and NaN, becomes 1. Results are capped at one billion so they
// fit 32 bits.
std::uint32_t to_physical(double logical, double scale) {
    const double v = std::round(logical * scale);
    if (!(v >= 1.0)) return 1;
    if (v > 1e9) return 1'000'000'000u;
    return static_cast<std::uint32_t>(v);
}

// Works in 64 bits, because position plus size can exceed the 32-bit range. Frames that touch or
// are apart give an area of 0.
std::int64_t overlap(const PhysicalRect& a, const PhysicalRect& b) {
    const std::int64_t left = std::max<std::int64_t>(a.position.x, b.position.x);
    const std::int64_t top = std::max<std::int64_t>(a.position.y, b.position.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.position.x} + a.size.width,
                                                      std::int64_t{b.position.x} + b.size.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.position.y} + a.size.height,
                                                       std::int64_t{b.position.y} + b.size.height);
    if (right <= left || bottom <= top) return 0;
    return (right - left) * (bottom - top);
}

// Scale of the monitor under the frame, else the primary's, else the last known.
double scale_for(const PhysicalRect& frame, const MonitorSnapshot* snapshot, double fallback) {
    // A null snapshot means the monitors could not be read, so the last known scale is used.
    if (snapshot == nullptr) return fallback;
    if (auto m = monitor_for(frame, snapshot->monitors)) return m->scale_factor;
    if (snapshot->primary) return snapshot->primary->scale_factor;
    return fallback;
}

// Collects the events an operation causes while the registry lock is held, so they can be
// delivered after it is released. flags_changed records that the zoomed state changed.
struct Changes {
    std::vector<WindowEvent> events;
    bool flags_changed = false;

    void moved(PhysicalPosition p) {
        WindowEvent e;
        e.kind = WindowEventKind::moved;
        e.position = p;
        events.push_back(e);
    }
    void resized(PhysicalSize s) {
        WindowEvent e;
        e.kind = WindowEventKind::resized;
        e.size = s;
        events.push_back(e);
    }
    void focused(bool f) {
        WindowEvent e;
        e.kind = WindowEventKind::focused;
        e.focused = f;
        events.push_back(e);
    }
};

// Emits moved and resized only for the parts that differ, so one call can emit neither, one or
// both.
void set_frame(WindowState& w, const PhysicalRect& frame, Changes& changes) {
    const PhysicalRect old = w.frame;
    w.frame = frame;
    if (old.position != frame.position) changes.moved(frame.position);
    if (old.size != frame.size) changes.resized(frame.size);
}

void lose_focus(WindowState& w, Changes& changes) {
    // A window that was not focused emits no event, so repeated hides or minimizes do not repeat
    // focus-lost events.
    if (!w.focused) return;
    w.focused = false;
    changes.focused(false);
}

// Frame changes by hand end the zoomed state.
void leave_zoom(WindowState& w, Changes& changes) {
    // Flags a change only if the window really was maximized. The saved restore frame is dropped
    // too, so a later unmaximize will not jump back to an old frame.
    if (w.maximized) changes.flags_changed = true;
    w.maximized = false;
    w.restore_frame.reset();
}

// Raises each dimension to the minimum converted at scale: a minimum of 400 logical at scale 2 is
// 800 physical. A window with no minimum is returned unchanged.
PhysicalSize clamp_to_min(PhysicalSize size, const WindowState& w, double scale) {
    if (!w.min_size) return size;
    size.width = std::max(size.width, to_physical(w.min_size->width, scale));
    size.height = std::max(size.height, to_physical(w.min_size->height, scale));
    return size;
}

// Runs `op` on the window under the registry lock after the fault check, then
// delivers the events and state changes it produced. `snapshot` carries the
// monitors taken before the lock for operations that need them.
template <class T, class F>
Result<T> window_op(App::Impl& a, std::string_view operation, const std::string& label, F&& op) {
    // A failing check returns before the lock is taken, so the window is neither looked up nor
    // changed.
    VK_TRY(a.check(operation, label));
    Changes changes;
    // The lock is scoped to this lambda, so it is released before any event is posted or a flags
    // change is reported.
    Result<T> result = [&]() -> Result<T> {
        std::lock_guard lock(a.mutex);
        auto it = a.windows.find(label);
        if (it == a.windows.end()) return fail(window_not_found(label));
        return op(it->second, changes);
    }();
    // Events are posted in the order they were recorded, including any recorded before op returned
    // an error.
    for (auto& event : changes.events) a.post_window_event(label, event);
    if (changes.flags_changed) a.window_flags_changed(label);
    return result;
}

std::optional<MonitorSnapshot> monitors_or_none() {
    auto snapshot = take_monitors();
    if (!snapshot) return std::nullopt;
    return std::move(*snapshot);
}

}  // namespace

// Prefers the monitor that contains the frame's centre: a frame at (100,100) of size 800×600 has
// its centre at (500,400). Otherwise it takes the monitor with the largest overlap, keeping the
// earlier one on a tie, and returns nullopt when nothing overlaps.
std::optional<Monitor> monitor_for(const PhysicalRect& frame, const std::vector<Monitor>& monitors) {
    const PhysicalPosition centre{
        static_cast<std::int32_t>(std::int64_t{frame.position.x} + frame.size.width / 2),
        static_cast<std::int32_t>(std::int64_t{frame.position.y} + frame.size.height / 2)};
    for (const auto& m : monitors)
        if (m.frame.contains(centre)) return m;
    std::optional<Monitor> best;
    std::int64_t best_area = 0;
    for (const auto& m : monitors) {
        if (auto area = overlap(frame, m.frame); area > best_area) {
            best_area = area;
            best = m;
        }
    }
    return best;
}

namespace {

struct Placement {
    std::optional<Monitor> primary;
    double scale = 1.0;
};

// Uses the primary monitor, or else the first listed one. With no monitors the scale stays 1.0 and
// there is no origin.
Placement primary_placement() {
    Placement p;
    if (auto snapshot = monitors_or_none()) {
        p.primary = snapshot->primary ? snapshot->primary
                                      : (snapshot->monitors.empty() ? std::nullopt
                                                                    : std::optional(snapshot->monitors.front()));
    }
    if (p.primary) p.scale = p.primary->scale_factor;
    return p;
}

WindowState window_state_on(App::Impl& a, const WindowConfig& config, const Placement& placement, bool may_take_focus) {
    const auto& primary = placement.primary;
    const double scale = placement.scale;
    WindowState w;
    w.config = config;
    // Every state made here gets a new instance number from the shared counter.
    w.instance = a.next_window_instance++;
    w.min_size = config.min_size;
    w.frame.size = {to_physical(config.size.width, scale), to_physical(config.size.height, scale)};
    w.frame.size = clamp_to_min(w.frame.size, w, scale);
    // An explicit position is in logical units relative to the chosen monitor's origin, or to
    // (0,0) when there is none.
    if (config.position) {
        const PhysicalPosition origin = primary ? primary->frame.position : PhysicalPosition{};
        w.frame.position = {origin.x + static_cast<std::int32_t>(std::lround(config.position->first * scale)),
                            origin.y + static_cast<std::int32_t>(std::lround(config.position->second * scale))};
    } else if (primary) {
        const auto& area = primary->work_area;
        w.frame.position = {
            static_cast<std::int32_t>(area.position.x + (std::int64_t{area.size.width} - w.frame.size.width) / 2),
            static_cast<std::int32_t>(area.position.y + (std::int64_t{area.size.height} - w.frame.size.height) / 2)};
    }
    w.visible = config.visible;
    // A window starts focused only if it is visible, asked for focus, and the caller allows it.
    w.focused = config.visible && config.focused && may_take_focus;
    return w;
}

}  // namespace

WindowState make_window_state(App::Impl& a, const WindowConfig& config, bool may_take_focus) {
    // Reads the monitors afresh on each call.
    return window_state_on(a, config, primary_placement(), may_take_focus);
}

void create_windows(App::Impl& a) {
    // Reads the monitors once, before the lock, and uses the result for every configured window.
    const Placement placement = primary_placement();
    bool focus_taken = false;
    std::lock_guard lock(a.mutex);
    for (const auto& config : a.context.windows) {
        WindowState w = window_state_on(a, config, placement, !focus_taken);
        // After the first window that ends up focused, later windows may not take focus, so at
        // most one starts focused.
        focus_taken = focus_taken || w.focused;
        a.windows.emplace(config.label, std::move(w));
    }
}

// ---------------------------------------------------------------- Window

Result<void> Window::show() {
    return window_op<void>(m_app->impl(), "window.show", m_label, [](WindowState& w, Changes&) -> Result<void> {
        // Showing a window emits no event and does not give it focus.
        w.visible = true;
        return {};
    });
}

Result<void> Window::hide() {
    return window_op<void>(m_app->impl(), "window.hide", m_label, [](WindowState& w, Changes& c) -> Result<void> {
        w.visible = false;
        lose_focus(w, c);
        return {};
    });
}

Result<void> Window::minimize() {
    // Minimizing also drops focus, with an event if the window had it.
    return window_op<void>(m_app->impl(), "window.minimize", m_label, [](WindowState& w, Changes& c) -> Result<void> {
        w.minimized = true;
        lose_focus(w, c);
        return {};
    });
}

Result<void> Window::unminimize() {
    // Unminimizing does not restore focus.
    return window_op<void>(m_app->impl(), "window.unminimize", m_label, [](WindowState& w, Changes&) -> Result<void> {
        w.minimized = false;
        return {};
    });
}

Result<void> Window::maximize() {
    // The monitors are read before the registry lock is taken.
    auto snapshot = monitors_or_none();
    return window_op<void>(m_app->impl(), "window.maximize", m_label, [&](WindowState& w, Changes& c) -> Result<void> {
        // Already maximized is a no-op, so the saved restore frame is not overwritten.
        if (w.maximized) return {};
        std::optional<Monitor> target;
        // Targets the monitor under the frame, or the primary one.
        if (snapshot) target = monitor_for(w.frame, snapshot->monitors);
        if (!target && snapshot) target = snapshot->primary;
        // In fullscreen the frame is the monitor's, and restore_frame already holds the frame from
        // before fullscreen, so it is kept.
        if (!w.fullscreen) w.restore_frame = w.frame;
        // While fullscreen, or with no monitor known, only the flag is set. Leaving fullscreen
        // later applies the work area.
        if (target && !w.fullscreen) set_frame(w, target->work_area, c);
        w.maximized = true;
        c.flags_changed = true;
        return {};
    });
}

Result<void> Window::unmaximize() {
    return window_op<void>(m_app->impl(), "window.unmaximize", m_label, [](WindowState& w, Changes& c) -> Result<void> {
        if (!w.maximized) return {};
        w.maximized = false;
        c.flags_changed = true;
        // In fullscreen the frame stays and restore_frame is kept for leaving fullscreen.
        if (!w.fullscreen && w.restore_frame) {
            set_frame(w, *w.restore_frame, c);
            w.restore_frame.reset();
        }
        return {};
    });
}

Result<void> Window::set_fullscreen(bool fullscreen) {
    auto snapshot = monitors_or_none();
    return window_op<void>(m_app->impl(), "window.set_fullscreen", m_label,
                           [&](WindowState& w, Changes& c) -> Result<void> {
                               if (w.fullscreen == fullscreen) return {};
                               if (fullscreen) {
                                   std::optional<Monitor> target;
                                   if (snapshot) target = monitor_for(w.frame, snapshot->monitors);
                                   if (!target && snapshot) target = snapshot->primary;
                                   // A maximized window already has its pre-maximize frame saved,
                                   // and that frame is kept.
                                   if (!w.maximized) w.restore_frame = w.frame;
                                   w.fullscreen = true;
                                   // Fullscreen covers the monitor's whole frame, not its work
                                   // area.
                                   if (target) set_frame(w, target->frame, c);
                               } else {
                                   w.fullscreen = false;
                                   std::optional<Monitor> target;
                                   // On leaving fullscreen, a maximized window returns to the work
                                   // area of the monitor it is on and keeps restore_frame.
                                   // Otherwise, or when no monitor is found, it goes back to the
                                   // saved frame.
                                   if (snapshot) target = monitor_for(w.frame, snapshot->monitors);
                                   if (w.maximized && target) {
                                       set_frame(w, target->work_area, c);
                                   } else if (w.restore_frame) {
                                       set_frame(w, *w.restore_frame, c);
                                       w.restore_frame.reset();
                                   }
                               }
                               return {};
                           });
}

Result<void> Window::set_focus() {
    // Does not use window_op, because it changes other windows as well.
    auto& a = m_app->impl();
    VK_TRY(a.check("window.set_focus", m_label));
    std::vector<std::pair<std::string, WindowEvent>> events;
    {
        std::lock_guard lock(a.mutex);
        auto it = a.windows.find(m_label);
        if (it == a.windows.end()) return fail(window_not_found(m_label));
        // Focusing an already focused window does nothing. Otherwise each other focused window
        // loses focus with an event before this one gains it, so only one stays focused.
        if (!it->second.focused) {
            for (auto& [label, other] : a.windows) {
                if (label == m_label || !other.focused) continue;
                other.focused = false;
                WindowEvent e;
                e.kind = WindowEventKind::focused;
                e.focused = false;
                events.emplace_back(label, e);
            }
            it->second.focused = true;
            WindowEvent e;
            e.kind = WindowEventKind::focused;
            e.focused = true;
            events.emplace_back(m_label, e);
        }
    }
    // Events for every affected window are posted after the lock is released.
    for (auto& [label, event] : events) a.post_window_event(label, event);
    return {};
}

Result<void> Window::set_position(PhysicalPosition position) {
    return window_op<void>(m_app->impl(), "window.set_position", m_label,
                           [&](WindowState& w, Changes& c) -> Result<void> {
                               // Moving to the current position changes nothing and keeps the
                               // zoomed state.
                               if (w.frame.position == position) return {};
                               leave_zoom(w, c);
                               set_frame(w, PhysicalRect{position, w.frame.size}, c);
                               return {};
                           });
}

Result<void> Window::set_size(LogicalSize size) {
    // !(x > 0) also catches NaN, and isfinite catches infinity.
    if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) || !std::isfinite(size.height))
        return fail(std::string(ERR_INVALID), "window size must be finite and positive");
    auto snapshot = monitors_or_none();
    return window_op<void>(m_app->impl(), "window.set_size", m_label, [&](WindowState& w, Changes& c) -> Result<void> {
        // Scale comes from the monitor under the current frame, or 1.0 when monitors are unknown.
        const double scale = scale_for(w.frame, snapshot ? &*snapshot : nullptr, 1.0);
        PhysicalSize physical{to_physical(size.width, scale), to_physical(size.height, scale)};
        physical = clamp_to_min(physical, w, scale);
        // If the clamped size equals the current one, nothing happens and the zoomed state stays.
        if (physical == w.frame.size) return {};
        leave_zoom(w, c);
        set_frame(w, PhysicalRect{w.frame.position, physical}, c);
        return {};
    });
}

Result<void> Window::set_physical_size(PhysicalSize size) {
    // Only zero is refused. The logical minimum, converted at the current scale, still applies.
    if (size.width == 0 || size.height == 0) return fail(std::string(ERR_INVALID), "window size must be positive");
    auto snapshot = monitors_or_none();
    return window_op<void>(m_app->impl(), "window.set_physical_size", m_label,
                           [&](WindowState& w, Changes& c) -> Result<void> {
                               const double scale = scale_for(w.frame, snapshot ? &*snapshot : nullptr, 1.0);
                               const PhysicalSize physical = clamp_to_min(size, w, scale);
                               if (physical == w.frame.size) return {};
                               leave_zoom(w, c);
                               set_frame(w, PhysicalRect{w.frame.position, physical}, c);
                               return {};
                           });
}

Result<void> Window::set_min_size(std::optional<LogicalSize> size) {
    if (size && (!(size->width > 0) || !(size->height > 0) || !std::isfinite(size->width) || !std::isfinite(size->height)))
        return fail(std::string(ERR_INVALID), "minimum size must be finite and positive");
    auto snapshot = monitors_or_none();
    return window_op<void>(m_app->impl(), "window.set_min_size", m_label,
                           [&](WindowState& w, Changes& c) -> Result<void> {
                               // nullopt clears the minimum.
                               w.min_size = size;
                               const double scale = scale_for(w.frame, snapshot ? &*snapshot : nullptr, 1.0);
                               const PhysicalSize grown = clamp_to_min(w.frame.size, w, scale);
                               // Grows the frame only when it is below the new minimum. It never
                               // shrinks the frame and does not leave the zoomed state.
                               if (grown != w.frame.size) set_frame(w, PhysicalRect{w.frame.position, grown}, c);
                               return {};
                           });
}

Result<void> Window::set_ignore_cursor_events(bool ignore) {
    return window_op<void>(m_app->impl(), "window.set_ignore_cursor_events", m_label,
                           [&](WindowState& w, Changes&) -> Result<void> {
                               w.ignore_cursor_events = ignore;
                               return {};
                           });
}

Result<void> Window::close() {
    auto& a = m_app->impl();
    // The empty operation only runs the fault check and the label lookup. The window stays
    // registered, and the close request is left to listeners.
    VK_TRY(window_op<void>(a, "window.close", m_label, [](WindowState&, Changes&) -> Result<void> { return {}; }));
    WindowEvent event;
    event.kind = WindowEventKind::close_requested;
    a.post_window_event(m_label, event);
    return {};
}

Result<void> Window::destroy() {
    auto& a = m_app->impl();
    VK_TRY(window_op<void>(a, "window.destroy", m_label, [](WindowState&, Changes&) -> Result<void> { return {}; }));
    // A due rule here accepts the request but leaves the window registered, as
    // a window system that destroys later would.
    if (!a.check("window.destroy_deferred", m_label)) return {};
    a.destroy_window(m_label);
    return {};
}

// Generates const getters that each read one field under the lock. Their operation names have the
// form "window.<name>", so checks can target each getter separately.
#define VK_SHELL_GETTER(type, name, expr)                                                                 \
    Result<type> Window::name() const {                                                                   \
        return window_op<type>(m_app->impl(), "window." #name, m_label,                                   \
                               [](WindowState& w, Changes&) -> Result<type> { return expr; });            \
    }

VK_SHELL_GETTER(bool, is_visible, w.visible)
VK_SHELL_GETTER(bool, is_minimized, w.minimized)
VK_SHELL_GETTER(bool, is_maximized, w.maximized)
VK_SHELL_GETTER(bool, is_fullscreen, w.fullscreen)
VK_SHELL_GETTER(bool, is_focused, w.focused)
VK_SHELL_GETTER(bool, is_ignoring_cursor_events, w.ignore_cursor_events)
VK_SHELL_GETTER(PhysicalPosition, outer_position, w.frame.position)
VK_SHELL_GETTER(PhysicalSize, inner_size, w.frame.size)
VK_SHELL_GETTER(std::optional<LogicalSize>, min_size, w.min_size)
#undef VK_SHELL_GETTER

Result<double> Window::scale_factor() const {
    // Falls back to 1.0 when monitors cannot be read.
    auto snapshot = monitors_or_none();
    return window_op<double>(m_app->impl(), "window.scale_factor", m_label,
                             [&](WindowState& w, Changes&) -> Result<double> {
                                 return scale_for(w.frame, snapshot ? &*snapshot : nullptr, 1.0);
                             });
}

Result<std::optional<Monitor>> Window::current_monitor() const {
    auto& a = m_app->impl();
    // Unlike the scale and the zoom operations, a failed monitor read here is returned as an
    // error.
    VK_TRY(a.check("monitor.current", m_label));
    auto snapshot = VK_TRY(take_monitors());
    // The lock is taken only after the monitors are read.
    std::lock_guard lock(a.mutex);
    auto it = a.windows.find(m_label);
    if (it == a.windows.end()) return fail(window_not_found(m_label));
    return monitor_for(it->second.frame, snapshot.monitors);
}

// Delegates to the App, so these ignore this window's label.
Result<std::optional<Monitor>> Window::primary_monitor() const { return m_app->primary_monitor(); }
Result<std::vector<Monitor>> Window::available_monitors() const { return m_app->available_monitors(); }

std::uint64_t Window::on_window_event(WindowEventHandler handler) {
    auto& a = m_app->impl();
    std::lock_guard lock(a.mutex);
    auto it = a.windows.find(m_label);
    // An unknown window gets id 0 and the handler is dropped.
    if (it == a.windows.end()) return 0;
    // Ids come from one counter shared by all windows.
    const std::uint64_t id = a.next_listener_id++;
    it->second.listeners.emplace_back(id, std::move(handler));
    return id;
}

void Window::remove_window_event_handler(std::uint64_t id) {
    auto& a = m_app->impl();
    std::lock_guard lock(a.mutex);
    auto it = a.windows.find(m_label);
    if (it == a.windows.end()) return;
    // An unknown id or window is ignored.
    std::erase_if(it->second.listeners, [&](const auto& entry) { return entry.first == id; });
}

bool Window::page_connected() const {
    auto& a = m_app->impl();
    std::lock_guard lock(a.mutex);
    auto it = a.windows.find(m_label);
    // True only while the window exists and has a non-null connection.
    return it != a.windows.end() && it->second.connection != nullptr;
}

Result<std::shared_ptr<platform::NativeWindow>> Window::ns_window() {
    auto& a = m_app->impl();
    // A failing check gets this fixed message instead of the check's own error.
    if (!a.check("window.ns_window", m_label))
        return fail(std::string(ERR_INVALID), "the window's native handle is not an AppKit view");
    std::uint64_t instance = 0;
    {
        std::lock_guard lock(a.mutex);
        auto it = a.windows.find(m_label);
        if (it == a.windows.end()) return fail(window_not_found(m_label));
        // The instance is copied under the lock, and the native handle is built after the lock is
        // released.
        instance = it->second.instance;
    }
    return make_native_window(a, m_label, instance);
}

Result<void> Window::script_native_window(NativeWindowScript script) {
    auto& a = m_app->impl();
    std::lock_guard lock(a.mutex);
    auto it = a.windows.find(m_label);
    if (it == a.windows.end()) return fail(window_not_found(m_label));
    // Replaces any script set before.
    it->second.native.script = std::move(script);
    return {};
}

Result<void> Window::make_key_window() {
    return window_op<void>(m_app->impl(), "window.make_key", m_label, [](WindowState& w, Changes& c) -> Result<void> {
        // Marks only this window focused; the others keep their focus flags, unlike set_focus.
        if (w.focused) return {};
        w.focused = true;
        c.focused(true);
        return {};
    });
}

Result<void> Window::make_main_window() {
    return window_op<void>(m_app->impl(), "window.make_main", m_label, [](WindowState& w, Changes&) -> Result<void> {
        // Sets a flag only and posts no event.
        w.native.main = true;
        return {};
    });
}

// ---------------------------------------------------------------- App: windows and monitors

std::optional<Window> App::get_window(std::string_view label) {
    std::lock_guard lock(m_impl->mutex);
    // The returned handle holds just the label. Every later call looks the window up again and
    // fails with window not found once it is gone.
    if (!m_impl->windows.contains(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<std::string> out;
    for (const auto& [label, w] : m_impl->windows) out.push_back(label);
    return out;
}

// Returns the startup configurations; windows made with build_window are not among them.
std::vector<WindowConfig> App::window_configs() const { return m_impl->context.windows; }

Result<Window> App::build_window(WindowConfig config) {
    auto& a = *m_impl;
    VK_TRY(a.check("app.build_window", config.label));
    // The state, including the monitor read, is built before the lock. may_take_focus is false, so
    // a built window never starts focused.
    WindowState w = make_window_state(a, config, false);
    {
        std::lock_guard lock(a.mutex);
        // The duplicate check happens under the same lock as the insert, so two builders with one
        // label cannot both succeed.
        if (a.windows.contains(config.label))
            return fail(std::string(ERR_INVALID), "a window with this label exists: " + config.label);
        a.windows.emplace(config.label, std::move(w));
    }
    VK_LOG_INFO("shell window built label={}", config.label);
    return Window(*this, std::move(config.label));
}

Result<std::optional<Monitor>> App::primary_monitor() const {
    // Unlike the window operations, a failed monitor read here is returned as an error.
    VK_TRY(m_impl->check("monitor.primary"));
    auto snapshot = VK_TRY(take_monitors());
    return snapshot.primary;
}

Result<std::vector<Monitor>> App::available_monitors() const {
    VK_TRY(m_impl->check("monitor.available"));
    auto snapshot = VK_TRY(take_monitors());
    return snapshot.monitors;
}

}  // namespace vk::shell
