/*
 * Checks by path shape that the executable sits at X.app/Contents/MacOS/<exe>, then reads
 * Contents/Info.plist with libplist and requires a dictionary root holding a non-empty string
 * under NSBluetoothAlwaysUsageDescription. Each failure returns a text naming the path involved.
 */
#include "ai_keyboard_device/bundle_check.hpp"

#include "base/fs/fs.hpp"

#include <fmt/core.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace vk::ai_keyboard_device {

namespace {

// Lets unique_ptr release the parsed tree with plist_free on every return path.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

}  // namespace

Result<void, std::string> ensure_bluetooth_capable_app_bundle(const std::filesystem::path& executable) {
    const auto macos = executable.parent_path();
    const auto contents = macos.parent_path();
    const auto bundle = contents.parent_path();
    // Only the directory names are compared; nothing here checks that the directories exist.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
        return std::unexpected(fmt::format("{} 不在 .app 应用包内", executable.string()));
    }
    const auto info = contents / "Info.plist";
    auto bytes = fs::read_file(info);
    if (!bytes) return std::unexpected(fmt::format("读取 {} 失败: {}", info.string(), bytes.error().text));
    plist_t raw = nullptr;
    // The parse call's return value is not inspected; raw starts null, so a parse that yields no
    // tree is caught by the check on root.
    plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
    PlistPtr root(raw);
    if (!root) return std::unexpected(fmt::format("读取 {} 失败: 不是有效的属性列表", info.string()));
    if (plist_get_node_type(root.get()) != PLIST_DICT) return std::unexpected(fmt::format("{} 的根节点不是字典", info.string()));
    plist_t usage = plist_dict_get_item(root.get(), "NSBluetoothAlwaysUsageDescription");
    std::string text;
    // A missing key or a non-string value leaves text empty, giving the same error as an empty
    // description.
    if (usage && plist_get_node_type(usage) == PLIST_STRING) {
        char* value = nullptr;
        // The library allocates the returned copy; it is released with free once copied.
        plist_get_string_val(usage, &value);
        if (value) {
            text = value;
            std::free(value);
        }
    }
    if (text.empty()) {
        return std::unexpected(fmt::format("{} 缺少非空的 NSBluetoothAlwaysUsageDescription", info.string()));
    }
    return {};
}

}  // namespace vk::ai_keyboard_device
