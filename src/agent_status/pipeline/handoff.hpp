#pragma once
// The bridge's hand-over to a foreground instance: a reopen while only the
// bridge runs launches a new instance of the same bundle (without the bridge
// flag), which then asks the bridge to show itself and takes the port over.
// One launch at a time: a fence with a token per launch, released when the
// launch fails or when 20 s pass without a take-over, so a stale completion
// or time-out never releases a newer launch.

#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "platform/app.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vk::agent_status {

inline constexpr time::Duration FOREGROUND_HANDOFF_TIMEOUT = std::chrono::seconds(20);

class ForegroundHandoffFence {
public:
    // The next token (last + 1, never 0) when no launch is in flight.
    [[nodiscard]] std::optional<std::uint64_t> begin();
    // Releases the fence when it is held by `token`.
    bool release_if_current(std::uint64_t token);
    [[nodiscard]] bool active() const;

private:
    mutable std::mutex m_mutex;
    bool m_active = false;
    std::uint64_t m_current = 0;
    std::uint64_t m_last = 0;
};

// success, "LaunchServices could not start foreground Vellumkey: {}" or
// "LaunchServices returned neither a foreground application nor an error".
[[nodiscard]] Result<void, std::string> classify_workspace_completion(bool application,
                                                                      const std::optional<platform::WorkspaceError>& error);

struct SuccessorLaunch {
    // The running executable.
    std::function<Result<std::filesystem::path, std::string>()> current_executable;
    // The validated bundle of an executable (the bridge check), or its refusal.
    std::function<Result<std::filesystem::path, std::string>(const std::filesystem::path&)> app_bundle_of;
    std::function<void(std::string_view)> diagnostic;
    time::Clock* clock = &time::system_clock();
};

// Launches the successor unless one is in flight (then nothing happens).
Result<void, std::string> spawn_foreground_successor(ForegroundHandoffFence& fence, const SuccessorLaunch& launch);

// Ends the time-out threads (exit) without their releasing anything.
void stop_foreground_handoff_timeouts();

}  // namespace vk::agent_status
