/*
 * Table-driven tests for the window-geometry functions. Small builders make monitors and version-1
 * geometries. Each table row records the expected physical placement, ratios or chosen monitor.
 * One test captures a resolved placement and resolves it again to confirm that nothing shifts. The
 * JSON tests pin the exact written file and the lenient reading rules, which include field order,
 * array form, extra keys and a missing monitor name.
 */
#include "main_window/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vk::main_window {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Arguments follow the member order of MonitorGeometry: name last as an optional argument, then
// scale, origin and size.
MonitorGeometry monitor(double scale, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                        std::optional<std::string> name = std::nullopt) {
    return MonitorGeometry{std::move(name), scale, x, y, w, h};
}

// The ratios default to 0.5, which centres the window in the free space, and version is always 1,
// so a test must edit version explicitly to make it invalid.
PersistedGeometry geometry(double w, double h, double xr = 0.5, double yr = 0.5,
                           std::optional<std::string> name = std::nullopt) {
    return PersistedGeometry{1, w, h, xr, yr, std::move(name)};
}

TEST(ResolveGeometry, SizesPositionsAndMinimums) {
    struct Case {
        const char* what;
        PersistedGeometry g;
        MonitorGeometry m;
        ResolvedPlacement want;
    };
    // At scale 2 the logical minimum of 720 × 520 becomes 1440 × 1040 physical, which is the last
    // two numbers in most rows.
    const MonitorGeometry retina = monitor(2, 0, 0, 2880, 1800);  // 1440 × 900 points
    // The "too large" row clamps to the full 2880 × 1800 with no free space, so it sits at 0,0. In
    // the flush row, 800 × 600 points become 1600 × 1200, x ratio 1.7 clamps to 1 (2880 − 1600)
    // and −0.2 clamps to 0. In the saturation row, I32_MAX − 10 plus 1200 free pixels overflows
    // and pins at I32_MAX. In the one-pixel row at scale 3, 1 ÷ 3 points times 3 rounds back to 1.
    const Case cases[] = {
        {"too large shrinks to the work area", geometry(3000, 2000), retina, {0, 0, 2880, 1800, 1440, 1040}},
        {"too small grows to the minimum", geometry(300, 200), retina, {720, 380, 1440, 1040, 1440, 1040}},
        {"ratios beyond 1 and below 0 sit flush", geometry(800, 600, 1.7, -0.2), retina,
         {2880 - 1600, 0, 1600, 1200, 1440, 1040}},
        {"work area smaller than the minimum", geometry(1000, 800, 0.5, 1), monitor(1, -600, 30, 600, 400),
         {-600, 30, 600, 400, 600, 400}},
        // 1001 × 1.5 = 1501.5 → 1502; free 1498 × 0.25 = 374.5 → 375.
        {"halves round away from zero", geometry(1001, 700, 0.25, 0), monitor(1.5, 0, 0, 3000, 2000),
         {375, 0, 1502, 1050, 1080, 780}},
        {"position saturates", geometry(800, 600, 1, 1), monitor(1, I32_MAX - 10, I32_MAX - 10, 2000, 2000),
         {I32_MAX, I32_MAX, 800, 600, 720, 520}},
        {"a one-pixel work area keeps one pixel", geometry(800, 600), monitor(3, 5, 5, 1, 1), {5, 5, 1, 1, 1, 1}},
        {"huge stored size", geometry(1e300, 1e300), monitor(1, 0, 0, 1920, 1080), {0, 0, 1920, 1080, 720, 520}},
    };
    for (const auto& c : cases) {
        auto p = resolve_geometry(c.g, c.m);
        ASSERT_TRUE(p.has_value()) << c.what;
        EXPECT_EQ(*p, c.want) << c.what;
    }
}

TEST(ResolveGeometry, RefusesInvalidGeometryOrMonitor) {
    const MonitorGeometry good = monitor(2, 0, 0, 2880, 1800);
    PersistedGeometry v2 = geometry(800, 600);
    v2.version = 2;
    // Each geometry breaks one rule of is_valid: version, a zero or negative size, NaN, or an
    // infinite size or ratio. resolve_geometry must refuse every one.
    for (const auto& g : {v2, geometry(0, 600), geometry(800, -1), geometry(NaN, 600), geometry(800, Inf),
                          geometry(800, 600, NaN), geometry(800, 600, 0.5, Inf)}) {
        EXPECT_FALSE(g.is_valid());
        EXPECT_FALSE(resolve_geometry(g, good).has_value());
    }
    // Zero, negative, NaN and infinite scales, and each empty work-area axis, must be refused by
    // all three functions that check monitors.
    for (const auto& m : {monitor(0, 0, 0, 100, 100), monitor(-1, 0, 0, 100, 100), monitor(NaN, 0, 0, 100, 100),
                          monitor(Inf, 0, 0, 100, 100), monitor(1, 0, 0, 0, 100), monitor(1, 0, 0, 100, 0)}) {
        EXPECT_FALSE(resolve_geometry(geometry(800, 600), m).has_value());
        EXPECT_FALSE(capture_geometry({0, 0, 10, 10}, m).has_value());
        EXPECT_FALSE(physical_minimum(m).has_value());
    }
}

TEST(CaptureGeometry, RatiosAreClampedAndSizesLogical) {
    const MonitorGeometry m = monitor(2, 100, 50, 2000, 1000, "Side");
    struct Case {
        WindowBounds b;
        double xr, yr, w, h;
    };
    // Row one: (600 − 100) ÷ (2000 − 1000) = 0.5 and (300 − 50) ÷ (1000 − 500) = 0.5, and the
    // sizes halve at scale 2. In the last row both axes are at least the area, so both ratios are
    // 0. The stored size is still 1000 × 600 points, unclamped.
    const Case cases[] = {
        {{600, 300, 1000, 500}, 0.5, 0.5, 500, 250},
        {{-400, -400, 1000, 500}, 0, 0, 500, 250},      // left of and above the work area
        {{5000, 5000, 1000, 500}, 1, 1, 500, 250},      // beyond it
        {{0, 0, 2000, 1200}, 0, 0, 1000, 600},          // as wide as or wider than the work area
    };
    for (const auto& c : cases) {
        auto g = capture_geometry(c.b, m);
        ASSERT_TRUE(g);
        EXPECT_EQ(*g, (PersistedGeometry{1, c.w, c.h, c.xr, c.yr, "Side"}));
    }
    // A zero width or height cannot be captured, even on a usable monitor.
    EXPECT_FALSE(capture_geometry({0, 0, 0, 500}, m));
    EXPECT_FALSE(capture_geometry({0, 0, 500, 0}, m));
}

// Resolving what was captured from a placement gives that placement again, so a
// live window that reconciles its own bounds never moves itself.
TEST(CaptureGeometry, ResolvingACapturedPlacementIsAFixedPoint) {
    // The scales are fractional and the origins offset or negative, so rounding in capture and
    // resolve has to line up. Widths such as 1441 and 1603 exercise odd and area-filling sizes.
    const MonitorGeometry monitors[] = {monitor(1, 0, 25, 1920, 1055), monitor(2, -2880, 0, 2880, 1610),
                                        monitor(1.5, 1920, -300, 3000, 1900), monitor(1.25, 7, 3, 1603, 997)};
    for (const auto& m : monitors) {
        for (std::uint32_t w : {900u, 1441u, 1603u, 2000u}) {
            for (double ratio : {0.0, 0.137, 0.5, 0.9, 1.0}) {
                // Dividing w by the scale makes the resolved physical width come back to w before
                // the round trip begins.
                auto p = resolve_geometry(geometry(w / m.scale_factor, 700, ratio, 1 - ratio), m);
                ASSERT_TRUE(p);
                auto g = capture_geometry({p->x, p->y, p->width, p->height}, m);
                ASSERT_TRUE(g);
                // Both sides are optionals, so a failed second resolve would also show up as a
                // mismatch.
                EXPECT_EQ(resolve_geometry(*g, m), p) << m.scale_factor << " " << w << " " << ratio;
            }
        }
    }
}

TEST(ChooseTargetMonitor, NameThenPrimaryCurrentFirst) {
    const MonitorGeometry a = monitor(1, 0, 0, 1920, 1080, "A");
    const MonitorGeometry b = monitor(2, 1920, 0, 2880, 1800, "B");
    const MonitorGeometry b2 = monitor(1, 5000, 0, 1000, 1000, "B");
    const MonitorGeometry c = monitor(1, -1000, 0, 1000, 800, "C");
    const std::vector<MonitorGeometry> all{a, b, b2};
    const auto on_b = std::optional(geometry(800, 600, 0, 0, "B"));
    const auto on_gone = std::optional(geometry(800, 600, 0, 0, "Gone"));
    const auto unnamed = std::optional(geometry(800, 600));
    using Opt = std::optional<MonitorGeometry>;
    struct Case {
        const char* what;
        std::optional<PersistedGeometry> g;
        Opt current, primary;
        std::vector<MonitorGeometry> available;
        Opt want;
    };
    // b and b2 share the name "B", and the first in the list wins. "Gone" matches nothing, so the
    // fallbacks run in the order primary, current, first. The last row shows that a remembered
    // name with no monitors at all gives nullopt.
    const Case cases[] = {
        {"remembered name wins, first of equal names", on_b, c, a, all, b},
        {"gone monitor: primary", on_gone, c, a, all, a},
        {"gone monitor, no primary: current", on_gone, c, std::nullopt, all, c},
        {"gone monitor, neither: first available", on_gone, std::nullopt, std::nullopt, all, a},
        {"no name: current before primary", unnamed, c, a, all, c},
        {"no geometry: current", std::nullopt, b, a, all, b},
        {"no geometry, no current: primary", std::nullopt, std::nullopt, a, all, a},
        {"no geometry, only a list", std::nullopt, std::nullopt, std::nullopt, {b2}, b2},
        {"nothing at all", on_b, std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const auto& x : cases) EXPECT_EQ(choose_target_monitor(x.g, x.current, x.primary, x.available), x.want) << x.what;
}

TEST(MonitorGeometry, TakesTheWorkAreaOfAShellMonitor) {
    platform::Monitor m;
    m.name = "Studio";
    m.scale_factor = 2;
    // The frame differs from the work area, and only the work area must reach the MonitorGeometry.
    m.frame = {{0, 0}, {5120, 2880}};
    m.work_area = {{0, 50}, {5120, 2690}};
    EXPECT_EQ(monitor_geometry(m), monitor(2, 0, 50, 5120, 2690, "Studio"));
    // An empty work area makes the whole conversion fail, not just one field.
    m.work_area.size.height = 0;
    EXPECT_FALSE(monitor_geometry(m));
    EXPECT_FALSE(monitor_geometry(std::optional<platform::Monitor>{}));
}

TEST(GeometryJson, WritesTheExactFile) {
    // Whole numbers print with ".0", the fields keep declaration order, and an absent name is
    // written as null.
    EXPECT_EQ(geometry_to_json(geometry(1200, 800, 0.5, 0)),
              "{\n"
              "  \"version\": 1,\n"
              "  \"logical_width\": 1200.0,\n"
              "  \"logical_height\": 800.0,\n"
              "  \"work_area_x_ratio\": 0.5,\n"
              "  \"work_area_y_ratio\": 0.0,\n"
              "  \"monitor_name\": null\n"
              "}");
    // A fractional width and a name with spaces must come back equal after writing and reading.
    const auto named = geometry(1080.25, 720, 0.1, 1, "Built-in Retina Display");
    auto back = geometry_from_json(geometry_to_json(named));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, named);
}

TEST(GeometryJson, ReadsLeniently) {
    const PersistedGeometry want = geometry(900, 600, 0.25, 0.75);
    // The rows cover reversed key order with a null name, a missing monitor_name, an extra key
    // holding an array, and the six values as a positional array with trailing whitespace. All of
    // them must read as the same geometry.
    for (const char* text : {
             R"({"monitor_name":null,"work_area_y_ratio":0.75,"work_area_x_ratio":0.25,"logical_height":600,"logical_width":900,"version":1})",
             R"({"version":1,"logical_width":900,"logical_height":600,"work_area_x_ratio":0.25,"work_area_y_ratio":0.75})",
             R"({"version":1,"logical_width":900,"logical_height":600,"work_area_x_ratio":0.25,"work_area_y_ratio":0.75,"extra":[1]})",
             "[1, 900, 600, 0.25, 0.75, null]  \n",
         }) {
        auto g = geometry_from_json(text);
        ASSERT_TRUE(g) << text << ": " << g.error().text;
        EXPECT_EQ(*g, want) << text;
    }
    // Out-of-range or odd values still read; validity is a separate question.
    auto v2 = geometry_from_json(R"({"version":2,"logical_width":0,"logical_height":-1,"work_area_x_ratio":3,"work_area_y_ratio":0})");
    ASSERT_TRUE(v2);
    EXPECT_FALSE(v2->is_valid());
}

TEST(GeometryJson, RefusesMalformedFiles) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Version 256 and −1 fail as out of range for the 8-bit field, not as an invalid geometry. The
    // "not json" row pairs with an empty substring, which any message contains, so it checks only
    // that reading fails.
    const Case cases[] = {
        {R"({"version":1,"logical_width":900,"work_area_x_ratio":0,"work_area_y_ratio":0})", "missing field `logical_height`"},
        {R"({"version":1,"version":1,"logical_width":900,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0})",
         "duplicate field `version`"},
        {R"({"version":256,"logical_width":900,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0})",
         "expected u8"},
        {R"({"version":-1,"logical_width":900,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0})",
         "expected u8"},
        {R"({"version":1,"logical_width":900,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0} x)",
         "trailing characters"},
        {R"("geometry")", "expected struct PersistedGeometry"},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        auto g = geometry_from_json(c.text);
        ASSERT_FALSE(g) << c.text;
        // A substring match keeps the tests independent of the parser's position details, such as
        // line and column.
        EXPECT_NE(g.error().text.find(c.error), std::string::npos) << c.text << " → " << g.error().text;
    }
}

}  // namespace
}  // namespace vk::main_window
