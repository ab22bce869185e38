/*
 * Implements the instance generation: a process-wide atomic counter hands out tokens starting at
 * 1, and each lifecycle guards its token and its published service set with one transition mutex.
 * As a result, a token read, an invalidation and a commit never interleave.
 */
#include "tidewire/src/corebluetooth/peripheral_lifecycle.hpp"

namespace tidewire::corebluetooth {

namespace {
std::atomic<std::uint64_t> NEXT_LIFECYCLE_TOKEN{1};
}  // namespace

std::uint64_t next_lifecycle_token() { return NEXT_LIFECYCLE_TOKEN.fetch_add(1); }

std::uint64_t PeripheralLifecycle::token() const {
    std::lock_guard lock(m_transition);
    return m_token.load(std::memory_order_acquire);
}

void PeripheralLifecycle::invalidate() {
    std::lock_guard lock(m_transition);
    {
        std::lock_guard services(m_services_mutex);
        m_services.clear();
    }
    // commit_services compares tokens under the same transition lock, so a commit that began under
    // the old token fails once this store is done.
    m_token.store(next_lifecycle_token(), std::memory_order_release);
}

std::set<api::Service> PeripheralLifecycle::services() const {
    std::lock_guard lock(m_transition);
    std::lock_guard services(m_services_mutex);
    return m_services;
}

bool PeripheralLifecycle::commit_services(std::uint64_t token, std::set<api::Service> services,
                                          const std::function<void()>& committed) {
    std::lock_guard lock(m_transition);
    if (m_token.load(std::memory_order_acquire) != token) return false;
    {
        std::lock_guard guard(m_services_mutex);
        m_services = std::move(services);
    }
    committed();
    return true;
}

}  // namespace tidewire::corebluetooth
