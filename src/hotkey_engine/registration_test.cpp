/*
 * Tests inject_hardware_hotkey against a ListenerWorld whose manual clock drives the 40 ms settle
 * wait. The tests cover skipping a native duplicate inside the 120 ms window, injected events that
 * are not recorded as native, and the error texts returned after the wait. Each call runs on its
 * own thread, as keyboard delivery does, while the test thread moves the clock.
 */
#include "hotkey_engine/registration.hpp"

#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "hotkey_engine/listener_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vk::hotkey_engine {
namespace {

using testing::ListenerWorld;

// Runs the hardware hotkey on its own thread, as the keyboard's delivery
// thread does, and moves the clock through its 40 ms wait.
Result<void, std::string> hardware(ListenerWorld& w, std::string_view name, std::string_view action) {
    // The future is blocked until the clock passes the injection's sleep, so the call has to run
    // on another thread.
    auto done = std::async(std::launch::async, [&] { return inject_hardware_hotkey(w.test.app(), w.hotkeys, name, action); });
    // Waits until one sleeper is pending on the manual clock, meaning the injection has reached
    // HARDWARE_SETTLE.
    EXPECT_TRUE(w.clock.wait_for_pending(1));
    w.clock.advance(std::chrono::milliseconds(39));
    // After 39 ms the call must still be blocked; a 20 ms real-time wait that times out shows the
    // sleep has not ended early.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    // The last millisecond brings the total to 40 and releases the sleep.
    w.clock.advance(std::chrono::milliseconds(1));
    return done.get();
}

TEST(HardwareHotkey, ANativeEventOfTheSameKeyWithin120MsIsNotDeliveredTwice) {
    struct Case {
        const char* name;
        std::chrono::milliseconds after_native;
        std::string_view action;
        bool skipped;
    };
    // The real age at the check is after_native plus 40: 30 gives 70 ms, inside the window, and
    // 200 gives 240 ms, outside it.
    const Case cases[] = {
        {"30 ms after the native press", std::chrono::milliseconds(30), "pressed", true},
        {"200 ms after it", std::chrono::milliseconds(200), "pressed", false},
        {"\"down\" never matches a native record", std::chrono::milliseconds(0), "down", false},
        {"another action", std::chrono::milliseconds(30), "released", false},
    };
    for (const Case& c : cases) {
        log::ScopedCapture logs(log::Level::info);
        ListenerWorld w;
        // Registering RightMeta as a single-modifier shortcut makes the engine handle and record
        // RightMeta events.
        w.register_hotkeys({HotkeyConfig{"unified", SingleModifierSpec{"RightMeta"}, true}});
        // The computer's keyboard delivered RightMeta through the engine, which records it.
        (void)w.hotkeys.with_lock(&HotkeyPart::engine, [&](HotkeyEngine& e) {
            mapping::AppFrontendOutlet outlet(w.test.app(), w.clock);
            (void)e.process_event(KeyEvent{KeyEventKind::Press, HotkeyKey::RightMeta}, outlet);
            (void)e.process_event(KeyEvent{KeyEventKind::Release, HotkeyKey::RightMeta}, outlet);
            (void)e.process_event(KeyEvent{KeyEventKind::Press, HotkeyKey::RightMeta}, outlet);
        });
        w.clock.advance(c.after_native);
        ASSERT_TRUE(hardware(w, "RightMeta", c.action).has_value()) << c.name;
        EXPECT_EQ(logs.sink().contains("🎛️ RE Dedizoda hardware hotkey bridge skipped: native event already arrived "
                                       "hotkey=RightMeta action=pressed"),
                  c.skipped)
            << c.name;
        // A skipped event must not be injected, and every event that is not skipped must be.
        EXPECT_EQ(logs.sink().contains("🎛️ RE Dedizoda hardware hotkey injected: hotkey=RightMeta"), !c.skipped)
            << c.name;
    }
}

TEST(HardwareHotkey, APressAndReleaseDriveTheRecogniserWithoutRecordingThemselves) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    w.register_hotkeys({HotkeyConfig{"unified", SingleModifierSpec{"RightMeta"}, true}});
    // The last native key event is remembered process-wide, on the listener's
    // clock: one an earlier test left is put out of the 120 ms window.
    w.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(hardware(w, "RightMeta", "down").has_value());
    // "MetaRight" is an accepted alias of RightMeta, and "released" is an accepted release action.
    ASSERT_TRUE(hardware(w, "MetaRight", "released").has_value());
    // The keyboard's own events are not taken for native ones: this press is not skipped.
    ASSERT_TRUE(hardware(w, "RightMeta", "pressed").has_value());
    std::size_t injected = 0;
    for (const auto& line : logs.sink().lines()) injected += line.text.find("hardware hotkey injected") != std::string::npos;
    EXPECT_EQ(injected, 3u);
    const auto events = w.hotkey_events();
    // Three injections produce three queued hotkey events: the press, the release and the second
    // press.
    EXPECT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
}

TEST(HardwareHotkey, BadNamesActionsAndAPoisonedEngineFailAfterTheWait) {
    ListenerWorld w;
    struct Case {
        std::string_view name;
        std::string_view action;
        std::string error;
    };
    // Names and actions are case-sensitive: "rightmeta" and "Pressed" fail the same way unknown
    // names and actions do.
    const Case cases[] = {
        {"Hyper", "pressed", "RE Dedizoda 不支持的硬件快捷键: Hyper"},
        {"rightmeta", "pressed", "RE Dedizoda 不支持的硬件快捷键: rightmeta"},
        {"F9", "Pressed", "RE Dedizoda 不支持的硬件快捷键动作: Pressed"},
        {"F9", "held", "RE Dedizoda 不支持的硬件快捷键动作: held"},
    };
    for (const Case& c : cases) {
        auto r = hardware(w, c.name, c.action);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    // Once the engine mutex is poisoned, a valid key and action still wait 40 ms and then fail
    // with the poison text.
    sync::testing::poison(w.hotkeys->engine);
    auto r = hardware(w, "F9", "up");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), sync::POISONED_TEXT);
}

}  // namespace
}  // namespace vk::hotkey_engine
