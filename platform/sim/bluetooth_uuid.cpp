// The framework's UUID texts (plain helpers of platform/bluetooth.hpp).
#include "platform/bluetooth.hpp"

#include <cctype>

namespace vk::platform::bt {
namespace {

// The tail after the first eight hex digits of a long UUID. A 4- or 8-digit short form is widened
// onto it, and a long form made of "0000", four digits and this tail is shortened back to those
// four digits.
constexpr std::string_view BASE_SUFFIX = "-0000-1000-8000-00805F9B34FB";

// An empty text passes as well, so callers check the length before calling it.
bool all_hex(std::string_view s) {
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The 36-character form of a framework text (short forms on the base UUID).
std::optional<std::string> expanded(std::string_view text) {
    // Example: "2a29" canonicalises to "2A29", then becomes "00002A29" followed by the tail, 36
    // characters.
    auto canonical = uuid_string(text);
    if (!canonical) return std::nullopt;
    if (canonical->size() == 4) return "0000" + *canonical + std::string(BASE_SUFFIX);
    if (canonical->size() == 8) return *canonical + std::string(BASE_SUFFIX);
    return canonical;
}

}  // namespace

std::optional<std::string> uuid_string(std::string_view text) {
    // A short form is only upper-cased; an 8-digit form keeps all eight digits even when it starts
    // with "0000".
    if ((text.size() == 4 || text.size() == 8) && all_hex(text)) return upper(text);
    std::string hyphenated;
    if (text.size() == 32 && all_hex(text)) {
        hyphenated = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                     std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                     std::string(text.substr(20));
    } else if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Dashes at 8, 13, 18 and 23 make the 8-4-4-4-12 layout; every other character must be
            // a hex digit.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        }
        hyphenated = std::string(text);
    } else {
        return std::nullopt;
    }
    std::string out = upper(hyphenated);
    // Both the 36-character form and the 32-digit form shorten to four digits here, and an 8-digit
    // value on the tail stays long.
    if (out.starts_with("0000") && std::string_view(out).substr(8) == BASE_SUFFIX) return out.substr(4, 4);
    return out;
}

bool same_uuid(std::string_view a, std::string_view b) {
    auto x = expanded(a);
    auto y = expanded(b);
    // Either text failing to parse gives false, even when both texts are the same.
    return x && y && *x == *y;
}

}  // namespace vk::platform::bt
