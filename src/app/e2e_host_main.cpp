// The host the dispatcher's page tests start: the shell with its plug-ins over
// a simulated world whose home folder the test gives, the application state
// created from that home, the runtime coordinator, and the application's
// dispatcher. The world file of VELLUMKEY_SIM_WORLD is applied at start.
// SIGTERM, SIGINT and SIGHUP click the tray's "quit", which exits with 0.
//
// Usage: app_e2e_host --home <dir> [--pages <dir>] [--system-profiler <path>]

#include "app/build_info.hpp"
#include "app/command_bindings.hpp"
#include "app/exit.hpp"
#include "app_update/update.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"
#include "runtime/coordinator.hpp"
#include "state/app_state.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: app_e2e_host --home <dir> [--pages <dir>] [--system-profiler <path>]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vk;
    std::string home;
    std::string system_profiler;
    shell::Context context = shell::default_context();
    context.package_version = std::string(app::build_info::APP_VERSION);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--home") home = argv[++i];
        else if (arg == "--pages") context.pages_dir = argv[++i];
        else if (arg == "--system-profiler") system_profiler = argv[++i];
        else return usage();
    }
    if (home.empty()) return usage();

    log::init_level_from_env();
    platform::sim::World world(platform::sim::World::Options{.home = home});
    if (!system_profiler.empty()) world.system_tools_sim().set_path(platform::Tool::system_profiler, system_profiler);
    platform::install(&world);
    // The world file of VELLUMKEY_SIM_WORLD, as the program applies it.
    if (auto applied = platform::sim::apply_world_file_from_environment(world); !applied) {
        std::fprintf(stderr, "%s\n", applied.error().c_str());
        return platform::sim::BAD_CONTROL_EXIT_CODE;
    }

    auto state = std::make_shared<state::AppState>(state::AppState::create());

    shell::Builder builder;
    builder.plugin(shell::OpenerPlugin{})
        .plugin(shell::DialogPlugin{})
        .plugin(shell::UpdaterPlugin{})
        .plugin(shell::FloatingPanelPlugin{})
        .plugin(shell::WindowStatePluginSpec{});
    if (auto r = builder.manage(state); !r) {
        std::fprintf(stderr, "app_e2e_host: %s\n", r.error().text.c_str());
        return 1;
    }
    builder.invoke_handler(app::application_dispatcher().handler());
    app::install_overlay_runtime_demand();
    builder.setup([state](shell::App& app) -> vk::Result<void> {
        runtime::init_runtime_coordinator(app, state->runtime);
        // Updates stay off here (no key): the pages read an unconfigured state.
        VK_TRY(app.manage(std::make_shared<app_update::AppUpdateService>(
            app_update::initial_status(false, "", app.version()), async::shared_runtime().executor(),
            time::system_clock())));
        shell::TrayOptions tray;
        tray.menu = {{"quit", "退出", true, std::nullopt}};
        tray.on_menu_event = [](shell::App& a, std::string_view id) {
            if (id == "quit") a.exit(0);
        };
        VK_TRY(app.create_tray(std::move(tray)));
        return {};
    });

    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "app_e2e_host: %s\n", app.error().text.c_str());
        return 1;
    }
    auto code = (*app)->run([](shell::App&, const shell::RunEvent& event) {
        if (event.kind == shell::RunEventKind::exit) bounded_log::flush_diagnostic_lines();
    });
    app::stop_application_workers(*state);
    app->reset();
    async::shutdown_shared_runtime();
    app::stop_process_workers();
    platform::install(nullptr);
    if (!code) {
        std::fprintf(stderr, "app_e2e_host: %s\n", code.error().text.c_str());
        return 101;
    }
    return *code;
}
