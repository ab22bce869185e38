/*
 * Restores, clamps and saves the main window's normal frame as a logical size plus its position
 * within a monitor's work area. initialize_main_window_state loads the saved file into a managed
 * MainWindowGeometryState, places the window from it, lets the window-state plug-in restore the
 * maximized flag and then installs event tracking. prepare_window_from_cached_geometry and
 * reconcile_live_window_geometry both resolve a geometry against a target monitor, apply the
 * resulting physical bounds and minimum, and record the clamped result back into the shared cache.
 * Both hold the shared `adjusting` flag while they run. persist_main_window_geometry refreshes the
 * cache from the live frame when it can, then writes the cache atomically to disk.
 */
#include "main_window/main_window.hpp"

#include "base/log/log.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vk::main_window {

namespace {

// Wraps one of the fixed error texts as the first link of a new error chain.
std::unexpected<ContextError> failure(std::string_view text) { return std::unexpected(ContextError(std::string(text))); }

// The shell's errors enter the chain by their text.
template <class T>
GeometryResult<T> lift(Result<T> r) {
    // A shell failure is turned into a chain link; a void result maps to an empty success and any
    // other value is moved out, so callers can unwrap it with VK_TRY.
    if (!r) return std::unexpected(ContextError::from(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Null until initialize_main_window_state has registered the state, so every caller checks it
// before use.
std::shared_ptr<MainWindowGeometryState> state_of(const shell::App& app) {
    return app.state<MainWindowGeometryState>();
}

// Holds `adjusting` for one placement or reconciliation; clears it on every path.
class AdjustingScope {
public:
    // exchange returns the previous value, so only the scope that flipped the flag from false to
    // true counts as entered. A nested scope that finds it already set leaves it for the outer
    // scope to clear.
    explicit AdjustingScope(MainWindowGeometryState& state)
        : m_state(state), m_entered(!state.adjusting.exchange(true, std::memory_order_acq_rel)) {}
    ~AdjustingScope() {
        if (m_entered) m_state.adjusting.store(false, std::memory_order_release);
    }
    AdjustingScope(const AdjustingScope&) = delete;
    AdjustingScope& operator=(const AdjustingScope&) = delete;
    // False when another placement or reconciliation was already running.
    [[nodiscard]] bool entered() const { return m_entered; }

private:
    MainWindowGeometryState& m_state;
    bool m_entered;
};

// Returns a copy, so the lock is released before any window call is made. A failed lock, such as a
// poisoned one, becomes an error rather than an empty cache.
GeometryResult<std::optional<PersistedGeometry>> copy_cache(MainWindowGeometryState& state) {
    auto guard = sync::safe_lock(state.cached);
    if (!guard) return std::unexpected(ContextError::from(guard.error()));
    return **guard;
}

// Converts a physical minimum to logical units by dividing by the scale; for example, 1000×600
// pixels at scale 2 gives 500×300.
std::optional<shell::LogicalSize> logical_min(const PhysicalMinimum& physical, double scale) {
    return shell::LogicalSize{static_cast<double>(physical.width) / scale,
                              static_cast<double>(physical.height) / scale};
}

// The current monitor is used when it yields usable geometry; otherwise the primary one is used.
// The result is empty when neither does.
GeometryResult<std::optional<MonitorGeometry>> current_or_primary(const shell::Window& window) {
    auto current = VK_TRY(lift(window.current_monitor()));
    if (auto m = monitor_geometry(current)) return m;
    auto primary = VK_TRY(lift(window.primary_monitor()));
    return monitor_geometry(primary);
}

// True when the window is maximized, minimized or full screen: its frame is
// then not the geometry to remember.
GeometryResult<bool> in_special_state(const shell::Window& window) {
    if (VK_TRY(lift(window.is_maximized()))) return true;
    if (VK_TRY(lift(window.is_minimized()))) return true;
    return lift(window.is_fullscreen());
}

// Reads the live bounds and turns them into a persisted geometry relative to the target monitor;
// bounds that cannot be captured give ERR_CURRENT_INVALID.
GeometryResult<PersistedGeometry> capture_current(const shell::Window& window, const MonitorGeometry& target) {
    const WindowBounds bounds = VK_TRY(current_bounds(window));
    auto captured = capture_geometry(bounds, target);
    if (!captured) return failure(ERR_CURRENT_INVALID);
    return *captured;
}

// The parent folder is needed only for the error texts. The file is written through a temporary
// file with the ".tmp" prefix, owner-only mode 0600, and creates its folder if it is missing.
GeometryResult<void> write_geometry_file(const fs::Path& path, const PersistedGeometry& geometry) {
    const auto folder = fs::parent_directory(path);
    if (!folder) return failure(ERR_PATH_NO_PARENT);
    fs::AtomicWriteOptions options;
    options.temp_prefix = ".tmp";
    options.random_chars = 6;
    options.mode = 0600;
    options.create_parent = true;
    auto written = fs::atomic_write(path, geometry_to_json(geometry), options);
    if (written) return {};
    const fs::Error& e = written.error();
    ContextError chained(e.text);
    // The failing step decides which path the context names: the folder, the temporary file, or
    // (for any later step) the final file being replaced.
    if (e.step == "create_parent") return std::unexpected(std::move(chained).context("create " + folder->string()));
    if (e.step == "create_temp")
        return std::unexpected(std::move(chained).context("create temporary file in " + folder->string()));
    return std::unexpected(std::move(chained).context("replace " + path.string()));
}

// A missing file is no geometry; a file of another version or with an unusable
// size is dropped without a word.
GeometryResult<std::optional<PersistedGeometry>> load_geometry_file(const shell::App& app) {
    const fs::Path path = VK_TRY(geometry_path(app));
    // The read is capped at GEOMETRY_FILE_MAX_BYTES, so an oversized file comes back as an error
    // rather than being loaded whole.
    auto text = fs::read_regular_file(path, GEOMETRY_FILE_MAX_BYTES);
    if (!text) {
        if (text.error().is(fs::ErrorKind::not_found)) return std::optional<PersistedGeometry>{};
        return std::unexpected(ContextError(text.error().text).context("read " + path.string()));
    }
    auto parsed = geometry_from_json(*text);
    // Unlike an invalid geometry, text that does not parse is reported as an error and then logged
    // by the caller.
    if (!parsed) return std::unexpected(ContextError(parsed.error().text).context("parse " + path.string()));
    if (!parsed->is_valid()) return std::optional<PersistedGeometry>{};
    return std::optional<PersistedGeometry>(std::move(*parsed));
}

}  // namespace

GeometryResult<fs::Path> geometry_path(const shell::App& app) {
    const fs::Path& folder = app.app_config_dir();
    // An empty configuration folder means no path can be built, so loading and saving both fail
    // through this error.
    if (folder.empty()) return failure(ERR_CONFIG_DIR_UNAVAILABLE);
    return folder / GEOMETRY_FILE_NAME;
}

GeometryResult<WindowBounds> current_bounds(const shell::Window& window) {
    // Position and size are both taken in physical pixels, the unit that placements are compared
    // and applied in.
    const auto position = VK_TRY(lift(window.outer_position()));
    const auto size = VK_TRY(lift(window.inner_size()));
    return WindowBounds{position.x, position.y, size.width, size.height};
}

GeometryResult<void> apply_dynamic_minimum(shell::Window& window, const MonitorGeometry& monitor) {
    const auto minimum = physical_minimum(monitor);
    // physical_minimum gives nothing for an unusable monitor, and that case is reported as an
    // invalid target.
    if (!minimum) return failure(ERR_TARGET_MONITOR_INVALID);
    return lift(window.set_min_size(logical_min(*minimum, monitor.scale_factor)));
}

GeometryResult<void> apply_bounds_if_changed(shell::Window& window, const ResolvedPlacement& placement,
                                             double scale_factor) {
    const WindowBounds now = VK_TRY(current_bounds(window));
    // Skipping identical bounds keeps a placement from issuing calls, and so from causing
    // Moved/Resized events, when nothing would change.
    if (now == WindowBounds{placement.x, placement.y, placement.width, placement.height}) return {};
    // The position first, so that the logical size is taken on the target
    // monitor's scale; then again, because the resize may have moved the origin.
    const shell::PhysicalPosition position{placement.x, placement.y};
    VK_TRY(lift(window.set_position(position)));
    // The physical size is divided by the target scale; for example, a 2000×1200 placement at
    // scale 2 is set as 1000×600 logical.
    VK_TRY(lift(window.set_size(shell::LogicalSize{static_cast<double>(placement.width) / scale_factor,
                                                   static_cast<double>(placement.height) / scale_factor})));
    return lift(window.set_position(position));
}

GeometryResult<void> apply_placement(shell::Window& window, const ResolvedPlacement& placement, double scale_factor) {
    // The old minimum is cleared first so that a minimum left from another monitor cannot stop the
    // window from shrinking to the placement.
    VK_TRY(lift(window.set_min_size(std::nullopt)));
    auto bounds = apply_bounds_if_changed(window, placement, scale_factor);
    auto minimum = lift(window.set_min_size(
        logical_min(PhysicalMinimum{placement.min_width, placement.min_height}, scale_factor)));
    // Both steps run, and a bounds failure is reported ahead of a minimum failure.
    if (!bounds) return bounds;
    return minimum;
}

GeometryResult<PersistedGeometry> geometry_for_placement(const ResolvedPlacement& placement,
                                                         const MonitorGeometry& monitor) {
    // Captures what was actually applied (clamped and rounded), not the geometry that was asked
    // for, so the cache matches the window.
    auto g = capture_geometry(WindowBounds{placement.x, placement.y, placement.width, placement.height}, monitor);
    if (!g || !g->is_valid()) return failure(ERR_RESOLVED_INVALID);
    return *g;
}

// Replaces the cached geometry under its lock; fails when the state is not registered or the lock
// cannot be taken.
GeometryResult<void> update_cached_geometry(const shell::App& app, const PersistedGeometry& geometry) {
    auto state = state_of(app);
    if (!state) return failure(ERR_STATE_UNAVAILABLE);
    auto guard = sync::safe_lock(state->cached);
    if (!guard) return std::unexpected(ContextError::from(guard.error()));
    **guard = geometry;
    return {};
}

// Places the window from the cached geometry, or from its own bounds when nothing valid is cached,
// and then records the placement in the cache.
GeometryResult<void> prepare_window_from_cached_geometry(shell::Window& window) {
    auto state = state_of(window.app());
    if (!state) return failure(ERR_STATE_UNAVAILABLE);
    AdjustingScope scope(*state);
    // Another placement or reconciliation is running, so this call succeeds without touching the
    // window.
    if (!scope.entered()) return {};

    const std::optional<PersistedGeometry> cached = VK_TRY(copy_cache(*state));

    const auto current = VK_TRY(lift(window.current_monitor()));
    const auto primary = VK_TRY(lift(window.primary_monitor()));
    const auto listed = VK_TRY(lift(window.available_monitors()));
    std::vector<MonitorGeometry> available;
    for (const auto& m : listed)
        if (auto g = monitor_geometry(m)) available.push_back(std::move(*g));
    const auto target = choose_target_monitor(cached, monitor_geometry(current), monitor_geometry(primary), available);
    // With no usable monitor, only the minimum is cleared; the bounds and the cache stay as they
    // were.
    if (!target) return lift(window.set_min_size(std::nullopt));

    const bool maximized = VK_TRY(lift(window.is_maximized()));
    const bool visible = VK_TRY(lift(window.is_visible()));
    // A visible zoomed window keeps its frame, and only the minimum for the target monitor is set.
    if (maximized && visible) return apply_dynamic_minimum(window, *target);
    // A hidden maximized window gets its normal frame underneath, so that
    // leaving the zoom later lands on the remembered bounds.
    const bool rezoom = maximized;
    if (rezoom) VK_TRY(lift(window.unmaximize()));

    // The placement runs in a lambda so that the window is maximized again even when the placement
    // fails partway.
    auto placed = [&]() -> GeometryResult<ResolvedPlacement> {
        PersistedGeometry geometry;
        if (cached && cached->is_valid()) {
            geometry = *cached;
        } else {
            geometry = VK_TRY(capture_current(window, *target));
        }
        auto placement = resolve_geometry(geometry, *target);
        if (!placement) return failure(ERR_TARGET_MONITOR_INVALID);
        VK_TRY(apply_placement(window, *placement, target->scale_factor));
        return *placement;
    }();

    // A default result counts as success, so it stands for "no rezoom" when the window was not
    // maximized.
    GeometryResult<void> rezoomed;
    if (rezoom) rezoomed = lift(window.maximize());

    // A placement failure is reported first, then a cache failure; a rezoom failure is returned
    // only when everything else succeeded.
    if (!placed) return std::unexpected(std::move(placed).error());
    auto recorded = geometry_for_placement(*placed, *target);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    VK_TRY(update_cached_geometry(window.app(), *recorded));
    return rezoomed;
}

// Keeps the live frame inside its monitor after a move or resize and stores the clamped result in
// the cache.
GeometryResult<void> reconcile_live_window_geometry(shell::Window& window, LiveChange change) {
    auto state = state_of(window.app());
    if (!state) return failure(ERR_STATE_UNAVAILABLE);
    AdjustingScope scope(*state);
    if (!scope.entered()) return {};

    const auto target = VK_TRY(current_or_primary(window));
    // With no current or primary monitor geometry, only the minimum is cleared.
    if (!target) return lift(window.set_min_size(std::nullopt));
    VK_TRY(apply_dynamic_minimum(window, *target));
    // The minimum is still refreshed for maximized, minimized or full-screen windows, but their
    // frame is neither clamped nor cached.
    if (VK_TRY(in_special_state(window))) return {};

    PersistedGeometry geometry = VK_TRY(capture_current(window, *target));
    if (change == LiveChange::moved) {
        // A move changes only where the window is, not how big it is.
        const auto cached = VK_TRY(copy_cache(*state));
        if (cached && cached->is_valid()) {
            geometry.logical_width = cached->logical_width;
            geometry.logical_height = cached->logical_height;
        }
    }
    const auto placement = resolve_geometry(geometry, *target);
    if (!placement) return failure(ERR_TARGET_MONITOR_INVALID);
    // Any Moved/Resized events this causes that arrive while the scope is held are ignored. Those
    // that arrive later find bounds equal to the placement and apply nothing.
    VK_TRY(apply_bounds_if_changed(window, *placement, target->scale_factor));
    const PersistedGeometry recorded = VK_TRY(geometry_for_placement(*placement, *target));
    return update_cached_geometry(window.app(), recorded);
}

void install_geometry_tracking(shell::Window& window) {
    // Only resize and move events trigger a reconciliation; failures are logged and the handler
    // returns.
    window.on_window_event([](shell::Window& w, shell::WindowEvent& event) {
        GeometryResult<void> r;
        switch (event.kind) {
            case shell::WindowEventKind::resized: r = reconcile_live_window_geometry(w, LiveChange::resized); break;
            case shell::WindowEventKind::moved: r = reconcile_live_window_geometry(w, LiveChange::moved); break;
            default: return;
        }
        if (!r) VK_LOG_WARN("{}{}", LOG_LIVE_FAILED, r.error().chain_text());
    });
}

void initialize_main_window_state(shell::App& app) {
    std::optional<PersistedGeometry> loaded;
    // A load failure is logged and leaves nothing loaded, so the window is then placed from its
    // own bounds.
    if (auto r = load_geometry_file(app)) {
        loaded = std::move(*r);
    } else {
        VK_LOG_WARN("{}{}", LOG_LOAD_FAILED, r.error().chain_text());
    }
    // If the state is already registered, the earlier state and its cache are kept, and the newly
    // loaded geometry is discarded.
    if (!app.manage(std::make_shared<MainWindowGeometryState>(std::move(loaded)))) {
        VK_LOG_WARN("{}", LOG_ALREADY_INITIALIZED);
    }

    auto window = app.get_window(MAIN_WINDOW_LABEL);
    if (!window) {
        VK_LOG_WARN("{}", LOG_INIT_NO_WINDOW);
        return;
    }
    // The normal frame is placed before the plug-in restores the maximized flag, so the zoom sits
    // on top of the placed frame.
    if (auto r = prepare_window_from_cached_geometry(*window); !r)
        VK_LOG_WARN("{}{}", LOG_RESTORE_FAILED, r.error().chain_text());

    if (shell::WindowStatePlugin* plugin = app.window_state()) {
        if (auto r = plugin->restore(*window, static_cast<unsigned>(shell::StateFlag::maximized)); !r)
            VK_LOG_WARN("{}{}", LOG_MAXIMIZED_RESTORE_FAILED, r.error().text);
    } else {
        VK_LOG_WARN("{}{}", LOG_MAXIMIZED_RESTORE_FAILED, "window-state plug-in is not registered");
    }
    // Tracking is installed last, after the initial placement and the maximized restore.
    install_geometry_tracking(*window);
}

void prepare_main_window_for_show(shell::App& app) {
    auto window = app.get_window(MAIN_WINDOW_LABEL);
    if (!window) {
        VK_LOG_WARN("{}", LOG_SHOW_NO_WINDOW);
        return;
    }
    if (auto r = prepare_window_from_cached_geometry(*window); !r)
        VK_LOG_WARN("{}{}", LOG_SHOW_FAILED, r.error().chain_text());
}

// The cache is written even when the window is gone; only a missing state skips the save entirely.
void persist_main_window_geometry(shell::App& app) {
    auto state = state_of(app);
    if (!state) return;

    if (auto window = app.get_window(MAIN_WINDOW_LABEL)) {
        auto captured = [&]() -> GeometryResult<void> {
            // A zoomed or minimized frame is not captured, so the last normal geometry in the
            // cache is what gets saved.
            if (VK_TRY(in_special_state(*window))) return {};
            const auto target = VK_TRY(current_or_primary(*window));
            if (!target) return {};
            const PersistedGeometry g = VK_TRY(capture_current(*window, *target));
            return update_cached_geometry(app, g);
        }();
        if (!captured) VK_LOG_WARN("{}{}", LOG_CAPTURE_BEFORE_SAVE_FAILED, captured.error().chain_text());
    }

    auto cached = copy_cache(*state);
    if (!cached) {
        VK_LOG_WARN("{}{}", LOG_CACHE_READ_FAILED, cached.error().chain_text());
        return;
    }
    // Nothing has been cached, so no file is written and any earlier file stays.
    if (!*cached) return;
    auto written = [&]() -> GeometryResult<void> {
        const fs::Path path = VK_TRY(geometry_path(app));
        return write_geometry_file(path, **cached);
    }();
    if (!written) VK_LOG_WARN("{}{}", LOG_SAVE_FAILED, written.error().chain_text());
}

// Used as the plug-in's window filter, so only the window with the main label has its maximized
// flag saved and restored.
bool should_track_window(std::string_view label) { return label == MAIN_WINDOW_LABEL; }

shell::WindowStatePluginSpec window_state_plugin() {
    shell::WindowStatePluginSpec spec;
    spec.config.filename = std::string(MAXIMIZED_STATE_FILE_NAME);
    spec.config.flags = static_cast<unsigned>(shell::StateFlag::maximized);
    spec.config.filter = [](std::string_view label) { return should_track_window(label); };
    // initialize_main_window_state calls restore itself after placing the window, so the plug-in
    // must not restore on window creation.
    spec.config.restore_on_create = false;
    return spec;
}

}  // namespace vk::main_window
