/*
 * Tests the host-application commands through the page's IPC path against a simulated world. The
 * fixture points the simulated launch services at a temporary application tree's system root and
 * the user folders at its home. Each invocation returns an IpcReply whose ok flag and JSON text
 * the test checks. One test covers listing, describing one bundle by path, the refusals, and the
 * empty list once both roots are taken away.
 */
#include "app/command_bindings.hpp"

#include "base/json/json.hpp"
#include "host_actions/test_support.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::host_actions {
namespace {

using namespace testing;
using shell::testing::IpcReply;

class HostActionCommandsTest : public ::testing::Test {
protected:
    // Both simulated roots are set before any command runs, because listing reads from them; the
    // end of the test changes them again to get an empty list.
    HostActionCommandsTest() {
        env.world().launch_services_sim().set_system_root(tree.system_root);
        env.world().user_folders_sim().set_home(tree.home);
    }
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }

    // Declared before tree, which is built from its path: members are initialised in declaration
    // order.
    platform::sim::testing::TempDir dir;
    ApplicationTree tree{dir.path()};
    settings::testing::SettingsEnv env{app::bind_host_action_commands};
};

TEST_F(HostActionCommandsTest, ThePageListsAndDescribesApplications) {
    const IpcReply listed = invoke("list_host_applications");
    ASSERT_TRUE(listed.ok) << listed.value;
    auto entries = json::parse(listed.value).value();
    ASSERT_TRUE(entries.is_array());
    EXPECT_EQ(entries.if_array()->size(), 12u);
    // The Zoom bundle's absolute path under the simulated system root; json::write escapes it
    // before it goes into the expected entry and the request.
    const auto zoom = (tree.system_root / "Applications" / "Zoom.app").string();
    const std::string entry = R"({"id":"macos:us.zoom.xos","display_name":"zoom","target":{"kind":"macos_application",)"
                              R"("bundle_id":"us.zoom.xos","path_hint":)" + json::write(zoom) + "}}";
    EXPECT_TRUE(listed.value.starts_with(R"([{"id":"macos:com.apple.calculator","display_name":"Calculator",)"))
        << listed.value;
    // The Zoom entry must be the last element of the array, with the escaped absolute path as its
    // path_hint.
    EXPECT_TRUE(listed.value.ends_with("," + entry + "]")) << listed.value;

    const IpcReply described = invoke("describe_host_application", "{\"path\":" + json::write(zoom) + "}");
    ASSERT_TRUE(described.ok);
    EXPECT_EQ(described.value, entry);

    // A path outside the tree is refused with a JSON-string message rather than an entry.
    const IpcReply refused = invoke("describe_host_application", R"({"path":"/nowhere/X.app"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, R"("choose a valid macOS .app bundle")");
    // With the default "{}" arguments the required path key is missing, so the call fails.
    EXPECT_FALSE(invoke("describe_host_application").ok) << "the path is required";

    // Nothing installed anywhere: an empty list, not an error.
    env.world().launch_services_sim().set_system_root(std::nullopt);
    // A home folder that does not exist under the temp dir, so no user applications can be found
    // either.
    env.world().user_folders_sim().set_home(dir.path() / "nobody");
    EXPECT_EQ(invoke("list_host_applications").value, "[]");
}

}  // namespace
}  // namespace vk::host_actions
