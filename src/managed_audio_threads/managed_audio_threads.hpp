#pragma once
// The registry of audio worker threads: it admits a thread only while fewer
// than its slot limit are registered, starts it under its name, and keeps it
// with its session id and a cancel hook until a reap joins it. Copies share
// one registry.
//
//   ManagedAudioThreads workers{2};
//   workers.reap_finished();
//   auto r = workers.spawn(id, "computer-audio-7", [flag] { flag->store(true); }, [] { ... });
//   workers.cancel(id);          // calls that session's hooks
//
// Cancel hooks are called with the registry's mutex held: they must not block
// and must not call back into the registry.

#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/thread/thread.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::managed_audio_threads {

// Every registry thread asks for this stack.
inline constexpr std::size_t AUDIO_WORKER_STACK_BYTES = 2 * 1024 * 1024;

namespace text {
inline constexpr std::string_view POISONED = "Audio worker registry poisoned";
inline constexpr std::string_view BUSY = "Audio resource still busy: {} worker slots occupied";
inline constexpr std::string_view SPAWN_FAILED = "Unable to spawn audio worker: {}";
inline constexpr std::string_view UNNAMED = "audio-worker";
}  // namespace text

using CancelHook = std::function<void()>;
using WorkerBody = std::move_only_function<void()>;

// How a registered thread's body ended, as the thread itself records it.
struct WorkerEnd {
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
};

struct AudioWorker {
    thread::Thread thread;
    CancelHook cancel;
    std::uint64_t session_id = 0;
    std::shared_ptr<WorkerEnd> end;
};

class ManagedAudioThreads {
public:
    explicit ManagedAudioThreads(std::size_t slot_limit);

    // Starts `body` on a thread named `name` and registers it; the text of the
    // refusal instead (poisoned registry, every slot occupied, the system
    // refusing the thread), with neither the hook nor the body run.
    [[nodiscard]] Result<void, std::string> spawn(std::uint64_t session_id, std::string name, CancelHook cancel,
                                                  WorkerBody body) const;
    // Joins and removes every registered thread whose body has ended (the
    // joins happen outside the registry's mutex).
    void reap_finished() const;
    // True while a registered thread's body has not ended, and when the
    // registry is poisoned.
    [[nodiscard]] bool has_live_workers() const;
    // Calls the hooks of every entry, or of those of `session_id`, in list order.
    void cancel(std::optional<std::uint64_t> session_id = std::nullopt) const;

    [[nodiscard]] std::size_t slot_limit() const { return m_shared->slot_limit; }
    // The list itself, for whoever must inspect or poison it (tests).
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
