/*
 * Builds property-list bytes for fixture bundles with libplist. dictionary_bytes turns string or
 * integer entries into a dictionary, and array_bytes gives a root that is not a dictionary. Both
 * serialise through plist_bytes in XML or binary form. make_bundle writes the result to
 * Contents/Info.plist under the bundle folder.
 */
#pragma once
// Fixture bundles for tests: folders with a Contents/Info.plist written in
// either property-list form.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vk::macos_bundle::testing {

enum class PlistForm { xml, binary };
using PlistValue = std::variant<std::string, std::int64_t>;
using PlistEntries = std::vector<std::pair<std::string, PlistValue>>;

// Takes ownership of root. Once the serialised bytes are copied, both the output buffer and the
// tree are freed, so callers must not touch root afterwards.
inline std::string plist_bytes(plist_t root, PlistForm form) {
    char* data = nullptr;
    std::uint32_t length = 0;
    if (form == PlistForm::xml) {
        plist_to_xml(root, &data, &length);
    } else {
        plist_to_bin(root, &data, &length);
    }
    std::string out(data, length);
    std::free(data);
    plist_free(root);
    return out;
}

inline std::string dictionary_bytes(const PlistEntries& entries, PlistForm form = PlistForm::xml) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : entries) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            plist_dict_set_item(dict, key.c_str(), plist_new_string(text->c_str()));
        } else {
            // Integers are stored through a cast to uint64_t, so a negative entry wraps; for
            // example, -1 becomes 18446744073709551615.
            plist_dict_set_item(dict, key.c_str(), plist_new_uint(static_cast<std::uint64_t>(std::get<std::int64_t>(value))));
        }
    }
    return plist_bytes(dict, form);
}

// A one-element array root, for exercising a property list whose root is not a dictionary.
inline std::string array_bytes(PlistForm form = PlistForm::xml) {
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("not a dictionary"));
    return plist_bytes(array, form);
}

// Missing parent folders are created first. The file is opened in binary mode so the binary form
// is written byte for byte.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// <bundle>/Contents/Info.plist; answers the bundle folder.
inline std::filesystem::path make_bundle(const std::filesystem::path& bundle, const PlistEntries& entries,
                                         PlistForm form = PlistForm::xml) {
    // The folder is returned unchanged, so callers can pass it straight to bundle checks.
    write_bytes(bundle / "Contents" / "Info.plist", dictionary_bytes(entries, form));
    return bundle;
}

}  // namespace vk::macos_bundle::testing
