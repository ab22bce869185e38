#pragma once
// The application lives in the menu-bar tray: closing the main window hides it
// (geometry saved, Accessory activation policy, no Dock icon), the tray icon,
// its menu and the Dock icon bring it back (Regular), and quitting goes
// through an orderly exit. Also the window-event handler of "main" and
// "waveform" and the two exits the pages can ask for (restart_app and the
// exit after a configuration recovery). Nothing here relaunches the process:
// every "restart" ends it with code 0.
//
// Everything but the recovery exit task runs on the main thread (shell event,
// tray and IPC callbacks); show_main_window may also run on the agent
// listener's thread.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace vk::tray {

inline constexpr std::string_view MENU_SHOW_ID = "show";
inline constexpr std::string_view MENU_SHOW_LABEL = "显示主窗口";
inline constexpr std::string_view MENU_QUIT_ID = "quit";
inline constexpr std::string_view MENU_QUIT_LABEL = "退出";
inline constexpr std::string_view TRAY_TOOLTIP = "Vellumkey";
inline constexpr std::string_view UPDATE_ACTIVITY_EVENT = "app-update-activity-change";
// The recovery exit waits this long so that the command's reply reaches the page first.
inline constexpr std::chrono::milliseconds CONFIG_RECOVERY_EXIT_DELAY{120};

// Diagnostic lines.
inline constexpr std::string_view DIAG_TRAY_INITIALIZED = "tray initialized";
inline constexpr std::string_view DIAG_SHOW_REQUESTED = "main window show requested";
inline constexpr std::string_view DIAG_TRAY_HIDE = "main CloseRequested -> tray hide";
inline constexpr std::string_view DIAG_TRAY_EXIT = "tray exit requested";
inline constexpr std::string_view DIAG_RESTART_APP = "restart_app invoked on macOS -> app exit";

// Log lines (those ending in ": " are followed by the error).
inline constexpr std::string_view LOG_REGULAR_POLICY_FAILED = "macOS regular activation policy failed: ";
inline constexpr std::string_view LOG_ACCESSORY_POLICY_FAILED = "macOS tray activation policy failed: ";
inline constexpr std::string_view LOG_SHOW_FAILED = "Windows main show failed: ";
inline constexpr std::string_view LOG_UNMINIMIZE_FAILED = "Windows main unminimize failed: ";
inline constexpr std::string_view LOG_FOCUS_FAILED = "Windows main set_focus failed: ";
inline constexpr std::string_view LOG_REFUSE_HIDE = "Refusing tray-hide request for controller-owned window ";
inline constexpr std::string_view LOG_HIDING = "main close requested; hiding to system tray";
inline constexpr std::string_view LOG_HIDE_FAILED = " hide failed: ";
inline constexpr std::string_view LOG_TRAY_QUIT = "tray quit requested; exiting application";
inline constexpr std::string_view LOG_STALE_SLOT = "Skipping shutdown cancel for stale slot: active=";
inline constexpr std::string_view LOG_RESTART = "🔄 应用接收到退出请求（辅助功能权限授权后，等待用户从 Launchpad 重新打开）";
inline constexpr std::string_view LOG_OVERLAY_CLOSE_IGNORED = "waveform CloseRequested ignored by overlay controller contract";

// What this module uses of the rest of the program. Registered as the shell's
// managed state by start-up; without it (or for a member left empty) the
// product's defaults apply: the process's diagnostic log, the shared runtime,
// the system clock and no focus-time update check.
struct LifecycleServices {
    std::function<void(std::string_view)> diagnostic;
    async::BoxedExecutor tasks;
    time::Clock* clock = nullptr;
    // The update service's focus-time check request (it decides itself whether
    // a check is due); spawned on `tasks` when "main" gains the focus.
    std::function<async::Task<void>(shell::App&)> focus_time_check;
};

// Writes a diagnostic line through the application's lifecycle services.
void write_diagnostic(const shell::App& app, std::string_view line);

// Builds the tray ("show", "quit", tooltip, menu on the secondary click only);
// the shell's error when a menu item, the menu or the tray cannot be created.
Result<void> setup_tray(shell::App& app);

// Never fails: every failing step is logged and the next one runs.
void show_main_window(shell::App& app);
void hide_main_window_to_tray(shell::Window& window);

// Aborts the matching recording, stops the permission assistant, closes the
// speech connection, then asks the shell to exit with 0.
void request_tray_exit(shell::App& app);

// Asks the shell to exit with 0 (the inline command's reply goes out first:
// the exit is handled by the event loop afterwards).
void restart_app(shell::App& app);

// After a verified configuration recovery: waits CONFIG_RECOVERY_EXIT_DELAY on
// the services' clock, on the shared runtime, then asks the shell to exit with 0.
void schedule_config_recovery_exit(shell::App& app);

// The window-event callback for every window (install with
// shell::Builder::on_window_event).
void handle_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace vk::tray
