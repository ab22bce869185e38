#pragma once
// The computer microphone commands of the settings page: the device snapshot,
// the stored choice (get_computer_microphone_snapshot,
// set_computer_microphone_selection) and the microphone test
// (start_computer_microphone_test, stop_computer_microphone_test), with the
// steps they are made of. Device work runs on the blocking pool, never while
// a lock is held.
//
// A test start: admission checks, the selection read, a new session id, the
// reservation of the microphone under the recording lifecycle lock (only
// tried), the device opened and playing on the blocking pool, then the
// installation under that lock again, each time with a fresh recording-idle
// check. The test stops by itself after 15 s.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/sync/shared.hpp"
#include "base/time/clock.hpp"
#include "computer_microphone/control.hpp"
#include "computer_microphone/selection.hpp"
#include "computer_microphone/test_admission.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::state {
class AppState;
}

namespace vk::computer_microphone {

using StatePtr = std::shared_ptr<state::AppState>;

inline constexpr std::string_view EVENT_MICROPHONE_CHANGED = "computer-microphone-changed";
inline constexpr time::Duration TEST_DURATION = std::chrono::seconds(15);

namespace command_text {
inline constexpr std::string_view READ_SELECTION_FAILED = "读取麦克风设置失败: ";
inline constexpr std::string_view DEVICES_UNREADABLE = "无法读取麦克风设备: ";
inline constexpr std::string_view DEVICE_QUERY_FAILED = "麦克风设备查询任务异常结束: ";
inline constexpr std::string_view CANNOT_SELECT = "无法选择这个麦克风: ";
inline constexpr std::string_view VALIDATION_TASK_FAILED = "麦克风选择验证任务异常结束: ";
inline constexpr std::string_view CANNOT_TEST = "无法测试麦克风: ";
inline constexpr std::string_view PREPARATION_TASK_FAILED = "麦克风测试准备任务异常结束: ";
inline constexpr std::string_view RECORDING_SWITCHING = "正在切换录音状态，请稍后再测试麦克风";
inline constexpr std::string_view CANNOT_START_TEST = "无法启动麦克风测试";
inline constexpr std::string_view UNSUPPORTED_TEST_FORMAT = "Unsupported microphone test sample format: ";
}  // namespace command_text

// ---------------------------------------------------------------- selection and snapshot

// The stored choice, read strictly under the configuration write lock.
[[nodiscard]] async::Task<Result<ComputerMicrophoneSelection, error::AppError>> read_selection(StatePtr state);
// The device snapshot for `selection` with the current test state.
[[nodiscard]] async::Task<Result<ComputerMicrophoneSnapshot, error::AppError>> snapshot_for_selection(
    ComputerMicrophoneSelection selection, sync::Shared<ComputerMicrophoneControl> control);

[[nodiscard]] async::Task<Result<ComputerMicrophoneSnapshot, error::AppError>> get_computer_microphone_snapshot(
    const ipc::CommandContext& ctx, StatePtr state);
// `device_id` none or blank: follow the system default. Stops a running test
// first, then stores the choice; emits "computer-microphone-test-stopped"
// (when a test ran), "app-settings-changed" and "computer-microphone-changed".
[[nodiscard]] async::Task<Result<ComputerMicrophoneSnapshot, error::AppError>> set_computer_microphone_selection(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> device_id);

// ---------------------------------------------------------------- the test

// No recording runs: the runtime phase is idle and the recording state Idle.
[[nodiscard]] Result<void, error::AppError> ensure_recording_idle_for_test(const state::AppState& state);
[[nodiscard]] Result<void, error::AppError> ensure_test_can_start(const state::AppState& state);

// Opens and plays the test stream of the test `session_id` (blocking). The
// error is the text the start wraps.
[[nodiscard]] Result<PreparedTestStream, std::string> prepare_test_stream(const ComputerMicrophoneSelection& selection,
                                                                        const EventEmitter& emit,
                                                                        ComputerMicrophoneControl& control,
                                                                        std::shared_ptr<ComputerAudioLease> lease,
                                                                        std::uint64_t session_id);

[[nodiscard]] async::Task<Result<ComputerMicrophoneTestState, error::AppError>> start_computer_microphone_test(
    const ipc::CommandContext& ctx, StatePtr state);
// `expected` none: whatever test runs. Answers the test state after the stop.
[[nodiscard]] async::Task<Result<ComputerMicrophoneTestState, error::AppError>> stop_computer_microphone_test(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::uint64_t> expected);

}  // namespace vk::computer_microphone
