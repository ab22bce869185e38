#include "ai_keyboard_audio/ble/opus_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::ai_keyboard_audio::ble {
namespace {

Result<std::unique_ptr<Opus>, std::string> load() {
    return dynlib::load_table<Opus>(OPUS_SONAME, [](dynlib::Binder& bind, Opus& o) {
        bind(o.opus_decoder_create, "opus_decoder_create");
        bind(o.opus_decoder_destroy, "opus_decoder_destroy");
        bind(o.opus_decode, "opus_decode");
        bind(o.opus_strerror, "opus_strerror");
    });
}

}  // namespace

Result<const Opus*, std::string> open_opus() {
    static dynlib::Loaded<Opus> opus(&load);
    return opus.get();
}

}  // namespace vk::ai_keyboard_audio::ble
