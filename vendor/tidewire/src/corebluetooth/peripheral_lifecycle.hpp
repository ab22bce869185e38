#pragma once
// One peripheral instance's generation, shared by the worker's record and
// every handle of the instance. The worker gives each installed instance a
// fresh token and, when it retires the instance, a further one that no record
// carries, so requests made under the old token are refused from then on.

#include "tidewire/api.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace tidewire::corebluetooth {

// The next value of the process-wide token counter (from 1; never 0, never reused).
[[nodiscard]] std::uint64_t next_lifecycle_token();

class PeripheralLifecycle {
public:
    explicit PeripheralLifecycle(std::uint64_t token) : m_token(token) {}
    PeripheralLifecycle(const PeripheralLifecycle&) = delete;
    PeripheralLifecycle& operator=(const PeripheralLifecycle&) = delete;

    [[nodiscard]] std::uint64_t token() const;
    // Empties the published services and takes a fresh token.
    void invalidate();
    // The services published for the current token.
    [[nodiscard]] std::set<api::Service> services() const;
    // Publishes `services` when `token` is still the current one, calling
    // `committed` before an invalidation can slip in; false (nothing
    // published, nothing called) for a retired token.
    bool commit_services(std::uint64_t token, std::set<api::Service> services, const std::function<void()>& committed);

private:
    // Token reads, invalidation and service commits are atomic with respect to
    // each other. Lock order: transition, then services.
    mutable std::mutex m_transition;
    std::atomic<std::uint64_t> m_token;
    mutable std::mutex m_services_mutex;
    std::set<api::Service> m_services;
};

}  // namespace tidewire::corebluetooth
