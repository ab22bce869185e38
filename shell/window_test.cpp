/*
 * Tests the shell's window, monitor and IPC command layers against a simulated world set up
 * through TestApp. Windows come from configuration. Geometry is set in logical or physical units
 * and read back in physical pixels. Window events are gathered by Recorder handlers and checked
 * after t.pump(). Faults injected through faults() make chosen operations fail. IpcClient acts as
 * the page inside a named window: it calls window and event commands by name with JSON arguments,
 * and the tests check the JSON replies, the error messages and the events that page receives.
 */
#include "shell/shell.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

namespace vk::shell {
namespace {

using testing::IpcClient;
using testing::TestApp;

// Built-in display (scale 2, work area 0,50 2880×1610) and, to its right, an
// external one at scale 1.
Monitor external_monitor() {
    Monitor m;
    m.name = "External";
    m.scale_factor = 1.0;
    // The frame starts at x 2880, right where the 2880-pixel-wide built-in frame ends, so the two
    // displays sit side by side. The work area starts 25 pixels lower and is 1055 tall, so
    // together they fill the 1080-pixel frame.
    m.frame = PhysicalRect{{2880, 0}, {1920, 1080}};
    m.work_area = PhysicalRect{{2880, 25}, {1920, 1055}};
    return m;
}

// Turns each window event into one "label kind details" string, so a test can compare the whole
// event order with a single vector.
struct Recorder {
    std::vector<std::string> lines;
    WindowEventHandler handler() {
        // The handler captures this, so the Recorder must outlive the app that stores the handler;
        // each test declares it before its TestApp for that reason.
        return [this](Window& w, WindowEvent& e) {
            std::string line = w.label() + " ";
            switch (e.kind) {
                case WindowEventKind::moved:
                    line += "moved " + std::to_string(e.position.x) + "," + std::to_string(e.position.y);
                    break;
                case WindowEventKind::resized:
                    line += "resized " + std::to_string(e.size.width) + "x" + std::to_string(e.size.height);
                    break;
                case WindowEventKind::focused: line += e.focused ? "focused" : "unfocused"; break;
                case WindowEventKind::close_requested: line += "close_requested"; break;
                case WindowEventKind::destroyed: line += "destroyed"; break;
            }
            lines.push_back(line);
        };
    }
};

TEST(ShellWindow, CreatedFromConfigInPhysicalPixelsCentredOnThePrimaryWorkArea) {
    TestApp t;
    Window main = t.window("main");
    // 1080×720 points at scale 2, centred in the work area below the menu bar.
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{2160, 1440}));
    // Worked example of centring: (2880 − 2160) / 2 = 360 across, and 50 + (1610 − 1440) / 2 = 135
    // down, inside the work area.
    EXPECT_EQ(main.outer_position().value(), (PhysicalPosition{360, 135}));
    EXPECT_FALSE(main.is_visible().value());
    // The minimum size is reported in logical points, not pixels, unlike the inner size.
    EXPECT_EQ(main.min_size().value(), (LogicalSize{720, 520}));
    EXPECT_EQ(main.scale_factor().value(), 2.0);
    EXPECT_EQ(main.current_monitor().value()->name, "Built-in Retina Display");
}

TEST(ShellWindow, GeometryOperationsConvertUnitsKeepTheMinimumAndReportMovesAndResizes) {
    Recorder events;
    TestApp t([&](Builder& b) { b.on_window_event(events.handler()); });
    // The second argument is the index of the primary display in the list; here the built-in one
    // is primary.
    t.world().displays_sim().set_monitors({platform::sim::builtin_monitor(), external_monitor()}, 0);
    Window main = t.window("main");

    ASSERT_TRUE(main.set_size(LogicalSize{800, 600}));
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{1600, 1200}));
    ASSERT_TRUE(main.set_size(LogicalSize{100, 100}));
    // The 100×100 request is clamped to the 720×520-point minimum, which at scale 2 is 1440×1040.
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{1440, 1040})) << "held at 720×520 points";
    ASSERT_TRUE(main.set_position(PhysicalPosition{3000, 40}));
    // x 3000 is past 2880, so the window now belongs to the external display, and later logical
    // sizes use that display's scale of 1.
    EXPECT_EQ(main.current_monitor().value()->name, "External");
    ASSERT_TRUE(main.set_size(LogicalSize{800, 600}));
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{800, 600})) << "points are pixels on the external display";
    ASSERT_TRUE(main.set_min_size(std::nullopt));
    ASSERT_TRUE(main.set_size(LogicalSize{100, 100}));
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{100, 100}));
    ASSERT_TRUE(main.set_min_size(LogicalSize{300, 200}));
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{300, 200})) << "a larger minimum grows the window";
    // Moving to the position the window already has must queue no second "moved" line; the
    // expected list below holds only one.
    ASSERT_TRUE(main.set_position(PhysicalPosition{3000, 40})) << "no change, no event";
    t.pump();
    EXPECT_EQ(events.lines, (std::vector<std::string>{"main resized 1600x1200", "main resized 1440x1040",
                                                      "main moved 3000,40", "main resized 800x600",
                                                      "main resized 100x100", "main resized 300x200"}));
    // A zero dimension is rejected outright rather than clamped.
    EXPECT_FALSE(main.set_size(LogicalSize{0, 10}));
}

TEST(ShellWindow, MaximizeFillsTheWorkAreaAndUnmaximizeRestoresTheFrame) {
    TestApp t;
    Window main = t.window("main");
    const auto before = PhysicalRect{main.outer_position().value(), main.inner_size().value()};
    ASSERT_TRUE(main.maximize());
    EXPECT_TRUE(main.is_maximized().value());
    // Maximizing fills the work area (0,50, 2880×1610), not the whole frame, so the menu bar strip
    // stays uncovered.
    EXPECT_EQ(main.outer_position().value(), (PhysicalPosition{0, 50}));
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{2880, 1610}));
    ASSERT_TRUE(main.unmaximize());
    EXPECT_FALSE(main.is_maximized().value());
    // Unmaximize must give back the exact frame recorded before maximizing.
    EXPECT_EQ((PhysicalRect{main.outer_position().value(), main.inner_size().value()}), before);

    ASSERT_TRUE(main.maximize());
    ASSERT_TRUE(main.set_position(PhysicalPosition{10, 60}));
    EXPECT_FALSE(main.is_maximized().value()) << "moving by hand ends the zoomed state";
    ASSERT_TRUE(main.set_fullscreen(true));
    // Fullscreen covers the whole 2880×1800 frame, including the strip the work area leaves out.
    EXPECT_EQ(main.inner_size().value(), (PhysicalSize{2880, 1800}));
    ASSERT_TRUE(main.set_fullscreen(false));
    // Leaving fullscreen returns to the frame set by hand at 10,60, not to the maximized one.
    EXPECT_EQ(main.outer_position().value(), (PhysicalPosition{10, 60}));
}

TEST(ShellWindow, VisibilityFocusAndMinimizeWithFocusEvents) {
    Recorder events;
    TestApp t([&](Builder& b) { b.on_window_event(events.handler()); });
    Window main = t.window("main");
    Window overlay = t.window("waveform");
    ASSERT_TRUE(main.show());
    ASSERT_TRUE(main.set_focus());
    // Focusing the overlay must first emit "main unfocused" and then "waveform focused", in that
    // order.
    ASSERT_TRUE(overlay.set_focus());
    // Hiding a focused window drops its focus; minimizing does the same further down.
    ASSERT_TRUE(overlay.hide());
    ASSERT_TRUE(main.set_focus());
    ASSERT_TRUE(main.minimize());
    EXPECT_TRUE(main.is_minimized().value());
    EXPECT_FALSE(main.is_focused().value());
    // Unminimize, show and the cursor-ignore flag emit none of the recorded event kinds, which the
    // expected list confirms.
    ASSERT_TRUE(main.unminimize());
    ASSERT_TRUE(overlay.set_ignore_cursor_events(true));
    EXPECT_TRUE(overlay.is_ignoring_cursor_events().value());
    t.pump();
    EXPECT_EQ(events.lines, (std::vector<std::string>{"main focused", "main unfocused", "waveform focused",
                                                      "waveform unfocused", "main focused", "main unfocused"}));
}

TEST(ShellWindow, CloseRequestCanBePreventedOtherwiseTheWindowIsDestroyed) {
    Recorder events;
    TestApp t([&](Builder& b) {
        b.on_window_event([&](Window& w, WindowEvent& e) {
            // The veto is applied before the event is recorded; only "main" is kept, while
            // "waveform" proceeds to destruction.
            if (e.kind == WindowEventKind::close_requested && w.label() == "main") e.prevent_close();
            events.handler()(w, e);
        });
    });
    Recorder own;
    Window overlay = t.window("waveform");
    // A per-window handler runs alongside the app-wide one: both see the overlay's close_requested
    // and destroyed events, in the same order.
    overlay.on_window_event(own.handler());
    IpcClient page(t.app(), "waveform");
    ASSERT_TRUE(t.window("main").close());
    ASSERT_TRUE(overlay.close());
    t.pump();
    EXPECT_TRUE(t.app().get_window("main").has_value());
    EXPECT_FALSE(t.app().get_window("waveform").has_value());
    EXPECT_TRUE(page.closed());
    // After destruction the old handle stays usable but every call fails with
    // ERR_WINDOW_NOT_FOUND.
    EXPECT_EQ(overlay.show().error().code, ERR_WINDOW_NOT_FOUND);
    EXPECT_EQ(events.lines, (std::vector<std::string>{"main close_requested", "waveform close_requested",
                                                      "waveform destroyed"}));
    EXPECT_EQ(own.lines, (std::vector<std::string>{"waveform close_requested", "waveform destroyed"}));
}

TEST(ShellWindow, EveryOperationCanBeFailedAndIsLogged) {
    TestApp t;
    Window main = t.window("main");
    // The trailing 1 limits the fault to one call, which is why the second show at 160 succeeds.
    t.app().faults().fail("window.show", "main", "show refused", 1);
    // With no count the fault persists, and the empty label matches every window, so main and
    // waveform both fail set_focus.
    t.app().faults().fail("window.set_focus", "", "no focus");
    auto shown = main.show();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), (Error{std::string(ERR_INJECTED), "show refused"}));
    EXPECT_FALSE(main.is_visible().value()) << "a failed operation changes nothing";
    EXPECT_TRUE(main.show());
    EXPECT_FALSE(main.set_focus());
    EXPECT_FALSE(t.window("waveform").set_focus());
    t.app().faults().fail("window.inner_size", "main", "gone");
    EXPECT_FALSE(main.inner_size());
    t.app().faults().fail("monitor.current", "main", "no screen");
    EXPECT_FALSE(main.current_monitor());
    // Both the failed show and the successful one are counted, so the log records every attempt,
    // not only failures.
    EXPECT_EQ(t.app().faults().count("window.show", "main"), 2u);
}

TEST(ShellMonitors, ComeFromTheWorldIncludingNoneAtAll) {
    TestApp t;
    // Monitors are listed in the order given, and index 1 makes the built-in display primary even
    // though it comes second.
    t.world().displays_sim().set_monitors({external_monitor(), platform::sim::builtin_monitor()}, 1);
    auto all = t.app().available_monitors().value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "External");
    EXPECT_EQ(t.app().primary_monitor().value()->name, "Built-in Retina Display");

    Window main = t.window("main");
    // With the 2160-pixel-wide window, the centre lands at 2000 + 1080 = 3080, past the 2880
    // boundary.
    ASSERT_TRUE(main.set_position(PhysicalPosition{2000, 100}));  // centre on the external display
    EXPECT_EQ(main.current_monitor().value()->name, "External");
    ASSERT_TRUE(main.set_position(PhysicalPosition{-1500, 100}));  // centre off-screen, overlapping the built-in one
    EXPECT_EQ(main.current_monitor().value()->name, "Built-in Retina Display");
    ASSERT_TRUE(main.set_position(PhysicalPosition{-50000, -50000}));
    // A window that overlaps no display reports no current monitor; this is an empty optional, not
    // an error.
    EXPECT_FALSE(main.current_monitor().value().has_value());

    // An empty list with no primary index models a machine with no displays at all.
    t.world().displays_sim().set_monitors({}, std::nullopt);
    EXPECT_TRUE(t.app().available_monitors().value().empty());
    EXPECT_FALSE(t.app().primary_monitor().value().has_value());
    t.world().faults().fail("displays.monitors", "", "display server gone", 1);
    // A world-level fault makes the query itself fail, unlike the empty but successful result
    // above.
    EXPECT_FALSE(t.app().available_monitors());
}

TEST(ShellWindowCommands, PagesDriveTheirOwnOrANamedWindow) {
    TestApp t;
    IpcClient overlay(t.app(), "waveform");
    // With a "label" argument the command targets that window; without one, as on the next line,
    // it targets the calling page's own window.
    EXPECT_EQ(overlay.invoke("plugin:window|show", R"({"label":"main"})").value, "null");
    EXPECT_EQ(overlay.invoke("plugin:window|is_visible", R"({"label":"main"})").value, "true");
    EXPECT_EQ(overlay.invoke("plugin:window|is_visible").value, "false");
    EXPECT_EQ(overlay.invoke("plugin:window|set_size", R"({"width":180,"height":48})").value, "null");
    // 180×48 points at scale 2 become 360×96 pixels; reply keys come back in alphabetical order.
    EXPECT_EQ(overlay.invoke("plugin:window|inner_size").value, R"({"height":96,"width":360})");
    EXPECT_EQ(overlay.invoke("plugin:window|set_position", R"({"x":5,"y":-7})").value, "null");
    EXPECT_EQ(overlay.invoke("plugin:window|outer_position").value, R"({"x":5,"y":-7})");
    EXPECT_EQ(overlay.invoke("plugin:window|current_monitor").value,
              R"({"name":"Built-in Retina Display","position":{"x":0,"y":0},"scaleFactor":2.0,)"
              R"("size":{"height":1800,"width":2880},"workArea":{"position":{"x":0,"y":50},"size":{"height":1610,"width":2880}}})");

    auto missing = overlay.invoke("plugin:window|set_position", R"({"x":5})");
    EXPECT_FALSE(missing.ok);
    // A missing key names both the command and the key in the error, and the reply is a JSON
    // string, not an object.
    EXPECT_EQ(missing.value,
              json_string(invalid_args_message("plugin:window|set_position", "y",
                                               "command plugin:window|set_position missing required key y")));
    auto wrong = overlay.invoke("plugin:window|set_fullscreen", R"({"fullscreen":"yes"})");
    EXPECT_EQ(wrong.value,
              json_string(invalid_args_message("plugin:window|set_fullscreen", "fullscreen", "invalid type")));
    // An unknown label yields a plain "window not found" message, not an invalid-arguments one.
    auto nowhere = overlay.invoke("plugin:window|show", R"({"label":"settings"})");
    EXPECT_EQ(nowhere.value, json_string("window not found: settings"));
}

TEST(ShellWindowCommands, APageLearnsItsWindowsGeometryAfterEachMoveAndResize) {
    TestApp t;
    IpcClient overlay(t.app(), "waveform");
    IpcClient main(t.app(), "main");
    ASSERT_EQ(overlay.invoke("plugin:window|set_size", R"({"width":180,"height":48})").value, "null");
    auto resized = overlay.wait_event(GEOMETRY_EVENT);
    ASSERT_TRUE(resized);
    // The geometry payload keeps position, size, scaleFactor order, unlike the alphabetical
    // command replies.
    EXPECT_NE(resized->payload.find(R"("size":{"width":360,"height":96},"scaleFactor":2.0})"), std::string::npos)
        << resized->payload;
    // Clearing first means the next wait sees the move's event rather than the earlier resize
    // event.
    overlay.clear_events();
    ASSERT_EQ(overlay.invoke("plugin:window|set_position", R"({"x":5,"y":-7})").value, "null");
    auto moved = overlay.wait_event(GEOMETRY_EVENT);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->payload, R"({"position":{"x":5,"y":-7},"size":{"width":360,"height":96},"scaleFactor":2.0})");
    // Only the window's own page hears of it.
    main.pump();
    EXPECT_TRUE(main.events(GEOMETRY_EVENT).empty());
}

TEST(ShellEventCommands, TheMainPageSendsItsThreeEventsToTheOverlayPageAndNothingElse) {
    TestApp t;
    IpcClient overlay(t.app(), "waveform");
    IpcClient main(t.app(), "main");
    for (std::string_view event : {"overlay-live-text", "overlay-error", "edit-mode-changed"}) {
        const std::string args = std::string(R"({"label":"waveform","event":")") + std::string(event) +
                                 R"(","payload":{"text":"你好","n":1}})";
        // Each of the three permitted event names must reach the overlay page with its payload
        // intact, including the non-ASCII text.
        EXPECT_EQ(main.invoke("plugin:event|emit_to", args).value, "null") << event;
        auto got = overlay.wait_event(event);
        ASSERT_TRUE(got) << event;
        // The payload is re-serialised with its keys in alphabetical order.
        EXPECT_EQ(got->payload, R"({"n":1,"text":"你好"})");
    }
    overlay.clear_events();
    EXPECT_EQ(main.invoke("plugin:event|emit_to", R"({"label":"waveform","event":"edit-mode-changed"})").value,
              "null");
    auto bare = overlay.wait_event("edit-mode-changed");
    ASSERT_TRUE(bare);
    // Leaving out "payload" delivers JSON null rather than failing the call.
    EXPECT_EQ(bare->payload, "null");

    struct Refused {
        IpcClient* from;
        std::string_view args;
        std::string_view error;
    };
    // Permission depends on the event name together with the sender and target windows. These
    // cases cover an overlay sending to itself, the overlay sending to main, main sending to
    // itself, and an event name outside the permitted three.
    const Refused refused[] = {
        {&overlay, R"({"label":"waveform","event":"overlay-error","payload":1})",
         "event overlay-error may not be sent from window waveform to window waveform"},
        {&overlay, R"({"label":"main","event":"overlay-error","payload":1})",
         "event overlay-error may not be sent from window waveform to window main"},
        {&main, R"({"label":"main","event":"overlay-live-text","payload":1})",
         "event overlay-live-text may not be sent from window main to window main"},
        {&main, R"({"label":"waveform","event":"overlay-display-request","payload":1})",
         "event overlay-display-request may not be sent from window main to window waveform"},
    };
    for (const auto& r : refused) {
        auto reply = r.from->invoke("plugin:event|emit_to", r.args);
        EXPECT_FALSE(reply.ok) << r.args;
        EXPECT_EQ(reply.value, json_string(r.error)) << r.args;
    }
    auto missing = main.invoke("plugin:event|emit_to", R"({"label":"waveform"})");
    EXPECT_EQ(missing.value, json_string(invalid_args_message("plugin:event|emit_to", "event",
                                                              "command plugin:event|emit_to missing required key event")));
    // After pumping, refused emits must not have delivered anything to either page.
    overlay.pump();
    EXPECT_TRUE(overlay.events("overlay-display-request").empty());
    EXPECT_TRUE(main.events("overlay-live-text").empty());
}

}  // namespace
}  // namespace vk::shell
