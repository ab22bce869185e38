/*
 * Checks that an executable sits in an X.app/Contents/MacOS layout of real folders, then reads
 * Contents/Info.plist and compares its trimmed CFBundleIdentifier with the expected one.
 * inspect_app_bundle_executable is the shared first step: both ensure_ functions run it and pass
 * its error text through unchanged before adding their own check. The install check compares the
 * .app folder with /Applications and <home>/Applications component by component. The Bluetooth
 * check rereads Info.plist for a non-blank usage description. Every failure is a formatted string,
 * with paths shown through lossy UTF-8 decoding.
 */
#include "macos_bundle/macos_bundle.hpp"

#include "base/text/text.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::macos_bundle {

namespace {

namespace stdfs = std::filesystem;

// Lossy decoding lets a path with invalid UTF-8 bytes still be shown in a message.
std::string shown(const stdfs::path& path) { return text::decode_utf8_lossy(path.native()); }

// The path's parent when it has one (a lone name or the root has none).
std::optional<stdfs::path> parent_of(const stdfs::path& path) {
    // "/" and an empty path have no relative part; "vellumkey" has an empty parent; "/vellumkey"
    // gives "/".
    if (!path.has_relative_path()) return std::nullopt;
    auto parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// A path that names no folder (absent, unreadable or something else) is not
// part of a bundle, whatever its name says.
bool is_folder(const stdfs::path& path) {
    std::error_code ignored;
    // The error_code overload keeps a failed query from throwing, and any failure counts as no
    // folder.
    return stdfs::is_directory(path, ignored);
}

Result<PropertyList, std::string> read_info_plist(const stdfs::path& plist_path) {
    auto list = PropertyList::read(plist_path);
    if (!list) return fail(fmt::format("读取 {} 失败: {}", shown(plist_path), list.error()));
    if (!list->is_dictionary()) return fail(fmt::format("{} 的根节点不是字典", shown(plist_path)));
    return list;
}

// Component by component, so "/ApplicationsOld" is not below "/Applications".
bool starts_with_components(const stdfs::path& path, const stdfs::path& prefix) {
    // std::mismatch stops at the first differing component. "/ApplicationsOld/X.app" against
    // "/Applications" differs at the second component, so q is not at the end and the result is
    // false. A path equal to the prefix counts as below it.
    auto [p, q] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
    return q == prefix.end();
}

}  // namespace

Result<std::string, std::string> required_non_empty_string(const PropertyList& dictionary, std::string_view key,
                                                           const stdfs::path& plist_path) {
    // An absent key and a non-string value both give no string, and both produce the same
    // missing-value error.
    if (auto value = dictionary.string_value(key)) {
        // Surrounding blanks are dropped, and a value that is nothing but blanks counts as
        // missing.
        const std::string_view trimmed = text::trim(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return fail(fmt::format("{} 缺少非空的 {}", shown(plist_path), key));
}

Result<MacosAppBundle, std::string> inspect_app_bundle_executable(const stdfs::path& executable) {
    const auto macos = parent_of(executable);
    const auto contents = macos ? parent_of(*macos) : std::nullopt;
    // Names are compared exactly, so "macos" or "contents" fail, and each folder must exist on
    // disk.
    if (!macos || macos->filename() != "MacOS" || !is_folder(*macos) || !contents ||
        contents->filename() != "Contents" || !is_folder(*contents)) {
        return fail(fmt::format("{} 不位于 .app/Contents/MacOS 中", shown(executable)));
    }
    const auto bundle = parent_of(*contents);
    // extension() of a name that is only ".app" is empty, so a hidden folder named ".app" fails
    // here, as does ".APP" under the exact comparison.
    if (!bundle || bundle->extension() != ".app" || !is_folder(*bundle)) {
        return fail(fmt::format("{} 不位于有效的 macOS .app Bundle 中", shown(executable)));
    }
    if (bundle->filename().empty()) return fail(fmt::format("{} 的 App Bundle 路径无效", shown(executable)));

    const auto plist_path = *contents / "Info.plist";
    // A read failure or a missing identifier ends the check with that step's own text.
    auto info = VK_TRY(read_info_plist(plist_path));
    auto identifier = VK_TRY(required_non_empty_string(info, "CFBundleIdentifier", plist_path));
    // The comparison is exact after trimming, so an upper-case identifier is rejected.
    if (identifier != EXPECTED_BUNDLE_IDENTIFIER) {
        return fail(fmt::format("{} 的 CFBundleIdentifier '{}' 不是预期的 {}", shown(plist_path), identifier,
                                EXPECTED_BUNDLE_IDENTIFIER));
    }
    return MacosAppBundle{*contents, std::move(identifier)};
}

bool is_persistent_install_location(const stdfs::path& bundle, const stdfs::path& home) {
    // With home "/Users/u" the second prefix is "/Users/u/Applications"; a relative bundle path
    // never matches "/Applications".
    return starts_with_components(bundle, "/Applications") || starts_with_components(bundle, home / "Applications");
}

Result<void, std::string> ensure_persistent_install_location(const stdfs::path& executable) {
    auto app = VK_TRY(inspect_app_bundle_executable(executable));
    // The .app folder is recovered as the parent of contents_dir.
    const auto bundle = parent_of(app.contents_dir);
    if (!bundle) return fail(fmt::format("{} 的 App Bundle 路径无效", shown(executable)));
    const stdfs::path home = platform::user_folders().home();
    // An empty home would make home / "Applications" the relative path "Applications", so it is
    // refused before the comparison.
    if (home.empty()) return fail(std::string("无法确定当前用户目录"));
    if (is_persistent_install_location(*bundle, home)) return {};
    return fail(fmt::format("{} 尚未安装到 /Applications 或用户 Applications 目录，不能用于开机后台", shown(*bundle)));
}

Result<void, std::string> ensure_bluetooth_capable_app_bundle(const stdfs::path& executable) {
    auto app = VK_TRY(inspect_app_bundle_executable(executable));
    // Info.plist is read again because MacosAppBundle keeps only the folder and the identifier.
    const auto plist_path = app.contents_dir / "Info.plist";
    auto info = VK_TRY(read_info_plist(plist_path));
    auto usage = VK_TRY(required_non_empty_string(info, "NSBluetoothAlwaysUsageDescription", plist_path));
    (void)usage;
    return {};
}

}  // namespace vk::macos_bundle
