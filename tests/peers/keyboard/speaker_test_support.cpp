/*
 * Looks up a named vector by scanning the vectors file's whitespace-separated name and value pairs
 * from the start on each call, throwing when no name matches, and decodes hex two digits at a
 * time.
 */
#include "tests/peers/keyboard/speaker_test_support.hpp"

#include <fstream>

namespace vk::peers::keyboard {

std::string speaker_vector(std::string_view name) {
    std::ifstream in(VK_SPEAKER_VECTORS_FILE);
    std::string key;
    std::string value;
    while (in >> key >> value) {
        if (key == name) return value;
    }
    throw std::runtime_error("no speaker vector " + std::string(name));
}

Bytes speaker_vector_bytes(std::string_view name) {
    const std::string hex = speaker_vector(name);
    Bytes out;
    // An odd trailing hex digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace vk::peers::keyboard
