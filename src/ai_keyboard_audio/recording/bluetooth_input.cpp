/*
 * Adapts the BLE audio recording input to the session's Bluetooth source. Finish and abort
 * requests pass to the stream as Finish and Abort. The factory boxes an input behind the session
 * interface.
 */
#include "ai_keyboard_audio/recording/bluetooth_input.hpp"

namespace vk::ai_keyboard_audio {

bool BluetoothRecordingInput::request_if_continuing(recording::session::BluetoothRecordingRequest next) {
    using recording::session::BluetoothRecordingRequest;
    switch (next) {
        // Continuing asks nothing of the stream, so the call reports that nothing was requested.
        case BluetoothRecordingRequest::continue_recording: return false;
        case BluetoothRecordingRequest::finish: return m_input.request_if_continuing(ble::RecordingRequest::Finish);
        case BluetoothRecordingRequest::abort: return m_input.request_if_continuing(ble::RecordingRequest::Abort);
    }
    // Reached only for a value outside the three enumerators. It also reports false.
    return false;
}

std::unique_ptr<recording::session::KeyboardBluetooth> make_bluetooth_recording_input(
    ble::BleAudioRecordingInput input) {
    return std::make_unique<BluetoothRecordingInput>(std::move(input));
}

}  // namespace vk::ai_keyboard_audio
