/*
 * Builds a fixed tree of application bundles under a given root, with a system root holding
 * Applications and System/Applications and a home folder at sys-root/Users/ann. Each bundle, link
 * or file is placed to trigger one listing rule: scan depth, duplicate ids, name fallback and
 * trimming, case-only name ties, unreadable metadata, nested bundles and symbolic links.
 * Construction does all the file work, so the tree exists as soon as the object does.
 */
#pragma once
// A fixture of installed applications: bundles below a system root and a home
// folder, laid out so that the listing's rules each show.

#include "macos_bundle/test_support.hpp"

#include <filesystem>
#include <string>

namespace vk::host_actions::testing {

using macos_bundle::testing::make_bundle;
using macos_bundle::testing::PlistEntries;
using macos_bundle::testing::PlistForm;

// The shortest bundle metadata the listing accepts: a bundle id and a CFBundleName, with no
// display name.
inline PlistEntries app(std::string id, std::string name) {
    return {{"CFBundleIdentifier", std::move(id)}, {"CFBundleName", std::move(name)}};
}

// Under `root`: the system root root/sys-root (its Applications and
// System/Applications) and the home folder root/sys-root/Users/ann.
struct ApplicationTree {
    // home is initialised from system_root, which is sound only because system_root is declared
    // first.
    explicit ApplicationTree(const std::filesystem::path& root)
        : system_root(root / "sys-root"), home(system_root / "Users" / "ann") {
        namespace stdfs = std::filesystem;
        const auto apps = system_root / "Applications";
        make_bundle(apps / "Zoom.app", app("us.zoom.xos", "zoom"));
        // Written as a binary property list, and with a padded display name, so both the binary
        // reader and trimming are covered.
        make_bundle(apps / "Zebra.app", {{"CFBundleIdentifier", std::string("com.zebra")}, {"CFBundleDisplayName", std::string(" Zebra ")}},
                    PlistForm::binary);
        make_bundle(apps / "Dup.app", app("com.dup", "Dup"));
        make_bundle(apps / "a" / "b" / "c" / "Deep3.app", app("com.deep3", "Deep3"));
        // Four folders below Applications, one level beyond MAX_SCAN_DEPTH, so this bundle must
        // not be listed.
        make_bundle(apps / "a" / "b" / "c" / "d" / "Deep4.app", app("com.deep4", "Deep4"));
        make_bundle(apps / "Upper.APP", app("com.upper", "Upper"));
        make_bundle(apps / "Outer.app", app("com.outer", "Outer"));
        // Inside Outer's contents, which are not scanned, so this bundle must not be listed.
        make_bundle(apps / "Outer.app" / "Contents" / "Nested.app", app("com.nested", "Nested"));
        make_bundle(apps / "Broken.app", {});
        // The metadata file is removed after creation, leaving a bundle that the listing drops.
        std::filesystem::remove(apps / "Broken.app" / "Contents" / "Info.plist");
        make_bundle(apps / "Empty.app", {{"CFBundleIdentifier", std::string("com.empty")},
                                         {"CFBundleDisplayName", std::string("")},
                                         {"CFBundleName", std::string("Named")}});
        make_bundle(apps / "Same1.app", app("com.b.same", "Same"));
        // The same name as Same1 apart from case, so the id breaks the tie.
        make_bundle(apps / "Same2.app", app("com.a.same", "same"));
        macos_bundle::testing::write_bytes(apps / "notes.txt", "not an application");
        // Elsewhere: reached only through symbolic links.
        make_bundle(root / "elsewhere" / "Hidden.app", app("com.hidden", "Hidden"));
        make_bundle(root / "elsewhere" / "Real.app", app("com.linked", "Linked Real"));
        // A link to a folder: its bundles must stay unlisted. The loop link below points back at
        // Applications itself.
        stdfs::create_directory_symlink(root / "elsewhere", apps / "link-to-folder");
        stdfs::create_directory_symlink(root / "elsewhere" / "Real.app", apps / "Linked.app");
        stdfs::create_directory_symlink(apps, apps / "loop");

        make_bundle(system_root / "System" / "Applications" / "Calculator.app", app("com.apple.calculator", "Calculator"));
        // Same bundle id as Applications/Dup.app, so only one of the two can be listed.
        make_bundle(home / "Applications" / "Dup.app", app("com.dup", "Dup"));
        make_bundle(home / "Applications" / "Tools" / "Mine.app", app("org.mine", "Mine"));
    }
    std::filesystem::path system_root;
    std::filesystem::path home;
};

}  // namespace vk::host_actions::testing
