/*
 * Exercises the geometry functions against a simulated app whose monitors, files and window calls
 * the tests control. The fixture builds a TestApp with the window-state plug-in; helpers replace
 * the monitors, write raw files, read the cached state, bounds and minimum, and settle runs the
 * main loop so that queued Moved/Resized events have been reconciled before a check. Some tests
 * use the app's fault hooks to count, intercept or fail window calls, and a file-system fault plan
 * to fail writes.
 */
#include "main_window/main_window.hpp"

#include "base/fs/fault.hpp"
#include "base/log/log.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace vk::main_window {
namespace {

using shell::testing::TestApp;

// Built-in display: scale 2, work area 0,50 2880×1610 (1440 × 805 points).
platform::Monitor builtin() { return platform::sim::builtin_monitor(); }

// To its right, at scale 1.
platform::Monitor side() {
    platform::Monitor m;
    m.name = "Side";
    m.scale_factor = 1.0;
    m.frame = {{2880, 0}, {1920, 1080}};
    m.work_area = {{2880, 25}, {1920, 1055}};
    return m;
}

// A small screen whose work area is below the minimum window size.
platform::Monitor tiny() {
    platform::Monitor m;
    m.name = "Tiny";
    m.scale_factor = 1.0;
    m.frame = {{0, 0}, {640, 440}};
    m.work_area = {{0, 40}, {640, 400}};
    return m;
}

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest()
        : t([](shell::Builder& b) { b.plugin(window_state_plugin()); }, {}, TestApp::Plugins::none) {}

    shell::App& app() { return t.app(); }
    shell::Window main() { return t.window("main"); }
    // Replaces the simulated display list; the index picks the primary monitor, and nullopt leaves
    // none.
    void monitors(std::vector<platform::Monitor> list, std::optional<std::size_t> primary = 0) {
        t.world().displays_sim().set_monitors(std::move(list), primary);
    }
    fs::Path geometry_file() { return app().app_config_dir() / GEOMETRY_FILE_NAME; }
    void write(const fs::Path& path, std::string_view text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::optional<PersistedGeometry> cached() {
        auto s = app().state<MainWindowGeometryState>();
        if (!s) throw std::runtime_error("no geometry state");
        return *s->cached.lock_ignoring_poison();
    }
    WindowBounds bounds() { return *current_bounds(main()); }
    // Unwraps the result directly, so a failed min_size call fails the test instead of reading as
    // "no minimum".
    std::optional<shell::LogicalSize> min_size() { return *main().min_size(); }
    // Runs the main loop until no event is left; false when it never quiets
    // down (the window keeps moving itself).
    bool settle() {
        // Each round handles whatever events are queued; a quiet round means reconciliation has
        // stopped moving the window. The 200-round limit turns an endless move loop into a failure
        // rather than a hang.
        for (int round = 0; round < 200; ++round)
            if (app().main_thread().poll() == 0) return true;
        return false;
    }

    TestApp t;
};

TEST_F(MainWindowTest, FirstStartPlacesTheWindowFromItsOwnBoundsAndSavesThem) {
    monitors({tiny()});
    ASSERT_TRUE(main().set_position({0, 40}));  // 1080 × 720 points, larger than the work area
    initialize_main_window_state(app());
    // The window does not fit the tiny work area, so it is clamped to fill it. With no free space
    // left, both ratios in the cache come out 0.
    EXPECT_EQ(bounds(), (WindowBounds{0, 40, 640, 400}));
    EXPECT_EQ(min_size(), (shell::LogicalSize{640, 400}));
    EXPECT_EQ(cached(), (PersistedGeometry{1, 640, 400, 0, 0, "Tiny"}));
    ASSERT_TRUE(settle());

    persist_main_window_geometry(app());
    auto text = fs::read_file(geometry_file());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"version\": 1,\n  \"logical_width\": 640.0,\n  \"logical_height\": 400.0,\n"
              "  \"work_area_x_ratio\": 0.0,\n  \"work_area_y_ratio\": 0.0,\n  \"monitor_name\": \"Tiny\"\n}");
    // Checks the owner-only mode that write_geometry_file requests.
    EXPECT_EQ(fs::metadata(geometry_file())->mode & 0777, 0600u);
}

TEST_F(MainWindowTest, RestoresOnTheRememberedMonitorOrFallsBack) {
    struct Case {
        const char* what;
        const char* monitor_name;  // null: none remembered
        WindowBounds want;
    };
    // 1000 × 600 points at ratios 0.5 / 0.25. On Side (scale 1): 1000×600 in
    // 1920×1055 → x 2880+460, y 25+114. On the built-in (scale 2): 2000×1200 in
    // 2880×1610 → x 440, y 50+103.
    const Case cases[] = {
        {"remembered monitor", "Side", {3340, 139, 1000, 600}},
        {"monitor gone: primary", "Gone", {440, 153, 2000, 1200}},
        {"no name: the current monitor", nullptr, {3340, 139, 1000, 600}},
    };
    for (const auto& c : cases) {
        // A fresh app for each case, because a second initialization on one app keeps the first
        // state and its cache.
        TestApp local([](shell::Builder& b) { b.plugin(window_state_plugin()); }, {}, TestApp::Plugins::none);
        local.world().displays_sim().set_monitors({builtin(), side()}, 0);
        auto w = local.window("main");
        ASSERT_TRUE(w.set_position({3000, 100}));  // the window sits on Side
        std::string name = c.monitor_name ? std::string("\"") + c.monitor_name + "\"" : "null";
        const fs::Path file = local.app().app_config_dir() / GEOMETRY_FILE_NAME;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << R"({"version":1,"logical_width":1000,"logical_height":600,)"
                            << R"("work_area_x_ratio":0.5,"work_area_y_ratio":0.25,"monitor_name":)" << name << "}";
        initialize_main_window_state(local.app());
        EXPECT_EQ(*current_bounds(w), c.want) << c.what;
    }
}

TEST_F(MainWindowTest, MaximizedWindows) {
    monitors({builtin()});
    // 900×600 logical at scale 2 is 1800×1200 physical, and ratios 0 put it at the work area's
    // top-left, 0,50.
    write(geometry_file(), R"({"version":1,"logical_width":900,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0,"monitor_name":null})");
    initialize_main_window_state(app());
    ASSERT_TRUE(settle());
    const WindowBounds normal{0, 50, 1800, 1200};
    ASSERT_EQ(bounds(), normal);

    // Hidden and maximized: the normal frame underneath becomes the remembered
    // one and the zoom is kept.
    ASSERT_TRUE(main().set_position({500, 300}));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(main().maximize());
    ASSERT_TRUE(settle());
    ASSERT_EQ(*main().is_visible(), false);
    // Restores the cache to the normal geometry, which the set_position above may have replaced
    // through reconciliation.
    ASSERT_TRUE(update_cached_geometry(app(), PersistedGeometry{1, 900, 600, 0, 0, std::nullopt}));
    prepare_main_window_for_show(app());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(*main().is_maximized());
    ASSERT_TRUE(main().unmaximize());
    // The hidden-maximized path unmaximized, placed and rezoomed, so the normal frame underneath
    // is the cached one rather than the 500,300 it was moved to.
    EXPECT_EQ(bounds(), normal);

    // Visible and maximized: the frame stays, only the minimum is set.
    ASSERT_TRUE(settle());
    ASSERT_TRUE(main().show());
    ASSERT_TRUE(main().maximize());
    ASSERT_TRUE(settle());
    // The minimum is cleared here so that the next check shows prepare set it again.
    ASSERT_TRUE(main().set_min_size(std::nullopt));
    const WindowBounds zoomed = bounds();
    app().faults().clear_calls();
    prepare_main_window_for_show(app());
    EXPECT_EQ(bounds(), zoomed);
    EXPECT_TRUE(*main().is_maximized());
    EXPECT_EQ(min_size(), (shell::LogicalSize{720, 520}));
    // The visible-maximized path only applies the minimum and issues no position calls.
    EXPECT_EQ(app().faults().count("window.set_position"), 0u);

    // Closing while maximized saves the last normal geometry.
    persist_main_window_geometry(app());
    auto saved = geometry_from_json(*fs::read_file(geometry_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (PersistedGeometry{1, 900, 600, 0, 0, "Built-in Retina Display"}));
}

TEST_F(MainWindowTest, LiveMovesAndResizesStayInsideTheMonitor) {
    monitors({builtin(), side()});
    write(geometry_file(), R"({"version":1,"logical_width":1000,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0,"monitor_name":null})");
    initialize_main_window_state(app());
    ASSERT_TRUE(settle());
    ASSERT_EQ(bounds(), (WindowBounds{0, 50, 2000, 1200}));

    // Dragged onto Side (scale 1): the logical size stays, so the physical size
    // halves; the 2000-pixel frame was wider than Side, so it lands flush left.
    ASSERT_TRUE(main().set_position({3000, 0}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(bounds(), (WindowBounds{2880, 25, 1000, 600}));
    EXPECT_EQ(cached(), (PersistedGeometry{1, 1000, 600, 0, 0, "Side"}));
    // A move within Side keeps the size and takes the new ratios.
    ASSERT_TRUE(main().set_position({3340, 139}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(bounds(), (WindowBounds{3340, 139, 1000, 600}));
    // The y ratio is the offset within the work area, 139 − 25 = 114, over the free height, 1055 −
    // 600 = 455.
    EXPECT_EQ(cached(), (PersistedGeometry{1, 1000, 600, 0.5, 114.0 / 455.0, "Side"}));

    // Resized past the work area: pulled back inside.
    ASSERT_TRUE(main().set_size({5000, 5000}));
    ASSERT_TRUE(settle());
    EXPECT_EQ(bounds(), (WindowBounds{2880, 25, 1920, 1055}));
    EXPECT_EQ(cached(), (PersistedGeometry{1, 1920, 1055, 0, 0, "Side"}));

    // Minimized windows are left alone and keep the last normal geometry.
    ASSERT_TRUE(main().minimize());
    ASSERT_TRUE(main().set_position({3100, 100}));
    ASSERT_TRUE(settle());
    // The minimized window's move is not pulled back, and the cache keeps the last normal
    // geometry.
    EXPECT_EQ(bounds().x, 3100);
    EXPECT_EQ(cached(), (PersistedGeometry{1, 1920, 1055, 0, 0, "Side"}));
}

TEST_F(MainWindowTest, WithoutMonitorsOnlyTheMinimumIsCleared) {
    initialize_main_window_state(app());
    ASSERT_TRUE(settle());
    const WindowBounds before = bounds();
    const auto before_cache = cached();
    // With no monitors at all, no target can be chosen.
    monitors({}, std::nullopt);
    prepare_main_window_for_show(app());
    EXPECT_EQ(min_size(), std::nullopt);
    EXPECT_EQ(bounds(), before);
    EXPECT_EQ(cached(), before_cache);
}

TEST_F(MainWindowTest, TheAdjustingFlagStopsReentryAndIsClearedOnEveryPath) {
    monitors({builtin()});
    // Ratios 1 and 1 place the window at the bottom-right of the work area's free space.
    write(geometry_file(), R"({"version":1,"logical_width":800,"logical_height":600,"work_area_x_ratio":1,"work_area_y_ratio":1,"monitor_name":null})");
    initialize_main_window_state(app());
    ASSERT_TRUE(settle());
    auto state = app().state<MainWindowGeometryState>();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->adjusting.load());

    // A move event handled in the middle of a placement (as from another
    // thread) does nothing at all.
    ASSERT_TRUE(main().set_position({0, 50}));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(update_cached_geometry(app(), PersistedGeometry{1, 800, 600, 1, 1, std::nullopt}));
    int nested = 0;
    // The hook runs during the placement's set_size, while the flag is held. The nested
    // reconciliation must succeed without a single window call, which the unchanged call count
    // shows.
    app().faults().before("window.set_size", "main", [&] {
        auto w = main();
        const auto calls = app().faults().calls().size();
        EXPECT_TRUE(reconcile_live_window_geometry(w, LiveChange::moved));
        EXPECT_EQ(app().faults().calls().size(), calls);
        ++nested;
    });
    prepare_main_window_for_show(app());
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(state->adjusting.load());
    app().faults().clear_rules();

    // The events the placement caused come back once each and change nothing.
    const WindowBounds placed = bounds();
    app().faults().clear_calls();
    // The events caused by the placement are handled here; they find bounds equal to the
    // placement, so no position call is made.
    ASSERT_TRUE(settle());
    EXPECT_EQ(bounds(), placed);
    EXPECT_EQ(app().faults().count("window.set_position"), 0u);

    // A failed placement clears the flag too.
    ASSERT_TRUE(main().set_position({10, 60}));
    // Only the first set_position fails, which breaks apply_bounds_if_changed at its first step;
    // apply_placement still sets the minimum again.
    app().faults().fail("window.set_position", "main", "refused", 1);
    auto w = main();
    auto r = prepare_window_from_cached_geometry(w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain_text().find("refused"), std::string::npos);
    EXPECT_FALSE(state->adjusting.load());
    EXPECT_EQ(min_size(), (shell::LogicalSize{720, 520}));  // set again after the failed bounds
    EXPECT_TRUE(settle());
}

TEST_F(MainWindowTest, LoadProblemsAndRepeatedInitialization) {
    log::ScopedCapture capture;
    write(geometry_file(), R"({"version":2,"logical_width":800,"logical_height":600,"work_area_x_ratio":0,"work_area_y_ratio":0,"monitor_name":null})");
    initialize_main_window_state(app());
    // A file of another version is dropped silently, so no line starting with "Main window" is
    // logged.
    EXPECT_FALSE(capture.sink().contains("Main window"));
    EXPECT_EQ(cached()->logical_width, 1080);  // from the window's own bounds

    write(geometry_file(), "{not json");
    // A second initialization logs both the parse failure for the broken file and the
    // already-initialized warning.
    initialize_main_window_state(app());
    EXPECT_TRUE(capture.sink().contains(std::string(LOG_LOAD_FAILED) + "parse " + geometry_file().string() + ": "));
    EXPECT_TRUE(capture.sink().contains(LOG_ALREADY_INITIALIZED));

    auto w = main();
    // With the window destroyed, prepare_main_window_for_show logs and returns.
    ASSERT_TRUE(w.destroy());
    prepare_main_window_for_show(app());
    EXPECT_TRUE(capture.sink().contains(LOG_SHOW_NO_WINDOW));
}

TEST_F(MainWindowTest, TheMaximizedFlagComesFromThePlugin) {
    ASSERT_NE(app().window_state(), nullptr);
    EXPECT_EQ(app().window_state()->path(), app().app_config_dir() / MAXIMIZED_STATE_FILE_NAME);
    // The file marks both windows maximized, but the plug-in's filter lets only "main" be
    // restored.
    write(app().window_state()->path(), R"({"main":{"maximized":true},"waveform":{"maximized":true}})");
    initialize_main_window_state(app());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(*main().is_maximized());
    EXPECT_FALSE(*t.window("waveform").is_maximized());
    // Underneath the zoom lies the placed normal frame.
    ASSERT_TRUE(main().unmaximize());
    // Compares the unzoomed frame with the cache to check that the placement ran before the zoom
    // was restored.
    EXPECT_EQ(capture_geometry(bounds(), *monitor_geometry(builtin())), cached());
}

TEST_F(MainWindowTest, FailedSavesLeaveThePreviousFile) {
    initialize_main_window_state(app());
    ASSERT_TRUE(settle());
    persist_main_window_geometry(app());
    const auto previous = fs::read_file(geometry_file());
    ASSERT_TRUE(previous);
    ASSERT_TRUE(main().set_size({900, 600}));
    ASSERT_TRUE(settle());

    log::ScopedCapture capture;
    {
        // The planned failure hits a step of atomic_write after the temporary file exists, so the
        // error is labelled "replace". The previous file and the folder must be left without
        // leftover temporary files.
        fs::fault::ScopedPlan plan(3, fs::fault::Action::fail, "atomic_write");  // once the data is flushed
        persist_main_window_geometry(app());
        EXPECT_TRUE(plan.fired());
    }
    EXPECT_TRUE(capture.sink().contains(std::string(LOG_SAVE_FAILED) + "replace " + geometry_file().string()));
    EXPECT_EQ(*fs::read_file(geometry_file()), *previous);
    auto listing = fs::list_directory(geometry_file().parent_path());
    ASSERT_TRUE(listing);
    for (const auto& e : *listing) EXPECT_EQ(e.name.rfind(".tmp", 0), std::string::npos) << e.name;

    // A poisoned cache writes nothing.
    auto state = app().state<MainWindowGeometryState>();
    // Throwing while the guard is held poisons the mutex. persist's capture and its cache read
    // then both fail, and the cache-read failure stops the save.
    try {
        auto guard = state->cached.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    persist_main_window_geometry(app());
    EXPECT_TRUE(capture.sink().contains(std::string(LOG_CACHE_READ_FAILED) +
                                        "mutex poisoned: poisoned lock: another task failed inside"));
    EXPECT_EQ(*fs::read_file(geometry_file()), *previous);
}

}  // namespace
}  // namespace vk::main_window
