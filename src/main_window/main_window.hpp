#pragma once
// The main window's geometry on the live window: restored when the application
// starts and before every show, kept inside its monitor and above the minimum
// size while the user moves or resizes it, and written to
// "main-window-geometry-v1.json" (in the shell's per-application folder) when
// the window goes to the tray and when the application exits. The maximized
// flag is kept apart by the shell's window-state plug-in.
//
// Nothing here stops the application: the entry points log their failures at
// warning level and return. Window operations may be called from any thread;
// the tracking handler runs on the main thread. A placement or reconciliation
// that starts while another one runs does nothing (the `adjusting` flag), and
// so the Moved/Resized events a placement causes cannot feed back into it.

#include "base/fs/fs.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "error/context_error.hpp"
#include "main_window/geometry.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <optional>
#include <string_view>

namespace vk::main_window {

using shell::MAIN_WINDOW_LABEL;
inline constexpr std::string_view MAXIMIZED_STATE_FILE_NAME = "main-window-maximized-state.json";

// Error texts.
inline constexpr std::string_view ERR_STATE_UNAVAILABLE = "main window geometry state is unavailable";
inline constexpr std::string_view ERR_TARGET_MONITOR_INVALID = "target monitor geometry is invalid";
inline constexpr std::string_view ERR_RESOLVED_INVALID = "resolved main window geometry is invalid";
inline constexpr std::string_view ERR_CURRENT_INVALID = "current main window geometry is invalid";
inline constexpr std::string_view ERR_PATH_NO_PARENT = "main window geometry path has no parent";
inline constexpr std::string_view ERR_CONFIG_DIR_UNAVAILABLE = "application configuration folder is unavailable";

// Log lines (each followed by the error chain where one is logged).
inline constexpr std::string_view LOG_LOAD_FAILED = "Main window logical geometry load failed: ";
inline constexpr std::string_view LOG_ALREADY_INITIALIZED = "Main window geometry state was already initialized";
inline constexpr std::string_view LOG_INIT_NO_WINDOW = "Main window state initialization skipped: window not found";
inline constexpr std::string_view LOG_RESTORE_FAILED = "Main window logical geometry restore failed: ";
inline constexpr std::string_view LOG_MAXIMIZED_RESTORE_FAILED = "Main window maximized-state restore failed: ";
inline constexpr std::string_view LOG_SHOW_NO_WINDOW = "Main window show preparation skipped: window not found";
inline constexpr std::string_view LOG_SHOW_FAILED = "Main window show preparation failed: ";
inline constexpr std::string_view LOG_LIVE_FAILED = "Main window live geometry reconciliation failed: ";
inline constexpr std::string_view LOG_CAPTURE_BEFORE_SAVE_FAILED = "Main window geometry capture before save failed: ";
inline constexpr std::string_view LOG_CACHE_READ_FAILED = "Main window geometry cache read failed: ";
inline constexpr std::string_view LOG_SAVE_FAILED = "Main window logical geometry save failed: ";

using error::ContextError;
template <class T = void>
using GeometryResult = Result<T, ContextError>;

// Registered once with the shell's managed state by initialize_main_window_state.
struct MainWindowGeometryState {
    explicit MainWindowGeometryState(std::optional<PersistedGeometry> initial = std::nullopt)
        : cached(std::move(initial)) {}

    // The geometry last loaded, applied or captured; held only to copy or replace it.
    sync::Mutex<std::optional<PersistedGeometry>> cached;
    // Set while a placement or reconciliation runs.
    std::atomic<bool> adjusting{false};
};

// What a live window event changed.
enum class LiveChange { resized, moved };

[[nodiscard]] GeometryResult<fs::Path> geometry_path(const shell::App& app);
[[nodiscard]] GeometryResult<WindowBounds> current_bounds(const shell::Window& window);

[[nodiscard]] GeometryResult<void> apply_dynamic_minimum(shell::Window& window, const MonitorGeometry& monitor);
// Position, then logical size, then position again; nothing when the window
// already has these bounds.
[[nodiscard]] GeometryResult<void> apply_bounds_if_changed(shell::Window& window, const ResolvedPlacement& placement,
                                                           double scale_factor);
// Minimum cleared, bounds applied, minimum set again (even if the bounds failed).
[[nodiscard]] GeometryResult<void> apply_placement(shell::Window& window, const ResolvedPlacement& placement,
                                                   double scale_factor);
[[nodiscard]] GeometryResult<PersistedGeometry> geometry_for_placement(const ResolvedPlacement& placement,
                                                                       const MonitorGeometry& monitor);
[[nodiscard]] GeometryResult<void> update_cached_geometry(const shell::App& app, const PersistedGeometry& geometry);

[[nodiscard]] GeometryResult<void> prepare_window_from_cached_geometry(shell::Window& window);
[[nodiscard]] GeometryResult<void> reconcile_live_window_geometry(shell::Window& window, LiveChange change);

// Reconciles on every Moved/Resized event of the window.
void install_geometry_tracking(shell::Window& window);

// Once, before the main window is first shown.
void initialize_main_window_state(shell::App& app);
// Before every show.
void prepare_main_window_for_show(shell::App& app);
// When the window goes to the tray and at exit.
void persist_main_window_geometry(shell::App& app);

[[nodiscard]] bool should_track_window(std::string_view label);
// The window-state plug-in: the maximized flag of "main" only, no restore on create.
[[nodiscard]] shell::WindowStatePluginSpec window_state_plugin();

}  // namespace vk::main_window
