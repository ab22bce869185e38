#pragma once
// Faults: an exception that escapes a task, a blocking job, a main-thread job
// or a thread's body is caught at that entry and handed to one process-wide
// hook. Below the async runtime and the threads so that both report through
// the same hook (vk::async names the same functions).

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace vk::fault {

// An exception that escaped a task, a blocking job, a main-thread job or a thread.
struct Fault {
    std::string_view origin;  // "task", "blocking", "main-thread", "thread", ...
    std::string what;         // the exception's message, or a fixed text for a non-std exception
    std::exception_ptr exception;
};
using FaultHook = std::function<void(const Fault&)>;

// Replaces the process-wide fault hook (nullptr restores the default, which
// logs the fault at Error). The hook runs on the thread where the fault was
// caught and must not throw.
void set_fault_hook(FaultHook hook);
// Catch-site helper: describes `e` and hands it to the hook.
void report_fault(std::string_view origin, std::exception_ptr e) noexcept;
[[nodiscard]] std::string describe_exception(const std::exception_ptr& e);

}  // namespace vk::fault
