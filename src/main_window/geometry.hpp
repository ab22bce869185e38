#pragma once
// The main window's remembered geometry, in a form that survives monitor
// changes: the size in logical points, the position as ratios of the free space
// of the monitor's work area, and the monitor's name. These are the pure parts:
// capturing a geometry from physical bounds, resolving it onto a monitor, and
// choosing the monitor. Positions and work areas are physical pixels; stored
// sizes are logical points (physical ÷ scale factor).

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "platform/display.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::main_window {

inline constexpr std::string_view GEOMETRY_FILE_NAME = "main-window-geometry-v1.json";
inline constexpr std::uint8_t GEOMETRY_VERSION = 1;
// The record is a few dozen bytes; a larger file is refused unread.
inline constexpr std::size_t GEOMETRY_FILE_MAX_BYTES = 64u * 1024u;
// The window never gets smaller than this, unless the work area itself is smaller.
inline constexpr double MIN_LOGICAL_WIDTH = 720.0;
inline constexpr double MIN_LOGICAL_HEIGHT = 520.0;

struct PersistedGeometry {
    std::uint8_t version = GEOMETRY_VERSION;
    double logical_width = 0;
    double logical_height = 0;
    // (window x − work-area x) ÷ (work-area width − window width), 0…1 when captured.
    double work_area_x_ratio = 0;
    double work_area_y_ratio = 0;
    std::optional<std::string> monitor_name;

    // Version 1, both sizes finite and > 0, both ratios finite.
    [[nodiscard]] bool is_valid() const;
    [[nodiscard]] bool operator==(const PersistedGeometry&) const = default;
};

inline auto describe(json::tag<PersistedGeometry>) {
    using namespace json;
    return record<PersistedGeometry>("PersistedGeometry", field("version", &PersistedGeometry::version),
                                     field("logical_width", &PersistedGeometry::logical_width),
                                     field("logical_height", &PersistedGeometry::logical_height),
                                     field("work_area_x_ratio", &PersistedGeometry::work_area_x_ratio),
                                     field("work_area_y_ratio", &PersistedGeometry::work_area_y_ratio),
                                     field("monitor_name", &PersistedGeometry::monitor_name));
}

// The file's bytes: two-space indentation, one field per line, no final line feed.
[[nodiscard]] std::string geometry_to_json(const PersistedGeometry& geometry);
// Fields in any order or the six values as an array; unknown fields skipped;
// missing or null monitor_name is absent; duplicates and trailing text refused.
[[nodiscard]] Result<PersistedGeometry> geometry_from_json(std::string_view text);

struct MonitorGeometry {
    std::optional<std::string> name;
    double scale_factor = 1.0;
    std::int32_t work_area_x = 0;
    std::int32_t work_area_y = 0;
    std::uint32_t work_area_width = 0;
    std::uint32_t work_area_height = 0;
    [[nodiscard]] bool operator==(const MonitorGeometry&) const = default;
};

struct ResolvedPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    [[nodiscard]] bool operator==(const ResolvedPlacement&) const = default;
};

// Outer position and inner size of a window, physical.
struct WindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    [[nodiscard]] bool operator==(const WindowBounds&) const = default;
};

// None unless the work area is not empty and the scale factor finite and > 0.
[[nodiscard]] std::optional<MonitorGeometry> monitor_geometry(const platform::Monitor& monitor);
[[nodiscard]] std::optional<MonitorGeometry> monitor_geometry(const std::optional<platform::Monitor>& monitor);

[[nodiscard]] std::optional<PersistedGeometry> capture_geometry(const WindowBounds& bounds,
                                                                const MonitorGeometry& monitor);

// The physical minimum size on a monitor: the logical minimum, reduced to the
// logical work area, times the scale, rounded, within 1…work area. None for a
// monitor that monitor_geometry() would refuse.
struct PhysicalMinimum {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
[[nodiscard]] std::optional<PhysicalMinimum> physical_minimum(const MonitorGeometry& monitor);

[[nodiscard]] std::optional<ResolvedPlacement> resolve_geometry(const PersistedGeometry& geometry,
                                                                const MonitorGeometry& monitor);

// The remembered monitor by exact name, else the primary, current or first;
// without a remembered name the current monitor first.
[[nodiscard]] std::optional<MonitorGeometry> choose_target_monitor(const std::optional<PersistedGeometry>& remembered,
                                                                   const std::optional<MonitorGeometry>& current,
                                                                   const std::optional<MonitorGeometry>& primary,
                                                                   const std::vector<MonitorGeometry>& available);

// Rounds half away from zero and saturates to the target type's range.
[[nodiscard]] std::int32_t round_saturating_i32(double value);
[[nodiscard]] std::uint32_t round_saturating_u32(double value);

}  // namespace vk::main_window
