#include "base/fs/fault.hpp"

#include <cerrno>

namespace vk::fs::fault {

namespace {
thread_local ScopedPlan* ACTIVE_PLAN = nullptr;
}  // namespace

ScopedPlan::ScopedPlan(std::size_t after_steps, Action action, std::string procedure)
    : m_after(after_steps), m_action(action), m_procedure(std::move(procedure)), m_previous(ACTIVE_PLAN) {
    ACTIVE_PLAN = this;
}

ScopedPlan::~ScopedPlan() { ACTIVE_PLAN = m_previous; }

Result<void> checkpoint(std::string_view procedure, std::string_view step) {
    ScopedPlan* plan = ACTIVE_PLAN;
    if (plan == nullptr || plan->m_fired) return {};
    if (!plan->m_procedure.empty() && plan->m_procedure != procedure) return {};
    const std::size_t completed = plan->m_seen.size();
    plan->m_seen.push_back(std::string(procedure) + "/" + std::string(step));
    if (completed < plan->m_after) return {};
    plan->m_fired = true;
    if (plan->m_action == Action::crash) {
        return std::unexpected(Error::make(ErrorKind::crashed, "injected crash after " + std::string(step), step));
    }
    Error e = Error::make(ErrorKind::other, "injected failure after " + std::string(step), step);
    e.os_error = EIO;
    return std::unexpected(std::move(e));
}

}  // namespace vk::fs::fault
