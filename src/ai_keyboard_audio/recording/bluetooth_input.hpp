#pragma once
// The keyboard's Bluetooth microphone behind the recording's source
// interface: the request watch and the completion of the stream's worker.
// Dropping it asks the worker to abort while it is still told to continue.

#include "ai_keyboard_audio/ble/stream.hpp"
#include "recording/session/audio_input.hpp"

#include <memory>

namespace vk::ai_keyboard_audio {

class BluetoothRecordingInput final : public recording::session::KeyboardBluetooth {
public:
    explicit BluetoothRecordingInput(ble::BleAudioRecordingInput input) : m_input(std::move(input)) {}

    [[nodiscard]] std::uint64_t session_id() const override { return m_input.session_id(); }
    bool request_if_continuing(recording::session::BluetoothRecordingRequest next) override;
    [[nodiscard]] async::Task<Result<std::vector<float>, std::string>> completion() override {
        return m_input.completion();
    }
    [[nodiscard]] ble::BleAudioRecordingInput& input() { return m_input; }

private:
    ble::BleAudioRecordingInput m_input;
};

[[nodiscard]] std::unique_ptr<recording::session::KeyboardBluetooth> make_bluetooth_recording_input(
    ble::BleAudioRecordingInput input);

}  // namespace vk::ai_keyboard_audio
