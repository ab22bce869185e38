#pragma once
// The web-view shell stand-in: the application object, its windows, tray,
// activation policy, run events, IPC and plug-ins, with the two pages served to a
// browser over loopback.
//
// Contract (tests and tools rely on it; keep it stable):
// - At start the shell prints one line on standard output:
//       Main window: http://127.0.0.1:<port>/index.html#<secret>
//   The secret is new for every launch.
// - Each window's page connects one WebSocket to
//       /ipc?window=<label>&secret=<secret>
//   The upgrade is refused (403) without the secret or with an Origin other than
//   http://127.0.0.1:<port>, and refused (404) for a label that is no window.
//   The connection is bound to that label; a newer connection for the same
//   label becomes the window's page and the older one waits beside it (see
//   PAGE_STANDBY_EVENT): it still gets the replies it is owed, no events, and
//   its further commands are refused (standby_message()).
// - Messages are JSON text frames:
//       page → shell  invoke {"id": n, "cmd": name, "args": {…}}
//       shell → page  reply  {"id": n, "ok": value}  or  {"id": n, "err": value}
//       shell → page  event  {"event": name, "payload": value}
//   n is an unsigned integer chosen by the page; "args" may be absent ({}).
//   A malformed message closes nothing and is answered with {"id": n|null,
//   "err": text}. An unknown command is answered with the not-found error
//   "command <name> not found". A page with MAX_INVOKES_IN_FLIGHT invokes
//   unanswered gets each further one refused at once ("too many commands in
//   flight on this page (limit 128)"); a page that does not read its replies
//   is disconnected once 8 MiB wait for it.
// - Commands named "plugin:<plug-in>|<operation>" are the shell's own and never
//   reach the application's invoke handler (see shell_commands.cpp for the list).
//
// Threads: the application's loop is vk::async::MainThread. Setup, run events,
// window events, tray events, shell commands and the invoke handler run there.
// Window, tray, emit and plug-in calls are safe from any thread; the events they
// cause are delivered on the main thread, in order.
//
// Every operation is recorded in faults().calls() and can be made to fail there
// (operation names are listed beside each call below; the subject is the window
// label, menu id or event name).

#include "base/async/main_thread.hpp"
#include "base/result.hpp"
#include "platform/display.hpp"
#include "platform/native_window.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace vk::platform::sim {
class Faults;
}

namespace vk::shell {

using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalRect;
using platform::PhysicalSize;

class App;

// The application's version as the last built context gave it.
[[nodiscard]] std::string package_version();

// Error codes of the shell's vk::Error values.
inline constexpr std::string_view ERR_WINDOW_NOT_FOUND = "window_not_found";
inline constexpr std::string_view ERR_INJECTED = "shell_fault";
inline constexpr std::string_view ERR_INVALID = "invalid_argument";
inline constexpr std::string_view ERR_UNAVAILABLE = "unavailable";
inline constexpr std::string_view ERR_IO = "io";

// The shell's wording of the IPC errors the pages see (plain texts; the reply
// carries them as JSON strings).
[[nodiscard]] std::string command_not_found_message(std::string_view command);
// Invokes of one page that may wait for their replies at once; one more is
// refused at once with busy_message().
inline constexpr std::size_t MAX_INVOKES_IN_FLIGHT = 128;
[[nodiscard]] std::string busy_message();
// The refusal of a command from a page that is not its window's page.
[[nodiscard]] std::string standby_message();
// The main page's file dialog jobs that may wait on the file system at once: a
// folder that never answers holds one blocking-pool thread per request, so a
// page that keeps asking would hold the program's file work. One more is
// refused at once with DIALOG_BUSY_TEXT.
inline constexpr std::size_t MAX_DIALOG_JOBS = 8;
inline constexpr std::string_view DIALOG_BUSY_TEXT = "busy: earlier file dialog requests have not finished";
[[nodiscard]] std::string invalid_args_message(std::string_view command, std::string_view key,
                                               std::string_view detail);
// A text as a JSON string value (for Reply::err and payloads).
[[nodiscard]] std::string json_string(std::string_view text);

// The close code a page's connection ends with when its window is destroyed;
// the bridge reloads its document once the window exists again.
inline constexpr std::uint16_t WINDOW_DESTROYED_CLOSE_CODE = 4001;

// Sent to a page that is not its window's page (a newer page of the window took
// it), with {"windowFree": bool}: false when it is replaced and whenever a page
// takes the window, true when the window's page has gone. Such a page stays
// connected until it goes; only a page loaded afresh takes the window back, so
// two pages of one window never knock each other off in turn.
inline constexpr std::string_view PAGE_STANDBY_EVENT = "shell:page-standby";
// Pages kept waiting beside a window's page; a newer one beyond this closes the
// oldest with PAGE_DROPPED_CLOSE_CODE.
inline constexpr std::size_t MAX_STANDBY_PAGES = 8;
inline constexpr std::uint16_t PAGE_DROPPED_CLOSE_CODE = 4002;

// After each move or resize a window's page receives this event with
// {"position": {x, y}, "size": {width, height}, "scaleFactor"}, physical pixels.
inline constexpr std::string_view GEOMETRY_EVENT = "shell:window-geometry";

// ---------------------------------------------------------------- IPC

// The answer owed to one invoke. Copies share one answer: the first ok/err wins,
// later ones are ignored (and return false). Safe from any thread. When the last
// copy goes away unanswered, the page gets an error instead of waiting forever.
class Reply {
public:
    Reply() = default;
    // `value` is JSON text (the exact bytes go to the page; invalid JSON is
    // replaced by an error reply).
    bool ok(std::string_view value_json);
    bool err(std::string_view value_json);
    bool ok_null() { return ok("null"); }
    bool err_text(std::string_view text) { return err(json_string(text)); }
    [[nodiscard]] bool answered() const;
    [[nodiscard]] bool valid() const { return static_cast<bool>(m_channel); }

    struct Channel;
    explicit Reply(std::shared_ptr<Channel> channel) : m_channel(std::move(channel)) {}

private:
    std::shared_ptr<Channel> m_channel;
};

struct Invoke {
    std::string command;
    // The page's argument object as JSON text, byte for byte ("{}" when absent).
    std::string args;
    // The caller's window label.
    std::string window;
    Reply reply;
};

// Called on the main thread for every command that is not the shell's own.
// Return true when the command is known (the handler then owes the reply and may
// move `invoke` away); false leaves `invoke` alone and the shell answers its
// not-found error.
using InvokeHandler = std::function<bool(App& app, Invoke& invoke)>;

// ---------------------------------------------------------------- run events

enum class RunEventKind { ready, reopen, exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::ready;
    // exit: the code the process ends with.
    int exit_code = 0;
    // reopen: whether a window was visible.
    bool has_visible_windows = false;
};

using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using SetupHandler = std::function<Result<void>(App& app)>;

// ---------------------------------------------------------------- windows

enum class WindowEventKind { moved, resized, close_requested, focused, destroyed };

class WindowEvent {
public:
    WindowEventKind kind = WindowEventKind::moved;
    PhysicalPosition position;  // moved
    PhysicalSize size;          // resized
    bool focused = false;       // focused

    // close_requested only: keep the window.
    void prevent_close() { m_close_prevented = true; }
    [[nodiscard]] bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

// What the simulated AppKit object of a window does besides the shell's own
// state (Window::script_native_window).
struct NativeWindowScript {
    // The window is on another Space.
    bool other_space = false;
    // The window has no screen.
    bool no_screen = false;
    // Its occlusion state lacks the visible bit.
    bool occluded = false;
    // Called (outside every shell lock) when the object is ordered front; a test
    // makes it activate this application.
    std::function<void()> on_order_front;
};

class Window;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

struct WindowConfig {
    std::string label;
    // Page under the pages folder, e.g. "index.html".
    std::string page;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    // Logical position on the primary monitor's frame; centred in its work area when absent.
    std::optional<std::pair<double, double>> position;
    bool visible = true;
    bool focused = true;
};

// A handle to a window by label; cheap to copy. Operations on a window that no
// longer exists answer ERR_WINDOW_NOT_FOUND.
class Window {
public:
    Window(App& app, std::string label) : m_app(&app), m_label(std::move(label)) {}
    [[nodiscard]] const std::string& label() const { return m_label; }
    [[nodiscard]] App& app() const { return *m_app; }

    // Operation names: window.<function name>.
    Result<void> show();
    Result<void> hide();
    Result<void> minimize();
    Result<void> unminimize();
    Result<void> maximize();
    Result<void> unmaximize();
    Result<void> set_fullscreen(bool fullscreen);
    Result<void> set_focus();
    Result<void> set_position(PhysicalPosition position);
    // Logical points on the window's current monitor (else the primary one).
    Result<void> set_size(LogicalSize size);
    // Physical pixels. Operation window.set_physical_size.
    Result<void> set_physical_size(PhysicalSize size);
    Result<void> set_min_size(std::optional<LogicalSize> size);
    Result<void> set_ignore_cursor_events(bool ignore);
    // Asks to close: the close_requested event runs on the main thread and the
    // window is destroyed unless a handler prevents it.
    Result<void> close();
    // Removes the window at once, without close_requested (a rule on
    // window.destroy_deferred leaves it registered instead).
    Result<void> destroy();

    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<bool> is_focused() const;
    Result<bool> is_ignoring_cursor_events() const;
    Result<PhysicalPosition> outer_position() const;
    Result<PhysicalSize> inner_size() const;
    Result<std::optional<LogicalSize>> min_size() const;
    Result<double> scale_factor() const;
    // The monitor holding the window's centre (else the one it overlaps most);
    // none when it lies on no monitor. Operation: monitor.current.
    Result<std::optional<Monitor>> current_monitor() const;
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<std::vector<Monitor>> available_monitors() const;

    // Window-event subscription of this window (besides the builder's handler).
    std::uint64_t on_window_event(WindowEventHandler handler);
    void remove_window_event_handler(std::uint64_t id);

    // Whether a page is connected for this window.
    [[nodiscard]] bool page_connected() const;

    // The window's AppKit object (the native handle's window). Fails when the
    // native handle is not an AppKit view. Operation window.ns_window. The
    // object shares visibility, miniaturisation, key state and ignoring cursor
    // events with the window; it answers defaults once the window is gone.
    Result<std::shared_ptr<platform::NativeWindow>> ns_window();
    // Scripts the AppKit object (see NativeWindowScript).
    Result<void> script_native_window(NativeWindowScript script);
    // Makes the window key (focused) or main as the window server would.
    Result<void> make_key_window();
    Result<void> make_main_window();

private:
    App* m_app;
    std::string m_label;
};

// ---------------------------------------------------------------- tray

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    MouseButtonState button_state = MouseButtonState::up;
    PhysicalPosition position;
};

struct TrayOptions {
    std::string id = "main";
    std::vector<MenuItem> menu;
    std::optional<std::string> tooltip;
    // Icon name or path; the shell only remembers it.
    std::optional<std::string> icon;
    bool menu_on_left_click = true;
    std::function<void(App& app, std::string_view menu_id)> on_menu_event;
    std::function<void(App& app, const TrayIconEvent& event)> on_icon_event;
};

struct TraySnapshot {
    std::string id;
    std::vector<MenuItem> menu;
    std::optional<std::string> tooltip;
    std::optional<std::string> icon;
    bool menu_on_left_click = true;
};

enum class ActivationPolicy { regular, accessory, prohibited };
[[nodiscard]] std::string_view activation_policy_name(ActivationPolicy policy);

// ---------------------------------------------------------------- plug-ins

// Opener: records every request; hands it to /usr/bin/xdg-open only when the
// context allows it (opener_launches_system). A URL that holds the launch
// secret never goes on a command line: the opener is given a private launcher
// page (0600, in the 0700 folder "launcher" of the app folder) that forwards
// to it.
struct OpenRequest {
    enum class Kind { url, path };
    Kind kind = Kind::url;
    std::string target;
    std::optional<std::string> with;
    [[nodiscard]] bool operator==(const OpenRequest&) const = default;
};

class Opener {
public:
    virtual ~Opener() = default;
    // Operations opener.open_url, opener.open_path.
    virtual Result<void> open_url(std::string_view url, std::optional<std::string> with = {}) = 0;
    virtual Result<void> open_path(std::string_view path, std::optional<std::string> with = {}) = 0;
    [[nodiscard]] virtual std::vector<OpenRequest> requests() const = 0;
};

// Dialog: a file request waits until it is answered, by the page (event
// "shell:dialog-request" {id, kind, window, options}; the page answers with
// "plugin:dialog|answer" {id, paths}) or by a test through answer(). When the
// page that shows it or the page that asked for it goes away (reloaded,
// closed), it ends as cancelled; one asked while no page was there is sent to
// the page that connects.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    bool multiple = false;
    bool directory = false;
};

enum class DialogKind { open, save };

struct DialogRequest {
    std::uint64_t id = 0;
    DialogKind kind = DialogKind::open;
    std::string window;
    FileDialogOptions options;
};

// The chosen paths; none when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;
using DialogCallback = std::function<void(Result<DialogAnswer>)>;

class Dialog {
public:
    virtual ~Dialog() = default;
    // Operations dialog.open, dialog.save (subject: window). The callback runs
    // once, on the thread that answers (a failure is reported at once).
    virtual void open_file(std::string window, FileDialogOptions options, DialogCallback done) = 0;
    virtual void save_file(std::string window, FileDialogOptions options, DialogCallback done) = 0;
    [[nodiscard]] virtual std::vector<DialogRequest> pending() const = 0;
    virtual Result<void> answer(std::uint64_t id, DialogAnswer answer) = 0;
};

// Window state: keeps the chosen flags of the tracked windows in a file in the
// per-app folder. Written whenever a tracked flag changes and at exit.
enum class StateFlag : unsigned { maximized = 1u };

struct WindowStateConfig {
    std::string filename = ".window-state.json";
    unsigned flags = static_cast<unsigned>(StateFlag::maximized);
    // Which windows are tracked; all when empty.
    std::function<bool(std::string_view label)> filter;
    // Restore the tracked windows when the application is built.
    bool restore_on_create = true;
};

class WindowStatePlugin {
public:
    virtual ~WindowStatePlugin() = default;
    [[nodiscard]] virtual std::filesystem::path path() const = 0;
    // Operation window_state.save.
    virtual Result<void> save() = 0;
    // Applies the saved `flags` to the window; nothing when nothing is saved for
    // it. Operation window_state.restore.
    virtual Result<void> restore(Window& window, unsigned flags) = 0;
};

// Floating panel: the registry of windows turned into floating panels, one
// record per window label.
struct PanelRecord {
    App* app = nullptr;
    std::string label;
    // The converted window object.
    std::shared_ptr<platform::NativeWindow> window;
    // The object's class before the conversion.
    std::optional<std::string> former_class;
    // The event-handler delegate's slot (empty at conversion).
    std::shared_ptr<platform::WindowEventDelegate> delegate;
};

// Turns a window into a panel record (the conversion runs on the main thread).
using PanelConverter = std::function<Result<PanelRecord>(Window& window, std::string_view label)>;

class FloatingPanels {
public:
    virtual ~FloatingPanels() = default;
    // Converts the window of `label` with `convert` and registers the record
    // under that label. Operation panel.convert (subject: label); fails for an
    // unknown window or a label that is registered already.
    virtual Result<PanelRecord> convert(std::string_view label, const PanelConverter& convert) = 0;
    [[nodiscard]] virtual std::optional<PanelRecord> get(std::string_view label) const = 0;
    // Converts the panel back to a window: removes its record, lets the object
    // be released when closed and gives it back its former class (NSWindow when
    // none was recorded). Operation panel.release; fails for a label without a
    // record. Answers the window object.
    virtual Result<std::shared_ptr<platform::NativeWindow>> release(std::string_view label) = 0;
    [[nodiscard]] virtual std::vector<std::string> labels() const = 0;
};

// Updater: the configuration of the updater plug-in (shell/updater), which
// checks, downloads and installs updates of the application's bundle.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    // The running executable whose bundle an update replaces; empty: the
    // process's own (/proc/self/exe).
    std::filesystem::path executable;
};

// What App::restart asked for: the executable to start in place of this
// process, and its arguments (the program name not included).
struct RestartRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    [[nodiscard]] bool operator==(const RestartRequest&) const = default;
};

struct OpenerPlugin {};
struct DialogPlugin {};
struct UpdaterPlugin {};
struct FloatingPanelPlugin {};
struct WindowStatePluginSpec {
    WindowStateConfig config;
};
using Plugin = std::variant<OpenerPlugin, DialogPlugin, UpdaterPlugin, FloatingPanelPlugin, WindowStatePluginSpec>;

// ---------------------------------------------------------------- context, builder, app

struct Context {
    std::string identifier = "com.marrowfen.vellum-key";
    std::vector<WindowConfig> windows;
    std::filesystem::path pages_dir;
    // Loopback port of the page server; 0 takes a free one.
    std::uint16_t port = 0;
    // The per-app folder; empty: the platform's folder named after the identifier.
    std::filesystem::path app_config_dir;
    // The application's resource folder; empty: "resources" beside the running
    // executable (none when the executable's path cannot be found).
    std::filesystem::path resource_dir;
    UpdaterConfig updater;
    // Let the opener really open through xdg-open.
    bool opener_launches_system = false;
    // The program the opener runs (tests put a recorder here).
    std::filesystem::path opener_program = "/usr/bin/xdg-open";
    // SIGINT, SIGTERM and SIGHUP click this tray menu item (else exit with 0).
    bool handle_exit_signals = true;
    std::string exit_signal_menu_id = "quit";
    // Print the "Main window:" line.
    bool announce_main_window = true;
    // The application's version (package_version()).
    std::string package_version = "0.0.0";
};

// The labels of the program's two windows: the main page and the overlay.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view OVERLAY_WINDOW_LABEL = "waveform";

// The two windows "main" (index.html) and "waveform" (waveform.html) and the
// pages folder of this source tree.
[[nodiscard]] Context default_context();

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Plug-ins are kept in the order they are registered; a kind registered twice
    // fails the build.
    Builder& plugin(Plugin plugin);
    Builder& setup(SetupHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& on_window_event(WindowEventHandler handler);

    // A second value of the same type is an error and the first stays.
    template <class T>
    Result<void> manage(std::shared_ptr<T> value) {
        return manage_erased(typeid(T), std::move(value));
    }

    // Creates the windows and starts the page server. Operation app.build.
    Result<std::unique_ptr<App>> build(Context context);

private:
    Result<void> manage_erased(std::type_index type, std::shared_ptr<void> value);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs setup, delivers Ready and runs the main loop on the calling thread
    // until exit; answers the exit code, or setup's error.
    Result<int> run(RunEventHandler handler);
    // For tests that drive the loop by hand (main_thread().poll()): runs setup and
    // queues Ready, then returns.
    Result<void> start(RunEventHandler handler);
    [[nodiscard]] std::optional<int> exit_code() const;

    // Ends the loop with `code` after the Exit run event. The first request wins.
    void exit(int code);
    // The Dock icon was clicked.
    void reopen();
    // Ends the loop as exit(0) does (the Exit run event included) and records
    // the request; the process's entry starts `request` once its own
    // shutdown is done (restart_request()). The first exit or restart wins.
    void restart(RestartRequest request);
    [[nodiscard]] std::optional<RestartRequest> restart_request() const;
    // The context's package version.
    [[nodiscard]] const std::string& version() const;

    [[nodiscard]] async::MainThread& main_thread();
    // False once the loop has ended.
    bool run_on_main_thread(std::function<void()> job);

    [[nodiscard]] const std::string& identifier() const;
    [[nodiscard]] const std::filesystem::path& app_config_dir() const;
    // None when it could not be resolved.
    [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const;
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const std::string& secret() const;
    // http://127.0.0.1:<port>/<page>#<secret>; none for an unknown label.
    [[nodiscard]] std::optional<std::string> window_url(std::string_view label) const;

    // Managed state, registered once per type.
    template <class T>
    Result<void> manage(std::shared_ptr<T> value) {
        return manage_erased(typeid(T), std::move(value));
    }
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    // Windows.
    [[nodiscard]] std::optional<Window> get_window(std::string_view label);
    [[nodiscard]] std::vector<std::string> window_labels() const;
    // The window configurations of the context.
    [[nodiscard]] std::vector<WindowConfig> window_configs() const;
    // Builds a window from a configuration; fails when its label is taken.
    // Its page is loaded afresh. Operation app.build_window (subject: label).
    Result<Window> build_window(WindowConfig config);
    // Operations monitor.primary, monitor.available.
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<std::vector<Monitor>> available_monitors() const;

    // Events to the pages. `payload_json` is JSON text sent byte for byte. Event
    // names are letters, digits and "-/:_". Windows without a connected page miss
    // the event. Operation emit (subject: event name).
    Result<void> emit(std::string_view event, std::string_view payload_json = "null");
    Result<void> emit_to(std::string_view label, std::string_view event, std::string_view payload_json = "null");

    // Tray. Operations tray.menu_item (subject: id), tray.menu, tray.create.
    Result<void> create_tray(TrayOptions options);
    [[nodiscard]] std::optional<TraySnapshot> tray() const;
    // What a person does with the tray icon; the handlers run on the main thread.
    // Fails without a tray, or for an unknown or disabled item.
    Result<void> click_tray_menu_item(std::string_view id);
    Result<void> send_tray_icon_event(TrayIconEvent event);

    // Operation app.set_activation_policy.
    Result<void> set_activation_policy(ActivationPolicy policy);
    [[nodiscard]] ActivationPolicy activation_policy() const;

    // Plug-ins; nullptr when not registered.
    [[nodiscard]] Opener* opener();
    [[nodiscard]] Dialog* dialog();
    [[nodiscard]] WindowStatePlugin* window_state();
    [[nodiscard]] FloatingPanels* floating_panels();
    [[nodiscard]] const UpdaterConfig* updater_config() const;
    // Registered plug-in names in order: opener, dialog, updater, floating-panel, window-state.
    [[nodiscard]] std::vector<std::string> plugins() const;

    // The script of every shell operation (call log and failures).
    [[nodiscard]] platform::sim::Faults& faults();

    struct Impl;
    [[nodiscard]] Impl& impl() { return *m_impl; }

private:
    friend class Builder;
    explicit App(std::unique_ptr<Impl> impl);
    Result<void> manage_erased(std::type_index type, std::shared_ptr<void> value);
    [[nodiscard]] std::shared_ptr<void> state_erased(std::type_index type) const;

    std::unique_ptr<Impl> m_impl;
};

}  // namespace vk::shell
