/*
 * Checks the alias table and its raw fallback with one table-driven test.
 */
#include "config/correction_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using namespace vk::config;

// Each row gives an input, its expected canonical form or none, and its validated form. The rows
// with changed case, a leading or trailing space, or empty text all fall to raw.
TEST(CorrectionMode, CanonicalFormsAreExactAndCaseSensitive) {
    const struct {
        const char* in;
        std::optional<std::string_view> canonical;
        std::string_view validated;
    } cases[] = {
        {"raw", "raw", "raw"},
        {"smart", "smart", "smart"},
        {"tidy", "smart", "smart"},
        {"light", "smart", "smart"},
        {"structured", "smart", "smart"},
        {"custom", "custom", "custom"},
        {"Smart", std::nullopt, "raw"},
        {"RAW", std::nullopt, "raw"},
        {" smart", std::nullopt, "raw"},
        {"smart ", std::nullopt, "raw"},
        {"", std::nullopt, "raw"},
        {"fancy", std::nullopt, "raw"},
    };
    for (const auto& c : cases) {
        // Streaming the input names the row that failed.
        EXPECT_EQ(canonical_correction_mode(c.in), c.canonical) << c.in;
        EXPECT_EQ(validate_correction_mode(c.in), c.validated) << c.in;
    }
    EXPECT_EQ(default_correction_mode(), "raw");
}

}  // namespace
