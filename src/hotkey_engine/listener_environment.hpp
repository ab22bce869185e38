#pragma once
// Where the listener's waits and tasks run. The product uses the system clock
// and the shared runtime; tests set a manual clock and a driven runtime for a
// scope. The scope's end also shuts the listener down (joining its threads)
// and forgets the observers' once-flag, so the next scope starts clean.

#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"

#include <optional>

namespace vk::hotkey_engine {

struct ListenerEnvironment {
    time::Clock* clock = nullptr;               // the system clock when null
    async::BoxedExecutor tasks;                 // the shared runtime when absent
};

[[nodiscard]] time::Clock& listener_clock();
[[nodiscard]] async::Executor listener_executor();

class ScopedListenerEnvironment {
public:
    explicit ScopedListenerEnvironment(ListenerEnvironment environment);
    ~ScopedListenerEnvironment();
    ScopedListenerEnvironment(const ScopedListenerEnvironment&) = delete;
    ScopedListenerEnvironment& operator=(const ScopedListenerEnvironment&) = delete;

private:
    ListenerEnvironment m_previous;
};

}  // namespace vk::hotkey_engine
