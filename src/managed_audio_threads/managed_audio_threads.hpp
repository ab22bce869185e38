#pragma once
// The registry of audio worker threads: each registered worker with its
// session id, its thread, a finished flag and a cancel hook, and the number of
// slots there are. Copies share one registry.

#include "base/sync/mutex.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vk::managed_audio_threads {

struct AudioWorker {
    std::uint64_t session_id = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> cancel;
};

class ManagedAudioThreads {
public:
    explicit ManagedAudioThreads(std::size_t slot_limit) : m_shared(std::make_shared<Shared>(slot_limit)) {}

    [[nodiscard]] std::size_t slot_limit() const { return m_shared->slot_limit; }
    [[nodiscard]] sync::Mutex<std::vector<AudioWorker>>& workers() const { return m_shared->workers; }

private:
    struct Shared {
        explicit Shared(std::size_t limit) : slot_limit(limit) {}
        const std::size_t slot_limit;
        sync::Mutex<std::vector<AudioWorker>> workers;
    };
    std::shared_ptr<Shared> m_shared;
};

}  // namespace vk::managed_audio_threads
