#include "app/setup.hpp"

#include "agent_status/launch_gate.hpp"
#include "agent_status/local_request.hpp"
#include "ai_keyboard_audio/control.hpp"
#include "agent_status/pipeline/listener.hpp"
#include "app/agent_light.hpp"
#include "ai_keyboard_hid/listener/listener.hpp"
#include "app_update/update.hpp"
#include "auth/jwt.hpp"
#include "base/async/runtime.hpp"
#include "base/text/text.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "bounded_log/diagnostic.hpp"
#include "config/load.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "main_window/main_window.hpp"
#include "recording/session/release_guard.hpp"
#include "recording/session/watchdog.hpp"
#include "rivivariz/monitor.hpp"
#include "runtime/coordinator.hpp"
#include "state/app_state.hpp"
#include "text_injection/macos/keys.hpp"
#include "storage/history.hpp"
#include "transport/connect/connect.hpp"
#include "tray/tray.hpp"
#include "window/native_host.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vk::app {

std::string stage_record(std::string_view stage, StagePoint point) {
    std::string text(STAGE_RECORD_PREFIX);
    text.append(stage).append(point == StagePoint::start ? ":start" : ":complete");
    return text;
}

bool desktop_session_present() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

namespace {

SetupServices with_defaults(SetupServices s) {
    if (!s.diagnostic) s.diagnostic = [](std::string_view line) { bounded_log::write_diagnostic_line(line); };
    if (!s.print_line) {
        s.print_line = [](std::string_view line) {
            std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
            std::fflush(stdout);
        };
    }
    if (!s.unix_now) {
        s.unix_now = [] { return time::to_unix_ms(time::system_clock().wall_now()) / 1000; };
    }
    return s;
}

// ---------------------------------------------------------------- stages

Result<void> read_config_ready(SetupRun& run) {
    run.config_ready = run.state && run.state->is_config_ready();
    if (!run.config_ready) VK_LOG_WARN("{}", CONFIG_NOT_READY_WARNING);
    return {};
}

// The one update service: registered, started, and asked for a focus-time
// check when the main window gains the focus. Its owner reference shuts its
// tasks down when the application lets it go; the orderly exit does so
// earlier (stop_update_service).
Result<void> update_service(SetupRun& run) {
    const shell::UpdaterConfig* config = run.app.updater_config();
    const std::string key = config != nullptr ? std::string(text::trim(config->pubkey)) : std::string();
    auto status = app_update::initial_status(agent_status::is_agent_bridge_mode(), key, run.app.version());
    const async::Executor tasks = run.services.update_tasks ? *run.services.update_tasks : async::shared_runtime().executor();
    time::Clock& clock = run.services.update_clock != nullptr ? *run.services.update_clock : time::system_clock();
    std::shared_ptr<app_update::AppUpdateService> service(
        new app_update::AppUpdateService(std::move(status), tasks, clock), [](app_update::AppUpdateService* s) {
            s->shutdown();
            delete s;
        });
    if (auto r = run.app.manage(service); !r) {
        VK_LOG_ERROR("Update service registered twice: {}", r.error().text);
        return {};
    }
    service->start(run.app, app_update::fetch_update_operation(run.app));
    auto lifecycle = run.app.state<tray::LifecycleServices>();
    if (!lifecycle) {
        lifecycle = std::make_shared<tray::LifecycleServices>();
        (void)run.app.manage(lifecycle);
    }
    if (!lifecycle->focus_time_check) {
        std::weak_ptr<app_update::AppUpdateService> weak = service;
        lifecycle->focus_time_check = [weak](shell::App& app) { return app_update::resume_check(weak.lock(), app); };
    }
    return {};
}

// Runs in recovery too: the history does not depend on the configuration. A
// failure is only logged; the import runs again at the next start.
Result<void> history_storage(SetupRun&) {
    if (auto r = storage::initialize_history_storage(); !r)
        VK_LOG_ERROR("{}{}", HISTORY_INIT_FAILED_PREFIX, r.error().chain_text());
    return {};
}

Result<void> runtime_listeners(SetupRun& run) {
    if (run.state) runtime::init_runtime_coordinator(run.app, run.state->runtime);
    // The agent port is served also while the configuration needs recovery.
    agent_status::spawn_agent_event_listener(run.app, full_application_listener_environment(run.app),
                                             application_light_link(&run.app));
    // The keyboard command listener is among the configuration-driven parts.
    if (!run.config_ready) {
        VK_LOG_INFO("{}", LISTENERS_PAUSED_INFO);
        return {};
    }
    // The cloud tasks reach the agent port like a hook's reports.
    rivivariz::spawn_rivivariz_monitor(run.app, agent_status::agent_port_setting());
    ai_keyboard_hid::spawn_app_command_listener(run.app, run.services.keyboard_commands);
    return {};
}

// The keyboard's Wi-Fi control listener, for a configured keyboard
// microphone; it reports its own failures.
Result<void> keyboard_audio_control(SetupRun& run) {
    if (!run.config_ready || !run.state) return {};
    const config::AppConfig config = config::load_config();
    if (!ai_keyboard_audio::keyboard_microphone_is_configured(config.ai_keyboard)) return {};
    ai_keyboard_audio::start_keyboard_wifi_control_listener(*run.state->keyboard_audio, config.ai_keyboard);
    return {};
}

Result<void> auth_state(SetupRun& run) {
    log_setup_auth_state(run.app, run.services.unix_now());
    return {};
}

Result<void> tray_stage(SetupRun& run) { return tray::setup_tray(run.app); }

Result<void> main_window_stage(SetupRun& run) {
    main_window::initialize_main_window_state(run.app);
    tray::show_main_window(run.app);
    if (auto url = run.app.window_url(main_window::MAIN_WINDOW_LABEL)) {
        run.services.print_line(std::string(MAIN_WINDOW_LINE_PREFIX) + *url);
        if (run.services.open_main_page) {
            if (auto* opener = run.app.opener()) {
                if (auto r = opener->open_url(*url); !r) VK_LOG_WARN("Main window page could not be opened: {}", r.error().text);
            }
        }
    }
    return {};
}

// A stored login connects now; otherwise a login, a renewal or the recovery
// of the configuration asks for the connection later.
Result<void> transport_stage(SetupRun& run) {
    if (run.config_ready && transport::has_active_auth_session(run.app)) {
        transport::request_transport_reconnect(run.app, transport::REASON_APP_SETUP_LOGGED_IN);
    } else {
        VK_LOG_INFO("{}", TRANSPORT_WAITING_INFO);
    }
    return {};
}

Result<void> activation_regular(SetupRun& run) {
    // A change that cannot be posted changes nothing worth stopping for.
    (void)run.app.set_activation_policy(shell::ActivationPolicy::regular);
    VK_LOG_INFO("{}", ACTIVATION_REGULAR_INFO);
    return {};
}

// Once onboarding is done the user expects the Accessibility prompt at start
// (shown at most once per process); before that, onboarding asks itself.
Result<void> accessibility_trust(SetupRun& run) {
    if (run.config_ready && config::load_config().onboarding_completed) {
        auto* cells = run.services.once_cells;
        (void)text_injection::macos::ensure_ax_trusted(cells != nullptr ? *cells
                                                                        : text_injection::macos::process_once_cells());
    }
    return {};
}

// The recording watchdog (always, also while the configuration needs
// recovery), then the event tap's watchdog and the wake, lock and screensaver
// observers that rebuild the tap, both only with a ready configuration.
Result<void> watchdogs(SetupRun& run) {
    if (!run.state) return {};
    recording::watchdog::spawn_state_watchdog(run.app, *run.state);
    VK_LOG_INFO("{}", recording::watchdog::STARTED_LINE);
    run.state->hotkeys->hotkey_event_observer.store(&recording::note_hotkey_event, std::memory_order_release);
    if (!run.config_ready) return {};
    hotkey_engine::spawn_listener_watchdog(run.app, run.state->hotkeys);
    VK_LOG_INFO("{}", TAP_WATCHDOG_STARTED_INFO);
    hotkey_engine::macos_listener::install_boundary_observers(run.app, run.state->hotkeys);
    return {};
}

// The overlay runs degraded without its panel; voice input goes on.
Result<void> overlay_native_host(SetupRun& run) {
    if (auto initialized = window::initialize_macos_overlay_native_host(run.app); !initialized) {
        run.services.diagnostic(std::string(OVERLAY_HOST_INIT_FAILED_DIAGNOSTIC) + initialized.error());
        VK_LOG_WARN("{}{}", OVERLAY_HOST_INIT_FAILED_WARNING, initialized.error());
    }
    return {};
}

// Without trust the listener waits for onboarding, capture or registration.
Result<void> hotkey_listener(SetupRun& run) {
    if (!run.config_ready || !run.state || !platform::accessibility().is_process_trusted()) {
        VK_LOG_INFO("{}", HOTKEY_LISTENER_PAUSED_INFO);
        return {};
    }
    if (auto started = hotkey_engine::start_listener(run.app, run.state->hotkeys); !started) {
        VK_LOG_ERROR("{}{}", HOTKEY_LISTENER_FAILED_PREFIX, started.error());
        return {};
    }
    VK_LOG_INFO("{}", HOTKEY_LISTENER_STARTED_INFO);
    return {};
}

// Stages whose parts are not in this program yet (the agent listener) join
// this table at their places with them.
constexpr std::array<SetupStage, 14> STAGES{{
    {"", update_service},
    {"", read_config_ready},
    {"history-storage", history_storage},
    {"runtime-listeners", runtime_listeners},
    {"keyboard-audio-control", keyboard_audio_control},
    {"auth-state", auth_state},
    {"tray", tray_stage},
    {"main-window", main_window_stage},
    {"transport", transport_stage},
    {"watchdogs", watchdogs},
    {"", activation_regular},
    {"", accessibility_trust},
    {"", overlay_native_host},
    {"hotkey-listener", hotkey_listener},
}};

}  // namespace

std::span<const SetupStage> setup_stages() { return STAGES; }

void stop_update_service(shell::App& app) {
    if (auto service = app.state<app_update::AppUpdateService>()) service->shutdown();
}

Result<void> run_setup_stages(SetupRun& run, std::span<const SetupStage> stages) {
    VK_LOG_INFO("{}", stage_record("setup", StagePoint::start));
    for (const SetupStage& stage : stages) {
        if (!stage.name.empty()) VK_LOG_INFO("{}", stage_record(stage.name, StagePoint::start));
        VK_TRY(stage.run(run));
        if (!stage.name.empty()) VK_LOG_INFO("{}", stage_record(stage.name, StagePoint::complete));
    }
    run.services.diagnostic(SETUP_COMPLETE_DIAGNOSTIC);
    VK_LOG_INFO("{}", stage_record("setup", StagePoint::complete));
    return {};
}

Result<void> setup_application(shell::App& app) {
    auto registered = app.state<SetupServices>();
    const SetupServices services = with_defaults(registered ? *registered : SetupServices{});
    SetupRun run{app, app.state<state::AppState>(), services};
    return run_setup_stages(run, setup_stages());
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
    switch (event.kind) {
        case shell::RunEventKind::reopen: tray::show_main_window(app); break;
        case shell::RunEventKind::exit: {
            main_window::persist_main_window_geometry(app);
            auto registered = app.state<SetupServices>();
            with_defaults(registered ? *registered : SetupServices{}).diagnostic(RUN_EVENT_EXIT_DIAGNOSTIC);
            break;
        }
        case shell::RunEventKind::ready: break;
    }
}

// ---------------------------------------------------------------- start-up auth record

namespace {

template <class T>
std::string optional_text(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A value whose lock is poisoned counts as absent.
template <class T>
bool present_under_lock(const sync::Shared<auth::AuthCache>& auth, sync::Mutex<std::optional<T>> auth::AuthCache::*cell) {
    return auth.with_lock(cell, [](const std::optional<T>& v) { return v.has_value(); }).value_or(false);
}

}  // namespace

std::string auth_record_line(const StartupAuthRecord& r) {
    return fmt::format("{}token_present={}, refresh_token_present={}, user_info_present={}, token_expired={}, "
                       "seconds_until_exp={}",
                       AUTH_RECORD_PREFIX, r.token_present, r.refresh_token_present, r.user_info_present,
                       optional_text(r.token_expired), optional_text(r.seconds_until_exp));
}

void log_setup_auth_state(shell::App& app, std::int64_t now_unix_seconds) {
    auto state = app.state<state::AppState>();
    if (!state) {
        VK_LOG_WARN("{}", AUTH_STATE_UNAVAILABLE);
        return;
    }
    StartupAuthRecord record;
    std::optional<auth::JwtExpiry> expiry;
    (void)state->auth.with_lock(&auth::AuthCache::access_token, [&](const std::optional<std::string>& token) {
        record.token_present = token.has_value();
        if (token) expiry = auth::inspect_jwt_exp_at(*token, now_unix_seconds);
    });
    record.refresh_token_present = present_under_lock(state->auth, &auth::AuthCache::refresh_token);
    record.user_info_present = present_under_lock(state->auth, &auth::AuthCache::user);
    if (expiry) {
        record.token_expired = expiry->expired;
        record.seconds_until_exp = expiry->seconds_until_exp;
    }
    VK_LOG_INFO("{}", auth_record_line(record));
}

}  // namespace vk::app
