#pragma once
// A built application for tests: a simulated world with a temporary home folder
// installed as the platform, the default two windows and all five plug-ins, no
// signal handling and no announcement line. The test drives the main loop with
// pump() (or IpcClient, which pumps by itself).

#include "platform/sim/world.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace vk::shell::testing {

class TestApp {
public:
    enum class Plugins { all, none };

    // `world_clock` paces the simulated devices (none: the system clock).
    explicit TestApp(std::function<void(Builder&)> configure = {}, std::function<void(Context&)> context = {},
                     Plugins plugins = Plugins::all, time::Clock* world_clock = nullptr);
    ~TestApp();
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

    [[nodiscard]] App& app() { return *m_app; }
    [[nodiscard]] platform::sim::World& world() { return *m_world; }
    [[nodiscard]] const std::filesystem::path& home() const { return m_home; }
    [[nodiscard]] Window window(std::string_view label);
    // Runs the main loop's ready jobs until none is left.
    void pump();

private:
    std::filesystem::path m_root;
    std::filesystem::path m_home;
    std::unique_ptr<platform::sim::World> m_world;
    std::unique_ptr<platform::ScopedInstall> m_install;
    std::unique_ptr<App> m_app;
};

}  // namespace vk::shell::testing
