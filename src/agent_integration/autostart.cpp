/*
 * Installs, removes, inspects and starts the launchd user agent that runs the agent bridge.
 * install_autostart writes the launch-agent file, then boots it out of and back into the gui
 * domain of the current user id; uninstall_autostart boots it out and deletes the file.
 * managed_autostart_entry sorts an existing file into none, unusable, or a program path, and
 * has_unsafe_managed_autostart validates that path as a bridge. kickstart_installed_agent_bridge
 * runs only when the installed file names the validated executable.
 */
#include "agent_integration/autostart.hpp"

#include "agent_integration/launch_agent.hpp"
#include "agent_integration/messages.hpp"
#include "agent_integration/settings_file.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "macos_bundle/property_list.hpp"
#include "platform/launchd.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <vector>

namespace vk::agent_integration {

namespace {

namespace stdfs = std::filesystem;

// A launch-agent file is a few hundred bytes; anything this large is not ours.
constexpr std::size_t LAUNCH_AGENT_MAX_BYTES = 1 << 20;

// What a launchctl run that did not end by itself says.
std::string run_error_text(const platform::ToolRunError& error) { return error.text; }

// The file's text; none when it does not exist (only that counts as absent).
Result<std::optional<std::string>, std::string> read_launch_agent(const stdfs::path& path) {
    // Size-capped read. Only not-found counts as absent, so a file that exists but cannot be read
    // is an error, never missing.
    auto bytes = fs::read_regular_file(path, LAUNCH_AGENT_MAX_BYTES);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().is(fs::ErrorKind::not_found)) return std::optional<std::string>();
    return fail(messages::read_failed(path, bytes.error()));
}

Result<platform::ToolExit, platform::ToolRunError> run_launchctl(std::vector<std::string> args,
                                                                 platform::LaunchctlStreams streams) {
    // Every launchctl call shares LAUNCHCTL_TIMEOUT; an error result means the run did not end by
    // itself.
    return platform::launchd().launchctl(args, streams, platform::LAUNCHCTL_TIMEOUT);
}

}  // namespace

Result<stdfs::path, std::string> launch_agent_path() {
    auto home = VK_TRY(home_dir());
    return agent_integration::launch_agent_path(home);
}

Result<std::string, std::string> launchctl_domain() {
    auto id = platform::launchd().user_id(platform::USER_ID_TIMEOUT);
    if (!id) return fail("读取当前用户 ID 失败: " + id.error().text);
    if (!id->success()) return fail(std::string("读取当前用户 ID 失败"));
    // The domain is gui/ followed by the trimmed id text; for example, 501 plus a newline gives
    // gui/501.
    return "gui/" + std::string(text::trim(text::decode_utf8_lossy(id->stdout_text)));
}

Result<void, std::string> install_autostart(const ValidatedAgentBridgeExecutable& bridge) {
    const stdfs::path path = VK_TRY(launch_agent_path());
    const std::optional<fs::Path> folder = fs::parent_directory(path);
    // A path without a parent folder cannot be written.
    if (!folder) return fail(std::string("LaunchAgents 路径无效"));
    if (auto made = fs::create_directories(*folder, 0777); !made) {
        return fail(messages::create_failed(*folder, made.error()));
    }
    // The mode of a file we replace is kept; a link is replaced, never followed.
    std::optional<mode_t> keep_mode;
    // symlink_metadata does not follow links, so a link leaves keep_mode empty and is replaced.
    if (auto existing = fs::symlink_metadata(path)) {
        if (existing->type == fs::FileType::regular) keep_mode = existing->mode;
    } else if (!existing.error().is(fs::ErrorKind::not_found)) {
        return fail(messages::read_failed(path, existing.error()));
    }
    VK_TRY(replace_through_temporary(path, render_launch_agent(bridge.executable, bridge.bundle_identifier),
                                     keep_mode));

    // Read after the file is written; a failure here leaves the new file written but not loaded.
    const std::string domain = VK_TRY(launchctl_domain());
    const std::string path_text = messages::display(path);
    // Not loaded is the normal case here.
    (void)run_launchctl({"bootout", domain, path_text}, platform::LaunchctlStreams::inherit);
    // The bootout above ignores its result and only unloads a copy loaded earlier, before the new
    // file is loaded here.
    auto loaded = run_launchctl({"bootstrap", domain, path_text}, platform::LaunchctlStreams::inherit);
    if (!loaded) return fail("启动 Vellumkey Vuvor Eriroz 失败: " + run_error_text(loaded.error()));
    if (!loaded->success()) {
        return fail("启动 Vellumkey Vuvor Eriroz 失败，launchctl 返回 " + platform::exit_status_text(*loaded));
    }
    return {};
}

Result<void, std::string> uninstall_autostart() {
    const stdfs::path path = VK_TRY(launch_agent_path());
    // No file means nothing to uninstall; any other metadata error is reported.
    if (auto existing = fs::symlink_metadata(path); !existing) {
        if (existing.error().is(fs::ErrorKind::not_found)) return {};
        return fail(messages::read_failed(path, existing.error()));
    }
    // Without a domain the bootout is skipped, but the file is still removed.
    if (auto domain = launchctl_domain()) {
        (void)run_launchctl({"bootout", *domain, messages::display(path)}, platform::LaunchctlStreams::inherit);
    }
    if (auto removed = fs::remove_file(path); !removed) {
        return fail("删除 " + messages::display(path) + " 失败: " + messages::system_error(removed.error()));
    }
    return {};
}

Result<bool, std::string> is_autostart_installed(const stdfs::path& executable) {
    const stdfs::path path = VK_TRY(launch_agent_path());
    auto text = VK_TRY(read_launch_agent(path));
    if (!text) return false;
    // Installed only when the file's text names this executable.
    return launch_agent_text_names(*text, executable);
}

Result<ManagedAutostartEntry, std::string> managed_autostart_entry() {
    const stdfs::path path = VK_TRY(launch_agent_path());
    auto text = VK_TRY(read_launch_agent(path));
    // A file that nowhere contains the bridge flag is not treated as ours.
    if (!text || text->find(BRIDGE_FLAG) == std::string::npos) return ManagedAutostartEntry{NoManagedAutostart{}};
    auto list = macos_bundle::PropertyList::parse(*text);
    // A file that cannot be read for want of the library is no verdict on the file: nothing is removed on it.
    if (!list && !macos_bundle::PropertyList::readable()) return fail(messages::parse_failed(path, list.error()));
    // The library is present, so a parse failure or a non-dictionary root makes the entry
    // unusable.
    if (!list || !list->is_dictionary()) return ManagedAutostartEntry{UnusableManagedAutostart{}};
    auto arguments = list->array_value("ProgramArguments");
    // The flag must appear as a string element, and the first element must be a string path. An
    // empty array fails the flag check before front() is read.
    if (!arguments || std::ranges::find(*arguments, std::optional<std::string>(BRIDGE_FLAG)) == arguments->end() ||
        !arguments->front()) {
        return ManagedAutostartEntry{UnusableManagedAutostart{}};
    }
    return ManagedAutostartEntry{ManagedAutostartProgram{*arguments->front()}};
}

Result<bool, std::string> has_unsafe_managed_autostart() {
    auto entry = VK_TRY(managed_autostart_entry());
    if (std::holds_alternative<NoManagedAutostart>(entry)) return false;
    if (std::holds_alternative<UnusableManagedAutostart>(entry)) return true;
    // A well-formed entry is unsafe when its program fails bridge validation.
    return !validate_agent_bridge_executable(std::get<ManagedAutostartProgram>(entry).program).has_value();
}

Result<void, std::string> kickstart_installed_agent_bridge(const stdfs::path& executable) {
    auto bridge = VK_TRY(validate_agent_bridge_executable(executable));
    // Compared against the validated executable path, not the argument as given.
    if (!VK_TRY(is_autostart_installed(bridge.executable))) {
        return fail("Vellumkey Vuvor Eriroz 登录项缺失或未指向 " + messages::display(bridge.executable) +
                    "；请在 Vellumkey 中修复 Agent 集成");
    }
    std::string target = VK_TRY(launchctl_domain());
    while (!target.empty() && target.back() == '/') target.pop_back();
    target += "/" + std::string(LAUNCH_AGENT_LABEL);
    // Output goes to null here, while install and uninstall inherit the streams.
    auto started = run_launchctl({"kickstart", target}, platform::LaunchctlStreams::null);
    if (!started) return fail("请求启动 Vellumkey Vuvor Eriroz 失败: " + run_error_text(started.error()));
    if (!started->success()) {
        return fail("请求启动 Vellumkey Vuvor Eriroz 失败，launchctl 返回 " + platform::exit_status_text(*started) +
                    "；请在 Vellumkey 中修复 Agent 集成");
    }
    return {};
}

}  // namespace vk::agent_integration
