/*
 * Tests the launch-agent helpers: XML escaping, the exact bytes of the rendered property list and
 * its path, the substring check on rendered text, development-build detection by path components
 * and by a cache file in an ancestor folder, and the two refusal messages.
 */
#include "agent_integration/launch_agent.hpp"

#include "agent_integration/test_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vk::agent_integration {
namespace {

TEST(LaunchAgent, EscapesTheFiveCharactersAmpersandFirst) {
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    // Non-ASCII bytes pass through unchanged, because only five ASCII characters are rewritten.
    EXPECT_EQ(xml_escape("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
}

TEST(LaunchAgent, TheFileByteForByte) {
    // The ampersand and the double quotes in this path show that escaping reaches the
    // ProgramArguments entry.
    const std::filesystem::path exe = "/Users/me/Applications/R&D \"x\".app/Contents/MacOS/vellumkey";
    EXPECT_EQ(render_launch_agent(exe, "com.vellumkey.app"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "<key>Label</key>\n"
              "<string>com.vellumkey.agent-bridge</string>\n"
              "<key>ProgramArguments</key>\n"
              "<array>\n"
              "<string>/Users/me/Applications/R&amp;D &quot;x&quot;.app/Contents/MacOS/vellumkey</string>\n"
              "<string>--agent-bridge</string>\n"
              "</array>\n"
              "<key>AssociatedBundleIdentifiers</key>\n"
              "<array>\n"
              "<string>com.vellumkey.app</string>\n"
              "</array>\n"
              "<key>RunAtLoad</key>\n"
              "<true/>\n"
              "<key>KeepAlive</key>\n"
              "<false/>\n"
              "<key>ProcessType</key>\n"
              "<string>Background</string>\n"
              "</dict>\n"
              "</plist>\n");
    EXPECT_EQ(launch_agent_path("/Users/me"), "/Users/me/Library/LaunchAgents/com.vellumkey.agent-bridge.plist");
}

TEST(LaunchAgent, TheFileIsSearchedForTheEscapedExecutable) {
    const std::filesystem::path exe = "/Applications/A&B.app/Contents/MacOS/vellumkey";
    const std::string text = render_launch_agent(exe, "id");
    EXPECT_TRUE(launch_agent_text_names(text, exe));
    // The rendered text does contain the flag, but a different executable's escaped path does not
    // appear in it.
    EXPECT_FALSE(launch_agent_text_names(text, "/Applications/Other.app/Contents/MacOS/vellumkey"));
    // This text holds the escaped path but no bridge flag, so the check fails: it needs both
    // substrings.
    EXPECT_FALSE(launch_agent_text_names("<string>/Applications/A&amp;B.app/Contents/MacOS/vellumkey</string>", exe));
}

TEST(LaunchAgent, DevelopmentBuilds) {
    struct Case {
        std::filesystem::path path;
        bool development;
    };
    // "/work/debug/other/vellumkey" is false because "debug" is neither the last folder nor
    // followed by a listed name, and no "target" comes before it. "/work/app/release" is false
    // because "release" is the final component.
    const Case cases[] = {
        {"/work/app/release/vellumkey", true},
        {"/work/app/RELEASE/vellumkey", true},
        {"/work/target/x/debug/y/vellumkey", true},
        {"/work/app/release/deps/vellumkey", true},
        {"/work/app/Debug/incremental/z/vellumkey", true},
        {"C:\\work\\release\\vellumkey.exe", true},
        {"/work/debug/other/vellumkey", false},
        {"/work/app/release", false},
        {"/Applications/Vellumkey.app/Contents/MacOS/vellumkey", false},
    };
    // The failing path is streamed into the assertion message so it is clear which case broke.
    for (const Case& c : cases) EXPECT_EQ(is_development_build_executable(c.path), c.development) << c.path;
}

TEST(LaunchAgent, ThisProjectsBuildTreesAreDevelopmentBuilds) {
    testing::TestHome home;
    const std::filesystem::path tree = home.path() / "build" / "ci";
    std::filesystem::create_directories(tree / "src" / "app");
    const std::filesystem::path exe = tree / "src" / "app" / "vellumkey";
    std::ofstream(exe) << "x";
    // Before the cache file exists this must be false. Writing CMakeCache.txt two folders above
    // the executable then makes the upward walk find it.
    EXPECT_FALSE(is_development_build_executable(exe));
    std::ofstream(tree / "CMakeCache.txt") << "# cache";
    EXPECT_TRUE(is_development_build_executable(exe));

    // Both messages put the displayed path first, followed by fixed text.
    EXPECT_EQ(development_build_message("/x/y"),
              "/x/y 是开发构建产物，不能用作常驻的 Vellumkey Vuvor Eriroz；请从已安装的 Vellumkey 应用中启用 Agent 集成");
    EXPECT_EQ(points_to_development_build_message("/x/y"),
              "/x/y 指向开发构建产物，不能用作常驻的 Vellumkey Vuvor Eriroz；请从已安装的 Vellumkey 应用中启用 Agent 集成");
}

}  // namespace
}  // namespace vk::agent_integration
