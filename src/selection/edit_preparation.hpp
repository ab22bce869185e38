#pragma once
// The cancellation flag of one edit-source preparation (reading the selected
// text before an edit session starts), shared between the preparation and the
// stop that may cancel it.

#include <atomic>

namespace vk::selection {

class EditPreparationCancellation {
public:
    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    [[nodiscard]] bool is_cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_cancelled{false};
};

}  // namespace vk::selection
