#include "ai_keyboard_audio/control.hpp"

namespace vk::ai_keyboard_audio {

Result<sync::Mutex<KeyboardAudioRuntime>::Guard, error::AppError> KeyboardAudioControl::lock() {
    auto guard = runtime.lock();
    if (!guard) return std::unexpected(error::AppError::internal(std::string(RUNTIME_LOCK_POISONED)));
    return std::move(*guard);
}

Result<bool, error::AppError> KeyboardAudioControl::blocks_app_update() {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    return (*guard)->confirmation_active || (*guard)->chunk_sender != nullptr;
}

}  // namespace vk::ai_keyboard_audio
