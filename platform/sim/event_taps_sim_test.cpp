/*
 * Tests EventTapsSim through the World. Each test tap runs on its own thread's run loop via
 * TapThread, and its callback record stores every event it sees in a Recorder and answers with
 * that Recorder's verdict. Events come from inject, from the control table's key and notification
 * ops, or from key events this process posts to the session. Recorders are declared before their
 * TapThreads, so each loop thread is stopped and joined before its Recorder is destroyed. Checks
 * right after inject read seen without waiting, because inject returns only after each tap it
 * called has answered or timed out.
 */
#include "platform/sim/event_taps_sim.hpp"

#include "base/json/json.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::platform::sim {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace event_taps_sim_cases {

using namespace std::chrono_literals;

// What one test tap saw, and what it answers.
struct Recorder {
    std::mutex mutex;
    std::vector<std::tuple<EventType, std::int64_t, std::uint64_t, std::int64_t>> seen;  // type, code, flags, pid
    TapVerdict verdict = TapVerdict::pass;
    std::latch* hold = nullptr;  // the callback waits on it
};

// Waits on hold before taking the mutex, so a held callback stalls only its loop thread and leaves
// seen readable.
TapVerdict record(EventType type, const TapEvent& event, void* user_info) {
    auto* r = static_cast<Recorder*>(user_info);
    if (r->hold != nullptr) r->hold->wait();
    std::lock_guard lock(r->mutex);
    r->seen.emplace_back(type, event.integer_field(FIELD_KEYBOARD_EVENT_KEYCODE), event.flags(),
                         event.integer_field(FIELD_EVENT_SOURCE_UNIX_PROCESS_ID));
    return r->verdict;
}

// Waits (in real time, at most 20 s) until the tap has seen `n` events.
bool seen_at_least(Recorder& r, std::size_t n) {
    // Polling serves events that arrive later on the loop thread, such as disabled notices, which
    // inject does not wait for.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(r.mutex);
            if (r.seen.size() >= n) return true;
        }
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A tap on its own thread's run loop, released when the object goes.
class TapThread {
public:
    // The thread sets up tap, source and loop before counting down ready, so the constructor
    // returns with them in place. An inject right after construction may post before
    // run_current_loop starts, and it then waits until the loop drains it.
    TapThread(EventTaps& taps, Recorder& recorder, std::uint64_t mask = ~std::uint64_t{0}) : m_taps(taps) {
        std::latch ready(1);
        m_thread = std::thread([&, mask] {
            m_tap = m_taps.create_tap(TapLocation::hid, TapPlacement::head_insert, TapOptions::active, mask, &record,
                                      &recorder);
            if (m_tap) {
                m_source = m_taps.create_run_loop_source(*m_tap, 0);
                m_loop = m_taps.current_run_loop();
                m_taps.add_source(*m_loop, *m_source);
            }
            ready.count_down();
            // If create_tap was refused, the thread ends at once and m_loop stays null, so the
            // destructor only joins.
            if (m_tap) m_taps.run_current_loop();
            if (m_tap) m_taps.remove_source(*m_loop, *m_source);
        });
        ready.wait();
    }
    ~TapThread() {
        // stop_run_loop sets a flag the loop checks before its first wait, so a stop sent before
        // the thread entered the loop still ends it.
        if (m_loop) m_taps.stop_run_loop(*m_loop);
        m_thread.join();
    }
    [[nodiscard]] bool created() const { return m_tap != nullptr; }
    EventTap& tap() { return *m_tap; }

private:
    EventTaps& m_taps;
    std::thread m_thread;
    std::shared_ptr<EventTap> m_tap;
    std::shared_ptr<RunLoopSource> m_source;
    std::shared_ptr<RunLoop> m_loop;
};

class EventTapsSimTest : public ::testing::Test {
protected:
    // Trust is granted for every test so taps can be created; the first test revokes it on
    // purpose.
    EventTapsSimTest() { world.accessibility_sim().set_trusted(true); }
    std::string ask(const std::string& line) { return answer_request(world, control_table(), line); }

    testing::TempDir dir;
    World world{World::Options{.home = dir.path()}};
    EventTapsSim& taps = world.event_taps_sim();
};

TEST_F(EventTapsSimTest, TapsAreRefusedWithoutTrustAndByTheirFaultRules) {
    Recorder r;
    world.accessibility_sim().set_trusted(false);
    EXPECT_EQ(world.event_taps().create_tap(TapLocation::hid, TapPlacement::head_insert, TapOptions::active, 1, &record,
                                            &r),
              nullptr);
    world.accessibility_sim().set_trusted(true);
    // The rule fails a single call: the next create_tap succeeds, as does the second source
    // request at the end.
    world.faults().fail("key_events.tap_create", "", "refused", 1);
    EXPECT_EQ(world.event_taps().create_tap(TapLocation::hid, TapPlacement::head_insert, TapOptions::active, 1, &record,
                                            &r),
              nullptr);
    auto tap = world.event_taps().create_tap(TapLocation::hid, TapPlacement::head_insert, TapOptions::active, 1,
                                             &record, &r);
    ASSERT_NE(tap, nullptr);
    world.faults().fail("key_events.run_loop_source", "", "refused", 1);
    EXPECT_EQ(world.event_taps().create_run_loop_source(*tap, 0), nullptr);
    EXPECT_NE(world.event_taps().create_run_loop_source(*tap, 0), nullptr);
}

TEST_F(EventTapsSimTest, AnEventVisitsTheNewestTapFirstUntilOneSwallowsIt) {
    Recorder older;
    Recorder newer;
    TapThread first(world.event_taps(), older);
    TapThread second(world.event_taps(), newer);
    // Both taps pass, so each sees event 1 and inject answers false.
    EXPECT_FALSE(taps.inject({EVENT_KEY_DOWN, 1, 0, 0}));
    newer.verdict = TapVerdict::swallow;
    // The newer tap now swallows event 2, so the older tap is never reached and the counts become
    // 1 and 2.
    EXPECT_TRUE(taps.inject({EVENT_KEY_DOWN, 2, 0, 0}));
    EXPECT_EQ(older.seen.size(), 1u);
    EXPECT_EQ(newer.seen.size(), 2u);
    // A disabled tap, or one whose mask does not want the type, is skipped.
    world.event_taps().enable_tap(second.tap(), false);
    // With the newer tap disabled, only the older one is called, raising its count to 2.
    EXPECT_FALSE(taps.inject({EVENT_KEY_DOWN, 3, 0, 0}));
    EXPECT_EQ(older.seen.size(), 2u);
    Recorder masked;
    TapThread third(world.event_taps(), masked, event_mask_bit(EVENT_KEY_UP));
    EXPECT_FALSE(taps.inject({EVENT_KEY_DOWN, 4, 0, 0}));
    EXPECT_TRUE(masked.seen.empty());
}

TEST_F(EventTapsSimTest, ASilentCallbackGetsItsTapDisabledAndLaterTheTimeoutEvent) {
    Recorder slow;
    std::latch hold(1);
    slow.hold = &hold;
    TapThread tap(world.event_taps(), slow);
    // Set after the tap exists but before the inject, so this event waits only 20 ms for the
    // blocked callback.
    taps.set_callback_timeout(20ms);
    EXPECT_FALSE(taps.inject({EVENT_KEY_DOWN, 1, 0, 0}));
    // inject has already disabled the tap, and the timeout notice is queued behind the blocked
    // callback.
    EXPECT_EQ(taps.enabled_taps(), 0u);
    hold.count_down();
    // Releasing the latch lets the key down finish and then the notice run, giving two events in
    // that order.
    ASSERT_TRUE(seen_at_least(slow, 2));
    std::lock_guard lock(slow.mutex);
    ASSERT_EQ(slow.seen.size(), 2u);
    EXPECT_EQ(std::get<0>(slow.seen[1]), EVENT_TAP_DISABLED_BY_TIMEOUT);
}

TEST_F(EventTapsSimTest, KnobsDisableTapsWithOrWithoutTheirEvent) {
    Recorder r;
    TapThread tap(world.event_taps(), r);
    // user_input disables the one tap and posts its notice; the silent call then finds nothing
    // enabled.
    EXPECT_EQ(taps.disable_taps(EventTapsSim::DisableCause::user_input), 1u);
    EXPECT_EQ(taps.disable_taps(EventTapsSim::DisableCause::silent), 0u);  // already disabled
    world.event_taps().enable_tap(tap.tap(), true);
    // Re-enabled and then disabled silently: it is counted, yet no second event is posted, which
    // the sleep below gives a chance to reveal.
    EXPECT_EQ(taps.disable_taps(EventTapsSim::DisableCause::silent), 1u);
    ASSERT_TRUE(seen_at_least(r, 1));
    std::this_thread::sleep_for(5ms);  // a chance for a second event to show
    std::lock_guard lock(r.mutex);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(std::get<0>(r.seen[0]), EVENT_TAP_DISABLED_BY_USER_INPUT);
}

TEST_F(EventTapsSimTest, TheKeyOpEntersTheOutsideKeyboardsEvents) {
    Recorder r;
    r.verdict = TapVerdict::swallow;
    TapThread tap(world.event_taps(), r);
    const char* requests[] = {
        R"({"op":"key","key":"LeftMeta","down":true})",  R"({"op":"key","key":"RightShift","down":true})",
        R"({"op":"key","key":"V","down":true})",        R"({"op":"key","key":"V","down":true})",
        R"({"op":"key","key":"LeftMeta","down":false})", R"({"op":"key","key":"V","down":false})",
    };
    // Every request answers swallowed because the tap always swallows; the held-key state still
    // changes for each one.
    for (const char* request : requests) EXPECT_EQ(ask(request), R"({"ok":true,"swallowed":true})") << request;
    constexpr std::uint64_t CMD = EVENT_FLAG_MASK_COMMAND;
    constexpr std::uint64_t SHIFT = EVENT_FLAG_MASK_SHIFT;
    using Seen = std::tuple<EventType, std::int64_t, std::uint64_t, std::int64_t>;
    // The first modifier sets command and the second adds shift. V down twice carries both bits
    // and repeats. Releasing the first modifier leaves shift, and V up still carries shift because
    // the second modifier is never released.
    EXPECT_EQ(r.seen, (std::vector<Seen>{{EVENT_FLAGS_CHANGED, 55, CMD, 0},
                                         {EVENT_FLAGS_CHANGED, 60, CMD | SHIFT, 0},
                                         {EVENT_KEY_DOWN, 9, CMD | SHIFT, 0},
                                         {EVENT_KEY_DOWN, 9, CMD | SHIFT, 0},
                                         {EVENT_FLAGS_CHANGED, 55, SHIFT, 0},
                                         {EVENT_KEY_UP, 9, SHIFT, 0}}));
    // CapsLock has no entry among the named keys, so nothing is injected.
    EXPECT_EQ(ask(R"({"op":"key","key":"CapsLock","down":true})"), R"({"ok":false,"error":"unknown key: CapsLock"})");
    // A missing down field fails reading, before any key lookup.
    EXPECT_TRUE(ask(R"({"op":"key","key":"V"})").starts_with(R"({"ok":false,"error":"bad request: )"));
}

TEST_F(EventTapsSimTest, KeysThisProcessPostsCarryItsPidAndASwallowedOneReachesNoApplication) {
    Recorder r;
    TapThread tap(world.event_taps(), r);
    auto source = world.key_events().create_source(EventSourceState::hid_system);
    auto event = world.key_events().create_keyboard_event(source.get(), KEY_CODE_RETURN, true);
    // The first post passes and reaches the desktop while the swallowed second does not, so posted
    // holds one event though the tap saw two.
    world.key_events().post_to_session(*event);
    r.verdict = TapVerdict::swallow;
    world.key_events().post_to_session(*event);
    EXPECT_EQ(world.desktop().posted().size(), 1u);
    ASSERT_EQ(r.seen.size(), 2u);
    // Events this process posts carry its pid, unlike outside keys, which carry 0.
    EXPECT_EQ(std::get<3>(r.seen[0]), world.desktop().own_pid());
}

TEST_F(EventTapsSimTest, TheNotificationOpReachesTheObserversOfItsCentre) {
    int calls = 0;
    ASSERT_TRUE(world.notifications().add_distributed_observer(std::string(SCREEN_IS_LOCKED),
                                                               [&](std::string_view) { ++calls; }));
    ASSERT_TRUE(world.notifications().add_workspace_observer(std::string(WORKSPACE_DID_WAKE),
                                                             [&](std::string_view) { ++calls; }));
    EXPECT_EQ(ask(R"({"op":"notification","name":"com.apple.screenIsLocked"})"), R"({"ok":true,"observers":1})");
    EXPECT_EQ(ask(R"({"op":"notification","name":"NSWorkspaceDidWakeNotification"})"), R"({"ok":true,"observers":1})");
    // A known name with no observers is accepted and answers 0.
    EXPECT_EQ(ask(R"({"op":"notification","name":"com.apple.screensaver.didstop"})"), R"({"ok":true,"observers":0})");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ask(R"({"op":"notification","name":"wake"})"), R"({"ok":false,"error":"unknown notification: wake"})");
    // The notification op also writes a notification entry to the world's event log.
    EXPECT_TRUE(ask(R"({"op":"events","since":0})").find(R"("kind":"notification")") != std::string::npos);
}

}  // namespace event_taps_sim_cases
}  // namespace
}  // namespace vk::platform::sim
