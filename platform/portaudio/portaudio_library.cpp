/*
 * Loads the PortAudio shared library's function table on first use and hands every caller that
 * same table, or the same load error.
 */
#include "platform/portaudio/portaudio_library.hpp"

#include <memory>

namespace vk::platform::portaudio {
namespace {

Result<std::unique_ptr<PortAudio>, std::string> load() {
    return dynlib::load_table<PortAudio>(PORTAUDIO_SONAME, VK_DYNLIB_BIND_ALL(VK_PORTAUDIO_FUNCTIONS));
}

}  // namespace

Result<const PortAudio*, std::string> open_portaudio() {
    static dynlib::Loaded<PortAudio> portaudio(&load);
    return portaudio.get();
}

}  // namespace vk::platform::portaudio
