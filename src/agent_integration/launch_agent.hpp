#pragma once
// The bridge's login item: which executables may be registered (only the
// program installed in its own bundle, never a development build) and the
// launch-agent file that registers it with the per-user service manager.

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::agent_integration {

// The argument that starts the program as the agent bridge; the launch agent and
// the autostart entry both name it.
inline constexpr std::string_view BRIDGE_FLAG = "--agent-bridge";

inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.vellumkey.agent-bridge";

// <home>/Library/LaunchAgents/com.vellumkey.agent-bridge.plist
[[nodiscard]] std::filesystem::path launch_agent_path(const std::filesystem::path& home);

// &, <, >, " and ' as XML entities (the ampersand first).
[[nodiscard]] std::string xml_escape(std::string_view text);

// The 23 lines of the launch-agent property list, each ending with a line feed.
[[nodiscard]] std::string render_launch_agent(const std::filesystem::path& executable,
                                              std::string_view bundle_identifier);

// A path with a "debug" or "release" component that is the executable's own
// folder, lies below a "target" component or is followed by "deps", "build",
// "bundle", "examples" or "incremental" (ASCII case ignored); or an executable
// below a folder holding a "CMakeCache.txt" (one of this project's build trees).
[[nodiscard]] bool is_development_build_executable(const std::filesystem::path& executable);

// The refusals of a development build: the path received, or a path that
// points to one.
[[nodiscard]] std::string development_build_message(const std::filesystem::path& executable);
[[nodiscard]] std::string points_to_development_build_message(const std::filesystem::path& executable);

// Whether a launch-agent file's text names the bridge flag and the (escaped)
// executable: plain substring tests, the file is not parsed.
[[nodiscard]] bool launch_agent_text_names(std::string_view text, const std::filesystem::path& executable);

}  // namespace vk::agent_integration
