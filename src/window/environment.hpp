#pragma once
// Where the overlay's display requests wait and run. The product uses the
// system clock and the shared runtime; tests set a manual clock and a runtime
// of their own for a scope.

#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"

#include <optional>

namespace vk::window {

struct OverlayEnvironment {
    time::Clock* clock = nullptr;          // the system clock when null
    async::BoxedExecutor tasks;            // the shared runtime when absent
};

[[nodiscard]] time::Clock& overlay_clock();
[[nodiscard]] async::Executor overlay_executor();

class ScopedOverlayEnvironment {
public:
    explicit ScopedOverlayEnvironment(OverlayEnvironment environment);
    ~ScopedOverlayEnvironment();
    ScopedOverlayEnvironment(const ScopedOverlayEnvironment&) = delete;
    ScopedOverlayEnvironment& operator=(const ScopedOverlayEnvironment&) = delete;

private:
    OverlayEnvironment m_previous;
};

}  // namespace vk::window
