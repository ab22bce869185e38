#pragma once
// User-perceived characters: the extended grapheme clusters of Unicode 15.0
// (the default segmentation rules, tables generated into unicode_tables.cpp).

#include <cstddef>
#include <string_view>

namespace vk::text {

// Number of extended grapheme clusters in UTF-8 text; an invalid subpart
// counts as one U+FFFD.
[[nodiscard]] std::size_t grapheme_count(std::string_view utf8);

}  // namespace vk::text
