/*
 * Starts the keyboard microphone for a recording session over Bluetooth or Wi-Fi, according to the
 * preference. Each attempt ends in one of three ways: a ready capture, a failure carrying the
 * fallback reason for using the computer microphone, or an abort. The Wi-Fi path attaches the
 * input, confirms a start control within WIFI_SELECTION_WINDOW, then waits for a first packet
 * within FIRST_PACKET_BUDGET; run_timed_step watches the session signals throughout. The Bluetooth
 * path checks admission, then follows the recording's readiness under BLUETOOTH_START_DEADLINE. On
 * both paths a Stop sets `start.finish_requested` and keeps waiting on the same source, while an
 * Abort detaches or aborts the input. make_keyboard_source_starter exposes this through
 * KeyboardSourceStarter.
 */
#include "recording/session/keyboard_source/keyboard_source.hpp"

#include "ai_keyboard_audio/audio_input.hpp"
#include "ai_keyboard_audio/ble/stream.hpp"
#include "ai_keyboard_audio/recording/bluetooth_input.hpp"
#include "ai_keyboard_audio/recording/wifi_input.hpp"
#include "ai_keyboard_audio/wifi_control.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <utility>

namespace vk::recording::session {

namespace ble = ai_keyboard_audio::ble;
using ai_keyboard_audio::KeyboardAudio;
using ai_keyboard_audio::KeyboardAudioInput;
using error::ContextError;
using runtime::RuntimeMicrophoneFallbackReason;

namespace {

// Both Wi-Fi failures use the first shorthand. The second is the Bluetooth default when no more
// specific reason is known.
constexpr auto WIFI_NOT_READY = RuntimeMicrophoneFallbackReason::wifi_not_ready;
constexpr auto BLUETOOTH_NOT_READY = RuntimeMicrophoneFallbackReason::bluetooth_not_ready;

// Wraps the message as a ContextError and pairs it with the fallback reason that the caller
// reports.
AttemptFailed failed(std::string text, RuntimeMicrophoneFallbackReason reason) {
    return AttemptFailed{.error = ContextError(std::move(text)), .fallback_reason = reason};
}

// The format is given at run time, so its placeholder is filled with the bare millisecond count,
// for example 1500 for a 1.5 s window.
std::string window_text(std::string_view format, std::chrono::milliseconds window) {
    return fmt::format(fmt::runtime(format), window.count());
}

// A signal taken by a select together with the ones queued behind it: abort
// wins; a closed or lagged channel counts as abort.
SessionControlSignal settle(const Result<SessionControlSignal, async::BroadcastRecvError>& first,
                            async::BroadcastReceiver<SessionControlSignal>& signals) {
    // A receive error (closed or lagged) counts as abort. Otherwise the queued signals decide: a
    // Stop with an Abort queued behind it settles as abort. When nothing is queued, the result is
    // stop.
    if (!first || *first == SessionControlSignal::abort) return SessionControlSignal::abort;
    return take_pending_session_signal(signals).value_or(SessionControlSignal::stop);
}

RuntimeMicrophoneFallbackReason fallback_reason_of(ble::BleAudioRecordingFailureReason reason) {
    switch (reason) {
        case ble::BleAudioRecordingFailureReason::NotReady: return RuntimeMicrophoneFallbackReason::bluetooth_not_ready;
        case ble::BleAudioRecordingFailureReason::LowPower: return RuntimeMicrophoneFallbackReason::bluetooth_low_power;
        case ble::BleAudioRecordingFailureReason::PowerMeasurementUnavailable:
            return RuntimeMicrophoneFallbackReason::bluetooth_power_unavailable;
    }
    // Reached only if the reason holds a value outside the listed enumerators; such a value is
    // treated as not ready.
    return RuntimeMicrophoneFallbackReason::bluetooth_not_ready;
}

// The Wi-Fi input of one attempt. Giving up detaches it and stops the
// keyboard in the background; neither is awaited.
class WifiAttempt {
public:
    WifiAttempt(KeyboardAudio control, KeyboardAudioInput input) : m_control(std::move(control)), m_input(std::move(input)) {}

    // Detaches the input first, then spawns the keyboard stop with the input's session id. Nothing
    // waits for the stop.
    void give_up(std::string_view reason) {
        m_input.detach(reason);
        ai_keyboard_audio::spawn_keyboard_wifi_stop_cleanup(m_control, m_input.session_id(), reason);
    }
    // Rvalue-qualified, so the attempt is consumed. The receiver and the sample rate are taken
    // before the input is moved into the recording source.
    [[nodiscard]] AttemptReady ready(time::Clock& clock) && {
        auto chunks = m_input.take_receiver();
        const std::uint32_t rate = m_input.sample_rate();
        RecordingAudioInput input(RecordingAudioInput::Source(ai_keyboard_audio::make_wifi_recording_input(std::move(m_input))),
                                  clock);
        return AttemptReady{PreparedAudioCapture{std::move(input), std::move(*chunks), rate}};
    }

private:
    KeyboardAudio m_control;
    KeyboardAudioInput m_input;
};

// How one timed Wi-Fi step ended.
enum class StepEnd : std::uint8_t { done, failed, deadline, aborted };
struct StepOutcome {
    StepEnd end = StepEnd::done;
    // Set only when the end is failed.
    std::string error;  // failed
};

// Runs `step` as a child until it ends, the deadline passes or an Abort
// arrives; a Stop sets the flag and the same step is awaited again. The
// signal is looked at first. At the deadline `reached`, when given, has the
// last word on whether the step got what it waited for. A child still
// running when this returns is aborted where it stands.
template <class Step>
async::Task<StepOutcome> run_timed_step(Step step, time::Instant deadline, const KeyboardStart& start,
                                        std::string_view stop_line, std::function<bool()> reached = {}) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto child = async::spawn(executor, std::move(step));
    // Aborts the child when the guard goes out of scope on any return. On the deadline and abort
    // paths this stops a step that is still running.
    async::AbortOnDrop guard(child.abort_handle());
    auto& signals = *start.signals;
    time::Clock& clock = *start.clock;
    for (;;) {
        // The signals are checked first, then the child, then the deadline. A signal that arrives
        // together with the child's completion is handled before the completion.
        auto select = async::select(async::SelectOrder::biased, async::recv(signals), async::join(child),
                                    async::until(clock, deadline));
        auto woken = co_await std::move(select);
        if (woken.index() == 0) {
            if (settle(std::get<0>(woken), signals) == SessionControlSignal::abort) co_return StepOutcome{StepEnd::aborted, {}};
            *start.finish_requested = true;
            VK_LOG_INFO("{}", stop_line);
            continue;
        }
        if (woken.index() == 2) {
            // If the deadline is seen before a result that was already there, the probe can still
            // report success.
            if (reached && reached()) co_return StepOutcome{StepEnd::done, {}};
            co_return StepOutcome{StepEnd::deadline, {}};
        }
        auto& joined = std::get<1>(woken);
        // The first check catches a join error, meaning the child task itself failed. The second
        // catches the step's own error text.
        if (!joined) co_return StepOutcome{StepEnd::failed, joined.error().text};
        if (!*joined) co_return StepOutcome{StepEnd::failed, std::move(*joined).error()};
        co_return StepOutcome{StepEnd::done, {}};
    }
}

async::Task<Result<void, std::string>> wait_for_first_packet(KeyboardAudio control, std::uint64_t session_id) {
    auto wait = ai_keyboard_audio::wait_for_keyboard_audio_session_packet(std::move(control), session_id,
                                                                         FIRST_PACKET_BUDGET);
    auto arrived = co_await std::move(wait);
    // Only the display text of the error is kept, because callers log it and report it.
    if (!arrived) co_return std::unexpected(arrived.error().display_text());
    co_return Result<void, std::string>{};
}

class ProgramKeyboardSourceStarter final : public KeyboardSourceStarter {
public:
    explicit ProgramKeyboardSourceStarter(BluetoothEnvironment bluetooth) : m_bluetooth(std::move(bluetooth)) {}

    async::Task<KeyboardPreferenceAttempt> start(KeyboardStart start) override {
        // A Bluetooth preference tries only Bluetooth. Every other preference goes down the Wi-Fi
        // path, provided a keyboard microphone is configured.
        if (start.preference == runtime::RuntimeMicrophoneSource::bluetooth) {
            auto attempt = attempt_bluetooth_source(start, m_bluetooth);
            co_return co_await std::move(attempt);
        }
        if (!ai_keyboard_audio::keyboard_microphone_is_configured(start.keyboard)) {
            co_return failed(std::string(keyboard_text::WIFI_NOT_CONFIGURED), WIFI_NOT_READY);
        }
        VK_LOG_INFO("🎤 正在确认 Wi-Fi 键盘麦克风 UDP {}（统一 {}ms 选择窗口）", start.keyboard.audio_port,
                    WIFI_SELECTION_WINDOW.count());
        auto attempt = setup_keyboard_audio_capture(start);
        co_return co_await std::move(attempt);
    }

private:
    BluetoothEnvironment m_bluetooth;
};

}  // namespace

async::Task<Result<void, std::string>> start_keyboard_audio_control(KeyboardAudio control, std::uint64_t session_id,
                                                                   time::Duration budget) {
    // The budget bounds the control exchange itself. The caller also bounds it with the window
    // deadline.
    auto send = ai_keyboard_audio::send_keyboard_wifi_audio_control(std::move(control), ai_keyboard_audio::ControlAction::start,
                                                                    session_id, budget);
    auto sent = co_await std::move(send);
    if (!sent) {
        std::string text = sent.error().display_text();
        VK_LOG_ERROR("❌ Keyboard mic Wi-Fi start control failed session={}: {}", session_id, text);
        co_return std::unexpected(std::move(text));
    }
    VK_LOG_INFO("✅ Keyboard mic start control confirmed session={} transport=wifi", session_id);
    co_return Result<void, std::string>{};
}

async::Task<KeyboardPreferenceAttempt> setup_keyboard_audio_capture(const KeyboardStart& start) {
    // Without app state there is no keyboard audio control to use, so the attempt fails as
    // wifi_not_ready.
    if (start.state == nullptr) co_return failed(std::string(keyboard_text::WIFI_APP_STATE_UNAVAILABLE), WIFI_NOT_READY);
    const std::uint64_t id = start.session_id;
    const std::uint16_t port = start.keyboard.audio_port;
    KeyboardAudio control = start.state->keyboard_audio;
    time::Clock& clock = *start.clock;

    auto attach = ai_keyboard_audio::start_keyboard_audio_input_async(control, port, id, false);
    auto attached = co_await std::move(attach);
    if (!attached) co_return failed(attached.error().display_text(), WIFI_NOT_READY);
    WifiAttempt wifi(control, std::move(*attached));

    // The warm flag is used only in the log line.
    const bool warm = ai_keyboard_audio::keyboard_wifi_control_route_is_ready(*control);
    // The window starts after the input is attached, so the time spent attaching does not count
    // against it.
    const time::Instant window_end = clock.now() + WIFI_SELECTION_WINDOW;
    VK_LOG_INFO(
        "Keyboard microphone capture prepared ws_session={} port={} route={} start_ack_budget_ms={} "
        "first_packet_after_ack_budget_ms={}",
        id, port, warm ? "warm" : "cold_or_reconnecting", WIFI_SELECTION_WINDOW.count(), FIRST_PACKET_BUDGET.count());

    const time::Instant now = clock.now();
    // The window is measured again after logging. If it has already run out, the attempt is given
    // up before any start control is sent.
    if (now >= window_end) {
        wifi.give_up(keyboard_reason::WINDOW_SPENT);
        co_return failed(window_text(keyboard_text::WINDOW_SPENT, WIFI_SELECTION_WINDOW), WIFI_NOT_READY);
    }

    // The start, within what is left of the window.
    {
        // The budget is whatever is left of the window. For example, a 3000 ms window with 200 ms
        // already spent gives 2800 ms, which ends at the same window_end that the timed step uses.
        auto step = start_keyboard_audio_control(control, id, window_end - now);
        auto run = run_timed_step(std::move(step), window_end, start,
                                  "⏹️ 键盘确认期间用户已停止，保留同一选择窗口完成本次音源确认");
        StepOutcome outcome = co_await std::move(run);
        switch (outcome.end) {
            case StepEnd::done: break;
            case StepEnd::aborted: wifi.give_up(keyboard_reason::ABORTED_DURING_START); co_return AttemptAborted{};
            case StepEnd::deadline:
                wifi.give_up(keyboard_reason::START_FAILED);
                co_return failed(window_text(keyboard_text::START_NOT_CONFIRMED, WIFI_SELECTION_WINDOW), WIFI_NOT_READY);
            case StepEnd::failed:
                wifi.give_up(keyboard_reason::START_FAILED);
                co_return failed(std::move(outcome.error), WIFI_NOT_READY);
        }
    }

    // The first packet, within its own budget from the confirmation.
    {
        // The packet budget is counted from the confirmation, not from the window start. Together
        // the two steps can therefore take longer than the selection window.
        const time::Instant packet_deadline = clock.now() + FIRST_PACKET_BUDGET;
        auto step = wait_for_first_packet(control, id);
        // The wait looks for the packet every 60 ms: one that arrived by the
        // deadline still counts when the deadline is seen first.
        auto arrived = [control, id] {
            auto guard = control->lock();
            // If the lock yields no guard the probe is false. Packets count only when they belong
            // to this session.
            return guard && (**guard).active_session == id && (**guard).routed_packets > 0;
        };
        auto run = run_timed_step(std::move(step), packet_deadline, start,
                                  "⏹️ 等待键盘首包期间用户已停止，保留同一选择窗口完成本次音源确认", arrived);
        StepOutcome outcome = co_await std::move(run);
        switch (outcome.end) {
            case StepEnd::done: break;
            case StepEnd::aborted: wifi.give_up(keyboard_reason::ABORTED_WAITING_AUDIO); co_return AttemptAborted{};
            case StepEnd::deadline:
                wifi.give_up(keyboard_reason::PACKET_DEADLINE);
                co_return failed(
                    error::AppError::audio(window_text(keyboard_text::NO_FIRST_PACKET, FIRST_PACKET_BUDGET)).display_text(),
                    WIFI_NOT_READY);
            case StepEnd::failed:
                // A failed wait gives up with the same reason as a missed deadline.
                wifi.give_up(keyboard_reason::PACKET_DEADLINE);
                co_return failed(std::move(outcome.error), WIFI_NOT_READY);
        }
    }
    co_return std::move(wifi).ready(clock);
}

async::Task<KeyboardPreferenceAttempt> setup_bluetooth_audio_capture(const KeyboardStart& start,
                                                                    const BluetoothEnvironment& env) {
    if (start.state == nullptr) {
        co_return failed(std::string(keyboard_text::BLUETOOTH_APP_STATE_UNAVAILABLE), BLUETOOTH_NOT_READY);
    }
    // A supplied environment factory replaces the default BLE audio environment.
    auto begun = ble::begin_ble_audio_recording(start.keyboard.device_name, start.session_id,
                                                start.state->keyboard_device_io_admission(),
                                                env ? env() : ble::default_ble_audio_environment());
    // Failing to begin counts as bluetooth_not_ready, with the begin error as the message.
    if (!begun) co_return failed(std::move(begun).error(), BLUETOOTH_NOT_READY);
    ble::BleAudioRecordingInput input = std::move(*begun);
    auto& signals = *start.signals;
    using State = ble::BleAudioRecordingReadiness::State;
    for (;;) {
        // borrow_and_update marks the current value as seen, so the later changed() wakes only on
        // a newer readiness.
        const ble::BleAudioRecordingReadiness now = input.readiness().borrow_and_update();
        if (now.state == State::Ready) {
            auto chunks = input.take_audio();
            const std::uint32_t rate = input.sample_rate();
            RecordingAudioInput recording(
                RecordingAudioInput::Source(ai_keyboard_audio::make_bluetooth_recording_input(std::move(input))),
                *start.clock);
            co_return AttemptReady{PreparedAudioCapture{std::move(recording), std::move(*chunks), rate}};
        }
        if (now.state == State::Failed) {
            // A failed state without details is reported as not ready, using the readiness-closed
            // text.
            const ble::BleAudioRecordingFailure failure =
                now.failure.value_or(ble::BleAudioRecordingFailure::not_ready(std::string(keyboard_text::READINESS_CLOSED)));
            // Unlike the Wi-Fi give-up, this abort is awaited before the attempt returns.
            auto abort = ble::BleAudioRecordingInput::abort_before_commit(std::move(input),
                                                                          std::string(keyboard_reason::BLUETOOTH_START_FAILED));
            co_await std::move(abort);
            co_return failed(failure.message, fallback_reason_of(failure.reason));
        }
        // The signals are checked before the readiness, so an Abort that arrives alongside a
        // readiness change wins.
        auto select = async::select(async::SelectOrder::biased, async::recv(signals), async::changed(input.readiness()));
        auto woken = co_await std::move(select);
        if (woken.index() == 0) {
            if (settle(std::get<0>(woken), signals) == SessionControlSignal::abort) {
                auto abort = ble::BleAudioRecordingInput::abort_before_commit(
                    std::move(input), std::string(keyboard_reason::ABORTED_DURING_BLUETOOTH_START));
                co_await std::move(abort);
                co_return AttemptAborted{};
            }
            *start.finish_requested = true;
            VK_LOG_INFO("⏹️ 蓝牙首包确认期间用户已停止，继续等待同一来源并保留首段音频");
            continue;
        }
        const bool changed = std::get<1>(woken);
        // A false result means the readiness channel has closed, so no Ready state can follow.
        if (!changed) {
            auto abort = ble::BleAudioRecordingInput::abort_before_commit(
                std::move(input), std::string(keyboard_reason::BLUETOOTH_READINESS_CLOSED));
            co_await std::move(abort);
            co_return failed(std::string(keyboard_text::READINESS_CLOSED), BLUETOOTH_NOT_READY);
        }
    }
}

async::Task<KeyboardPreferenceAttempt> attempt_bluetooth_source(const KeyboardStart& start,
                                                               const BluetoothEnvironment& env) {
    using ai_keyboard_connection::BluetoothMicrophoneAdmission;
    // The name is copied because it is still needed for the background refresh after the awaits.
    const std::string name = start.keyboard.device_name;
    time::Clock& clock = *start.clock;
    // This placeholder is overwritten in each of the three admission cases.
    KeyboardPreferenceAttempt attempt = AttemptAborted{};
    switch (ai_keyboard_connection::bluetooth_microphone_admission(name)) {
        case BluetoothMicrophoneAdmission::NotConnected:
            VK_LOG_INFO("⚡ 系统已确认键盘未连接；跳过蓝牙音频等待，本次立即使用电脑麦克风");
            attempt = failed(std::string(keyboard_text::NOT_CONNECTED), BLUETOOTH_NOT_READY);
            break;
        case BluetoothMicrophoneAdmission::Undetermined:
            VK_LOG_INFO("⚡ 键盘连接状态尚未确认；后台刷新连接状态，本次立即使用电脑麦克风");
            attempt = failed(std::string(keyboard_text::CONNECTION_UNKNOWN), BLUETOOTH_NOT_READY);
            break;
        case BluetoothMicrophoneAdmission::Admitted: {
            VK_LOG_INFO("🎤 系统已确认键盘在线，正在确认蓝牙键盘麦克风（{}ms 选择窗口）", BLUETOOTH_START_DEADLINE.count());
            auto setup = setup_bluetooth_audio_capture(start, env);
            // Bounds the whole Bluetooth setup, including the readiness loop, at
            // BLUETOOTH_START_DEADLINE from now.
            auto bounded = async::timeout_at(clock, clock.now() + BLUETOOTH_START_DEADLINE, std::move(setup));
            auto ended = co_await std::move(bounded);
            if (ended) {
                attempt = std::move(*ended);
            } else {
                // Dropped where it stood: the recording's handle went with it,
                // which asks its worker to abort.
                attempt = failed(window_text(keyboard_text::BLUETOOTH_DEADLINE, BLUETOOTH_START_DEADLINE),
                                 BLUETOOTH_NOT_READY);
            }
            break;
        }
    }
    // Any failure starts a refresh of the connection state: not connected, undetermined, setup
    // failure or deadline. An abort or a ready capture does not.
    if (std::holds_alternative<AttemptFailed>(attempt)) {
        ai_keyboard_connection::refresh_ai_keyboard_connection_state_in_background(name, clock);
    }
    co_return attempt;
}

std::shared_ptr<KeyboardSourceStarter> make_keyboard_source_starter(BluetoothEnvironment bluetooth) {
    // The Bluetooth environment is kept by the starter and passed to each Bluetooth attempt.
    return std::make_shared<ProgramKeyboardSourceStarter>(std::move(bluetooth));
}

}  // namespace vk::recording::session
