#pragma once
// The microphone test's hold on the microphone: the checks before a test may
// start, the reservation of the microphone for its preparation, the check that
// a preparation is still current, and the installation of the prepared stream
// into the test slot. Each refusal is an Audio error with its fixed text.

#include "base/result.hpp"
#include "computer_microphone/control.hpp"
#include "error/app_error.hpp"
#include "platform/audio_devices.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::computer_microphone {

namespace text {
inline constexpr std::string_view TEST_CANCELLED = "麦克风测试已取消，请重新开始测试";
inline constexpr std::string_view RECORDING_ACTIVE = "正在录音，请结束后再测试麦克风";
inline constexpr std::string_view MICROPHONE_SWITCHING = "电脑麦克风正在切换，请稍后再测试";
inline constexpr std::string_view CAPTURE_IN_USE = "电脑采音资源仍在使用或回收，请稍后再测试麦克风";
inline constexpr std::string_view CAPTURE_PREPARING = "电脑采音资源仍在准备或回收，请稍后再测试麦克风";
inline constexpr std::string_view TEST_ALREADY_RUNNING = "麦克风测试已经在运行";
inline constexpr std::string_view PREPARATION_USED = "麦克风测试准备结果已使用";
}  // namespace text

// A test stream opened and playing but not yet installed. The lease is
// declared first, so that dropping it stops the stream before the microphone
// is given back.
struct PreparedTestStream {
    std::shared_ptr<ComputerAudioLease> lease;
    // Taken out when installed.
    std::unique_ptr<platform::InputStream> stream;
    std::string device_name;
    std::optional<std::string> device_id;
    std::uint64_t session_id = 0;
};

// The test `session_id` still holds the microphone: it is the test generation
// and owner is OWNER_TEST.
[[nodiscard]] bool is_test_current(const ComputerMicrophoneControl& control, std::uint64_t session_id);
// The same as an error: text::TEST_CANCELLED when it does not hold.
[[nodiscard]] Result<void, error::AppError> ensure_test_preparation_current(const ComputerMicrophoneControl& control,
                                                                           std::uint64_t session_id);
// The microphone is free for a test to start: the ownership lock is free,
// nobody owns the microphone and no capture thread is alive.
[[nodiscard]] Result<void, error::AppError> ensure_microphone_free_for_test(ComputerMicrophoneControl& control);
// Takes the microphone for the test `session_id` (owner 0 -> OWNER_TEST, the
// generation set); the caller holds the recording lifecycle lock.
[[nodiscard]] Result<ComputerAudioLease, error::AppError> reserve_test_preparation(ComputerMicrophoneControl& control,
                                                                                  std::uint64_t session_id);
// Moves a prepared stream into the test slot, after checking again that the
// test is still current and no capture thread is alive; on a refusal the
// prepared stream stays with the caller (who drops it). The installed stream
// keeps its own share of the lease, so the stream stops before the lease goes.
[[nodiscard]] Result<ComputerMicrophoneTestState, error::AppError> install_test_session(
    ComputerMicrophoneControl& control, PreparedTestStream& prepared);

}  // namespace vk::computer_microphone
