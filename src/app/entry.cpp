#include "app/entry.hpp"

#include "app/build_info.hpp"

#include "app/exit.hpp"

#include "agent_integration/bridge_target.hpp"
#include "agent_status/hook_client.hpp"
#include "agent_status/launch_gate.hpp"
#include "ai_keyboard_audio/control.hpp"
#include "agent_status/local_request.hpp"
#include "app/bridge.hpp"
#include "app/build_info.hpp"
#include "app/command_bindings.hpp"
#include "app/connect_services.hpp"
#include "app/exit.hpp"
#include "app/fault_hook.hpp"
#include "app/process_modes.hpp"
#include "app/setup.hpp"
#include "app/start_lines.hpp"
#include "app_update/context.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/net/udp_socket.hpp"
#include "base/thread/thread.hpp"
#include "bounded_log/diagnostic.hpp"
#include "bounded_log/log_sink.hpp"
#include "main_window/main_window.hpp"
#include "permissions/permissions.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/lazy_world.hpp"
#include "platform/sim/world.hpp"
#include "platform/user_folders.hpp"
#include "state/app_state.hpp"
#include "transport/tasks/history.hpp"
#include "tray/tray.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

namespace vk::app {

namespace {

void print_error_line(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

// An unusable agent port setting is said once; the run keeps the default.
void report_launch_settings() {
    if (auto r = agent_status::agent_port_from_environment(); !r) {
        print_error_line("vellumkey: ignoring " + r.error());
    }
}

// The system error every reservation of the listener port fails with, in the
// fault-injection builds only.
std::optional<int> reserve_fault_from_environment() {
#ifdef VK_ENABLE_FAULT_SEAMS
    if (const char* text = std::getenv(AGENT_BIND_FAULT_ENV_VAR); text != nullptr && *text != '\0') {
        return std::atoi(text);
    }
#endif
    return std::nullopt;
}

// Whether process_world() has made the world (a hook client's run may end
// without it).
std::atomic<bool> g_world_built{false};

// Every capability of the operating system comes from here for the whole run.
platform::sim::World& process_world() {
    static platform::sim::World world(platform::sim::World::options_from_environment());
    g_world_built.store(true, std::memory_order_release);
    return world;
}

// The platform of a hook client that is given no world file: the world is
// built only when a capability past the user folders is asked for.
platform::sim::LazyWorld& hook_client_platform() {
    static platform::sim::LazyWorld platform(platform::sim::World::options_from_environment().home, process_world);
    return platform;
}

// The simulated world's reopen reaches the shell of this run while it runs.
void hear_reopen(shell::App* app) {
    if (app == nullptr) {
        process_world().set_reopen_handler(nullptr);
    } else {
        process_world().set_reopen_handler([app] { app->reopen(); });
    }
}

// An installed update: this process becomes the new bundle's executable with
// the same arguments. When that fails the process ends as it would have.
void start_in_place(const shell::RestartRequest& restart) {
    std::vector<std::string> args;
    args.push_back(restart.executable.string());
    args.insert(args.end(), restart.arguments.begin(), restart.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(args.front().c_str(), argv.data());
    print_error_line("vellumkey: restart failed: " + std::string(std::strerror(errno)));
}

int run_full_application(shell::Context context) {
    // Listens for the whole run; removed when the run ends.
    auto control = platform::sim::start_control_socket_from_environment(process_world());
    if (!control) {
        print_error_line(control.error());
        return platform::sim::BAD_CONTROL_EXIT_CODE;
    }

    VK_LOG_INFO("{}", stage_record("permissions", StagePoint::start));
    permissions::capture_startup_accessibility_state();
    VK_LOG_INFO("{}", stage_record("permissions", StagePoint::complete));

    shell::Builder builder;
    builder.plugin(shell::OpenerPlugin{})
        .plugin(shell::DialogPlugin{})
        .plugin(shell::UpdaterPlugin{})
        .plugin(shell::FloatingPanelPlugin{})
        .plugin(main_window::window_state_plugin());

    // Creating the state runs the start-up configuration load, once.
    auto state = std::make_shared<state::AppState>(state::AppState::create());
    if (const char* bind = std::getenv(KEYBOARD_AUDIO_BIND_ENV_VAR); bind != nullptr) {
        auto address = net::parse_ipv4(bind);
        if (!address) {
            print_error_line(fmt::format("{}: invalid IPv4 address: {}", KEYBOARD_AUDIO_BIND_ENV_VAR, bind));
            return BAD_SETTING_EXIT_CODE;
        }
        state->keyboard_audio->bind_address = *address;
    }
    if (auto r = builder.manage(state); !r) fatal_fault(std::string(STATE_REGISTERED_TWICE) + r.error().text);
    // Where the speech connection's reader stores each admitted final transcript.
    if (auto r = builder.manage(transport::stored_final_history()); !r) {
        fatal_fault("final history registered twice: " + r.error().text);
    }
    SetupServices services;
    services.open_main_page = desktop_session_present();
    if (auto r = builder.manage(std::make_shared<SetupServices>(std::move(services))); !r) {
        fatal_fault("setup services registered twice: " + r.error().text);
    }
    if (auto r = builder.manage(application_connect_services()); !r) {
        fatal_fault("connect services registered twice: " + r.error().text);
    }

    auto dispatcher = std::make_shared<ipc::Dispatcher>(application_dispatcher());
    builder.on_window_event(tray::handle_window_event);
    builder.setup(setup_application);
    builder.invoke_handler([dispatcher](shell::App& app, shell::Invoke& invoke) {
        return dispatcher->dispatch_ipc_command(app, invoke);
    });

    app_update::configure_context(context);

    auto app = builder.build(std::move(context));
    if (!app) fatal_fault(std::string(APP_BUILD_FAILED) + app.error().text);
    hear_reopen(app->get());
    auto code = (*app)->run(handle_run_event);
    hear_reopen(nullptr);
    if (!code) fatal_fault(std::string(SETUP_FAILED) + code.error().text);
    stop_update_service(**app);
    stop_application_workers(*state);
    const std::optional<shell::RestartRequest> restart = (*app)->restart_request();
    app->reset();
    stop_process_workers();
    log::flush();
    if (restart) start_in_place(*restart);
    return *code;
}

}  // namespace

Result<shell::Context, ContextFailure> create_context_on_large_stack(const std::function<shell::Context()>& make) {
    std::optional<shell::Context> context;
    bool panicked = false;
    auto thread = thread::Thread::spawn("app-context", {.stack_size = CONTEXT_THREAD_STACK_BYTES}, [&] {
        try {
            context.emplace(make());
        } catch (...) {
            panicked = true;
        }
    });
    if (!thread) return fail(ContextFailure::thread_not_started);
    thread->join();
    if (panicked || !context) return fail(ContextFailure::panicked);
    return std::move(*context);
}

shell::Context generated_context() {
    shell::Context context = shell::default_context();
    context.announce_main_window = false;
    context.opener_launches_system = desktop_session_present();
    context.package_version = std::string(build_info::APP_VERSION);
    return context;
}

int run() {
    bounded_log::init_app_logging();
    install_panic_hook();
    const bool bridge = agent_status::is_agent_bridge_mode();
    write_start_lines();

    auto context = create_context_on_large_stack(generated_context);
    if (!context) {
        if (context.error() == ContextFailure::thread_not_started) fatal_fault(CONTEXT_THREAD_FAILED);
        print_error_line(CONTEXT_PANICKED);
        return CONTEXT_PANIC_EXIT_CODE;
    }
    context->identifier = std::string(platform::APP_IDENTIFIER);
    context->package_version = std::string(build_info::APP_VERSION);

    if (bridge) {
        // The bridge is driven from outside as the full application is.
        auto control = platform::sim::start_control_socket_from_environment(process_world());
        if (!control) {
            print_error_line(control.error());
            return platform::sim::BAD_CONTROL_EXIT_CODE;
        }
        return run_agent_bridge(std::move(*context), hear_reopen);
    }
    return run_full_application(std::move(*context));
}

namespace {

int run_entry(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    // A hook client given no world file needs no more of the world than the
    // user folders: its platform builds the world only when asked for more.
    const agent_status::HookFlags hook = agent_status::parse_hook_flags(args);
    const bool world_file = platform::sim::world_file_named();
    if (hook.active() && !world_file) {
        platform::install(&hook_client_platform());
    } else {
        platform::install(&process_world());
    }
    if (world_file) {
        if (auto world = platform::sim::apply_world_file_from_environment(process_world()); !world) {
            print_error_line(world.error());
            // A hook never disturbs the agent that runs it.
            return hook.hook_mode ? 0 : platform::sim::BAD_CONTROL_EXIT_CODE;
        }
    }

    report_launch_settings();
    if (auto code = try_helper_modes(helper_modes(), args)) return *code;

    agent_status::LaunchGate gate = agent_status::process_launch_gate(args);
    gate.validate_bridge_executable = [](const std::filesystem::path& exe) -> Result<void, std::string> {
        auto validated = agent_integration::validate_agent_bridge_executable(exe);
        if (!validated) return fail(std::move(validated.error()));
        return {};
    };
    gate.reserve_fault = reserve_fault_from_environment();
    if (auto code = agent_status::prepare_agent_app_launch(gate)) return *code;
    return run();
}

}  // namespace

int main_entry(int argc, char** argv) {
    const int code = run_entry(argc, argv);
    // An application launch still unanswered would answer into this run's
    // objects, which end with the process.
    if (g_world_built.load(std::memory_order_acquire)) process_world().launch_services_sim().stop_answering();
    return code;
}

}  // namespace vk::app
