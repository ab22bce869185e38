#pragma once
// Wake-ups from threads outside the runtime (above all the real-time audio
// callback) must not allocate or take a lock a runtime thread may hold. Such
// a thread queues a node here with atomics only and pokes a pipe; the relay
// thread then does the locking and posting on its behalf.

#include <atomic>
#include <memory>

namespace vk::async::detail {

class RelayNode {
public:
    virtual ~RelayNode() = default;
    // Runs on the relay thread.
    virtual void relay_service() noexcept = 0;

private:
    friend class Relay;
    friend void relay_schedule(RelayNode& node, std::shared_ptr<RelayNode> keep) noexcept;
    std::atomic<bool> m_relay_queued{false};
    RelayNode* m_relay_next = nullptr;
    std::shared_ptr<RelayNode> m_relay_keep;
};

// Starts the relay thread if it is not running. Call where allocating is fine
// (creating a channel), never from a real-time thread.
void relay_start();
// Queues `node` for one relay_service() call (coalesced while queued).
// `keep` holds the node alive until then. No allocation, no lock.
void relay_schedule(RelayNode& node, std::shared_ptr<RelayNode> keep) noexcept;

}  // namespace vk::async::detail
