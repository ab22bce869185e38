#pragma once
// The one speaker-asset operation record the pages see, and its part of the
// shared application state (reached through sync::Shared<SpeakerAssetsOperationPart>),
// created with its default value.

#include "base/sync/mutex.hpp"

#include <cstdint>

namespace vk::speaker_assets_operation {

enum class SpeakerAssetsOperationPhase : std::uint8_t { idle, running, succeeded, failed };

struct SpeakerAssetsOperationState {
    std::uint64_t revision = 0;
    SpeakerAssetsOperationPhase phase = SpeakerAssetsOperationPhase::idle;
};

struct SpeakerAssetsOperationPart {
    sync::Mutex<SpeakerAssetsOperationState> state;
};

}  // namespace vk::speaker_assets_operation
