/*
 * Tests overlay geometry in a simulated world. A table pairs monitors, intents, logical sizes and
 * cursor positions with expected physical bounds. Further tests check the error strings that
 * target_bounds and request_intent return. A last test checks the order of window calls
 * apply_visible_overlay_bounds makes when moving to another monitor, when staying on the same one,
 * and when a resize fails. Each case builds a fresh OverlayEnv, then sets monitors and either a
 * cursor location or a failing cursor event.
 */
#include "window/geometry.hpp"

#include "window/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vk::window {
namespace {

using overlay_window::OverlayCustomPlacement;
using overlay_window::OverlayViewport;
using overlay_window::OverlayWindowIntent;
using testing::monitor;
using testing::OverlayEnv;
using Anchor = config::OverlayAnchorMode;
using Position = config::OverlayPosition;

// NaN and infinity drive the scale and custom-coordinate edge cases.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// This is the baseline intent: visible, fixed anchor, bottom by default. custom and mouse start
// from it.
OverlayWindowIntent fixed(Position position = Position::Bottom) {
    OverlayWindowIntent i;
    i.visible = true;
    i.anchor_mode = Anchor::Fixed;
    i.position = position;
    return i;
}

// The fixed anchor mode left in place does not matter, because target_bounds checks placement
// first.
OverlayWindowIntent custom(std::int32_t x, std::int32_t y, std::optional<OverlayViewport> viewport = std::nullopt) {
    OverlayWindowIntent i = fixed();
    i.placement = OverlayCustomPlacement{x, y, viewport};
    return i;
}

OverlayWindowIntent mouse() {
    OverlayWindowIntent i = fixed();
    i.anchor_mode = Anchor::Mouse;
    return i;
}

TEST(OverlayGeometry, TargetBoundsTable) {
    struct Case {
        const char* name;
        std::vector<platform::Monitor> monitors;
        OverlayWindowIntent intent;
        std::uint32_t lw, lh;
        std::optional<platform::CursorLocation> cursor;  // none: no cursor location
        std::int32_t x, y;
        std::uint32_t w, h;
    };
    // An 80x48 logical window on big becomes 160x96, and fixed centring gives x = (2880-160)/2 =
    // 1360.
    const auto big = monitor(0, 0, 2880, 1800, 2);
    // On at15, 304x65 becomes 456 by 97.5, which rounds to 98. Then x = (3000-456)/2 = 1272 and y
    // = 2000-98-24 = 1878.
    const auto at15 = monitor(0, 0, 3000, 2000, 1.5);
    // In the NaN, negative and 0.05 cases, a scale of 0.1 gives 8 by 4.8, rounded to 5; the margin
    // is round(1.6) = 2, so y = 800-5-2 = 793 and x = (1000-8)/2 = 496. The point (-5000, 5000)
    // hits no monitor, so the fallback is used and the window is clamped to (0, 752). A 304x65
    // window on a 100x50 area is pinned to (10, 20).
    const Case cases[] = {
        {"compact at scale 2, fixed bottom", {big}, fixed(), 80, 48, std::nullopt, 1360, 1672, 160, 96},
        {"fixed top", {big}, fixed(Position::Top), 80, 48, std::nullopt, 1360, 32, 160, 96},
        {"wide-error-3 at 1.5 rounds 97.5 up", {at15}, fixed(), 304, 65, std::nullopt, 1272, 1878, 456, 98},
        {"custom with viewport is centred", {big}, custom(1000, 500, OverlayViewport{161, 97}), 304, 48,
         std::nullopt, 777, 501, 608, 96},
        {"custom without viewport", {big}, custom(1000, 500), 304, 48, std::nullopt, 1000, 500, 608, 96},
        {"custom clamped to the right edge", {big}, custom(std::numeric_limits<std::int32_t>::max(), 10), 80, 48,
         std::nullopt, 2880 - 160, 10, 160, 96},
        {"custom on no monitor: fallback and clamp", {monitor(0, 0, 1000, 800, 1)}, custom(-5000, 5000), 80, 48,
         std::nullopt, 0, 800 - 48, 80, 48},
        {"second monitor by custom point", {monitor(0, 0, 1000, 800, 1), monitor(1000, 0, 2000, 1200, 2)},
         custom(1500, 100), 80, 48, std::nullopt, 1500, 100, 160, 96},
        {"mouse anchor at the cursor", {big}, mouse(), 80, 48, platform::CursorLocation{100.5, 200}, 201, 304, 160, 96},
        {"mouse anchor picks the cursor's monitor",
         {monitor(0, 0, 1000, 800, 1), monitor(1000, 0, 2000, 1200, 2)}, mouse(), 80, 48,
         platform::CursorLocation{1200, 300}, 2400, 504, 160, 96},
        {"mouse anchor without cursor", {big}, mouse(), 80, 48, std::nullopt, 1360, 1800 - 96 - 96, 160, 96},
        {"wider and taller than the work area", {monitor(10, 20, 100, 50, 1)}, fixed(), 304, 65, std::nullopt, 10, 20,
         304, 65},
        {"NaN scale counts as 0.1", {monitor(0, 0, 1000, 800, NaN)}, fixed(), 80, 48, std::nullopt, 496, 800 - 5 - 2,
         8, 5},
        {"negative scale counts as 0.1", {monitor(0, 0, 1000, 800, -3)}, fixed(), 80, 48, std::nullopt, 496, 793, 8, 5},
        {"0.05 counts as 0.1", {monitor(0, 0, 1000, 800, 0.05)}, fixed(), 80, 48, std::nullopt, 496, 793, 8, 5},
    };
    // A missing cursor is simulated by failing the cursor event, so cursor_location returns none.
    for (const Case& c : cases) {
        OverlayEnv env;
        env.world().displays_sim().set_monitors(c.monitors);
        if (c.cursor) {
            env.world().cursor_sim().set_location(*c.cursor);
        } else {
            env.world().faults().fail("cursor.event", "", "no event");
        }
        // The waveform window supplies both the monitor list and the fallback monitors.
        auto bounds = target_bounds(env.waveform(), c.intent, c.lw, c.lh);
        ASSERT_TRUE(bounds) << c.name << ": " << bounds.error();
        EXPECT_EQ(bounds->x, c.x) << c.name;
        EXPECT_EQ(bounds->y, c.y) << c.name;
        EXPECT_EQ(bounds->width, c.w) << c.name;
        EXPECT_EQ(bounds->height, c.h) << c.name;
    }
}

// An infinite scale gives INVALID_SCALE before any size check. 1e308*80 overflows to infinity, and
// a zero logical width rounds to 0; both give SCALED_SIZE_OUT_OF_RANGE. An empty monitor list with
// no fallback gives NO_MONITOR.
TEST(OverlayGeometry, TargetBoundsFailures) {
    OverlayEnv env;
    env.world().displays_sim().set_monitors({monitor(0, 0, 1000, 800, INF)});
    EXPECT_EQ(target_bounds(env.waveform(), fixed(), 80, 48).error(), INVALID_SCALE);
    env.world().displays_sim().set_monitors({monitor(0, 0, 1000, 800, 1e308)});
    EXPECT_EQ(target_bounds(env.waveform(), fixed(), 80, 48).error(), SCALED_SIZE_OUT_OF_RANGE);
    env.world().displays_sim().set_monitors({monitor(0, 0, 1000, 800, 1)});
    EXPECT_EQ(target_bounds(env.waveform(), fixed(), 0, 48).error(), SCALED_SIZE_OUT_OF_RANGE);
    env.world().displays_sim().set_monitors({}, std::nullopt);
    EXPECT_EQ(target_bounds(env.waveform(), fixed(), 80, 48).error(), NO_MONITOR);
}

TEST(OverlayGeometry, IntentFromRequest) {
    OverlayWindowStateRequest r;
    r.epoch = 3;
    r.revision = 7;
    r.visible = true;
    r.size_class = overlay_window::OverlaySizeClass::wide_error_2;
    // Without a custom position, the intent has no placement at all.
    EXPECT_FALSE(request_intent(r)->placement);
    struct Case {
        const char* name;
        OverlayCustomPosition position;
        std::optional<OverlayCustomPlacement> placement;  // none: error
        std::string_view error;
    };
    // When x is infinite and y is NaN, x is reported because it is checked first. Width 0.5, width
    // 0, infinite width and a missing height each drop only the viewport, without an error.
    const Case cases[] = {
        {"rounded half away", {-2.5, 3.5, 161.4, 96.5}, OverlayCustomPlacement{-3, 4, OverlayViewport{161, 97}}, ""},
        {"saturated", {1e12, -1e12, std::nullopt, std::nullopt},
         OverlayCustomPlacement{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
                                std::nullopt},
         ""},
        {"height missing", {10, 20, 100, std::nullopt}, OverlayCustomPlacement{10, 20, std::nullopt}, ""},
        {"width 0.5", {10, 20, 0.5, 100}, OverlayCustomPlacement{10, 20, std::nullopt}, ""},
        {"width 0", {10, 20, 0, 100}, OverlayCustomPlacement{10, 20, std::nullopt}, ""},
        {"width not finite", {10, 20, INF, 100}, OverlayCustomPlacement{10, 20, std::nullopt}, ""},
        {"x NaN", {NaN, 20, std::nullopt, std::nullopt}, std::nullopt, CUSTOM_X_INVALID},
        {"x infinite", {INF, NaN, std::nullopt, std::nullopt}, std::nullopt, CUSTOM_X_INVALID},
        {"y infinite", {1, -INF, std::nullopt, std::nullopt}, std::nullopt, CUSTOM_Y_INVALID},
    };
    for (const Case& c : cases) {
        r.custom_position = c.position;
        auto intent = request_intent(r);
        if (c.placement) {
            ASSERT_TRUE(intent) << c.name;
            EXPECT_EQ(intent->placement, c.placement) << c.name;
            // The plain fields come through unchanged even when a placement is added.
            EXPECT_EQ(intent->revision, 7u);
        } else {
            ASSERT_FALSE(intent) << c.name;
            EXPECT_EQ(intent.error(), c.error) << c.name;
        }
    }
}

// Keeps, in call order, only the four geometry-related operations recorded against the waveform
// window.
std::vector<std::string> window_ops(shell::App& app) {
    std::vector<std::string> out;
    for (const auto& call : app.faults().calls()) {
        if (call.subject != "waveform") continue;
        if (call.operation == "window.set_position" || call.operation == "window.set_size" ||
            call.operation == "window.set_physical_size" || call.operation == "window.set_ignore_cursor_events")
            out.push_back(call.operation);
    }
    return out;
}

// The window starts at (100,100) on the scale-1 left monitor, so a target on the scale-2 right
// monitor takes the shrink path. A second target on the right monitor takes the same-monitor path.
TEST(OverlayGeometry, PlacingOnAnotherMonitorShrinksTheWindowThereFirst) {
    OverlayEnv env;
    const auto left = monitor(0, 0, 1000, 800, 1);
    const auto right = monitor(1000, 0, 2000, 1200, 2);
    env.world().displays_sim().set_monitors({left, right});
    shell::Window w = env.waveform();
    ASSERT_TRUE(w.set_position({100, 100}));
    // Calls made during setup are cleared so that only the apply sequence is compared.
    env.app().faults().clear_calls();

    auto bounds = target_bounds(w, custom(1500, 100), 80, 48);
    ASSERT_TRUE(bounds);
    ASSERT_TRUE(apply_visible_overlay_bounds(w, *bounds, 80, 48));
    EXPECT_EQ(window_ops(env.app()), (std::vector<std::string>{"window.set_ignore_cursor_events",
                                                               "window.set_physical_size", "window.set_position",
                                                               "window.set_size", "window.set_position"}));
    // A size of 160x96 shows the 80x48 logical size was applied at the right monitor's scale of 2.
    EXPECT_EQ(*w.inner_size(), (platform::PhysicalSize{160, 96})) << "the target monitor's scale";
    EXPECT_EQ(*w.outer_position(), (platform::PhysicalPosition{1500, 100}));
    EXPECT_TRUE(*w.is_ignoring_cursor_events());

    env.app().faults().clear_calls();
    auto again = target_bounds(w, custom(1600, 200), 80, 48);
    ASSERT_TRUE(apply_visible_overlay_bounds(w, *again, 80, 48));
    EXPECT_EQ(window_ops(env.app()), (std::vector<std::string>{"window.set_ignore_cursor_events", "window.set_position",
                                                               "window.set_size", "window.set_position"}));
    EXPECT_EQ(*w.outer_position(), (platform::PhysicalPosition{1600, 200}));

    // The next set_size fails. On the same-monitor path, the first set_position to (1500,100) has
    // already run, so the window stays there.
    env.app().faults().fail("window.set_size", "waveform", "resize refused", 1);
    auto failed = apply_visible_overlay_bounds(w, *bounds, 80, 48);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "resize refused");
    EXPECT_EQ(*w.outer_position(), (platform::PhysicalPosition{1500, 100})) << "the first move stays";
}

}  // namespace
}  // namespace vk::window
