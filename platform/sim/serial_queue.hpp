#pragma once
// A serial dispatch queue: one named thread that runs the queued work items
// one at a time, in the order they were queued.

#include "platform/bluetooth.hpp"

#include <memory>
#include <string>

namespace vk::platform::sim {

class LateJoiner;

class SerialQueue final : public bt::DispatchQueue {
public:
    // nullptr when the thread cannot be started. `joiner` takes the thread
    // when the queue is let go inside one of its own items.
    [[nodiscard]] static std::shared_ptr<SerialQueue> create(std::string label, std::shared_ptr<LateJoiner> joiner);
    // Runs what is queued, then ends the thread.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async_f(void* context, void (*function)(void*)) override;
    [[nodiscard]] std::string label() const override { return m_label; }

    struct Worker;

private:
    SerialQueue(std::string label, std::unique_ptr<Worker> worker, std::shared_ptr<LateJoiner> joiner);
    std::string m_label;
    std::unique_ptr<Worker> m_worker;
    std::shared_ptr<LateJoiner> m_joiner;
};

}  // namespace vk::platform::sim
