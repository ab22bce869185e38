/*
 * Drives the recording session driver through scripted doubles of its streaming steps, keyboard
 * microphone and edit road, on a test application with a simulated microphone and a manual clock
 * that every recording deadline reads. Most cases start a session the way the start command would:
 * start_direct marks the session as active, sets Ready or PreparingEdit, and spawns
 * run_recording_session on a two-thread runtime. Other cases build a SessionRun by hand and run
 * one step, such as the capture loop or the recognition wait, on a driven runtime. The doubles
 * record their calls in mutex-guarded logs that the cases read after the session ends. The
 * fixture's destructor releases held chunks, aborts the direct sessions and waits for the audio
 * workers before it shuts the runtime down.
 */
#include "recording/session/driver.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/time/manual_clock.hpp"
#include "recording/events.hpp"
#include "recording/session/commands.hpp"
#include "recording/session/completion.hpp"
#include "recording/session/edit_preroll.hpp"
#include "recording/session/state_machine.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::recording::session {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace driver_cases {

using namespace std::chrono_literals;
using error::ContextError;
using error::ReportableError;
using error::UserFacingErrorCode;
using SessionResult = Result<void, ContextError>;

// Upper bound for every polled wait below and for the double's condition-variable wait, so a
// session that never reaches the expected point fails its case instead of hanging the test run.
constexpr auto PATIENCE = 15s;

// Polls `pred` every 2 ms on the real steady clock, not the manual one, until it holds or PATIENCE
// has passed. The call after the loop gives the predicate one last chance, so a condition that
// turns true right at the limit still counts.
template <class P>
bool eventually(P pred) {
    const auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// ---------------------------------------------------------------- the streaming double

// Records every step the driver calls and answers as scripted: binding on a
// given attempt, staleness or a failure at a bind, the answer of the final audio.
class FakeStreaming final : public StreamingSteps {
public:
    // What the driver had left in the run's capture state when it handed over the final audio: the
    // pending fatal error, staleness and chunk count. Taking it at that moment lets a case check
    // the hand-over itself rather than the state after teardown.
    struct Final {
        std::optional<UserFacingErrorCode> pending_fatal;
        std::optional<std::string> pending_fatal_detail;
        bool stale = false;
        std::uint64_t chunk_count = 0;
    };

    // Script (set before the session runs).
    int bind_on_attempt = 0;  // 0: never binds
    // When set, every bind marks the session stale; the "session lost at a bind" case relies on
    // this to end the capture and expects staleness at the hand-over.
    bool stale_on_bind = false;
    // The answer of send_remaining_audio. False means no final audio went out, and the cases that
    // set it expect the fast path to Idle instead of a recognition wait.
    bool send_result = true;
    std::function<void(SessionRun&)> on_reconnect;

    // Always 5 s past the run's clock, so this deadline moves with the manual clock as the cases
    // advance it.
    time::Instant next_transport_bind_deadline(SessionRun& run) override { return run.clock().now() + 5s; }
    async::Task<bool> request_transport_reconnect_if_owned(SessionRun& run, std::string reason,
                                                           std::optional<OutgoingSender> observed) override {
        // The reason is recorded with " observed" appended when a sender was passed; the first
        // call of a whole session is expected to be "reconnect recording_session_start".
        record("reconnect " + reason + (observed ? " observed" : ""));
        if (on_reconnect) on_reconnect(run);
        co_return true;
    }
    // Never reports a change; it only counts calls, which lets a case see that a tick ran after
    // the session was bound without any further bind attempt.
    bool refresh_transport_binding(SessionRun&) override {
        std::lock_guard lock(m_mutex);
        ++m_refreshes;
        return false;
    }
    async::Task<void> handle_transport_bind(SessionRun& run) override {
        // The attempt number is taken under the lock because the test thread reads binds() while
        // the session runs. With bind_on_attempt = 3, attempts 1 and 2 leave the run unbound, and
        // attempt 3 and later publish the double's sender as bound and mark the stream active; 0
        // never binds.
        int attempt = 0;
        {
            std::lock_guard lock(m_mutex);
            attempt = ++m_binds;
        }
        // Set before the binding check, so one attempt can be both stale and bound.
        if (stale_on_bind) run.capture.session_stale = true;
        if (bind_on_attempt != 0 && attempt >= bind_on_attempt) {
            run.capture.bound_sender = m_out.first;
            run.capture.activated = true;
            run.capture.stream_started = run.streaming();
        }
        co_return;
    }
    // The cases expect "normal" after a stop or the maximum duration and "other" after a fatal
    // error, a closed audio channel or a stale session.
    async::Task<void> finish_binding_after_capture(SessionRun&, bool normal_end) override {
        record(normal_end ? "finish binding normal" : "finish binding other");
        co_return;
    }
    // Runs on the session's capture path, so blocking here stalls the consumer while the
    // microphone keeps producing and chunks pile up in the queue.
    void handle_captured_samples(SessionRun&, std::span<const float> samples) override {
        std::unique_lock lock(m_mutex);
        // While holds are on, the handler flags m_holding for wait_until_holding and then sleeps
        // until release_chunks clears m_hold; the samples of the held block are kept once it
        // resumes.
        if (m_hold) {
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_hold; });
            m_holding = false;
        }
        m_samples.insert(m_samples.end(), samples.begin(), samples.end());
        ++m_blocks;
    }
    // The snapshot is taken before release_source is called, so it reflects the capture state
    // exactly as the driver handed it over. The double then releases the source as the driver asks
    // and records the call.
    async::Task<bool> send_remaining_audio(SessionRun& run, std::function<void()> release_source) override {
        Final seen;
        if (run.capture.pending_fatal_error) {
            seen.pending_fatal = run.capture.pending_fatal_error->code();
            seen.pending_fatal_detail = run.capture.pending_fatal_error->technical_detail();
        }
        seen.stale = run.capture.session_stale;
        seen.chunk_count = run.capture.chunk_count;
        release_source();
        {
            std::lock_guard lock(m_mutex);
            m_final = seen;
            m_calls.push_back("send remaining");
        }
        co_return send_result;
    }
    // Records "cancel <id>" when a sender was bound and "cancel unbound" otherwise; the
    // recognition-wait cases compare this against the last call.
    void send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender, std::uint64_t session_id) override {
        record(bound_sender ? "cancel " + std::to_string(session_id) : "cancel unbound");
    }

    // Observations.
    void hold_chunks() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    // False after PATIENCE without the handler having blocked, which the whole-session case turns
    // into a failed assertion.
    bool wait_until_holding() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, PATIENCE, [&] { return m_holding; });
    }
    // Also called from the fixture's destructor, so a handler still blocked when a case fails can
    // return and the runtime can shut down.
    void release_chunks() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }
    int binds() {
        std::lock_guard lock(m_mutex);
        return m_binds;
    }
    int refreshes() {
        std::lock_guard lock(m_mutex);
        return m_refreshes;
    }
    std::size_t blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    std::vector<float> samples() {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::optional<Final> final_seen() {
        std::lock_guard lock(m_mutex);
        return m_final;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_holding = false;
    int m_binds = 0;
    int m_refreshes = 0;
    std::size_t m_blocks = 0;
    std::vector<float> m_samples;
    std::vector<std::string> m_calls;
    std::optional<Final> m_final;
    // The double's own outgoing channel. Its sender is what a bind publishes as bound_sender, and
    // both ends live as long as the double.
    std::pair<OutgoingSender, async::UnboundedReceiver<transport::protocol::WsOutMessage>> m_out =
        async::unbounded<transport::protocol::WsOutMessage>();
};

// ---------------------------------------------------------------- keyboard source doubles

struct SourceLog {
    // Shared by a keyboard double and every source it creates, so the order of detach, cleanup,
    // keepalive and drop can still be checked after the source itself has been destroyed.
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

// A keyboard Wi-Fi input whose Stop was already confirmed, so pausing only detaches.
class FakeWifi final : public KeyboardWifi {
public:
    FakeWifi(std::shared_ptr<SourceLog> log, std::uint64_t id) : m_log(std::move(log)), m_id(id) {}
    // Logging the destruction lets the cases check that the driver released the source, and that
    // the release came after the other source calls.
    ~FakeWifi() override { m_log->add("dropped"); }
    std::uint64_t session_id() const override { return m_id; }
    void detach(std::string_view reason) override { m_log->add("detach " + std::string(reason)); }
    async::Task<Result<void, error::AppError>> send_control(KeyboardControlAction, time::Duration) override {
        co_return Result<void, error::AppError>{};
    }
    // Never asks for a Stop control, so pausing this source leaves only the detach and the cleanup
    // steps that the log records.
    bool should_send_stop_control() override { return false; }
    void mark_stop_control_confirmed() override {}
    // The reason is logged with the call; the commit cases expect reasons such as
    // session_aborted_before_source_commit or app_state_unavailable_before_commit here.
    void spawn_stop_cleanup(std::string_view reason) override { m_log->add("stop cleanup " + std::string(reason)); }
    void spawn_keepalive() override { m_log->add("keepalive"); }
    async::Task<void> end_keepalive() override {
        m_log->add("keepalive ended");
        co_return;
    }

private:
    std::shared_ptr<SourceLog> m_log;
    std::uint64_t m_id;
};

// A keyboard Bluetooth recording whose completion is scripted.
class FakeBluetooth final : public KeyboardBluetooth {
public:
    FakeBluetooth(std::shared_ptr<SourceLog> log, std::uint64_t id, Result<std::vector<float>, std::string> completion)
        : m_log(std::move(log)), m_id(id), m_completion(std::move(completion)) {}
    ~FakeBluetooth() override { m_log->add("dropped"); }
    std::uint64_t session_id() const override { return m_id; }
    // Logs which request the driver made and always accepts it: "finish" on a normal finalise,
    // "abort" on a discard.
    bool request_if_continuing(BluetoothRecordingRequest next) override {
        m_log->add(next == BluetoothRecordingRequest::finish ? "finish" : "abort");
        return true;
    }
    // Returns the scripted completion. A failure here makes the source's pause fail, which the
    // "pause fails" cases expect as the pending failure detail.
    async::Task<Result<std::vector<float>, std::string>> completion() override { co_return m_completion; }

private:
    std::shared_ptr<SourceLog> m_log;
    std::uint64_t m_id;
    Result<std::vector<float>, std::string> m_completion;
};

// The keyboard attempt of a "wifi" or "bluetooth" preference: runs the test's
// step at the moment the source is ready (signals sent then are taken at the
// commit), then hands over the scripted source with the chunks queued on it.
class FakeKeyboard final : public KeyboardSourceStarter {
public:
    // Runs inside start before the chunk queue exists. Control signals sent here are already
    // queued when the driver commits the microphone, so a stop or an abort here lands during the
    // source selection.
    std::function<void()> on_ready;
    std::vector<audio::AudioChunk> queued;
    bool keep_queue_open = true;
    std::optional<Result<std::vector<float>, std::string>> bluetooth_completion;  // none: Wi-Fi
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    time::Clock* clock = nullptr;

    async::Task<KeyboardPreferenceAttempt> start(KeyboardStart start) override {
        const std::uint64_t session_id = start.session_id;
        if (on_ready) on_ready();
        // try_send results are dropped, so chunks beyond KEYBOARD_CHUNK_QUEUE_CAPACITY would be
        // lost silently; the cases queue at most four.
        auto [tx, rx] = async::bounded<audio::AudioChunk>(audio::KEYBOARD_CHUNK_QUEUE_CAPACITY);
        for (const auto& chunk : queued) (void)tx.try_send(chunk);
        // A kept sender keeps the queue open after the queued chunks are read. When it is not
        // kept, tx is destroyed as the coroutine ends and the driver sees the channel close once
        // the queue is drained, which is the "closed audio channel" case.
        if (keep_queue_open) {
            std::lock_guard lock(m_mutex);
            m_senders.push_back(std::move(tx));
        }
        // With a scripted completion the source is a Bluetooth recording; without one it is a
        // Wi-Fi input. The log is shared either way.
        RecordingAudioInput::Source source =
            bluetooth_completion
                ? RecordingAudioInput::Source(std::make_unique<FakeBluetooth>(log, session_id, *bluetooth_completion))
                : RecordingAudioInput::Source(std::make_unique<FakeWifi>(log, session_id));
        co_return AttemptReady{
            PreparedAudioCapture{RecordingAudioInput(std::move(source), *clock), std::move(rx), audio::CHUNK_SAMPLE_RATE}};
    }
    // Drops every kept sender so each queue closes. The cases call this after a session so no open
    // queue carries over into the next case.
    void close_queues() {
        std::lock_guard lock(m_mutex);
        m_senders.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<audio::ChunkSender> m_senders;
};

// CHUNK_SAMPLES samples of one value. The cases count on 512 per chunk, for example three chunks
// giving 1536 samples.
audio::AudioChunk chunk_of(float value) {
    std::vector<float> samples(audio::CHUNK_SAMPLES, value);
    return audio::AudioChunk(samples);
}

// ---------------------------------------------------------------- the edit road double

class FakeEditRoad final : public EditRoad {
public:
    // Shared between the fixture and every road the factory builds. `admitted` gathers the live
    // samples in order, and `replay_deadline` holds the deadline passed to the replay.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::vector<float> admitted;
        std::optional<time::Instant> replay_deadline;
        void add(std::string call) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
    };
    explicit FakeEditRoad(std::shared_ptr<Log> log) : m_log(std::move(log)) {}

    // The cancellation is kept so cancel_edit_source can trip it; the edit case then checks
    // is_cancelled on its own copy.
    void spawn_prepare_edit_source(const async::Executor&, async::BlockingPool*, time::Clock&, std::uint64_t session_id,
                                   std::shared_ptr<selection::EditPreparationCancellation> cancellation) override {
        m_cancellation = std::move(cancellation);
        m_log->add("spawn " + std::to_string(session_id));
    }
    void cancel_edit_source(SessionRun&) override {
        // Dereferences the cancellation stored by spawn_prepare_edit_source, so that call has to
        // come first, as the expected log "spawn", "cancel" shows.
        m_cancellation->cancel();
        m_log->add("cancel");
    }
    // Commits as an edit session would: the snapshot with the selection, Listening, the channels published.
    async::Task<EditCommitOutcome> wait_for_edit_commit(SessionRun& run, SourceSelected selected) override {
        m_log->add("wait");
        run.snapshot = build_ws_config_snapshot(run.session_id, run.processing, run.dictionary, "draft", "draft",
                                                std::nullopt, run.streaming(), false,
                                                transport::protocol::SessionMode::edit, true);
        (void)set_recording_state_with_session(run.state, *run.app, Listening{}, run.session_id);
        // The publish succeeds only when the active record is this run's session; otherwise the
        // slots stay as they were.
        auto active = run.state.recording->speech_session.lock_ignoring_poison()->session_id;
        (void)publish_session_channels_if_owned(*run.state.recording, active, run.session_id, *run.channels.done_tx,
                                                *run.channels.fatal_tx);
        // The run's own fatal sender is dropped after publishing, as the channel test also does,
        // so fatal errors reach the session only through the published slot.
        run.channels.fatal_tx.reset();
        // Hands the selected capture's input and chunk queue back to the driver, which then
        // replays the pre-roll and captures from that queue.
        co_return EditCommitted{std::move(selected.capture.input), std::move(selected.capture.chunks), false};
    }
    // Records the deadline so the edit case can check it equals the session start plus the maximum
    // duration. ReplayToCapture lets the driver go on into the capture loop.
    async::Task<ReplayOutcome> replay_preroll(SessionRun&, RecordingAudioInput&, audio::ChunkReceiver&,
                                              time::Instant deadline) override {
        {
            std::lock_guard lock(m_log->mutex);
            m_log->replay_deadline = deadline;
        }
        m_log->add("replay");
        co_return ReplayToCapture{};
    }
    // Admits every chunk and keeps its samples. The edit case waits until two chunks (2 × 512
    // samples) have arrived here before it sends the stop.
    async::Task<EditChunkAdmission> commit_edit_audio_chunk_if_owned(SessionRun&, audio::AudioChunk chunk) override {
        std::lock_guard lock(m_log->mutex);
        m_log->admitted.insert(m_log->admitted.end(), chunk.begin(), chunk.end());
        m_log->calls.push_back("chunk");
        co_return EditChunkAdmission::admitted;
    }
    // Logs the sample count, so the three-sample Bluetooth completion shows up as "tail 3".
    async::Task<EditChunkAdmission> admit_edit_tail(SessionRun&, std::vector<float> samples) override {
        m_log->add("tail " + std::to_string(samples.size()));
        co_return EditChunkAdmission::admitted;
    }
    bool producer_finalized() const override { return false; }

private:
    std::shared_ptr<Log> m_log;
    std::shared_ptr<selection::EditPreparationCancellation> m_cancellation;
};

// ---------------------------------------------------------------- the fixture

// The application with its state (optionally not managed by the shell), a
// page on "main" and one on "waveform", a simulated microphone, the manual
// clock for every deadline of the recording machinery.
class DriverTest : public ::testing::Test {
public:
    // The runtime has two threads, so the session can keep running while test code blocks in
    // block() or wait().
    DriverTest() {
        auto rt = async::Runtime::create({.name = "driver-test", .threads = 2});
        if (!rt) throw std::runtime_error(rt.error().text);
        m_runtime = std::move(*rt);
        // A fixed wall time makes the published timestamps exact: 182 s later the Draining payload
        // carries started_at 1700000182.
        m_clock.set_wall(time::from_unix_ms(1'700'000'000'000));
        // The recording machinery reads its deadlines through this pointer, so every later advance
        // of m_clock moves them.
        m_state->recording->clock.store(&m_clock);
        auto& sim = m_app.world().audio_devices_sim();
        sim.set_authorization(platform::MicrophoneAuthorization::authorized);
        // A steady tone is the default input; cases that need exact samples replace it through
        // play().
        play(platform::sim::SimSource::tone(440));
        m_keyboard->clock = &m_clock;
        m_parts.streaming = m_streaming;
        m_parts.keyboard = m_keyboard;
        m_parts.edit_road = [log = m_edit_log] { return std::make_unique<FakeEditRoad>(log); };
        // A fixed seed makes the capture loop's random first source the same in every run.
        m_parts.seed = 1;
    }
    // The order matters. Held chunks are released first so a blocked handler can return. Then the
    // direct sessions are aborted and the workers cancelled, and the destructor waits, bounded by
    // PATIENCE, until none is live. The finished workers are reaped before the runtime shuts down
    // and the IPC clients go.
    ~DriverTest() override {
        m_streaming->release_chunks();
        for (auto& handle : m_direct) handle.abort();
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
        m_overlay.reset();
    }

    // Without this the application holds no AppState; one case skips it on purpose to see the
    // source given back before the commit.
    void manage_state() {
        if (!m_app.app().manage(m_state)) throw std::runtime_error("state not managed");
    }
    // Replaces the device list with one default 16 kHz device "mic" playing `source`.
    void play(platform::sim::SimSource source) {
        platform::sim::SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = 16000;
        mic.source = std::move(source);
        m_app.world().audio_devices_sim().set_devices({mic});
    }
    // The cases use "computer", "wifi" and "bluetooth". "Computer" is rejected as an unknown
    // preference, so the match is case sensitive.
    void prefer(std::string source) {
        (void)m_state->user_settings.with_lock(&state::UserSettings::keyboard,
                                               [&](config::AiKeyboardConfig& k) { k.microphone_source = source; });
    }
    // Fails only when the task itself did not complete; a task's own error Result is returned to
    // the caller unchanged.
    template <class T>
    T block(async::Task<T> task) {
        auto r = m_runtime->block_on(std::move(task));
        if (!r) throw std::runtime_error("task failed");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    // A session the start command would have begun: the record active for
    // it and the state Ready (or PreparingEdit), then the driver on the runtime.
    struct Direct {
        // Shared with the session inputs, so the cancelled flag is already set when the driver
        // starts.
        std::shared_ptr<std::atomic<bool>> cancelled;
        // Index of the session's join handle in m_direct.
        std::size_t handle = 0;
    };
    // A voice session with a 180 s maximum.
    static SessionOptions voice_options() {
        SessionOptions options;
        options.max_recording_duration_secs = 180;
        return options;
    }
    Direct start_direct(std::uint64_t id, SessionOptions options = voice_options(),
                        SessionBootstrap bootstrap = ResolvedContext{},
                        bool cancelled = false) {
        (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                           [&](WsSessionState& r) { r.begin_session(id, FinalActionPermit::not_seen); });
        (void)m_state->recording.with_lock(&RecordingControl::state, [&](RecordingState& s) {
            // A PendingEdit bootstrap starts in PreparingEdit, as an edit session would; any other
            // bootstrap starts in Ready.
            s = std::holds_alternative<PendingEdit>(bootstrap) ? RecordingState(PreparingEdit{}) : RecordingState(Ready{});
        });
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        auto flag = std::make_shared<std::atomic<bool>>(cancelled);
        SessionInputs inputs{&m_app.app(), *m_state, id, std::move(rx), flag, std::move(bootstrap), {}, {}, options};
        // Replaces any earlier sender, so the previous session's control channel loses its only
        // sender at this point.
        m_signals = std::move(tx);
        m_direct.push_back(m_runtime->spawn(run_recording_session(m_parts, std::move(inputs))));
        return Direct{flag, m_direct.size() - 1};
    }
    SessionResult finish_direct(const Direct& d) {
        // Blocks the test thread until the session task ends; the session's own Result is returned
        // even when it holds an error.
        auto out = m_direct[d.handle].wait();
        if (!out) throw std::runtime_error("driver task failed");
        return std::move(*out);
    }

    std::vector<std::string> payloads(std::string_view name) {
        // Pumps the main page first so events emitted since the last call are delivered before
        // they are read.
        m_main->pump();
        std::vector<std::string> out;
        for (const auto& e : m_main->events(name)) out.push_back(e.payload);
        return out;
    }
    bool wait_payload(std::string_view name, const std::string& payload) {
        return eventually([&] {
            const auto all = payloads(name);
            return std::find(all.begin(), all.end(), payload) != all.end();
        });
    }
    // The speech-ended payload of a session, for example {"session_id":7} for session 7.
    static std::string ended(std::uint64_t id) { return R"({"session_id":)" + std::to_string(id) + "}"; }
    RecordingState current_state() {
        return m_state->recording.with_lock_ignoring_poison(&RecordingControl::state, [](RecordingState& s) { return s; });
    }
    template <class T>
    std::optional<std::uint64_t> slot_owner(SessionSlot<T>& slot) {
        // Empty slot: no owner. Otherwise the session id stored with the slot's sender.
        auto guard = slot.lock_ignoring_poison();
        if (!*guard) return std::nullopt;
        return (*guard)->first;
    }

    // Declared first, so it is destroyed last, after the runtime and state that read it.
    time::ManualClock m_clock;
    shell::testing::TestApp m_app;
    std::shared_ptr<state::AppState> m_state =
        std::make_shared<state::AppState>(state::AppState::create(settings::testing::test_sources()));
    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<shell::testing::IpcClient> m_main = std::make_unique<shell::testing::IpcClient>(m_app.app(), "main");
    std::unique_ptr<shell::testing::IpcClient> m_overlay =
        std::make_unique<shell::testing::IpcClient>(m_app.app(), "waveform");
    std::shared_ptr<FakeStreaming> m_streaming = std::make_shared<FakeStreaming>();
    std::shared_ptr<FakeKeyboard> m_keyboard = std::make_shared<FakeKeyboard>();
    std::shared_ptr<FakeEditRoad::Log> m_edit_log = std::make_shared<FakeEditRoad::Log>();
    DriverParts m_parts;
    // The only sender of the direct session's control channel.
    std::optional<async::BroadcastSender<SessionControlSignal>> m_signals;
    // Join handles of the direct sessions, indexed by Direct::handle and aborted by the
    // destructor.
    std::vector<async::JoinHandle<SessionResult>> m_direct;
};


// ---------------------------------------------------------------- a whole session

TEST_F(DriverTest, AVoiceSessionHandsOnEverySampleInOrderBindsOnTheTickAndEndsAfterTheResult) {
    manage_state();
    prefer("computer");
    platform::sim::PcmAudio ramp{16000, 1, {}};
    // 8000 distinct, nonzero, rising samples (0.0001 to 0.8), so both their order and their
    // position among the captured samples can be checked.
    for (int i = 0; i < 8000; ++i) ramp.samples.push_back(static_cast<float>(i + 1) / 10000.0f);
    // Silence before and after the ramp: the first nonzero sample marks where the ramp begins, and
    // everything after it must be zero.
    play(platform::sim::SimSource::silence());
    // Attempts 1 and 2 fail and attempt 3 binds, so three ticks are needed before the session is
    // bound.
    m_streaming->bind_on_attempt = 3;
    log::ScopedCapture capture(log::Level::info);
    SessionLauncher launcher;
    launcher.run = session_runner(m_parts);
    auto started = block(start_recording(m_app.app(), *m_state, StartRecordingArgs{}, launcher));
    ASSERT_TRUE(started) << started.error().display_text();
    const std::uint64_t id = std::stoull(*started);

    // Waiting for Listening before playing the ramp makes sure its first sample falls inside the
    // capture.
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Listening>(current_state()); }));
    auto& sim = m_app.world().audio_devices_sim();
    ASSERT_EQ(sim.play("mic", platform::sim::SimSource::audio(ramp)), 1u);
    // The delivered-block count when the ramp starts, the reference for the waits below.
    const auto ramp_from = sim.delivered_blocks();
    // Trace of the tick: the first bind attempt comes at once, and each further 100 ms on the
    // manual clock brings one more, up to the third, which binds. The 100 ms after that only
    // refreshes.
    ASSERT_TRUE(eventually([&] { return m_streaming->binds() == 1; })) << "the first tick comes at once";
    EXPECT_EQ(m_streaming->calls().front(), "reconnect recording_session_start");
    m_clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return m_streaming->binds() == 2; }));
    m_clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return m_streaming->binds() == 3; }));
    const int refreshed = m_streaming->refreshes();
    m_clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return m_streaming->refreshes() > refreshed; }));
    EXPECT_EQ(m_streaming->binds(), 3) << "a bound session makes no more attempts";

    // The whole ramp has been played; chunks queue up behind a slow consumer, then the stop.
    ASSERT_TRUE(eventually([&] { return sim.delivered_blocks() >= ramp_from + 80; }));
    // Blocks the consumer inside the sample handler; the wait makes sure the block has begun
    // before the test counts the blocks that queue up behind it.
    m_streaming->hold_chunks();
    ASSERT_TRUE(m_streaming->wait_until_holding());
    const auto held_at = sim.delivered_blocks();
    ASSERT_TRUE(eventually([&] { return sim.delivered_blocks() >= held_at + 160; }));
    // The stop is sent while the consumer is still blocked, so chunks are still queued when the
    // capture ends and the drain has real work to do.
    auto stopped = block(stop_recording(m_app.app(), *m_state, std::nullopt));
    ASSERT_TRUE(stopped);
    m_streaming->release_chunks();

    // Waits for the log line the driver writes on entering its drain, then checks the manual-stop
    // message and that the drain did not report zero chunks.
    ASSERT_TRUE(eventually([&] { return capture.sink().contains("⏰ Draining 超时设置: 15s"); }));
    EXPECT_TRUE(capture.sink().contains("🛑 用户手动停止 - 完成采音 pipeline 后再退出"));
    EXPECT_FALSE(capture.sink().contains("🔄 从通道中清空了 0 个剩余音频块")) << "chunks were still queued at the stop";
    EXPECT_TRUE(std::holds_alternative<Draining>(current_state()));
    EXPECT_TRUE(payloads(std::string(SPEECH_ENDED_EVENT)).empty()) << "the wait is still on";
    // The result arrives without the manual clock moving, which is why the expected wait in the
    // log is 0ns.
    block(notify_recording_done(m_app.app(), "stt_final", id));
    ASSERT_TRUE(wait_payload(SPEECH_ENDED_EVENT, ended(id)));
    EXPECT_TRUE(capture.sink().contains("✅ 收到识别完成信号，实际等待 0ns"));
    EXPECT_TRUE(payloads(std::string(STT_ERROR_EVENT)).empty());
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Idle>(current_state()); }));

    const auto calls = m_streaming->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "finish binding normal"), calls.end());
    const std::vector<std::string> states = payloads(std::string(RECORDING_STATE_CHANGED_EVENT));
    std::vector<std::string> types;
    // Cuts each payload at its first comma, turning {"type":"Ready",... into {"type":"Ready" so
    // only the state types are compared.
    for (const auto& p : states) types.push_back(p.substr(0, p.find(',')));
    const std::vector<std::string> expected_prefix = {R"({"type":"Ready")", R"({"type":"Listening")",
                                                      R"({"type":"Draining")"};
    ASSERT_GE(types.size(), 3u);
    // Only the first three states are fixed; later changes such as the return to Idle are not
    // compared here.
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3), expected_prefix);

    // Every sample once, in capture order: the ramp, then the silence after it.
    const std::vector<float> got = m_streaming->samples();
    // The first nonzero sample is the ramp's first sample, because only silence came before it.
    const auto first = std::find_if(got.begin(), got.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, got.end());
    const auto at = static_cast<std::size_t>(first - got.begin());
    ASSERT_GT(got.size(), at + ramp.samples.size());
    for (std::size_t i = 0; i < ramp.samples.size(); ++i) {
        ASSERT_NEAR(got[at + i], ramp.samples[i], 1e-6) << "ramp sample " << i;
    }
    for (std::size_t i = at + ramp.samples.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << "sample " << i;
}

// ---------------------------------------------------------------- the commit

TEST_F(DriverTest, AStopDuringTheSelectionCommitsAndFinishesWithoutACaptureLoop) {
    manage_state();
    prefer("wifi");
    // Three chunks of 0.25 wait on the source. The stop sent when the source is ready is taken at
    // the commit, so the driver goes from the selection straight into Draining with reason
    // finish_during_source_selection.
    m_keyboard->queued = {chunk_of(0.25f), chunk_of(0.25f), chunk_of(0.25f)};
    m_keyboard->on_ready = [&] { (void)m_signals->send(SessionControlSignal::stop); };
    // No final audio is reported, so the session returns to Idle at once instead of waiting for a
    // result.
    m_streaming->send_result = false;
    log::ScopedCapture capture(log::Level::info);
    const auto run = start_direct(7);
    const auto result = finish_direct(run);
    ASSERT_TRUE(result) << result.error().chain_text();

    EXPECT_TRUE(capture.sink().contains("⏳ 进入 Draining: reason=finish_during_source_selection session=7"));
    // One bind at the commit and one refresh. A second refresh would mean a capture tick had run.
    EXPECT_EQ(m_streaming->binds(), 1);
    EXPECT_EQ(m_streaming->refreshes(), 1) << "no tick ran";
    // All 1536 queued samples are handed on by the drain even without a capture loop.
    EXPECT_EQ(m_streaming->samples(), std::vector<float>(3 * audio::CHUNK_SAMPLES, 0.25f));
    EXPECT_TRUE(capture.sink().contains("🔄 从通道中清空了 3 个剩余音频块 (1536 样本)"));
    const auto calls = m_streaming->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "finish binding normal"), calls.end());
    // No final audio: Idle at once, then the end.
    EXPECT_TRUE(capture.sink().contains("⚡ 已立即设置 Idle 状态（无语音活动快速路径）"));
    EXPECT_TRUE(std::holds_alternative<Idle>(current_state()));
    EXPECT_EQ(payloads(std::string(SPEECH_ENDED_EVENT)), std::vector<std::string>{ended(7)});
    EXPECT_EQ(slot_owner(m_state->recording->done), std::nullopt);
    EXPECT_EQ(slot_owner(m_state->recording->fatal_error), std::nullopt);
    // The source was paused and dropped without a keepalive ever being spawned.
    EXPECT_EQ(m_keyboard->log->all(), (std::vector<std::string>{"keepalive ended", "detach recording_pause", "dropped"}))
        << "no keepalive after a finishing commit";
}

TEST_F(DriverTest, TheCommitGivesUpOrFailsAsItsInputsSay) {
    // An empty `error` means the session must succeed, and `speech_ended` says whether the
    // session-ended event is emitted. `cleanup` clears poison after the run so the next case sees
    // healthy locks.
    struct Case {
        std::string name;
        std::string preference;
        bool cancelled = false;
        std::function<void(DriverTest&)> on_ready;
        std::string error;  // empty: success
        bool speech_ended = true;
        std::vector<std::string> source_log;
        std::function<void(DriverTest&)> cleanup;
    };
    // The Wi-Fi source's log when the driver gives it back with the abort reason: detach, stop
    // cleanup, then the drop.
    const std::vector<std::string> aborted = {"detach session_aborted_before_source_commit",
                                              "stop cleanup session_aborted_before_source_commit", "dropped"};
    const std::vector<Case> cases = {
        {"stop and abort queued: abort wins", "wifi", false,
         [](DriverTest& t) {
             (void)t.m_signals->send(SessionControlSignal::stop);
             (void)t.m_signals->send(SessionControlSignal::abort);
         },
         "", true, aborted, {}},
        {"signal channel closed", "wifi", false, [](DriverTest& t) { t.m_signals.reset(); }, "", true, aborted, {}},
        {"record taken over", "wifi", false,
         [](DriverTest& t) {
             (void)t.m_state->recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
                 r.begin_session(99, FinalActionPermit::not_seen);
             });
         },
         "", true, aborted, {}},
        {"poisoned record", "wifi", false,
         [](DriverTest& t) { sync::testing::poison(t.m_state->recording->speech_session); },
         "mutex poisoned: poisoned lock: another task failed inside", false, {"dropped"},
         [](DriverTest& t) { t.m_state->recording->speech_session.clear_poison(); }},
        {"poisoned state", "wifi", false, [](DriverTest& t) { sync::testing::poison(t.m_state->recording->state); },
         "mutex poisoned: poisoned lock: another task failed inside", false, {"dropped"},
         [](DriverTest& t) { t.m_state->recording->state.clear_poison(); }},
        {"unknown preference", "Computer", false, {}, "未知麦克风来源偏好 'Computer'，本次录音未启动", true, {}, {}},
        {"cancelled before the selection", "wifi", true, {}, "", true, {}, {}},
    };
    manage_state();
    // Each case gets the next id, 21 and up, so events and log lines of one case cannot match
    // another's.
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        m_main->clear_events();
        m_keyboard->log = std::make_shared<SourceLog>();
        // The lambda captures the loop's case by reference; it runs only while that case's session
        // is on, so the reference is still valid.
        m_keyboard->on_ready = c.on_ready ? std::function<void()>([&] { c.on_ready(*this); }) : std::function<void()>{};
        prefer(c.preference);
        log::ScopedCapture capture(log::Level::info);
        // The cancelled flag is set before the driver starts, which the last case uses to end the
        // session before any microphone is chosen.
        const auto run = start_direct(id, voice_options(), ResolvedContext{}, c.cancelled);
        const auto result = finish_direct(run);
        // Runs before the checks, so a failed assertion below still leaves the locks unpoisoned
        // for the next case.
        if (c.cleanup) c.cleanup(*this);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().chain_text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().chain_text(), c.error);
        }
        EXPECT_EQ(payloads(std::string(SPEECH_ENDED_EVENT)).size(), c.speech_ended ? 1u : 0u);
        EXPECT_EQ(m_keyboard->log->all(), c.source_log);
        EXPECT_FALSE(std::holds_alternative<Listening>(current_state()));
        EXPECT_EQ(slot_owner(m_state->recording->done), std::nullopt) << "nothing was published";
        // A session cancelled up front must log that it ended before its microphone was ready, and
        // must never register an audio worker.
        if (c.cancelled) {
            EXPECT_TRUE(capture.sink().contains("⚡ 录音会话在麦克风就绪前已作废 session=" + std::to_string(id)));
            EXPECT_FALSE(capture.sink().contains("Audio worker registered: session=" + std::to_string(id)))
                << "no microphone opened";
        }
    }
}

TEST_F(DriverTest, WithoutTheApplicationStateTheSourceIsGivenBackBeforeTheCommit) {
    // The state is not managed here, so the driver finds no application state when it is about to
    // commit.
    prefer("wifi");  // the state is not managed by the shell
    const auto run = start_direct(4);
    const auto result = finish_direct(run);
    ASSERT_FALSE(result);
    // The error surfaces as the session's result; the source is given back with the reason
    // app_state_unavailable_before_commit, the session-ended event still goes out, and the state
    // stays Ready.
    EXPECT_EQ(result.error().chain_text(), "App 状态未就绪，无法发布录音就绪状态");
    EXPECT_EQ(m_keyboard->log->all(),
              (std::vector<std::string>{"detach app_state_unavailable_before_commit",
                                        "stop cleanup app_state_unavailable_before_commit", "dropped"}));
    EXPECT_EQ(payloads(std::string(SPEECH_ENDED_EVENT)), std::vector<std::string>{ended(4)});
    EXPECT_TRUE(std::holds_alternative<Ready>(current_state()));
}

// ---------------------------------------------------------------- how capture ends

TEST_F(DriverTest, CaptureEndsOnAFatalErrorAClosedChannelStalenessOrAFailedPause) {
    // `finish_call` is how the capture is expected to have ended, `pending_detail` the failure the
    // final audio hand-over must see, and `stale` the staleness at that moment.
    struct Case {
        std::string name;
        bool keep_queue_open = true;
        bool stale_on_bind = false;
        std::optional<Result<std::vector<float>, std::string>> bluetooth;
        bool send_fatal = false;
        bool send_stop = false;
        std::string finish_call;
        std::optional<std::string> pending_detail;
        bool stale = false;
    };
    const std::vector<Case> cases = {
        {"fatal connection error", true, false, std::nullopt, true, false, "finish binding other", "gone", false},
        {"closed audio channel", false, false, std::nullopt, false, false, "finish binding other", std::nullopt, false},
        {"session lost at a bind", true, true, std::nullopt, false, false, "finish binding other", std::nullopt, true},
        {"pause fails", true, false, fail(std::string("BLE recording worker stopped")), false, true,
         "finish binding normal", "录音音源收尾失败: BLE recording worker stopped", false},
        {"pause fails after a fatal error", true, false, fail(std::string("BLE recording worker stopped")), true,
         false, "finish binding other", "gone", false},
    };
    manage_state();
    std::uint64_t id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // A fresh double for each case, because its counters and call log would otherwise carry
        // over.
        m_streaming = std::make_shared<FakeStreaming>();
        m_streaming->stale_on_bind = c.stale_on_bind;
        // No final audio is reported, so every case ends without a recognition wait.
        m_streaming->send_result = false;
        m_parts.streaming = m_streaming;
        m_keyboard->queued = {chunk_of(0.5f), chunk_of(0.5f), chunk_of(0.5f), chunk_of(0.5f)};
        m_keyboard->keep_queue_open = c.keep_queue_open;
        m_keyboard->bluetooth_completion = c.bluetooth;
        prefer(c.bluetooth ? "bluetooth" : "wifi");
        log::ScopedCapture capture(log::Level::info);
        const auto run = start_direct(id);
        if (c.send_fatal || c.send_stop) {
            // Waits until all four chunks have been handled, so the capture loop is running when
            // the fatal error or the stop arrives. The other cases end on their own.
            ASSERT_TRUE(eventually([&] { return m_streaming->blocks() == 4; }));
        }
        if (c.send_fatal) {
            // The fatal slot must already have been published for this session, so sending through
            // it reaches the running capture loop.
            auto slot = m_state->recording->fatal_error.lock_ignoring_poison();
            ASSERT_TRUE(*slot);
            EXPECT_EQ((*slot)->first, id);
            ASSERT_TRUE((*slot)->second.send(ReportableError(UserFacingErrorCode::service_timeout, "gone")));
        }
        if (c.send_stop) (void)m_signals->send(SessionControlSignal::stop);
        const auto result = finish_direct(run);
        // Closes the queue kept open by the keyboard double only after the session ended, so the
        // open cases never see a closed channel.
        m_keyboard->close_queues();
        EXPECT_TRUE(result) << result.error().chain_text();
        const auto final_seen = m_streaming->final_seen();
        ASSERT_TRUE(final_seen);
        EXPECT_EQ(final_seen->pending_fatal_detail, c.pending_detail);
        EXPECT_EQ(final_seen->stale, c.stale);
        const auto calls = m_streaming->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.finish_call), calls.end());
        // In every case the four chunks captured so far are handed on, however the capture ended.
        EXPECT_EQ(m_streaming->samples().size(), 4 * audio::CHUNK_SAMPLES) << "the audio so far is handed on";
        EXPECT_EQ(capture.sink().contains("Audio channel closed"), !c.keep_queue_open);
        EXPECT_EQ(capture.sink().contains("❌ 录音音源收尾失败: BLE recording worker stopped"), c.bluetooth.has_value());
        EXPECT_EQ(payloads(std::string(SPEECH_ENDED_EVENT)).back(), ended(id));
    }
}

// Runs the capture loop alone on a driven runtime: 100 chunks and then a stop
// already queued, the round starts drawn from `seed`.
struct LoopRun {
    CaptureEnd end;
    std::uint64_t chunks;
};

TEST_F(DriverTest, AFloodOfChunksCannotStarveTheStop) {
    // Only warnings are captured, which keeps a thousand loop runs from filling the log.
    log::ScopedCapture quiet(log::Level::warn);
    // A driven runtime runs the loop on the test thread, so each seed replays the same order of
    // rounds.
    auto driven = async::Runtime::driven("capture-loop-test");
    std::uint64_t total = 0;
    std::uint64_t most = 0;
    constexpr int RUNS = 1000;
    for (int seed = 0; seed < RUNS; ++seed) {
        auto [tx, rx] = async::bounded<audio::AudioChunk>(audio::COMPUTER_CHUNK_QUEUE_CAPACITY);
        // A hundred chunks are ready before the loop starts and a stop is already queued behind
        // them, so only the choice of source in each round decides how many chunks are taken
        // first.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.try_send(chunk_of(0.1f)));
        auto [signal_tx, signal_rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        ASSERT_TRUE(signal_tx.send(SessionControlSignal::stop));
        auto streaming = std::make_shared<FakeStreaming>();
        // The channels are not tied to any recording control, so nothing outside this run is
        // published.
        SessionRun run{.app = &m_app.app(),
                       .state = *m_state,
                       .session_id = 5,
                       .options = {},
                       .processing = {},
                       .dictionary = {},
                       .control = std::move(signal_rx),
                       .cancelled = std::make_shared<std::atomic<bool>>(false),
                       .channels = setup_session_channels(nullptr),
                       .capture = CaptureLoopState::initial(false, m_clock.now() + 5s),
                       .snapshot = std::nullopt,
                       .started_at = m_clock.now(),
                       .executor = driven->executor(),
                       .random = std::minstd_rand(static_cast<std::uint32_t>(seed))};
        // The deadline is 180 s away on a clock that does not move, so only the stop can end the
        // loop.
        auto end = driven->block_on(run_capture_loop(run, *streaming, nullptr, rx, m_clock.now() + 180s));
        ASSERT_TRUE(end);
        ASSERT_EQ(*end, CaptureEnd::stop);
        // chunk_count is the number of chunks taken before the stop won its round.
        total += run.capture.chunk_count;
        most = std::max(most, run.capture.chunk_count);
    }
    const double mean = static_cast<double>(total) / RUNS;
    // The stop must be taken within a few rounds on average and never after every chunk has been
    // read.
    EXPECT_GT(mean, 3.0);
    EXPECT_LT(mean, 5.0);
    EXPECT_LT(most, 100u);
}

TEST_F(DriverTest, AZeroMaximumEndsTheCaptureAtOnceIntoDraining) {
    // No driver runs here, so the record for session 6 and the Listening state are set by hand, as
    // a commit would leave them.
    manage_state();
    (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                       [](WsSessionState& r) { r.begin_session(6, FinalActionPermit::not_seen); });
    (void)m_state->recording.with_lock(&RecordingControl::state, [](RecordingState& s) { s = Listening{}; });
    log::ScopedCapture capture(log::Level::info);
    auto driven = async::Runtime::driven("capture-loop-test");
    // An empty queue whose sender stays alive: no chunk is ready and the channel never closes.
    auto [tx, rx] = async::bounded<audio::AudioChunk>(4);
    auto [signal_tx, signal_rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
    SessionRun run{.app = &m_app.app(),
                   .state = *m_state,
                   .session_id = 6,
                   .options = {},
                   .processing = {},
                   .dictionary = {},
                   .control = std::move(signal_rx),
                   .cancelled = std::make_shared<std::atomic<bool>>(false),
                   .channels = setup_session_channels(&m_state->recording),
                   .capture = CaptureLoopState::initial(false, m_clock.now() + 5s),
                   .snapshot = std::nullopt,
                   .started_at = m_clock.now(),
                   .executor = driven->executor(),
                   .random = std::minstd_rand(3)};
    const time::Instant now = m_clock.now();
    // capture_deadline(now, 0, now) is `now` itself, so the deadline has already passed when the
    // loop starts.
    auto end = driven->block_on(run_capture_loop(run, *m_streaming, nullptr, rx, capture_deadline(now, 0, now)));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, CaptureEnd::max_duration);
    // The loop must move the session into Draining itself, logging the reason max_duration.
    EXPECT_TRUE(capture.sink().contains("⏳ 进入 Draining: reason=max_duration session=6"));
    EXPECT_TRUE(std::holds_alternative<Draining>(current_state()));
}

TEST(CaptureDeadline, CountsFromItsBaseAndFallsBackToNowWhenItCannotBeRepresented) {
    // Trace: 0 s gives `base`, 180 s gives `base` + 180 s, and both u64 max and 2^62 seconds
    // cannot be represented, so each falls back to `now` (`base` + 3 s).
    const time::Instant base = time::Instant{} + 1h;
    const time::Instant now = base + 3s;
    EXPECT_EQ(capture_deadline(base, 0, now), base);
    EXPECT_EQ(capture_deadline(base, 180, now), base + 180s);
    EXPECT_EQ(capture_deadline(base, std::numeric_limits<std::uint64_t>::max(), now), now);
    EXPECT_EQ(capture_deadline(base, 1ULL << 62, now), now);
}

TEST_F(DriverTest, TheMaximumDurationCountsFromTheCommit) {
    manage_state();
    prefer("wifi");
    // The source becomes ready 2 s after the session started.
    m_keyboard->on_ready = [&] { m_clock.advance(2s); };
    m_streaming->send_result = false;
    log::ScopedCapture capture(log::Level::info);
    SessionOptions options;
    options.max_recording_duration_secs = 180;
    const time::Instant started = m_clock.now();
    const auto run = start_direct(8, options);
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<Listening>(current_state()); }));
    // One refresh means the commit's step has run, so the deadline is fixed from the commit: start
    // + 2 s + 180 s = start + 182 s.
    ASSERT_TRUE(eventually([&] { return m_streaming->refreshes() == 1; }));
    // 181 s after the start lies before that deadline, so the session must still be listening even
    // after the loop has ticked.
    m_clock.advance_to(started + 181s);
    // The loop has ticked since the step (more than once when a worker re-armed
    // the tick before the step ended).
    ASSERT_TRUE(eventually([&] { return m_streaming->refreshes() >= 2; }));
    EXPECT_TRUE(std::holds_alternative<Listening>(current_state())) << "180 s after the start, 178 s after the commit";
    // At start + 182 s the deadline is reached and the capture ends on its own; no stop is sent.
    m_clock.advance_to(started + 182s);
    const auto result = finish_direct(run);
    EXPECT_TRUE(result);
    EXPECT_TRUE(capture.sink().contains("⏳ 进入 Draining: reason=max_duration session=8"));
    const std::string draining =
        R"({"type":"Draining","data":{"started_at":1700000182,"timeout_secs":30},"session_id":8})";
    const auto states = payloads(std::string(RECORDING_STATE_CHANGED_EVENT));
    EXPECT_NE(std::find(states.begin(), states.end(), draining), states.end());
}

// ---------------------------------------------------------------- the edit road

TEST_F(DriverTest, AnEditSessionGoesThroughItsRoad) {
    manage_state();
    prefer("bluetooth");
    // Given up before its microphone: the read cancelled, its slot emptied.
    {
        auto cancellation = std::make_shared<selection::EditPreparationCancellation>();
        *m_state->recording->edit_preparation_cancel.lock_ignoring_poison() = std::pair{std::uint64_t{30}, cancellation};
        // A PendingEdit session that is already cancelled: the road spawns its read and cancels
        // it, and the session ends without waiting for a commit.
        const auto run = start_direct(30, voice_options(), PendingEdit{cancellation}, true);
        EXPECT_TRUE(finish_direct(run));
        EXPECT_TRUE(cancellation->is_cancelled());
        EXPECT_EQ(slot_owner(m_state->recording->edit_preparation_cancel), std::nullopt);
        std::lock_guard lock(m_edit_log->mutex);
        EXPECT_EQ(m_edit_log->calls, (std::vector<std::string>{"spawn 30", "cancel"}));
        m_edit_log->calls.clear();
    }
    // Committed by the road: the replay with the deadline from the session's
    // start, live chunks through the guarded admission, the residual as its tail.
    m_keyboard->queued = {chunk_of(0.75f), chunk_of(0.75f)};
    m_keyboard->bluetooth_completion = std::vector<float>{0.5f, 0.5f, 0.5f};
    m_streaming->send_result = false;
    SessionOptions options;
    options.edit = true;
    options.max_recording_duration_secs = 60;
    const time::Instant started = m_clock.now();
    auto cancellation = std::make_shared<selection::EditPreparationCancellation>();
    const auto run = start_direct(31, options, PendingEdit{cancellation});
    // The stop is sent only after both live chunks went through the road's admission, so the
    // expected call order is fixed.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m_edit_log->mutex);
        return m_edit_log->admitted.size() == 2 * audio::CHUNK_SAMPLES;
    }));
    (void)m_signals->send(SessionControlSignal::stop);
    EXPECT_TRUE(finish_direct(run));
    m_keyboard->close_queues();
    std::lock_guard lock(m_edit_log->mutex);
    EXPECT_EQ(m_edit_log->calls,
              (std::vector<std::string>{"spawn 31", "wait", "replay", "chunk", "chunk", "tail 3"}));
    // The clock did not move, so a deadline from the session's start is exactly the start plus the
    // 60 s maximum.
    EXPECT_EQ(m_edit_log->replay_deadline, started + 60s);
    EXPECT_TRUE(m_streaming->samples().empty()) << "an edit session's chunks are admitted by its road";
}

// ---------------------------------------------------------------- the recognition wait

class RecognitionWaitTest : public DriverTest {
public:
    // Each wait case starts from session 9, active and already Draining, as after a capture.
    RecognitionWaitTest() {
        manage_state();
        (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                           [](WsSessionState& r) { r.begin_session(9, FinalActionPermit::not_seen); });
        (void)m_state->recording.with_lock(&RecordingControl::state, [](RecordingState& s) { s = Draining{}; });
    }
    // Installs a fresh control channel whose sender the cases can send on or drop.
    SessionRun make_run() {
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        m_signals = std::move(tx);
        SessionRun run{.app = &m_app.app(),
                       .state = *m_state,
                       .session_id = 9,
                       .options = {},
                       .processing = {},
                       .dictionary = {},
                       .control = std::move(rx),
                       .cancelled = std::make_shared<std::atomic<bool>>(false),
                       .channels = setup_session_channels(&m_state->recording),
                       .capture = CaptureLoopState::initial(true, m_clock.now() + 5s),
                       .snapshot = std::nullopt,
                       .started_at = m_clock.now(),
                       .executor = m_driven->executor(),
                       .random = std::minstd_rand(1)};
        // The fixture keeps its own done and fatal senders. With the run's fatal sender dropped,
        // failures reach the wait only through m_fatal.
        m_done = *run.channels.done_tx;
        m_fatal = *run.channels.fatal_tx;
        run.channels.fatal_tx.reset();
        return run;
    }
    // Advances the clock in steps, letting the wait run after each.
    void advance(time::Duration d) { m_clock.advance(d, m_driven->settler()); }

    std::unique_ptr<async::Runtime> m_driven = async::Runtime::driven("recognition-wait-test");
    std::optional<async::BoundedSender<std::monostate>> m_done;
    std::optional<async::UnboundedSender<ReportableError>> m_fatal;
};

TEST_F(RecognitionWaitTest, TheFirstOfResultAbortFailureAndTimeOutEndsIt) {
    struct Case {
        std::string name;
        // Runs after 14.9 s of waiting, just under the 15 s limit, and must end the wait by
        // itself.
        std::function<void(RecognitionWaitTest&)> during;  // after 14.9 s
        bool bound = false;
        std::optional<std::string> stt_code;
        std::string call;  // the streaming double's last call
        std::string log;
    };
    const std::vector<Case> cases = {
        {"result at 14.9 s", [](RecognitionWaitTest& t) { ASSERT_TRUE(t.m_done->try_send(std::monostate{})); },
         false, std::nullopt, "", "✅ 收到识别完成信号，实际等待 14.9s"},
        {"nothing until 15 s", [](RecognitionWaitTest& t) { t.advance(100ms); }, false, "recognition_timeout", "",
         "⏰ 等待识别完成超时（15s），强制进入清理"},
        {"a stop is ignored", [](RecognitionWaitTest& t) {
             ASSERT_TRUE(t.m_signals->send(SessionControlSignal::stop));
             t.m_driven->run_until_idle();
             t.advance(100ms);
         },
         false, "recognition_timeout", "", "⏰ 等待识别完成超时（15s），强制进入清理"},
        {"abort, unbound", [](RecognitionWaitTest& t) { ASSERT_TRUE(t.m_signals->send(SessionControlSignal::abort)); },
         false, std::nullopt, "cancel unbound", "🛑 Draining 等待期间会话已作废，立即中断"},
        {"signal channel closed, bound", [](RecognitionWaitTest& t) { t.m_signals.reset(); }, true, std::nullopt, "cancel 9",
         "🛑 Draining 等待期间会话已作废，立即中断"},
        {"connection failure", [](RecognitionWaitTest& t) {
             ASSERT_TRUE(t.m_fatal->send(ReportableError(UserFacingErrorCode::service_timeout, "closed")));
         },
         false, "service_timeout", "", "⚠️ Draining 期间 transport 断开: code=ServiceTimeout, technical=closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_main->clear_events();
        auto streaming = std::make_shared<FakeStreaming>();
        SessionRun run = make_run();
        auto [bound_tx, bound_rx] = async::unbounded<transport::protocol::WsOutMessage>();
        // A bound case needs a sender in the run so an abort is sent to the server for session 9
        // instead of as "cancel unbound".
        if (c.bound) run.capture.bound_sender = bound_tx;
        log::ScopedCapture capture(log::Level::info);
        // `true` says final audio was sent, so the wait has to last until one of its endings.
        auto wait = m_driven->spawn(wait_for_recognition_outcome(run, *streaming, true));
        // Lets the wait start before the clock moves, so its 15 s timer counts from time zero.
        m_driven->run_until_idle();
        advance(14'900ms);
        // At 14.9 s nothing has ended the wait yet, so whatever `during` does decides the outcome.
        EXPECT_FALSE(wait.is_finished());
        c.during(*this);
        m_driven->run_until_idle();
        ASSERT_TRUE(wait.is_finished());
        EXPECT_TRUE(wait.wait());
        EXPECT_TRUE(capture.sink().contains(c.log));
        const auto calls = streaming->calls();
        // The last call the double recorded, or empty when the wait made none; only the abort and
        // closed-channel cases send a cancel.
        EXPECT_EQ(calls.empty() ? std::string() : calls.back(), c.call);
        const auto errors = payloads(std::string(STT_ERROR_EVENT));
        if (c.stt_code) {
            ASSERT_EQ(errors.size(), 1u);
            // The error payload must carry the expected code and session 9; only the timeout and
            // the connection failure emit one.
            EXPECT_NE(errors[0].find(R"("code":")" + *c.stt_code + "\""), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(R"("session_id":9)"), std::string::npos);
        } else {
            EXPECT_TRUE(errors.empty());
        }
        // After any ending the run holds no done sender, and the fixture's clone sees the channel
        // closed because the receiver is gone.
        EXPECT_FALSE(run.channels.done_tx) << "the driver's own done sender is gone";
        EXPECT_TRUE(m_done->is_closed()) << "the done receiver is dropped";
    }
}

TEST_F(RecognitionWaitTest, WithoutFinalAudioTheSessionReturnsToIdleAtOnceUnlessItWasReplaced) {
    SessionRun run = make_run();
    log::ScopedCapture capture(log::Level::info);
    auto streaming = std::make_shared<FakeStreaming>();
    // `false` means no final audio was sent, so there is nothing to wait for and the session goes
    // straight to Idle.
    EXPECT_TRUE(m_driven->block_on(wait_for_recognition_outcome(run, *streaming, false)));
    EXPECT_TRUE(std::holds_alternative<Idle>(current_state()));
    EXPECT_TRUE(capture.sink().contains("⚡ 已立即设置 Idle 状态（无语音活动快速路径）"));

    (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                       [](WsSessionState& r) { r.begin_session(10, FinalActionPermit::not_seen); });
    (void)m_state->recording.with_lock(&RecordingControl::state, [](RecordingState& s) { s = Listening{}; });
    // Session 10 is now active and listening, so ending the old session 9 must leave its state
    // alone.
    SessionRun old = make_run();
    EXPECT_TRUE(m_driven->block_on(wait_for_recognition_outcome(old, *streaming, false)));
    EXPECT_TRUE(std::holds_alternative<Listening>(current_state())) << "the newer session's state stays";
    EXPECT_TRUE(capture.sink().contains("⚡ 无语音活动的旧会话已结束，保留当前新会话状态 (session=9)"));
}

// ---------------------------------------------------------------- teardown

TEST_F(DriverTest, TeardownKeepsTheSnapshotOnlyWhileItsPermitMayDeliver) {
    manage_state();
    struct Case {
        std::string name;
        FinalActionPermit permit;
        time::Duration age;
        bool kept;
    };
    // An authorised permit keeps the snapshot up to exactly 10 s after authorisation and loses it
    // 1 ns later; every other permit drops it at once.
    const std::vector<Case> cases = {
        {"authorized 10 s ago", FinalActionPermit::authorized, 10s, true},
        {"authorized 10 s and 1 ns ago", FinalActionPermit::authorized, 10s + 1ns, false},
        {"disabled", FinalActionPermit::disabled, 1s, false},
        {"not seen", FinalActionPermit::not_seen, 1s, false},
        {"consumed", FinalActionPermit::consumed, 1s, false},
    };
    RecordingControl& control = *m_state->recording;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_main->clear_events();
        (void)m_state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            r.begin_session(12, c.permit);
            r.snapshot = WsConfigSnapshot{};
            r.snapshot->session_id = 12;
            // Dates the authorisation `age` before now on the manual clock, which the teardown
            // compares against.
            r.authorized_at = m_clock.now() - c.age;
        });
        auto [done_tx, done_rx] = async::bounded<std::monostate>(1);
        auto [fatal_tx, fatal_rx] = async::unbounded<ReportableError>();
        *control.done.lock_ignoring_poison() = std::pair{std::uint64_t{12}, done_tx};
        *control.fatal_error.lock_ignoring_poison() = std::pair{std::uint64_t{12}, fatal_tx};
        // Tears down session 12, which owns the record and both slots: both slots are emptied and
        // the session-ended event is emitted once.
        finalize_session(m_app.app(), 12);
        const auto record = m_state->recording.with_lock_ignoring_poison(&RecordingControl::speech_session,
                                                                         [](WsSessionState& r) { return r; });
        EXPECT_EQ(record.snapshot.has_value(), c.kept);
        EXPECT_EQ(slot_owner(control.done), std::nullopt);
        EXPECT_EQ(slot_owner(control.fatal_error), std::nullopt);
        EXPECT_EQ(payloads(std::string(SPEECH_ENDED_EVENT)), std::vector<std::string>{ended(12)});
    }

    // Another session's snapshot and slots are left alone.
    (void)m_state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        // The record now belongs to session 13, so finalising 12 must keep its snapshot and its
        // done slot.
        r.begin_session(13, FinalActionPermit::disabled);
        r.snapshot = WsConfigSnapshot{};
        r.snapshot->session_id = 13;
    });
    auto [done_tx, done_rx] = async::bounded<std::monostate>(1);
    *control.done.lock_ignoring_poison() = std::pair{std::uint64_t{13}, done_tx};
    finalize_session(m_app.app(), 12);
    EXPECT_TRUE(m_state->recording.with_lock_ignoring_poison(&RecordingControl::speech_session,
                                                             [](WsSessionState& r) { return r.snapshot.has_value(); }));
    EXPECT_EQ(slot_owner(control.done), std::uint64_t{13});
}

TEST(DiscardSessionAudio, EmptiesThePendingAudioAndResetsTheCountersEvenWhenItsLockIsPoisoned) {
    for (const bool poisoned : {false, true}) {
        SCOPED_TRACE(poisoned ? "poisoned" : "healthy");
        auto pending = std::make_shared<sync::Mutex<PendingAudioBuffer>>(PendingAudioBuffer{});
        // One pending entry with a byte total of 2, so the discard has something to clear.
        pending->lock_ignoring_poison()->queue.push_back({{1, 2}, 3});
        pending->lock_ignoring_poison()->byte_total = 2;
        // When the pending buffer's lock is poisoned, the buffer is left as it was, while the
        // capture counters are still reset.
        if (poisoned) sync::testing::poison(*pending);
        CaptureLoopState capture = CaptureLoopState::initial(false, time::Instant{});
        capture.buffered_samples = {0.1f};
        capture.has_speech_activity = true;
        capture.active_speech_samples = 512;
        capture.consecutive_voiced_chunks = 2;
        capture.total_samples = 1024;
        capture.chunk_count = 2;
        discard_session_audio_buffers(pending, capture);
        EXPECT_EQ(pending->lock_ignoring_poison()->byte_total, poisoned ? 2u : 0u);
        EXPECT_EQ(pending->lock_ignoring_poison()->queue.empty(), !poisoned);
        EXPECT_TRUE(capture.buffered_samples.empty());
        EXPECT_FALSE(capture.has_speech_activity);
        EXPECT_EQ(capture.active_speech_samples, 0u);
        EXPECT_EQ(capture.consecutive_voiced_chunks, 0u);
        EXPECT_EQ(capture.total_samples, 0u);
        // Only speech and sample counters are reset; the number of chunks taken stays at 2.
        EXPECT_EQ(capture.chunk_count, 2u) << "the chunk count is not a speech counter";
    }
}

// ---------------------------------------------------------------- the channels

TEST_F(DriverTest, ChannelsArePublishedOnlyForTheActiveSession) {
    RecordingControl& control = *m_state->recording;
    SessionChannels channels = setup_session_channels(&m_state->recording);
    *control.audio_duration.lock_ignoring_poison() = std::pair{std::uint64_t{1}, std::uint64_t{900}};
    // No active session, and then another session (4) active, give no publish; the slots stay
    // empty and the audio duration of session 1 stays.
    EXPECT_EQ(publish_session_channels_if_owned(control, std::nullopt, 3, *channels.done_tx, *channels.fatal_tx),
              false);
    EXPECT_EQ(publish_session_channels_if_owned(control, 4, 3, *channels.done_tx, *channels.fatal_tx), false);
    EXPECT_EQ(slot_owner(control.done), std::nullopt);
    EXPECT_TRUE(control.audio_duration.lock_ignoring_poison()->has_value()) << "untouched when not owned";

    // When session 3 owns the record, both slots get its senders and the stored audio duration is
    // cleared.
    EXPECT_EQ(publish_session_channels_if_owned(control, 3, 3, *channels.done_tx, *channels.fatal_tx), true);
    EXPECT_EQ(slot_owner(control.done), std::uint64_t{3});
    EXPECT_EQ(slot_owner(control.fatal_error), std::uint64_t{3});
    EXPECT_FALSE(control.audio_duration.lock_ignoring_poison()->has_value());
    // With the run's own sender dropped, the error sent through the published slot can only have
    // reached fatal_rx through that clone.
    channels.fatal_tx.reset();
    ASSERT_TRUE((*control.fatal_error.lock_ignoring_poison())->second.send(
        ReportableError(UserFacingErrorCode::service_timeout, "x")));
    EXPECT_TRUE(channels.fatal_rx.try_recv()) << "the published clone feeds the session's channel";

    // A poisoned fatal slot turns the publish into an error carrying the lock's poison text; the
    // poison is cleared after the check.
    sync::testing::poison(control.fatal_error);
    const auto spare = async::unbounded<ReportableError>();
    const auto poisoned = publish_session_channels_if_owned(control, 3, 3, *channels.done_tx, spare.first);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "mutex poisoned: poisoned lock: another task failed inside");
    control.fatal_error.clear_poison();

    EXPECT_TRUE(setup_session_channels(nullptr).audio_duration.is_own());
    EXPECT_FALSE(channels.audio_duration.is_own());
}


// ---------------------------------------------------------------- the edit pre-roll

TEST(EditPreRoll, CutsTheChunkThatCrossesItsCapacityAndDropsWhatFollows) {
    // Capacity 1000: the first 512 samples fit and return false. The second chunk is cut to the
    // 488 left (1000 − 512) and returns true. The third is dropped whole, leaving two chunks.
    EditPreRoll preroll(1000);
    EXPECT_FALSE(preroll.push(std::vector<float>(512, 0.1f)));
    EXPECT_TRUE(preroll.push(std::vector<float>(512, 0.2f))) << "cut to the 488 samples left";
    EXPECT_EQ(preroll.stored_samples(), 1000u);
    EXPECT_TRUE(preroll.push(std::vector<float>(512, 0.3f))) << "a full pre-roll drops the chunk";
    EXPECT_EQ(preroll.chunk_count(), 2u);
    EXPECT_EQ(preroll.pop(), std::vector<float>(512, 0.1f));
    EXPECT_EQ(preroll.pop(), std::vector<float>(488, 0.2f));
    EXPECT_EQ(preroll.pop(), std::nullopt);
    EXPECT_EQ(preroll.stored_samples(), 0u);

    // With no capacity, every push reports full and nothing is stored.
    EditPreRoll none(0);
    EXPECT_TRUE(none.push(std::vector<float>(512, 0.1f)));
    EXPECT_TRUE(none.empty());

    // Capacity is rate × seconds, 16000 × 60 = 960,000; a product that cannot be represented
    // saturates to size_t max, and a zero rate gives zero.
    EXPECT_EQ(EditPreRoll::capacity_for(16000, 60), 960'000u);
    EXPECT_EQ(EditPreRoll::capacity_for(16000, std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(EditPreRoll::capacity_for(0, 5), 0u);
}

TEST_F(DriverTest, TheProducerIsPausedAndDrainedIntoThePreRollAndAnUncommittedCaptureDiscarded) {
    auto log = std::make_shared<SourceLog>();
    // Builds a Bluetooth capture with two 512-sample chunks already queued and a scripted
    // completion.
    auto bluetooth = [&](Result<std::vector<float>, std::string> completion) {
        auto [tx, rx] = async::bounded<audio::AudioChunk>(4);
        (void)tx.try_send(chunk_of(0.25f));
        (void)tx.try_send(chunk_of(0.25f));
        return PreparedAudioCapture{
            RecordingAudioInput(std::make_unique<FakeBluetooth>(log, 3, std::move(completion)), m_clock), std::move(rx),
            audio::CHUNK_SAMPLE_RATE};
    };
    {
        PreparedAudioCapture capture = bluetooth(std::vector<float>(1100, 0.5f));
        EditPreRoll preroll(EditPreRoll::capacity_for(16000, 60));
        auto done = block(finalize_edit_preroll_producer(capture.input, capture.chunks, preroll));
        ASSERT_TRUE(done) << done.error().chain_text();
        std::vector<std::size_t> sizes;
        while (auto chunk = preroll.pop()) sizes.push_back(chunk->size());
        // The two queued chunks come first, then the 1100-sample completion split into 512, 512
        // and the remaining 76 (1100 − 1024).
        EXPECT_EQ(sizes, (std::vector<std::size_t>{512, 512, 512, 512, 76}));
        // Finalised already: the discard only lets it go.
        block(discard_uncommitted_edit_capture(std::move(capture), "edit_source_failed_before_commit", true));
        EXPECT_EQ(log->all(), (std::vector<std::string>{"finish", "dropped"}));
    }
    {
        log->calls.clear();
        PreparedAudioCapture capture = bluetooth(fail(std::string("BLE recording worker stopped")));
        EditPreRoll preroll(10'000);
        auto done = block(finalize_edit_preroll_producer(capture.input, capture.chunks, preroll));
        ASSERT_FALSE(done);
        // The completion's failure text comes back as the error, and nothing is kept in the
        // pre-roll, not even the two queued chunks.
        EXPECT_EQ(done.error().chain_text(), "BLE recording worker stopped");
        EXPECT_TRUE(preroll.empty());
        block(discard_uncommitted_edit_capture(std::move(capture), "aborted_before_edit_source_commit", false));
        // Not finalised, so the discard requests an abort after the finish before the source is
        // dropped.
        EXPECT_EQ(log->all(), (std::vector<std::string>{"finish", "abort", "dropped"}));
    }
}

// A session record built by hand for the edit steps, on the fixture's runtime.
SessionRun edit_run(DriverTest& t, std::uint64_t id, async::BroadcastReceiver<SessionControlSignal> control) {
    // Every field is built for the edit steps: the given control receiver, channels tied to the
    // recording control, and the fixture's runtime executor.
    return SessionRun{.app = &t.m_app.app(),
                      .state = *t.m_state,
                      .session_id = id,
                      .options = {},
                      .processing = {},
                      .dictionary = {},
                      .control = std::move(control),
                      .cancelled = std::make_shared<std::atomic<bool>>(false),
                      .channels = setup_session_channels(&t.m_state->recording),
                      .capture = CaptureLoopState::initial(true, t.m_clock.now() + 5s),
                      .snapshot = std::nullopt,
                      .started_at = t.m_clock.now(),
                      .executor = t.m_runtime->executor(),
                      .random = std::minstd_rand(1)};
}

TEST_F(DriverTest, ALiveEditChunkIsHandedOnOnlyWhileTheSessionOwnsItsRecord) {
    struct Case {
        std::string name;
        bool managed;
        std::optional<SessionControlSignal> queued;
        bool close_channel;
        std::uint64_t owner;
        EditChunkAdmission admission;
    };
    // A queued stop still hands the chunk on but reports stop. An abort, a closed channel, a
    // missing state or another session's record refuse the chunk.
    const std::vector<Case> cases = {
        {"no application state", false, std::nullopt, false, 2, EditChunkAdmission::invalidated},
        {"owned", true, std::nullopt, false, 2, EditChunkAdmission::admitted},
        {"a stop queued", true, SessionControlSignal::stop, false, 2, EditChunkAdmission::stop},
        {"an abort queued", true, SessionControlSignal::abort, false, 2, EditChunkAdmission::invalidated},
        {"signal channel closed", true, std::nullopt, true, 2, EditChunkAdmission::invalidated},
        {"another session's record", true, std::nullopt, false, 3, EditChunkAdmission::invalidated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is managed once, at the first managed case, and stays managed; only the first
        // case runs without it.
        if (c.managed && !m_app.app().state<state::AppState>()) manage_state();
        (void)m_state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            r.begin_session(c.owner, FinalActionPermit::not_seen);
        });
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        if (c.queued) {
            ASSERT_TRUE(tx.send(*c.queued));
        }
        std::optional<async::BroadcastSender<SessionControlSignal>> sender(std::move(tx));
        // Dropping the only sender closes the control channel before the chunk is offered.
        if (c.close_channel) sender.reset();
        SessionRun run = edit_run(*this, 2, std::move(rx));
        FakeStreaming streaming;
        const std::vector<float> samples(512, 0.4f);
        const auto admission = block(commit_edit_audio_chunk_if_owned(run, streaming, samples));
        EXPECT_EQ(admission, c.admission);
        // Only an invalidated chunk stays out of the streaming steps.
        EXPECT_EQ(streaming.samples().size(), c.admission == EditChunkAdmission::invalidated ? 0u : 512u);
        // On every path the lifecycle lock is released again once the admission returns.
        EXPECT_FALSE(m_state->recording->lifecycle_lock->is_locked());
    }
}

TEST_F(DriverTest, ASignalDuringTheReplayFinalisesTheProducerAndAnAbortEmptiesEverything) {
    auto log = std::make_shared<SourceLog>();
    struct Case {
        std::string name;
        SessionControlSignal signal;
        StopCause cause_before;
        bool aborted;
        StopCause cause_after;
        std::size_t preroll_after;
    };
    // A stop finalises the producer into the pre-roll: 512 stored, 512 queued and a 512-sample
    // completion make 1536. An earlier max_duration cause is kept. An abort empties the pre-roll
    // and the pending audio, marks the session stale and resets the sample total.
    const std::vector<Case> cases = {
        {"stop", SessionControlSignal::stop, StopCause::none, false, StopCause::manual_stop, 1536},
        {"stop after the maximum", SessionControlSignal::stop, StopCause::max_duration, false,
         StopCause::max_duration, 1536},
        {"abort", SessionControlSignal::abort, StopCause::none, true, StopCause::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [chunk_tx, chunk_rx] = async::bounded<audio::AudioChunk>(4);
        (void)chunk_tx.try_send(chunk_of(0.25f));
        RecordingAudioInput input(std::make_unique<FakeBluetooth>(log, 3, std::vector<float>(512, 0.5f)), m_clock);
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        SessionRun run = edit_run(*this, 3, std::move(rx));
        run.capture.total_samples = 2048;
        run.channels.pending->lock_ignoring_poison()->queue.push_back({{1, 2}, 3});
        // Large enough that nothing the producer adds is cut.
        EditPreRoll preroll(100'000);
        (void)preroll.push(std::vector<float>(512, 0.1f));
        StopCause cause = c.cause_before;
        bool finalized = false;
        auto applied = block(apply_edit_replay_signal(run, c.signal, preroll, cause, finalized, input, chunk_rx));
        ASSERT_TRUE(applied) << applied.error().chain_text();
        // The step answers true only when the signal aborted the session.
        EXPECT_EQ(*applied, c.aborted);
        // Every signal finalises the producer, whether the session goes on or is aborted.
        EXPECT_TRUE(finalized);
        EXPECT_EQ(cause, c.cause_after);
        EXPECT_EQ(preroll.stored_samples(), c.preroll_after);
        EXPECT_EQ(run.capture.session_stale, c.aborted);
        EXPECT_EQ(run.channels.pending->lock_ignoring_poison()->queue.empty(), c.aborted);
        EXPECT_EQ(run.capture.total_samples, c.aborted ? 0u : 2048u);
    }
}

TEST(EditSourceFailure, ACancelledCaptureIsInternalAndEveryOtherKindUnavailable) {
    using Kind = selection::EditSourceCaptureErrorKind;
    // Only a cancelled capture maps to an internal recording error; every other kind says the edit
    // source is unavailable, and the technical detail is passed through unchanged.
    const std::vector<std::pair<Kind, UserFacingErrorCode>> cases = {
        {Kind::Cancelled, UserFacingErrorCode::recording_internal},
        {Kind::Required, UserFacingErrorCode::edit_source_unavailable},
        {Kind::Unavailable, UserFacingErrorCode::edit_source_unavailable},
        {Kind::TargetUnavailable, UserFacingErrorCode::edit_source_unavailable},
    };
    for (const auto& [kind, code] : cases) {
        const auto report = report_edit_source_error({kind, "copy failed"});
        EXPECT_EQ(report.code(), code);
        EXPECT_EQ(report.technical_detail(), "copy failed");
    }
    log::ScopedCapture capture(log::Level::info);
    selection::EditPreparationCancellation cancellation;
    // The cancellation was tripped, so the failure is resolved as cancelled and logged with
    // cancelled=true and the internal code.
    cancellation.cancel();
    const auto report = resolve_edit_source_failure(5, cancellation, {Kind::Cancelled, std::string(selection::CANCELLED_MESSAGE)});
    EXPECT_EQ(report.code(), UserFacingErrorCode::recording_internal);
    EXPECT_TRUE(capture.sink().contains("edit_source_failed session=5 cancelled=true code=RecordingInternal technical=edit "
                                        "source capture was cancelled by its owning generation"));
    EXPECT_EQ(report_edit_source_internal("编辑原文确认前音频通道意外关闭").code(), UserFacingErrorCode::recording_internal);

    CaptureLoopState state = CaptureLoopState::initial(true, time::Instant{});
    // An earlier failure is already recorded; the rejection replaces it with the
    // assistant-unavailable code and the new detail.
    state.failure = ReportableError(UserFacingErrorCode::service_timeout, "earlier");
    reject_unverified_assistant_transport(state, "assistant transport disconnected after capability authorization");
    ASSERT_TRUE(state.failure);
    EXPECT_EQ(state.failure->code(), UserFacingErrorCode::assistant_unavailable);
    EXPECT_EQ(state.failure->technical_detail(), "assistant transport disconnected after capability authorization");
}

}  // namespace driver_cases
}  // namespace
}  // namespace vk::recording::session
