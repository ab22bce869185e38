// The application object: builder, managed state, run events and exit, page
// connections and the routing of invokes and events.
#include "shell/app_impl.hpp"

#include "base/crypto/crypto.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "platform/platform.hpp"
#include "platform/process_info.hpp"
#include "platform/user_folders.hpp"
#include "shell/envelope.hpp"
#include "shell/plugins_impl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

#ifndef VK_SHELL_PAGES_DIR
// Pages are served from this directory unless the build defines another; default_context puts it
// in pages_dir.
#define VK_SHELL_PAGES_DIR "pages"
#endif

namespace vk::shell {

// Wraps a scripted fault's text in an error with the injected code.
Error injected(std::string text) { return Error{std::string(ERR_INJECTED), std::move(text)}; }

Error window_not_found(std::string_view label) {
    return Error{std::string(ERR_WINDOW_NOT_FOUND), "window not found: " + std::string(label)};
}

namespace {

// Guards g_package_version, so the reads in package_version and the write in build do not race.
std::mutex g_version_mutex;
// Holds 0.0.0 until an App is built; each build overwrites it with its context's version.
std::string g_package_version = "0.0.0";

// 32 random bytes as 64 lower-case hex digits.
std::string new_secret() { return crypto::hex_lower(crypto::random_bytes(32)); }

}  // namespace

// Returns a copy taken under the lock, not a reference into the global.
std::string package_version() {
    std::lock_guard lock(g_version_mutex);
    return g_package_version;
}

std::string_view activation_policy_name(ActivationPolicy policy) {
    switch (policy) {
        case ActivationPolicy::regular: return "regular";
        case ActivationPolicy::accessory: return "accessory";
        case ActivationPolicy::prohibited: return "prohibited";
    }
    // Reached only for a value outside the three named policies, which falls back to regular.
    return "regular";
}

// Both windows start hidden: the main one at 1080×720 with a 720×520 minimum, and the waveform
// overlay at 360×96, which is not focused.
Context default_context() {
    Context ctx;
    WindowConfig main;
    main.label = std::string(MAIN_WINDOW_LABEL);
    main.page = "index.html";
    main.size = {1080, 720};
    main.min_size = LogicalSize{720, 520};
    main.visible = false;
    WindowConfig waveform;
    waveform.label = std::string(OVERLAY_WINDOW_LABEL);
    waveform.page = "waveform.html";
    waveform.size = {360, 96};
    waveform.visible = false;
    waveform.focused = false;
    ctx.windows = {main, waveform};
    ctx.pages_dir = VK_SHELL_PAGES_DIR;
    return ctx;
}

// ---------------------------------------------------------------- replies

struct Reply::Channel {
    // Weak, so a pending reply does not keep a closed page's connection alive; answering after the
    // page closed sends nothing.
    std::weak_ptr<Connection> connection;
    std::string id;
    std::string command;
    // Exchanging it lets only the first answer through, even if two answers race.
    std::atomic<bool> done{false};

    // A command dropped without an answer still gets an error, so the page is not left waiting on
    // that id.
    ~Channel() {
        if (!done.load())
            answer(false, json_string("command " + command + " ended without a reply"));
    }

    bool answer(bool ok, std::string_view value) {
        // Only the first answer passes; later ok or err calls return false.
        if (done.exchange(true)) return false;
        auto conn = connection.lock();
        // Releases the in-flight slot that on_message took, whether or not the value below is
        // valid.
        if (conn) conn->end_invoke();
        std::string text;
        // A value that is not JSON is replaced by an error reply naming the command, so a bad
        // value never goes out as the reply.
        if (!envelope::is_json(value)) {
            VK_LOG_ERROR("shell reply is not valid JSON command={} length={}", command, value.size());
            text = envelope::reply_err(id, json_string("reply of command " + command + " is not valid JSON"));
        } else {
            text = ok ? envelope::reply_ok(id, value) : envelope::reply_err(id, value);
        }
        // The done flag is settled even when the page is gone; then nothing is sent and false is
        // returned.
        if (!conn) return false;
        conn->send(std::move(text));
        return true;
    }
};

// A Reply without a channel answers false.
bool Reply::ok(std::string_view value_json) { return m_channel && m_channel->answer(true, value_json); }
bool Reply::err(std::string_view value_json) { return m_channel && m_channel->answer(false, value_json); }
bool Reply::answered() const { return m_channel && m_channel->done.load(); }

// ---------------------------------------------------------------- signals

struct SignalWatch {
    // Watches SIGINT, SIGTERM and SIGHUP on the main io context; the handler re-arms after each
    // signal so later signals are seen too.
    SignalWatch(App::Impl& impl) : app(impl), signals(impl.main.io(), SIGINT, SIGTERM, SIGHUP) { arm(); }
    void arm() {
        signals.async_wait([this](const boost::system::error_code& ec, int signal) {
            // An error, such as the cancellation when the set is destroyed, ends the watch without
            // re-arming.
            if (ec) return;
            VK_LOG_INFO("shell received signal {}; requesting exit", signal);
            app.on_exit_signal();
            arm();
        });
    }
    App::Impl& app;
    boost::asio::signal_set signals;
};

// ---------------------------------------------------------------- Impl

App::Impl::Impl(Context ctx) : context(std::move(ctx)), secret(new_secret()) {}

// Signals go first, so no exit request arrives while the server and plug-ins are shut down.
App::Impl::~Impl() {
    signals.reset();
    server.stop();
    shutdown_plugins(*this);
}

Result<void> App::Impl::check(std::string_view operation, std::string_view subject) {
    // Consults the scripted faults for this operation and subject; a failure text becomes an
    // injected error.
    if (auto failure = faults->check(operation, subject)) return fail(injected(std::move(*failure)));
    return {};
}

void App::Impl::post_window_event(std::string label, WindowEvent event) {
    // Delivery happens on the main thread; label and event are copied into the job, so the
    // caller's may go out of scope.
    main.post([this, label = std::move(label), event]() mutable { deliver_window_event(label, event); });
}

void App::Impl::deliver_window_event(const std::string& label, WindowEvent& event) {
    // Handlers are copied under the lock and run after it is released, so a handler may call back
    // into the app.
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex);
        auto it = windows.find(label);
        // A destroyed window still reports its destruction to the global handler.
        if (it == windows.end() && event.kind != WindowEventKind::destroyed) return;
        // The global handler runs before the window's own listeners.
        if (window_event_handler) handlers.push_back(window_event_handler);
        if (it != windows.end())
            for (const auto& [id, handler] : it->second.listeners) handlers.push_back(handler);
    }
    Window window(*self, label);
    for (auto& handler : handlers) handler(window, event);
    // An unprevented close destroys the window only after every handler has had the chance to
    // prevent it.
    if (event.kind == WindowEventKind::close_requested && !event.close_prevented()) destroy_window(label);
    // Moves and resizes push the new geometry to the window's page.
    if (event.kind == WindowEventKind::moved || event.kind == WindowEventKind::resized) send_geometry(label);
}

// Sends {"position":{"x","y"},"size":{"width","height"},"scaleFactor"} to the window; e.g. a
// window at (-100, 40), 800×600 inside, at scale 2 gives x -100, y 40, width 800, height 600,
// scaleFactor 2. If any of the three queries fails, nothing is sent.
void App::Impl::send_geometry(const std::string& label) {
    Window window(*self, label);
    auto position = window.outer_position();
    auto size = window.inner_size();
    auto scale = window.scale_factor();
    if (!position || !size || !scale) return;
    json::Writer payload;
    payload.begin_object();
    payload.key("position");
    payload.begin_object();
    payload.key("x");
    payload.signed_integer(position->x);
    payload.key("y");
    payload.signed_integer(position->y);
    payload.end_object();
    payload.key("size");
    payload.begin_object();
    payload.key("width");
    payload.unsigned_integer(size->width);
    payload.key("height");
    payload.unsigned_integer(size->height);
    payload.end_object();
    payload.key("scaleFactor");
    payload.number(*scale);
    payload.end_object();
    (void)send_event(label, GEOMETRY_EVENT, payload.take());
}

void App::Impl::destroy_window(const std::string& label) {
    // The window's page, standby pages and listeners are moved out under the lock; the closes and
    // the event happen after it is released.
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<Connection>> waiting;
    std::vector<WindowEventHandler> listeners;
    {
        std::lock_guard lock(mutex);
        auto it = windows.find(label);
        if (it == windows.end()) return;
        connection = std::move(it->second.connection);
        waiting = std::move(it->second.standby);
        for (auto& [id, handler] : it->second.listeners) listeners.push_back(std::move(handler));
        windows.erase(it);
    }
    // The page and every waiting page are closed with the window-destroyed code.
    if (connection) connection->close_with(WINDOW_DESTROYED_CLOSE_CODE);
    for (const auto& page : waiting) page->close_with(WINDOW_DESTROYED_CLOSE_CODE);
    VK_LOG_INFO("shell window destroyed label={}", label);
    // The window is already gone from the map, so deliver_window_event would find no listeners;
    // this job gives the destroyed event to the global handler and to the listeners taken above.
    main.post([this, label, listeners = std::move(listeners)]() mutable {
        WindowEvent event;
        event.kind = WindowEventKind::destroyed;
        Window window(*self, label);
        if (window_event_handler) window_event_handler(window, event);
        for (auto& handler : listeners) handler(window, event);
    });
}

void App::Impl::window_flags_changed(const std::string& label) {
    if (window_state) window_state->flags_changed(label);
}

namespace {

// Tells a waiting page whether its window now has no page (windowFree true) or has another one
// (false).
std::string standby_event(bool window_free) {
    return envelope::event(PAGE_STANDBY_EVENT, window_free ? R"({"windowFree":true})" : R"({"windowFree":false})");
}

}  // namespace

void App::Impl::attach(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> previous;
    std::shared_ptr<Connection> dropped;
    std::vector<std::shared_ptr<Connection>> waiting;
    {
        std::lock_guard lock(mutex);
        auto it = windows.find(connection->label());
        // A page for an unknown window is closed at once.
        if (it == windows.end()) {
            connection->close();
            return;
        }
        auto& window = it->second;
        // The newest page takes the window; the one it replaces keeps its
        // connection and is told, so it does not come back for the window on
        // its own (which would knock this one off in turn).
        previous = std::exchange(window.connection, connection);
        if (previous) window.standby.push_back(previous);
        // Keeps at most MAX_STANDBY_PAGES waiting; going one over the cap closes the oldest, which
        // is at the front.
        if (window.standby.size() > MAX_STANDBY_PAGES) {
            dropped = std::move(window.standby.front());
            window.standby.erase(window.standby.begin());
        }
        // Copied so the messages below are sent outside the lock.
        waiting = window.standby;
    }
    if (dropped) dropped->close_with(PAGE_DROPPED_CLOSE_CODE);
    for (const auto& page : waiting) page->send(standby_event(false));
    VK_LOG_INFO("shell page connected window={} waiting_pages={}", connection->label(), waiting.size());
    // File requests of the page it replaces went with that page; those asked
    // while no page was there are shown now.
    main.post([this, label = connection->label(), replaced = previous != nullptr] {
        if (!dialog) return;
        if (replaced) dialog->page_gone(label);
        dialog->page_connected(label);
    });
}

void App::Impl::detach(const std::shared_ptr<Connection>& connection) {
    std::vector<std::shared_ptr<Connection>> waiting;
    {
        std::lock_guard lock(mutex);
        auto it = windows.find(connection->label());
        // A standby page that closes just leaves the standby list; neither the current page nor
        // the waiting ones are told.
        if (it != windows.end() && it->second.connection != connection) {
            // A page a newer one replaced was dealt with when that one came.
            std::erase(it->second.standby, connection);
            return;
        }
        if (it != windows.end()) {
            // The window stays, with no page; waiting pages learn that it is free.
            it->second.connection.reset();
            waiting = it->second.standby;
        }
    }
    for (const auto& page : waiting) page->send(standby_event(true));
    // Runs even when the window itself is gone, so the dialog can drop that label's requests.
    main.post([this, label = connection->label()] {
        if (dialog) dialog->page_gone(label);
    });
}

bool App::Impl::is_window_page(const Connection& connection) {
    std::lock_guard lock(mutex);
    auto it = windows.find(connection.label());
    // Compares by address, so a standby page with the same label is not taken as the window's
    // page.
    return it != windows.end() && it->second.connection.get() == &connection;
}

void App::Impl::on_message(const std::shared_ptr<Connection>& connection, std::string text) {
    // The error reply uses whatever id the parser recovered from the bad message.
    auto parsed = envelope::parse_invoke(text);
    if (!parsed) {
        VK_LOG_WARN("shell malformed page message window={} length={}", connection->label(), text.size());
        connection->send(envelope::reply_err(parsed.error().id, json_string(parsed.error().message)));
        return;
    }
    // Only the window's page speaks for its window.
    if (!is_window_page(*connection)) {
        connection->send(envelope::reply_err(parsed->id, json_string(standby_message())));
        return;
    }
    // Bounds what one page can keep waiting on the main thread.
    if (!connection->try_begin_invoke(MAX_INVOKES_IN_FLIGHT)) {
        connection->send(envelope::reply_err(parsed->id, json_string(busy_message())));
        return;
    }
    // The channel holds the id and command for the reply; its destructor answers with an error if
    // nobody did.
    auto channel = std::make_shared<Reply::Channel>();
    channel->connection = connection;
    channel->id = std::move(parsed->id);
    channel->command = parsed->cmd;
    Invoke invoke{std::move(parsed->cmd), std::move(parsed->args), connection->label(), Reply(std::move(channel))};
    // The invoke runs on the main thread, and the message thread returns at once.
    main.post([this, invoke = std::move(invoke)]() mutable { dispatch(invoke); });
}

void App::Impl::dispatch(Invoke& invoke) {
    // Commands with the plugin: prefix go only to the shell's own plug-ins, never to the app's
    // handler.
    if (invoke.command.starts_with("plugin:")) {
        if (!dispatch_shell_command(invoke)) invoke.reply.err_text(command_not_found_message(invoke.command));
        return;
    }
    // A true return means the handler took the command; it may answer later.
    if (invoke_handler && invoke_handler(*self, invoke)) return;
    // A command that no handler claimed and nobody answered gets command-not-found.
    if (invoke.reply.valid() && !invoke.reply.answered()) invoke.reply.err_text(command_not_found_message(invoke.command));
}

Result<void> App::Impl::send_event(std::optional<std::string_view> label, std::string_view event,
                                   std::string_view payload) {
    // Name and payload are checked before the fault check, so invalid events fail with ERR_INVALID
    // even when emit is scripted to fail.
    if (!envelope::is_valid_event_name(event))
        return fail(std::string(ERR_INVALID), "invalid event name: " + std::string(event));
    if (!envelope::is_json(payload))
        return fail(std::string(ERR_INVALID), "event payload is not valid JSON: " + std::string(event));
    VK_TRY(check("emit", event));
    const std::string text = envelope::event(event, payload);
    const std::string key = envelope::superseding_key(event, payload);
    // Only windows with a current page receive the event; with no label, every such window does.
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(mutex);
        for (const auto& [name, window] : windows) {
            if (label && name != *label) continue;
            if (window.connection) targets.push_back(window.connection);
        }
    }
    // Whole events go by send_whole, events with a non-empty superseding key go by
    // send_superseding with that key, and the rest go by plain send.
    const bool whole = envelope::is_sent_whole(event);
    for (const auto& target : targets) {
        if (whole) target->send_whole(text);
        else if (key.empty()) target->send(text);
        else target->send_superseding(text, key);
    }
    // Succeeds even when no window had a page to receive the event.
    return {};
}

void App::Impl::deliver_run_event(const RunEvent& event) {
    if (run_handler) run_handler(*self, event);
}

// Runs on the main thread from the jobs that exit and restart post.
void App::Impl::run_exit(int code) {
    {
        std::lock_guard lock(mutex);
        exit_code = code;
    }
    VK_LOG_INFO("shell exiting code={}", code);
    RunEvent event;
    event.kind = RunEventKind::exit;
    event.exit_code = code;
    // The exit handler runs first, while windows, dialogs and the server are still up; window
    // state is saved after it.
    deliver_run_event(event);
    if (window_state) (void)window_state->save();
    if (dialog) dialog->cancel_all();
    server.stop();
    // Set before the loop stops, so run skips the loop and run_on_main_thread refuses new jobs.
    loop_ended = true;
    main.stop();
}

void App::Impl::on_exit_signal() {
    // Once an exit or restart is underway, further signals are ignored.
    if (exit_requested.load()) return;
    bool has_item = false;
    {
        std::lock_guard lock(mutex);
        if (tray) {
            for (const auto& item : tray->options.menu)
                if (item.id == context.exit_signal_menu_id) has_item = true;
        }
    }
    // If the tray menu has the configured exit item, the signal clicks it so that item's handling
    // decides; if clicking fails, the app exits with code 0.
    if (has_item && self->click_tray_menu_item(context.exit_signal_menu_id)) return;
    self->exit(0);
}

// Both the monitor list and the primary must succeed; the first error is returned.
Result<MonitorSnapshot> take_monitors() {
    if (!platform::installed()) return fail(std::string(ERR_UNAVAILABLE), "no platform back end installed");
    MonitorSnapshot snapshot;
    snapshot.monitors = VK_TRY(platform::displays().monitors());
    snapshot.primary = VK_TRY(platform::displays().primary_monitor());
    return snapshot;
}

// ---------------------------------------------------------------- Builder

struct Builder::Impl {
    // Plug-ins are kept here and only read by build, while states and handlers are moved into
    // App::Impl.
    std::vector<Plugin> plugins;
    std::map<std::type_index, std::shared_ptr<void>> states;
    // A recorded error, such as a duplicate plug-in, makes build fail before anything is created.
    std::optional<std::string> error;
    SetupHandler setup;
    InvokeHandler invoke;
    WindowEventHandler window_event;
};

Builder::Builder() : m_impl(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    // Plug-ins are told apart by variant alternative; a second one of the same kind is still
    // stored, but build will refuse.
    for (const auto& existing : m_impl->plugins)
        if (existing.index() == plugin.index()) m_impl->error = "plug-in registered twice";
    m_impl->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHandler handler) {
    m_impl->setup = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_impl->invoke = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    m_impl->window_event = std::move(handler);
    return *this;
}

// One state per type; a second value for the same type is refused and the first one kept.
Result<void> Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    if (!m_impl->states.emplace(type, std::move(value)).second)
        return fail(std::string(ERR_INVALID), std::string("state already managed: ") + type.name());
    return {};
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
    if (m_impl->error) return fail(std::string(ERR_INVALID), *m_impl->error);
    auto impl = std::make_unique<App::Impl>(std::move(context));
    // The build fault check runs before the global version is set or any folder is resolved.
    VK_TRY(impl->check("app.build"));
    {
        std::lock_guard lock(g_version_mutex);
        g_package_version = impl->context.package_version;
    }
    // An explicit config dir wins; otherwise it comes from the installed platform's folders, so a
    // platform is required then.
    if (impl->context.app_config_dir.empty()) {
        if (!platform::installed()) return fail(std::string(ERR_UNAVAILABLE), "no platform back end installed");
        impl->context.app_config_dir = platform::user_folders().app_config_dir(impl->context.identifier);
    }
    if (impl->context.resource_dir.empty()) {
        // If the executable's path is unknown, resource_dir stays empty and App::resource_dir
        // answers nullopt.
        if (auto exe = platform::current_executable()) impl->context.resource_dir = exe->parent_path() / "resources";
    }
    impl->states = std::move(m_impl->states);
    impl->setup_handler = std::move(m_impl->setup);
    impl->invoke_handler = std::move(m_impl->invoke);
    impl->window_event_handler = std::move(m_impl->window_event);

    std::unique_ptr<App> app(new App(std::move(impl)));
    App::Impl& a = app->impl();
    // self is set before the plug-ins and windows are created from this Impl.
    a.self = app.get();

    for (auto& plugin : m_impl->plugins) {
        std::visit(
            [&](auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, OpenerPlugin>) {
                    a.opener = std::make_unique<OpenerImpl>(a);
                    a.plugin_names.emplace_back("opener");
                } else if constexpr (std::is_same_v<P, DialogPlugin>) {
                    a.dialog = std::make_unique<DialogImpl>(a);
                    a.plugin_names.emplace_back("dialog");
                } else if constexpr (std::is_same_v<P, UpdaterPlugin>) {
                    // The updater only copies the context's config and has no object of its own.
                    a.updater = a.context.updater;
                    a.plugin_names.emplace_back("updater");
                } else if constexpr (std::is_same_v<P, FloatingPanelPlugin>) {
                    a.panels = std::make_unique<FloatingPanelsImpl>(a);
                    a.plugin_names.emplace_back("floating-panel");
                } else {
                    a.window_state = std::make_unique<WindowStateImpl>(a, std::move(p.config));
                    a.plugin_names.emplace_back("window-state");
                }
            },
            plugin);
    }

    create_windows(a);

    // With no windows, the server is never started.
    if (!a.windows.empty()) {
        ServerHooks hooks;
        App::Impl* ip = &a;
        // The hooks hold a raw pointer to the Impl, which owns the server and stops it in its
        // destructor.
        hooks.window_exists = [ip](std::string_view label) {
            std::lock_guard lock(ip->mutex);
            return ip->windows.contains(label);
        };
        hooks.opened = [ip](const std::shared_ptr<Connection>& c) { ip->attach(c); };
        hooks.message = [ip](const std::shared_ptr<Connection>& c, std::string text) { ip->on_message(c, std::move(text)); };
        hooks.closed = [ip](const std::shared_ptr<Connection>& c) { ip->detach(c); };
        hooks.shell_http = [ip](const HttpRequest& r) { return ip->shell_http(r); };
        VK_TRY(a.server.start(ServerOptions{a.context.port, a.context.pages_dir, a.secret}, std::move(hooks)));
        VK_LOG_INFO("shell tray page: {}/_shell/tray (with the main window's #secret)", a.server.origin());
        if (a.context.announce_main_window) {
            // The main window's URL carries the secret after #, so the printed line is the full
            // address to open.
            if (auto url = app->window_url(MAIN_WINDOW_LABEL)) {
                std::printf("Main window: %s\n", url->c_str());
                std::fflush(stdout);
            }
        }
    }
    // Saved window state is restored last, after the windows exist.
    if (a.window_state) a.window_state->restore_on_create();
    return app;
}

// ---------------------------------------------------------------- App

App::App(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

App::~App() = default;

Result<void> App::start(RunEventHandler handler) {
    auto& a = *m_impl;
    // An App starts once; a second start is refused.
    if (a.started) return fail(std::string(ERR_INVALID), "application already started");
    a.started = true;
    a.run_handler = std::move(handler);
    // The signal watch begins at start, not at build.
    if (a.context.handle_exit_signals) a.signals = std::make_unique<SignalWatch>(a);

    std::optional<Error> setup_error;
    // setup_error is captured by reference and read after the poll below.
    a.main.post([&a, &setup_error] {
        if (a.setup_handler) {
            if (auto r = a.setup_handler(*a.self); !r) {
                setup_error = r.error();
                return;
            }
        }
        RunEvent ready;
        ready.kind = RunEventKind::ready;
        a.deliver_run_event(ready);
    });
    // Setup and Ready run inside the loop so that they are on the main thread.
    a.main.poll();
    if (setup_error) {
        VK_LOG_ERROR("Failed to setup app: {}", setup_error->text);
        return fail(std::move(*setup_error));
    }
    return {};
}

Result<int> App::run(RunEventHandler handler) {
    VK_TRY(start(std::move(handler)));
    // If run_exit already ran during start, the loop is skipped.
    if (!m_impl->loop_ended) m_impl->main.run();
    // With no exit code recorded, run answers 0.
    return exit_code().value_or(0);
}

std::optional<int> App::exit_code() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->exit_code;
}

void App::exit(int code) {
    // Exit and restart share one flag, so only the first of them takes effect.
    if (m_impl->exit_requested.exchange(true)) return;
    m_impl->main.post([this, code] { m_impl->run_exit(code); });
}

void App::restart(RestartRequest request) {
    if (m_impl->exit_requested.exchange(true)) return;
    VK_LOG_INFO("shell restart requested: {}", request.executable.string());
    {
        std::lock_guard lock(m_impl->mutex);
        // Stored for restart_request to read; the exit itself uses code 0.
        m_impl->restart = std::move(request);
    }
    m_impl->main.post([this] { m_impl->run_exit(0); });
}

const std::string& App::version() const { return m_impl->context.package_version; }

std::optional<RestartRequest> App::restart_request() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->restart;
}

void App::reopen() {
    // has_visible_windows is true if at least one window is marked visible when the job runs.
    m_impl->main.post([this] {
        RunEvent event;
        event.kind = RunEventKind::reopen;
        {
            std::lock_guard lock(m_impl->mutex);
            for (const auto& [label, window] : m_impl->windows)
                if (window.visible) event.has_visible_windows = true;
        }
        m_impl->deliver_run_event(event);
    });
}

async::MainThread& App::main_thread() { return m_impl->main; }

bool App::run_on_main_thread(std::function<void()> job) {
    // Once the loop has ended, the job is not queued and false is returned.
    if (m_impl->loop_ended) return false;
    m_impl->main.post(std::move(job));
    return true;
}

const std::string& App::identifier() const { return m_impl->context.identifier; }
const std::filesystem::path& App::app_config_dir() const { return m_impl->context.app_config_dir; }

std::optional<std::filesystem::path> App::resource_dir() const {
    if (m_impl->context.resource_dir.empty()) return std::nullopt;
    return m_impl->context.resource_dir;
}
std::uint16_t App::port() const { return m_impl->server.port(); }
const std::string& App::secret() const { return m_impl->secret; }

std::optional<std::string> App::window_url(std::string_view label) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->windows.find(label);
    if (it == m_impl->windows.end()) return std::nullopt;
    // E.g. for the main window: the origin, then /index.html, then # and the secret; an unknown
    // label gives nullopt.
    return m_impl->server.origin() + "/" + it->second.config.page + "#" + m_impl->secret;
}

Result<void> App::manage_erased(std::type_index type, std::shared_ptr<void> value) {
    // The same one-per-type rule as the builder, but under the app lock, since this can run after
    // start.
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->states.emplace(type, std::move(value)).second)
        return fail(std::string(ERR_INVALID), std::string("state already managed: ") + type.name());
    return {};
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->states.find(type);
    // An unmanaged type gives a null pointer rather than an error.
    return it == m_impl->states.end() ? nullptr : it->second;
}

Result<void> App::emit(std::string_view event, std::string_view payload_json) {
    // No label: every window with a page receives the event.
    return m_impl->send_event(std::nullopt, event, payload_json);
}

Result<void> App::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    return m_impl->send_event(label, event, payload_json);
}

Result<void> App::set_activation_policy(ActivationPolicy policy) {
    // The fault check can refuse before the policy is stored; this method only records the policy.
    VK_TRY(m_impl->check("app.set_activation_policy", activation_policy_name(policy)));
    std::lock_guard lock(m_impl->mutex);
    m_impl->policy = policy;
    return {};
}

ActivationPolicy App::activation_policy() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->policy;
}

Opener* App::opener() { return m_impl->opener.get(); }
Dialog* App::dialog() { return m_impl->dialog.get(); }
WindowStatePlugin* App::window_state() { return m_impl->window_state.get(); }
FloatingPanels* App::floating_panels() { return m_impl->panels.get(); }
// Null when the updater plug-in copied no config in.
const UpdaterConfig* App::updater_config() const { return m_impl->updater ? &*m_impl->updater : nullptr; }
std::vector<std::string> App::plugins() const { return m_impl->plugin_names; }
platform::sim::Faults& App::faults() { return *m_impl->faults; }

}  // namespace vk::shell
