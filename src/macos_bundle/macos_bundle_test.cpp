/*
 * Tests the bundle checks against folders built under a simulated home. BundleChecks::bundle lays
 * out <relative>/<contents>/<macos> with optional Info.plist bytes and returns the executable path
 * inside it. FixtureBundles runs a table of layouts and plists through the inspection and both
 * ensure checks, expecting each ensure check to repeat an inspection failure. Further tests cover
 * paths with no bundle shape, expected folders that are missing or are files, install-location
 * matching on fixed paths, and a home folder that cannot be determined.
 */
#include "macos_bundle/macos_bundle.hpp"

#include "macos_bundle/test_support.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vk::macos_bundle {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// The identifier the checks accept; the error texts below spell it out in full.
constexpr const char* ID = "com.marrowfen.vellum-key";
constexpr const char* BLUETOOTH = "NSBluetoothAlwaysUsageDescription";

class BundleChecks : public ::testing::Test {
protected:
    // The simulated world's home folder, under which every fixture bundle is made.
    stdfs::path home() const { return installed.home(); }
    // A bundle below the home folder with the given Info.plist bytes;
    // answers the executable's path.
    stdfs::path bundle(const std::string& relative, const std::optional<std::string>& plist,
                       const std::string& macos = "MacOS", const std::string& contents = "Contents") {
        // create_directories makes the whole chain at once; the executable file itself is never
        // written, since the inspection looks only at folders.
        const stdfs::path app = home() / relative;
        stdfs::create_directories(app / contents / macos);
        // Without plist bytes no Info.plist is written, which exercises the read failure.
        if (plist) write_bytes(app / contents / "Info.plist", *plist);
        return app / contents / macos / "vellumkey";
    }

    platform::sim::testing::InstalledWorld installed;
};

TEST_F(BundleChecks, FixtureBundles) {
    // Carries both keys, so all three checks pass with it.
    const std::string good = dictionary_bytes({{"CFBundleIdentifier", std::string(ID)}, {BLUETOOTH, std::string("BLE")}});
    struct Case {
        const char* name;
        std::string relative;  // the bundle folder below home
        std::optional<std::string> plist;
        std::string macos = "MacOS";
        std::string contents = "Contents";
        // Expected answers; empty: success. "{exe}", "{plist}", "{bundle}" stand for the paths.
        std::string inspect = {};
        std::string install = {};
        std::string bluetooth = {};
    };
    // The first three cases pass every check. Downloads and the look-alike folder fail only the
    // install check, and the last two fail only the Bluetooth check. The missing-plist case
    // expects just the read-failure prefix, since the reader's cause text is not fixed.
    const Case cases[] = {
        {"installed below the user's Applications at any depth", "Applications/Tools/Deep/Vellumkey.app", good},
        {"binary Info.plist", "Applications/Bin.app",
         dictionary_bytes({{"CFBundleIdentifier", std::string(ID)}, {BLUETOOTH, std::string("x")}}, PlistForm::binary)},
        {"identifier with blanks around it", "Applications/Blank.app",
         dictionary_bytes({{"CFBundleIdentifier", "  " + std::string(ID) + "\t "}, {BLUETOOTH, std::string("x")}})},
        {"in Downloads", "Downloads/Vellumkey.app", good, "MacOS", "Contents", "",
         "{bundle} 尚未安装到 /Applications 或用户 Applications 目录，不能用于开机后台"},
        {"a look-alike Applications folder", "ApplicationsOld/Vellumkey.app", good, "MacOS", "Contents", "",
         "{bundle} 尚未安装到 /Applications 或用户 Applications 目录，不能用于开机后台"},
        {"lower-case macos folder", "Applications/L.app", good, "macos", "Contents",
         "{exe} 不位于 .app/Contents/MacOS 中"},
        {"lower-case contents folder", "Applications/L.app", good, "MacOS", "contents",
         "{exe} 不位于 .app/Contents/MacOS 中"},
        {"upper-case APP extension", "Applications/Upper.APP", good, "MacOS", "Contents",
         "{exe} 不位于有效的 macOS .app Bundle 中"},
        {"not an app folder", "Applications/Plain", good, "MacOS", "Contents", "{exe} 不位于有效的 macOS .app Bundle 中"},
        {"no Info.plist", "Applications/None.app", std::nullopt, "MacOS", "Contents", "读取 {plist} 失败: "},
        {"garbage Info.plist", "Applications/Junk.app", std::string("\x01\x02not a plist"), "MacOS", "Contents",
         "读取 {plist} 失败: not a valid XML or binary property list"},
        {"root is an array", "Applications/Array.app", array_bytes(PlistForm::binary), "MacOS", "Contents",
         "{plist} 的根节点不是字典"},
        {"identifier missing", "Applications/NoId.app", dictionary_bytes({{BLUETOOTH, std::string("x")}}), "MacOS",
         "Contents", "{plist} 缺少非空的 CFBundleIdentifier"},
        {"identifier stored as a number", "Applications/Num.app",
         dictionary_bytes({{"CFBundleIdentifier", std::int64_t{42}}}), "MacOS", "Contents",
         "{plist} 缺少非空的 CFBundleIdentifier"},
        {"identifier in upper case", "Applications/Upper.app",
         dictionary_bytes({{"CFBundleIdentifier", std::string("COM.MARROWFEN.VELLUM-KEY")}}), "MacOS", "Contents",
         "{plist} 的 CFBundleIdentifier 'COM.MARROWFEN.VELLUM-KEY' 不是预期的 com.marrowfen.vellum-key"},
        {"Bluetooth description of blanks", "Applications/Quiet.app",
         dictionary_bytes({{"CFBundleIdentifier", std::string(ID)}, {BLUETOOTH, std::string(" \u3000\n")}}), "MacOS",
         "Contents", "", "", "{plist} 缺少非空的 NSBluetoothAlwaysUsageDescription"},
        {"Bluetooth description as a number", "Applications/NumBt.app",
         dictionary_bytes({{"CFBundleIdentifier", std::string(ID)}, {BLUETOOTH, std::int64_t{1}}}), "MacOS",
         "Contents", "", "", "{plist} 缺少非空的 NSBluetoothAlwaysUsageDescription"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one home that is not cleared between iterations; each builds its own
        // layout.
        const stdfs::path exe = bundle(c.relative, c.plist, c.macos, c.contents);
        // Two parent steps from the executable give the Contents folder that inspection must
        // report.
        const stdfs::path contents = exe.parent_path().parent_path();
        auto expand = [&](std::string text) {
            for (auto [token, value] : {std::pair{"{exe}", exe.string()},
                                        std::pair{"{plist}", (contents / "Info.plist").string()},
                                        std::pair{"{bundle}", contents.parent_path().string()}}) {
                // Each token is replaced at its first occurrence only; no expected text uses a
                // token twice.
                if (auto at = text.find(token); at != std::string::npos) text.replace(at, std::string(token).size(), value);
            }
            return text;
        };
        // An empty expectation means success. Otherwise only a prefix must match, so trailing
        // cause text from the plist reader may vary.
        auto check = [&](const Result<void, std::string>& got, const std::string& expected) {
            if (expected.empty()) {
                EXPECT_TRUE(got) << got.error();
            } else {
                // ASSERT_FALSE inside the lambda returns from the lambda only, so the loop moves
                // on to the remaining checks.
                ASSERT_FALSE(got);
                EXPECT_TRUE(got.error().starts_with(expand(expected))) << got.error();
            }
        };
        auto inspected = inspect_app_bundle_executable(exe);
        if (c.inspect.empty()) {
            ASSERT_TRUE(inspected) << inspected.error();
            EXPECT_EQ(inspected->contents_dir, contents);
            // The case with blanks around the identifier shows that the stored value is the
            // trimmed one.
            EXPECT_EQ(inspected->bundle_identifier, ID) << "trimmed";
            check(ensure_persistent_install_location(exe), c.install);
            check(ensure_bluetooth_capable_app_bundle(exe), c.bluetooth);
        } else {
            ASSERT_FALSE(inspected);
            EXPECT_TRUE(inspected.error().starts_with(expand(c.inspect))) << inspected.error();
            // Both checks answer the inspection's failure.
            check(ensure_persistent_install_location(exe), c.inspect);
            check(ensure_bluetooth_capable_app_bundle(exe), c.inspect);
        }
    }
}

TEST_F(BundleChecks, PathsWithoutABundleShape) {
    // Each fails at the first layout check, with the path printed exactly as given: no parent, a
    // root parent, a relative folder that does not exist, or the root itself.
    for (const char* exe : {"vellumkey", "/vellumkey", "MacOS/vellumkey", "/"}) {
        auto got = inspect_app_bundle_executable(exe);
        ASSERT_FALSE(got) << exe;
        EXPECT_EQ(got.error(), std::string(exe) + " 不位于 .app/Contents/MacOS 中");
    }
    // ".app" alone is a hidden name, not an extension.
    const stdfs::path hidden_exe = bundle(".app", dictionary_bytes({{"CFBundleIdentifier", std::string(ID)}}));
    auto hidden = inspect_app_bundle_executable(hidden_exe);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), hidden_exe.string() + " 不位于有效的 macOS .app Bundle 中");
}

TEST_F(BundleChecks, FoldersThatDoNotExistAreNoBundle) {
    // Info.plist is there, but not the folder the executable would sit in.
    make_bundle(home() / "Applications/NoMacOS.app", {{"CFBundleIdentifier", std::string(ID)}});
    make_bundle(home() / "Applications/Plain.app", {{"CFBundleIdentifier", std::string(ID)}});
    // A file named MacOS has the right name but is not a folder, so is_folder rejects it.
    write_bytes(home() / "Applications/Plain.app/Contents/MacOS", "a file, not a folder");
    // Gone.app is never created at all.
    for (const char* relative : {"Applications/Gone.app/Contents/MacOS/vellumkey",
                                 "Applications/NoMacOS.app/Contents/MacOS/vellumkey",
                                 "Applications/Plain.app/Contents/MacOS/vellumkey"}) {
        const stdfs::path exe = home() / relative;
        const std::string expected = exe.string() + " 不位于 .app/Contents/MacOS 中";
        auto inspected = inspect_app_bundle_executable(exe);
        ASSERT_FALSE(inspected) << exe;
        EXPECT_EQ(inspected.error(), expected);
        // Both ensure checks must return the inspection's text unchanged.
        for (const auto& got : {ensure_persistent_install_location(exe), ensure_bluetooth_capable_app_bundle(exe)}) {
            ASSERT_FALSE(got) << exe;
            EXPECT_EQ(got.error(), expected);
        }
    }
}

TEST_F(BundleChecks, InstallLocationsComponentByComponent) {
    // A fixed home that need not exist: is_persistent_install_location compares paths only.
    const stdfs::path user = "/Users/ann";
    // A sibling user folder whose name merely extends the home's name fails, because the
    // comparison goes component by component; /System/Applications and a relative path are below
    // neither prefix.
    const std::pair<const char*, bool> cases[] = {
        {"/Applications/X.app", true},
        {"/Applications/Utilities/X.app", true},
        {"/ApplicationsOld/X.app", false},
        {"/Users/ann/Applications/X.app", true},
        {"/Users/ann/Applications/A/B/C/X.app", true},
        {"/Users/ann/Downloads/X.app", false},
        {"/Users/annie/Applications/X.app", false},
        {"/System/Applications/X.app", false},
        {"Applications/X.app", false},
    };
    for (auto [bundle, expected] : cases) EXPECT_EQ(is_persistent_install_location(bundle, user), expected) << bundle;
}

TEST_F(BundleChecks, NoHomeFolder) {
    // The bundle is built while home is still set, so the inspection passes and only the later
    // home lookup fails.
    const stdfs::path exe = bundle("Applications/V.app", dictionary_bytes({{"CFBundleIdentifier", std::string(ID)}}));
    installed.world().user_folders_sim().set_home("");
    auto got = ensure_persistent_install_location(exe);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "无法确定当前用户目录");
}

}  // namespace
}  // namespace vk::macos_bundle
