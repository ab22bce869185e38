#pragma once
// A recording session's audio source: the computer microphone, or the
// keyboard's microphone over Wi-Fi or Bluetooth LE. The computer capture is
// started first for every preference and warms up while the keyboard is
// tried; a keyboard that fails falls back to it. A prepared source is
// committed only while the session is still active and the recording state
// allows it, otherwise torn down; at the end of capture the committed source
// is paused and hands back what it still holds.
//
//   auto outcome = co_await setup_audio_capture(setup);          // selected / aborted / error
//   // under the lifecycle lock:
//   auto decision = decide_prepared_capture_commit(active, id, state, finish, take_pending_session_signal(rx));
//   // Commit / CommitAndFinish: keep capture.input and capture.chunks
//   capture.input.start_committed_background_tasks();
//   ...  auto residual = co_await input.pause_and_finalize();
//   // Abort: co_await PreparedAudioCapture::abort_before_commit(std::move(capture), "session_aborted_before_source_commit");
//
// The keyboard sources are reached through KeyboardWifi and KeyboardBluetooth,
// whose operations the keyboard audio subsystem implements.

#include "audio/audio_chunk.hpp"
#include "audio/chunk_channel.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "computer_audio_worker/worker.hpp"
#include "config/app_config.hpp"
#include "error/app_error.hpp"
#include "error/context_error.hpp"
#include "recording/control.hpp"
#include "recording/state.hpp"
#include "runtime/snapshot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::recording::session {

inline constexpr std::string_view PREFERENCE_COMPUTER = "computer";
inline constexpr std::string_view PREFERENCE_WIFI = "wifi";
inline constexpr std::string_view PREFERENCE_BLUETOOTH = "bluetooth";

inline constexpr time::Duration WIFI_STOP_BUDGET = std::chrono::milliseconds(750);
inline constexpr time::Duration WIFI_IN_FLIGHT_WAIT = std::chrono::milliseconds(80);
inline constexpr time::Duration BLUETOOTH_COMPLETION_WAIT = std::chrono::seconds(15);
inline constexpr std::string_view WIFI_PAUSE_DETACH_REASON = "recording_pause";

namespace input_text {
inline constexpr std::string_view APP_STATE_UNAVAILABLE = "App state unavailable during computer prewarm";
inline constexpr std::string_view KEYBOARD_SOURCE_UNAVAILABLE = "keyboard microphone source not available";
inline constexpr std::string_view UNKNOWN_PREFERENCE = "未知麦克风来源偏好 '{}'，本次录音未启动";
inline constexpr std::string_view FALLBACK = "Keyboard microphone unavailable: {}; OS default microphone failed: {}";
inline constexpr std::string_view BLUETOOTH_TIMED_OUT = "BLE audio recording cleanup timed out for session {}";
}  // namespace input_text

// The keyboard control actions a recording sends.
enum class KeyboardControlAction : std::uint8_t { start = 1, stop = 2, keepalive = 3 };

// A recording's keyboard microphone over Wi-Fi: its stream on the keyboard's
// UDP listener, for one session. Dropping it detaches it ("drop") and
// releases the keyboard microphone.
class KeyboardWifi {
public:
    virtual ~KeyboardWifi() = default;
    [[nodiscard]] virtual std::uint64_t session_id() const = 0;
    // Stops forwarding to this session when it is still the attached stream
    // (the chunk queue then ends once emptied); otherwise nothing.
    virtual void detach(std::string_view reason) = 0;
    // One authenticated control command, resent until the keyboard confirms
    // it or the budget ends.
    [[nodiscard]] virtual async::Task<Result<void, error::AppError>> send_control(KeyboardControlAction action,
                                                                                time::Duration budget) = 0;
    // False when the keyboard confirmed a Stop for this session at most 10 s ago.
    [[nodiscard]] virtual bool should_send_stop_control() = 0;
    virtual void mark_stop_control_confirmed() = 0;
    // A background Stop for the session (never awaited).
    virtual void spawn_stop_cleanup(std::string_view reason) = 0;
    // The background keepalive of the session's keyboard audio.
    virtual void spawn_keepalive() = 0;
    // Ends that keepalive and waits until it has: a keyboard must not get a
    // keepalive, or a restart's Start, after the session's Stop.
    [[nodiscard]] virtual async::Task<void> end_keepalive() = 0;
};

// What the Bluetooth recording worker is asked to do.
enum class BluetoothRecordingRequest : std::uint8_t { continue_recording, finish, abort };

// A recording's keyboard microphone over Bluetooth LE. Dropping it asks the
// worker to abort when it is still told to continue.
class KeyboardBluetooth {
public:
    virtual ~KeyboardBluetooth() = default;
    [[nodiscard]] virtual std::uint64_t session_id() const = 0;
    // Under the request channel's lock: moves a continue request to `next` and
    // wakes the worker; a finish or abort already given stays. True when changed.
    virtual bool request_if_continuing(BluetoothRecordingRequest next) = 0;
    // The worker's completion, published once: its residual samples or its
    // failure text. Not bounded here.
    [[nodiscard]] virtual async::Task<Result<std::vector<float>, std::string>> completion() = 0;
};

// The worker's completion, at most BLUETOOTH_COMPLETION_WAIT.
[[nodiscard]] async::Task<Result<std::vector<float>, std::string>> wait_for_bluetooth_completion(
    KeyboardBluetooth& input, time::Clock& clock);

using ResidualSamples = Result<std::vector<float>, error::ContextError>;

// The committed source of a session.
class RecordingAudioInput {
public:
    using Source = std::variant<computer_audio_worker::ComputerAudioInput, std::unique_ptr<KeyboardWifi>,
                                std::unique_ptr<KeyboardBluetooth>>;

    RecordingAudioInput(Source source, time::Clock& clock) : m_source(std::move(source)), m_clock(&clock) {}

    [[nodiscard]] bool is_computer() const { return m_source.index() == 0; }
    [[nodiscard]] const Source& source() const { return m_source; }

    // Called once, right after the commit: the Wi-Fi keepalive; nothing for
    // the other sources.
    void start_committed_background_tasks();
    // Ends the capture and answers the samples captured but not delivered as
    // whole chunks. Harmless to repeat.
    [[nodiscard]] async::Task<ResidualSamples> pause_and_finalize();
    // The per-source teardown of a source never committed; never fails.
    [[nodiscard]] async::Task<void> abort_before_commit(std::string reason);

private:
    Source m_source;
    time::Clock* m_clock;
};

// A source ready to deliver audio, not yet committed to the session.
struct PreparedAudioCapture {
    RecordingAudioInput input;
    audio::ChunkReceiver chunks;
    std::uint32_t sample_rate = audio::CHUNK_SAMPLE_RATE;

    // Closes the chunk queue (the producer sees it closed), discards what it
    // holds and tears the input down.
    [[nodiscard]] static async::Task<void> abort_before_commit(PreparedAudioCapture capture, std::string reason);
};

// The outcome of preparing one source.
struct AttemptReady {
    PreparedAudioCapture capture;
};
struct AttemptFailed {
    error::ContextError error;
    // What the runtime is told when the computer takes over from a keyboard
    // that failed; none: the preference's "not ready".
    std::optional<runtime::RuntimeMicrophoneFallbackReason> fallback_reason = std::nullopt;
};
struct AttemptAborted {};
using KeyboardPreferenceAttempt = std::variant<AttemptReady, AttemptFailed, AttemptAborted>;

// A keyboard attempt combined with the computer fallback.
struct UseKeyboard {
    PreparedAudioCapture capture;
};
struct ComputerFallback {
    PreparedAudioCapture capture;
    error::ContextError keyboard_error;
    std::optional<runtime::RuntimeMicrophoneFallbackReason> fallback_reason = std::nullopt;
};
struct ResolutionAborted {};
struct BothFailed {
    error::ContextError keyboard_error;
    error::ContextError computer_error;
};
using KeyboardPreferenceResolution = std::variant<UseKeyboard, ComputerFallback, ResolutionAborted, BothFailed>;

enum class CaptureCommitDecision : std::uint8_t { commit = 0, commit_and_finish = 1, abort = 2 };

// ---------------------------------------------------------------- signals

// The next signal, together with every one already queued behind it: abort
// wins; a closed or lagged channel counts as abort.
[[nodiscard]] async::Task<SessionControlSignal> wait_for_session_signal(
    async::BroadcastReceiver<SessionControlSignal>& receiver);
// The same without waiting: none when nothing is queued.
[[nodiscard]] std::optional<SessionControlSignal> take_pending_session_signal(
    async::BroadcastReceiver<SessionControlSignal>& receiver);

// ---------------------------------------------------------------- preparation

// A copy of the live keyboard configuration; the configuration file's when the
// state is missing or its lock poisoned.
[[nodiscard]] config::AiKeyboardConfig current_ai_keyboard_config(const state::AppState* state);

using ComputerRequest = Result<computer_audio_worker::ComputerAudioRequest, error::ContextError>;

// The product's worker context: the configured device through
// audio::AudioCapture, the microphone's events to every window, the clock.
[[nodiscard]] computer_audio_worker::WorkerContext computer_worker_context(shell::App* app, time::Clock& clock);

// Starts the session's computer capture worker without waiting for it.
[[nodiscard]] ComputerRequest setup_computer_audio_capture(shell::App* app, const state::AppState* state,
                                                           std::uint64_t session_id,
                                                           std::shared_ptr<std::atomic<bool>> revoked);

// Waits for the worker's readiness and the session's signals at once, the
// signal first: Abort aborts, Stop sets `finish_requested` and the wait goes on.
[[nodiscard]] async::Task<KeyboardPreferenceAttempt> wait_for_computer_capture(
    ComputerRequest request, async::BroadcastReceiver<SessionControlSignal>& signals, bool& finish_requested,
    time::Clock& clock);

// The keyboard attempt with the computer wait (started only when the keyboard failed).
[[nodiscard]] async::Task<KeyboardPreferenceResolution> resolve_keyboard_preference(
    KeyboardPreferenceAttempt keyboard, async::Task<KeyboardPreferenceAttempt> computer_wait);

// The failure of both sources: the computer's public code, both causes in the text.
[[nodiscard]] error::ReportableError keyboard_fallback_error(error::ContextError keyboard_error,
                                                             error::ContextError computer_error);

[[nodiscard]] CaptureCommitDecision decide_prepared_capture_commit(std::optional<std::uint64_t> active_session,
                                                                  std::uint64_t session_id,
                                                                  const RecordingState& state, bool finish_requested,
                                                                  std::optional<SessionControlSignal> pending);

// ---------------------------------------------------------------- the session's selection

// What a keyboard attempt works with. The pointers outlive the attempt.
struct KeyboardStart {
    shell::App* app = nullptr;
    // None: the application state is gone.
    const state::AppState* state = nullptr;
    std::uint64_t session_id = 0;
    // wifi or bluetooth.
    runtime::RuntimeMicrophoneSource preference = runtime::RuntimeMicrophoneSource::bluetooth;
    config::AiKeyboardConfig keyboard;
    async::BroadcastReceiver<SessionControlSignal>* signals = nullptr;
    // Set by every Stop the attempt sees; the attempt goes on.
    bool* finish_requested = nullptr;
    time::Clock* clock = &time::system_clock();
};

// The keyboard attempt of a "wifi" or "bluetooth" preference, made while the
// computer capture warms up; the keyboard audio subsystem provides it.
class KeyboardSourceStarter {
public:
    virtual ~KeyboardSourceStarter() = default;
    [[nodiscard]] virtual async::Task<KeyboardPreferenceAttempt> start(KeyboardStart start) = 0;
};

struct AudioSetup {
    shell::App* app = nullptr;
    // None: the application state is gone.
    const state::AppState* state = nullptr;
    std::uint64_t session_id = 0;
    std::shared_ptr<std::atomic<bool>> cancelled;
    async::BroadcastReceiver<SessionControlSignal>* signals = nullptr;
    // None: no keyboard source is available in this build.
    KeyboardSourceStarter* keyboard = nullptr;
    time::Clock* clock = &time::system_clock();
};

struct SourceSelected {
    PreparedAudioCapture capture;
    // A Stop arrived while the source was being chosen.
    bool finish_requested = false;
};
struct SourceSelectionAborted {};
using AudioSetupOutcome = std::variant<SourceSelected, SourceSelectionAborted>;

// The session's source selection, in its fixed order: a session already
// cancelled is aborted at once; the preference must be one of the three;
// the computer capture starts first; a keyboard preference then tries the
// keyboard with the computer as fallback. The chosen source is reported to
// the runtime.
[[nodiscard]] async::Task<Result<AudioSetupOutcome, error::ContextError>> setup_audio_capture(AudioSetup setup);

}  // namespace vk::recording::session
