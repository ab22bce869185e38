#include "base/log/log.hpp"
#include "permissions/permissions.hpp"
#include "platform/audio_devices.hpp"
#include "platform/platform.hpp"

namespace vk::permissions {

std::string_view check_microphone() {
    using platform::MicrophoneAuthorization;
    const auto authorization = platform::audio_devices().microphone_authorization();
    if (authorization == MicrophoneAuthorization::unavailable) {
        // Without the capture-device class nothing can be asked; capture itself
        // will tell whether the microphone opens.
        VK_LOG_WARN("🎤 AVFoundation 麦克风权限接口不可用，按 granted 处理");
        return MICROPHONE_GRANTED;
    }
    // The system's own status numbers.
    int code = 0;
    switch (authorization) {
        case MicrophoneAuthorization::not_determined: code = 0; break;
        case MicrophoneAuthorization::restricted: code = 1; break;
        case MicrophoneAuthorization::denied: code = 2; break;
        case MicrophoneAuthorization::authorized: code = 3; break;
        case MicrophoneAuthorization::unavailable: break;
    }
    VK_LOG_DEBUG("🎤 麦克风权限状态码: {} (0=未请求, 1=受限, 2=拒绝, 3=已授权)", code);
    if (code == 0) return MICROPHONE_NOT_DETERMINED;
    if (code == 3) return MICROPHONE_GRANTED;
    return MICROPHONE_DENIED;
}

}  // namespace vk::permissions
