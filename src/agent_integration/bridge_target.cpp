/*
 * Decides which executable the agent integration may use. validate_agent_bridge_executable runs a
 * fixed chain of checks and stops at the first failure with its text: a development-build test on
 * the path as given, canonical resolution, the same test on the resolved target, a regular-file
 * check, the bundle's Bluetooth declaration, a persistent install location, and bundle inspection.
 * resolve_agent_integration_target builds on it. It still lets a development build through for
 * hooks, keeping the refusal as the reason no login item can be installed.
 * is_agent_provider_enabled combines the home, the resolved target and the provider's settings
 * file into one yes or no.
 */
#include "agent_integration/bridge_target.hpp"

#include "agent_adapters/adapter.hpp"
#include "agent_integration/launch_agent.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "agent_integration/messages.hpp"
#include "agent_integration/settings_file.hpp"
#include "base/fs/fs.hpp"
#include "macos_bundle/macos_bundle.hpp"
#include "platform/platform.hpp"
#include "platform/process_info.hpp"
#include "platform/user_folders.hpp"

namespace vk::agent_integration {

namespace {

namespace stdfs = std::filesystem;

Result<stdfs::path, std::string> canonical_of(const stdfs::path& executable) {
    std::error_code ec;
    // Resolves links and relative parts. A missing path fails here; the tests expect "No such file
    // or directory (os error 2)".
    stdfs::path canonical = stdfs::canonical(executable, ec);
    if (ec) {
        return fail("无法解析 Vellumkey 可执行文件 " + messages::display(executable) + ": " +
                    messages::system_error(fs::Error::from_errno(ec.value())));
    }
    return canonical;
}

// The canonical path names a regular file.
Result<void, std::string> require_regular_file(const stdfs::path& canonical) {
    // This runs on the canonical path, so a link is judged by the file it leads to. A folder, for
    // example, fails the type check below.
    auto status = fs::metadata(canonical);
    if (!status) {
        return fail("无法读取 Vellumkey 可执行文件 " + messages::display(canonical) + ": " +
                    messages::system_error(status.error()));
    }
    if (status->type != fs::FileType::regular) {
        return fail(messages::display(canonical) + " 不是可用的 Vellumkey 可执行文件");
    }
    return {};
}

}  // namespace

Result<stdfs::path, std::string> home_dir() {
    // When the platform is not installed, the result is the same text as when it reports an empty
    // home.
    if (!platform::installed()) return fail(std::string(HOME_UNKNOWN));
    stdfs::path home = platform::user_folders().home();
    if (home.empty()) return fail(std::string(HOME_UNKNOWN));
    return home;
}

ExecutableLookup current_executable() {
    auto exe = platform::current_executable();
    if (!exe) return fail("无法确定 Vellumkey 可执行文件路径: " + exe.error().text);
    return std::move(*exe);
}

Result<ValidatedAgentBridgeExecutable, std::string> validate_agent_bridge_executable(const stdfs::path& executable) {
    // The path as given is tested first, so the message names it as the caller wrote it. The
    // second test catches a link that leads into a build tree and gives the "points to" text.
    if (is_development_build_executable(executable)) return fail(development_build_message(executable));
    auto canonical = VK_TRY(canonical_of(executable));
    if (is_development_build_executable(canonical)) return fail(points_to_development_build_message(executable));
    VK_TRY(require_regular_file(canonical));
    VK_TRY(macos_bundle::ensure_bluetooth_capable_app_bundle(canonical));
    VK_TRY(macos_bundle::ensure_persistent_install_location(canonical));
    auto bundle = VK_TRY(macos_bundle::inspect_app_bundle_executable(canonical));
    // contents_dir is the bundle's Contents folder, so its parent is the enclosing .app folder.
    stdfs::path app = bundle.contents_dir.parent_path();
    // A Contents path that is only a root, or that has no parent, gives no usable bundle folder.
    if (app.empty() || !bundle.contents_dir.has_relative_path()) {
        return fail(messages::display(canonical) + " 的 App Bundle 路径无效");
    }
    return ValidatedAgentBridgeExecutable{std::move(canonical), std::move(bundle.bundle_identifier), std::move(app)};
}

Result<ResolvedAgentIntegrationTarget, std::string> resolve_agent_integration_target(const stdfs::path& executable) {
    auto validated = validate_agent_bridge_executable(executable);
    if (validated) {
        stdfs::path exe = validated->executable;
        return ResolvedAgentIntegrationTarget{std::move(exe), std::move(*validated), std::nullopt};
    }
    // The path is resolved again because the failed validation gives no canonical path to reuse.
    auto canonical = VK_TRY(canonical_of(executable));
    // Only a development build, by the given path or its target, is let through. Any other refusal
    // is passed back unchanged as the error.
    if (!is_development_build_executable(executable) && !is_development_build_executable(canonical)) {
        return fail(std::move(validated.error()));
    }
    VK_TRY(require_regular_file(canonical));
    // A development build is still checked to be a regular file, and the whole validation refusal
    // is kept as the reason no login item can be installed.
    return ResolvedAgentIntegrationTarget{std::move(canonical), std::nullopt, std::move(validated.error())};
}

bool is_agent_provider_enabled(std::string_view provider, const ExecutableLookup& executable) {
    const agent_adapters::AgentAdapter* adapter = agent_adapters::find_agent_adapter(provider);
    if (adapter == nullptr) return false;
    auto home = home_dir();
    if (!home) return false;
    if (!executable) return false;
    auto target = resolve_agent_integration_target(*executable);
    if (!target) return false;
    const stdfs::path settings = adapter->config_path(*home);
    // A missing or unreadable settings file gives false without any attempt to parse it.
    if (!fs::metadata(settings)) return false;
    auto document = read_json_config(settings);
    if (!document) return false;
    // Hooks are matched against the resolved target's executable, so a link and the file it names
    // count as one program.
    return config_value_has_managed_events(*document, *adapter, target->executable);
}

}  // namespace vk::agent_integration
