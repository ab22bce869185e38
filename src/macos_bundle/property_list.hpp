#pragma once
// Property lists (XML or binary) read from a file, with the few questions the
// bundle checks and the application listing ask of them.

#include "base/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::macos_bundle {

class PropertyList {
public:
    // The whole file, XML or binary; the error is the reader's text.
    [[nodiscard]] static Result<PropertyList, std::string> read(const std::filesystem::path& path);
    // The same for bytes in memory.
    [[nodiscard]] static Result<PropertyList, std::string> parse(std::string_view bytes);
    // Whether any property list can be read here (libplist is opened for them):
    // the library's error when not, which is also what read and parse say.
    [[nodiscard]] static Result<void, std::string> readable();

    [[nodiscard]] bool is_dictionary() const;
    // Whether the root dictionary has the key (whatever its value's type).
    [[nodiscard]] bool contains(std::string_view key) const;
    // The value of a key of the root dictionary when it is a string.
    [[nodiscard]] std::optional<std::string> string_value(std::string_view key) const;
    // The elements of a key's array value, each the text of a string element
    // or none for another type; none when the value is not an array.
    [[nodiscard]] std::optional<std::vector<std::optional<std::string>>> array_value(std::string_view key) const;

private:
    struct Node;
    explicit PropertyList(std::shared_ptr<Node> root) : m_root(std::move(root)) {}
    std::shared_ptr<Node> m_root;
};

}  // namespace vk::macos_bundle
