#pragma once
// The keyboard audio's part of the shared application state: the keyboard
// Wi-Fi audio runtime under a mutex, and a separate lifecycle lock for starting
// and stopping its listener. Reached through sync::Shared<KeyboardAudioControl>.

#include "base/sync/mutex.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vk::ai_keyboard_audio {

enum class KeyboardAudioRunState : std::uint8_t { stopped };

// The keyboard Wi-Fi audio runtime: stopped, empty sample buffers, no listener,
// route, key or attached stream.
struct KeyboardAudioRuntime {
    KeyboardAudioRunState state = KeyboardAudioRunState::stopped;
    std::vector<std::int16_t> samples;
    // The speaker link credentials taken from the keyboard record.
    std::optional<std::array<std::uint8_t, 32>> speaker_sync_key;
    std::uint64_t speaker_sync_key_epoch = 0;
    std::uint64_t credential_generation = 0;
};

struct KeyboardAudioControl {
    sync::Mutex<KeyboardAudioRuntime> runtime;
    sync::Mutex<> lifecycle_lock;
};

}  // namespace vk::ai_keyboard_audio
