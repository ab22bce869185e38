/*
 * Tests the event-tap listener against a simulated world (ListenerWorld). Events injected through
 * the simulated taps go through the real callback, and the tests check which events are swallowed,
 * which hotkey events the page receives and what the recogniser holds. Further groups cover start
 * and stop (replacement, failed starts and the 2 s init timeout), the watchdog on the test clock,
 * and the boundary notifications with their rebuild schedule. Each test builds its own
 * ListenerWorld and advances its clock by hand, while eventually() polls for effects of tap
 * threads that run on their own.
 */
#include "hotkey_engine/macos_listener.hpp"

#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/thread/thread.hpp"
#include "hotkey_engine/json_codec.hpp"
#include "hotkey_engine/listener_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>

namespace vk::hotkey_engine {
namespace {

using platform::sim::EventTapsSim;
using testing::eventually;
using testing::ListenerWorld;

// Virtual key codes the tests inject; 101 is also the code the periodic callback line prints for
// the registered F9.
constexpr std::uint16_t RIGHT_META = 54;
constexpr std::uint16_t LEFT_META = 55;
constexpr std::uint16_t KEY_F9 = 101;

// Builds a SingleModifier hotkey from an id and a key name, with the config's trailing flag set to
// true.
HotkeyConfig single_modifier(std::string id, std::string key) {
    return HotkeyConfig{std::move(id), SingleModifierSpec{std::move(key)}, true};
}

// "id:action" of every hotkey event the page got.
std::vector<std::string> id_actions(ListenerWorld& w) {
    // A payload that fails to parse or to read as a HotkeyEvent is kept as "unreadable <payload>"
    // rather than dropped, so it shows up in the compared vector.
    std::vector<std::string> out;
    for (const std::string& payload : w.hotkey_events()) {
        auto value = json::parse(payload);
        // A parse failure becomes a failed read result, so the check on the next line covers both
        // steps.
        auto event = value ? json::read<HotkeyEvent>(*value) : fail(value.error());
        out.push_back(event ? event->id + ":" + event->action : "unreadable " + payload);
    }
    return out;
}

// ---------------------------------------------------------------- the callback through the tap

TEST(EventTapListener, TheTapSwallowsOnlyWhatTheRecogniserConsumes) {
    ListenerWorld w;
    // F9 is a Combo with no modifiers, so plain F9 presses are what the recogniser consumes;
    // RightMeta is registered too but never pressed here.
    w.register_hotkeys({single_modifier("unified", "RightMeta"), HotkeyConfig{"history", ComboSpec{{}, "F9"}, true}});
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // Events carrying this process's pid pass without reaching the recogniser, while another pid
    // such as own + 1 is treated like any other key.
    const std::int32_t own = w.world().desktop().own_pid();
    using In = EventTapsSim::Injected;
    struct Case {
        const char* name;
        In event;
        bool swallowed;
    };
    // All cases go through the one listener in order: mouse downs, Caps Lock, arrow and keypad
    // keys pass, while F9 down and up are swallowed whether they carry pid 0 or a foreign pid.
    const Case cases[] = {
        {"own process's F9", In{platform::EVENT_KEY_DOWN, KEY_F9, 0, own}, false},
        {"left mouse down", In{platform::EVENT_LEFT_MOUSE_DOWN, 0, 0, 0}, false},
        {"other mouse down", In{platform::EVENT_OTHER_MOUSE_DOWN, KEY_F9, 0, 0}, false},
        {"caps lock", In{platform::EVENT_FLAGS_CHANGED, 57, 0x10000, 0}, false},
        {"arrow", In{platform::EVENT_KEY_DOWN, 123, 0, 0}, false},
        {"keypad 5", In{platform::EVENT_KEY_DOWN, 87, 0, 0}, false},
        {"F9 down", In{platform::EVENT_KEY_DOWN, KEY_F9, 0, 0}, true},
        {"F9 up", In{platform::EVENT_KEY_UP, KEY_F9, 0, 0}, true},
        {"another process's pid", In{platform::EVENT_KEY_DOWN, KEY_F9, 0, own + 1}, true},
        {"another process's up", In{platform::EVENT_KEY_UP, KEY_F9, 0, own + 1}, true},
    };
    // inject reports whether the tap swallowed the event.
    for (const Case& c : cases) EXPECT_EQ(w.taps().inject(c.event), c.swallowed) << c.name;
    // Only the two real presses reached the recogniser.
    EXPECT_EQ(id_actions(w), (std::vector<std::string>{"history:pressed", "history:released", "history:pressed",
                                                       "history:released"}));
}

TEST(EventTapListener, KeysThisProgramPostsPassTheTapUntouched) {
    ListenerWorld w;
    // Command+V is registered, and then the same chord is posted through the key-event API, down
    // and then up.
    w.register_hotkeys({HotkeyConfig{"paste", ComboSpec{{"Meta"}, "V"}, false}});
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    auto& keys = w.world().key_events();
    auto source = keys.create_source(platform::EventSourceState::hid_system);
    for (bool down : {true, false}) {
        auto event = keys.create_keyboard_event(source.get(), platform::KEY_CODE_V, down);
        event->set_flags(platform::EVENT_FLAG_MASK_COMMAND);
        keys.post_to_session(*event);
    }
    // Both the down and the up reached the desktop, so neither was swallowed, and the empty event
    // list shows the recogniser did not react to them.
    EXPECT_EQ(w.world().desktop().posted().size(), 2u);
    EXPECT_TRUE(id_actions(w).empty());
}

TEST(EventTapListener, AHotkeyPassesWhileTheEngineIsHeldElsewhere) {
    ListenerWorld w;
    w.register_hotkeys({HotkeyConfig{"history", ComboSpec{{}, "F9"}, false}});
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    {
        // While this lock is held the callback cannot take the engine, and the press passes
        // unswallowed.
        auto held = w.hotkeys->engine.lock();
        EXPECT_FALSE(w.taps().inject({platform::EVENT_KEY_DOWN, KEY_F9, 0, 0}));
    }
    // A poisoned engine lets it through as well.
    sync::testing::poison(w.hotkeys->engine);
    EXPECT_FALSE(w.taps().inject({platform::EVENT_KEY_DOWN, KEY_F9, 0, 0}));
    // Neither press produced a hotkey event.
    EXPECT_TRUE(id_actions(w).empty());
}

TEST(EventTapListener, ReleasingRightCommandWhileLeftIsHeldReadsAsAPress) {
    ListenerWorld w;
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // No hotkeys are registered, so none of these modifier changes is swallowed.
    EXPECT_FALSE(w.taps().press_outside_key(LEFT_META, true));
    EXPECT_FALSE(w.taps().press_outside_key(RIGHT_META, true));
    EXPECT_FALSE(w.taps().press_outside_key(RIGHT_META, false));  // flags still hold the Command bit
    auto pressed = w.hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& e) { return e.currently_pressed(); });
    ASSERT_TRUE(pressed.has_value());
    // Both Command keys count as held after the right one's release, because that event still
    // carries the Command flag of the left key.
    EXPECT_TRUE(pressed->contains(HotkeyKey::RightMeta));
    EXPECT_TRUE(pressed->contains(HotkeyKey::LeftMeta));
    // Releasing the left one clears the bit: both go.
    EXPECT_FALSE(w.taps().press_outside_key(LEFT_META, false));
    pressed = w.hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& e) { return e.currently_pressed(); });
    EXPECT_TRUE(pressed->empty());
}

TEST(EventTapListener, ATapDisabledByTheSystemIsReEnabledByItsCallback) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // Both causes are tried on the same tap. Each time exactly one tap is disabled, and the
    // callback re-enables it on its own thread, so the count is polled.
    for (auto cause : {EventTapsSim::DisableCause::timeout, EventTapsSim::DisableCause::user_input}) {
        EXPECT_EQ(w.taps().disable_taps(cause), 1u);
        EXPECT_TRUE(eventually([&] { return w.taps().enabled_taps() == 1; }));
    }
    // Each cause is named in its own warning line.
    EXPECT_TRUE(logs.sink().contains("⚠️ CGEventTap disabled by timeout, re-enabling..."));
    EXPECT_TRUE(logs.sink().contains("⚠️ CGEventTap disabled by user_input, re-enabling..."));
}

TEST(EventTapListener, TheCallbackNamesOnlyKeysOfRegisteredHotkeysInItsPeriodicLine) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    w.register_hotkeys({HotkeyConfig{"history", ComboSpec{{}, "F9"}, false}});
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // 31 s after start, the next event falls outside the 30 s window of the periodic "callback
    // active" line.
    w.clock.advance(std::chrono::seconds(31));
    (void)w.taps().inject({platform::EVENT_KEY_DOWN, 0, 0, 0});  // "A": typing, not a hotkey
    (void)w.taps().inject({platform::EVENT_KEY_UP, 0, 0, 0});    // inside the 30 s window: no line
    // Another 31 s opens the window again for the F9 press.
    w.clock.advance(std::chrono::seconds(31));
    (void)w.taps().inject({platform::EVENT_KEY_DOWN, KEY_F9, 0, 0});
    // Collects only the periodic lines. The expected two show that an unregistered key code is
    // printed as "other", while the registered F9 shows its code 101.
    std::vector<std::string> lines;
    for (const auto& l : logs.sink().lines()) {
        if (l.text.starts_with("🎹 CGEventTap callback active")) lines.push_back(l.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"🎹 CGEventTap callback active: event_type=KeyDown, keycode=other",
                                               "🎹 CGEventTap callback active: event_type=KeyDown, keycode=101"}));
}

// ---------------------------------------------------------------- start and stop

TEST(EventTapListener, AReplacedListenersThreadNeverClearsTheNewFlag) {
    ListenerWorld w;
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // Calling start directly replaces the listener that start_listener installed; the old tap
    // thread must not clear listener_running, which is set under the new generation.
    ASSERT_TRUE(macos_listener::start(w.test.app(), w.hotkeys).has_value());
    // The first tap thread has released its tap and ended by now.
    EXPECT_TRUE(eventually([&] { return w.taps().attached_taps() == 1; }));
    // Exactly one thread with the listener's OS name is left, so the replaced thread has ended.
    EXPECT_TRUE(eventually([] {
        auto names = thread::process_thread_names();
        return std::count(names.begin(), names.end(), thread::os_name(LISTENER_THREAD_NAME)) == 1;
    }));
    // The flag survives the old thread's exit.
    EXPECT_TRUE(w.hotkeys->listener_running.load());
    auto status = macos_listener::status();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->has_value());
    EXPECT_TRUE((*status)->enabled);

    // Stopping clears the flag at once, while the tap's release is polled because the tap thread
    // ends on its own.
    ASSERT_TRUE(stop_listener().has_value());
    EXPECT_FALSE(w.hotkeys->listener_running.load());
    EXPECT_TRUE(eventually([&] { return w.taps().attached_taps() == 0; }));
}

TEST(EventTapListener, FailedStartsLeaveNoListenerAndTheFlagFalse) {
    struct Case {
        const char* name;
        std::function<void(ListenerWorld&)> arrange;
        std::string error;
    };
    // Each case arranges one failure. Without Accessibility trust, tap creation fails; a fault
    // rule refuses the run-loop source; and the third case refuses the thread spawn with EAGAIN,
    // whose system message ends the expected error.
    const Case cases[] = {
        {"untrusted", [](ListenerWorld& w) { w.world().accessibility_sim().set_trusted(false); },
         "listener init failed: Failed to create CGEventTap. Please grant Accessibility permission in System "
         "Settings."},
        {"no run-loop source",
         [](ListenerWorld& w) { w.world().faults().fail("key_events.run_loop_source", "", "refused"); },
         "listener init failed: Failed to create CFRunLoop source for CGEventTap"},
        {"no thread", [](ListenerWorld&) {}, "spawn listener thread failed: Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        ListenerWorld w;
        // A running listener is stopped first, whatever becomes of the new one.
        ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value()) << c.name;
        c.arrange(w);
        std::optional<thread::SpawnFailureForTest> refuse;
        // The spawn refusal is armed only after the first start, so only the replacing start's
        // thread fails.
        if (std::string_view(c.name) == "no thread") refuse.emplace(std::string(LISTENER_THREAD_NAME), EAGAIN);
        auto r = macos_listener::start(w.test.app(), w.hotkeys);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // Although the earlier listener had started, the failed replacement leaves neither the
        // flag nor an installed listener, and no tap stays attached.
        EXPECT_FALSE(w.hotkeys->listener_running.load()) << c.name;
        auto status = macos_listener::status();
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_FALSE(status->has_value()) << c.name;
        EXPECT_TRUE(eventually([&] { return w.taps().attached_taps() == 0; })) << c.name;
    }
}

TEST(EventTapListener, WithoutAListenerStopSucceedsReEnableFailsAndStatusIsAbsent) {
    ListenerWorld w;
    EXPECT_TRUE(stop_listener().has_value());
    // With no tap to act on, reenable fails with the LISTENER_NOT_RUNNING text.
    auto r = macos_listener::reenable();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LISTENER_NOT_RUNNING);
    auto status = macos_listener::status();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->has_value());
    // A flag already set means "runs": start_listener leaves everything alone.
    w.hotkeys->listener_running.store(true);
    EXPECT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // No tap was attached, so the flag alone made start_listener report success without starting
    // anything.
    EXPECT_EQ(w.taps().attached_taps(), 0u);
}

TEST(EventTapListener, NoReportTimesOutAfterExactlyTwoSecondsAndTheLateTapDoesNotStay) {
    ListenerWorld w;
    std::latch release(1);
    // The fault hook blocks the tap thread just before it creates its tap, until the latch opens,
    // so start can only end by its timeout.
    w.world().faults().before("key_events.tap_create", "", [&] { release.wait(); });
    // start runs on another thread because it blocks while it waits for the tap's report.
    auto started = std::async(std::launch::async, [&] { return macos_listener::start(w.test.app(), w.hotkeys); });
    // Waits until start has registered its one pending timed wait on the test clock, so the
    // advances below count from that wait.
    ASSERT_TRUE(w.clock.wait_for_pending(1));
    // At 1999 ms start is still waiting; the 50 ms of real time only confirms that it has not
    // returned.
    w.clock.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The last millisecond reaches exactly 2 s, and start fails with the timeout text.
    w.clock.advance(std::chrono::milliseconds(1));
    auto r = started.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LISTENER_INIT_TIMEOUT);
    EXPECT_FALSE(w.hotkeys->listener_running.load());
    w.world().faults().clear_rules();
    release.count_down();
    // The late thread made its tap, could not report it and released it.
    EXPECT_TRUE(eventually([] {
        auto names = thread::process_thread_names();
        return std::count(names.begin(), names.end(), thread::os_name(LISTENER_THREAD_NAME)) == 0;
    }));
    // Once the late thread has gone, no tap is left enabled or attached.
    EXPECT_EQ(w.taps().enabled_taps(), 0u);
    EXPECT_EQ(w.taps().attached_taps(), 0u);
}

// ---------------------------------------------------------------- watchdog

TEST(EventTapWatchdog, ASilentlyDisabledTapIsReEnabledAndRebuiltWhenThatDoesNotHold) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    spawn_listener_watchdog(w.test.app(), w.hotkeys);
    w.settle();  // the first tick at once
    EXPECT_TRUE(logs.sink().contains("🩺 CGEventTap watchdog: enabled=true, last_event_age_ms=0"));

    // The silent disable is caught by the watchdog: its next tick, 5 s after the first, logs the
    // disable and re-enables the tap at once.
    ASSERT_EQ(w.taps().disable_taps(EventTapsSim::DisableCause::silent), 1u);
    w.advance(std::chrono::seconds(5));
    EXPECT_TRUE(logs.sink().contains("🚨 CGEventTap watchdog 检测到 tap disabled，尝试 re-enable"));
    EXPECT_EQ(w.taps().enabled_taps(), 1u);
    // The 50 ms re-check finds the tap enabled and logs success.
    w.advance(std::chrono::milliseconds(50));
    EXPECT_TRUE(logs.sink().contains("✅ CGEventTap watchdog re-enable 成功"));

    // Disabled again before the 50 ms re-check: the listener is rebuilt.
    logs.sink().clear();
    // 50 + 4949 = 4999 ms since the last tick, so the clock stops 1 ms before the next tick.
    w.advance(std::chrono::milliseconds(4949));
    ASSERT_EQ(w.taps().disable_taps(EventTapsSim::DisableCause::silent), 1u);
    w.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(logs.sink().contains("🚨 CGEventTap watchdog 检测到 tap disabled，尝试 re-enable"));
    // Disabling again between the re-enable and the 50 ms re-check makes the re-check find the tap
    // disabled, so the listener is rebuilt.
    ASSERT_EQ(w.taps().disable_taps(EventTapsSim::DisableCause::silent), 1u);
    w.advance(std::chrono::milliseconds(50));
    EXPECT_TRUE(logs.sink().contains("⚠️ CGEventTap watchdog re-enable 后仍 disabled，触发 listener 重建"));
    EXPECT_TRUE(logs.sink().contains("✅ hotkey listener lifecycle handle installed"));
    // The rebuilt listener runs its own tap thread, so the new tap is polled for.
    EXPECT_TRUE(eventually([&] { return w.taps().attached_taps() == 1 && w.taps().enabled_taps() == 1; }));
    EXPECT_TRUE(w.hotkeys->listener_running.load());
}

TEST(EventTapWatchdog, WithoutAListenerOrTrustItDoesNothing) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    // With no listener installed, the watchdog ticks at 0, 5 and 10 s and logs nothing.
    spawn_listener_watchdog(w.test.app(), w.hotkeys);
    w.advance(std::chrono::seconds(10));
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    // With trust withdrawn the watchdog skips its check, so the silently disabled tap stays
    // disabled.
    w.world().accessibility_sim().set_trusted(false);
    (void)w.taps().disable_taps(EventTapsSim::DisableCause::silent);
    w.advance(std::chrono::seconds(10));
    // No watchdog line appears in either phase.
    EXPECT_FALSE(logs.sink().contains("CGEventTap watchdog"));
    EXPECT_EQ(w.taps().enabled_taps(), 0u);
}

// ---------------------------------------------------------------- boundary notifications

TEST(EventTapBoundary, ScreenLockCancelsTheHeldHotkeyEmptiesTheStateAndRebuilds) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    // The RightMeta hotkey is pressed below and is still held when the lock notification arrives.
    w.register_hotkeys({single_modifier("unified", "RightMeta")});
    ASSERT_TRUE(start_listener(w.test.app(), w.hotkeys).has_value());
    macos_listener::install_boundary_observers(w.test.app(), w.hotkeys);
    (void)w.taps().press_outside_key(RIGHT_META, true);
    EXPECT_EQ(w.world().notifications_sim().fire_distributed(platform::SCREEN_IS_LOCKED), 1u);
    w.settle();
    // The held hotkey is reported as cancelled after its press, and the engine keeps neither the
    // active id nor any pressed key.
    EXPECT_EQ(id_actions(w), (std::vector<std::string>{"unified:pressed", "unified:cancelled"}));
    auto empty = w.hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& e) {
        return e.active_hotkey_ids().empty() && e.currently_pressed().empty();
    });
    EXPECT_TRUE(empty.value_or(false));
    EXPECT_TRUE(logs.sink().contains("🧹 com.apple.screenIsLocked: cancelling 1 active hotkey(s) after boundary reset"));
    EXPECT_TRUE(logs.sink().contains("✅ com.apple.screenIsLocked 后 CGEventTap listener 重建完成"));
    EXPECT_TRUE(eventually([&] { return w.taps().attached_taps() == 1; }));
    // Every one of the seven names is observed.
    for (auto name : {platform::WORKSPACE_DID_WAKE, platform::WORKSPACE_SCREENS_DID_WAKE,
                      platform::WORKSPACE_SESSION_DID_BECOME_ACTIVE, platform::SCREEN_IS_LOCKED,
                      platform::SCREEN_IS_UNLOCKED, platform::SCREENSAVER_DID_START, platform::SCREENSAVER_DID_STOP}) {
        EXPECT_EQ(w.world().notifications_sim().observer_count(name), 1u) << name;
    }
    // Installed once per process.
    macos_listener::install_boundary_observers(w.test.app(), w.hotkeys);
    EXPECT_EQ(w.world().notifications_sim().observer_count(platform::SCREEN_IS_LOCKED), 1u);
}

TEST(EventTapBoundary, WithoutTrustFiveAttemptsAreSkippedOnTheScheduleThenTheFinalError) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    w.world().accessibility_sim().set_trusted(false);
    // handle_boundary_event is called directly, with no listener and no trust, so every rebuild
    // attempt is skipped.
    macos_listener::handle_boundary_event("wake", w.test.app(), w.hotkeys);
    auto skipped = [&] {
        std::size_t n = 0;
        for (const auto& l : logs.sink().lines()) n += l.text.starts_with("⏭️ wake 后 AX 未授权") ? 1 : 0;
        return n;
    };
    w.settle();
    EXPECT_EQ(skipped(), 1u);
    // The delays in BOUNDARY_REBUILD_DELAYS_MS add up, so the attempts fall at 0, 500, 2000, 5000
    // and 11000 ms. Each step stops 1 ms short of an attempt or lands on it; e.g. 499 and then +1
    // reaches 500 and the second skip.
    const std::pair<int, std::size_t> steps[] = {{499, 1}, {1, 2}, {1499, 2}, {1, 3}, {3000, 4}, {5999, 4}, {1, 5}};
    for (auto [ms, expected] : steps) {
        w.advance(std::chrono::milliseconds(ms));
        EXPECT_EQ(skipped(), expected) << "after +" << ms << " ms";
    }
    EXPECT_TRUE(logs.sink().contains("⏭️ wake 后 AX 未授权或暂不可用，延迟重试 CGEventTap 重建 (5/5)"));
    EXPECT_TRUE(logs.sink().contains("❌ wake 后 CGEventTap listener 多次重建仍失败"));
    // After the fifth skip the schedule gives up with the final error, and no tap was ever
    // attached.
    EXPECT_EQ(w.taps().attached_taps(), 0u);
}

TEST(EventTapBoundary, APoisonedEngineSendsNoCancelButStillRebuilds) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    sync::testing::poison(w.hotkeys->engine);
    // Trust is left as the world sets it, so the rebuild at 0 ms can build a tap although no
    // listener ran before.
    macos_listener::handle_boundary_event("wake", w.test.app(), w.hotkeys);
    w.settle();
    EXPECT_TRUE(logs.sink().contains("⚠️ wake 后清理 hotkey transient state 失败: poisoned lock: another task failed "
                                     "inside"));
    EXPECT_TRUE(id_actions(w).empty());
    EXPECT_TRUE(eventually([&] { return w.taps().attached_taps() == 1; }));
}

TEST(EventTapBoundary, AMissingDistributedCentreSkipsThoseObserversWithAWarning) {
    log::ScopedCapture logs(log::Level::info);
    ListenerWorld w;
    // Without the distributed centre, the distributed names are skipped with a warning, as the
    // lock name shows, while the workspace observers are still installed.
    w.world().notifications_sim().set_distributed_center_available(false);
    macos_listener::install_boundary_observers(w.test.app(), w.hotkeys);
    EXPECT_TRUE(logs.sink().contains("⚠️ 无法获取 distributed notification center，跳过 com.apple.screenIsLocked"));
    EXPECT_EQ(w.world().notifications_sim().observer_count(platform::SCREEN_IS_LOCKED), 0u);
    EXPECT_EQ(w.world().notifications_sim().observer_count(platform::WORKSPACE_DID_WAKE), 1u);
}

}  // namespace
}  // namespace vk::hotkey_engine
