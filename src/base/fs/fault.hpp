#pragma once
// The fault-injection seam of multi-step file procedures. A procedure calls
// checkpoint() after each step it completes; a test installs a ScopedPlan on
// its thread to make the procedure fail, or "crash", after step k.
//
//   fail:  the checkpoint returns an ordinary error; the procedure runs its
//          normal failure handling (removing its temporary file, ...).
//   crash: the checkpoint returns an error of kind `crashed`; the procedure
//          returns at once without any cleanup, leaving the files as a process
//          killed at that point would.
//
// Without a plan a checkpoint costs one thread-local read.

#include "base/fs/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vk::fs::fault {

enum class Action { fail, crash };

class ScopedPlan {
public:
    // Fires at the checkpoint that follows the first `after_steps` completed
    // steps (0: at the first checkpoint). With a `procedure` name only that
    // procedure's checkpoints count.
    ScopedPlan(std::size_t after_steps, Action action, std::string procedure = {});
    ~ScopedPlan();
    ScopedPlan(const ScopedPlan&) = delete;
    ScopedPlan& operator=(const ScopedPlan&) = delete;

    [[nodiscard]] bool fired() const { return m_fired; }
    // "procedure/step" of every counted checkpoint, in order.
    [[nodiscard]] const std::vector<std::string>& seen() const { return m_seen; }

private:
    friend Result<void> checkpoint(std::string_view procedure, std::string_view step);
    std::size_t m_after;
    Action m_action;
    std::string m_procedure;
    bool m_fired = false;
    std::vector<std::string> m_seen;
    ScopedPlan* m_previous;
};

// Marks the end of `step` of `procedure`. `step` must be a literal (the error
// keeps a view of it).
Result<void> checkpoint(std::string_view procedure, std::string_view step);

[[nodiscard]] inline bool is_crash(const Error& e) { return e.kind == ErrorKind::crashed; }

}  // namespace vk::fs::fault
