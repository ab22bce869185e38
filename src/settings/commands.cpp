/*
 * Handles the settings IPC commands. Each writer builds a patch or a config mutation, awaits
 * persist_app_settings or persist_config_update, and returns any failure before emitting anything.
 * On success it broadcasts the new snapshot through emit_settings_changed and logs. The mode
 * readers lock the in-memory user settings instead of reading the file. Reset also stops a running
 * microphone test and requests a microphone refresh, and a platform change asks the transport to
 * reconnect.
 */
#include "settings/commands.hpp"

#include "ipc/context.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "base/text/text.hpp"
#include "computer_microphone/control.hpp"
#include "config/correction_mode.hpp"
#include "config/save.hpp"
#include "post_process/settings.hpp"
#include "settings/messages.hpp"
#include "settings/patch.hpp"
#include "settings/url/platform_url.hpp"
#include "settings/service.hpp"
#include "settings/snapshot.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vk::settings {

using ipc::CommandContext;
using post_process::PostProcessSettings;

namespace {

using state::AppState;
using text_injection::InputMode;

// The trailing return covers values outside the three enumerators.
std::string_view input_mode_display_name(InputMode mode) {
    switch (mode) {
        case InputMode::Auto: return INPUT_MODE_DISPLAY_AUTO;
        case InputMode::SimulatedTyping: return INPUT_MODE_DISPLAY_SIMULATED_TYPING;
        case InputMode::ClipboardPaste: return INPUT_MODE_DISPLAY_CLIPBOARD_PASTE;
    }
    return INPUT_MODE_DISPLAY_AUTO;
}

}  // namespace

// ---------------------------------------------------------------- whole view

async::Task<Result<AppSettingsSnapshot, AppError>> get_app_settings(const CommandContext&, StatePtr state) {
    // The read yields both the config and its revision, and both go into the snapshot.
    auto task = read_config_under_lock(std::move(state));
    auto read = co_await std::move(task);
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return snapshot_from_config(read->config, read->revision);
}

async::Task<Result<AppSettingsSnapshot, AppError>> update_app_settings(const CommandContext& ctx, StatePtr state,
                                                                       AppSettingsPatch patch) {
    auto task = persist_app_settings(std::move(state), std::move(patch));
    auto snapshot = co_await std::move(task);
    if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
    // Listeners are told only after the patch has been saved and returned a snapshot.
    emit_settings_changed(ctx.application(), *snapshot);
    VK_LOG_INFO("{}", LOG_SETTINGS_UPDATED);
    co_return std::move(*snapshot);
}

async::Task<Result<AppSettingsSnapshot, AppError>> reset_app_settings(const CommandContext& ctx, StatePtr state) {
    // The reset is saved first; if stopping the microphone test then fails, that error is returned
    // with the reset already stored and no settings event emitted.
    auto task = persist_config_update(state, [](config::AppConfig& c) { config::reset_user_settings(c); });
    auto reset = co_await std::move(task);
    if (!reset) co_return std::unexpected(std::move(reset).error());

    auto stopped = computer_microphone::stop_test(*state->computer_microphone, std::nullopt);
    if (!stopped) co_return std::unexpected(std::move(stopped).error());

    shell::App& app = ctx.application();
    // The stopped event is sent only when a test was actually running, and it carries that
    // session's id.
    if (stopped->stopped) {
        (void)app.emit(computer_microphone::EVENT_TEST_STOPPED,
                       computer_microphone::test_stopped_json(computer_microphone::REASON_SETTINGS_RESET,
                                                              stopped->session_id));
    }
    emit_settings_changed(app, reset->snapshot);
    (void)app.emit(EVENT_MICROPHONE_REFRESH_REQUESTED,
                   json::write(json::Value(json::Object{{"reason", REASON_SETTINGS_RESET}})));
    VK_LOG_INFO("{}", LOG_SETTINGS_RESET);
    co_return std::move(reset->snapshot);
}

// ---------------------------------------------------------------- single settings

async::Task<Result<std::string, AppError>> set_correction_mode(const CommandContext& ctx, StatePtr state,
                                                               std::string mode) {
    // The validated form is used both for the saved value and for the reply text.
    const std::string canonical(config::validate_correction_mode(mode));
    AppSettingsPatch patch;
    patch.correction_mode = canonical;
    auto task = persist_app_settings(std::move(state), std::move(patch));
    auto snapshot = co_await std::move(task);
    if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
    emit_settings_changed(ctx.application(), *snapshot);
    VK_LOG_INFO("{}{}{}", LOG_PREFIX_TOOL, CORRECTION_MODE_SWITCHED, canonical);
    co_return std::string(CORRECTION_MODE_SWITCHED) + canonical;
}

async::Task<Result<std::string, AppError>> set_input_mode(const CommandContext& ctx, StatePtr state, std::string mode) {
    // The display name is derived before `mode` is moved into the patch, because after the move
    // the string can no longer be read.
    const std::string_view display = input_mode_display_name(input_mode_from_request(mode));
    AppSettingsPatch patch;
    patch.input_mode = std::move(mode);
    auto task = persist_app_settings(std::move(state), std::move(patch));
    auto snapshot = co_await std::move(task);
    if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
    emit_settings_changed(ctx.application(), *snapshot);
    VK_LOG_INFO("{}{}{}", LOG_PREFIX_TOOL, INPUT_MODE_SWITCHED, display);
    co_return std::string(INPUT_MODE_SWITCHED) + std::string(display);
}

// The values the running parts use, not the file's: a write in progress is
// not waited for.
Result<std::string, AppError> get_correction_mode(const CommandContext&, StatePtr state) {
    // A poisoned lock becomes a config error rather than a stale value.
    auto guard = sync::safe_lock(state->user_settings->processing);
    if (!guard) return std::unexpected(AppError::config(guard.error().text));
    return (*guard)->correction_mode;
}

Result<std::string, AppError> get_input_mode(const CommandContext&, StatePtr state) {
    auto guard = sync::safe_lock(state->user_settings->input_mode);
    if (!guard) return std::unexpected(AppError::config(guard.error().text));
    return std::string(input_mode_to_string(**guard));
}

// ---------------------------------------------------------------- platform address, clean-up

async::Task<Result<std::string, AppError>> set_platform_config(const CommandContext& ctx, StatePtr state,
                                                               std::optional<std::string> platform_url) {
    // With no URL, nothing is saved or emitted, but the reconnect below still runs.
    if (platform_url) {
        // A URL of only spaces trims to empty and is refused with PLATFORM_URL_EMPTY before the
        // address check runs.
        std::string url(text::trim(*platform_url));
        if (url.empty()) co_return std::unexpected(AppError::config(std::string(PLATFORM_URL_EMPTY)));
        if (check_platform_url(url) != PlatformUrlCheck::accepted) {
            co_return std::unexpected(AppError::config(std::string(PLATFORM_URL_REFUSED)));
        }
        // The URL is captured by value, so the mutation owns its copy for as long as the persist
        // task runs.
        auto task = persist_config_update(state, [url](config::AppConfig& c) { c.platform_url = url; });
        auto saved = co_await std::move(task);
        if (!saved) co_return std::unexpected(std::move(saved).error());
        emit_settings_changed(ctx.application(), saved->snapshot);
        VK_LOG_INFO("{}{}", LOG_PLATFORM_URL_UPDATED, url);
    }
    // A reconnect is requested whether or not an address was saved.
    transport::request_transport_reconnect(ctx.application(), RECONNECT_REASON_PLATFORM_CONFIG_CHANGED);
    co_return std::string(PLATFORM_CONFIG_UPDATED);
}

async::Task<Result<PostProcessSettings, std::string>> save_post_process_settings_command(const CommandContext& ctx,
                                                                                         StatePtr state,
                                                                                         PostProcessSettings settings) {
    // The value the lambda returns is the record as stored, and it comes back as saved->value for
    // the reply.
    auto task = persist_config_update(std::move(state), [settings](config::AppConfig& c) {
        c.post_process = settings;
        return c.post_process;
    });
    auto saved = co_await std::move(task);
    // Errors reach the caller as plain text with the save-failed prefix, not as an AppError.
    if (!saved) co_return std::unexpected(std::string(SAVE_POST_PROCESS_FAILED_PREFIX) + saved.error().display_text());
    emit_settings_changed(ctx.application(), saved->snapshot);
    co_return std::move(saved->value);
}

// Never fails: the pages get a usable record even when the lock is poisoned.
PostProcessSettings get_post_process_settings(const CommandContext&, StatePtr state) {
    auto guard = sync::safe_lock(state->user_settings->processing);
    // A lock failure yields a default-constructed record.
    if (!guard) return PostProcessSettings{};
    return (*guard)->post_process;
}

}  // namespace vk::settings
