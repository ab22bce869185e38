#pragma once
// The overlay window's geometry: the window state request the overlay page
// sends, the intent built from it, the target rectangle on the chosen monitor
// (fixed or mouse anchor, top or bottom, custom positions, scale, rounding,
// clamping) and the placement of the window there.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/json_codec.hpp"
#include "overlay_window/intent.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vk::window {

// A position the user chose, physical pixels of the global desktop: (x, y) is
// the window's top-left corner; width and height the page's viewport then.
struct OverlayCustomPosition {
    double x = 0;
    double y = 0;
    std::optional<double> width;
    std::optional<double> height;
};

inline auto describe(json::tag<OverlayCustomPosition>) {
    using namespace json;
    return record<OverlayCustomPosition>("OverlayCustomPosition", field("x", &OverlayCustomPosition::x),
                                         field("y", &OverlayCustomPosition::y),
                                         field("width", &OverlayCustomPosition::width),
                                         field("height", &OverlayCustomPosition::height));
}

// The argument "request" of the five window state steps.
struct OverlayWindowStateRequest {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    bool visible = false;
    overlay_window::OverlaySizeClass size_class = overlay_window::OverlaySizeClass::compact;
    config::OverlayAnchorMode anchor_mode = config::OverlayAnchorMode::Fixed;
    config::OverlayPosition position = config::OverlayPosition::Bottom;
    std::optional<OverlayCustomPosition> custom_position;
    // Accepted and not used.
    std::optional<std::uint64_t> scale_generation;
};

inline auto describe(json::tag<OverlayWindowStateRequest>) {
    using namespace json;
    using R = OverlayWindowStateRequest;
    return record<R>("OverlayWindowStateRequest", field("epoch", &R::epoch), field("revision", &R::revision),
                     field("visible", &R::visible), field("sizeClass", &R::size_class),
                     field("anchorMode", &R::anchor_mode), field("position", &R::position),
                     field("customPosition", &R::custom_position), field("scaleGeneration", &R::scale_generation));
}

inline constexpr std::string_view CUSTOM_X_INVALID = "overlay custom x coordinate is invalid";
inline constexpr std::string_view CUSTOM_Y_INVALID = "overlay custom y coordinate is invalid";
inline constexpr std::string_view NO_MONITOR = "No monitor is available for the overlay window";
inline constexpr std::string_view INVALID_SCALE = "invalid monitor scale factor";
inline constexpr std::string_view SCALED_SIZE_OUT_OF_RANGE = "scaled overlay size is outside the supported range";

[[nodiscard]] Result<overlay_window::OverlayWindowIntent, std::string> request_intent(
    const OverlayWindowStateRequest& request);

struct OverlayTargetBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    platform::PhysicalRect work_area;
    double scale = 1.0;
    [[nodiscard]] bool operator==(const OverlayTargetBounds&) const = default;
};

// The window's current monitor, else the primary one, else none (errors of
// either query count as none).
[[nodiscard]] std::optional<platform::Monitor> fallback_monitor(const shell::Window& window);

[[nodiscard]] Result<OverlayTargetBounds, std::string> target_bounds(const shell::Window& window,
                                                                     const overlay_window::OverlayWindowIntent& intent,
                                                                     std::uint32_t logical_width,
                                                                     std::uint32_t logical_height);

struct AppliedBounds {
    std::uint32_t viewport_rounding_tolerance = 1;
    std::uint64_t scale_generation = 0;
};

// Click-through on, then (on another monitor: first small inside the target
// work area) the logical size and the physical position. A failing window
// operation answers the shell's text; what was done before it stays.
[[nodiscard]] Result<AppliedBounds, std::string> apply_visible_overlay_bounds(shell::Window& window,
                                                                              const OverlayTargetBounds& bounds,
                                                                              std::uint32_t logical_width,
                                                                              std::uint32_t logical_height);

}  // namespace vk::window
