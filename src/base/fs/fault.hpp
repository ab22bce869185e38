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
// A plan counts the checkpoints of its own thread; one made for every thread
// also counts those of procedures that run on workers (the blocking pool).
//
// Without a plan a checkpoint costs one thread-local and one atomic read.

#include "base/fs/error.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vk::fs::fault {

enum class Action { fail, crash };
enum class Scope { this_thread, every_thread };

class ScopedPlan {
public:
    // Fires at the checkpoint that follows the first `after_steps` completed
    // steps (0: at the first checkpoint). With a `procedure` name only that
    // procedure's checkpoints count.
    // A thread's own plan comes before one for every thread.
    ScopedPlan(std::size_t after_steps, Action action, std::string procedure = {}, Scope scope = Scope::this_thread);
    ~ScopedPlan();
    ScopedPlan(const ScopedPlan&) = delete;
    ScopedPlan& operator=(const ScopedPlan&) = delete;

    [[nodiscard]] bool fired() const;
    // "procedure/step" of every counted checkpoint, in order.
    [[nodiscard]] std::vector<std::string> seen() const;

private:
    friend Result<void> checkpoint(std::string_view procedure, std::string_view step);
    std::size_t m_after;
    Action m_action;
    std::string m_procedure;
    Scope m_scope;
    mutable std::mutex m_mutex;
    bool m_fired = false;
    std::vector<std::string> m_seen;
    ScopedPlan* m_previous;
};

// Marks the end of `step` of `procedure`. `step` must be a literal (the error
// keeps a view of it).
Result<void> checkpoint(std::string_view procedure, std::string_view step);

[[nodiscard]] inline bool is_crash(const Error& e) { return e.kind == ErrorKind::crashed; }

}  // namespace vk::fs::fault
