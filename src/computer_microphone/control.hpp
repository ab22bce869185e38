#pragma once
// The computer microphone's part of the shared application state: who owns
// the microphone and the running test under one mutex, the test-preparation
// generation, the active test's id, and the microphone's own audio worker
// registry (2 slots). Copies share the control.

#include "base/sync/mutex.hpp"
#include "managed_audio_threads/managed_audio_threads.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vk::computer_microphone {

inline constexpr std::size_t COMPUTER_MICROPHONE_WORKER_SLOTS = 2;

struct ComputerMicrophoneState {
    // The recording session holding the microphone, if any.
    std::optional<std::uint64_t> owner_session_id;
    // The running microphone test's session id, if any.
    std::optional<std::uint64_t> test_session_id;
};

struct ComputerMicrophoneControl {
    std::shared_ptr<sync::Mutex<ComputerMicrophoneState>> state =
        std::make_shared<sync::Mutex<ComputerMicrophoneState>>();
    std::shared_ptr<std::atomic<std::uint64_t>> test_preparation_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // 0 while no test runs.
    std::shared_ptr<std::atomic<std::uint64_t>> active_test_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    managed_audio_threads::ManagedAudioThreads workers{COMPUTER_MICROPHONE_WORKER_SLOTS};
};

}  // namespace vk::computer_microphone
