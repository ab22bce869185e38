#pragma once
// Test support of the settings tests: a test application over a temporary home
// folder with the commands a test binds served through the dispatcher, the
// shared state it manages, an in-process page on the main window and a runtime
// for the task commands.

#include "ipc/dispatch.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/fs.hpp"
#include "config/app_config.hpp"
#include "config/save.hpp"
#include "config/startup_gate.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vk::settings::testing {

inline state::AppStateSources test_sources() {
    return state::testing::ready_sources();
}

class SettingsEnv {
public:
    // `bind` fills the table (false: a command was bound twice); `context`
    // adjusts the shell's context.
    explicit SettingsEnv(const std::function<bool(ipc::CommandTable&)>& bind = {},
                         const std::function<void(shell::Context&)>& context = {}) {
        auto rt = async::Runtime::create({.name = "settings-test", .threads = 2});
        if (!rt) throw std::runtime_error("runtime: " + rt.error().text);
        m_runtime = std::move(*rt);
        auto table = std::make_shared<ipc::CommandTable>();
        if (bind && !bind(*table)) throw std::runtime_error("commands bound twice");
        ipc::Dispatcher dispatcher(table, m_runtime->executor());
        m_app = std::make_unique<shell::testing::TestApp>(
            [&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); }, context);
        m_state = state::testing::ready_state();
        if (!m_app->app().manage(m_state)) throw std::runtime_error("state not managed");
        m_page = std::make_unique<shell::testing::IpcClient>(m_app->app(), "main");
    }
    ~SettingsEnv() {
        m_runtime->shutdown();
        m_page.reset();
        m_app.reset();
    }
    SettingsEnv(const SettingsEnv&) = delete;
    SettingsEnv& operator=(const SettingsEnv&) = delete;

    [[nodiscard]] async::Runtime& runtime() { return *m_runtime; }
    [[nodiscard]] shell::App& app() { return m_app->app(); }
    [[nodiscard]] platform::sim::World& world() { return m_app->world(); }
    [[nodiscard]] const std::shared_ptr<state::AppState>& state() const { return m_state; }
    [[nodiscard]] shell::testing::IpcClient& page() { return *m_page; }

    [[nodiscard]] fs::Path config_path() const { return m_app->home() / ".vellum-key" / "config.json"; }
    [[nodiscard]] std::optional<std::string> config_bytes() const {
        auto bytes = fs::read_file(config_path());
        if (!bytes) return std::nullopt;
        return *bytes;
    }
    void write_config(const std::string& bytes) const {
        std::filesystem::create_directories(config_path().parent_path());
        auto written = fs::atomic_write(config_path(), bytes, fs::AtomicWriteOptions{.mode = 0600});
        if (!written) throw std::runtime_error("config write: " + written.error().text);
    }
    void write_config(const config::AppConfig& record) const {
        auto saved = config::save_config(record);
        if (!saved) throw std::runtime_error("config save: " + saved.error().text);
    }
    [[nodiscard]] std::uint64_t revision() const { return m_state->config->settings_revision.load(); }

private:
    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<shell::testing::TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<shell::testing::IpcClient> m_page;
};

// Poisons a lock the way a failed holder does: a guard unwound by an exception.
template <class M>
void poison(M& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace vk::settings::testing
