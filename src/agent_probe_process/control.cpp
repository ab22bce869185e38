/*
 * Creates a run's cancel flag over a watch channel that starts false, and gives the check a step
 * makes before waiting; cancellation is reported ahead of the deadline.
 */
#include "agent_probe_process/control.hpp"

namespace vk::agent_probe_process {

std::pair<CancelFlag, async::WatchReceiver<bool>> CancelFlag::create() {
    auto [sender, receiver] = async::watch(false);
    return {CancelFlag(std::move(sender)), std::move(receiver)};
}

void CancelFlag::raise() {
    // Raising with no receiver left does nothing.
    if (m_sender.receiver_count() == 0) return;
    m_sender.send(true);
}

Result<void, std::string> Control::check() const {
    if (m_cancel.borrow()) return std::unexpected(std::string(CANCELLED));
    // With a 3 s deadline, 2.75 s in the difference is exactly 250 ms, which already counts as
    // timed out.
    if (m_deadline - m_clock->now() <= STEP_MARGIN) return std::unexpected(std::string(TIMED_OUT));
    return {};
}

}  // namespace vk::agent_probe_process
