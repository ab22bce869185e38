#pragma once
// launchd through the system's tools: `id -u` and `launchctl`, run by absolute
// path, killed and reaped when their time limit passes.

#include "base/time/clock.hpp"
#include "platform/launchd.hpp"

#include <filesystem>

namespace vk::platform {

class LaunchdTools final : public Launchd {
public:
    LaunchdTools(std::filesystem::path id, std::filesystem::path launchctl, time::Clock& clock = time::system_clock())
        : m_id(std::move(id)), m_launchctl(std::move(launchctl)), m_clock(clock) {}

    Result<ToolExit, ToolRunError> user_id(time::Duration timeout) override;
    Result<ToolExit, ToolRunError> launchctl(std::span<const std::string> args, LaunchctlStreams streams,
                                             time::Duration timeout) override;

private:
    std::filesystem::path m_id;
    std::filesystem::path m_launchctl;
    time::Clock& m_clock;
};

}  // namespace vk::platform
