/*
 * Drives the dispatch queue end to end through a test application, with IPC clients standing in
 * for windows. It checks order, payloads, the observer, a full queue, failing emissions and the
 * final stop. The worker is process-wide, so each test waits in wait_for_events until its own
 * events have arrived. The stop test runs in a child process so that the other tests keep their
 * worker. Fault hooks on the application's emit hold, slow, fail or throw inside the worker to
 * reach each path.
 */
#include "hotkey_engine/frontend_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"
#include "hotkey_engine/engine.hpp"
#include "hotkey_engine/json_codec.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

namespace vk::hotkey_engine {
namespace {

using enum HotkeyKey;
using shell::testing::IpcClient;
using shell::testing::RecordedEvent;

// The worker is process-wide and outlives each test's application, so every
// test waits until its own events have been emitted before it ends.
std::vector<RecordedEvent> wait_for_events(IpcClient& client, std::string_view name, std::size_t count) {
    // The 20-second deadline bounds a hang. On timeout the function returns whatever has arrived,
    // so the caller's size or equality check reports the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // pump delivers to this client what the application has emitted, before events() reads it.
        client.pump();
        auto events = client.events(name);
        if (events.size() >= count || std::chrono::steady_clock::now() > deadline) return events;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Builds the exact text the worker writes, with the same timestamp conversion, so the tests can
// compare whole payloads.
std::string hotkey_payload(std::string id, std::string action, vk::time::WallInstant at) {
    return vk::json::write(HotkeyEvent{std::move(id), std::move(action), hotkey_timestamp_ms(at)});
}

// What the hotkey-event observer was told, for the tests that hand it over.
struct Observed {
    shell::App* app;
    std::string id;
    std::string action;
    double timestamp_ms;
    [[nodiscard]] bool operator==(const Observed&) const = default;
};
// The observer runs on the worker thread while the test thread reads the list, so both go through
// this mutex.
std::mutex OBSERVED_MUTEX;
std::vector<Observed> OBSERVED;

void observe(shell::App& app, std::string_view id, std::string_view action, double timestamp_ms) {
    std::lock_guard lock(OBSERVED_MUTEX);
    OBSERVED.push_back({&app, std::string(id), std::string(action), timestamp_ms});
}

TEST(HotkeyFrontendDispatch, RecognisedGesturesReachEveryWindowInOrder) {
    shell::testing::TestApp app;
    IpcClient main(app.app(), "main");
    IpcClient waveform(app.app(), "waveform");
    vk::log::ScopedCapture logs(vk::log::Level::info);
    {
        // Cleared first, because OBSERVED is global and would otherwise keep entries from an
        // earlier test in the same process.
        std::lock_guard lock(OBSERVED_MUTEX);
        OBSERVED.clear();
    }

    vk::time::ManualClock clock;
    // 1'735'689'600 s plus 1'500 µs is 1735689600001.5 ms, the fractional stamp the pressed
    // payload must show.
    const vk::time::WallInstant t0{std::chrono::seconds(1'735'689'600) + std::chrono::microseconds(1'500)};
    clock.set_wall(t0);
    mapping::AppFrontendOutlet outlet(app.app(), clock, &observe);
    HotkeyEngine engine = HotkeyEngine::with_enter_action_policy(nullptr, clock);
    // Registers one single-modifier hotkey on RightMeta with need_release set, so the release
    // yields its own event.
    engine.apply_registration(1, true, {{"unified", SingleModifierSpec{"RightMeta"}, true}});

    EXPECT_FALSE(engine.process_event({KeyEventKind::Press, RightMeta}, outlet));
    // The clock moves 250 ms between press and release, so the two events carry different stamps.
    clock.advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(engine.process_event({KeyEventKind::Release, RightMeta}, outlet));

    const auto events = wait_for_events(main, mapping::HOTKEY_EVENT, 2);
    const std::vector<RecordedEvent> expected = {
        {"hotkey-event", hotkey_payload("unified", "pressed", t0)},
        {"hotkey-event", hotkey_payload("unified", "released", t0 + std::chrono::milliseconds(250))},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(events.at(0).payload, R"({"id":"unified","action":"pressed","timestamp_ms":1735689600001.5})");
    // The second window gets the same two events in the same order.
    EXPECT_EQ(wait_for_events(waveform, mapping::HOTKEY_EVENT, 2), expected);
    // The log text is matched from the colon on, because the running count before it depends on
    // the tests that ran earlier.
    EXPECT_TRUE(logs.sink().contains(": id=unified, action=pressed @1735689600001.5ms"));
    EXPECT_TRUE(logs.sink().contains(": id=unified, action=released @"));

    // The observer heard both, with the pages' time stamps; an event queued
    // without it reaches the pages but not the observer.
    mapping::fire_event("other", "pressed", app.app(), clock);
    EXPECT_EQ(wait_for_events(main, mapping::HOTKEY_EVENT, 3).size(), 3u);
    // Waits until the queue has drained before OBSERVED is read.
    mapping::flush_macos_frontend_dispatch();
    std::lock_guard lock(OBSERVED_MUTEX);
    // Only the two engine events appear, because the direct fire_event call passed no observer.
    EXPECT_EQ(OBSERVED, (std::vector<Observed>{
                            {&app.app(), "unified", "pressed", hotkey_timestamp_ms(t0)},
                            {&app.app(), "unified", "released",
                             hotkey_timestamp_ms(t0 + std::chrono::milliseconds(250))},
                        }));
}

TEST(HotkeyFrontendDispatch, CapturedKeysReachThePage) {
    shell::testing::TestApp app;
    IpcClient main(app.app(), "main");
    // Default clock and no observer; captures go through defer_capture, not fire_event.
    mapping::AppFrontendOutlet outlet(app.app());
    HotkeyEngine engine = HotkeyEngine::with_enter_action_policy(nullptr);
    engine.set_capture_mode(true);

    EXPECT_TRUE(engine.process_event({KeyEventKind::Press, LeftMeta}, outlet));
    EXPECT_TRUE(engine.process_event({KeyEventKind::Press, K}, outlet));
    EXPECT_TRUE(engine.process_event({KeyEventKind::Press, K}, outlet));  // repeat: nothing
    EXPECT_TRUE(engine.process_event({KeyEventKind::Release, K}, outlet));

    // Four key calls give three captures, because the repeated press of K emits nothing.
    const auto events = wait_for_events(main, mapping::HOTKEY_CAPTURE_EVENT, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload,
              R"({"key":"LeftMeta","modifiers":["CommandOrControl"],"keys":[],"is_modifier_only":true,"phase":"pressed"})");
    EXPECT_EQ(events[1].payload,
              R"({"key":"K","modifiers":["CommandOrControl"],"keys":["K"],"is_modifier_only":false,"phase":"pressed"})");
    EXPECT_EQ(events[2].payload,
              R"({"key":"K","modifiers":["CommandOrControl"],"keys":["K"],"is_modifier_only":false,"phase":"released"})");
    EXPECT_TRUE(main.events(mapping::HOTKEY_EVENT).empty());
}

TEST(HotkeyFrontendDispatch, AFullQueueDropsTheNewEventAndKeepsTheWaitingOnes) {
    shell::testing::TestApp app;
    IpcClient main(app.app(), "main");

    // Hold the worker inside its first emission.
    std::mutex mutex;
    std::condition_variable changed;
    bool worker_inside = false;
    bool release = false;
    // The hook runs on the worker before each hotkey-event emit. Only the first call blocks; later
    // calls return at once because worker_inside is already set.
    app.app().faults().before("emit", "hotkey-event", [&] {
        std::unique_lock lock(mutex);
        if (worker_inside) return;
        worker_inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });

    // Each event has a default wall instant, so every payload stamp comes out as 0.0.
    auto event = [](int i) { return mapping::DeferredHotkeyEvent{std::to_string(i), "pressed", {}}; };
    ASSERT_TRUE(mapping::defer_macos_frontend_event(app.app(), event(0)));
    {
        std::unique_lock lock(mutex);
        // Once the worker is inside event 0, that event has left the queue, so all 256 slots are
        // free for events 1 to 256.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return worker_inside; }));
    }
    for (int i = 1; i <= 256; ++i) ASSERT_TRUE(mapping::defer_macos_frontend_event(app.app(), event(i))) << i;

    const auto start = std::chrono::steady_clock::now();
    // Event 257 would be the 257th waiting event, so it is refused.
    const auto refused = mapping::defer_macos_frontend_event(app.app(), event(257));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Mac hotkey frontend dispatch queue is full (capacity=256); event dropped fail-closed");
    mapping::fire_event("258", "pressed", app.app());  // lost without a word
    // Both refusals return well within a second, showing the producer never waits for room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The 257 events are 0 to 256; events 257 and 258 never arrive.
    const auto events = wait_for_events(main, mapping::HOTKEY_EVENT, 257);
    ASSERT_EQ(events.size(), 257u);
    for (int i = 0; i <= 256; ++i) {
        const auto read = vk::json::parse<HotkeyEvent>(events[static_cast<std::size_t>(i)].payload);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->id, std::to_string(i));
        EXPECT_EQ(read->timestamp_ms, 0.0);
    }
    // Room again once the worker has caught up.
    ASSERT_TRUE(mapping::defer_macos_frontend_event(app.app(), event(259)));
    EXPECT_EQ(wait_for_events(main, mapping::HOTKEY_EVENT, 258).size(), 258u);
}

TEST(HotkeyFrontendDispatch, WorkerSurvivesFailedAndFaultingEmissions) {
    shell::testing::TestApp app;
    IpcClient main(app.app(), "main");
    vk::log::ScopedCapture logs(vk::log::Level::info);

    // The first hotkey-event emit returns an error. dispatch_one ignores emit's result, so the
    // worker carries on.
    app.app().faults().fail("emit", "hotkey-event", "window gone", 1);
    mapping::fire_event("failed", "pressed", app.app());
    bool thrown = false;
    // The first capture emit throws; dispatch_guarded catches the exception and logs it.
    app.app().faults().before("emit", "hotkey-capture", [&] {
        if (std::exchange(thrown, true)) return;
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(mapping::defer_macos_frontend_event(app.app(), CapturedKeyEvent{"A", {}, {"A"}, false, "pressed"}));
    mapping::fire_event("after", "released", app.app());

    // Only "after" arrives: the failed emit delivered nothing, and the capture threw before it was
    // emitted.
    const auto events = wait_for_events(main, mapping::HOTKEY_EVENT, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].payload.find(R"("id":"after","action":"released")"), std::string::npos);
    EXPECT_TRUE(main.events(mapping::HOTKEY_CAPTURE_EVENT).empty());
    EXPECT_TRUE(logs.sink().contains("💥 Mac hotkey frontend dispatch panicked; worker remains active"));
}

// Last in this file: the process-wide worker does not come back after its stop.
// The stop is for good in the whole process (there is no restart), so it runs
// in a child of its own: the tests after it still have their worker.
void the_exit_stop_emits_what_is_queued_and_joins_the_named_worker() {
    shell::testing::TestApp app;
    IpcClient main(app.app(), "main");
    // Forces the worker to start, so exactly one thread with its name is listed.
    ASSERT_TRUE(mapping::mac_deferred_frontend_sender());
    auto listed = [] {
        const auto names = vk::thread::process_thread_names();
        // The listed name is the first 15 characters of FRONTEND_DISPATCH_THREAD_NAME.
        return std::count(names.begin(), names.end(), "hotkey-macos-fr");
    };
    EXPECT_EQ(listed(), 1);

    // Queued behind a slow emission, then the stop.
    app.app().faults().before("emit", "hotkey-event", [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    for (int i = 0; i < 5; ++i) mapping::fire_event(std::to_string(i), "pressed", app.app());
    mapping::stop_macos_frontend_dispatch();
    // The join inside the stop means no thread of that name remains once it returns.
    EXPECT_EQ(vk::thread::listed_threads_once("hotkey-macos-fr", 0), 0u);
    // All five events queued before the stop were still emitted.
    EXPECT_EQ(wait_for_events(main, mapping::HOTKEY_EVENT, 5).size(), 5u);

    const auto refused = mapping::defer_macos_frontend_event(app.app(), mapping::DeferredHotkeyEvent{"late", "pressed", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Mac hotkey frontend dispatch worker unavailable");
    mapping::stop_macos_frontend_dispatch();  // idempotent
}

TEST(HotkeyFrontendDispatch, TheExitStopEmitsWhatIsQueuedAndJoinsTheNamedWorker) {
    // A fresh process: this one's worker thread would be missing in a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            the_exit_stop_emits_what_is_queued_and_joins_the_named_worker();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk::hotkey_engine
