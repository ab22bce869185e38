#include "settings/service.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "config/ai_keyboard_hotkey.hpp"
#include "config/credential_file.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "settings/messages.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

namespace vk::settings {

namespace {

// Replaces the value behind one runtime-state lock.
template <class T, class V>
Result<void, AppError> store(sync::Mutex<T>& mutex, V value) {
    auto guard = sync::safe_lock(mutex);
    if (!guard) return std::unexpected(AppError::config(guard.error().text));
    **guard = std::move(value);
    return {};
}

// Everything between taking and releasing the write lock.
Result<detail::ErasedOutcome, AppError> run_locked(state::AppState& state, ProtocolSteps& steps,
                                                   detail::ErasedChange& change) {
    auto loaded = steps.load();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    config::AppConfig config = std::move(*loaded);

    if (auto m = change.mutate(config); !m) return std::unexpected(std::move(m).error());
    config::normalize_ai_keyboard_for_current_host(config);

    const std::uint64_t revision = state.config->settings_revision.load();
    if (revision >= MAX_SETTINGS_REVISION) return std::unexpected(AppError::config(std::string(REVISION_EXHAUSTED)));

    if (change.hooks.before_save) {
        if (auto r = change.hooks.before_save(config); !r) return std::unexpected(std::move(r).error());
    }
    if (auto r = steps.save(config); !r) {
        if (change.hooks.on_save_failure) change.hooks.on_save_failure(config);
        return std::unexpected(std::move(r).error());
    }
    state.config->settings_revision.store(revision + 1);

    if (change.hooks.after_save) {
        if (auto r = change.hooks.after_save(config); !r) return std::unexpected(std::move(r).error());
    }
    if (steps.after_save) {
        if (auto r = steps.after_save(state, config); !r) return std::unexpected(std::move(r).error());
    }
    return detail::ErasedOutcome{std::move(config), revision + 1};
}

using LockedBody = std::function<Result<detail::ErasedOutcome, AppError>(state::AppState&)>;
using LockedRead = std::function<Result<ConfigRead, AppError>(state::AppState&)>;

// Runs `body` on the blocking pool with the write lock held by the job itself,
// so that the lock is released only when the body is done, whatever happens
// to the awaiting task.
template <class Out>
async::Task<Result<Out, AppError>> under_write_lock(std::shared_ptr<state::AppState> state,
                                                   std::function<Result<Out, AppError>(state::AppState&)> body) {
    auto lock = state->config->write_lock->lock();
    async::Mutex<>::Guard held = co_await std::move(lock);
    auto guard = std::make_shared<async::Mutex<>::Guard>(std::move(held));
    auto job = async::shared_runtime().blocking().spawn(
        [state, guard, body = std::move(body)]() mutable -> Result<Out, AppError> {
            // Released also when a step throws, before the fault reaches the joiner.
            struct Release {
                async::Mutex<>::Guard& held;
                ~Release() { held.unlock(); }
            } release{*guard};
            return body(*state);
        });
    auto join = job.join();
    auto joined = co_await std::move(join);
    if (!joined) {
        co_return std::unexpected(AppError::internal(std::string(UPDATE_FAULTED_PREFIX) + joined.error().text));
    }
    co_return std::move(*joined);
}

async::Task<Result<AppSettingsSnapshot, AppError>> snapshot_of(async::Task<Result<Persisted<std::monostate>, AppError>> run) {
    auto out = co_await std::move(run);
    if (!out) co_return std::unexpected(std::move(out).error());
    co_return std::move(out->snapshot);
}

}  // namespace

Result<config::AppConfig, AppError> load_app_settings_config_strict() {
    auto loaded = config::load_config_strict();
    if (!loaded) return std::unexpected(AppError::config(std::string(LOAD_FAILED_PREFIX) + loaded.error().text));
    return std::move(*loaded);
}

Result<void, AppError> save_config_snapshot(const config::AppConfig& config) {
    auto saved = config::save_config(config);
    if (!saved) {
        // The page is answered with the fixed text; the cause goes to the log.
        VK_LOG_WARN("{}{}", SAVE_FAILED_PREFIX, saved.error().text);
        return std::unexpected(AppError::config(std::string(SAVE_FAILED_PREFIX) + saved.error().text));
    }
    return {};
}

ProtocolSteps default_protocol_steps() {
    return ProtocolSteps{
        .load = &load_app_settings_config_strict,
        .save = &save_config_snapshot,
        .after_save = &sync_runtime_config,
    };
}

namespace detail {

async::Task<Result<ErasedOutcome, AppError>> run_update(std::shared_ptr<state::AppState> state, ProtocolSteps steps,
                                                       ErasedChange change) {
    LockedBody body = [steps = std::move(steps), change = std::move(change)](state::AppState& s) mutable {
        return run_locked(s, steps, change);
    };
    return under_write_lock<ErasedOutcome>(std::move(state), std::move(body));
}

}  // namespace detail

async::Task<Result<AppSettingsSnapshot, AppError>> persist_app_settings(std::shared_ptr<state::AppState> state,
                                                                        AppSettingsPatch patch) {
    // The hotkeys and the keyboard's shortcuts are checked here, under the
    // write lock, against the record as stored now: a page's view of it may be older.
    return snapshot_of(try_persist_config_update(
        std::move(state), [patch = std::move(patch)](config::AppConfig& c) -> Result<void, AppError> {
            if (auto keys = check_patched_key_actions(c.ai_keyboard, patch); !keys) return keys;
            apply_settings_patch(c, patch);
            return check_patched_hotkeys(c, patch);
        }));
}

async::Task<Result<ConfigRead, AppError>> read_config_under_lock(std::shared_ptr<state::AppState> state,
                                                                ProtocolSteps steps) {
    LockedRead body = [load = std::move(steps.load)](state::AppState& s) -> Result<ConfigRead, AppError> {
        auto loaded = load();
        if (!loaded) return std::unexpected(std::move(loaded).error());
        return ConfigRead{std::move(*loaded), s.config->settings_revision.load()};
    };
    return under_write_lock<ConfigRead>(std::move(state), std::move(body));
}

async::Task<Result<ConfigRead, AppError>> read_config_under_lock(std::shared_ptr<state::AppState> state) {
    return read_config_under_lock(std::move(state), default_protocol_steps());
}

Result<void, AppError> sync_runtime_config(state::AppState& state, const config::AppConfig& config) {
    // Only bit 0: the runtime coordinator owns the busy bit and sets it at any time.
    if (config.enter_stops_recording) {
        state.hotkeys->enter_action_policy->fetch_or(hotkey_engine::ENTER_POLICY_SETTING_BIT);
    } else {
        state.hotkeys->enter_action_policy->fetch_and(static_cast<std::uint8_t>(~hotkey_engine::ENTER_POLICY_SETTING_BIT));
    }

    {
        auto guard = sync::safe_lock(state.user_settings->processing);
        if (!guard) return std::unexpected(AppError::config(guard.error().text));
        state::ProcessingSettings& current = **guard;
        auto next = state::ProcessingSettings::from_config(config, current.revision);
        if (!next.has_same_content(current)) next.revision = current.revision + 1;
        current = std::move(next);
    }

    VK_TRY(store(state.user_settings->input_mode, config.input_mode));
    VK_TRY(store(state.user_settings->keyboard, config.ai_keyboard));

    ai_keyboard_audio::configure_speaker_sync_credentials(*state.keyboard_audio, config.ai_keyboard);
    // A configured keyboard microphone gets its listener; one no longer
    // configured keeps a running listener until the program ends.
    if (ai_keyboard_audio::keyboard_microphone_is_configured(config.ai_keyboard)) {
        ai_keyboard_audio::start_keyboard_wifi_control_listener(*state.keyboard_audio, config.ai_keyboard);
    }

    // The account's tokens live in the keychain and in the login cache, which
    // the account code keeps; a saved record holds at most legacy copies.
    VK_TRY(store(state.auth->user, config.user_info));
    VK_TRY(store(state.platform->platform_url, config.platform_url));
    return {};
}

void emit_settings_changed(shell::App& app, const AppSettingsSnapshot& snapshot) {
    auto sent = app.emit(EVENT_SETTINGS_CHANGED, write_snapshot_json(snapshot));
    if (!sent) VK_LOG_WARN("{}{}", EMIT_SETTINGS_CHANGED_FAILED, sent.error().text);
}

}  // namespace vk::settings
