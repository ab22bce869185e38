/*
 * Runs relay_service for nodes scheduled from any thread on one process-wide thread. The thread is
 * created by the first relay_start(), which must come before any relay_schedule(). Nodes go on a
 * lock-free stack, and a byte written to a pipe wakes the thread, which takes the whole stack at
 * once.
 */
#include "base/async/detail/relay.hpp"

#include "base/thread/thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vk::async::detail {

class Relay {
public:
    Relay() {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        m_read = fds[0];
        m_write = fds[1];
        ::fcntl(m_write, F_SETFL, ::fcntl(m_write, F_GETFL) | O_NONBLOCK);
        ::fcntl(m_read, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_write, F_SETFD, FD_CLOEXEC);
        auto thread = thread::Thread::spawn("async-relay", {}, [this] { run(); });
        if (!thread) std::abort();
        m_thread = std::move(*thread);
    }

    void push(RelayNode& node) noexcept {
        RelayNode* head = m_head.load(std::memory_order_relaxed);
        do {
            node.m_relay_next = head;
        } while (!m_head.compare_exchange_weak(head, &node, std::memory_order_release, std::memory_order_relaxed));
        const char byte = 1;
        // A full pipe means the relay has wake-ups pending already.
        [[maybe_unused]] auto n = ::write(m_write, &byte, 1);
    }

private:
    void run() {
        char buf[64];
        while (true) {
            // Blocks for at least one byte and drains up to 64 at once; one pass over the stack
            // serves every push behind those bytes.
            auto n = ::read(m_read, buf, sizeof buf);
            if (n < 0 && errno != EINTR) return;
            RelayNode* list = m_head.exchange(nullptr, std::memory_order_acquire);
            // Pushed last-first; serve in arrival order.
            RelayNode* ordered = nullptr;
            while (list) {
                RelayNode* next = list->m_relay_next;
                list->m_relay_next = ordered;
                ordered = list;
                list = next;
            }
            while (ordered) {
                RelayNode* node = ordered;
                ordered = node->m_relay_next;
                // keep holds the node alive through relay_service. queued is cleared first, so a
                // schedule made during the service queues the node again.
                auto keep = std::move(node->m_relay_keep);
                node->m_relay_queued.store(false, std::memory_order_release);
                node->relay_service();
            }
        }
    }

    int m_read = -1;
    int m_write = -1;
    std::atomic<RelayNode*> m_head{nullptr};
    thread::Thread m_thread;  // never joined: the relay lives for the whole process
};

namespace {
std::once_flag g_once;
Relay* g_relay = nullptr;  // lives for the whole process
}  // namespace

void relay_start() {
    std::call_once(g_once, [] { g_relay = new Relay(); });
}

void relay_schedule(RelayNode& node, std::shared_ptr<RelayNode> keep) noexcept {
    // Already queued: the pending service covers this call too, and keep is dropped.
    if (node.m_relay_queued.exchange(true, std::memory_order_acq_rel)) return;
    node.m_relay_keep = std::move(keep);
    g_relay->push(node);
}

}  // namespace vk::async::detail
