#pragma once
// The keyboard's microphone as a recording's source: the attempt a "wifi" or
// "bluetooth" preference makes while the computer capture warms up.
//
// Wi-Fi: the session's input is attached to the keyboard's UDP listener, the
// keyboard must confirm Start within 900 ms of the attach and send the
// session's first packet within 600 ms of its confirmation. Bluetooth: a
// keyboard the system sees online must deliver its first audio within 2 s;
// one known disconnected or not yet seen is not waited for, and its
// connection state is refreshed in the background.
//
// A Stop during the attempt is remembered and the same step is awaited again
// with its deadline unchanged; an Abort ends the attempt. A Wi-Fi attempt
// that gives up detaches its input and stops the keyboard in the background.
//
//   DriverParts parts;
//   parts.keyboard = make_keyboard_source_starter();

#include "ai_keyboard_audio/ble/link.hpp"
#include "ai_keyboard_audio/control.hpp"
#include "base/async/task_fwd.hpp"
#include "recording/session/audio_input.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vk::recording::session {

inline constexpr std::chrono::milliseconds WIFI_SELECTION_WINDOW{900};
inline constexpr std::chrono::milliseconds FIRST_PACKET_BUDGET{600};
inline constexpr std::chrono::milliseconds BLUETOOTH_START_DEADLINE{2000};

namespace keyboard_text {
inline constexpr std::string_view WIFI_APP_STATE_UNAVAILABLE = "App 状态未就绪，无法启用键盘麦克风";
inline constexpr std::string_view BLUETOOTH_APP_STATE_UNAVAILABLE = "App 状态未就绪，无法启用蓝牙键盘麦克风";
inline constexpr std::string_view WIFI_NOT_CONFIGURED = "Wi-Fi 键盘麦克风连接配置不完整";
inline constexpr std::string_view WINDOW_SPENT = "键盘麦克风未在 {}ms 选择窗口内就绪";
inline constexpr std::string_view START_NOT_CONFIRMED = "键盘麦克风未在 {}ms 选择窗口内确认启动";
inline constexpr std::string_view NO_FIRST_PACKET = "键盘麦克风未在 {}ms 选择窗口内发送本次音频";
inline constexpr std::string_view NOT_CONNECTED = "系统当前未连接 Vellumkey 键盘";
inline constexpr std::string_view CONNECTION_UNKNOWN = "键盘连接状态尚未确认";
inline constexpr std::string_view BLUETOOTH_DEADLINE = "蓝牙键盘麦克风未在 {}ms 内就绪";
inline constexpr std::string_view READINESS_CLOSED = "蓝牙键盘麦克风在首包确认前结束";
}  // namespace keyboard_text

// Why a Wi-Fi input was detached and its keyboard stopped, or why a Bluetooth
// recording was aborted before it was committed.
namespace keyboard_reason {
inline constexpr std::string_view WINDOW_SPENT = "selection_deadline_before_start";
inline constexpr std::string_view START_FAILED = "keyboard_start_failed";
inline constexpr std::string_view ABORTED_DURING_START = "aborted_during_keyboard_start";
inline constexpr std::string_view PACKET_DEADLINE = "keyboard_packet_deadline";
inline constexpr std::string_view ABORTED_WAITING_AUDIO = "aborted_while_waiting_keyboard_audio";
inline constexpr std::string_view BLUETOOTH_START_FAILED = "bluetooth_start_failed";
inline constexpr std::string_view ABORTED_DURING_BLUETOOTH_START = "aborted_during_bluetooth_start";
inline constexpr std::string_view BLUETOOTH_READINESS_CLOSED = "bluetooth_readiness_closed";
}  // namespace keyboard_reason

// Asks the keyboard to stream for the session and waits for its confirmation
// within `budget`; the failure is the display text of the exchange's error.
[[nodiscard]] async::Task<Result<void, std::string>> start_keyboard_audio_control(ai_keyboard_audio::KeyboardAudio control,
                                                                                std::uint64_t session_id,
                                                                                time::Duration budget);

// What the Bluetooth attempt runs on; the program's by default.
using BluetoothEnvironment = std::function<ai_keyboard_audio::ble::BleAudioEnvironment()>;

// Starts the keyboard's Bluetooth recording and waits, the session's signal
// first, until it delivers its first audio. Not bounded here: the selection
// bounds it. A failure of the worker carries its fallback reason.
[[nodiscard]] async::Task<KeyboardPreferenceAttempt> setup_bluetooth_audio_capture(const KeyboardStart& start,
                                                                                  const BluetoothEnvironment& env);

// The Wi-Fi attempt: attach, Start within the 900 ms window, the first packet
// within 600 ms of the confirmation.
[[nodiscard]] async::Task<KeyboardPreferenceAttempt> setup_keyboard_audio_capture(const KeyboardStart& start);

// The Bluetooth attempt as the selection makes it: the keyboard's presence
// first, then the start under its 2 s deadline; every failure refreshes the
// connection state in the background.
[[nodiscard]] async::Task<KeyboardPreferenceAttempt> attempt_bluetooth_source(const KeyboardStart& start,
                                                                             const BluetoothEnvironment& env);

// The starter the program registers with the session driver.
[[nodiscard]] std::shared_ptr<KeyboardSourceStarter> make_keyboard_source_starter(BluetoothEnvironment bluetooth = {});

}  // namespace vk::recording::session
