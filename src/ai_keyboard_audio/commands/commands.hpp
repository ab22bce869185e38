#pragma once
// The keyboard microphone test of the keyboard settings page: a start that
// takes the listener and the microphone lease (a "confirmation"), a stop that
// ends the confirmation and keeps the listener for the control route, and the
// status the page polls. A failing command logs "<command> failed: <text>"
// and answers the error's public form.

#include "ai_keyboard_audio/control.hpp"
#include "ai_keyboard_audio/status_json.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "config/ai_keyboard.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"

#include <memory>
#include <string_view>

namespace vk::state {
class AppState;
}

namespace vk::ai_keyboard_audio {

inline constexpr std::string_view STREAM_ATTACHED = "当前语音会话正在使用键盘麦克风，请结束后再开始麦克风确认";

// A copy of the live keyboard record; Config with the lock's text when its
// lock is poisoned.
[[nodiscard]] Result<config::AiKeyboardConfig, error::AppError> current_ai_keyboard_config(const state::AppState& state);

// The start after the device-I/O admission: credentials, lease, listener,
// confirmation. Blocking (joins, settles); runs on the blocking pool.
[[nodiscard]] Result<KeyboardMicTestStatus, error::AppError> start_mic_confirmation(const state::AppState& state);
// The stop after the admission: the confirmation ends, the listener stays.
[[nodiscard]] Result<KeyboardMicTestStatus, error::AppError> stop_mic_confirmation(const state::AppState& state);

[[nodiscard]] async::Task<Result<KeyboardMicTestStatus, error::AppError>> start_ai_keyboard_mic_test(
    const ipc::CommandContext& ctx, std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<Result<KeyboardMicTestStatus, error::AppError>> stop_ai_keyboard_mic_test(
    const ipc::CommandContext& ctx, std::shared_ptr<state::AppState> state);
[[nodiscard]] Result<KeyboardMicTestStatus, error::AppError> get_ai_keyboard_mic_test_status(
    const ipc::CommandContext& ctx, std::shared_ptr<state::AppState> state);

}  // namespace vk::ai_keyboard_audio
