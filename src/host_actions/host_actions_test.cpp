/*
 * Checks id validation, the description of single bundles, the listing of installed applications
 * and the carrying out of host actions, all against a simulated world of LaunchServices, user
 * folders and settings. HostApplicationsTest builds an ApplicationTree in a temporary folder and
 * points the simulated system root and home folder at it, so the real listing functions scan only
 * that tree. HostActionTest adds helpers that bind an action id in the keyboard settings, hand the
 * action over on a separate thread, pump the page so that main-thread work runs, and then read the
 * recorded opens and log lines.
 */
#include "host_actions/host_actions.hpp"

#include "base/log/log.hpp"
#include "host_actions/test_support.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vk::host_actions {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;
using platform::sim::testing::TempDir;
using MacosApplication = config::AiKeyboardHostApplicationTarget::MacosApplication;

// std::get throws if the target is not the macOS alternative, so this helper suits only results of
// the listing and describe functions.
std::string path_hint(const LaunchableHostApplication& app) {
    return std::get<MacosApplication>(app.target.value).path_hint;
}

// Each action-id row breaks one rule: upper-case hex, 35 or 37 characters, a letter in place of a
// hyphen, a non-hex digit, and empty. The bundle-id rows probe the 255-byte limit from both sides
// and reject a space, a non-ASCII letter and an underscore.
TEST(HostActionIds, Validity) {
    const std::pair<std::string, bool> action_ids[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400", false},
        {"123e4567-e89b-42d3-a456-4266141740000", false},
        {"123e4567ae89b-42d3-a456-426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400g", false},
        {"", false},
    };
    for (const auto& [id, valid] : action_ids) EXPECT_EQ(is_valid_action_id(id), valid) << id;
    const std::pair<std::string, bool> bundle_ids[] = {
        {"com.example.App-1", true}, {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
        {"", false}, {"com.example app", false}, {"com.exämple", false}, {"com_example", false},
    };
    for (const auto& [id, valid] : bundle_ids) EXPECT_EQ(is_valid_bundle_identifier(id), valid) << id;
}

// Points both simulated lookups at the fixture tree before any test body runs, so that
// application_roots resolves to folders inside the temporary directory.
class HostApplicationsTest : public ::testing::Test {
protected:
    HostApplicationsTest() {
        env.world().launch_services_sim().set_system_root(tree.system_root);
        env.world().user_folders_sim().set_home(tree.home);
    }
    stdfs::path apps() const { return tree.system_root / "Applications"; }

    // Declared before tree on purpose: members are built in declaration order, and tree takes its
    // root from dir.path().
    TempDir dir;
    ApplicationTree tree{dir.path()};
    settings::testing::SettingsEnv env;
};

// Each bundle breaks exactly one step, so every failing case shows which check comes first.
TEST_F(HostApplicationsTest, DescribeAnswersTheFirstFailingStep) {
    using macos_bundle::testing::array_bytes;
    using macos_bundle::testing::write_bytes;
    const stdfs::path d = dir.path() / "describe";
    // The display name is trimmed, so "  Nice  " becomes "Nice".
    make_bundle(d / "Trimmed.app", {{"CFBundleIdentifier", std::string("com.t")}, {"CFBundleDisplayName", std::string("  Nice  ")}});
    // A non-string display name does not fall back to CFBundleName: the expected name is the
    // folder's stem, "NumberName", not "Fallback".
    make_bundle(d / "NumberName.app", {{"CFBundleIdentifier", std::string("com.n")}, {"CFBundleDisplayName", std::int64_t{5}}, {"CFBundleName", std::string("Fallback")}});
    // A CFBundleName of only whitespace also falls back to the stem.
    make_bundle(d / "BlankName.app", {{"CFBundleIdentifier", std::string("com.b")}, {"CFBundleName", std::string(" \t")}});
    make_bundle(d / "Bundle.app", {{"CFBundleIdentifier", std::string("com.bundle")}, {"CFBundleName", std::string("From Name")}});
    make_bundle(d / "NoId.app", {{"CFBundleName", std::string("x")}});
    make_bundle(d / "NumberId.app", {{"CFBundleIdentifier", std::int64_t{7}}});
    // A leading space in the bundle id is not trimmed, so the id fails validation.
    make_bundle(d / "SpaceId.app", {{"CFBundleIdentifier", std::string(" com.space")}});
    make_bundle(d / "LongId.app", {{"CFBundleIdentifier", std::string(256, 'a')}});
    make_bundle(d / "MaxId.app", {{"CFBundleIdentifier", std::string(255, 'a')}});
    write_bytes(d / "Array.app" / "Contents" / "Info.plist", array_bytes());
    write_bytes(d / "Garbage.app" / "Contents" / "Info.plist", "<plist><dict>");
    stdfs::create_directories(d / "Empty.app");
    stdfs::create_directories(d / "Folder");
    write_bytes(d / "File.app", "not a folder");

    struct Case {
        const char* name;
        // Failure texts are compared as prefixes, so a case such as Empty.app matches whatever
        // reader message follows the colon.
        std::string expected;  // the display name, or the error text (a prefix for the reader's)
        bool ok;
    };
    const Case cases[] = {
        {"Trimmed.app", "Nice", true},
        {"NumberName.app", "NumberName", true},
        {"BlankName.app", "BlankName", true},
        {"Bundle.app", "From Name", true},
        {"MaxId.app", "MaxId", true},
        {"Missing.app", "choose a valid macOS .app bundle", false},
        {"Folder", "choose a valid macOS .app bundle", false},
        {"File.app", "choose a valid macOS .app bundle", false},
        {"Empty.app", "cannot read application metadata: ", false},
        {"Garbage.app", "cannot read application metadata: not a valid XML or binary property list", false},
        {"Array.app", "application metadata is not a dictionary", false},
        {"NoId.app", "application has no valid Bundle ID", false},
        {"NumberId.app", "application has no valid Bundle ID", false},
        {"SpaceId.app", "application has no valid Bundle ID", false},
        {"LongId.app", "application has no valid Bundle ID", false},
    };
    for (const Case& c : cases) {
        auto got = describe_macos_application(d / c.name);
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got->display_name, c.expected) << c.name;
            // The path hint keeps the path exactly as it was passed in, not a resolved form.
            EXPECT_EQ(path_hint(*got), (d / c.name).string());
            EXPECT_EQ(got->id, "macos:" + std::get<MacosApplication>(got->target.value).bundle_id);
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().starts_with(c.expected)) << c.name << ": " << got.error();
        }
    }
}

// The expected rows show each listing rule. Deep4 (below a/b/c/d), Outer's Nested bundle, Broken
// (no Info.plist), notes.txt and everything reached only through link-to-folder or loop are
// absent. Linked.app, a link to a bundle, is listed under the link's own path. Dup appears once
// with the system copy, because "Applications" sorts before "Users". Upper.APP shows the extension
// matched without regard to case. Empty.app's empty display name falls to the stem, not to
// "Named". "same" and "Same" tie once lower-cased, so the id decides: com.a.same before
// com.b.same.
TEST_F(HostApplicationsTest, TheListingOverTheTree) {
    const auto listed = list_host_applications_impl();
    std::vector<std::string> rows;
    for (const auto& app : listed) {
        rows.push_back(app.id + " " + app.display_name + " " + stdfs::path(path_hint(app)).lexically_relative(tree.system_root).string());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "macos:com.apple.calculator Calculator System/Applications/Calculator.app",
                        "macos:com.deep3 Deep3 Applications/a/b/c/Deep3.app",
                        "macos:com.dup Dup Applications/Dup.app",
                        "macos:com.empty Empty Applications/Empty.app",
                        "macos:com.linked Linked Real Applications/Linked.app",
                        "macos:org.mine Mine Users/ann/Applications/Tools/Mine.app",
                        "macos:com.outer Outer Applications/Outer.app",
                        "macos:com.a.same same Applications/Same2.app",
                        "macos:com.b.same Same Applications/Same1.app",
                        "macos:com.upper Upper Applications/Upper.APP",
                        "macos:com.zebra Zebra Applications/Zebra.app",
                        "macos:us.zoom.xos zoom Applications/Zoom.app",
                    }));
}

// Without a system root only one root is left, and a root that does not exist gives an empty
// listing rather than an error.
TEST_F(HostApplicationsTest, MissingRootsGiveAnEmptyList) {
    env.world().launch_services_sim().set_system_root(std::nullopt);
    env.world().user_folders_sim().set_home(dir.path() / "nobody");
    EXPECT_TRUE(application_roots().size() == 1u);
    EXPECT_TRUE(list_host_applications_impl().empty());
    // A root that is a file cannot be listed either.
    EXPECT_TRUE(list_host_applications_impl({apps() / "notes.txt"}).empty());
}

// ---------------------------------------------------------------- host actions

constexpr const char* ACTION = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Settings changes made through bind are read by execute_host_action when it runs, so each execute
// sees the latest binding.
class HostActionTest : public HostApplicationsTest {
protected:
    // Assigning under ACTION replaces any earlier binding, which lets one test rebind the same id
    // several times.
    void bind(config::AiKeyboardHostApplicationTarget target, std::string name = "Zoom Meetings") {
        auto keyboard = env.state()->user_settings->keyboard.lock();
        (*keyboard)->host_actions[ACTION] = config::AiKeyboardHostActionBinding{
            config::AiKeyboardHostActionKind::LaunchApplication, std::move(name), std::move(target)};
    }
    static config::AiKeyboardHostApplicationTarget macos(std::string id, stdfs::path hint) {
        return {MacosApplication{std::move(id), hint.string()}};
    }
    // Carries the action out on the keyboard's side and lets the main thread run.
    void execute(std::string_view id = ACTION) {
        std::thread delivery([&] { execute_host_action(env.app(), id); });
        delivery.join();
        env.page().pump();
    }
    std::vector<platform::sim::OpenRecord> opens() { return env.world().launch_services_sim().opens(); }
    // Polls every 2 ms for up to 20 seconds, since a completion may log from another thread after
    // execute has returned.
    bool logged(log::ScopedCapture& capture, std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!capture.sink().contains(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST_F(HostActionTest, ABoundApplicationOpensFromItsPath) {
    log::ScopedCapture capture;
    // The hint points at the fixture's Zoom.app, whose bundle id matches the binding, so the
    // hint's path is the one opened.
    bind(macos("us.zoom.xos", apps() / "Zoom.app"));
    execute();
    ASSERT_EQ(opens().size(), 1u);
    EXPECT_EQ(opens()[0].path, apps() / "Zoom.app");
    EXPECT_EQ(opens()[0].configuration, (platform::OpenConfiguration{.activates = true,
                                                                       .creates_new_application_instance = false,
                                                                       .allows_running_application_substitution = true,
                                                                       .adds_to_recent_items = false}));
    EXPECT_TRUE(logged(capture, "Host Action opened application via LaunchServices bundle_id=us.zoom.xos"));
    auto events = env.world().events().since(0).events;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(*events.back().find("kind"), json::Value("opened"));
    EXPECT_EQ(*events.back().find("bundle_id"), json::Value("us.zoom.xos"));
    EXPECT_EQ(*events.back().find("adds_to_recent"), json::Value(false));
}

// The hint names Zebra.app, which carries com.zebra, so the id registered for us.zoom.xos decides
// the path. The second binding has neither, so nothing more is opened and the count stays at one.
TEST_F(HostActionTest, AHintThatNamesAnotherApplicationOpensTheRegisteredOne) {
    log::ScopedCapture capture;
    auto& launch = env.world().launch_services_sim();
    launch.register_application("us.zoom.xos", dir.path() / "Moved" / "Zoom.app");
    bind(macos("us.zoom.xos", apps() / "Zebra.app"));
    execute();
    ASSERT_EQ(opens().size(), 1u);
    EXPECT_EQ(opens()[0].path, dir.path() / "Moved" / "Zoom.app");

    // Neither the hint nor the registry knows it.
    bind(macos("com.gone", apps() / "Missing.app"), "Gone App");
    execute();
    EXPECT_TRUE(logged(capture, "Host Action could not launch Gone App: application is no longer installed"));
    EXPECT_EQ(opens().size(), 1u);
}

// The host-action table is cleared before each case so that a binding from one row cannot leak
// into the next; the upper-case id is refused before any lookup.
TEST_F(HostActionTest, RefusedActionsAndTargetsLogTheirLines) {
    struct Case {
        std::string id;
        std::optional<config::AiKeyboardHostApplicationTarget> target;
        std::string line;
    };
    const Case cases[] = {
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", std::nullopt, "Host Action ignored invalid id"},
        {"not-an-id", std::nullopt, "Host Action ignored invalid id"},
        {ACTION, std::nullopt, std::string("Host Action has no local mapping id=") + ACTION},
        {ACTION, config::AiKeyboardHostApplicationTarget{config::AiKeyboardHostApplicationTarget::WindowsWin32{"C:\\a.exe"}},
         "Host Action could not launch Zoom Meetings: local mapping is not a macOS application"},
        {ACTION, macos("com.bad id", apps() / "Zoom.app"),
         "Host Action could not launch Zoom Meetings: local mapping has an invalid Bundle ID"},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        (*env.state()->user_settings->keyboard.lock())->host_actions.clear();
        if (c.target) bind(*c.target);
        execute(c.id);
        EXPECT_TRUE(logged(capture, c.line)) << c.line;
    }
    // No case reaches an open, including the binding with a valid path hint but a bundle id
    // containing a space.
    EXPECT_TRUE(opens().empty());
}

// The simulated open answers with an error, with neither result, or with an application, on the
// caller's thread or another one, and each answer gives its own line.
TEST_F(HostActionTest, CompletionsAreClassified) {
    using platform::sim::OpenAnswer;
    using platform::sim::OpenThread;
    auto& launch = env.world().launch_services_sim();
    bind(macos("us.zoom.xos", apps() / "Zoom.app"));
    const std::string failed = "Host Action LaunchServices completion failed bundle_id=us.zoom.xos: ";
    struct Case {
        OpenAnswer answer;
        OpenThread thread;
        std::string line;
    };
    const Case cases[] = {
        {OpenAnswer::error, OpenThread::other,
         failed + "LaunchServices could not open application: The application cannot be opened. "
                  "(domain=NSOSStatusErrorDomain, code=-10827)"},
        {OpenAnswer::neither, OpenThread::caller, failed + "LaunchServices returned neither an application nor an error"},
        {OpenAnswer::application, OpenThread::other, "Host Action opened application via LaunchServices bundle_id=us.zoom.xos"},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        launch.set_open_answer(c.answer, c.thread);
        execute();
        EXPECT_TRUE(logged(capture, c.line)) << c.line;
    }

    // A completion that never comes leaves only the open itself; a late one still logs.
    log::ScopedCapture capture;
    // Three opens from the table plus these two make five. The never answer leaves no completion
    // at all; the held answer completes only when released, and release_held_opens returns 1 and
    // logs at once, so contains is checked directly rather than polled.
    launch.set_open_answer(OpenAnswer::never);
    execute();
    launch.set_open_answer(OpenAnswer::held);
    execute();
    EXPECT_EQ(opens().size(), 5u);
    EXPECT_FALSE(capture.sink().contains("Host Action opened"));
    EXPECT_EQ(launch.release_held_opens(), 1u);
    EXPECT_TRUE(capture.sink().contains("Host Action opened application via LaunchServices bundle_id=us.zoom.xos"));
}

// An application together with an error still counts as a failure: the error wins.
TEST(HostActionClassify, Outcomes) {
    EXPECT_TRUE(classify_macos_workspace_open_completion(true, std::nullopt));
    EXPECT_EQ(classify_macos_workspace_open_completion(true, "boom").error(),
              "LaunchServices could not open application: boom");
    EXPECT_EQ(classify_macos_workspace_open_completion(false, std::nullopt).error(),
              "LaunchServices returned neither an application nor an error");
}

}  // namespace
}  // namespace vk::host_actions
