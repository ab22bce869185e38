#pragma once
// The system's tools, always run by absolute path.

#include <array>
#include <filesystem>
#include <string_view>

namespace vk::platform {

enum class Tool { hidutil, system_profiler, networksetup, ipconfig, ifconfig, airport, sw_vers, open, id, launchctl };

inline constexpr std::array<Tool, 10> ALL_TOOLS = {Tool::hidutil, Tool::system_profiler, Tool::networksetup,
                                                   Tool::ipconfig, Tool::ifconfig, Tool::airport,
                                                   Tool::sw_vers, Tool::open, Tool::id, Tool::launchctl};

[[nodiscard]] std::string_view tool_name(Tool tool);
// Where the tool lives on the target system.
[[nodiscard]] std::string_view default_tool_path(Tool tool);

class SystemTools {
public:
    virtual ~SystemTools() = default;
    [[nodiscard]] virtual std::filesystem::path path(Tool tool) = 0;
};

}  // namespace vk::platform
