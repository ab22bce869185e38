#include "platform/sim/serial_queue.hpp"

#include "base/async/serial_worker.hpp"

#include <thread>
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

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    auto holder = std::make_unique<Worker>();
    const Worker* self = holder.get();
    auto worker = async::SerialWorker<Item>::start({.name = label, .capacity = std::nullopt}, [self](Item item) {
        t_running = self;
        item.function(item.context);
    });
    if (!worker) return nullptr;
    holder->worker.emplace(std::move(*worker));
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), std::move(holder)));
}

SerialQueue::SerialQueue(std::string label, std::unique_ptr<Worker> worker)
    : m_label(std::move(label)), m_worker(std::move(worker)) {}

SerialQueue::~SerialQueue() {
    if (t_running == m_worker.get()) {
        // The last holder let go inside one of the queue's own items: the
        // thread cannot join itself, so another one waits for its end.
        std::thread([worker = std::move(m_worker)] { worker->worker.reset(); }).detach();
    }
}

void SerialQueue::async_f(void* context, void (*function)(void*)) {
    (void)m_worker->worker->try_send(Item{context, function});
}

}  // namespace vk::platform::sim
