/*
 * Tests the transition function on a bare mutex, the JSON form of the snapshot, and the
 * coordinator through a TestApp that manages a ready app state, with an IpcClient collecting the
 * "runtime-state-changed" payloads. A single table replays one event sequence and checks every
 * snapshot and change flag. The fixture tests cover the inline path, the busy bit, ordering under
 * concurrent producers, a submission timeout on a ManualClock, a closed queue and poisoned locks.
 * TearDown expects stop_runtime_coordinator to return true, so each fixture test must leave either
 * no handle or a running one.
 */
#include "runtime/coordinator.hpp"

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

namespace vk::runtime {
namespace {

using shell::testing::IpcClient;
using shell::testing::TestApp;

using state::testing::poison;

// Builds an expected snapshot with the microphone fields left empty.
RuntimeSnapshot snap(std::uint64_t revision, RuntimePhase phase, std::optional<RuntimeMode> mode = {},
                     std::optional<std::uint64_t> session = {}, std::optional<std::string> last_error = {}) {
    RuntimeSnapshot s;
    s.revision = revision;
    s.phase = phase;
    s.mode = mode;
    s.session_id = session;
    s.last_error = std::move(last_error);
    return s;
}

TEST(RuntimeTransition, FollowsTheTransitionTable) {
    using recording::Draining;
    using recording::Listening;
    using recording::PreparingEdit;
    using recording::Ready;
    constexpr auto voice = RuntimeMode::voice;
    // The recording snapshot after microphone routing; draining_routed is the same after a drain,
    // because DrainRequested keeps the microphone fields and only changes phase and error.
    RuntimeSnapshot routed = snap(4, RuntimePhase::recording, voice, 7);
    routed.preferred_microphone_source = RuntimeMicrophoneSource::bluetooth;
    routed.effective_microphone_source = RuntimeMicrophoneSource::computer;
    routed.microphone_fallback_reason = RuntimeMicrophoneFallbackReason::bluetooth_not_ready;
    RuntimeSnapshot draining_routed = routed;
    draining_routed.revision = 5;
    draining_routed.phase = RuntimePhase::draining;

    // expected includes the revision, so each step also checks how many changes came before it.
    struct Step {
        RuntimeEvent event;
        RuntimeSnapshot expected;
        bool changed;
    };
    // One session from start to failure and reset, with stale and repeated events on the way.
    const Step steps[] = {
        {DrainRequested{}, snap(0, RuntimePhase::idle), false},  // idle, no mode: stays
        {SessionStarting{7, voice}, snap(1, RuntimePhase::starting, voice, 7), true},
        {RecordingStateChanged{8, Listening{}}, snap(1, RuntimePhase::starting, voice, 7), false},  // stale
        {MicrophoneRouted{8, {}, RuntimeMicrophoneSource::wifi, {}}, snap(1, RuntimePhase::starting, voice, 7), false},
        {RecordingStateChanged{7, Listening{}}, snap(2, RuntimePhase::recording, voice, 7), true},
        {RecordingStateChanged{7, Listening{}}, snap(2, RuntimePhase::recording, voice, 7), false},  // identical
        {RecordingStateChanged{std::nullopt, Ready{}}, snap(3, RuntimePhase::starting, voice, 7), true},  // keeps id
        {RecordingStateChanged{std::nullopt, Listening{}}, snap(4, RuntimePhase::recording, voice, 7), true},
        {MicrophoneRouted{7, RuntimeMicrophoneFallbackReason::bluetooth_not_ready, RuntimeMicrophoneSource::bluetooth,
                          RuntimeMicrophoneSource::computer},
         [&] {
             // Routing for the shown session 7 changes only the microphone fields, raising the
             // revision from 4 to 5.
             RuntimeSnapshot s = routed;
             s.revision = 5;
             return s;
         }(),
         true},
        {DrainRequested{9}, [&] { RuntimeSnapshot s = routed; s.revision = 5; return s; }(), false},  // stale
        {DrainRequested{7}, [&] { RuntimeSnapshot s = draining_routed; s.revision = 6; return s; }(), true},
        {RecordingStateChanged{7, Draining{{}, 5}}, [&] { RuntimeSnapshot s = draining_routed; s.revision = 6; return s; }(),
         false},
        // The resolved mode: only for the session shown; phase, microphone fields and error stay.
        {SessionModeResolved{8, RuntimeMode::edit}, [&] { RuntimeSnapshot s = draining_routed; s.revision = 6; return s; }(),
         false},
        {SessionModeResolved{7, RuntimeMode::assistant}, [&] {
             // The resolved mode replaces the voice mode while the draining phase and routing
             // stay; the revision goes from 6 to 7.
             RuntimeSnapshot s = draining_routed;
             s.revision = 7;
             s.mode = RuntimeMode::assistant;
             return s;
         }(),
         true},
        {SessionFailed{"boom"}, snap(8, RuntimePhase::idle, {}, {}, "boom"), true},
        {DrainRequested{}, snap(9, RuntimePhase::idle), true},  // only the last error goes
        {MicrophoneRouted{7, {}, {}, {}}, snap(9, RuntimePhase::idle), false},  // no session shown
        {EditPreparing{11}, snap(10, RuntimePhase::preparing_edit, RuntimeMode::edit, 11), true},
        {RecordingStateChanged{11, recording::Error{"no mic"}}, snap(11, RuntimePhase::idle, {}, {}, "no mic"), true},
        {RecordingStateChanged{12, PreparingEdit{}}, snap(12, RuntimePhase::preparing_edit, RuntimeMode::edit, 12), true},
        {SessionStarting{13, RuntimeMode::assistant}, snap(13, RuntimePhase::starting, RuntimeMode::assistant, 13), true},
        {Reset{}, snap(14, RuntimePhase::idle), true},
        {Reset{}, snap(14, RuntimePhase::idle), false},
        {RecordingStateChanged{std::nullopt, recording::Idle{}}, snap(14, RuntimePhase::idle), false},
    };
    // A default cell is revision 0, idle and modeless, which is what the first step expects to
    // remain.
    sync::Mutex<RuntimeSnapshot> cell;
    int i = 0;
    for (const auto& step : steps) {
        auto [after, changed] = apply_runtime_event_to_snapshot(cell, step.event);
        EXPECT_EQ(changed, step.changed) << "step " << i;
        EXPECT_EQ(after, step.expected) << "step " << i << ": " << json::write(after);
        // The stored value must equal the returned one, also for unchanged steps.
        EXPECT_EQ(*cell.lock_ignoring_poison(), step.expected) << "step " << i;
        ++i;
    }
}

TEST(RuntimeTransition, RevisionSaturatesAndPoisonIsRecovered) {
    // Starting at max-1, the first change reaches max and the Reset, a second change, stays at
    // max.
    sync::Mutex<RuntimeSnapshot> cell(snap(std::numeric_limits<std::uint64_t>::max() - 1, RuntimePhase::idle));
    EXPECT_EQ(apply_runtime_event_to_snapshot(cell, SessionStarting{1, RuntimeMode::voice}).first.revision,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(apply_runtime_event_to_snapshot(cell, Reset{}).first.revision, std::numeric_limits<std::uint64_t>::max());

    log::ScopedCapture capture;
    // After poisoning, the transition still applies, clears the poison and logs the lock error
    // text.
    poison(cell);
    auto [after, changed] = apply_runtime_event_to_snapshot(cell, SessionFailed{"x"});
    EXPECT_TRUE(changed);
    EXPECT_EQ(after.last_error, "x");
    EXPECT_FALSE(cell.is_poisoned());
    EXPECT_TRUE(capture.sink().contains(
        "runtime_state lock poisoned, recovering snapshot: poisoned lock: another task failed inside"));
}

TEST(RuntimeSnapshotJson, HasEveryKeyInOrder) {
    // The default snapshot writes all eight keys in order, with null for each empty optional.
    EXPECT_EQ(json::write(RuntimeSnapshot{}),
              R"({"revision":0,"phase":"idle","mode":null,"session_id":null,"preferred_microphone_source":null,)"
              R"("effective_microphone_source":null,"microphone_fallback_reason":null,"last_error":null})");
    // The largest session id must be written as an exact integer.
    RuntimeSnapshot s = snap(3, RuntimePhase::draining, RuntimeMode::assistant, 18446744073709551615u, "e");
    s.preferred_microphone_source = RuntimeMicrophoneSource::wifi;
    s.effective_microphone_source = RuntimeMicrophoneSource::bluetooth;
    s.microphone_fallback_reason = RuntimeMicrophoneFallbackReason::bluetooth_power_unavailable;
    EXPECT_EQ(json::write(s),
              R"({"revision":3,"phase":"draining","mode":"assistant","session_id":18446744073709551615,)"
              R"("preferred_microphone_source":"wifi","effective_microphone_source":"bluetooth",)"
              R"("microphone_fallback_reason":"bluetooth_power_unavailable","last_error":"e"})");
}

class CoordinatorTest : public ::testing::Test {
protected:
    // The IpcClient listens as the "main" window, which receives the emitted events.
    void SetUp() override {
        m_state = state::testing::ready_state(config::AppConfig{});
        ASSERT_TRUE(m_app.app().manage(m_state));
        m_client = std::make_unique<IpcClient>(m_app.app(), "main");
    }
    void TearDown() override {
        // True only when no handle is stored or its thread was still running.
        EXPECT_TRUE(stop_runtime_coordinator(m_state->runtime));
        m_client.reset();
    }
    std::vector<std::string> emitted() {
        // Repeated calls return the accumulated list since the last clear, which the ordering test
        // polls until it holds 101 entries.
        m_client->pump();
        std::vector<std::string> out;
        for (const auto& e : m_client->events(RUNTIME_STATE_CHANGED_EVENT)) out.push_back(e.payload);
        return out;
    }
    std::uint8_t policy() const { return m_state->runtime->enter_action_policy->load(); }

    TestApp m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<IpcClient> m_client;
};

// No coordinator has been started, so the event goes inline; capturing at warn level checks that
// this path logs nothing.
TEST_F(CoordinatorTest, InlineBeforeTheCoordinatorStarts) {
    log::ScopedCapture capture(log::Level::warn);
    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{5, RuntimeMode::voice});
    EXPECT_EQ(current_snapshot(m_state->runtime), snap(1, RuntimePhase::starting, RuntimeMode::voice, 5));
    EXPECT_EQ(emitted(), std::vector<std::string>{json::write(snap(1, RuntimePhase::starting, RuntimeMode::voice, 5))});
    EXPECT_TRUE(capture.sink().lines().empty());
}

TEST_F(CoordinatorTest, BusyBitFollowsThePhaseAndLeavesBitZero) {
    // enter_stops_recording is on in the loaded configuration: bit 0.
    EXPECT_EQ(policy(), hotkey_engine::ENTER_POLICY_SETTING_BIT);
    // With the coordinator running, each call waits for the worker's reply, so the bit is already
    // updated when checked.
    init_runtime_coordinator(m_app.app(), m_state->runtime);
    const std::uint8_t busy = hotkey_engine::ENTER_POLICY_SETTING_BIT | hotkey_engine::ENTER_POLICY_BUSY_BIT;
    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{1, RuntimeMode::voice});
    EXPECT_EQ(policy(), busy);
    // Draining is still a busy phase, so the bit stays set.
    apply_runtime_event(m_app.app(), m_state->runtime, RecordingStateChanged{1, recording::Draining{{}, 3}});
    EXPECT_EQ(policy(), busy);
    // Bit 0 is cleared from outside; the coordinator must not restore it.
    m_state->runtime->enter_action_policy->fetch_and(static_cast<std::uint8_t>(~hotkey_engine::ENTER_POLICY_SETTING_BIT));
    apply_runtime_event(m_app.app(), m_state->runtime, RecordingStateChanged{1, recording::Idle{}});
    EXPECT_EQ(policy(), 0);
    // Preparing an edit sets the busy bit with bit 0 now clear.
    apply_runtime_event(m_app.app(), m_state->runtime, EditPreparing{2});
    EXPECT_EQ(policy(), hotkey_engine::ENTER_POLICY_BUSY_BIT);
}

// The second init must be a no-op, checked by counting the start log line exactly once.
TEST_F(CoordinatorTest, StartsOnceAndAppliesInSubmissionOrder) {
    log::ScopedCapture capture;
    init_runtime_coordinator(m_app.app(), m_state->runtime);
    init_runtime_coordinator(m_app.app(), m_state->runtime);
    std::size_t started = 0;
    for (const auto& line : capture.sink().lines())
        started += line.text == "✅ Runtime coordinator 已启动（单消费者事件队列）" ? 1 : 0;
    EXPECT_EQ(started, 1u);

    // Several producers; each one's events arrive in its own order, and every
    // change raises the revision by exactly one.
    std::vector<std::thread> producers;
    // The 100 SessionFailed messages all differ, so each one changes the snapshot, giving revision
    // 100; the final SessionStarting makes it 101.
    for (std::uint64_t p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int k = 0; k < 25; ++k) {
                apply_runtime_event(m_app.app(), m_state->runtime, SessionFailed{"p" + std::to_string(p) + "-" + std::to_string(k)});
            }
        });
    }
    for (auto& t : producers) t.join();
    // After apply_runtime_event returns, its event is in the snapshot.
    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{9, RuntimeMode::edit});
    EXPECT_EQ(current_snapshot(m_state->runtime), snap(101, RuntimePhase::starting, RuntimeMode::edit, 9));

    // Emits arrive asynchronously; after the first one, the payloads are polled up to 1000 times.
    ASSERT_TRUE(m_client->wait_event(RUNTIME_STATE_CHANGED_EVENT));
    std::vector<std::string> payloads;
    for (int tries = 0; tries < 1000 && payloads.size() < 101; ++tries) payloads = emitted();
    ASSERT_EQ(payloads.size(), 101u);
    std::map<std::string, int> last_k;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto s = json::parse<RuntimeSnapshot>(payloads[i]);
        ASSERT_TRUE(s);
        // The single worker emits in apply order, so the revisions run 1 to 101 without gaps.
        EXPECT_EQ(s->revision, i + 1);
        if (!s->last_error) continue;
        // The message has the form "pN-k": the first two characters name the producer and k starts
        // at index 3. Each producer waits for its own event, so its k must strictly increase.
        const std::string p = s->last_error->substr(0, 2);
        const int k = std::stoi(s->last_error->substr(3));
        EXPECT_GT(k, last_k.contains(p) ? last_k[p] : -1);
        last_k[p] = k;
    }

    // An identical event changes nothing and sends nothing.
    m_client->clear_events();
    // Identical to the current snapshot, so same_content holds: no bump and no emit.
    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{9, RuntimeMode::edit});
    EXPECT_EQ(current_snapshot(m_state->runtime).revision, 101u);
    EXPECT_TRUE(emitted().empty());
}

TEST_F(CoordinatorTest, ASubmissionGivesUpAfterThreeSecondsAndTheEventLandsLater) {
    init_runtime_coordinator(m_app.app(), m_state->runtime);
    time::ManualClock clock;
    log::ScopedCapture capture;
    std::atomic<bool> returned{false};
    std::thread submitter;
    {
        // The coordinator is stuck on the snapshot lock.
        auto held = m_state->runtime->snapshot->lock_ignoring_poison();
        // The worker blocks on the held snapshot lock, so this submission gets no reply.
        submitter = std::thread([&] {
            apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{3, RuntimeMode::voice}, clock);
            returned = true;
        });
        // Waits until the submitter is blocked on the manual clock.
        ASSERT_TRUE(clock.wait_for_pending(1));
        // At 1 ms before the deadline the submitter must still be waiting.
        clock.advance(SUBMISSION_WAIT - std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance for an early return to show
        EXPECT_FALSE(returned.load());
        // Reaching the deadline makes the submission time out and log, with the event still
        // queued.
        clock.advance(std::chrono::milliseconds(1));
        submitter.join();
        EXPECT_TRUE(returned.load());
        EXPECT_TRUE(capture.sink().contains("❌ Runtime 队列处理超时，状态可能稍后才会同步"));
        // Nothing has been applied while the lock is held.
        EXPECT_EQ(held->revision, 0u);
    }
    // Once the lock is free the queued event is applied.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // After release the worker applies the queued event; a real clock bounds the polling at 20
    // seconds.
    while (current_snapshot(m_state->runtime).revision == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(current_snapshot(m_state->runtime), snap(1, RuntimePhase::starting, RuntimeMode::voice, 3));
}

TEST_F(CoordinatorTest, AClosedQueueFallsBackToInline) {
    {
        // A coordinator whose thread has gone.
        auto gone = RuntimeCoordinatorHandle::start(m_app.app(), m_state->runtime->snapshot, m_state->runtime->enter_action_policy);
        // Started and stopped while running, so stop_and_join returns true; stored in the slot,
        // this handle's try_send is refused and the event falls back inline with a warning.
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->stop_and_join());
        *m_state->runtime->coordinator.lock_ignoring_poison() = std::move(*gone);
    }
    log::ScopedCapture capture;
    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{4, RuntimeMode::voice});
    EXPECT_TRUE(capture.sink().contains("⚠️ Runtime 队列未就绪，回退到内联处理"));
    EXPECT_EQ(current_snapshot(m_state->runtime), snap(1, RuntimePhase::starting, RuntimeMode::voice, 4));
    EXPECT_EQ(emitted().size(), 1u);
    // Empties the slot, because stopping the already-stopped worker again in TearDown would return
    // false.
    m_state->runtime->coordinator.lock_ignoring_poison()->reset();
}

TEST_F(CoordinatorTest, PoisonedLocks) {
    log::ScopedCapture capture;
    // A poisoned slot drops the event, so the revision stays 0.
    poison(m_state->runtime->coordinator);
    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{1, RuntimeMode::voice});
    EXPECT_TRUE(capture.sink().contains("runtime_events lock poisoned in apply_runtime_event"));
    EXPECT_EQ(current_snapshot(m_state->runtime).revision, 0u);  // dropped
    capture.sink().clear();
    // Init logs exactly one line and starts no coordinator.
    init_runtime_coordinator(m_app.app(), m_state->runtime);
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].text, "runtime_events lock poisoned");
    // With the poison cleared and no coordinator, the next event is applied inline, giving
    // revision 1.
    m_state->runtime->coordinator.clear_poison();

    apply_runtime_event(m_app.app(), m_state->runtime, SessionStarting{1, RuntimeMode::voice});
    // A poisoned snapshot makes current_snapshot return the default, while get_runtime_snapshot
    // reports the error.
    poison(*m_state->runtime->snapshot);
    EXPECT_EQ(current_snapshot(m_state->runtime), RuntimeSnapshot{});
    auto r = get_runtime_snapshot(m_state->runtime);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mutex poisoned: poisoned lock: another task failed inside");
    // After clearing, the revision 1 stored before the poisoning is still there.
    m_state->runtime->snapshot->clear_poison();
    ASSERT_TRUE(get_runtime_snapshot(m_state->runtime));
    EXPECT_EQ(get_runtime_snapshot(m_state->runtime)->revision, 1u);
}

}  // namespace
}  // namespace vk::runtime
