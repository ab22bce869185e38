/*
 * Parses XML or binary property lists through libplist into a tree held by a shared Node, and
 * answers key questions about the root dictionary. read loads the file and hands the bytes to
 * parse. When libplist produces no tree, parse asks readable() whether the library could be opened
 * at all, so the caller gets the library's own error rather than a wrong "invalid format" verdict.
 * Copies of a PropertyList share one tree, and every query starts from that root.
 */
#include "macos_bundle/property_list.hpp"

#include "base/fs/fs.hpp"
#include "base/plist/plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>

namespace vk::macos_bundle {

// Owns the libplist tree and frees it in its destructor. Copying is deleted so that only the
// shared_ptr shares it, and the tree is freed once, when the last PropertyList holding it goes.
struct PropertyList::Node {
    explicit Node(plist_t p) : plist(p) {}
    ~Node() { plist_free(plist); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    plist_t plist;
};

namespace {

// Any root that is not a dictionary answers null, so contains, string_value and array_value all
// report absence on an array or string root. The key is copied into a std::string because a
// string_view need not end in a null character.
plist_t item(plist_t dict, std::string_view key) {
    if (plist_get_node_type(dict) != PLIST_DICT) return nullptr;
    return plist_dict_get_item(dict, std::string(key).c_str());
}

// Gives none for an absent or non-string node. A string node whose text comes back null gives an
// empty string. Otherwise the library's buffer is copied and then released with free.
std::optional<std::string> text_of(plist_t value) {
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(value, &text);
    if (text == nullptr) return std::string();
    std::string out(text);
    std::free(text);
    return out;
}

}  // namespace

Result<PropertyList, std::string> PropertyList::parse(std::string_view bytes) {
    if (bytes.empty()) return fail(std::string("empty property list"));
    // The length goes to libplist as a uint32_t, so larger inputs are refused rather than silently
    // truncated.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return fail(std::string("property list too large"));
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    if (raw == nullptr) {
        // Without the library nothing reads, which says nothing of these bytes.
        VK_TRY(readable());
        return fail(std::string("not a valid XML or binary property list"));
    }
    return PropertyList(std::make_shared<Node>(raw));
}

Result<void, std::string> PropertyList::readable() {
    if (auto library = plist::loaded(); !library) return fail("property lists cannot be read: " + library.error());
    return {};
}

Result<PropertyList, std::string> PropertyList::read(const std::filesystem::path& path) {
    auto bytes = fs::read_file(path);
    if (!bytes) return fail(bytes.error().text);
    return parse(*bytes);
}

bool PropertyList::is_dictionary() const { return plist_get_node_type(m_root->plist) == PLIST_DICT; }

bool PropertyList::contains(std::string_view key) const { return item(m_root->plist, key) != nullptr; }

std::optional<std::string> PropertyList::string_value(std::string_view key) const {
    return text_of(item(m_root->plist, key));
}

// Each element goes through text_of, so a non-string element becomes none in its own place and
// indexes stay aligned with the array.
std::optional<std::vector<std::optional<std::string>>> PropertyList::array_value(std::string_view key) const {
    plist_t value = item(m_root->plist, key);
    if (value == nullptr || plist_get_node_type(value) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::optional<std::string>> out;
    for (std::uint32_t i = 0; i < plist_array_get_size(value); ++i) out.push_back(text_of(plist_array_get_item(value, i)));
    return out;
}

}  // namespace vk::macos_bundle
