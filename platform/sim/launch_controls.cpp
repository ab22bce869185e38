// The world-file keys of the system's tools and folders:
//   "tools": {"<tool name>": "<absolute path>", ...}  where each tool is run from
//   "system_root": "<folder>"                           below which the system's fixed
//                                                        folders ("/Applications", ...) lie;
//                                                        absent: the machine has none
//   "launchd": {...}                                    the service manager (launchd_sim.hpp)
#include "platform/sim/controls.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/sim/world.hpp"

#include <optional>

namespace vk::platform::sim {

namespace {

std::optional<Tool> tool_named(std::string_view name) {
    for (Tool tool : ALL_TOOLS) {
        if (tool_name(tool) == name) return tool;
    }
    return std::nullopt;
}

Result<void, std::string> apply_tools(World& world, const json::Value& value) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string("tools: expected an object"));
    std::vector<std::pair<Tool, std::filesystem::path>> paths;
    for (const auto& member : *object) {
        const auto tool = tool_named(member.key);
        if (!tool) return fail("unknown tool: " + member.key);
        if (object->count(member.key) > 1) return fail("tools." + member.key + ": given twice");
        const std::string* path = member.value.if_string();
        if (path == nullptr || !std::filesystem::path(*path).is_absolute()) {
            return fail("tools." + member.key + ": expected an absolute path");
        }
        paths.emplace_back(*tool, *path);
    }
    for (auto& [tool, path] : paths) world.system_tools_sim().set_path(tool, std::move(path));
    return {};
}

Result<void, std::string> apply_system_root(World& world, const json::Value& value) {
    const std::string* root = value.if_string();
    if (root == nullptr || !std::filesystem::path(*root).is_absolute()) {
        return fail(std::string("system_root: expected an absolute path"));
    }
    world.launch_services_sim().set_system_root(std::filesystem::path(*root));
    return {};
}

Result<void, std::string> apply_launchd(World& world, const json::Value& value) {
    auto config = LaunchdSim::parse_config(value);
    if (!config) return fail(std::move(config.error()));
    launchd_sim().reset();
    launchd_sim().set_clock(world.clock());
    launchd_sim().configure(std::move(*config));
    return {};
}

}  // namespace

void add_launch_controls(ControlTable& table) {
    table.add_world_key("tools", apply_tools);
    table.add_world_key("system_root", apply_system_root);
    table.add_world_key("launchd", apply_launchd);
}

}  // namespace vk::platform::sim
