#pragma once
// PortAudio, reached only through here: opened by soname when the PortAudio
// back end is chosen, not linked into the program, so that a start maps
// neither it nor the sound server libraries it brings.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <portaudio.h>

#include <string>

namespace vk::platform::portaudio {

inline constexpr const char* PORTAUDIO_SONAME = "libportaudio.so.2";

#define VK_PORTAUDIO_FUNCTIONS(X) \
    X(Pa_Initialize)              \
    X(Pa_Terminate)               \
    X(Pa_GetErrorText)            \
    X(Pa_GetDeviceCount)          \
    X(Pa_GetDefaultInputDevice)   \
    X(Pa_GetDeviceInfo)           \
    X(Pa_GetHostApiInfo)          \
    X(Pa_OpenStream)              \
    X(Pa_StartStream)             \
    X(Pa_StopStream)              \
    X(Pa_CloseStream)

struct PortAudio {
    VK_PORTAUDIO_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const PortAudio*, std::string> open_portaudio();

}  // namespace vk::platform::portaudio
