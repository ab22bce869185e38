/*
 * Tests the session's audio source handling at three levels. Pure functions (the commit decision,
 * draining queued signals, the combined error) are checked against tables. Fake Wi-Fi and
 * Bluetooth inputs run on a driven runtime and a manual clock, and record their calls in logs
 * shared with the test, so a pause, a resolution or a teardown can be checked by its exact call
 * order and simulated duration. The real computer worker then runs on a two-thread runtime against
 * a simulated tone device, and the tests check the selection outcome, the runtime snapshot and the
 * readiness deadline.
 */
#include "recording/session/audio_input.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/time/manual_clock.hpp"
#include "runtime/coordinator.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::recording::session {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace audio_input_cases {

using namespace std::chrono_literals;
using error::ContextError;
using error::ReportableError;
using error::UserFacingErrorCode;

// ---------------------------------------------------------------- keyboard doubles

struct WifiLog {
    // Every call on the fake in order, including its destruction as "dropped"; tests compare the
    // whole sequence, so an extra or reordered call fails them.
    std::vector<std::string> calls;
    // When false, send_control sleeps its whole budget on the clock and then fails, like a
    // keyboard that never answers.
    bool acknowledge = true;
    // should_send_stop_control answers the negation, so true models a Stop confirmed recently
    // enough that a pause sends none.
    bool recently_confirmed = false;
};

// A Wi-Fi input whose Stop is acknowledged or not; an unacknowledged Stop
// fails only when its budget has passed, as the keyboard's sender does.
class FakeWifi final : public KeyboardWifi {
public:
    // The log is shared with the test, so it outlives the fake and still shows the "dropped" entry
    // after the input is destroyed.
    FakeWifi(std::shared_ptr<WifiLog> log, time::Clock& clock) : m_log(std::move(log)), m_clock(&clock) {}
    ~FakeWifi() override { m_log->calls.push_back("dropped"); }
    std::uint64_t session_id() const override { return 9; }
    void detach(std::string_view reason) override { m_log->calls.push_back("detach " + std::string(reason)); }
    async::Task<Result<void, error::AppError>> send_control(KeyboardControlAction action,
                                                            time::Duration budget) override {
        // The action is logged as its enum number and the budget in whole milliseconds, e.g. a
        // Stop with WIFI_STOP_BUDGET becomes "send 2 750".
        m_log->calls.push_back("send " + std::to_string(static_cast<int>(action)) + " " +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()));
        if (m_log->acknowledge) co_return Result<void, error::AppError>{};
        // Only the unacknowledged path suspends, so a test must advance the manual clock by the
        // full budget before this task can finish.
        co_await async::sleep_for(*m_clock, budget);
        co_return fail(error::AppError::audio("no acknowledgement"));
    }
    bool should_send_stop_control() override { return !m_log->recently_confirmed; }
    void mark_stop_control_confirmed() override { m_log->calls.push_back("confirmed"); }
    // Only the reason is recorded; no background work is started, so teardown tests see the call
    // without waiting for it.
    void spawn_stop_cleanup(std::string_view reason) override {
        m_log->calls.push_back("stop cleanup " + std::string(reason));
    }
    void spawn_keepalive() override { m_log->calls.push_back("keepalive"); }
    async::Task<void> end_keepalive() override {
        // Logged before returning, and the task finishes without suspending, so a pause never
        // waits on it here.
        m_log->calls.push_back("keepalive ended");
        co_return;
    }

private:
    std::shared_ptr<WifiLog> m_log;
    time::Clock* m_clock;
};

struct BluetoothLog {
    // Mirrors the worker's request channel: request_if_continuing moves it only away from
    // continue_recording.
    BluetoothRecordingRequest request = BluetoothRecordingRequest::continue_recording;
    std::optional<Result<std::vector<float>, std::string>> completion;  // none: never completes
    bool dropped = false;
};

class FakeBluetooth final : public KeyboardBluetooth {
public:
    FakeBluetooth(std::shared_ptr<BluetoothLog> log, time::Clock& clock) : m_log(std::move(log)), m_clock(&clock) {}
    ~FakeBluetooth() override { m_log->dropped = true; }
    std::uint64_t session_id() const override { return 11; }
    // Same rule as the interface: a finish or abort already set stays and false is returned; the
    // "never" case starts at abort to check this.
    bool request_if_continuing(BluetoothRecordingRequest next) override {
        if (m_log->request != BluetoothRecordingRequest::continue_recording) return false;
        m_log->request = next;
        return true;
    }
    async::Task<Result<std::vector<float>, std::string>> completion() override {
        // With no completion set, it sleeps an hour of simulated time, far past
        // BLUETOOTH_COMPLETION_WAIT, so the bounded wait's timeout decides the outcome.
        if (!m_log->completion) co_await async::sleep_for(*m_clock, std::chrono::hours(1));
        co_return m_log->completion.value_or(fail(std::string("never")));
    }

private:
    std::shared_ptr<BluetoothLog> m_log;
    time::Clock* m_clock;
};

// A driven runtime on a manual clock: tasks run on the test's thread.
class DrivenTest : public ::testing::Test {
protected:
    // Alternates draining ready work and advancing the manual clock by 100 ms, for at most 200
    // rounds (20 s simulated), which covers the 15 s Bluetooth wait; a task error becomes an
    // exception.
    template <class T>
    T run(async::Task<T> task) {
        auto handle = m_runtime->spawn(std::move(task));
        for (int i = 0; i < 200 && !handle.is_finished(); ++i) {
            m_runtime->run_until_idle();
            if (handle.is_finished()) break;
            m_clock.advance(100ms, m_runtime->settler());
        }
        auto out = handle.wait();
        if (!out) throw std::runtime_error(out.error().text);
        // A void task has nothing to return, so the return is compiled only for other types.
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }
    // Simulated time since the fixture was built; m_start is read from m_clock, which is declared
    // first and so already constructed.
    time::Duration elapsed() const { return m_clock.now() - m_start; }

    // Builds a Wi-Fi capture around a four-slot chunk queue. The sender is kept in m_senders so
    // the queue stays open and a test can push a chunk or check whether the consumer closed it.
    PreparedAudioCapture wifi_capture(std::shared_ptr<WifiLog> log) {
        auto [tx, rx] = async::bounded<audio::AudioChunk>(4);
        m_senders.push_back(std::move(tx));
        return PreparedAudioCapture{RecordingAudioInput(std::make_unique<FakeWifi>(std::move(log), m_clock), m_clock),
                                    std::move(rx), audio::CHUNK_SAMPLE_RATE};
    }

    time::ManualClock m_clock;
    time::Instant m_start = m_clock.now();
    // A driven runtime runs tasks only when run_until_idle or a clock advance settles them, so the
    // test controls every step.
    std::unique_ptr<async::Runtime> m_runtime = async::Runtime::driven("audio-input-test");
    std::vector<audio::ChunkSender> m_senders;
};

// ---------------------------------------------------------------- pure rules

TEST(AudioInputRules, CommitDecisionTable) {
    using D = CaptureCommitDecision;
    using S = SessionControlSignal;
    struct Case {
        std::optional<std::uint64_t> active;
        RecordingState state;
        bool finish;
        std::optional<S> pending;
        D decision;
    };
    // Rows ask about session 7. Any Abort or other active session aborts; Listening, Idle,
    // PreparingEdit and Error abort even with a Stop; Ready commits; a Stop, a finish flag or
    // Draining makes it commit_and_finish.
    const std::vector<Case> cases = {
        {std::nullopt, Ready{}, false, std::nullopt, D::abort},
        {8, Ready{}, false, std::nullopt, D::abort},  // another session's
        {8, Draining{}, true, S::stop, D::abort},
        {7, Ready{}, false, S::abort, D::abort},
        {7, Ready{}, true, S::abort, D::abort},
        {7, Ready{}, false, S::stop, D::commit_and_finish},
        {7, Draining{}, false, S::stop, D::commit_and_finish},
        {7, Listening{}, false, S::stop, D::abort},
        {7, Ready{}, true, std::nullopt, D::commit_and_finish},
        {7, Ready{}, false, std::nullopt, D::commit},
        {7, Draining{}, false, std::nullopt, D::commit_and_finish},
        {7, Listening{}, false, std::nullopt, D::abort},
        {7, Idle{}, false, std::nullopt, D::abort},
        {7, PreparingEdit{}, false, std::nullopt, D::abort},
        {7, Error{"x"}, true, std::nullopt, D::abort},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Session id 7 is fixed here, so the row's active session decides whether this is the
        // session's own capture.
        EXPECT_EQ(decide_prepared_capture_commit(c.active, 7, c.state, c.finish, c.pending), c.decision) << "row " << i;
    }
}

TEST(AudioInputRules, QueuedSignalsCombineAndAbortWins) {
    using S = SessionControlSignal;
    struct Case {
        std::vector<S> sent;
        bool close;
        std::optional<S> pending;
    };
    // Duplicate stops collapse to one Stop; an Abort anywhere in the queue wins; a closed channel
    // yields Abort even when nothing is queued; sending more than the channel holds leaves the
    // receiver lagged, which also yields Abort.
    const std::vector<Case> cases = {
        {{}, false, std::nullopt},
        {{S::stop}, false, S::stop},
        {{S::stop, S::stop}, false, S::stop},
        {{S::stop, S::abort, S::stop}, false, S::abort},
        {{}, true, S::abort},
        {{S::stop}, true, S::abort},
        {{S::stop, S::stop, S::stop, S::stop, S::stop, S::stop}, false, S::abort},  // lagged behind 4
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh channel per row, so no row sees another's signals.
        auto [tx, rx] = async::broadcast<S>(SESSION_CONTROL_CAPACITY);
        for (S s : cases[i].sent) (void)tx.send(s);
        // The sender is held in an optional so a row can drop it, which closes the channel for the
        // receiver.
        std::optional<async::BroadcastSender<S>> sender(std::move(tx));
        if (cases[i].close) sender.reset();
        EXPECT_EQ(take_pending_session_signal(rx), cases[i].pending) << "row " << i;
        // After a take the queue is empty: the next take yields none on an open channel, while a
        // closed channel keeps answering Abort.
        if (cases[i].pending) {
            EXPECT_EQ(take_pending_session_signal(rx), cases[i].close ? std::optional(S::abort) : std::nullopt);
        }
    }
}

TEST(AudioInputRules, BothSourcesFailedShowsTheComputersCodeAndBothCauses) {
    // The computer's cause carries a reportable code, which the combined error keeps; the
    // keyboard's cause only adds its text to the FALLBACK format.
    const ReportableError combined = keyboard_fallback_error(
        ContextError("键盘 Wi-Fi 控制不可用"),
        ContextError(ReportableError(UserFacingErrorCode::mic_permission_denied, "permission denied by the system")));
    EXPECT_EQ(combined.code(), UserFacingErrorCode::mic_permission_denied);
    EXPECT_EQ(combined.technical_detail(),
              "Keyboard microphone unavailable: 键盘 Wi-Fi 控制不可用; OS default microphone failed: permission denied "
              "by the system");
    // A plain text chooses its code by its words.
    EXPECT_EQ(keyboard_fallback_error(ContextError("a"), ContextError("no input device")).code(),
              UserFacingErrorCode::mic_not_found);
}

// ---------------------------------------------------------------- resolution, pause, teardown

TEST_F(DrivenTest, AKeyboardAttemptIsCombinedWithTheComputerFallback) {
    // expected is the index into KeyboardPreferenceResolution: 0 UseKeyboard, 1 ComputerFallback,
    // 2 ResolutionAborted, 3 BothFailed.
    struct Row {
        int keyboard;  // 0 ready, 1 failed, 2 aborted
        int computer;
        int expected;  // index of KeyboardPreferenceResolution
        bool computer_awaited;
    };
    // The computer wait is awaited only after a failed keyboard: a ready or aborted keyboard
    // decides alone, and a failed keyboard with an aborted computer still resolves as aborted.
    const std::vector<Row> rows = {
        {0, 0, 0, false}, {2, 0, 2, false}, {1, 0, 1, true}, {1, 1, 3, true}, {1, 2, 2, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The failure text names its side, so the checks below can tell which error landed in
        // which field.
        auto attempt = [&](int kind, const char* name) -> KeyboardPreferenceAttempt {
            if (kind == 0) return AttemptReady{wifi_capture(std::make_shared<WifiLog>())};
            if (kind == 1) return AttemptFailed{ContextError(name)};
            return AttemptAborted{};
        };
        // The flag is set only once the task body runs, so the rows expecting false rely on the
        // task not starting until it is awaited.
        auto awaited = std::make_shared<bool>(false);
        // The coroutine lambda captures nothing and takes its inputs as parameters, which are
        // moved into the coroutine frame, so nothing dangles when the task runs later.
        auto computer = [](std::shared_ptr<bool> flag, KeyboardPreferenceAttempt a) -> async::Task<KeyboardPreferenceAttempt> {
            *flag = true;
            co_return a;
        }(awaited, attempt(rows[i].computer, "computer"));
        auto resolved = run(resolve_keyboard_preference(attempt(rows[i].keyboard, "keyboard"), std::move(computer)));
        EXPECT_EQ(static_cast<int>(resolved.index()), rows[i].expected) << "row " << i;
        EXPECT_EQ(*awaited, rows[i].computer_awaited) << "row " << i;
        // A fallback keeps the keyboard's error for reporting, while the capture is the
        // computer's.
        if (auto* f = std::get_if<ComputerFallback>(&resolved)) {
            EXPECT_EQ(f->keyboard_error.text(), "keyboard");
        }
        if (auto* b = std::get_if<BothFailed>(&resolved)) {
            EXPECT_EQ(b->keyboard_error.text(), "keyboard");
            EXPECT_EQ(b->computer_error.text(), "computer");
        }
    }
}

TEST_F(DrivenTest, WifiPauseStopsOnceDetachesAndNeverFails) {
    struct Row {
        bool acknowledge;
        bool recently_confirmed;
        std::vector<std::string> calls;
        time::Duration waited;
    };
    // An acknowledged Stop still takes 80 ms (WIFI_IN_FLIGHT_WAIT) before the pause ends; an
    // unacknowledged one uses the full 750 ms budget and logs no confirmation; a recent
    // confirmation skips the Stop. Every row ends the keepalive first and detaches last.
    const std::vector<Row> rows = {
        {true, false, {"keepalive ended", "send 2 750", "confirmed", "detach recording_pause"}, 80ms},
        {false, false, {"keepalive ended", "send 2 750", "detach recording_pause"}, 750ms},
        {true, true, {"keepalive ended", "detach recording_pause"}, 0ms},
    };
    for (const auto& row : rows) {
        auto log = std::make_shared<WifiLog>();
        log->acknowledge = row.acknowledge;
        log->recently_confirmed = row.recently_confirmed;
        RecordingAudioInput input(std::make_unique<FakeWifi>(log, m_clock), m_clock);
        const auto start = m_clock.now();
        auto handle = m_runtime->spawn(input.pause_and_finalize());
        m_runtime->run_until_idle();
        // The clock is first advanced to 1 ns short of the expected wait, to prove the pause is
        // still pending, and then by the last nanosecond to release it.
        if (row.waited > 0ms) {
            m_clock.advance(row.waited - 1ns, m_runtime->settler());
            EXPECT_FALSE(handle.is_finished());
            m_clock.advance(1ns, m_runtime->settler());
        }
        ASSERT_TRUE(handle.is_finished());
        auto residual = handle.wait();
        // The outer result is the task's, the inner one the residual; a Wi-Fi pause succeeds even
        // when the Stop was never acknowledged.
        ASSERT_TRUE(residual && *residual);
        EXPECT_TRUE((*residual)->empty());
        EXPECT_EQ(log->calls, row.calls);
        EXPECT_GE(m_clock.now() - start, row.waited);
    }
}

TEST_F(DrivenTest, BluetoothPauseFinishesAndWaitsAtMostFifteenSeconds) {
    auto log = std::make_shared<BluetoothLog>();
    log->completion = std::vector<float>{0.5f, 0.25f};
    // A continuing worker is moved to finish, and the residual samples it publishes are returned
    // unchanged.
    RecordingAudioInput done(std::make_unique<FakeBluetooth>(log, m_clock), m_clock);
    auto residual = run(done.pause_and_finalize());
    ASSERT_TRUE(residual);
    EXPECT_EQ(*residual, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(log->request, BluetoothRecordingRequest::finish);

    // Already told to abort: the request stays; a completion that never comes
    // fails after 15 s with the session's id.
    auto never = std::make_shared<BluetoothLog>();
    // Already set to abort, so the pause's finish request must be refused and the request left as
    // it is.
    never->request = BluetoothRecordingRequest::abort;
    RecordingAudioInput hung(std::make_unique<FakeBluetooth>(never, m_clock), m_clock);
    const auto start = m_clock.now();
    auto failed = run(hung.pause_and_finalize());
    ASSERT_FALSE(failed);
    // The timeout text is BLUETOOTH_TIMED_OUT filled with the fake's session id 11.
    EXPECT_EQ(failed.error().text(), "BLE audio recording cleanup timed out for session 11");
    EXPECT_EQ(never->request, BluetoothRecordingRequest::abort);
    EXPECT_GE(m_clock.now() - start, BLUETOOTH_COMPLETION_WAIT);
    // run advances in 100 ms steps, so the finish may overshoot 15 s by up to one step but not by
    // two.
    EXPECT_LT(m_clock.now() - start, BLUETOOTH_COMPLETION_WAIT + 200ms);
}

TEST_F(DrivenTest, TeardownBeforeCommitClosesTheQueueAndStopsTheKeyboard) {
    auto log = std::make_shared<WifiLog>();
    auto capture = wifi_capture(log);
    // A chunk is queued before teardown so the test covers discarding a non-empty queue, not just
    // closing an empty one.
    ASSERT_TRUE(m_senders.back().try_send(audio::AudioChunk{}));
    capture.input.start_committed_background_tasks();
    run(PreparedAudioCapture::abort_before_commit(std::move(capture), "session_aborted_before_source_commit"));
    // The expected log has no "keepalive ended": this teardown detaches, spawns the background
    // Stop and drops the input, in that order.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"keepalive", "detach session_aborted_before_source_commit",
                                                    "stop cleanup session_aborted_before_source_commit", "dropped"}));
    // The closure is seen from the producer's side, through the sender kept by wifi_capture.
    EXPECT_TRUE(m_senders.back().is_closed());

    auto bt = std::make_shared<BluetoothLog>();
    // The worker's failed completion must not make the teardown fail: run would throw if it did.
    bt->completion = fail(std::string("worker failed"));
    auto [tx, rx] = async::bounded<audio::AudioChunk>(4);
    run(PreparedAudioCapture::abort_before_commit(
        PreparedAudioCapture{RecordingAudioInput(std::make_unique<FakeBluetooth>(bt, m_clock), m_clock), std::move(rx),
                             audio::CHUNK_SAMPLE_RATE},
        "source_commit_failed"));
    // Teardown turns a continuing worker into an abort, and the input is destroyed by the end of
    // the teardown.
    EXPECT_EQ(bt->request, BluetoothRecordingRequest::abort);
    EXPECT_TRUE(bt->dropped);
}

// ---------------------------------------------------------------- the computer source

// The real computer worker on a simulated tone device (played in real time);
// deadlines on a manual clock.
class ComputerSourceTest : public ::testing::Test {
protected:
    // A real two-thread runtime serves the real worker. The recording clock is pointed at the
    // manual clock, so deadlines follow it while audio plays in real time from an authorized 16
    // kHz tone device marked as the default.
    ComputerSourceTest() {
        auto rt = async::Runtime::create({.name = "audio-input-test", .threads = 2});
        if (!rt) throw std::runtime_error(rt.error().text);
        m_runtime = std::move(*rt);
        m_state.recording->clock.store(&m_clock);
        auto& sim = m_app.world().audio_devices_sim();
        sim.set_authorization(platform::MicrophoneAuthorization::authorized);
        platform::sim::SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = 16000;
        mic.source = platform::sim::SimSource::tone(440);
        sim.set_devices({mic});
    }
    // The runtime is shut down and the workers cancelled before waiting on them, so a worker still
    // blocked in capture is told to stop; a worker still running after that fails the test.
    ~ComputerSourceTest() override {
        m_runtime->shutdown();
        m_state.computer_microphone->capture_workers.cancel();
        EXPECT_TRUE(workers_end()) << "a capture worker is still running";
        m_state.computer_microphone->capture_workers.reap_finished();
    }

    // Waits (in real time, at most 20 s) until no capture worker runs.
    bool workers_end() {
        // Measured on the steady clock, not the manual one, because the workers run on real
        // threads that the manual clock does not drive.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (m_state.computer_microphone->capture_workers.has_live_workers()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Writes the keyboard microphone preference under the settings lock; setup_audio_capture reads
    // it from there through the state.
    void prefer(std::string source) {
        (void)m_state.user_settings.with_lock(&state::UserSettings::keyboard,
                                              [&](config::AiKeyboardConfig& k) { k.microphone_source = source; });
    }
    template <class T>
    T block(async::Task<T> task) {
        // block_on runs the task to completion on the runtime; a runtime-level failure becomes an
        // exception, while the task's own Result is returned for the test to check.
        auto r = m_runtime->block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().text);
        return std::move(*r);
    }
    AudioSetup setup() {
        // keyboard is left null, so any keyboard preference fails for lack of a keyboard source
        // and falls to the computer.
        AudioSetup s;
        s.app = &m_app.app();
        s.state = &m_state;
        s.session_id = 5;
        s.cancelled = m_cancelled;
        s.signals = &m_signals_rx;
        s.clock = &m_clock;
        // The microphone report is applied to the session the runtime knows.
        runtime::apply_runtime_event(m_app.app(), m_state.runtime,
                                     runtime::SessionStarting{s.session_id, runtime::RuntimeMode::voice});
        return s;
    }

    time::ManualClock m_clock;
    shell::testing::TestApp m_app;
    state::AppState m_state = state::AppState::create(settings::testing::test_sources());
    std::unique_ptr<async::Runtime> m_runtime;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    // One channel per fixture: signals sent before a setup call are already queued when that call
    // reads them.
    std::pair<async::BroadcastSender<SessionControlSignal>, async::BroadcastReceiver<SessionControlSignal>> m_signals =
        async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
    // A reference into m_signals, which must be declared above it to be constructed first.
    async::BroadcastReceiver<SessionControlSignal>& m_signals_rx = m_signals.second;
};

TEST_F(ComputerSourceTest, TheComputerCapturesAndFreezesWithItsResidual) {
    prefer("computer");
    auto outcome = block(setup_audio_capture(setup()));
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    auto* selected = std::get_if<SourceSelected>(&*outcome);
    ASSERT_NE(selected, nullptr);
    EXPECT_FALSE(selected->finish_requested);
    EXPECT_TRUE(selected->capture.input.is_computer());
    // The sample rate comes from the device (16000), not from the PreparedAudioCapture default.
    EXPECT_EQ(selected->capture.sample_rate, 16000u);
    const auto routed = runtime::current_snapshot(m_state.runtime);
    EXPECT_EQ(routed.effective_microphone_source, runtime::RuntimeMicrophoneSource::computer);
    EXPECT_EQ(routed.microphone_fallback_reason, std::nullopt);

    // Waits in real time for the tone to fill a whole chunk before pausing, so the residual
    // afterwards is the partial remainder.
    auto chunk = selected->capture.chunks.blocking_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), audio::CHUNK_SAMPLES);
    auto residual = block(selected->capture.input.pause_and_finalize());
    ASSERT_TRUE(residual) << residual.error().chain_text();
    EXPECT_LT(residual->size(), audio::CHUNK_SAMPLES);
    // A second pause finds nothing left and still succeeds, with an empty residual.
    auto again = block(selected->capture.input.pause_and_finalize());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_F(ComputerSourceTest, AKeyboardPreferenceWithoutAKeyboardSourceFallsBackToTheComputer) {
    // The Stop is queued before selection starts, so it is seen during selection and reported in
    // finish_requested rather than ending the selection.
    prefer("wifi");
    (void)m_signals.first.send(SessionControlSignal::stop);
    auto outcome = block(setup_audio_capture(setup()));
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    auto* selected = std::get_if<SourceSelected>(&*outcome);
    ASSERT_NE(selected, nullptr);
    EXPECT_TRUE(selected->capture.input.is_computer());
    EXPECT_TRUE(selected->finish_requested) << "the Stop during the selection is remembered";
    const auto routed = runtime::current_snapshot(m_state.runtime);
    EXPECT_EQ(routed.preferred_microphone_source, runtime::RuntimeMicrophoneSource::wifi);
    EXPECT_EQ(routed.effective_microphone_source, runtime::RuntimeMicrophoneSource::computer);
    // The fallback reason is wifi_not_ready, as the failed keyboard attempt gave none and the
    // preference's "not ready" is used.
    EXPECT_EQ(routed.microphone_fallback_reason, runtime::RuntimeMicrophoneFallbackReason::wifi_not_ready);
}

TEST_F(ComputerSourceTest, SelectionEndsEarlyOnAbortCancellationAndUnknownPreference) {
    // Preferences are matched exactly, so "Computer" is unknown; the session fails before anything
    // is reported to the runtime, leaving the effective source unset.
    prefer("Computer");
    auto unknown = block(setup_audio_capture(setup()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "未知麦克风来源偏好 'Computer'，本次录音未启动");
    EXPECT_EQ(runtime::current_snapshot(m_state.runtime).effective_microphone_source, std::nullopt);

    prefer("bluetooth");
    (void)m_signals.first.send(SessionControlSignal::stop);
    (void)m_signals.first.send(SessionControlSignal::abort);
    // Stop followed by Abort in the queue: Abort wins and the selection aborts without an error.
    auto aborted = block(setup_audio_capture(setup()));
    ASSERT_TRUE(aborted);
    EXPECT_TRUE(std::holds_alternative<SourceSelectionAborted>(*aborted));

    // Earlier workers must end first, so the worker and fault-point checks below see only what
    // this call starts.
    ASSERT_TRUE(workers_end()) << "the earlier attempts' workers have ended";
    // Counts passes through the "audio.default_device" fault point; an unchanged count shows this
    // call never reached the device.
    const auto opened = m_app.world().faults().count("audio.default_device");
    // Set before the call, so the selection aborts before any computer worker is started.
    m_cancelled->store(true);
    auto cancelled = block(setup_audio_capture(setup()));
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(std::holds_alternative<SourceSelectionAborted>(*cancelled));
    EXPECT_FALSE(m_state.computer_microphone->capture_workers.has_live_workers()) << "no worker was started";
    EXPECT_EQ(m_app.world().faults().count("audio.default_device"), opened);

    AudioSetup gone = setup();
    gone.state = nullptr;
    m_cancelled->store(false);
    prefer("computer");
    // Without the state the preference comes from the file (the default
    // "bluetooth"): no keyboard and no computer either.
    auto missing = block(setup_audio_capture(gone));
    ASSERT_FALSE(missing);
    // Both causes are joined in the FALLBACK text: KEYBOARD_SOURCE_UNAVAILABLE because no keyboard
    // starter is set, and APP_STATE_UNAVAILABLE from the computer prewarm.
    ASSERT_NE(missing.error().find_reportable(), nullptr);
    EXPECT_EQ(missing.error().find_reportable()->technical_detail(),
              "Keyboard microphone unavailable: keyboard microphone source not available; OS default microphone "
              "failed: App state unavailable during computer prewarm");
}

TEST_F(ComputerSourceTest, AWorkerPastItsDeadlineFailsThePreparation) {
    std::atomic<bool> release{false};
    // Blocks the worker on its real thread at "audio.build" until released, so readiness can never
    // arrive before the deadline.
    m_app.world().faults().before("audio.build", "", [&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    bool finish = false;
    auto request = setup_computer_audio_capture(&m_app.app(), &m_state, 6, m_cancelled);
    ASSERT_TRUE(request);
    auto handle = m_runtime->spawn(wait_for_computer_capture(std::move(request), m_signals_rx, finish, m_clock));
    // Waits until the readiness deadline is registered on the manual clock; advancing before that
    // could leave the wait with no deadline to fire.
    ASSERT_TRUE(m_clock.wait_for_pending(1));
    m_clock.advance(computer_audio_worker::READY_TIMEOUT);
    auto attempt = handle.wait();
    // Released only after the attempt has failed, so the blocked worker can finish and the
    // fixture's destructor finds no live worker.
    release.store(true);
    ASSERT_TRUE(attempt);
    auto* failed = std::get_if<AttemptFailed>(&*attempt);
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(failed->error.find_reportable(), nullptr);
    EXPECT_EQ(failed->error.find_reportable()->technical_detail(), "Computer audio preparation exceeded its deadline");
    // A deadline failure is reported as mic_unavailable with its own text, not as a device or
    // permission error.
    EXPECT_EQ(failed->error.find_reportable()->code(), UserFacingErrorCode::mic_unavailable);
}

}  // namespace audio_input_cases
}  // namespace
}  // namespace vk::recording::session
