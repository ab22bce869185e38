#pragma once
// The full application's staged setup. When the shell's loop is ready,
// setup_application runs its stages once, on the main thread, in the order of
// setup_stages(); a named stage is bracketed by the Info records
//     "Startup stage: <name>:start"   and   "Startup stage: <name>:complete"
// and the whole setup by "setup:start" / "setup:complete". Work that acts on
// the configuration runs only when the configuration passed the start-up gate;
// otherwise the main window offers only the recovery flow. Only the tray stage
// can fail, and its failure ends setup (and the process, as a fault).

#include "ai_keyboard_hid/listener/listener.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::state {
class AppState;
}

namespace vk::text_injection::macos {
class MacOnceCells;
}

namespace vk::app {

inline constexpr std::string_view STAGE_RECORD_PREFIX = "Startup stage: ";
enum class StagePoint { start, complete };
// "Startup stage: tray:start"
[[nodiscard]] std::string stage_record(std::string_view stage, StagePoint point);

inline constexpr std::string_view CONFIG_NOT_READY_WARNING =
    "配置尚未进入 ready 状态；仅启动恢复窗口，跳过配置驱动的后台副作用";
inline constexpr std::string_view LISTENERS_PAUSED_INFO = "⏸️ 配置未就绪，恢复窗口不启动硬件命令注入 listener";
inline constexpr std::string_view TAP_WATCHDOG_STARTED_INFO = "✅ CGEventTap watchdog 已启动，每5秒检查一次 tap 状态";
inline constexpr std::string_view HOTKEY_LISTENER_PAUSED_INFO = "⏸️ 系统权限未满足，暂不启动全局键盘监听";
inline constexpr std::string_view HOTKEY_LISTENER_STARTED_INFO = "✅ 全局快捷键监听已启动";
inline constexpr std::string_view HOTKEY_LISTENER_FAILED_PREFIX = "❌ 快捷键监听启动失败: ";
inline constexpr std::string_view OVERLAY_HOST_INIT_FAILED_DIAGNOSTIC =
    "overlay lifecycle: platform=macos stage=native_host_init_failed terminal=degraded error=";
inline constexpr std::string_view OVERLAY_HOST_INIT_FAILED_WARNING =
    "macOS overlay native host initialization failed without blocking core voice input: ";
inline constexpr std::string_view ACTIVATION_REGULAR_INFO = "✅ macOS Activation Policy 已设置为 Regular";
inline constexpr std::string_view AUTH_RECORD_PREFIX = "🚀 setup 完成时认证状态: ";
inline constexpr std::string_view AUTH_STATE_UNAVAILABLE = "🚀 setup 完成时认证状态: app state unavailable";
inline constexpr std::string_view TRANSPORT_WAITING_INFO =
    "🔗 setup: 配置未就绪、未登录或登录已过期，等待恢复/auth_success/refresh";
inline constexpr std::string_view HISTORY_INIT_FAILED_PREFIX = "History database initialization failed: ";
inline constexpr std::string_view SETUP_COMPLETE_DIAGNOSTIC = "shell setup complete: all startup stages finished";
inline constexpr std::string_view RUN_EVENT_EXIT_DIAGNOSTIC = "RunEvent::Exit";
// The main window's address on standard output (the shell's announcement form).
inline constexpr std::string_view MAIN_WINDOW_LINE_PREFIX = "Main window: ";

// What setup uses of the world around it. Registered as the shell's managed
// state by start-up (tests register their own); without it the defaults apply.
struct SetupServices {
    // Writes one diagnostic line (default: the process's diagnostic log).
    std::function<void(std::string_view)> diagnostic;
    // One line on standard output (default: stdout, flushed).
    std::function<void(std::string_view)> print_line;
    // Also open the main page through the opener plug-in (a desktop session exists).
    bool open_main_page = false;
    // Unix seconds now, for the token's expiry in the start-up auth record.
    std::function<std::int64_t()> unix_now;
    // Where the update service's scheduler, forwarder and checks run and the
    // clock it keeps (defaults: the shared runtime, the system clock).
    std::shared_ptr<const async::Executor> update_tasks;
    time::Clock* update_clock = nullptr;
    // What the keyboard command listener's threads run on (default: the
    // system clock and random source).
    ai_keyboard_hid::ListenerEnvironment keyboard_commands;
    // The once cell of the Accessibility prompt (default: the process's).
    text_injection::macos::MacOnceCells* once_cells = nullptr;
};

// Whether a desktop session is present (DISPLAY or WAYLAND_DISPLAY is set and not empty).
[[nodiscard]] bool desktop_session_present();

// One run of setup.
struct SetupRun {
    shell::App& app;
    std::shared_ptr<state::AppState> state;
    const SetupServices& services;
    // Read once, by the first stage; never again during setup.
    bool config_ready = false;
};

struct SetupStage {
    // Empty: the step runs without stage records.
    std::string_view name;
    Result<void> (*run)(SetupRun& run);
};

// The stages between "setup:start" and "setup:complete", in order.
[[nodiscard]] std::span<const SetupStage> setup_stages();

// Runs the records and `stages`; stops at the first failing stage (after its
// start record) and answers its error.
Result<void> run_setup_stages(SetupRun& run, std::span<const SetupStage> stages);

// Ends the update service's tasks (before the application goes away).
void stop_update_service(shell::App& app);

// The shell's setup hook.
Result<void> setup_application(shell::App& app);

// The run-event callback: Reopen shows the main window; Exit saves the main
// window's geometry and writes the "RunEvent::Exit" diagnostic line. (Ready
// needs nothing here: the shell runs setup_application before it.)
void handle_run_event(shell::App& app, const shell::RunEvent& event);

// ---------------------------------------------------------------- start-up auth record

struct StartupAuthRecord {
    bool token_present = false;
    bool refresh_token_present = false;
    bool user_info_present = false;
    std::optional<bool> token_expired;
    std::optional<std::int64_t> seconds_until_exp;
};
// AUTH_RECORD_PREFIX + "token_present=true, …, seconds_until_exp=Some(42)".
[[nodiscard]] std::string auth_record_line(const StartupAuthRecord& record);
// Never logs a token's text; a value whose lock is poisoned counts as absent.
void log_setup_auth_state(shell::App& app, std::int64_t now_unix_seconds);

}  // namespace vk::app
