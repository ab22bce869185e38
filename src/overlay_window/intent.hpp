#pragma once
// The overlay's size classes with their catalog sizes, and the window states
// the overlay page stages: a custom placement, the window intent, and the
// prepared intent that carries the logical size of its class.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::overlay_window {

enum class OverlaySizeClass : std::uint8_t { compact, wide_single, wide_error_2, wide_error_3 };

inline auto describe(json::tag<OverlaySizeClass>) {
    return json::enumeration<OverlaySizeClass>({{"compact", OverlaySizeClass::compact},
                                                {"wide-single", OverlaySizeClass::wide_single},
                                                {"wide-error-2", OverlaySizeClass::wide_error_2},
                                                {"wide-error-3", OverlaySizeClass::wide_error_3}});
}

// Logical points.
struct LogicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    [[nodiscard]] bool operator==(const LogicalSize&) const = default;
};

inline auto describe(json::tag<LogicalSize>) {
    using namespace json;
    return record<LogicalSize>("LogicalSize", field("width", &LogicalSize::width), field("height", &LogicalSize::height));
}

struct OverlayGeometryCatalog {
    LogicalSize compact;
    LogicalSize wide_single;
    LogicalSize wide_error_2;
    LogicalSize wide_error_3;
    [[nodiscard]] LogicalSize size_of(OverlaySizeClass size_class) const;
};

inline auto describe(json::tag<OverlayGeometryCatalog>) {
    using namespace json;
    return record<OverlayGeometryCatalog>(
        "OverlayGeometryCatalog", field("compact", &OverlayGeometryCatalog::compact),
        field("wide-single", &OverlayGeometryCatalog::wide_single),
        field("wide-error-2", &OverlayGeometryCatalog::wide_error_2),
        field("wide-error-3", &OverlayGeometryCatalog::wide_error_3));
}

// The catalog as the program carries it (the overlay page holds the same sizes).
[[nodiscard]] std::string_view geometry_catalog_text();
// Parsed once; a failed parse gives every caller the same
// "invalid shared overlay geometry catalog: {}" text.
[[nodiscard]] Result<OverlayGeometryCatalog, std::string> geometry_catalog();
// The parse behind geometry_catalog(), for any text.
[[nodiscard]] Result<OverlayGeometryCatalog, std::string> parse_geometry_catalog(std::string_view text);

// The page's viewport when it recorded a custom position, in physical pixels.
struct OverlayViewport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    [[nodiscard]] bool operator==(const OverlayViewport&) const = default;
};

// A position the user chose: the window's top-left corner in physical pixels.
struct OverlayCustomPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<OverlayViewport> viewport;
    [[nodiscard]] bool operator==(const OverlayCustomPlacement&) const = default;
};

struct OverlayWindowIntent {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    std::optional<OverlayCustomPlacement> placement;
    bool visible = false;
    config::OverlayAnchorMode anchor_mode = config::OverlayAnchorMode::Fixed;
    config::OverlayPosition position = config::OverlayPosition::Bottom;
    OverlaySizeClass size_class = OverlaySizeClass::compact;
    [[nodiscard]] bool operator==(const OverlayWindowIntent&) const = default;
};

// Equal epoch, visibility, size class, anchor mode, position and placement (the
// revision is not compared).
[[nodiscard]] bool same_content(const OverlayWindowIntent& a, const OverlayWindowIntent& b);

struct PreparedOverlayWindowIntent {
    OverlayWindowIntent intent;
    // The logical size of the size class when the intent was quiesced.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    [[nodiscard]] bool operator==(const PreparedOverlayWindowIntent&) const = default;
};

}  // namespace vk::overlay_window
