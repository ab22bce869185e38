#pragma once
// The application object's state, shared by the shell's implementation files.

#include "platform/sim/faults.hpp"
#include "shell/server.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace vk::shell {

// The AppKit-only state of a window's object (what the shell's own window
// record does not hold already).
struct NativeState {
    std::string class_name{platform::NS_WINDOW_CLASS};
    bool floating_panel = false;
    std::int64_t level = 0;
    // Titled, closable, miniaturizable, resizable.
    std::uint64_t style_mask = 15;
    std::uint64_t collection_behavior = 0;
    bool hides_on_deactivate = false;
    bool released_when_closed = true;
    bool background_clear = false;
    bool opaque = true;
    bool has_shadow = true;
    double alpha = 1.0;
    bool can_hide = true;
    bool main = false;
    // The web view is the content view's one subview.
    std::vector<std::uint64_t> subview_masks{0};
    std::shared_ptr<platform::WindowEventDelegate> delegate;
    NativeWindowScript script;
};

struct WindowState {
    WindowConfig config;
    // Tells a rebuilt window from the one it replaced under the same label.
    std::uint64_t instance = 0;
    NativeState native;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    bool ignore_cursor_events = false;
    PhysicalRect frame;
    std::optional<LogicalSize> min_size;
    // The normal frame while maximized or full screen.
    std::optional<PhysicalRect> restore_frame;
    std::vector<std::pair<std::uint64_t, WindowEventHandler>> listeners;
    // The window's page, and older pages of the window waiting beside it
    // (oldest first).
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<Connection>> standby;
};

struct TrayState {
    TrayOptions options;
};

class OpenerImpl;
class DialogImpl;
class WindowStateImpl;
class FloatingPanelsImpl;
struct SignalWatch;

struct App::Impl {
    explicit Impl(Context ctx);
    ~Impl();

    App* self = nullptr;
    Context context;
    async::MainThread main;
    // Shared with work that may outlive the application (a file dialog job
    // stalled in the file system).
    std::shared_ptr<platform::sim::Faults> faults = std::make_shared<platform::sim::Faults>();
    Server server;
    std::string secret;

    mutable std::mutex mutex;
    std::map<std::string, WindowState, std::less<>> windows;
    std::optional<TrayState> tray;
    ActivationPolicy policy = ActivationPolicy::regular;
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::uint64_t next_listener_id = 1;
    std::atomic<std::uint64_t> next_window_instance{1};

    InvokeHandler invoke_handler;
    WindowEventHandler window_event_handler;
    SetupHandler setup_handler;
    RunEventHandler run_handler;
    bool started = false;
    std::atomic<bool> exit_requested{false};
    std::atomic<bool> loop_ended{false};
    std::optional<int> exit_code;  // guarded by mutex
    std::optional<RestartRequest> restart;  // guarded by mutex

    std::vector<std::string> plugin_names;
    std::unique_ptr<OpenerImpl> opener;
    std::unique_ptr<DialogImpl> dialog;
    std::unique_ptr<WindowStateImpl> window_state;
    std::unique_ptr<FloatingPanelsImpl> panels;
    std::optional<UpdaterConfig> updater;
    std::unique_ptr<SignalWatch> signals;

    // Fails with the injected error when a rule for (operation, subject) is due.
    Result<void> check(std::string_view operation, std::string_view subject = {});

    // Window events, delivered in order on the main thread.
    void post_window_event(std::string label, WindowEvent event);
    void deliver_window_event(const std::string& label, WindowEvent& event);
    // "shell:window-geometry" to the window's own page.
    void send_geometry(const std::string& label);
    void destroy_window(const std::string& label);
    // The window-state plug-in's hook for flag changes (main thread or any).
    void window_flags_changed(const std::string& label);

    // Page connections.
    void attach(const std::shared_ptr<Connection>& connection);
    void detach(const std::shared_ptr<Connection>& connection);
    // Whether `connection` is its window's page now.
    bool is_window_page(const Connection& connection);
    void on_message(const std::shared_ptr<Connection>& connection, std::string text);
    void dispatch(Invoke& invoke);
    // The shell's own "plugin:..." commands; true when the name is one of them.
    bool dispatch_shell_command(Invoke& invoke);
    Result<void> send_event(std::optional<std::string_view> label, std::string_view event, std::string_view payload);

    HttpResponse shell_http(const HttpRequest& request);

    // Run events.
    void deliver_run_event(const RunEvent& event);
    void run_exit(int code);
    void on_exit_signal();
};

// Monitors as the window system reports them, taken before any shell lock.
struct MonitorSnapshot {
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
};
[[nodiscard]] Result<MonitorSnapshot> take_monitors();
// The monitor holding the rect's centre, else the one it overlaps most.
[[nodiscard]] std::optional<Monitor> monitor_for(const PhysicalRect& frame, const std::vector<Monitor>& monitors);

// Creates the windows of the context (main thread not needed).
void create_windows(App::Impl& impl);
// The window state of a configuration on the current monitors (no lock taken).
[[nodiscard]] WindowState make_window_state(App::Impl& impl, const WindowConfig& config, bool may_take_focus);
// The AppKit object of the window `label` built as `instance`.
[[nodiscard]] std::shared_ptr<platform::NativeWindow> make_native_window(App::Impl& impl, std::string label,
                                                                         std::uint64_t instance);

[[nodiscard]] Error injected(std::string text);
[[nodiscard]] Error window_not_found(std::string_view label);

}  // namespace vk::shell
