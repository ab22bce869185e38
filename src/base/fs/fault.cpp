/*
 * Plans form two stacks: one per thread and one for every thread. Each constructor saves the
 * current top and installs itself, and its destructor restores the saved top. checkpoint() prefers
 * the thread's plan, skips other procedures' checkpoints, and counts under the plan's mutex. It
 * fires once: with after_steps 2, the first two checkpoints pass and the third, with 2 already
 * completed, fails or crashes. Later checkpoints pass without being recorded.
 */
#include "base/fs/fault.hpp"

#include <atomic>
#include <cerrno>

namespace vk::fs::fault {

namespace {
thread_local ScopedPlan* ACTIVE_PLAN = nullptr;
// EVERY_THREAD_PLAN: the plan for every thread's checkpoints; plans nest, so
// only the test that made one installs or removes it.
std::atomic<ScopedPlan*> EVERY_THREAD_PLAN{nullptr};
}  // namespace

ScopedPlan::ScopedPlan(std::size_t after_steps, Action action, std::string procedure, Scope scope)
    : m_after(after_steps),
      m_action(action),
      m_procedure(std::move(procedure)),
      m_scope(scope),
      m_previous(scope == Scope::this_thread ? ACTIVE_PLAN : EVERY_THREAD_PLAN.load()) {
    if (m_scope == Scope::this_thread) ACTIVE_PLAN = this;
    else EVERY_THREAD_PLAN.store(this);
}

ScopedPlan::~ScopedPlan() {
    if (m_scope == Scope::this_thread) ACTIVE_PLAN = m_previous;
    else EVERY_THREAD_PLAN.store(m_previous);
}

bool ScopedPlan::fired() const {
    std::lock_guard lock(m_mutex);
    return m_fired;
}

std::vector<std::string> ScopedPlan::seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
}

Result<void> checkpoint(std::string_view procedure, std::string_view step) {
    ScopedPlan* plan = ACTIVE_PLAN;
    if (plan == nullptr) plan = EVERY_THREAD_PLAN.load(std::memory_order_acquire);
    if (plan == nullptr) return {};
    // A filtered-out checkpoint is neither counted nor recorded in `seen`.
    if (!plan->m_procedure.empty() && plan->m_procedure != procedure) return {};
    std::lock_guard lock(plan->m_mutex);
    if (plan->m_fired) return {};
    const std::size_t completed = plan->m_seen.size();
    plan->m_seen.push_back(std::string(procedure) + "/" + std::string(step));
    if (completed < plan->m_after) return {};
    plan->m_fired = true;
    if (plan->m_action == Action::crash) {
        return std::unexpected(Error::make(ErrorKind::crashed, "injected crash after " + std::string(step), step));
    }
    // An ordinary failure carries EIO so that callers see an I/O error number, as a real failure
    // would give.
    Error e = Error::make(ErrorKind::other, "injected failure after " + std::string(step), step);
    e.os_error = EIO;
    return std::unexpected(std::move(e));
}

}  // namespace vk::fs::fault
