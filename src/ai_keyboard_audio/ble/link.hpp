#pragma once
// The keyboard's Bluetooth audio link, shared by a recording's stream and the
// audio probe: the process-wide stream slot (one Bluetooth audio stream at a
// time), the opening of the GATT audio link, the control writer task that
// serialises "VKBC" writes, the notification pump task that forwards the
// audio characteristic's values into a bounded queue, and the V5 Start
// negotiation. The stream talks to its two tasks only through their channels
// and failure watches; a watch that closes without a text is an orderly end.

#include "ai_keyboard_audio/ble/opus_decoder.hpp"
#include "ai_keyboard_audio/ble/records.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_fwd.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "tidewire/tidewire.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::ai_keyboard_audio::ble {

using namespace std::chrono_literals;

inline constexpr std::string_view RECORDING_PURPOSE = "Bluetooth keyboard recording";
inline constexpr std::string_view PROBE_PURPOSE = "BLE audio probe";
// The GATT acquisition's purpose labels.
inline constexpr std::string_view RECORDING_GATT_PURPOSE = "蓝牙键盘麦克风";
inline constexpr std::string_view PROBE_GATT_PURPOSE = "BLE 音频探针";

inline constexpr time::Duration GATT_READINESS = 15s;
inline constexpr time::Duration WRITE_TIMEOUT = 5s;
inline constexpr time::Duration TERMINAL_ACK_TIMEOUT = 10s;
inline constexpr time::Duration START_DEADLINE = 2s;
inline constexpr time::Duration START_REPEAT = 250ms;
inline constexpr std::size_t CONTROL_QUEUE_CAPACITY = 16;
inline constexpr std::size_t PACKET_QUEUE_CAPACITY = 64;
// The streams' loops after the Start acknowledgement.
inline constexpr time::Duration DRAIN_DEADLINE = 12s;
inline constexpr time::Duration FINISH_REPEAT = 150ms;
inline constexpr time::Duration CREDIT_REFRESH = 1s;
inline constexpr time::Duration FRAME_CHECK = 1s;
inline constexpr time::Duration FRAME_SILENCE_LIMIT = 5s;
inline constexpr std::int32_t MAX_CONCEALED_GAP = 125;

namespace text {
inline constexpr std::string_view STREAM_BUSY = "{} cannot start while another BLE audio stream owns the keyboard";
inline constexpr std::string_view INVALID_CONTROL_UUID = "invalid control UUID: {}";
inline constexpr std::string_view INVALID_AUDIO_UUID = "invalid audio UUID: {}";
inline constexpr std::string_view CONTROL_MISSING =
    "{}: RE Dedizoda '{}' 已取得 GATT 会话，但当前连接中的{}特征 {} 已不可用；连接可能刚刚切换";
inline constexpr std::string_view CONTROL_NOT_WRITABLE = "BLE audio control characteristic lacks V5 write-with-response";
inline constexpr std::string_view AUDIO_NOT_NOTIFYING = "BLE audio characteristic lacks notify";
inline constexpr std::string_view STREAM_TIMED_OUT = "BLE notification stream timed out";
inline constexpr std::string_view STREAM_FAILED = "BLE notification stream failed: {}";

inline constexpr std::string_view WRITE_TIMED_OUT = "BLE control write timed out";
inline constexpr std::string_view WRITE_FAILED = "BLE control write failed: {}";
inline constexpr std::string_view QUEUE_FULL = "BLE control writer queue is full";
inline constexpr std::string_view WRITER_STOPPED = "BLE control writer stopped";
inline constexpr std::string_view WRITER_STOPPED_BEFORE_TERMINAL = "BLE control writer stopped before terminal cleanup";
inline constexpr std::string_view TERMINAL_TIMED_OUT = "BLE terminal control write timed out";

inline constexpr std::string_view NOTIFICATIONS_CLOSED = "BLE notification stream closed";
inline constexpr std::string_view PUMP_OVERFLOW = "BLE notification pump exceeded its bounded {}-packet queue";

inline constexpr std::string_view START_TIMED_OUT = "BLE audio V5 Start acknowledgement timed out";
inline constexpr std::string_view WINDOW_MISMATCH = "BLE audio V5 window mismatch: requested {}, accepted {}";
inline constexpr std::string_view AUDIO_BEFORE_ACK = "BLE audio arrived before the V5 Start acknowledgement";
inline constexpr std::string_view WRITER_CLOSED_DURING_START = "BLE control writer closed during Start";
inline constexpr std::string_view WRITER_FAILED_DURING_START = "BLE control writer failed during Start";
inline constexpr std::string_view PUMP_CLOSED_DURING_START = "BLE notification pump closed during Start";
inline constexpr std::string_view PUMP_FAILED_DURING_START = "BLE notification pump failed during Start";
inline constexpr std::string_view PUMP_STOPPED_DURING_START = "BLE notification pump stopped during Start";

inline constexpr std::string_view NO_FRAME = "no BLE audio frame arrived within 5 seconds";
inline constexpr std::string_view WRITER_CLOSED = "BLE control writer closed";
inline constexpr std::string_view WRITER_FAILED = "BLE control writer failed";
inline constexpr std::string_view PUMP_CLOSED = "BLE notification pump closed";
inline constexpr std::string_view PUMP_FAILED = "BLE notification pump failed";
inline constexpr std::string_view PUMP_STOPPED = "BLE notification pump stopped";
inline constexpr std::string_view SEQUENCE_JUMP = "BLE audio sequence jumped by {} frames";
}  // namespace text

// ---------------------------------------------------------------- environment

// What a stream runs on. The program uses the shared runtime, the system
// clock, the process's GATT manager and stream slot; tests make their own.
struct BleAudioEnvironment {
    async::BoxedExecutor executor;
    time::Clock* clock = nullptr;
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices;
    // Holding its guard means owning the keyboard's Bluetooth audio stream.
    std::shared_ptr<async::Mutex<>> stream_owner;
    // Seeds the order in which a stream's loops take ready events.
    std::uint64_t seed = 0;
};

// The process's slot (created on first use).
[[nodiscard]] std::shared_ptr<async::Mutex<>> ble_audio_stream_owner();
[[nodiscard]] BleAudioEnvironment default_ble_audio_environment();

using StreamGuard = async::Mutex<>::Guard;
// The slot's guard, or "<purpose> cannot start while another BLE audio stream owns the keyboard".
[[nodiscard]] Result<StreamGuard, std::string> try_acquire_ble_audio_stream(async::Mutex<>& owner,
                                                                            std::string_view purpose);

// ---------------------------------------------------------------- the owner's wish

// Only Continue is ever replaced: the first Finish or Abort wins.
enum class RecordingRequest : std::uint8_t { Continue, Finish, Abort };
using RequestSender = async::WatchSender<RecordingRequest>;
using RequestReceiver = async::WatchReceiver<RecordingRequest>;
// Moves a Continue request to `next` and wakes the watchers; true when changed.
bool request_if_continuing(RequestSender& sender, RecordingRequest next);

// ---------------------------------------------------------------- opening

struct RequestChanged {};
using SessionOutcome = std::variant<ai_keyboard_device::AiKeyboardBleSession, RequestChanged, BleAudioRecordingFailure>;

// The GATT session (control characteristic required, 15 s), raced against a
// change of the owner's request: a change first drops the acquisition.
[[nodiscard]] async::Task<SessionOutcome> acquire_audio_session(const BleAudioEnvironment& env,
                                                               std::string preferred_name, std::string purpose,
                                                               RequestReceiver& request);

struct AudioLink {
    ai_keyboard_device::AiKeyboardBleSession session;
    tidewire::api::Characteristic control;
    tidewire::api::Characteristic audio;
    BleOpusDecoder decoder;
};

// The characteristics, their properties and the decoder.
[[nodiscard]] Result<AudioLink, BleAudioRecordingFailure> prepare_audio_link(
    ai_keyboard_device::AiKeyboardBleSession session);
// The notification stream, taken before the subscription so no value is missed.
[[nodiscard]] async::Task<Result<tidewire::NotificationStream, BleAudioRecordingFailure>> subscribe_audio_link(
    const AudioLink& link);

// ---------------------------------------------------------------- the control writer

using WriteResult = Result<void, std::string>;
using FailureWatch = async::WatchReceiver<std::optional<std::string>>;

struct ControlCommand {
    Opcode opcode = Opcode::credit;
    std::uint32_t argument = 0;
    std::optional<async::OneshotSender<WriteResult>> ack;
};

class BleControlWriter {
public:
    BleControlWriter(BleControlWriter&&) noexcept = default;
    BleControlWriter& operator=(BleControlWriter&&) noexcept = default;
    // Closes the channels and stops the task.
    ~BleControlWriter();

    // Never waits: "BLE control writer queue is full", or the writer's failure
    // text (else "BLE control writer stopped") once it ended.
    [[nodiscard]] WriteResult queue(Opcode opcode, std::uint32_t argument);
    // Overtakes the queue and waits for the write (at most 10 s).
    [[nodiscard]] async::Task<WriteResult> send_terminal(Opcode opcode, std::uint32_t argument);
    [[nodiscard]] FailureWatch& failure() { return m_failure; }
    // No further queued commands: the writer ends, without a failure, once
    // it has written those it holds. Terminal commands still overtake them.
    void stop_queue();

private:
    friend BleControlWriter spawn_control_writer(const BleAudioEnvironment& env, tidewire::Peripheral peripheral,
                                                 tidewire::api::Characteristic control, std::uint64_t session_id);
    BleControlWriter(async::BoundedSender<ControlCommand> queue, async::BoundedSender<ControlCommand> terminal,
                     FailureWatch failure, async::JoinHandle<void> task, time::Clock& clock)
        : m_queue(std::move(queue)),
          m_terminal(std::move(terminal)),
          m_failure(std::move(failure)),
          m_task(std::move(task)),
          m_clock(&clock) {}
    [[nodiscard]] std::string failure_or(std::string_view fallback) const;

    std::optional<async::BoundedSender<ControlCommand>> m_queue;
    std::optional<async::BoundedSender<ControlCommand>> m_terminal;
    FailureWatch m_failure;
    async::JoinHandle<void> m_task;
    time::Clock* m_clock;
};

[[nodiscard]] BleControlWriter spawn_control_writer(const BleAudioEnvironment& env, tidewire::Peripheral peripheral,
                                                    tidewire::api::Characteristic control, std::uint64_t session_id);

// ---------------------------------------------------------------- the notification pump

using Packet = std::vector<std::uint8_t>;

class BleNotificationPump {
public:
    BleNotificationPump(BleNotificationPump&&) noexcept = default;
    BleNotificationPump& operator=(BleNotificationPump&&) noexcept = default;
    // Stops the task (the stream and the packet sender go with it).
    ~BleNotificationPump();

    [[nodiscard]] async::BoundedReceiver<Packet>& packets() { return *m_packets; }
    [[nodiscard]] FailureWatch& failure() { return m_failure; }

private:
    friend BleNotificationPump spawn_notification_pump(const BleAudioEnvironment& env,
                                                       tidewire::NotificationStream stream, tidewire::Uuid audio);
    BleNotificationPump(async::BoundedReceiver<Packet> packets, FailureWatch failure, async::JoinHandle<void> task)
        : m_packets(std::move(packets)), m_failure(std::move(failure)), m_task(std::move(task)) {}

    std::optional<async::BoundedReceiver<Packet>> m_packets;
    FailureWatch m_failure;
    async::JoinHandle<void> m_task;
};

[[nodiscard]] BleNotificationPump spawn_notification_pump(const BleAudioEnvironment& env,
                                                          tidewire::NotificationStream stream, tidewire::Uuid audio);

// ---------------------------------------------------------------- Start

// Acknowledged (true), not wanted any more (false), or the failure.
[[nodiscard]] async::Task<Result<bool, BleAudioRecordingFailure>> negotiate_v5_start(
    BleControlWriter& writer, BleNotificationPump& pump, RequestReceiver& request, std::uint64_t session_id,
    time::Clock& clock, std::minstd_rand& order);

// What a failure watch that fired means: its text, else `closed` when its
// sender is gone, else `failed`.
[[nodiscard]] std::string failure_watch_text(const FailureWatch& watch, std::string_view closed,
                                             std::string_view failed);

}  // namespace vk::ai_keyboard_audio::ble
