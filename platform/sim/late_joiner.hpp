#pragma once
// Joins the threads of simulated objects that were let go on their own thread:
// such a thread cannot join itself, so it hands the owner of its thread here
// and runs to its end; the joiner's owner (a part of the simulated world)
// joins them all when it goes (close()). Nothing is ever detached.

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vk::platform::sim {

class LateJoiner {
public:
    LateJoiner() = default;
    ~LateJoiner() { close(); }
    LateJoiner(const LateJoiner&) = delete;
    LateJoiner& operator=(const LateJoiner&) = delete;

    // A thread that is ending (it was told to stop), joined by close().
    void adopt(std::thread thread) {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(std::move(thread));
    }
    // The owner of such a thread (its destruction joins it). False once
    // closed: the owner is handed back.
    [[nodiscard]] bool adopt(std::shared_ptr<void>& owner) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_owners.push_back(std::move(owner));
        return true;
    }

    // Joins what was adopted; adopts no owner from then on. Never from one
    // of the adopted threads.
    void close() {
        std::vector<std::thread> threads;
        std::vector<std::shared_ptr<void>> owners;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            threads.swap(m_threads);
            owners.swap(m_owners);
        }
        for (auto& t : threads) t.join();
        owners.clear();
    }

private:
    std::mutex m_mutex;
    bool m_closed = false;
    std::vector<std::thread> m_threads;
    std::vector<std::shared_ptr<void>> m_owners;
};

}  // namespace vk::platform::sim
