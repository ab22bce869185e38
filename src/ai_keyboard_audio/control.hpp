#pragma once
// The keyboard audio's part of the shared application state: the keyboard
// Wi-Fi audio runtime under a mutex, and a separate lifecycle lock for starting
// and stopping its listener. Reached through sync::Shared<KeyboardAudioControl>.

#include "audio/audio_chunk.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "error/app_error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vk::async {
template <class T>
class BoundedSender;
}  // namespace vk::async

namespace vk::ai_keyboard_audio {

inline constexpr std::string_view RUNTIME_LOCK_POISONED = "键盘麦克风测试状态锁已损坏";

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
    // The keyboard microphone test is running.
    bool confirmation_active = false;
    // The sending end of the attached recording stream's chunk queue (set
    // while a recording's keyboard audio is attached to the listener).
    std::shared_ptr<async::BoundedSender<audio::AudioChunk>> chunk_sender;
};

struct KeyboardAudioControl {
    sync::Mutex<KeyboardAudioRuntime> runtime;
    sync::Mutex<> lifecycle_lock;

    // The runtime's guard; a poisoned lock is Internal RUNTIME_LOCK_POISONED.
    [[nodiscard]] Result<sync::Mutex<KeyboardAudioRuntime>::Guard, error::AppError> lock();
    // True while the microphone test runs or a recording stream is attached:
    // an application or firmware update holds back then. No side effect.
    [[nodiscard]] Result<bool, error::AppError> blocks_app_update();
};

}  // namespace vk::ai_keyboard_audio
