#pragma once
// Audio input devices through PortAudio, for trying the program with real
// (or ALSA-defined) capture devices. A device's UID is its host API's name, a
// colon and the device's name; its default configuration is the default rate,
// at most two channels, 32-bit float. The microphone is always authorised.

#include "base/result.hpp"
#include "platform/audio_devices.hpp"

#include <memory>
#include <string>

namespace vk::platform::portaudio {

// Initialises PortAudio for the life of the returned object (and of every
// device and stream taken from it).
[[nodiscard]] Result<std::unique_ptr<AudioDevices>, std::string> make_audio_devices();

}  // namespace vk::platform::portaudio
