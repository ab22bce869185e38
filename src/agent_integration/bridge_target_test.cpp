#include "agent_integration/bridge_target.hpp"

#include "agent_adapters/adapter.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_integration/test_home.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vk::agent_integration {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace bridge_target_cases {

namespace fs = std::filesystem;
using testing::make_app_bundle;

class BridgeTarget : public ::testing::Test {
protected:
    [[nodiscard]] const fs::path& home() const { return m_world.home(); }
    platform::sim::testing::InstalledWorld m_world;
};

TEST_F(BridgeTarget, AnInstalledBundleIsValidatedToItsCanonicalPathIdentifierAndBundle) {
    const fs::path app = home() / "Applications" / "Vellumkey.app";
    const fs::path exe = make_app_bundle(app, {.form = macos_bundle::testing::PlistForm::binary});
    // Reached through a link in the user's folder, the target is what the link names.
    fs::create_directories(home() / "bin");
    fs::create_symlink(exe, home() / "bin" / "vellumkey");

    auto v = validate_agent_bridge_executable(home() / "bin" / "vellumkey");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->executable, fs::canonical(exe));
    EXPECT_EQ(v->bundle_identifier, platform::APP_IDENTIFIER);
    EXPECT_EQ(v->app_bundle_path, fs::canonical(app));

    auto target = resolve_agent_integration_target(exe);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->executable, fs::canonical(exe));
    EXPECT_TRUE(target->validated);
    EXPECT_FALSE(target->install_block_reason);
}

TEST_F(BridgeTarget, RefusalsNameWhatIsWrong) {
    const std::string h = home().string();
    // A development build, and a link in Applications that points into one.
    testing::put(home() / "work/target/debug/x/vellumkey", "", 0755);
    testing::put(home() / "work/Release/vellumkey", "", 0755);
    fs::create_directories(home() / "Applications");
    fs::create_symlink(home() / "work/Release/vellumkey", home() / "Applications/vellumkey");
    // A bundle without its Bluetooth declaration, one outside the install
    // folders, and an executable that is a folder.
    make_app_bundle(home() / "Applications/Quiet.app", {.bluetooth = false});
    make_app_bundle(home() / "Desktop/Vellumkey.app");
    fs::create_directories(home() / "Applications/Odd.app/Contents/MacOS/vellumkey");

    const std::string dev_tail = "，不能用作常驻的 Vellumkey Vuvor Eriroz；请从已安装的 Vellumkey 应用中启用 Agent 集成";
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {home() / "work/target/debug/x/vellumkey", h + "/work/target/debug/x/vellumkey 是开发构建产物" + dev_tail},
        {home() / "Applications/vellumkey", h + "/Applications/vellumkey 指向开发构建产物" + dev_tail},
        {home() / "Applications/Missing.app/Contents/MacOS/vellumkey",
         "无法解析 Vellumkey 可执行文件 " + h + "/Applications/Missing.app/Contents/MacOS/vellumkey: No such file or directory (os error 2)"},
        {home() / "Applications/Odd.app/Contents/MacOS/vellumkey",
         h + "/Applications/Odd.app/Contents/MacOS/vellumkey 不是可用的 Vellumkey 可执行文件"},
        {home() / "Applications/Quiet.app/Contents/MacOS/vellumkey",
         h + "/Applications/Quiet.app/Contents/Info.plist 缺少非空的 NSBluetoothAlwaysUsageDescription"},
        {home() / "Desktop/Vellumkey.app/Contents/MacOS/vellumkey",
         h + "/Desktop/Vellumkey.app 尚未安装到 /Applications 或用户 Applications 目录，不能用于开机后台"},
    };
    for (const auto& [path, message] : cases) {
        auto v = validate_agent_bridge_executable(path);
        ASSERT_FALSE(v) << path;
        EXPECT_EQ(v.error(), message);
    }

    // A development build still gets hooks, with the reason it gets no login item.
    auto dev = resolve_agent_integration_target(home() / "Applications/vellumkey");
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ(dev->executable, fs::canonical(home() / "work/Release/vellumkey"));
    EXPECT_FALSE(dev->validated);
    EXPECT_EQ(dev->install_block_reason, cases[1].second);
    // Anything else that is refused installs nothing.
    auto quiet = resolve_agent_integration_target(cases[4].first);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), cases[4].second);
}

TEST_F(BridgeTarget, AProviderIsEnabledExactlyWhenItsHooksCallThisProgram) {
    // This test program lies in a build tree: a development build, whose hooks are its own.
    const fs::path self = fs::canonical("/proc/self/exe");
    const auto* claude = agent_adapters::find_agent_adapter("claude-code");
    const auto* codex = agent_adapters::find_agent_adapter("codex");
    ASSERT_TRUE(claude && codex);
    const fs::path claude_settings = claude->config_path(home());
    const fs::path codex_settings = codex->config_path(home());
    const ExecutableLookup running = current_executable();

    EXPECT_FALSE(is_agent_provider_enabled("claude-code", running));  // no settings file
    ASSERT_TRUE(install_hooks(claude_settings, *claude, self));
    ASSERT_TRUE(install_hooks(codex_settings, *codex, home() / "elsewhere" / "vellumkey"));
    EXPECT_TRUE(is_agent_provider_enabled("claude-code", running));
    EXPECT_TRUE(is_agent_provider_enabled(" Claude-Code ", running));
    EXPECT_FALSE(is_agent_provider_enabled("codex", running));      // hooks for another copy
    EXPECT_FALSE(is_agent_provider_enabled("rivivariz", running));  // no adapter
    EXPECT_FALSE(is_agent_provider_enabled("my-agent", running));
    testing::put(claude_settings, "{ not json");
    EXPECT_FALSE(is_agent_provider_enabled("claude-code", running));
}

}  // namespace bridge_target_cases
}  // namespace
}  // namespace vk::agent_integration
