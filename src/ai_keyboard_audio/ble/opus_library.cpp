/*
 * Loads libopus by soname at runtime and binds its four decoder functions into an Opus table; a
 * function-local static shares the loaded table with all callers.
 */
#include "ai_keyboard_audio/ble/opus_library.hpp"

#include <memory>

namespace vk::ai_keyboard_audio::ble {
namespace {

Result<std::unique_ptr<Opus>, std::string> load() {
    return dynlib::load_table<Opus>(OPUS_SONAME, VK_DYNLIB_BIND_ALL(VK_OPUS_FUNCTIONS));
}

}  // namespace

Result<const Opus*, std::string> open_opus() {
    static dynlib::Loaded<Opus> opus(&load);
    return opus.get();
}

}  // namespace vk::ai_keyboard_audio::ble
