#include "tray/tray.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "main_window/main_window.hpp"
#include "tray/services.hpp"

#include <memory>
#include <string>

namespace vk::tray {

// Each member is filled only when empty, so a partly given set keeps what it has.
LifecycleServices with_defaults(LifecycleServices s) {
    if (!s.diagnostic) s.diagnostic = [](std::string_view line) { bounded_log::write_diagnostic_line(line); };
    if (!s.tasks) s.tasks = async::shared_runtime().executor();
    if (s.clock == nullptr) s.clock = &time::system_clock();
    return s;
}

// Every call copies the registered services, or takes all defaults when none are registered.
LifecycleServices services_of(const shell::App& app) {
    auto given = app.state<LifecycleServices>();
    return with_defaults(given ? *given : LifecycleServices{});
}

namespace {

void log_warn_on_error(const Result<void>& r, std::string_view prefix) {
    if (!r) VK_LOG_WARN("{}{}", prefix, r.error().text);
}

// Menu ids other than show and quit are ignored.
void on_menu_event(shell::App& app, std::string_view id) {
    if (id == MENU_SHOW_ID) {
        show_main_window(app);
    } else if (id == MENU_QUIT_ID) {
        request_tray_exit(app);
    }
}

void on_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
    using Kind = shell::TrayIconEvent::Kind;
    // Only a left-button click or double click shows the window. Because menu_on_left_click is
    // false, the menu does not open on left click.
    if ((event.kind == Kind::click || event.kind == Kind::double_click) && event.button == shell::MouseButton::left)
        show_main_window(app);
}

}  // namespace

void write_diagnostic(const shell::App& app, std::string_view line) { services_of(app).diagnostic(line); }

Result<void> setup_tray(shell::App& app) {
    shell::TrayOptions options;
    options.menu = {shell::MenuItem{std::string(MENU_SHOW_ID), std::string(MENU_SHOW_LABEL), true, std::nullopt},
                    shell::MenuItem{std::string(MENU_QUIT_ID), std::string(MENU_QUIT_LABEL), true, std::nullopt}};
    options.tooltip = std::string(TRAY_TOOLTIP);
    options.menu_on_left_click = false;
    options.on_menu_event = on_menu_event;
    options.on_icon_event = on_icon_event;
    VK_TRY(app.create_tray(std::move(options)));
    services_of(app).diagnostic(DIAG_TRAY_INITIALIZED);
    return {};
}

void show_main_window(shell::App& app) {
    services_of(app).diagnostic(DIAG_SHOW_REQUESTED);
    main_window::prepare_main_window_for_show(app);
    // A failed policy change is only logged, and the window is still shown.
    log_warn_on_error(app.set_activation_policy(shell::ActivationPolicy::regular), LOG_REGULAR_POLICY_FAILED);
    auto window = app.get_window(shell::MAIN_WINDOW_LABEL);
    // Without a main window, only the diagnostic line and the policy change take effect.
    if (!window) return;
    log_warn_on_error(window->show(), LOG_SHOW_FAILED);
    log_warn_on_error(window->unminimize(), LOG_UNMINIMIZE_FAILED);
    log_warn_on_error(window->set_focus(), LOG_FOCUS_FAILED);
}

void hide_main_window_to_tray(shell::Window& window) {
    // Only the main window may be hidden to the tray; any other label is refused with a warning.
    if (window.label() != shell::MAIN_WINDOW_LABEL) {
        VK_LOG_WARN("{}{}", LOG_REFUSE_HIDE, window.label());
        return;
    }
    services_of(window.app()).diagnostic(DIAG_TRAY_HIDE);
    VK_LOG_INFO("{}", LOG_HIDING);
    if (auto r = window.hide(); !r) VK_LOG_WARN("{}{}{}", window.label(), LOG_HIDE_FAILED, r.error().text);
    // The accessory policy is set after hiding, and showing the window sets it back to regular.
    log_warn_on_error(window.app().set_activation_policy(shell::ActivationPolicy::accessory),
                      LOG_ACCESSORY_POLICY_FAILED);
}

// Exits with code 0 like the tray exit, but without cancelling the session or disconnecting the
// transport.
void restart_app(shell::App& app) {
    services_of(app).diagnostic(DIAG_RESTART_APP);
    VK_LOG_INFO("{}", LOG_RESTART);
    app.exit(0);
}

void schedule_config_recovery_exit(shell::App& app) {
    const LifecycleServices s = services_of(app);
    // The app and clock are passed as coroutine arguments, not captures, so they live in the
    // coroutine frame once the temporary lambda is gone. The app must still outlive the delay.
    async::spawn_detached(s.tasks, [](shell::App* a, time::Clock* clock) -> async::Task<void> {
        co_await async::sleep_for(*clock, CONFIG_RECOVERY_EXIT_DELAY);
        a->exit(0);
    }(&app, s.clock));
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
    const bool close = event.kind == shell::WindowEventKind::close_requested;
    if (window.label() == shell::MAIN_WINDOW_LABEL) {
        if (close || event.kind == shell::WindowEventKind::focused) {
            (void)window.app().emit(UPDATE_ACTIVITY_EVENT);
            if (event.kind == shell::WindowEventKind::focused && event.focused) {
                const LifecycleServices s = services_of(window.app());
                if (s.focus_time_check) {
                    // The task keeps its own copy of the function: a coroutine
                    // lambda's captures live in the function object.
                    async::spawn_detached(
                        s.tasks, [](std::function<async::Task<void>(shell::App&)> check,
                                    shell::App* a) -> async::Task<void> { co_await check(*a); }(s.focus_time_check,
                                                                                               &window.app()));
                }
            }
        }
        if (close) {
            // Closing the main window never closes it: the default close is prevented, the
            // geometry is saved, and then the window is hidden.
            event.prevent_close();
            main_window::persist_main_window_geometry(window.app());
            hide_main_window_to_tray(window);
        }
        return;
    }
    // An overlay close is prevented and logged. Events of any other window pass untouched.
    if (window.label() == shell::OVERLAY_WINDOW_LABEL && close) {
        event.prevent_close();
        VK_LOG_INFO("{}", LOG_OVERLAY_CLOSE_IGNORED);
    }
}

}  // namespace vk::tray
