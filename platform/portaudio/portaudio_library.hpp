#pragma once
// PortAudio, reached only through here: opened by soname when the PortAudio
// back end is chosen, not linked into the program, so that a start maps
// neither it nor the sound server libraries it brings.

#include "base/result.hpp"

#include <portaudio.h>

#include <string>

namespace vk::platform::portaudio {

inline constexpr const char* PORTAUDIO_SONAME = "libportaudio.so.2";

struct PortAudio {
    decltype(&::Pa_Initialize) Pa_Initialize = nullptr;
    decltype(&::Pa_Terminate) Pa_Terminate = nullptr;
    decltype(&::Pa_GetErrorText) Pa_GetErrorText = nullptr;
    decltype(&::Pa_GetDeviceCount) Pa_GetDeviceCount = nullptr;
    decltype(&::Pa_GetDefaultInputDevice) Pa_GetDefaultInputDevice = nullptr;
    decltype(&::Pa_GetDeviceInfo) Pa_GetDeviceInfo = nullptr;
    decltype(&::Pa_GetHostApiInfo) Pa_GetHostApiInfo = nullptr;
    decltype(&::Pa_OpenStream) Pa_OpenStream = nullptr;
    decltype(&::Pa_StartStream) Pa_StartStream = nullptr;
    decltype(&::Pa_StopStream) Pa_StopStream = nullptr;
    decltype(&::Pa_CloseStream) Pa_CloseStream = nullptr;
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const PortAudio*, std::string> open_portaudio();

}  // namespace vk::platform::portaudio
