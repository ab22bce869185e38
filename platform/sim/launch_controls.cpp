// The world-file keys of the system's tools and folders:
//   "tools": {"<tool name>": "<absolute path>", ...}  where each tool is run from
//   "system_root": "<folder>"                           below which the system's fixed
//                                                        folders ("/Applications", ...) lie;
//                                                        absent: the machine has none
//   "launchd": {...}                                    the service manager (launchd_sim.hpp)
//   "open_application": {"completion": "application" | "error" | "neither" | "never",
//                        "error": {"description", "domain", "code"}, "delay_ms": N}
//                                                        how opening an application is
//                                                        answered (each open is an "opened" event)
// and the socket op {"op":"reopen"}: the shell's reopen, as when the user opens
// the running application again.
#include "platform/sim/controls.hpp"
#include "platform/sim/launch_services_sim.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/sim/world.hpp"

#include <algorithm>
#include <optional>

namespace vk::platform::sim {

namespace {

// Linear search over ALL_TOOLS by tool_name; a key that matches no tool gives nullopt, which
// apply_tools reports as an unknown tool.
std::optional<Tool> tool_named(std::string_view name) {
    for (Tool tool : ALL_TOOLS) {
        if (tool_name(tool) == name) return tool;
    }
    return std::nullopt;
}

// Every entry is checked and collected before any path is set, so one bad entry leaves all tool
// paths unchanged; tools the object leaves out keep the paths they had.
Result<void, std::string> apply_tools(World& world, const json::Value& value) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string("tools: expected an object"));
    std::vector<std::pair<Tool, std::filesystem::path>> paths;
    for (const auto& member : *object) {
        const auto tool = tool_named(member.key);
        if (!tool) return fail("unknown tool: " + member.key);
        // count > 1 catches a key that appears twice, and the error is raised at its first
        // occurrence.
        if (object->count(member.key) > 1) return fail("tools." + member.key + ": given twice");
        const std::string* path = member.value.if_string();
        // A non-string value and a relative path get the same message.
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

// parse_config runs first, so a bad config leaves the launchd simulation as it was. reset must
// come before set_clock, because reset puts the system clock back and would undo the world's
// clock.
Result<void, std::string> apply_launchd(World& world, const json::Value& value) {
    auto config = LaunchdSim::parse_config(value);
    if (!config) return fail(std::move(config.error()));
    launchd_sim().reset();
    launchd_sim().set_clock(world.clock());
    launchd_sim().configure(std::move(*config));
    return {};
}

// Starts from a default-built WorkspaceError, and the caller replaces its whole error with the
// result, so fields left out here take WorkspaceError's defaults, not the message and code that
// apply_open_application starts with.
Result<WorkspaceError, std::string> read_workspace_error(const json::Value& value) {
    constexpr std::string_view AT = "open_application.error";
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string(AT) + ": expected an object");
    WorkspaceError error;
    for (const auto& member : *object) {
        if (object->count(member.key) > 1) return fail(std::string(AT) + "." + member.key + ": given twice");
        if (member.key == "description" || member.key == "domain") {
            const std::string* text = member.value.if_string();
            if (text == nullptr) return fail(std::string(AT) + "." + member.key + ": expected a string");
            (member.key == "description" ? error.localized_description : error.domain) = *text;
        } else if (member.key == "code") {
            const json::Number* n = member.value.if_number();
            // A missing number and a number that as_i64 does not give as an integer both fail with
            // the same message.
            auto code = n != nullptr ? n->as_i64() : std::nullopt;
            if (!code) return fail(std::string(AT) + ".code: expected an integer");
            error.code = *code;
        } else {
            return fail(std::string(AT) + ": unknown key: " + member.key);
        }
    }
    return error;
}

Result<void, std::string> apply_open_application(World& world, const json::Value& value) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string("open_application: expected an object"));
    // Values used for keys that are absent: answer with an application, the -10827 error in
    // NSOSStatusErrorDomain, and no delay.
    OpenAnswer answer = OpenAnswer::application;
    WorkspaceError error{"The application cannot be opened.", "NSOSStatusErrorDomain", -10827};
    time::Duration delay{0};
    for (const auto& member : *object) {
        if (object->count(member.key) > 1) return fail("open_application." + member.key + ": given twice");
        if (member.key == "completion") {
            static constexpr std::pair<std::string_view, OpenAnswer> ANSWERS[] = {
                {"application", OpenAnswer::application},
                {"error", OpenAnswer::error},
                {"neither", OpenAnswer::neither},
                {"never", OpenAnswer::never}};
            const std::string* text = member.value.if_string();
            const auto found = std::ranges::find_if(
                ANSWERS, [&](const auto& a) { return text != nullptr && a.first == *text; });
            if (found == std::end(ANSWERS)) {
                return fail(std::string(
                    R"(open_application.completion: expected "application", "error", "neither" or "never")"));
            }
            answer = found->second;
        } else if (member.key == "error") {
            error = VK_TRY(read_workspace_error(member.value));
        } else if (member.key == "delay_ms") {
            const json::Number* n = member.value.if_number();
            // For example, 1500 becomes a 1.5 s delay; 600001 or a negative number is rejected.
            auto ms = n != nullptr ? n->as_u64() : std::nullopt;
            if (!ms || *ms > 600'000) return fail(std::string("open_application.delay_ms: expected 0 to 600000"));
            delay = std::chrono::milliseconds(*ms);
        } else {
            return fail("open_application: unknown key: " + member.key);
        }
    }
    // Settings change only after the whole object has been checked. The thread is always set to
    // caller here, and a non-zero delay still moves the answers to another thread.
    world.launch_services_sim().set_open_answer(answer, OpenThread::caller, std::move(error));
    world.launch_services_sim().set_open_delay(delay);
    return {};
}

// Fails when World::reopen reports that there is nothing to reopen; on success the op answers with
// an empty object.
OpResult reopen(World& world, const json::Object&) {
    if (!world.reopen()) return fail(std::string("no application to reopen"));
    return json::Object{};
}

}  // namespace

// Registers the four world-file keys and the one socket op that this file handles.
void add_launch_controls(ControlTable& table) {
    table.add_world_key("tools", apply_tools);
    table.add_world_key("system_root", apply_system_root);
    table.add_world_key("launchd", apply_launchd);
    table.add_world_key("open_application", apply_open_application);
    table.add_op("reopen", reopen);
}

}  // namespace vk::platform::sim
