/*
 * Keeps the one process-wide fault hook behind a shared mutex: setting it takes the exclusive
 * lock, while reporting takes the shared one, so several threads can report at once. Without a
 * hook, a fault is logged.
 */
#include "base/fault/fault.hpp"

#include "base/log/log.hpp"

#include <shared_mutex>

namespace vk::fault {

namespace {

std::shared_mutex g_hook_mutex;
FaultHook g_hook;

}  // namespace

void set_fault_hook(FaultHook hook) {
    std::unique_lock lock(g_hook_mutex);
    g_hook = std::move(hook);
}

std::string describe_exception(const std::exception_ptr& e) {
    if (!e) return "no exception";
    try {
        // Rethrowing is the only way to reach the stored exception and read its message.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "non-standard exception";
    }
}

void report_fault(std::string_view origin, std::exception_ptr e) noexcept {
    try {
        Fault fault{origin, describe_exception(e), e};
        // The shared lock is held while the hook runs, so set_fault_hook waits until running hooks
        // return.
        std::shared_lock lock(g_hook_mutex);
        if (g_hook) {
            g_hook(fault);
        } else {
            VK_LOG_ERROR("fault origin={} what={}", fault.origin, fault.what);
        }
    } catch (...) {
        // A fault while reporting a fault has nowhere left to go.
    }
}

}  // namespace vk::fault
