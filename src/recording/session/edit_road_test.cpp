/*
 * Tests the edit road from make_edit_road, alone and inside the full session driver. The fixture
 * starts a two-thread runtime on a manual clock and begins a session by hand: the session record,
 * the PreparingEdit state, the cancellation slot and the runtime event, then a SessionRun.
 * ScriptedCapture blocks the selection read until the test releases it. FakeStreaming records the
 * blocks, binds and calls sent to the audio path. FakeBluetooth logs how the microphone source is
 * paused, torn down or dropped. A road test spawns wait_for_edit_commit, feeds the one-slot
 * microphone queue, releases the read, replays the pre-roll and checks order, marks, state and
 * events.
 */
#include "recording/session/edit_road.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "recording/session/commands.hpp"
#include "recording/session/completion.hpp"
#include "recording/events.hpp"
#include "recording/session/driver.hpp"
#include "recording/session/edit_preroll.hpp"
#include "recording/session/edit_source.hpp"
#include "recording/session/state_machine.hpp"
#include "runtime/coordinator.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"
#include "transport/routing/routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::recording::session {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace edit_road_cases {

using namespace std::chrono_literals;
using error::ContextError;
using error::ReportableError;
using error::UserFacingErrorCode;
using selection::CapturedSource;
using selection::EditSourceCaptureError;
using selection::EditSourceCaptureErrorKind;
using selection::EditSourcePreparation;
using selection::NoSelection;
using transport::protocol::SelectionMeta;
using transport::protocol::SelectionSource;
using transport::protocol::SelectionWriteMode;
using transport::protocol::SessionMode;
using SessionResult = Result<void, ContextError>;
using Preparation = selection::CaptureResult<EditSourcePreparation>;

// Caps every wait on real time. Timed paths in the code under test follow the manual clock, so
// this only bounds how long a test that never passes keeps running before it fails.
constexpr auto PATIENCE = 15s;
// Every session in the fixture uses this id, which is why expected wire texts, payloads and log
// lines contain 7.
constexpr std::uint64_t ID = 7;

// Polls the predicate once per millisecond until it holds or PATIENCE of wall time passes. The
// call after the loop gives it one last try, so a condition that turns true right at the deadline
// still counts.
template <class P>
bool eventually(P pred) {
    const auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// ---------------------------------------------------------------- the selection read

// A selection read that blocks until the test releases it (or its handle is
// cancelled, which it polls like the real read), then answers as scripted.
class ScriptedCapture {
public:
    // The returned lambda captures this, so the ScriptedCapture must outlive every read it hands
    // out; the fixture's destructor releases it before the runtime shuts down.
    EditSourceCapture capture() {
        return [this](std::uint64_t, std::shared_ptr<selection::EditPreparationCancellation> cancellation) {
            // The handle cannot wake m_changed, so the wait below is timed in 1 ms slices and each
            // wake-up rechecks the handle; cancellation is seen only through this polling.
            std::unique_lock lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            while (!m_released && !cancellation->is_cancelled()) m_changed.wait_for(lock, 1ms);
            // If the handle is cancelled before release, the answer is Cancelled whatever was
            // scripted. If release came first, the scripted answer wins even when the handle is
            // cancelled later.
            if (cancellation->is_cancelled() && !m_released) {
                m_returned = true;
                m_changed.notify_all();
                return Preparation(std::unexpected(EditSourceCaptureError{
                    EditSourceCaptureErrorKind::Cancelled, std::string(selection::CANCELLED_MESSAGE)}));
            }
            // The hook and the result are copied under the lock, and the lock is dropped before
            // the hook runs. A hook that changes app state then runs without this mutex held, and
            // answer or release from another thread is not blocked meanwhile.
            std::function<void()> hook = m_before_return;
            Preparation result = m_result;
            lock.unlock();
            if (hook) hook();
            // A throwing read leaves m_returned false, so wait_returned would time out. The fault
            // case only checks the error the source task builds from this message.
            if (m_throw) throw std::runtime_error("clipboard reader crashed");
            lock.lock();
            m_returned = true;
            m_changed.notify_all();
            return result;
        };
    }
    // Sets what a released read returns and an optional hook run just before it returns. It must
    // come before release to take effect; a read already released has copied the old answer.
    void answer(Preparation result, std::function<void()> before_return = {}) {
        std::lock_guard lock(m_mutex);
        m_result = std::move(result);
        m_before_return = std::move(before_return);
    }
    void throw_instead() {
        std::lock_guard lock(m_mutex);
        m_throw = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Waits until a read has entered the lambda and returns false after PATIENCE. Tests wrap it in
    // ASSERT_TRUE before feeding chunks that must land in the pre-roll.
    bool wait_entered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, PATIENCE, [&] { return m_entered; });
    }
    // Waits until the read has returned, whether answered or cancelled. Tests use it to show that
    // a late read ends by itself after a timeout or teardown.
    bool wait_returned() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, PATIENCE, [&] { return m_returned; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
    bool m_returned = false;
    bool m_throw = false;
    // A read that is released without a scripted answer reports no selection.
    Preparation m_result = NoSelection{};
    std::function<void()> m_before_return;
};

// A captured clipboard selection with replace_selection write mode. The edit-session test expects
// exactly this metadata back in the snapshot and in the started event.
CapturedSource clipboard_source(std::string text) {
    return CapturedSource{std::move(text), SelectionMeta{SelectionSource::clipboard, SelectionWriteMode::replace_selection}};
}

// ---------------------------------------------------------------- the streaming double

// Records what the road hands the audio path and binds as scripted.
class FakeStreaming final : public StreamingSteps {
public:
    // With N, the Nth bind attempt and every later one succeed. 1 binds at the first attempt, and
    // 0 never binds, which leaves the replay waiting for a binding.
    int bind_on_attempt = 1;  // 0: never binds
    // After this many blocks the connection is replaced once (0: never).
    std::size_t replace_after_blocks = 0;
    // Runs after each block is recorded and receives the run, so a test can send a control signal
    // partway through a replay.
    std::function<void(SessionRun&)> on_block;

    // The deadline is always five seconds past the run's clock. It passes only if a test advances
    // the manual clock, and none of the replay tests do.
    time::Instant next_transport_bind_deadline(SessionRun& run) override { return run.clock().now() + 5s; }
    // Records the reason and refuses. The assistant check test expects "reconnect
    // assistant_prepare" as the last recorded call.
    async::Task<bool> request_transport_reconnect_if_owned(SessionRun&, std::string reason,
                                                           std::optional<OutgoingSender>) override {
        record("reconnect " + reason);
        co_return false;
    }
    bool refresh_transport_binding(SessionRun&) override { return false; }
    // Counts attempts under the mutex. Once the count reaches bind_on_attempt, it binds the run to
    // this double's own sender and marks the capture activated. With the default 1, the first call
    // binds and binds() reads 1.
    async::Task<void> handle_transport_bind(SessionRun& run) override {
        int attempt = 0;
        {
            std::lock_guard lock(m_mutex);
            attempt = ++m_binds;
        }
        if (bind_on_attempt != 0 && attempt >= bind_on_attempt) {
            run.capture.bound_sender = m_out.first;
            run.capture.activated = true;
        }
        co_return;
    }
    async::Task<void> finish_binding_after_capture(SessionRun&, bool) override { co_return; }
    // Each block is copied. When the stored count equals replace_after_blocks, the binding is
    // cleared as a replaced connection would clear it, so the road has to bind again before the
    // next block. With 2 and five pre-roll chunks, binds() ends at 2.
    void handle_captured_samples(SessionRun& run, std::span<const float> samples) override {
        std::size_t blocks = 0;
        {
            std::lock_guard lock(m_mutex);
            m_blocks.emplace_back(samples.begin(), samples.end());
            blocks = m_blocks.size();
        }
        if (replace_after_blocks != 0 && blocks == replace_after_blocks) {
            run.capture.activated = false;
            run.capture.bound_sender.reset();
        }
        if (on_block) on_block(run);
    }
    // Releases the source first, then records the call and always reports success. The driver test
    // waits for "send remaining" as the sign that the stop reached the audio path.
    async::Task<bool> send_remaining_audio(SessionRun&, std::function<void()> release_source) override {
        release_source();
        record("send remaining");
        co_return true;
    }
    // Records "cancel <id>" when a sender is bound, otherwise "cancel unbound". The read-timeout
    // test expects the unbound form, because nothing bound before the read failed.
    void send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender, std::uint64_t session_id) override {
        record(bound_sender ? "cancel " + std::to_string(session_id) : "cancel unbound");
    }

    int binds() {
        std::lock_guard lock(m_mutex);
        return m_binds;
    }
    std::vector<std::vector<float>> blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    // The first sample of each block (the fixtures mark their chunks by value).
    std::vector<float> marks() {
        std::vector<float> out;
        // An empty block is marked -1, so it shows up in the comparison instead of silently
        // shortening it.
        for (const auto& b : blocks()) out.push_back(b.empty() ? -1.0f : b.front());
        return out;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    std::mutex m_mutex;
    int m_binds = 0;
    std::vector<std::vector<float>> m_blocks;
    std::vector<std::string> m_calls;
    // The sender of this pair is what a successful bind installs in the run. The receiver is kept
    // here and never read.
    std::pair<OutgoingSender, async::UnboundedReceiver<transport::protocol::WsOutMessage>> m_out =
        async::unbounded<transport::protocol::WsOutMessage>();
};

// ---------------------------------------------------------------- the microphone double

struct SourceLog {
    // The log is shared by the fixture and each FakeBluetooth. It keeps the source calls in the
    // order they arrive from the runtime threads.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// A keyboard Bluetooth recording: "finish" when paused (answering its
// residual), "abort" when torn down, "dropped" when let go.
class FakeBluetooth final : public KeyboardBluetooth {
public:
    // The residual is what completion returns after the source is paused. The stop test passes
    // 1100 samples of 0.9 so that the tail can be found among the replayed blocks.
    FakeBluetooth(std::shared_ptr<SourceLog> log, std::vector<float> residual)
        : m_log(std::move(log)), m_residual(std::move(residual)) {}
    // Logging on destruction puts "dropped" after "abort" or "finish", which shows the source was
    // asked first and released afterwards.
    ~FakeBluetooth() override { m_log->add("dropped"); }
    std::uint64_t session_id() const override { return ID; }
    // Logs "finish" for a finish request and "abort" for any other request, and always accepts.
    bool request_if_continuing(BluetoothRecordingRequest next) override {
        m_log->add(next == BluetoothRecordingRequest::finish ? "finish" : "abort");
        return true;
    }
    async::Task<Result<std::vector<float>, std::string>> completion() override { co_return m_residual; }

private:
    std::shared_ptr<SourceLog> m_log;
    std::vector<float> m_residual;
};

// All samples carry the same value, so the first sample of a block names the fed chunk it came
// from. The default length is one full chunk.
audio::AudioChunk chunk_of(float mark, std::size_t n = audio::CHUNK_SAMPLES) {
    std::vector<float> samples(n, mark);
    return audio::AudioChunk(samples);
}

// ---------------------------------------------------------------- the fixture

class EditRoadTest : public ::testing::Test {
public:
    // The manual clock is stored in the recording state and in the connect services together with
    // the runtime executor. Timers in the code under test therefore fire only when m_clock is
    // advanced. Any setup failure throws, which fails the test before its body runs.
    EditRoadTest() {
        auto rt = async::Runtime::create({.name = "edit-road-test", .threads = 2});
        if (!rt) throw std::runtime_error(rt.error().text);
        m_runtime = std::move(*rt);
        m_clock.set_wall(time::from_unix_ms(1'700'000'000'000));
        m_state->recording->clock.store(&m_clock);
        if (!m_app.app().manage(m_state)) throw std::runtime_error("state not managed");
        auto services = std::make_shared<transport::ConnectServices>();
        services->executor = m_runtime->executor();
        services->clock = &m_clock;
        if (!m_app.app().manage(services)) throw std::runtime_error("services not managed");
    }
    // Releases a read that may still be waiting, cancels both worker sets and waits up to PATIENCE
    // for them to stop. It then reaps them and shuts the runtime down before the IPC client goes,
    // so no task runs against torn-down parts.
    ~EditRoadTest() override {
        if (m_capture) m_capture->release();
        m_state->recording->audio_workers.cancel();
        m_state->computer_microphone->capture_workers.cancel();
        (void)eventually([&] {
            return !m_state->recording->audio_workers.has_live_workers() &&
                   !m_state->computer_microphone->capture_workers.has_live_workers();
        });
        m_state->recording->audio_workers.reap_finished();
        m_state->computer_microphone->capture_workers.reap_finished();
        m_runtime->shutdown();
        m_main.reset();
    }

    // Runs the task to completion on the runtime and turns a runtime failure into an exception. A
    // void task returns nothing.
    template <class T>
    T block(async::Task<T> task) {
        auto r = m_runtime->block_on(std::move(task));
        if (!r) throw std::runtime_error("task failed: " + r.error().text);
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // The session the start command began: the record active for it, the state PreparingEdit.
    SessionRun& begin(SessionOptions options = {}) {
        // A zero maximum duration becomes 60 seconds, so tests that pass default options are not
        // cut short.
        if (options.max_recording_duration_secs == 0) options.max_recording_duration_secs = 60;
        (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                           [&](WsSessionState& r) { r.begin_session(ID, FinalActionPermit::not_seen); });
        (void)m_state->recording.with_lock(&RecordingControl::state, [](RecordingState& s) { s = PreparingEdit{}; });
        // A fresh handle is placed in the edit-preparation slot under ID. The road cancels through
        // this same handle, and the tests inspect it after the session ends.
        m_cancellation = std::make_shared<selection::EditPreparationCancellation>();
        (void)m_state->recording.with_lock(&RecordingControl::edit_preparation_cancel,
                                           [&](auto& slot) { slot = std::pair{ID, m_cancellation}; });
        runtime::apply_runtime_event(m_app.app(), m_state->runtime, runtime::EditPreparing{ID});
        // The fixture keeps the broadcast sender so tests can send stop or abort. The receiver
        // becomes the run's control input.
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        m_signals.emplace(std::move(tx));
        // Each call replaces m_run, so in looped tests references from an earlier case dangle. The
        // capture state starts with a bind deadline five seconds past the manual clock's now.
        m_run = std::make_unique<SessionRun>(SessionRun{.app = &m_app.app(),
                                                        .state = *m_state,
                                                        .session_id = ID,
                                                        .options = options,
                                                        .processing = {},
                                                        .dictionary = {},
                                                        .control = std::move(rx),
                                                        .cancelled = std::make_shared<std::atomic<bool>>(false),
                                                        .channels = setup_session_channels(&m_state->recording),
                                                        .capture = CaptureLoopState::initial(options.streaming,
                                                                                             m_clock.now() + 5s),
                                                        .snapshot = std::nullopt,
                                                        .started_at = m_clock.now(),
                                                        .executor = m_runtime->executor(),
                                                        .blocking = &m_runtime->blocking(),
                                                        .random = std::minstd_rand(1)});
        return *m_run;
    }
    // The road with its read spawned, as the driver does at the start.
    EditRoad& road() {
        // Each call builds a new ScriptedCapture and road and spawns the read at once, as the
        // driver does at the start. The read therefore runs before the test feeds any chunk.
        m_capture = std::make_unique<ScriptedCapture>();
        m_road = make_edit_road(m_streaming, m_capture->capture());
        m_road->spawn_prepare_edit_source(m_runtime->executor(), &m_runtime->blocking(), m_clock, ID, m_cancellation);
        return *m_road;
    }
    // The chosen microphone: its chunk queue (fed here) and a source pausing with `residual`.
    // The queue holds one chunk, so a chunk fed proves the one before it was taken.
    SourceSelected microphone(bool finish_requested = false, std::vector<float> residual = {}) {
        // With capacity one, feed has to retry until the consumer takes the previous chunk. Three
        // successful feeds during a blocked read therefore prove the road is draining the queue
        // into the pre-roll.
        auto [tx, rx] = async::bounded<audio::AudioChunk>(1);
        m_chunk_tx.emplace(std::move(tx));
        // The source logs into the shared SourceLog and answers `residual` when paused.
        // finish_requested is passed through unchanged.
        return SourceSelected{PreparedAudioCapture{RecordingAudioInput(std::make_unique<FakeBluetooth>(m_source_log,
                                                                                                       std::move(residual)),
                                                                       m_clock),
                                                   std::move(rx), audio::CHUNK_SAMPLE_RATE},
                              finish_requested};
    }
    void feed(float mark) {
        // Retries try_send until there is room, for at most PATIENCE. On failure the mark is
        // printed, naming the chunk that was never taken.
        ASSERT_TRUE(eventually([&] { return m_chunk_tx->try_send(chunk_of(mark)).has_value(); })) << mark;
    }
    // As the capture loop would: what queued up meanwhile, then the live chunk `mark`.
    void live(EditCommitted& committed, float mark) {
        // Chunks that queued after the replay are handed first and each must be admitted. Then one
        // live chunk is fed and handed, so marks() shows the pre-roll strictly before the live
        // audio.
        auto hand = [&](audio::AudioChunk chunk) {
            return block(m_road->commit_edit_audio_chunk_if_owned(*m_run, std::move(chunk)));
        };
        while (auto queued = committed.chunks.try_recv()) EXPECT_EQ(hand(std::move(*queued)), EditChunkAdmission::admitted);
        feed(mark);
        // The chunk just fed sits in the one-slot queue, so try_recv gets it without waiting.
        auto next = committed.chunks.try_recv();
        ASSERT_TRUE(next);
        EXPECT_EQ(hand(std::move(*next)), EditChunkAdmission::admitted);
    }
    std::vector<std::string> source_calls() { return m_source_log->all(); }
    // Returns the reportable error of an EditEnded that failed. It returns null for a commit, for
    // a clean end, or when the failure carries no reportable error.
    static const ReportableError* report_of(const EditCommitOutcome& outcome) {
        const auto* ended = std::get_if<EditEnded>(&outcome);
        if (ended == nullptr || ended->result) return nullptr;
        return ended->result.error().find_reportable();
    }

    // Spawned rather than blocked on, so the test can feed chunks, send signals and release the
    // read while the wait runs.
    async::JoinHandle<EditCommitOutcome> start_wait(SourceSelected selected) {
        return m_runtime->spawn(wait_task(*m_road, *m_run, std::move(selected)));
    }
    // The task holds references to the fixture's road and run, which outlive the join in
    // finish_wait.
    static async::Task<EditCommitOutcome> wait_task(EditRoad& road, SessionRun& run, SourceSelected selected) {
        auto wait = road.wait_for_edit_commit(run, std::move(selected));
        co_return co_await std::move(wait);
    }
    static async::Task<ReplayOutcome> replay_task(EditRoad& road, SessionRun& run, EditCommitted& committed,
                                                  time::Instant deadline) {
        auto replay = road.replay_preroll(run, committed.input, committed.chunks, deadline);
        co_return co_await std::move(replay);
    }
    // Joins the wait and throws if the task itself failed, as opposed to ending with an EditEnded
    // error.
    EditCommitOutcome finish_wait(async::JoinHandle<EditCommitOutcome>& handle) {
        auto out = handle.wait();
        if (!out) throw std::runtime_error("wait failed: " + out.error().text);
        return std::move(*out);
    }
    // The deadline is sixty seconds past the manual clock, far beyond any advance in these tests,
    // so the replay never ends on its deadline here.
    ReplayOutcome replay(EditCommitted& committed) {
        return block(replay_task(*m_road, *m_run, committed, m_clock.now() + 60s));
    }

    // Pumps the main IPC client first so events emitted so far are delivered, then returns the
    // payloads of the named event.
    std::vector<std::string> payloads(std::string_view name) {
        m_main->pump();
        std::vector<std::string> out;
        for (const auto& e : m_main->events(name)) out.push_back(e.payload);
        return out;
    }
    RecordingState current_state() {
        return m_state->recording.with_lock_ignoring_poison(&RecordingControl::state, [](RecordingState& s) { return s; });
    }
    // Returns the session id held in the edit-preparation slot, or nullopt once the slot is empty.
    // A committed session and an aborted one are both expected to leave it empty.
    std::optional<std::uint64_t> edit_slot_owner() {
        auto guard = m_state->recording->edit_preparation_cancel.lock_ignoring_poison();
        if (!*guard) return std::nullopt;
        return (*guard)->first;
    }
    // A connection installed for the next generation; its queue kept here.
    transport::TransportConnectionLease install_connection() {
        transport::TransportControl& control = *m_state->transport;
        // fetch_add returns the old value, so adding one gives the generation just claimed. From 0
        // this installs generation 1. The receiver is kept in m_queue so sent_texts can read what
        // the session sends.
        const std::uint64_t generation = control.generation.fetch_add(1) + 1;
        auto [sender, receiver] = async::unbounded<transport::protocol::WsOutMessage>();
        m_queue.emplace(std::move(receiver));
        auto flag = std::make_shared<std::atomic<bool>>(false);
        EXPECT_TRUE(transport::install_transport_connection(m_app.app(), generation, sender, flag));
        return *transport::get_transport_connection_lease(control);
    }
    // The texts the session sent on the installed connection, waiting for `n`.
    std::vector<std::string> sent_texts(std::size_t n) {
        // Texts are accumulated across polls until `n` have arrived or PATIENCE runs out. Fewer
        // may come back, and callers check the size.
        std::vector<std::string> out;
        (void)eventually([&] {
            while (auto item = m_queue->try_recv()) out.push_back(*item->text_payload());
            return out.size() >= n;
        });
        return out;
    }

    // Declared first, so the clock is destroyed last, after the runtime, the app and the state
    // that hold its address.
    time::ManualClock m_clock;
    shell::testing::TestApp m_app;
    std::shared_ptr<state::AppState> m_state =
        std::make_shared<state::AppState>(state::AppState::create(settings::testing::test_sources()));
    std::unique_ptr<async::Runtime> m_runtime;
    // The client opens as the main window. payloads reads the events it receives.
    std::unique_ptr<shell::testing::IpcClient> m_main = std::make_unique<shell::testing::IpcClient>(m_app.app(), "main");
    // make_edit_road takes this pointer when road() is called, so a test that replaces the double
    // must do it before road().
    std::shared_ptr<FakeStreaming> m_streaming = std::make_shared<FakeStreaming>();
    std::shared_ptr<SourceLog> m_source_log = std::make_shared<SourceLog>();
    std::shared_ptr<selection::EditPreparationCancellation> m_cancellation;
    std::optional<async::BroadcastSender<SessionControlSignal>> m_signals;
    std::unique_ptr<SessionRun> m_run;
    std::unique_ptr<ScriptedCapture> m_capture;
    std::unique_ptr<EditRoad> m_road;
    std::optional<audio::ChunkSender> m_chunk_tx;
    std::optional<async::UnboundedReceiver<transport::protocol::WsOutMessage>> m_queue;
};

// ---------------------------------------------------------------- the edit-source task

TEST_F(EditRoadTest, TheSourceTaskAnswersThePreparationOrTheErrorOfItsRead) {
    // Each row scripts the read's answer and whether it throws. A successful row lists the
    // preparation expected; a failing row lists the error code and technical detail expected.
    struct Case {
        std::string name;
        Preparation answer;
        bool throws;
        std::optional<EditSourcePreparation> preparation;
        UserFacingErrorCode code;
        std::string detail;
    };
    // A cancelled read maps to recording_internal and keeps its text, an unreadable one maps to
    // edit_source_unavailable, and a thrown exception's message is appended to the task's fixed
    // prefix.
    const std::vector<Case> cases = {
        {"a selection", clipboard_source("draft"), false, EditSourcePreparation(clipboard_source("draft")), {}, ""},
        {"no selection", NoSelection{}, false, EditSourcePreparation(NoSelection{}), {}, ""},
        {"a cancelled read", std::unexpected(EditSourceCaptureError{EditSourceCaptureErrorKind::Cancelled, "gone"}),
         false, std::nullopt, UserFacingErrorCode::recording_internal, "gone"},
        {"an unreadable selection", std::unexpected(EditSourceCaptureError::unavailable("copy failed")), false,
         std::nullopt, UserFacingErrorCode::edit_source_unavailable, "copy failed"},
        {"a read that faults", NoSelection{}, true, std::nullopt, UserFacingErrorCode::recording_internal,
         "读取编辑原文任务失败: clipboard reader crashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own read, released before it is spawned, so prepare_edit_source
        // returns without waiting or touching the timer.
        ScriptedCapture capture;
        capture.answer(c.answer);
        if (c.throws) capture.throw_instead();
        capture.release();
        auto cancellation = std::make_shared<selection::EditPreparationCancellation>();
        const EditSourceOutcome outcome =
            block(prepare_edit_source(m_runtime->blocking(), m_clock, capture.capture(), ID, cancellation));
        if (c.preparation) {
            ASSERT_TRUE(outcome) << outcome.error().technical_detail();
            EXPECT_EQ(*outcome, *c.preparation);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().code(), c.code);
            EXPECT_EQ(outcome.error().technical_detail(), c.detail);
        }
        // None of these outcomes cancels the handle; only the timeout in the next test does.
        EXPECT_FALSE(cancellation->is_cancelled());
    }
}

// The read is never released. prepare_edit_source arms a five-second timer on the manual clock,
// and the test waits until that timer is pending before advancing. After 4999 ms the task is still
// running, and the last millisecond fires the timeout.
TEST_F(EditRoadTest, AReadPastFiveSecondsIsCancelledAndItsLateResultDropped) {
    ScriptedCapture capture;
    capture.answer(clipboard_source("late"));
    auto cancellation = std::make_shared<selection::EditPreparationCancellation>();
    auto task = m_runtime->spawn(prepare_edit_source(m_runtime->blocking(), m_clock, capture.capture(), ID, cancellation));
    ASSERT_TRUE(capture.wait_entered());
    ASSERT_TRUE(m_clock.wait_for_pending(1, PATIENCE));
    m_clock.advance(4999ms);
    EXPECT_FALSE(task.is_finished());
    m_clock.advance(1ms);
    auto outcome = task.wait();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().code(), UserFacingErrorCode::edit_source_timeout);
    EXPECT_EQ(outcome->error().technical_detail(), "读取编辑原文超过 5 秒，已安全取消 session=7");
    // The timeout cancels the handle itself. The blocked read sees this in its poll and returns
    // Cancelled, and that result is dropped.
    EXPECT_TRUE(cancellation->is_cancelled());
    // The read sees the cancellation and ends on its own; nothing waits for it.
    EXPECT_TRUE(capture.wait_returned());
}

// ---------------------------------------------------------------- the assistant check

TEST_F(EditRoadTest, TheAssistantCheckNeedsTheCapabilityOnTheConnectionItAsked) {
    // `replaced` builds a ready answer but clears the connection before delivering it, so the
    // check has to notice that its lease no longer matches.
    enum class Answer { ready, other_capability, unavailable, none, not_connected, replaced };
    struct Case {
        std::string name;
        Answer answer;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"confirmed", Answer::ready, std::nullopt},
        {"another capability", Answer::other_capability, std::string(edit_text::CAPABILITY_MISSING)},
        {"unavailable", Answer::unavailable, std::string(edit_text::CAPABILITY_MISSING)},
        {"no answer in 2 s", Answer::none, std::string(transport::ASSISTANT_TIMED_OUT)},
        {"no connection and no login", Answer::not_connected, std::string(transport::LOGIN_REQUIRED)},
        {"connection replaced before the answer", Answer::replaced, std::string(edit_text::LEASE_REPLACED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins a new session with a committed no-selection snapshot. The check sends
        // that snapshot's config message.
        SessionRun& run = begin();
        run.snapshot = build_committed_edit_snapshot(run, NoSelection{});
        std::optional<transport::TransportConnectionLease> lease;
        // Without a connection nothing is sent, and the check fails with login required. Every
        // other case installs a fresh connection generation for the check to lease.
        if (c.answer == Answer::not_connected) {
            transport::disconnect_transport(m_app.app());
        } else {
            lease = install_connection();
        }
        auto check = m_runtime->spawn(verify_source_first_assistant_capability(run, *m_streaming));
        if (lease) {
            // The check sends the config and then assistant_prepare for this session on its leased
            // connection, in that order.
            const auto texts = sent_texts(2);
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[0], run.snapshot->config_message());
            EXPECT_EQ(texts[1], R"({"type":"assistant_prepare","session_id":7})");
            const auto answer = [&]() -> std::optional<transport::AssistantPreparationResult> {
                using transport::PreparationReady;
                switch (c.answer) {
                    case Answer::ready:
                    // The required capability is listed second after an unrelated name, so the
                    // check must search the whole list and not only the first entry.
                    case Answer::replaced:
                        return transport::AssistantPreparationResult{
                            PreparationReady{{"x", std::string(transport::CAPABILITY_ASSISTANT_WITHOUT_SELECTION)}}};
                    case Answer::other_capability:
                        // A ready answer whose list lacks the exact required capability is treated
                        // the same as an unavailable one.
                        return transport::AssistantPreparationResult{PreparationReady{{"Assistant_Without_Selection_V1"}}};
                    case Answer::unavailable:
                        return transport::AssistantPreparationResult{transport::PreparationUnavailable{"busy"}};
                    default:
                        return std::nullopt;
                }
            }();
            if (c.answer == Answer::replaced) {
                (void)transport::clear_transport_connection_if_current(m_app.app(), lease->generation, std::nullopt);
            }
            if (answer) {
                EXPECT_TRUE(transport::complete_assistant_preparation_if_owned(m_app.app(), lease->generation, ID, *answer));
            } else {
                // For no answer, the test waits until the check's timer is armed and then advances
                // the manual clock by the preparation deadline.
                ASSERT_TRUE(m_clock.wait_for_pending(1, PATIENCE));
                m_clock.advance(transport::PREPARATION_DEADLINE);
            }
        }
        auto verified = check.wait();
        ASSERT_TRUE(verified);
        if (c.error) {
            ASSERT_FALSE(*verified);
            EXPECT_EQ(verified->error(), *c.error);
        } else {
            ASSERT_TRUE(*verified) << verified->error();
            // On success, the result carries the generation of the connection the check asked on.
            EXPECT_EQ((*verified)->generation, lease->generation);
        }
        // In every case, even without a connection, the check's last request to the streaming
        // double is a reconnect for assistant_prepare.
        EXPECT_EQ(m_streaming->calls().back(), "reconnect assistant_prepare");
    }
}


// ---------------------------------------------------------------- the edit road

SessionOptions streaming_options(std::uint64_t max_secs = 60) {
    // Edit and streaming are both on. max_secs lets a test shorten the maximum duration, for
    // example to one second so the pre-roll fills.
    SessionOptions o;
    o.edit = true;
    o.streaming = true;
    o.max_recording_duration_secs = max_secs;
    return o;
}

// Three chunks are fed while the read blocks. With the one-slot queue this proves the road moves
// them into the pre-roll before the selection is known.
TEST_F(EditRoadTest, ASelectionCommitsAnEditSessionWhosePreRollGoesOutBeforeTheLiveAudio) {
    SessionRun& run = begin(streaming_options());
    EditRoad& r = road();
    auto wait = start_wait(microphone());
    ASSERT_TRUE(m_capture->wait_entered());
    feed(0.1f);
    feed(0.2f);
    feed(0.3f);
    m_capture->answer(clipboard_source("hello"));
    m_capture->release();
    EditCommitOutcome outcome = finish_wait(wait);
    auto* committed = std::get_if<EditCommitted>(&outcome);
    ASSERT_TRUE(committed);
    // No stop and no maximum arrived during the read, so finish is false and the state becomes
    // Listening, not Draining.
    EXPECT_FALSE(committed->finish);

    ASSERT_TRUE(run.snapshot);
    EXPECT_EQ(run.snapshot->mode, SessionMode::edit);
    EXPECT_EQ(run.snapshot->input_context, "hello");
    EXPECT_EQ(run.snapshot->original_text, "hello");
    EXPECT_EQ(run.snapshot->selection_metadata,
              (SelectionMeta{SelectionSource::clipboard, SelectionWriteMode::replace_selection}));
    EXPECT_EQ(payloads(EDIT_SESSION_STARTED_EVENT),
              (std::vector<std::string>{R"({"original_text":"hello","selection_metadata":{"source":"clipboard",)"
                                        R"("write_mode":"replace_selection"},"session_id":7})"}));
    EXPECT_TRUE(payloads(ASSISTANT_SESSION_STARTED_EVENT).empty());
    EXPECT_TRUE(std::holds_alternative<Listening>(current_state()));
    const runtime::RuntimeSnapshot shown = runtime::current_snapshot(m_state->runtime);
    EXPECT_EQ(shown.mode, runtime::RuntimeMode::edit);
    EXPECT_EQ(shown.phase, runtime::RuntimePhase::recording);
    // The commit empties the edit-preparation slot and records this session in the done slot.
    EXPECT_EQ(edit_slot_owner(), std::nullopt);
    EXPECT_EQ(m_state->recording->done.lock_ignoring_poison()->value().first, ID);
    EXPECT_FALSE(run.channels.fatal_tx) << "only the published clone keeps the channel open";

    // The replay binds once, sends the three pre-roll chunks and returns ReplayToCapture. The
    // producer stays open because live capture continues after the replay.
    const ReplayOutcome replayed = replay(*committed);
    EXPECT_TRUE(std::holds_alternative<ReplayToCapture>(replayed));
    EXPECT_EQ(m_streaming->binds(), 1);
    EXPECT_FALSE(r.producer_finalized());
    live(*committed, 0.4f);
    EXPECT_EQ(m_streaming->marks(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

// The connection is installed before the wait starts, so the assistant check finds a lease to send
// on once the read reports no selection.
TEST_F(EditRoadTest, NoSelectionCommitsAnAssistantSessionOnceTheServiceConfirmsIt) {
    SessionRun& run = begin(streaming_options());
    road();
    const transport::TransportConnectionLease lease = install_connection();
    auto wait = start_wait(microphone());
    m_capture->answer(NoSelection{});
    m_capture->release();
    const auto texts = sent_texts(2);
    ASSERT_EQ(texts.size(), 2u);
    ASSERT_TRUE(run.snapshot);
    EXPECT_EQ(texts[0], run.snapshot->config_message());
    // For the assistant mode, the config carries an empty input context and a null original text.
    EXPECT_NE(texts[0].find(R"("input_context":"")"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(R"("original_text":null)"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], R"({"type":"assistant_prepare","session_id":7})");
    // Completing the preparation for this generation and session, with the required capability,
    // lets the wait commit.
    ASSERT_TRUE(transport::complete_assistant_preparation_if_owned(
        m_app.app(), lease.generation, ID,
        {transport::PreparationReady{{std::string(transport::CAPABILITY_ASSISTANT_WITHOUT_SELECTION)}}}));

    EditCommitOutcome outcome = finish_wait(wait);
    ASSERT_TRUE(std::holds_alternative<EditCommitted>(outcome));
    EXPECT_EQ(payloads(ASSISTANT_SESSION_STARTED_EVENT), (std::vector<std::string>{R"({"session_id":7})"}));
    EXPECT_TRUE(payloads(EDIT_SESSION_STARTED_EVENT).empty());
    EXPECT_EQ(run.snapshot->mode, SessionMode::assistant);
    EXPECT_EQ(run.snapshot->input_context, "");
    EXPECT_EQ(run.snapshot->original_text, std::nullopt);
    EXPECT_EQ(run.snapshot->selection_metadata, std::nullopt);
    // The run records which connection generation authorized the assistant session.
    EXPECT_EQ(run.capture.assistant_authorization_generation, lease.generation);
    EXPECT_EQ(runtime::current_snapshot(m_state->runtime).mode, runtime::RuntimeMode::assistant);
    EXPECT_TRUE(std::holds_alternative<Listening>(current_state()));
}

TEST_F(EditRoadTest, AnUnconfirmedAssistantEndsTheSessionWithoutAnnouncingIt) {
    // The first variant answers with a capability name the check does not accept. The second never
    // answers and advances the clock past the preparation deadline.
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "capability missing" : "no answer in 2 s");
        // The shared log is cleared so each variant compares only its own source calls.
        m_source_log->calls.clear();
        begin(streaming_options());
        road();
        const transport::TransportConnectionLease lease = install_connection();
        auto wait = start_wait(microphone());
        m_capture->answer(NoSelection{});
        m_capture->release();
        ASSERT_EQ(sent_texts(2).size(), 2u);
        if (answers) {
            ASSERT_TRUE(transport::complete_assistant_preparation_if_owned(
                m_app.app(), lease.generation, ID, {transport::PreparationReady{{"assistant_without_selection_v2"}}}));
        } else {
            // Only the answer's wait is timed now.
            ASSERT_TRUE(m_clock.wait_for_pending(1, PATIENCE));
            m_clock.advance(transport::PREPARATION_DEADLINE);
        }
        const EditCommitOutcome outcome = finish_wait(wait);
        // Both variants end with assistant_unavailable and the same detail. Speech ended is
        // emitted but the assistant session is never announced, the handle is cancelled, and the
        // microphone is aborted, then dropped.
        const ReportableError* report = report_of(outcome);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->code(), UserFacingErrorCode::assistant_unavailable);
        EXPECT_EQ(report->technical_detail(), "Agent did not confirm the assistant contract for this session");
        EXPECT_TRUE(payloads(ASSISTANT_SESSION_STARTED_EVENT).empty());
        EXPECT_FALSE(payloads(SPEECH_ENDED_EVENT).empty());
        EXPECT_TRUE(m_cancellation->is_cancelled());
        EXPECT_EQ(source_calls(), (std::vector<std::string>{"abort", "dropped"})) << "torn down, never committed";
    }
}

// One chunk is fed during the read, so the pre-roll holds audio that must be thrown away when the
// read fails.
TEST_F(EditRoadTest, ASelectionReadPastFiveSecondsFailsTheSourceAndDiscardsTheCapture) {
    begin(streaming_options());
    road();
    auto wait = start_wait(microphone());
    ASSERT_TRUE(m_capture->wait_entered());
    feed(0.1f);
    // The read's 5 s and the maximum duration.
    ASSERT_TRUE(m_clock.wait_for_pending(2, PATIENCE));
    // Two timers are pending: the read's five seconds and the 60-second maximum. Advancing by
    // EDIT_SOURCE_TIMEOUT fires only the read's timer.
    m_clock.advance(EDIT_SOURCE_TIMEOUT);
    const EditCommitOutcome outcome = finish_wait(wait);
    const ReportableError* report = report_of(outcome);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->code(), UserFacingErrorCode::edit_source_timeout);
    EXPECT_EQ(report->technical_detail(), "读取编辑原文超过 5 秒，已安全取消 session=7");
    // The session's record ends as edit_source_failed. The cancel goes out unbound because nothing
    // was ever bound.
    EXPECT_EQ(m_state->recording->speech_session.lock_ignoring_poison()->terminal_outcome,
              TerminalOutcome::edit_source_failed);
    EXPECT_EQ(m_streaming->calls(), (std::vector<std::string>{"cancel unbound"}));
    EXPECT_EQ(source_calls(), (std::vector<std::string>{"abort", "dropped"}));
    EXPECT_TRUE(m_streaming->blocks().empty()) << "nothing of the pre-roll is sent";
    EXPECT_TRUE(m_capture->wait_returned()) << "the late read ends on its own";
    EXPECT_TRUE(payloads(EDIT_SESSION_STARTED_EVENT).empty());
}

TEST_F(EditRoadTest, AStopDuringTheReadDrainsAndReplaysTheQueuedChunksAndTheResidualTail) {
    SessionRun& run = begin(streaming_options());
    EditRoad& r = road();
    log::ScopedCapture capture(log::Level::info);
    // The source pauses with a residual of 1100 samples of 0.9, which appears as the tail after
    // the two fed chunks.
    auto wait = start_wait(microphone(false, std::vector<float>(1100, 0.9f)));
    ASSERT_TRUE(m_capture->wait_entered());
    feed(0.1f);
    feed(0.2f);
    // A stop arriving during the read asks the source to finish at once, before the selection
    // answer exists, as the "finish" entry shows.
    ASSERT_TRUE(m_signals->send(SessionControlSignal::stop));
    ASSERT_TRUE(eventually([&] { return !source_calls().empty(); }));
    EXPECT_EQ(source_calls(), (std::vector<std::string>{"finish"}));
    m_capture->answer(clipboard_source("hello"));
    m_capture->release();
    EditCommitOutcome outcome = finish_wait(wait);
    auto* committed = std::get_if<EditCommitted>(&outcome);
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->finish);
    // Committing with finish set moves the state straight to Draining, and no state-change event
    // ever shows Listening.
    EXPECT_TRUE(std::holds_alternative<Draining>(current_state()));
    EXPECT_TRUE(capture.sink().contains("reason=finish_during_edit_preparation session=7"));
    for (const auto& p : payloads(RECORDING_STATE_CHANGED_EVENT)) {
        EXPECT_EQ(p.find("Listening"), std::string::npos) << p;
    }

    const ReplayOutcome replayed = replay(*committed);
    const auto* ends = std::get_if<ReplayEndsCapture>(&replayed);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->reason, CaptureEnd::stop);
    std::vector<std::size_t> sizes;
    for (const auto& b : m_streaming->blocks()) sizes.push_back(b.size());
    // Two fed chunks give 512 each. The 1100-sample residual is cut into chunk-sized blocks: 512 +
    // 512 + 76 = 1100.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{512, 512, 512, 512, 76}));
    EXPECT_EQ(m_streaming->marks(), (std::vector<float>{0.1f, 0.2f, 0.9f, 0.9f, 0.9f}));
    EXPECT_TRUE(r.producer_finalized());
    // The replay delivers the residual from the finish already requested and never asks the source
    // a second time.
    EXPECT_EQ(source_calls(), (std::vector<std::string>{"finish"})) << "paused once";
    (void)run;
}

TEST_F(EditRoadTest, AFullPreRollCutsItsLastChunkAndDrainsAtTheMaximumDuration) {
    SessionRun& run = begin(streaming_options(1));
    road();
    log::ScopedCapture capture(log::Level::info);
    auto wait = start_wait(microphone());
    ASSERT_TRUE(m_capture->wait_entered());
    // 16,000 samples: 31 whole chunks and 128 samples of the 32nd.
    for (int i = 0; i < 32; ++i) feed(static_cast<float>(i) / 100.0f);
    // The 32nd feed exceeds one second of audio during the read. The road switches to Draining and
    // logs the reason while the selection is still unknown.
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Draining>(current_state()); }));
    EXPECT_TRUE(capture.sink().contains("reason=max_duration_during_edit_preparation session=7"));
    m_capture->answer(clipboard_source("hello"));
    m_capture->release();
    EditCommitOutcome outcome = finish_wait(wait);
    auto* committed = std::get_if<EditCommitted>(&outcome);
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->finish);

    const ReplayOutcome replayed = replay(*committed);
    const auto* ends = std::get_if<ReplayEndsCapture>(&replayed);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->reason, CaptureEnd::max_duration);
    const auto blocks = m_streaming->blocks();
    // 32 fed chunks hold 16,384 samples. The pre-roll keeps exactly one second, so the last block
    // is cut to 128 samples and the rest is dropped: 31 × 512 + 128 = 16,000.
    ASSERT_EQ(blocks.size(), 32u);
    EXPECT_EQ(blocks.back().size(), 128u);
    std::size_t total = 0;
    for (const auto& b : blocks) total += b.size();
    EXPECT_EQ(total, 16'000u);
    (void)run;
}

TEST_F(EditRoadTest, TheReplayRebindsWhenTheConnectionIsReplacedAndANonStreamingSessionNeverBinds) {
    // When streaming, the first bind precedes the replay and the binding is cleared after block
    // two, which forces a second bind. Without streaming, the road never binds. Both variants
    // still deliver all six marks in order.
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming, replaced after two chunks" : "not streaming");
        // A new double for each variant, created before road() because the road keeps the pointer
        // it receives then.
        m_streaming = std::make_shared<FakeStreaming>();
        m_streaming->replace_after_blocks = streaming ? 2 : 0;
        SessionOptions options = streaming_options();
        options.streaming = streaming;
        begin(options);
        road();
        auto wait = start_wait(microphone());
        for (float mark : {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}) feed(mark);
        m_capture->answer(clipboard_source("hello"));
        m_capture->release();
        EditCommitOutcome outcome = finish_wait(wait);
        auto* committed = std::get_if<EditCommitted>(&outcome);
        ASSERT_TRUE(committed);
        EXPECT_TRUE(std::holds_alternative<ReplayToCapture>(replay(*committed)));
        EXPECT_EQ(m_streaming->binds(), streaming ? 2 : 0);
        live(*committed, 0.6f);
        EXPECT_EQ(m_streaming->marks(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
    }
}

TEST_F(EditRoadTest, AnAbortDuringTheReplayEmptiesThePreRollAndThePendingAudio) {
    SessionRun& run = begin(streaming_options());
    EditRoad& r = road();
    auto wait = start_wait(microphone());
    for (float mark : {0.1f, 0.2f, 0.3f}) feed(mark);
    m_capture->answer(clipboard_source("hello"));
    m_capture->release();
    EditCommitOutcome outcome = finish_wait(wait);
    auto* committed = std::get_if<EditCommitted>(&outcome);
    ASSERT_TRUE(committed);
    // An item for this session is queued in pending before the replay. The abort must empty it
    // along with the rest of the pre-roll.
    run.channels.pending->lock_ignoring_poison()->queue.push_back({{1, 2}, ID});
    // The abort is sent from inside the first block, so the replay sees it between the first and
    // second chunk.
    m_streaming->on_block = [&](SessionRun&) { (void)m_signals->send(SessionControlSignal::abort); };
    const ReplayOutcome replayed = replay(*committed);
    const auto* ends = std::get_if<ReplayEndsCapture>(&replayed);
    ASSERT_TRUE(ends);
    // An abort ends capture with the reason `other` after one block. It marks the session stale,
    // empties pending and finalizes the producer.
    EXPECT_EQ(ends->reason, CaptureEnd::other);
    EXPECT_EQ(m_streaming->blocks().size(), 1u) << "nothing more is sent";
    EXPECT_TRUE(run.capture.session_stale);
    EXPECT_TRUE(run.channels.pending->lock_ignoring_poison()->queue.empty());
    EXPECT_TRUE(r.producer_finalized());
}

TEST_F(EditRoadTest, AnAbortOrAClosedAudioChannelWhileTheSourceIsPendingDiscardsTheCapture) {
    // The second variant closes the audio channel by dropping the fixture's only chunk sender.
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort" : "audio channel closed");
        m_source_log->calls.clear();
        begin(streaming_options());
        road();
        auto wait = start_wait(microphone());
        ASSERT_TRUE(m_capture->wait_entered());
        feed(0.1f);
        if (abort) {
            ASSERT_TRUE(m_signals->send(SessionControlSignal::abort));
        } else {
            m_chunk_tx.reset();
        }
        const EditCommitOutcome outcome = finish_wait(wait);
        const auto* ended = std::get_if<EditEnded>(&outcome);
        ASSERT_TRUE(ended);
        if (abort) {
            // An abort ends without error, empties the edit slot and emits speech ended. A closed
            // channel ends with recording_internal and its fixed detail.
            EXPECT_TRUE(ended->result);
            EXPECT_EQ(edit_slot_owner(), std::nullopt);
            EXPECT_FALSE(payloads(SPEECH_ENDED_EVENT).empty());
        } else {
            const ReportableError* report = report_of(outcome);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->code(), UserFacingErrorCode::recording_internal);
            EXPECT_EQ(report->technical_detail(), "编辑原文确认前音频通道意外关闭");
        }
        // Both variants cancel the read's handle, abort and drop the microphone, and send no
        // audio.
        EXPECT_TRUE(m_cancellation->is_cancelled());
        EXPECT_TRUE(m_capture->wait_returned()) << "the read gives up on its cancelled handle";
        EXPECT_EQ(source_calls(), (std::vector<std::string>{"abort", "dropped"}));
        EXPECT_TRUE(m_streaming->blocks().empty());
    }
}

// Each change runs in the read's hook just before the selection is returned, so the commit finds
// that the session is no longer current.
TEST_F(EditRoadTest, ACommitForASessionNoLongerCurrentIsDroppedSilently) {
    struct Case {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"another session's record",
         [&] {
             (void)m_state->recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
                 r.begin_session(ID + 1, FinalActionPermit::not_seen);
             });
         }},
        {"the state moved on",
         [&] { (void)m_state->recording.with_lock(&RecordingControl::state, [](RecordingState& s) { s = Idle{}; }); }},
        {"the handle cancelled", [&] { m_cancellation->cancel(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_source_log->calls.clear();
        begin(streaming_options());
        road();
        auto wait = start_wait(microphone());
        m_capture->answer(clipboard_source("hello"), c.change);
        m_capture->release();
        const EditCommitOutcome outcome = finish_wait(wait);
        const auto* ended = std::get_if<EditEnded>(&outcome);
        ASSERT_TRUE(ended);
        // All three cases end without error, announce nothing, never reach Listening, and abort
        // and drop the source.
        EXPECT_TRUE(ended->result) << "no error";
        EXPECT_TRUE(payloads(EDIT_SESSION_STARTED_EVENT).empty());
        EXPECT_FALSE(std::holds_alternative<Listening>(current_state()));
        EXPECT_EQ(source_calls(), (std::vector<std::string>{"abort", "dropped"}));
    }
}

TEST_F(EditRoadTest, WaitingForTheBindingAFatalErrorFailsTheSessionAndAClosedAudioChannelEndsIt) {
    for (const bool fatal : {true, false}) {
        SCOPED_TRACE(fatal ? "fatal connection error" : "audio channel closed");
        m_streaming = std::make_shared<FakeStreaming>();
        // The double never binds, so the replay stays waiting for a binding until a fatal error or
        // a closed channel ends it.
        m_streaming->bind_on_attempt = 0;
        SessionRun& run = begin(streaming_options());
        EditRoad& r = road();
        auto wait = start_wait(microphone());
        feed(0.1f);
        m_capture->answer(clipboard_source("hello"));
        m_capture->release();
        EditCommitOutcome outcome = finish_wait(wait);
        auto* committed = std::get_if<EditCommitted>(&outcome);
        ASSERT_TRUE(committed);
        if (fatal) {
            // At commit, the fatal-error slot holds the sender the run published. Sending on it
            // reaches the replay while it waits for a binding.
            auto slot = m_state->recording->fatal_error.lock_ignoring_poison();
            ASSERT_TRUE((*slot)->second.send(ReportableError(UserFacingErrorCode::service_timeout, "connection lost")));
        } else {
            m_chunk_tx.reset();
        }
        const ReplayOutcome replayed = replay(*committed);
        if (fatal) {
            const auto* ends = std::get_if<ReplayEndsCapture>(&replayed);
            ASSERT_TRUE(ends);
            EXPECT_EQ(ends->reason, CaptureEnd::other);
            ASSERT_TRUE(run.capture.failure);
            EXPECT_EQ(run.capture.failure->code(), UserFacingErrorCode::service_timeout);
            ASSERT_TRUE(run.capture.pending_fatal_error);
            EXPECT_TRUE(r.producer_finalized());
        } else {
            const auto* ends = std::get_if<ReplayEndsSession>(&replayed);
            ASSERT_TRUE(ends);
            const ReportableError* report = ends->error.find_reportable();
            ASSERT_TRUE(report);
            EXPECT_EQ(report->code(), UserFacingErrorCode::recording_internal);
            EXPECT_EQ(report->technical_detail(), "编辑预录音等待服务连接时音频通道意外关闭");
        }
        // Neither variant sends a block, because sending requires a binding and none ever happens.
        EXPECT_TRUE(m_streaming->blocks().empty());
    }
}


TEST_F(EditRoadTest, AnEditSessionThroughTheDriverSendsEverySampleOnceInCaptureOrder) {
    (void)m_state->user_settings.with_lock(&state::UserSettings::keyboard,
                                           [](config::AiKeyboardConfig& k) { k.microphone_source = "computer"; });
    auto& sim = m_app.world().audio_devices_sim();
    sim.set_authorization(platform::MicrophoneAuthorization::authorized);
    platform::sim::SimInputDevice mic;
    mic.uid = "mic";
    mic.name = "Desk Mic";
    mic.is_default = true;
    mic.sample_rate = 16000;
    mic.source = platform::sim::SimSource::silence();
    sim.set_devices({mic});
    platform::sim::PcmAudio ramp{16000, 1, {}};
    // The ramp holds 8000 samples from 0.0001 to 0.8, all non-zero. Against the silent device, the
    // first non-zero sample sent marks where the ramp starts.
    for (int i = 0; i < 8000; ++i) ramp.samples.push_back(static_cast<float>(i + 1) / 10000.0f);

    m_capture = std::make_unique<ScriptedCapture>();
    m_capture->answer(clipboard_source("hello"));
    DriverParts parts;
    parts.streaming = m_streaming;
    // The driver builds its road from this factory with the scripted read. The answer is already
    // set, but the read blocks until release.
    parts.edit_road = [this] { return make_edit_road(m_streaming, m_capture->capture()); };
    parts.seed = 1;
    SessionLauncher launcher;
    launcher.run = session_runner(parts);
    StartRecordingArgs args;
    args.edit_mode = true;
    auto started = block(start_recording(m_app.app(), *m_state, args, launcher));
    ASSERT_TRUE(started) << started.error().display_text();
    // The start command returns the session id as a decimal string.
    const std::uint64_t id = std::stoull(*started);
    ASSERT_TRUE(m_capture->wait_entered());

    // Spoken while the selection is still being read (the microphone delivering
    // already): it all goes into the pre-roll.
    ASSERT_TRUE(eventually([&] { return sim.delivered_blocks() > 0; }));
    // Once the microphone is delivering, the ramp is played into it, retrying until play reports
    // 1.
    ASSERT_TRUE(eventually([&] { return sim.play("mic", platform::sim::SimSource::audio(ramp)) == 1; }));
    const auto ramp_from = sim.delivered_blocks();
    // Sixty more blocks are delivered while the read still blocks. The ramp goes into the
    // pre-roll, nothing is sent, and the state stays PreparingEdit.
    ASSERT_TRUE(eventually([&] { return sim.delivered_blocks() >= ramp_from + 60; }));
    EXPECT_TRUE(m_streaming->blocks().empty()) << "nothing is sent before the source is committed";
    EXPECT_TRUE(std::holds_alternative<PreparingEdit>(current_state()));
    m_capture->release();

    ASSERT_TRUE(eventually([&] { return !payloads(EDIT_SESSION_STARTED_EVENT).empty(); }));
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Listening>(current_state()); }));
    const auto live_from = sim.delivered_blocks();
    // After the commit, twenty more live blocks arrive before the stop, so the stream crosses the
    // seam from pre-roll to live audio.
    ASSERT_TRUE(eventually([&] { return sim.delivered_blocks() >= live_from + 20; }));
    auto stopped = block(stop_recording(m_app.app(), *m_state, std::nullopt));
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(eventually([&] {
        const auto calls = m_streaming->calls();
        return std::find(calls.begin(), calls.end(), "send remaining") != calls.end();
    }));
    // Reporting the final result for this id completes the session, so the state returns to Idle.
    block(notify_recording_done(m_app.app(), "stt_final", id));
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Idle>(current_state()); }));
    // The runtime's phase follows the recording state on its own task.
    EXPECT_TRUE(eventually([&] { return runtime::current_snapshot(m_state->runtime).phase == runtime::RuntimePhase::idle; }));

    std::vector<float> got;
    for (const auto& b : m_streaming->blocks()) got.insert(got.end(), b.begin(), b.end());
    // The sent stream is silence, then the ramp, then silence. Finding the first non-zero sample
    // and matching all 8000 ramp samples after it, followed only by zeros, shows each sample went
    // out once, in capture order, with nothing lost or repeated at the seam.
    const auto first = std::find_if(got.begin(), got.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, got.end());
    const auto at = static_cast<std::size_t>(first - got.begin());
    // Requiring samples beyond the ramp shows that live silence followed it, so the ramp did not
    // end at the last block sent.
    ASSERT_GT(got.size(), at + ramp.samples.size());
    for (std::size_t i = 0; i < ramp.samples.size(); ++i) {
        ASSERT_NEAR(got[at + i], ramp.samples[i], 1e-6) << "ramp sample " << i;
    }
    for (std::size_t i = at + ramp.samples.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << "sample " << i;
}

}  // namespace edit_road_cases
}  // namespace
}  // namespace vk::recording::session
