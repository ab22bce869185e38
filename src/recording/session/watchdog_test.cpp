/*
 * Tests the recording-state watchdog on a driven runtime and a manual clock, so a check runs only
 * when the test moves time. Each test seeds a RecordingState, opens a speech session and puts that
 * session's cancel sender into the session_control slot under an owner id, then spawns the
 * watchdog and steps the clock. The tests then read the "main" client's timeout and state-changed
 * events. They check that a timed-out Listening or Draining state returns to Idle, that the record
 * and slot are cleared and that the registered receiver gets abort. They also check that a stale
 * observation or a poisoned state lock changes nothing.
 */
#include "recording/session/watchdog.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/time/manual_clock.hpp"
#include "recording/events.hpp"
#include "runtime/coordinator.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vk::recording::watchdog {
namespace {

using namespace std::chrono_literals;

// The watchdog on a driven runtime and a manual clock: time moves only when
// the test says, and every tick's work is done before advance() returns.
class WatchdogTest : public ::testing::Test {
protected:
    WatchdogTest() {
        // Set before any test calls unix_now(), so Draining start times are whole Unix seconds
        // counted from this fixed wall time.
        m_clock.set_wall(time::from_unix_ms(1'700'000'000'000));
        // Installs the manual clock in the recording control, so code reading that clock sees only
        // the time the test sets.
        m_state.recording->clock.store(&m_clock);
    }
    ~WatchdogTest() override {
        // The watchdog task is aborted before the runtime shuts down, so no check is left pending
        // on a runtime that is gone.
        m_watchdog.abort();
        m_runtime->shutdown();
    }

    std::uint64_t unix_now() const {
        // Whole Unix seconds, the unit of Draining::started_at; 1'700'000'000'000 ms gives
        // 1'700'000'000.
        return static_cast<std::uint64_t>(time::to_unix_ms(m_clock.wall_now()) / 1000);
    }
    // Writes through a poisoned lock too, so a test can reseed the state after poisoning it.
    void set(RecordingState s) { *m_state.recording->state.lock_ignoring_poison() = std::move(s); }
    RecordingState state() { return *m_state.recording->state.lock_ignoring_poison(); }
    // The session of the speech record, with its cancel sender in the slot
    // (owned by `owner`); the receiver it answers to.
    async::BroadcastReceiver<SessionControlSignal> begin(std::optional<std::uint64_t> session, std::uint64_t owner) {
        // With no session the speech record stays inactive while the slot still gets an owner;
        // this sets up a slot whose owner matches no session.
        if (session) m_state.recording->speech_session.lock_ignoring_poison()->begin_session(*session, {});
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        // The slot is keyed by `owner`; the sender stays here and the test keeps the receiver to
        // see whether abort arrives.
        m_state.recording->session_control.lock_ignoring_poison()->emplace(owner, std::move(tx));
        return std::move(rx);
    }
    // The first check runs at once, at the clock's start.
    void start() {
        m_watchdog = m_runtime->spawn(run_state_watchdog(m_app.app(), m_state));
        // Running to idle lets the first check happen at the clock's start, so a Listening state
        // is first observed at 0 s.
        m_runtime->run_until_idle();
    }
    void advance(time::Duration d) {
        // The settler lets every timer due within `d` fire and finish before the call returns;
        // pump() then delivers the emitted events to the main client.
        m_clock.advance(d, m_runtime->settler());
        m_main.pump();
    }
    std::vector<std::string> timeouts() {
        std::vector<std::string> out;
        // Cumulative over the whole test: a payload seen once is still listed after later
        // advances.
        for (const auto& e : m_main.events(STATE_TIMEOUT_EVENT)) out.push_back(e.payload);
        return out;
    }

    time::ManualClock m_clock;
    shell::testing::TestApp m_app;
    shell::testing::IpcClient m_main{m_app.app(), "main"};
    state::AppState m_state = state::AppState::create(settings::testing::test_sources());
    std::unique_ptr<async::Runtime> m_runtime = async::Runtime::driven("watchdog-test");
    async::JoinHandle<void> m_watchdog;
};

TEST_F(WatchdogTest, DrainingPastItsTimeoutReturnsToIdle) {
    // 25 s drained at the first tick: 30 s at the next is not enough, 35 s is.
    set(Draining{unix_now() - 25, DRAINING_TIMEOUT_SECS});
    auto signals = begin(4, 4);
    start();
    advance(CHECK_INTERVAL);
    EXPECT_TRUE(timeouts().empty());
    EXPECT_TRUE(std::holds_alternative<Draining>(state()));
    advance(CHECK_INTERVAL);
    // The payload carries code, message, the session of the speech record and the state's type in
    // lower case.
    EXPECT_EQ(timeouts(), std::vector<std::string>{R"({"code":"recognition_timeout","message":"识别等待超时。请重新录音。",)"
                                                   R"("session_id":4,"state":"draining"})"});
    EXPECT_TRUE(std::holds_alternative<Idle>(state()));
    EXPECT_FALSE(m_state.recording->speech_session.lock_ignoring_poison()->is_active());
    EXPECT_FALSE(m_state.recording->session_control.lock_ignoring_poison()->has_value());
    // The cancel sender registered for owner 4 was used to send abort before the slot was emptied.
    EXPECT_EQ(signals.try_recv(), SessionControlSignal::abort);
    const auto changed = m_main.events(RECORDING_STATE_CHANGED_EVENT);
    ASSERT_FALSE(changed.empty());
    // The last state change reports Idle together with the recovered session 4.
    EXPECT_EQ(changed.back().payload, state_event_json(Idle{}, 4));

    // A start in the future counts as no time at all.
    set(Draining{unix_now() + 1000, DRAINING_TIMEOUT_SECS});
    advance(60s);
    // Still the one earlier timeout: with the start 1000 s ahead, 60 s of advancing leaves the
    // elapsed time at zero.
    EXPECT_EQ(timeouts().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Draining>(state()));
}

TEST_F(WatchdogTest, ListeningFiresOnceBetween240And245Seconds) {
    set(Listening{});
    auto signals = begin(3, 3);
    start();
    advance(240s);  // observed at 0 s, 240 s is not more than the limit
    EXPECT_TRUE(timeouts().empty());
    // Now 245 s have passed since the 0 s observation, more than the limit, so this tick recovers.
    advance(CHECK_INTERVAL);
    EXPECT_EQ(timeouts(), std::vector<std::string>{R"({"code":"recording_timeout","message":"录音未能在允许时间内结束。请重新录音。",)"
                                                   R"("session_id":3,"state":"listening"})"});
    EXPECT_TRUE(std::holds_alternative<Idle>(state()));
    EXPECT_EQ(signals.try_recv(), SessionControlSignal::abort);
    // After recovery the state is Idle, so 300 s more produce no second timeout.
    advance(300s);
    EXPECT_EQ(timeouts().size(), 1u);

    // A new session restarts the count.
    set(Listening{});
    (void)begin(7, 7);
    advance(200s);
    // Session 8 begins 200 s into session 7's Listening; the count restarts here.
    m_state.recording->speech_session.lock_ignoring_poison()->begin_session(8, {});
    advance(200s);
    // Only 200 s for session 8, so no new timeout; 50 s more make 250 s, past the limit.
    EXPECT_EQ(timeouts().size(), 1u);
    advance(50s);
    EXPECT_EQ(timeouts().size(), 2u);
}

TEST_F(WatchdogTest, WithoutASessionTheSlotIsEmptiedAndEveryTaskAborted) {
    log::ScopedCapture capture(log::Level::info);
    set(Listening{});
    // Slot owner 9 with no active speech session, the mismatch the recovery must still clean up.
    auto signals = begin(std::nullopt, 9);
    auto aborted = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(m_state.recording->audio_workers.spawn(
        9, "recording-session-9", [aborted] { aborted->fetch_add(1); }, [] {}));
    start();
    advance(245s);
    EXPECT_EQ(timeouts(), std::vector<std::string>{R"({"code":"recording_timeout","message":"录音未能在允许时间内结束。请重新录音。",)"
                                                   R"("session_id":null,"state":"listening"})"});
    EXPECT_TRUE(capture.sink().contains("⚠️ 看门狗发现不匹配的取消槽: expected=None, owner=9"));
    EXPECT_FALSE(m_state.recording->session_control.lock_ignoring_poison()->has_value());
    EXPECT_NE(signals.try_recv(), SessionControlSignal::abort) << "another session's sender is dropped, not used";
    // The recovery aborted the audio worker registered for session 9: its abort callback ran
    // exactly once.
    EXPECT_EQ(aborted->load(), 1);
    // Removes the finished worker entry before the fixture tears down.
    m_state.recording->audio_workers.reap_finished();
}

TEST_F(WatchdogTest, AStaleObservationOrAPoisonedStateChangesNothing) {
    log::ScopedCapture capture(log::Level::info);
    set(Listening{});
    (void)begin(5, 5);
    start();
    advance(240s);
    // The recovery waits for the lifecycle lock; meanwhile session 6 takes over.
    auto held = m_state.recording->lifecycle_lock->try_lock();
    ASSERT_TRUE(held);
    advance(CHECK_INTERVAL);
    // While the recovery waits, session 6 replaces session 5 as the active speech session.
    m_state.recording->speech_session.lock_ignoring_poison()->begin_session(6, {});
    held.reset();
    // Releasing the lock lets the waiting recovery run; it sees session 6 instead of the expected
    // 5 and skips.
    m_runtime->run_until_idle();
    m_main.pump();
    EXPECT_TRUE(timeouts().empty());
    EXPECT_TRUE(std::holds_alternative<Listening>(state()));
    EXPECT_TRUE(capture.sink().contains("⏭️ 看门狗超时观察已过期，跳过恢复: kind=Listening, expected_session=5, "
                                        "active_session=6, state=Listening"));

    // With the state mutex poisoned, the next check cannot read the state; it logs and skips this
    // round.
    sync::testing::poison(m_state.recording->state);
    advance(CHECK_INTERVAL);
    EXPECT_TRUE(capture.sink().contains("状态机看门狗读取状态失败，跳过本轮检查: "));
    EXPECT_TRUE(timeouts().empty());
}

}  // namespace
}  // namespace vk::recording::watchdog
