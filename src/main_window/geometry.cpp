/*
 * Converts a window's physical bounds into a stored geometry (logical size plus position ratios)
 * and back onto a possibly different monitor. capture_geometry and resolve_geometry are inverses
 * on one monitor, and the tests check that resolving a captured placement reproduces it. Both
 * share the helpers for ratio, length and placement, and refuse a monitor whose scale is not
 * finite and positive or whose work area is empty. choose_target_monitor picks which monitor to
 * resolve onto before resolve_geometry runs.
 */
#include "main_window/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vk::main_window {

namespace {

bool monitor_is_usable(const MonitorGeometry& m) {
    return std::isfinite(m.scale_factor) && m.scale_factor > 0 && m.work_area_width != 0 && m.work_area_height != 0;
}

// Ratios outside 0…1 are accepted in stored files, so every use clamps them here.
double clamp_unit(double ratio) { return std::clamp(ratio, 0.0, 1.0); }

// Where the window starts along one axis: flush left at ratio 0, flush right at 1.
double capture_ratio(std::int32_t position, std::uint32_t size, std::int32_t area_position, std::uint32_t area_size) {
    // A window as large as or larger than the work area has no free space. It stores 0 rather than
    // dividing by zero or a negative length.
    if (size >= area_size) return 0.0;
    const double offset = static_cast<double>(position) - static_cast<double>(area_position);
    // Example: window x 600, area x 100, area width 2000, window width 1000 gives 500 ÷ 1000 =
    // 0.5; a window left of the area clamps to 0.
    return clamp_unit(offset / (static_cast<double>(area_size) - static_cast<double>(size)));
}

// A physical length from logical points: rounded, at least 1, at most the work area.
std::uint32_t physical_length(double logical, double scale, std::uint32_t area) {
    // The lower bound 1 must not exceed area, so callers pass only monitors that passed
    // monitor_is_usable, whose sizes are at least 1.
    return std::clamp<std::uint32_t>(round_saturating_u32(logical * scale), 1u, area);
}

// Example: area 3000, window 1502 leaves 1498 free, and ratio 0.25 gives 374.5, which rounds to
// 375. A window wider than the area gets the area's origin.
std::int32_t place(std::int32_t area_position, std::uint32_t area_size, std::uint32_t size, double ratio) {
    const double free = area_size > size ? static_cast<double>(area_size - size) : 0.0;
    const double offset = std::round(clamp_unit(ratio) * free);
    // The sum is formed in double and saturated, so an area near the int32 limit pins the position
    // at the limit instead of wrapping.
    return round_saturating_i32(static_cast<double>(area_position) + offset);
}

}  // namespace

// The ratios are only checked for being finite; out-of-range values are allowed because place
// clamps them.
bool PersistedGeometry::is_valid() const {
    return version == GEOMETRY_VERSION && std::isfinite(logical_width) && logical_width > 0 &&
           std::isfinite(logical_height) && logical_height > 0 && std::isfinite(work_area_x_ratio) &&
           std::isfinite(work_area_y_ratio);
}

std::string geometry_to_json(const PersistedGeometry& geometry) { return json::write_pretty(geometry); }

Result<PersistedGeometry> geometry_from_json(std::string_view text) { return json::parse<PersistedGeometry>(text); }

std::int32_t round_saturating_i32(double value) {
    // NaN has no ordering, so it is handled first; otherwise both comparisons below would be false
    // and the cast undefined.
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

std::uint32_t round_saturating_u32(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    // Negative values, and values that round to 0, saturate to 0 for the unsigned result.
    if (r <= 0) return 0;
    if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// The fields are copied first and then checked as a whole, so the platform monitor is refused by
// the same rule the other functions use.
std::optional<MonitorGeometry> monitor_geometry(const platform::Monitor& monitor) {
    MonitorGeometry m;
    m.name = monitor.name;
    m.scale_factor = monitor.scale_factor;
    m.work_area_x = monitor.work_area.position.x;
    m.work_area_y = monitor.work_area.position.y;
    m.work_area_width = monitor.work_area.size.width;
    m.work_area_height = monitor.work_area.size.height;
    if (!monitor_is_usable(m)) return std::nullopt;
    return m;
}

std::optional<MonitorGeometry> monitor_geometry(const std::optional<platform::Monitor>& monitor) {
    if (!monitor) return std::nullopt;
    return monitor_geometry(*monitor);
}

// Sizes are divided by scale to get logical points; position is stored per axis as a ratio, so it
// survives a change of work area.
std::optional<PersistedGeometry> capture_geometry(const WindowBounds& bounds, const MonitorGeometry& monitor) {
    if (!monitor_is_usable(monitor) || bounds.width == 0 || bounds.height == 0) return std::nullopt;
    PersistedGeometry g;
    g.version = GEOMETRY_VERSION;
    g.logical_width = static_cast<double>(bounds.width) / monitor.scale_factor;
    g.logical_height = static_cast<double>(bounds.height) / monitor.scale_factor;
    g.work_area_x_ratio = capture_ratio(bounds.x, bounds.width, monitor.work_area_x, monitor.work_area_width);
    g.work_area_y_ratio = capture_ratio(bounds.y, bounds.height, monitor.work_area_y, monitor.work_area_height);
    g.monitor_name = monitor.name;
    return g;
}

std::optional<PhysicalMinimum> physical_minimum(const MonitorGeometry& monitor) {
    if (!monitor_is_usable(monitor)) return std::nullopt;
    const double s = monitor.scale_factor;
    // The logical minimum is capped at the logical work area, so a small screen gets a minimum it
    // can actually show.
    const double min_w = std::min(static_cast<double>(monitor.work_area_width) / s, MIN_LOGICAL_WIDTH);
    const double min_h = std::min(static_cast<double>(monitor.work_area_height) / s, MIN_LOGICAL_HEIGHT);
    return PhysicalMinimum{physical_length(min_w, s, monitor.work_area_width),
                           physical_length(min_h, s, monitor.work_area_height)};
}

std::optional<ResolvedPlacement> resolve_geometry(const PersistedGeometry& geometry, const MonitorGeometry& monitor) {
    if (!geometry.is_valid() || !monitor_is_usable(monitor)) return std::nullopt;
    const double s = monitor.scale_factor;
    const double area_w = static_cast<double>(monitor.work_area_width) / s;
    const double area_h = static_cast<double>(monitor.work_area_height) / s;
    const double min_w = std::min(area_w, MIN_LOGICAL_WIDTH);
    const double min_h = std::min(area_h, MIN_LOGICAL_HEIGHT);
    // Clamping to the minimum happens before clamping to the area, so the area wins whenever it is
    // smaller than the minimum. Example: a 1440 × 900-point area turns a stored 300 × 200 into 720
    // × 520 points, which is 1440 × 1040 physical at scale 2.
    const double logical_w = std::min(std::max(geometry.logical_width, min_w), area_w);
    const double logical_h = std::min(std::max(geometry.logical_height, min_h), area_h);

    ResolvedPlacement p;
    p.width = physical_length(logical_w, s, monitor.work_area_width);
    p.height = physical_length(logical_h, s, monitor.work_area_height);
    p.min_width = physical_length(min_w, s, monitor.work_area_width);
    p.min_height = physical_length(min_h, s, monitor.work_area_height);
    // Position is computed from the final physical size, so the ratio places the window that is
    // actually shown. Example: (2880 − 1440) × 0.5 = 720.
    p.x = place(monitor.work_area_x, monitor.work_area_width, p.width, geometry.work_area_x_ratio);
    p.y = place(monitor.work_area_y, monitor.work_area_height, p.height, geometry.work_area_y_ratio);
    return p;
}

std::optional<MonitorGeometry> choose_target_monitor(const std::optional<PersistedGeometry>& remembered,
                                                     const std::optional<MonitorGeometry>& current,
                                                     const std::optional<MonitorGeometry>& primary,
                                                     const std::vector<MonitorGeometry>& available) {
    // With an empty list and no other candidate, the result is nullopt, and the caller gets no
    // target.
    auto first_available = [&]() -> std::optional<MonitorGeometry> {
        if (available.empty()) return std::nullopt;
        return available.front();
    };
    if (remembered && remembered->monitor_name) {
        // The first monitor in list order with an equal name wins. An unnamed monitor never
        // matches, because an empty optional differs from a set one.
        for (const auto& m : available)
            if (m.name == remembered->monitor_name) return m;
        // A remembered monitor that is gone prefers primary over current, which is the reverse of
        // the unnamed case below.
        if (primary) return primary;
        if (current) return current;
        return first_available();
    }
    if (current) return current;
    if (primary) return primary;
    return first_available();
}

}  // namespace vk::main_window
