#include "platform/sim/serial_queue.hpp"

#include "platform/sim/late_joiner.hpp"

#include "base/async/serial_worker.hpp"

#include <utility>

namespace vk::platform::sim {
namespace {

struct Item {
    void* context;
    void (*function)(void*);
};

// The queue whose thread is running right now, if any.
thread_local const SerialQueue::Worker* t_running = nullptr;

}  // namespace

struct SerialQueue::Worker {
    std::optional<async::SerialWorker<Item>> worker;
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, std::shared_ptr<LateJoiner> joiner) {
    auto holder = std::make_unique<Worker>();
    const Worker* self = holder.get();
    auto worker = async::SerialWorker<Item>::start({.name = label, .capacity = std::nullopt}, [self](Item item) {
        t_running = self;
        item.function(item.context);
    });
    if (!worker) return nullptr;
    holder->worker.emplace(std::move(*worker));
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), std::move(holder), std::move(joiner)));
}

SerialQueue::SerialQueue(std::string label, std::unique_ptr<Worker> worker, std::shared_ptr<LateJoiner> joiner)
    : m_label(std::move(label)), m_worker(std::move(worker)), m_joiner(std::move(joiner)) {}

SerialQueue::~SerialQueue() {
    if (t_running == m_worker.get()) {
        // The last holder let go inside one of the queue's own items: the
        // thread cannot join itself, so it works off the rest and ends, and
        // the joiner joins it when the simulation goes.
        m_worker->worker->stop();
        std::shared_ptr<void> owner(std::move(m_worker));
        if (!m_joiner->adopt(owner)) {
            // The simulation is gone already and nobody is left to join the
            // stopped thread: it ends by itself, its owner kept to the end of
            // the process rather than joined here.
            new std::shared_ptr<void>(std::move(owner));
        }
    }
}

void SerialQueue::async_f(void* context, void (*function)(void*)) {
    (void)m_worker->worker->try_send(Item{context, function});
}

}  // namespace vk::platform::sim
