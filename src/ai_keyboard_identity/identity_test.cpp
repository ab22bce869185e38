/*
 * Table test of the name rule: trimming, including Unicode white space, ASCII-only case folding,
 * substring matches for the brand forms, an exact match only for the whole-name form, and
 * rejection of empty or blank names.
 */
#include "ai_keyboard_identity/identity.hpp"

#include <gtest/gtest.h>

namespace vk::ai_keyboard_identity {
namespace {

TEST(KnownName, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"  VELLUMKEY ai  ", true},
        {"Vellum Key Mini", true},
        {"my vellum-key", true},
        {"TOLVANE Board", true},
        {"ai keyboard", true},
        {"\u3000 AI Keyboard \t", true},  // Unicode white space trimmed too
        {"ai keyboard pro", false},       // whole-name rule
        {"my ai keyboard", false},
        {"vellumkeys", true},
        {"VELLUMKÉY", false},  // only ASCII letters fold
        {"", false},
        {" \t\n ", false},
        {"Generic Keyboard", false},
    };
    for (auto [name, known] : cases) EXPECT_EQ(is_known_ai_keyboard_name(name), known) << "'" << name << "'";
}

}  // namespace
}  // namespace vk::ai_keyboard_identity
