/*
 * Builds a complete application on a fresh simulated world. The constructor makes a temporary
 * root, installs the world as the platform, adds plug-ins and hooks, then builds the app; the
 * destructor tears these down in reverse.
 */
#include "shell/testing/test_app.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vk::shell::testing {

TestApp::TestApp(std::function<void(Builder&)> configure, std::function<void(Context&)> context_hook,
                 Plugins plugins, time::Clock* world_clock) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-shell-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    m_home = m_root / "home";
    std::filesystem::create_directories(m_home);
    m_world = std::make_unique<platform::sim::World>(platform::sim::World::Options{.home = m_home, .clock = world_clock});
    m_install = std::make_unique<platform::ScopedInstall>(*m_world);

    Builder builder;
    if (plugins == Plugins::all) {
        builder.plugin(OpenerPlugin{})
            .plugin(DialogPlugin{})
            .plugin(UpdaterPlugin{})
            .plugin(FloatingPanelPlugin{})
            .plugin(WindowStatePluginSpec{});
    }
    if (configure) configure(builder);
    Context context = default_context();
    // Set before context_hook runs, so a test may turn them back on.
    context.handle_exit_signals = false;
    context.announce_main_window = false;
    if (context_hook) context_hook(context);
    auto app = builder.build(std::move(context));
    if (!app) throw std::runtime_error("test application did not build: " + app.error().text);
    m_app = std::move(*app);
}

TestApp::~TestApp() {
    // The app goes first, while the world it runs on is still installed.
    m_app.reset();
    m_install.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

Window TestApp::window(std::string_view label) {
    auto w = m_app->get_window(label);
    if (!w) throw std::runtime_error("no window " + std::string(label));
    return *w;
}

void TestApp::pump() {
    // Stops only when a poll runs nothing, so jobs posted by other jobs run too.
    while (m_app->main_thread().poll() > 0) {
    }
}

}  // namespace vk::shell::testing
