#pragma once
// The one speaker-asset operation record the pages see; the shared application
// state keeps it under a mutex, created with its default value.

#include <cstdint>

namespace vk::speaker_assets_operation {

enum class SpeakerAssetsOperationPhase : std::uint8_t { idle, running, succeeded, failed };

struct SpeakerAssetsOperationState {
    std::uint64_t revision = 0;
    SpeakerAssetsOperationPhase phase = SpeakerAssetsOperationPhase::idle;
};

}  // namespace vk::speaker_assets_operation
