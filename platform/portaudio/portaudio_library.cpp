#include "platform/portaudio/portaudio_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::platform::portaudio {
namespace {

Result<std::unique_ptr<PortAudio>, std::string> load() {
    return dynlib::load_table<PortAudio>(PORTAUDIO_SONAME, [](dynlib::Binder& bind, PortAudio& p) {
        bind(p.Pa_Initialize, "Pa_Initialize");
        bind(p.Pa_Terminate, "Pa_Terminate");
        bind(p.Pa_GetErrorText, "Pa_GetErrorText");
        bind(p.Pa_GetDeviceCount, "Pa_GetDeviceCount");
        bind(p.Pa_GetDefaultInputDevice, "Pa_GetDefaultInputDevice");
        bind(p.Pa_GetDeviceInfo, "Pa_GetDeviceInfo");
        bind(p.Pa_GetHostApiInfo, "Pa_GetHostApiInfo");
        bind(p.Pa_OpenStream, "Pa_OpenStream");
        bind(p.Pa_StartStream, "Pa_StartStream");
        bind(p.Pa_StopStream, "Pa_StopStream");
        bind(p.Pa_CloseStream, "Pa_CloseStream");
    });
}

}  // namespace

Result<const PortAudio*, std::string> open_portaudio() {
    static dynlib::Loaded<PortAudio> portaudio(&load);
    return portaudio.get();
}

}  // namespace vk::platform::portaudio
