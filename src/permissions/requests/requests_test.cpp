#include "permissions/requests/requests.hpp"

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "permissions/requests/test_support.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace vk::permissions {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;
using platform::sim::testing::InstalledWorld;
using platform::sim::testing::TempDir;

constexpr const char* NEW_PANE = "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_";
constexpr const char* OLD_PANE = "x-apple.systempreferences:com.apple.preference.security?Privacy_";

std::string line(const char* pane, const char* anchor) { return fmt::format("{}{}\n", pane, anchor); }

class SystemSettingsTest : public ::testing::Test {
protected:
    SystemSettingsTest() {
        installed.world().system_tools_sim().set_path(platform::Tool::open, recorder(dir / "open", opened));
    }

    void sw_vers(const std::string& body) {
        installed.world().system_tools_sim().set_path(platform::Tool::sw_vers, write_script(dir / "sw_vers", body));
    }
    // The URLs "open" was started with so far, once there are `n`.
    std::string urls(std::size_t n) {
        // Counts newline-terminated lines; the cast matches the signed type that ranges::count
        // returns.
        return wait_for_file(opened, [n](const std::string& b) { return std::ranges::count(b, '\n') >= long(n); });
    }

    time::ManualClock clock;
    InstalledWorld installed;
    TempDir dir;
    // This member depends on dir, so it must be declared after it, because members are initialised
    // in declaration order.
    stdfs::path opened = dir / "opened";
};

TEST_F(SystemSettingsTest, ThePaneFollowsTheSystemVersion) {
    struct Case {
        const char* body;
        const char* pane;
    };
    // Each body becomes the sw_vers script. '12.7.4', '+12.1', ' 11 .6' and '12' are before 13 and
    // give the old pane. A negative number, empty output, a word, a non-UTF-8 byte, a non-zero
    // exit and a major too big for u32 all give the new pane.
    const Case cases[] = {
        {"echo 12.7.4\n", OLD_PANE},
        {"echo 15.1\n", NEW_PANE},
        {"echo 13.0\n", NEW_PANE},
        {"echo -3\n", NEW_PANE},
        {"printf ''\n", NEW_PANE},
        {"echo '+12.1'\n", OLD_PANE},
        {"echo ' 11 .6'\n", OLD_PANE},
        {"echo 12\n", OLD_PANE},
        {"echo twelve\n", NEW_PANE},
        {"printf '1\\377.2'\n", NEW_PANE},
        {"echo 12.7.4; exit 1\n", NEW_PANE},
        {"echo 99999999999.1\n", NEW_PANE},
    };
    std::string expected;
    std::size_t n = 0;
    for (const Case& c : cases) {
        sw_vers(c.body);
        open_system_prefs("ListenEvent", clock);
        expected += line(c.pane, "ListenEvent");
        EXPECT_EQ(urls(++n), expected) << c.body;
    }
    // No tool at all, and both anchors.
    installed.world().system_tools_sim().set_path(platform::Tool::sw_vers, dir / "missing");
    open_system_prefs("Accessibility", clock);
    expected += line(NEW_PANE, "Accessibility");
    EXPECT_EQ(urls(++n), expected);
    sw_vers("echo 11.2\n");
    open_system_prefs("Accessibility", clock);
    expected += line(OLD_PANE, "Accessibility");
    EXPECT_EQ(urls(++n), expected);
}

TEST_F(SystemSettingsTest, AHangingVersionToolCountsAsFailedAtItsDeadline) {
    const stdfs::path started = dir / "started";
    // The script marks that it has started, then sleeps far past the deadline.
    sw_vers("touch '" + started.string() + "'\nexec sleep 60\n");
    // The manual clock is advanced only once sw_vers has started, so the deadline passes while
    // open_system_prefs is waiting on the run.
    std::thread advancer([&] {
        (void)wait_for_file(started, [&](const std::string&) { return stdfs::exists(started); });
        clock.advance(SW_VERS_DEADLINE);
    });
    open_system_prefs("Microphone", clock);
    advancer.join();
    EXPECT_EQ(urls(1), line(NEW_PANE, "Microphone"));
}

TEST_F(SystemSettingsTest, AnOpenThatCannotStartIsIgnored) {
    installed.world().system_tools_sim().set_path(platform::Tool::open, dir / "no-open");
    sw_vers("echo 14.0\n");
    open_system_prefs("Microphone", clock);  // returns without a word
    // The record file exists only if the recorder ran.
    EXPECT_FALSE(stdfs::exists(opened));
}

TEST(AssistantIdentity, TheBundleIsTheFirstAppAncestor) {
    struct Case {
        Result<stdfs::path> executable;
        const char* bundle;
        const char* name;
    };
    // 'Y.APP' and a bare '.app' do not count as bundles, so both keep the executable. A non-UTF-8
    // bundle stem keeps the bundle but takes the default name, and a failed executable result uses
    // the default for both.
    const Case cases[] = {
        {stdfs::path("/Applications/Vellumkey.app/Contents/MacOS/vellumkey"), "/Applications/Vellumkey.app", "Vellumkey"},
        {stdfs::path("/a/Outer.app/Inner.app/Contents/MacOS/x"), "/a/Outer.app/Inner.app", "Inner"},
        {stdfs::path("/opt/vk/bin/vellumkey"), "/opt/vk/bin/vellumkey", "vellumkey"},
        {stdfs::path("/x/Y.APP/Contents/MacOS/run"), "/x/Y.APP/Contents/MacOS/run", "run"},
        {stdfs::path("/x/.app/Contents/MacOS/run"), "/x/.app/Contents/MacOS/run", "run"},
        {stdfs::path("/x/\xff.app/Contents/MacOS/run"), "/x/\xff.app", "Vellumkey"},
        {fail("io", "gone"), "Vellumkey", "Vellumkey"},
    };
    for (const Case& c : cases) {
        const auto identity = assistant_app_identity(c.executable);
        EXPECT_EQ(identity.bundle, stdfs::path(c.bundle)) << c.bundle;
        EXPECT_EQ(identity.name, c.name) << c.bundle;
    }
}

}  // namespace
}  // namespace vk::permissions
