/*
 * Turns the overlay page's window state request into an intent, computes the physical rectangle
 * the overlay should occupy, and moves the window there. request_intent validates and rounds a
 * custom position. target_bounds picks a monitor by the custom point, else by the cursor, else the
 * window's current or primary monitor. It then scales the logical size, places the window by
 * custom placement, fixed anchor or cursor, and clamps it into the work area.
 * apply_visible_overlay_bounds replays that result on the shell window. Coordinate sums use 64-bit
 * intermediates saturated back to i32.
 */
#include "window/geometry.hpp"

#include "platform/cursor.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vk::window {

namespace {

using overlay_window::OverlayCustomPlacement;
using overlay_window::OverlayViewport;
using overlay_window::OverlayWindowIntent;

// These limits are held as 64-bit values so sat can clamp before narrowing.
constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
// This is the largest std::uint32_t as a double; rounded lengths above it are rejected by
// physical_length and request_intent.
constexpr double U32_MAX_D = 4294967295.0;

// The value is clamped before the cast, so 3000000000 becomes 2147483647 instead of wrapping.
std::int32_t sat(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, I32_MIN, I32_MAX)); }

// Rounded half away from zero and saturated (the value is finite).
std::int32_t round_sat(double v) {
    const double r = std::round(v);
    // The comparisons happen in double before the cast, so values such as 1e12 or -1e12 map to the
    // i32 limits instead of an out-of-range conversion.
    if (r <= static_cast<double>(I32_MIN)) return static_cast<std::int32_t>(I32_MIN);
    if (r >= static_cast<double>(I32_MAX)) return static_cast<std::int32_t>(I32_MAX);
    return static_cast<std::int32_t>(r);
}

// Coordinates add and subtract saturating at the i32 limits.
std::int32_t add(std::int32_t a, std::int64_t b) { return sat(std::int64_t{a} + b); }

// n / 2 with a half rounded away from zero.
std::int64_t half_away(std::int64_t n) { return n >= 0 ? (n + 1) / 2 : -((-n + 1) / 2); }

// Negative scales, scales below 0.1 and NaN all become 0.1. NaN needs its own test because
// std::max(NaN, 0.1) returns NaN. +infinity passes through, and target_bounds rejects it.
double effective_scale(double scale) {
    if (std::isnan(scale)) return 0.1;
    return std::max(scale, 0.1);
}

// There is no location when the platform layer is not installed or no HID event yields one.
// target_bounds then skips cursor-based monitor choice and mouse anchoring.
std::optional<platform::CursorLocation> cursor_location() {
    if (!platform::installed()) return std::nullopt;
    auto location = platform::cursor().location_from_hid_event();
    if (!location) return std::nullopt;
    return *location;
}

// This is a half-open hit test in physical pixels, widened to 64 bits so that position plus size
// cannot overflow.
bool frame_contains(const platform::Monitor& m, std::int32_t x, std::int32_t y) {
    const std::int64_t mx = m.frame.position.x;
    const std::int64_t my = m.frame.position.y;
    return mx <= x && x < mx + m.frame.size.width && my <= y && y < my + m.frame.size.height;
}

// The cursor is in points, so the frame is divided by the monitor's scale. A frame at x=1000, 2000
// wide, at scale 2 spans 500 to 1500 points, so cursor x=1200 hits it.
bool points_contain(const platform::Monitor& m, const platform::CursorLocation& c) {
    const double sm = effective_scale(m.scale_factor);
    const double x = m.frame.position.x / sm;
    const double y = m.frame.position.y / sm;
    return x <= c.x && c.x < x + m.frame.size.width / sm && y <= c.y && c.y < y + m.frame.size.height / sm;
}

// A length that rounds below 1, is not finite, or exceeds u32 max fails. For example, 1.5 * 65 =
// 97.5 rounds to 98, and a logical 0 fails.
Result<std::uint32_t, std::string> physical_length(double s, std::uint32_t logical) {
    const double v = std::round(s * static_cast<double>(logical));
    if (!std::isfinite(v) || v < 1.0 || v > U32_MAX_D) return std::unexpected(std::string(SCALED_SIZE_OUT_OF_RANGE));
    return static_cast<std::uint32_t>(v);
}

// When the width exceeds the area, spare is 0 and the result is the area's left edge. For example,
// area 2880 and width 160 give 1360.
std::int32_t centred(const platform::PhysicalRect& area, std::uint32_t width) {
    const std::int64_t spare = std::max<std::int64_t>(std::int64_t{area.size.width} - width, 0);
    return add(area.position.x, spare / 2);
}

}  // namespace

// Non-finite x is checked before y, and both are rounded with saturation. A viewport is kept only
// when width and height are both present, finite and within 1 to u32 max; otherwise the placement
// simply has no viewport, with no error.
Result<OverlayWindowIntent, std::string> request_intent(const OverlayWindowStateRequest& request) {
    OverlayWindowIntent intent;
    intent.epoch = request.epoch;
    intent.revision = request.revision;
    intent.visible = request.visible;
    intent.anchor_mode = request.anchor_mode;
    intent.position = request.position;
    intent.size_class = request.size_class;
    if (!request.custom_position) return intent;
    const OverlayCustomPosition& c = *request.custom_position;
    if (!std::isfinite(c.x)) return std::unexpected(std::string(CUSTOM_X_INVALID));
    if (!std::isfinite(c.y)) return std::unexpected(std::string(CUSTOM_Y_INVALID));
    OverlayCustomPlacement placement{round_sat(c.x), round_sat(c.y), std::nullopt};
    const auto usable = [](const std::optional<double>& v) {
        return v && std::isfinite(*v) && *v >= 1.0 && *v <= U32_MAX_D;
    };
    if (usable(c.width) && usable(c.height)) {
        // The range was checked before rounding, so the casts stay in range; 161.4 becomes 161 and
        // 96.5 becomes 97.
        placement.viewport = OverlayViewport{static_cast<std::uint32_t>(std::round(*c.width)),
                                             static_cast<std::uint32_t>(std::round(*c.height))};
    }
    intent.placement = placement;
    return intent;
}

std::optional<platform::Monitor> fallback_monitor(const shell::Window& window) {
    if (auto current = window.current_monitor(); current && *current) return **current;
    if (auto primary = window.primary_monitor(); primary && *primary) return **primary;
    return std::nullopt;
}

Result<OverlayTargetBounds, std::string> target_bounds(const shell::Window& window, const OverlayWindowIntent& intent,
                                                       std::uint32_t logical_width, std::uint32_t logical_height) {
    // The cursor is read once, so monitor choice and mouse anchoring see the same location.
    std::optional<platform::CursorLocation> cursor = cursor_location();

    std::optional<platform::Monitor> monitor;
    // A custom placement is matched by its physical point and wins over the cursor, and the first
    // containing monitor is taken. A failed monitor query or a miss falls through to
    // fallback_monitor.
    if (intent.placement || cursor) {
        if (auto monitors = window.available_monitors()) {
            for (const platform::Monitor& m : *monitors) {
                const bool hit = intent.placement ? frame_contains(m, intent.placement->x, intent.placement->y)
                                                  : points_contain(m, *cursor);
                if (hit) {
                    monitor = m;
                    break;
                }
            }
        }
    }
    if (!monitor) monitor = fallback_monitor(window);
    if (!monitor) return std::unexpected(std::string(NO_MONITOR));

    // NaN and small scales were already lifted to 0.1, so only +infinity is caught here. A finite
    // huge scale such as 1e308 instead overflows in physical_length.
    const double s = effective_scale(monitor->scale_factor);
    if (std::isinf(s)) return std::unexpected(std::string(INVALID_SCALE));
    const std::uint32_t pw = VK_TRY(physical_length(s, logical_width));
    const std::uint32_t ph = VK_TRY(physical_length(s, logical_height));

    // Placement and clamping use the work area, while monitor choice and cursor conversion use the
    // full frame.
    const platform::PhysicalRect& w = monitor->work_area;
    const std::int32_t wx = w.position.x;
    const std::int32_t wy = w.position.y;
    const std::uint32_t ww = w.size.width;
    const std::uint32_t wh = w.size.height;

    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    if (intent.placement) {
        const OverlayCustomPlacement& p = *intent.placement;
        // Twice the recorded centre is 2*x + viewport width; subtracting the new width and halving
        // gives the left edge. With x=1000, viewport width 161 and pw 608, that is 1553/2, rounded
        // away to 777; y gives (1000+97-96)/2 = 501.
        if (p.viewport) {
            // Centred on the centre of the rectangle the page recorded.
            x0 = sat(half_away(2 * std::int64_t{p.x} + p.viewport->width - pw));
            y0 = sat(half_away(2 * std::int64_t{p.y} + p.viewport->height - ph));
        } else {
            // Without a viewport, the recorded point is used as the top-left corner unchanged.
            x0 = p.x;
            y0 = p.y;
        }
    } else {
        std::optional<std::pair<std::int32_t, std::int32_t>> at_cursor;
        // Points are converted to physical pixels relative to the monitor origin. With origin
        // 1000, scale 2 and cursor x 1200, px = 1000 + 2*(1200-500) = 2400, and cursor y 300 gives
        // 600.
        if (intent.anchor_mode == config::OverlayAnchorMode::Mouse && cursor) {
            const double mx = monitor->frame.position.x;
            const double my = monitor->frame.position.y;
            const double px = mx + s * (cursor->x - mx / s);
            const double py = my + s * (cursor->y - my / s);
            if (std::isfinite(px) && std::isfinite(py)) at_cursor = std::pair{round_sat(px), round_sat(py)};
        }
        // Fixed anchoring ignores any cursor location that was found.
        if (intent.anchor_mode == config::OverlayAnchorMode::Fixed) {
            x0 = centred(w, pw);
            // The margin is 16 logical pixels, scaled and rounded. At scale 2 it is 32, so top
            // gives y=32 and bottom gives 1800-96-32 = 1672.
            const std::int64_t margin = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(16.0 * s)), 0);
            if (intent.position == config::OverlayPosition::Top) {
                y0 = add(wy, margin);
            } else {
                y0 = add(add(add(wy, wh), -std::int64_t{ph}), -margin);
            }
        } else if (at_cursor) {
            // Left edge and bottom edge at the cursor.
            x0 = at_cursor->first;
            // The cursor point is the bottom-left corner. For example, py 600 with ph 96 gives
            // y=504.
            y0 = add(at_cursor->second, -std::int64_t{ph});
        } else {
            // This is mouse mode without a cursor location: the window is centred horizontally,
            // and y = wy + max(wh-ph, 0) - ph. For example, 1800 and 96 give 1608.
            x0 = centred(w, pw);
            y0 = add(add(wy, std::max<std::int64_t>(std::int64_t{wh} - ph, 0)), -std::int64_t{ph});
        }
    }

    OverlayTargetBounds bounds;
    bounds.width = pw;
    bounds.height = ph;
    bounds.work_area = w;
    bounds.scale = s;
    // The window is clamped into the work area only when it is smaller than the area on that axis;
    // otherwise it is pinned to the area's left or top edge. For example, custom x at i32 max with
    // ww 2880 and pw 160 gives 2720.
    bounds.x = pw < ww ? std::min(std::max(x0, wx), add(add(wx, ww), -std::int64_t{pw})) : wx;
    bounds.y = ph < wh ? std::min(std::max(y0, wy), add(add(wy, wh), -std::int64_t{ph})) : wy;
    return bounds;
}

Result<AppliedBounds, std::string> apply_visible_overlay_bounds(shell::Window& window, const OverlayTargetBounds& bounds,
                                                                std::uint32_t logical_width,
                                                                std::uint32_t logical_height) {
    const auto text = [](const Error& e) { return e.text; };
    if (auto r = window.set_ignore_cursor_events(true); !r) return std::unexpected(text(r.error()));
    auto scale = window.scale_factor();
    if (!scale) return std::unexpected(text(scale.error()));
    auto current = window.current_monitor();
    if (!current) return std::unexpected(text(current.error()));
    const platform::PhysicalRect& w = bounds.work_area;
    // A missing current monitor counts as a different monitor, and so does any difference in work
    // area or a scale difference above 0.001.
    const bool same_monitor = *current && (*current)->work_area == w && std::abs(*scale - bounds.scale) <= 0.001;
    if (same_monitor) {
        // On the same monitor, the window moves here and is moved again after the resize below,
        // which makes four window calls including click-through.
        if (auto r = window.set_position({bounds.x, bounds.y}); !r) return std::unexpected(text(r.error()));
    } else {
        // Small inside the target work area first, so that the window takes on
        // that monitor's scale before it gets its final size.
        const std::uint32_t tw = std::min<std::uint32_t>(std::max<std::uint32_t>(w.size.width, 1), 64);
        const std::uint32_t th = std::min<std::uint32_t>(std::max<std::uint32_t>(w.size.height, 1), 64);
        // The temporary size is the work area clamped to 1 to 64 per side, and it is centred with
        // integer halving so it lies wholly on the target monitor.
        if (auto r = window.set_physical_size({tw, th}); !r) return std::unexpected(text(r.error()));
        const platform::PhysicalPosition inside{
            add(w.position.x, std::max<std::int64_t>(std::int64_t{w.size.width} - tw, 0) / 2),
            add(w.position.y, std::max<std::int64_t>(std::int64_t{w.size.height} - th, 0) / 2)};
        if (auto r = window.set_position(inside); !r) return std::unexpected(text(r.error()));
    }
    // The size is given in logical units, so it depends on the scale of the monitor the window is
    // on, which is why the move to the target monitor comes first.
    if (auto r = window.set_size(platform::LogicalSize{static_cast<double>(logical_width),
                                                        static_cast<double>(logical_height)});
        !r)
        return std::unexpected(text(r.error()));
    // The position is set again after the resize so that the last call made is the target
    // position.
    if (auto r = window.set_position({bounds.x, bounds.y}); !r) return std::unexpected(text(r.error()));
    // The result is always AppliedBounds{1, 0}, whatever the window reported.
    return AppliedBounds{1, 0};
}

}  // namespace vk::window
