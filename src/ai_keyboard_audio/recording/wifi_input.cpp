/*
 * Adapts a KeyboardAudioInput to the session's Wi-Fi keyboard source. Each control, stop
 * bookkeeping and clean-up call is forwarded to the keyboard audio link's functions with the
 * input's control and session id. It also holds one keepalive task handle. Spawning aborts any
 * keepalive still held before replacing it, ending hands the handle over and awaits it, and the
 * destructor aborts one still held.
 */
#include "ai_keyboard_audio/recording/wifi_input.hpp"

#include "ai_keyboard_audio/wifi_control.hpp"
#include "base/async/task.hpp"

#include <utility>

namespace vk::ai_keyboard_audio {

namespace {

// Maps session actions to link actions one to one. A value outside the three enumerators falls
// through to keepalive.
ControlAction action_of(recording::session::KeyboardControlAction action) {
    switch (action) {
        case recording::session::KeyboardControlAction::start: return ControlAction::start;
        case recording::session::KeyboardControlAction::stop: return ControlAction::stop;
        case recording::session::KeyboardControlAction::keepalive: return ControlAction::keepalive;
    }
    return ControlAction::keepalive;
}

}  // namespace

async::Task<Result<void, error::AppError>> WifiRecordingInput::send_control(
    recording::session::KeyboardControlAction action, time::Duration budget) {
    return send_keyboard_wifi_audio_control(m_input.control(), action_of(action), m_input.session_id(), budget);
}

bool WifiRecordingInput::should_send_stop_control() {
    return should_send_keyboard_stop_control(*m_input.control(), m_input.session_id());
}

void WifiRecordingInput::mark_stop_control_confirmed() {
    mark_keyboard_stop_control_confirmed(*m_input.control(), m_input.session_id());
}

void WifiRecordingInput::spawn_stop_cleanup(std::string_view reason) {
    spawn_keyboard_wifi_stop_cleanup(m_input.control(), m_input.session_id(), reason);
}

WifiRecordingInput::~WifiRecordingInput() {
    if (m_keepalive.valid()) m_keepalive.abort();
}

void WifiRecordingInput::spawn_keepalive() {
    if (m_keepalive.valid()) m_keepalive.abort();
    m_keepalive = spawn_keyboard_wifi_keepalive(m_input.control(), m_input.session_id(), m_executor);
}

async::Task<void> WifiRecordingInput::end_keepalive() {
    // std::exchange leaves the member empty, so a later spawn or the destructor finds no valid
    // handle to abort.
    auto ended = end_keyboard_wifi_keepalive(std::exchange(m_keepalive, {}), m_input.session_id());
    co_await std::move(ended);
}

std::unique_ptr<recording::session::KeyboardWifi> make_wifi_recording_input(KeyboardAudioInput input,
                                                                           async::BoxedExecutor executor) {
    return std::make_unique<WifiRecordingInput>(std::move(input), std::move(executor));
}

}  // namespace vk::ai_keyboard_audio
