#pragma once
// The cancellation of one edit-source preparation (freezing the selected text
// before an edit session starts), shared between the preparation and the
// session that may cancel it. The preparation holds the side-effect gate for
// every pasteboard write and Cmd+C and checks the flag after taking it, so a
// cancel() that has returned guarantees that none of them is running or will
// start.

#include "base/sync/mutex.hpp"

#include <atomic>

namespace vk::selection {

class EditPreparationCancellation {
public:
    // Returns once no side effect of the preparation is in progress.
    void cancel() {
        m_cancelled.store(true, std::memory_order_seq_cst);
        // Waiting for the gate is the point; a poisoned gate is waited for all the same.
        (void)m_side_effect_gate.lock(sync::Poison::ignore);
    }
    [[nodiscard]] bool is_cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // For waits that poll the flag themselves (the isolated clipboard read).
    [[nodiscard]] const std::atomic<bool>& cancelled_flag() const { return m_cancelled; }
    [[nodiscard]] sync::Mutex<>& side_effect_gate() { return m_side_effect_gate; }

private:
    sync::Mutex<> m_side_effect_gate;
    std::atomic<bool> m_cancelled{false};
};

}  // namespace vk::selection
