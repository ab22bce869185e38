// The host the page tests start: the shell with its plug-ins over a simulated
// world whose home folder the test gives, and two test commands:
//   e2e_echo {…}  → {"window": <caller's label>, "args": <args as sent>}, and the
//                   event "e2e-echoed" with the same value to every window
//   e2e_emit {"event", "payload"} → null, after emitting that event to all windows
// SIGTERM, SIGINT and SIGHUP click the tray's "quit", which exits with 0.
//
// Usage: shell_e2e_host --home <dir> [--pages <dir>] [--port <n>]

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "platform/sim/world.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr, "usage: shell_e2e_host --home <dir> [--pages <dir>] [--port <n>]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vk;
    std::string home;
    shell::Context context = shell::default_context();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--home") home = argv[++i];
        else if (arg == "--pages") context.pages_dir = argv[++i];
        else if (arg == "--port") context.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        else return usage();
    }
    if (home.empty()) return usage();

    log::init_level_from_env();
    platform::sim::World world(platform::sim::World::Options{.home = home});
    platform::install(&world);

    shell::Builder builder;
    builder.plugin(shell::OpenerPlugin{})
        .plugin(shell::DialogPlugin{})
        .plugin(shell::UpdaterPlugin{})
        .plugin(shell::FloatingPanelPlugin{})
        .plugin(shell::WindowStatePluginSpec{});
    builder.invoke_handler([](shell::App& app, shell::Invoke& invoke) {
        if (invoke.command == "e2e_echo") {
            const std::string value =
                R"({"window":)" + shell::json_string(invoke.window) + R"(,"args":)" + invoke.args + "}";
            invoke.reply.ok(value);
            (void)app.emit("e2e-echoed", value);
            return true;
        }
        if (invoke.command == "e2e_emit") {
            auto args = vk::json::parse(invoke.args);
            const vk::json::Value* event = args ? args->find("event") : nullptr;
            if (event == nullptr || !event->is_string()) {
                invoke.reply.err_text(shell::invalid_args_message(invoke.command, "event", "expected a string"));
                return true;
            }
            const vk::json::Value* payload = args->find("payload");
            auto r = app.emit(*event->if_string(), payload != nullptr ? vk::json::write(*payload) : std::string("null"));
            if (r) invoke.reply.ok_null();
            else invoke.reply.err_text(r.error().text);
            return true;
        }
        return false;
    });
    builder.setup([](shell::App& app) -> vk::Result<void> {
        shell::TrayOptions tray;
        tray.menu = {{"show", "显示主窗口", true, std::nullopt}, {"quit", "退出", true, std::nullopt}};
        tray.tooltip = "Vellumkey";
        tray.menu_on_left_click = false;
        tray.on_menu_event = [](shell::App& a, std::string_view id) {
            if (id == "quit") a.exit(0);
            if (id == "show") {
                if (auto w = a.get_window("main")) (void)w->show();
            }
        };
        VK_TRY(app.create_tray(std::move(tray)));
        if (auto w = app.get_window("main")) (void)w->show();
        return {};
    });

    auto app = builder.build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "shell_e2e_host: %s\n", app.error().text.c_str());
        return 1;
    }
    auto code = (*app)->run([](shell::App&, const shell::RunEvent&) {});
    platform::install(nullptr);
    if (!code) {
        std::fprintf(stderr, "shell_e2e_host: %s\n", code.error().text.c_str());
        return 101;
    }
    return *code;
}
