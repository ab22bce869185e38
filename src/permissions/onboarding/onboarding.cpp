/*
 * Reads and writes the onboarding progress held in the configuration. Both reads go through one
 * helper that refuses while the state reports the configuration not ready, and otherwise loads the
 * file strictly and picks one field through a member pointer. Both writes hand a small mutation to
 * the settings service's persist step and await it. Only completing onboarding then checks
 * Accessibility trust and tries to start the hotkey listener.
 */
#include "permissions/onboarding/onboarding.hpp"

#include "base/log/log.hpp"
#include "config/load.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "settings/service.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

namespace vk::permissions {

namespace {

// A strict read, refused while the configuration waits for recovery.
template <class T, class Field>
Result<T, std::string> read_progress(const state::AppState& state, std::string_view not_ready,
                                     std::string_view read_failed, Field field) {
    // The readiness check comes before any disk read, so a configuration still waiting for
    // recovery is never loaded here.
    if (!state.is_config_ready()) return fail(std::string(not_ready));
    auto config = config::load_config_strict();
    if (!config) return fail(fmt::format("{}{}", read_failed, config.error().text));
    // `field` is a pointer to a member of AppConfig, so one helper serves both the bool flag and
    // the uint8 step; T must be constructible from that member's type.
    return (*config).*field;
}

}  // namespace

Result<bool, std::string> get_onboarding_completed(const state::AppState& state) {
    return read_progress<bool>(state, COMPLETED_NOT_READY, "读取引导状态失败: ", &config::AppConfig::onboarding_completed);
}

Result<std::uint8_t, std::string> get_onboarding_step(const state::AppState& state) {
    return read_progress<std::uint8_t>(state, STEP_NOT_READY, "读取引导步骤失败: ", &config::AppConfig::onboarding_step);
}

async::Task<Result<void, std::string>> set_onboarding_completed(shell::App& app, std::shared_ptr<state::AppState> state) {
    auto update = settings::persist_config_update(state, [](config::AppConfig& c) {
        c.onboarding_completed = true;
        c.onboarding_step = 0;
    });
    // Errors from the settings service come back as display text; on failure, nothing after this
    // point runs.
    auto written = co_await std::move(update);
    if (!written) co_return fail(written.error().display_text());
    // The write lock is released by now: a listener start may take up to 2 s.
    if (platform::accessibility().is_process_trusted()) {
        // A failed listener start is only logged. The flag is already written, so the call still
        // returns success.
        if (auto started = hotkey_engine::start_listener(app, state->hotkeys); !started) {
            VK_LOG_WARN("⚠️ onboarding 完成后启动 hotkey listener 失败: {}", started.error());
        }
    }
    co_return Result<void, std::string>{};
}

async::Task<Result<void, std::string>> set_onboarding_step(std::uint8_t step, std::shared_ptr<state::AppState> state) {
    // Checked before any write: step 5 or 255 fails, and steps 0 to 4 pass.
    if (step >= ONBOARDING_STEP_COUNT) co_return fail(std::string(STEP_OUT_OF_RANGE));
    auto update = settings::persist_config_update(state, [step](config::AppConfig& c) { c.onboarding_step = step; });
    auto written = co_await std::move(update);
    if (!written) co_return fail(written.error().display_text());
    co_return Result<void, std::string>{};
}

}  // namespace vk::permissions
