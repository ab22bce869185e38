#pragma once
// The generated Unicode tables (unicode_tables.cpp, made by gen_tables.py).
// Private to vk::text.

#include <cstddef>

namespace vk::text::tables {

struct Range {
    char32_t first;
    char32_t last;  // inclusive
};

struct Mapping {
    char32_t from;
    char32_t to;
};

// Grapheme_Cluster_Break values; Other for code points in no range.
enum class GraphemeBreak : unsigned char {
    Other,
    CR,
    LF,
    Control,
    Extend,
    ZWJ,
    Regional_Indicator,
    Prepend,
    SpacingMark,
    L,
    V,
    T,
    LV,
    LVT,
};

struct GraphemeBreakRange {
    char32_t first;
    char32_t last;  // inclusive
    GraphemeBreak value;
};

struct SpecialMapping {
    char32_t from;
    unsigned length;
    char32_t to[3];
};

// All sorted by code point, ranges disjoint and not adjacent (except as noted).
extern const Range WHITE_SPACE[];
extern const std::size_t WHITE_SPACE_SIZE;
extern const Range CASED[];
extern const std::size_t CASED_SIZE;
extern const Range CASE_IGNORABLE[];
extern const std::size_t CASE_IGNORABLE_SIZE;
extern const Range EXTENDED_PICTOGRAPHIC[];
extern const std::size_t EXTENDED_PICTOGRAPHIC_SIZE;
// Sorted and disjoint; adjacent ranges may touch when their values differ.
extern const GraphemeBreakRange GRAPHEME_BREAK[];
extern const std::size_t GRAPHEME_BREAK_SIZE;
extern const Mapping LOWER_SIMPLE[];
extern const std::size_t LOWER_SIMPLE_SIZE;
extern const SpecialMapping LOWER_SPECIAL[];
extern const std::size_t LOWER_SPECIAL_SIZE;

}  // namespace vk::text::tables
