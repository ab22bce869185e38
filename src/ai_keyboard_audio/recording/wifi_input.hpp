#pragma once
// The keyboard's Wi-Fi microphone behind the recording's source interface:
// its control commands, the stop bookkeeping, the keepalive and the clean-up
// are the keyboard audio link's own. Dropping it detaches the input ("drop")
// and releases the keyboard microphone.

#include "ai_keyboard_audio/audio_input.hpp"
#include "recording/session/audio_input.hpp"

#include <memory>

namespace vk::ai_keyboard_audio {

class WifiRecordingInput final : public recording::session::KeyboardWifi {
public:
    // The keepalive runs on `executor`, the shared runtime when none is given.
    explicit WifiRecordingInput(KeyboardAudioInput input, async::BoxedExecutor executor = {})
        : m_input(std::move(input)), m_executor(std::move(executor)) {}
    ~WifiRecordingInput() override;
    WifiRecordingInput(const WifiRecordingInput&) = delete;
    WifiRecordingInput& operator=(const WifiRecordingInput&) = delete;

    [[nodiscard]] std::uint64_t session_id() const override { return m_input.session_id(); }
    void detach(std::string_view reason) override { m_input.detach(reason); }
    [[nodiscard]] async::Task<Result<void, error::AppError>> send_control(recording::session::KeyboardControlAction action,
                                                                         time::Duration budget) override;
    [[nodiscard]] bool should_send_stop_control() override;
    void mark_stop_control_confirmed() override;
    void spawn_stop_cleanup(std::string_view reason) override;
    void spawn_keepalive() override;
    [[nodiscard]] async::Task<void> end_keepalive() override;

private:
    KeyboardAudioInput m_input;
    async::BoxedExecutor m_executor;
    async::JoinHandle<void> m_keepalive;
};

[[nodiscard]] std::unique_ptr<recording::session::KeyboardWifi> make_wifi_recording_input(
    KeyboardAudioInput input, async::BoxedExecutor executor = {});

}  // namespace vk::ai_keyboard_audio
