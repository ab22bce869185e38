#pragma once
// The settings service: the one write protocol through which "config.json"
// changes while the application runs, its read form, the re-synchronisation
// of the running parts after a save, and the "app-settings-changed" event.
//
// The protocol, under the configuration write lock of AppState (FIFO, no
// time-out): strict load → the caller's mutation → host normalisation of the
// keyboard record → revision check (refused at 2^53 − 1) → the caller's
// before-save step → save → revision + 1 → the caller's after-save step →
// sync_runtime_config → lock released → snapshot. Nothing is emitted here;
// callers that announce the change call emit_settings_changed.
//
//   auto update = settings::persist_config_update(state, [](config::AppConfig& c) {
//       c.onboarding_completed = true;
//   });
//   auto r = co_await std::move(update);
//   // r->snapshot, r->revision; r->value is the mutation's result (monostate for void)
//
//   // A mutation that may fail, with work of its own around the save:
//   settings::ConfigHooks hooks;
//   hooks.before_save = [tokens](const config::AppConfig&) -> Result<void, AppError> { return store(tokens); };
//   hooks.after_save = [state, tokens](const config::AppConfig&) -> Result<void, AppError> { return cache(*state, tokens); };
//   auto update = settings::try_persist_config_update(state,
//       [user](config::AppConfig& c) -> Result<config::UserInfo, AppError> { c.user_info = user; return user; },
//       std::move(hooks));
//   auto r = co_await std::move(update);
//
// (Make the task a named value and await it: GCC 12 mishandles temporaries with
// destructors, such as a capturing lambda, inside a co_await expression.)
//
// Every step (load, mutation, hooks, save, sync) runs on a blocking-pool thread
// while the awaiting task holds nothing but the wait; the run owns its steps
// and the lock, so an aborted caller never leaves a half-run protocol without
// its lock. Steps must therefore own (copy or share) whatever they capture.

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "error/app_error.hpp"
#include "settings/patch.hpp"
#include "settings/snapshot.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::settings {

using error::AppError;

// The highest revision a page can hold exactly (2^53 − 1).
inline constexpr std::uint64_t MAX_SETTINGS_REVISION = 9007199254740991ULL;

// Work of the caller's own inside the protocol run (all optional). A failure of
// before_save ends the run with nothing saved; a failure of after_save is
// returned after the save (the file and the new revision stay, the running
// parts are not re-synchronised).
struct ConfigHooks {
    // After the revision check, right before the save (keychain writes).
    std::function<Result<void, AppError>(const config::AppConfig&)> before_save;
    // After the save and the revision raise, before sync_runtime_config.
    std::function<Result<void, AppError>(const config::AppConfig&)> after_save;
    // When the save fails after before_save succeeded, still under the lock:
    // undoes what before_save did outside the file.
    std::function<void(const config::AppConfig&)> on_save_failure;
};

// The steps the core runs; the product's are default_protocol_steps().
struct ProtocolSteps {
    // config::load_config_strict, failure "读取应用设置失败: " + text.
    std::function<Result<config::AppConfig, AppError>()> load;
    // config::save_config, failure "保存配置失败: " + text.
    std::function<Result<void, AppError>(const config::AppConfig&)> save;
    // sync_runtime_config.
    std::function<Result<void, AppError>(state::AppState&, const config::AppConfig&)> after_save;
};
[[nodiscard]] ProtocolSteps default_protocol_steps();

// The load and save steps of the product.
[[nodiscard]] Result<config::AppConfig, AppError> load_app_settings_config_strict();
[[nodiscard]] Result<void, AppError> save_config_snapshot(const config::AppConfig& config);

// What a finished run gives back: the mutation's result, the saved record and
// the new revision (the core), or its snapshot (the persist forms).
template <class T>
struct ConfigUpdate {
    T value;
    config::AppConfig config;
    std::uint64_t revision = 0;
};
template <class T>
struct Persisted {
    T value;
    AppSettingsSnapshot snapshot;
    std::uint64_t revision = 0;
};

struct ConfigRead {
    config::AppConfig config;
    std::uint64_t revision = 0;
};

namespace detail {

// The templates below only build the erased steps (plain functions) and hand
// them to coroutines that await named tasks: GCC 12 mishandles temporaries
// with destructors inside co_await expressions.

struct ErasedChange {
    std::function<Result<void, AppError>(config::AppConfig&)> mutate;
    ConfigHooks hooks;
};
struct ErasedOutcome {
    config::AppConfig config;
    std::uint64_t revision = 0;
};
// Not a coroutine: the returned task owns the state, the steps and the change.
async::Task<Result<ErasedOutcome, AppError>> run_update(std::shared_ptr<state::AppState> state, ProtocolSteps steps,
                                                       ErasedChange change);

template <class F>
using mutation_value_t = std::invoke_result_t<F&, config::AppConfig&>;
template <class R>
struct unwrap_result;
template <class T>
struct unwrap_result<Result<T, AppError>> {
    using type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
};
template <class T>
using plain_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
async::Task<Result<ConfigUpdate<T>, AppError>> finish_update(async::Task<Result<ErasedOutcome, AppError>> run,
                                                            std::shared_ptr<std::optional<T>> slot) {
    auto out = co_await std::move(run);
    if (!out) co_return std::unexpected(std::move(out).error());
    co_return ConfigUpdate<T>{std::move(**slot), std::move(out->config), out->revision};
}

template <class T>
async::Task<Result<Persisted<T>, AppError>> finish_persist(async::Task<Result<ConfigUpdate<T>, AppError>> run) {
    auto out = co_await std::move(run);
    if (!out) co_return std::unexpected(std::move(out).error());
    co_return Persisted<T>{std::move(out->value), snapshot_from_config(out->config, out->revision), out->revision};
}

}  // namespace detail

// The core: a mutation that may fail (returning Result<T, AppError>, T may be
// void), with injectable steps. Gives the mutation's value, the saved record
// and the new revision.
template <class F>
auto try_update_config_under_lock(std::shared_ptr<state::AppState> state, ProtocolSteps steps, F mutate,
                                  ConfigHooks hooks = {})
    -> async::Task<Result<ConfigUpdate<typename detail::unwrap_result<detail::mutation_value_t<F>>::type>, AppError>> {
    using R = detail::mutation_value_t<F>;
    using T = typename detail::unwrap_result<R>::type;
    auto slot = std::make_shared<std::optional<T>>();
    detail::ErasedChange change{
        [slot, mutate = std::move(mutate)](config::AppConfig& c) mutable -> Result<void, AppError> {
            auto r = mutate(c);
            if (!r) return std::unexpected(std::move(r).error());
            if constexpr (std::is_void_v<typename R::value_type>) {
                slot->emplace();
            } else {
                slot->emplace(std::move(*r));
            }
            return {};
        },
        std::move(hooks)};
    return detail::finish_update<T>(detail::run_update(std::move(state), std::move(steps), std::move(change)),
                                    std::move(slot));
}

// The same for a mutation that cannot fail (returning T or void).
template <class F>
auto update_config_under_lock(std::shared_ptr<state::AppState> state, ProtocolSteps steps, F mutate,
                              ConfigHooks hooks = {})
    -> async::Task<Result<ConfigUpdate<detail::plain_value_t<detail::mutation_value_t<F>>>, AppError>> {
    using V = detail::mutation_value_t<F>;
    return try_update_config_under_lock(
        std::move(state), std::move(steps),
        [mutate = std::move(mutate)](config::AppConfig& c) mutable -> Result<detail::plain_value_t<V>, AppError> {
            if constexpr (std::is_void_v<V>) {
                mutate(c);
                return std::monostate{};
            } else {
                return mutate(c);
            }
        },
        std::move(hooks));
}

// The product's protocol with a mutation that may fail: its value and the new
// snapshot. Emits nothing.
template <class F>
auto try_persist_config_update(std::shared_ptr<state::AppState> state, F mutate, ConfigHooks hooks = {})
    -> async::Task<Result<Persisted<typename detail::unwrap_result<detail::mutation_value_t<F>>::type>, AppError>> {
    using T = typename detail::unwrap_result<detail::mutation_value_t<F>>::type;
    return detail::finish_persist<T>(
        try_update_config_under_lock(std::move(state), default_protocol_steps(), std::move(mutate), std::move(hooks)));
}

// The product's protocol with a mutation that cannot fail. Emits nothing.
template <class F>
auto persist_config_update(std::shared_ptr<state::AppState> state, F mutate, ConfigHooks hooks = {})
    -> async::Task<Result<Persisted<detail::plain_value_t<detail::mutation_value_t<F>>>, AppError>> {
    using T = detail::plain_value_t<detail::mutation_value_t<F>>;
    return detail::finish_persist<T>(
        update_config_under_lock(std::move(state), default_protocol_steps(), std::move(mutate), std::move(hooks)));
}

// A patch from the pages through the protocol; the new snapshot. Emits nothing.
[[nodiscard]] async::Task<Result<AppSettingsSnapshot, AppError>> persist_app_settings(
    std::shared_ptr<state::AppState> state, AppSettingsPatch patch);

// The read form: under the lock, the strictly loaded record and the revision
// that belongs to it. Neither normalises, saves nor re-synchronises.
[[nodiscard]] async::Task<Result<ConfigRead, AppError>> read_config_under_lock(std::shared_ptr<state::AppState> state,
                                                                              ProtocolSteps steps);
[[nodiscard]] async::Task<Result<ConfigRead, AppError>> read_config_under_lock(std::shared_ptr<state::AppState> state);

// Pushes a saved record into the running parts, each behind its own lock, one
// at a time: bit 0 of the enter-action policy, the processing settings (their
// revision raised only when their content changed), the input mode, the
// keyboard record, the keyboard's link credentials, the signed-in user and the
// platform address. The account's tokens are the account's own and are never
// touched here. A lock left poisoned fails with kind Config and
// "mutex poisoned: " + the lock's text; the steps before it stay done.
[[nodiscard]] Result<void, AppError> sync_runtime_config(state::AppState& state, const config::AppConfig& config);

// Sends "app-settings-changed" with the snapshot to every window; a failure is
// only logged.
void emit_settings_changed(shell::App& app, const AppSettingsSnapshot& snapshot);

}  // namespace vk::settings
