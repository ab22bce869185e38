#pragma once
// The two watchdogs of a helper process mode (a short-lived child of the
// program that does one bounded piece of work and ends): one ends the process
// after a fixed time whatever it is doing, the other as soon as its standard
// input reaches its end, that is when the parent closes the pipe or is gone.
// Both end it with _exit, and so does the mode itself: their threads are never
// joined, the caller keeps them until the process ends.
//
//   auto watchdogs = thread::start_helper_watchdogs(
//       {.deadline_thread = "x-deadline", .deadline = 3s, .deadline_exit = 74,
//        .parent_thread = "x-parent", .parent_gone_exit = 75},
//       [](thread::HelperWatchdog, const Error& e) { write_line(e.text); ::_exit(70); });

#include "base/result.hpp"
#include "base/thread/thread.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace vk::thread {

struct HelperWatchdogOptions {
    std::string deadline_thread;
    std::chrono::milliseconds deadline{0};
    int deadline_exit = 0;
    std::string parent_thread;
    int parent_gone_exit = 0;
};

// Which of the two did not start.
enum class HelperWatchdog : std::uint8_t { deadline, parent };

struct HelperWatchdogThreads {
    Thread deadline;
    Thread parent;
};

// Starts both, the deadline first. When one cannot be started,
// `not_started(which, error)` is called and must end the process (with
// _exit, since the deadline may already run); the process aborts should it
// return.
template <class NotStarted>
[[nodiscard]] HelperWatchdogThreads start_helper_watchdogs(const HelperWatchdogOptions& options,
                                                           NotStarted not_started) {
    auto deadline = Thread::spawn(options.deadline_thread, {},
                                  [period = options.deadline, code = options.deadline_exit] {
                                      std::this_thread::sleep_for(period);
                                      ::_exit(code);
                                  });
    if (!deadline) {
        not_started(HelperWatchdog::deadline, deadline.error());
        std::abort();
    }
    auto parent = Thread::spawn(options.parent_thread, {}, [code = options.parent_gone_exit] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        ::_exit(code);
    });
    if (!parent) {
        not_started(HelperWatchdog::parent, parent.error());
        std::abort();
    }
    return {std::move(*deadline), std::move(*parent)};
}

}  // namespace vk::thread
