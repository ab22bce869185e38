/*
 * Recognises the keyboard by device name. The name is trimmed and its ASCII letters are
 * lower-cased; it then matches if it equals the whole-name form exactly or contains any brand form
 * anywhere.
 */
#include "ai_keyboard_identity/identity.hpp"

#include "base/text/text.hpp"

#include <array>
#include <string>

namespace vk::ai_keyboard_identity {

namespace {
constexpr std::array<std::string_view, 4> NAME_FORMS = {"vellumkey", "vellum key", "vellum-key", "tolvane"};
constexpr std::string_view WHOLE_NAME = "ai keyboard";
}  // namespace

bool is_known_ai_keyboard_name(std::string_view name) {
    std::string lower(text::trim(name));
    for (char& c : lower) {
        // Only A–Z are folded, so non-ASCII letters keep their case and an accented spelling does
        // not match.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == WHOLE_NAME) return true;
    for (std::string_view form : NAME_FORMS) {
        if (lower.find(form) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vk::ai_keyboard_identity
