#pragma once
// libopus, reached only through here: opened by soname when the first
// decoder of the keyboard's Bluetooth audio is made, not linked into the
// program.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <opus/opus.h>

#include <string>

namespace vk::ai_keyboard_audio::ble {

inline constexpr const char* OPUS_SONAME = "libopus.so.0";

#define VK_OPUS_FUNCTIONS(X) \
    X(opus_decoder_create)   \
    X(opus_decoder_destroy)  \
    X(opus_decode)           \
    X(opus_strerror)

struct Opus {
    VK_OPUS_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Opus*, std::string> open_opus();

}  // namespace vk::ai_keyboard_audio::ble
