// An edit session's pre-roll replayed after its commit: 10 s of speech (313
// chunks of 512 samples) handed to the audio path oldest first, each under the
// lifecycle lock with the session's ownership tested. The audio path here only
// counts the samples, so the figure is the replay's own cost. The selection
// read, the pending wait that fills the pre-roll and the commit run outside
// the timing. Log records are off (warn level).

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "recording/session/edit_road.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace rs = vk::recording::session;
using vk::recording::RecordingControl;
using vk::recording::RecordingState;
using vk::recording::WsSessionState;

// One id names the session everywhere: begin_session, the edit-source preparation, the Bluetooth
// input and the SessionRun all get it, so the ownership tests made during the replay see the same
// session.
constexpr std::uint64_t ID = 1;
// 313 chunks of 512 samples are 160,256 samples; the check after each replay asks the audio path
// for at least this many.
constexpr std::size_t CHUNKS = 313;

// Streaming steps with no transport: each call returns at once with a fixed answer, and captured
// audio is only added to `samples`, so the replay's cost is not mixed with any network or encoding
// work.
class CountingStreaming final : public rs::StreamingSteps {
public:
    // Reset to 0 with the timer stopped before each replay and read after block_on returns, so it
    // holds one replay's count.
    std::size_t samples = 0;
    // The run's clock is the fixture's manual clock, which is never moved forward, so this
    // deadline stays 5 s away for the whole session.
    vk::time::Instant next_transport_bind_deadline(rs::SessionRun& run) override {
        return run.clock().now() + std::chrono::seconds(5);
    }
    // Reports that no reconnect was made.
    vk::async::Task<bool> request_transport_reconnect_if_owned(rs::SessionRun&, std::string,
                                                               std::optional<vk::recording::OutgoingSender>) override {
        co_return false;
    }
    bool refresh_transport_binding(rs::SessionRun&) override { return false; }
    // Marks the run's capture as activated without any transport bind taking place.
    vk::async::Task<void> handle_transport_bind(rs::SessionRun& run) override {
        run.capture.activated = true;
        co_return;
    }
    vk::async::Task<void> finish_binding_after_capture(rs::SessionRun&, bool) override { co_return; }
    // Counts the samples in each block handed over by the replay, and does nothing else with them.
    void handle_captured_samples(rs::SessionRun&, std::span<const float> block) override { samples += block.size(); }
    // Calls `release` at once, then reports that all remaining audio was sent.
    vk::async::Task<bool> send_remaining_audio(rs::SessionRun&, std::function<void()> release) override {
        release();
        co_return true;
    }
    void send_cancel_to_server(const std::optional<vk::recording::OutgoingSender>&, std::uint64_t) override {}
};

// A keyboard Bluetooth input that reports the one session id, accepts every continuing request and
// completes with an empty sample vector.
class Bluetooth final : public rs::KeyboardBluetooth {
public:
    std::uint64_t session_id() const override { return ID; }
    bool request_if_continuing(rs::BluetoothRecordingRequest) override { return true; }
    vk::async::Task<vk::Result<std::vector<float>, std::string>> completion() override {
        co_return std::vector<float>{};
    }
};

// The wait is wrapped in a coroutine so runtime->spawn can run it while the calling thread is
// still pushing chunks into the pre-roll.
vk::async::Task<rs::EditCommitOutcome> wait_for(rs::EditRoad& road, rs::SessionRun& run, rs::SourceSelected s) {
    auto wait = road.wait_for_edit_commit(run, std::move(s));
    co_return co_await std::move(wait);
}
// The deadline is 60 s after the run started, which matches the run's max_recording_duration_secs.
vk::async::Task<rs::ReplayOutcome> replay(rs::EditRoad& road, rs::SessionRun& run, rs::EditCommitted& c) {
    auto r = road.replay_preroll(run, c.input, c.chunks, run.started_at + std::chrono::seconds(60));
    co_return co_await std::move(r);
}

// One committed edit session with its pre-roll full of 10 s of audio.
struct Committed {
    // The road and the run live on the heap, so the references that the spawned wait and the
    // replay hold stay valid when Committed is returned by value.
    std::unique_ptr<rs::EditRoad> road;
    std::unique_ptr<rs::SessionRun> run;
    // Filled only when the commit returned EditCommitted; the benchmark loop resets it with the
    // timer stopped.
    std::optional<rs::EditCommitted> committed;
    // Holds the sending end of the run's control channel for as long as the session lives.
    std::optional<vk::async::BroadcastSender<vk::recording::SessionControlSignal>> signals;
    // Keeps the capture's chunk sender alive with the session, so the capture channel still has
    // its sender during the replay.
    std::optional<vk::audio::ChunkSender> chunk_tx;
};

// The runtime, app and state are built once for the whole benchmark; commit() then builds a new
// committed session for each iteration on top of them.
class ReplayFixture {
public:
    ReplayFixture() {
        vk::log::set_level(vk::log::Level::warn);
        // The commit wait and the edit-source preparation run on this runtime's threads while the
        // calling thread feeds chunks.
        auto rt = vk::async::Runtime::create({.name = "bench-edit", .threads = 2});
        if (!rt) throw std::runtime_error(rt.error().text);
        runtime = std::move(*rt);
        // The state must be managed by the app before any session uses it; a refusal aborts the
        // benchmark.
        if (!app.app().manage(state)) throw std::runtime_error("state not managed");
        // Filling the pre-roll takes a while on a loaded machine; the session's
        // time-outs stand still meanwhile.
        state->recording->clock.store(&clock);
    }
    // Shutdown runs in the destructor body, before any member is destroyed, so no task is still
    // running when the state, the app or the clock go away.
    ~ReplayFixture() { runtime->shutdown(); }

    // The order matters: begin the session, enter PreparingEdit, start a preparation that blocks,
    // start the commit wait, fill the pre-roll, and only then let the preparation finish, so the
    // commit happens with 10 s already buffered.
    Committed commit() {
        Committed out;
        (void)state->recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
            r.begin_session(ID, vk::recording::FinalActionPermit::not_seen);
        });
        (void)state->recording.with_lock(&RecordingControl::state,
                                         [](RecordingState& s) { s = vk::recording::PreparingEdit{}; });
        // Shared between commit() and the selection callback; the callback polls it every 200 µs
        // and returns only after every chunk has been sent.
        auto released = std::make_shared<std::atomic<bool>>(false);
        out.road = rs::make_edit_road(streaming, [released](std::uint64_t, auto) {
            while (!released->load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            return vk::selection::CaptureResult<vk::selection::EditSourcePreparation>(vk::selection::CapturedSource{
                "draft", {vk::transport::protocol::SelectionSource::ax,
                          vk::transport::protocol::SelectionWriteMode::replace_selection}});
        });
        // Handed to the preparation but never triggered here.
        auto cancellation = std::make_shared<vk::selection::EditPreparationCancellation>();
        // The spawned preparation runs the callback above, which stays blocked until `released` is
        // set.
        out.road->spawn_prepare_edit_source(runtime->executor(), &runtime->blocking(), clock, ID, cancellation);
        auto [tx, rx] = vk::async::broadcast<vk::recording::SessionControlSignal>(vk::recording::SESSION_CONTROL_CAPACITY);
        out.signals.emplace(std::move(tx));
        // The options mark the run as an edit session with streaming.
        rs::SessionOptions options;
        options.edit = true;
        options.streaming = true;
        options.max_recording_duration_secs = 60;
        // The capture starts with a bind deadline 5 s ahead on the manual clock, and the random
        // source is seeded with 1 so every iteration draws the same values.
        out.run = std::make_unique<rs::SessionRun>(rs::SessionRun{
            .app = &app.app(),
            .state = *state,
            .session_id = ID,
            .options = options,
            .processing = {},
            .dictionary = {},
            .control = std::move(rx),
            .cancelled = std::make_shared<std::atomic<bool>>(false),
            .channels = rs::setup_session_channels(&state->recording),
            .capture = rs::CaptureLoopState::initial(true, clock.now() + std::chrono::seconds(5)),
            .snapshot = std::nullopt,
            .started_at = clock.now(),
            .executor = runtime->executor(),
            .blocking = &runtime->blocking(),
            .random = std::minstd_rand(1)});
        // A queue of one: each chunk sent proves the one before it reached the pre-roll.
        auto [chunk_tx, chunk_rx] = vk::async::bounded<vk::audio::AudioChunk>(1);
        rs::SourceSelected selected{
            rs::PreparedAudioCapture{rs::RecordingAudioInput(std::make_unique<Bluetooth>(), clock), std::move(chunk_rx),
                                     vk::audio::CHUNK_SAMPLE_RATE},
            false};
        // The wait for the commit runs on the runtime, and the loop below fills the pre-roll it is
        // reading.
        auto waiting = runtime->spawn(wait_for(*out.road, *out.run, std::move(selected)));
        const std::vector<float> samples(vk::audio::CHUNK_SAMPLES, 0.25f);
        // One chunk more than CHUNKS: with a queue of one, the 314th try_send can only succeed
        // after chunk 313 has left the queue, so all 313 have reached the pre-roll.
        for (std::size_t i = 0; i < CHUNKS + 1; ++i) {
            while (!chunk_tx.try_send(vk::audio::AudioChunk(samples))) std::this_thread::yield();
        }
        // Only now can the selection finish, and with it the commit.
        released->store(true);
        auto outcome = waiting.wait();
        // Any outcome other than EditCommitted aborts the benchmark.
        if (!outcome || !std::holds_alternative<rs::EditCommitted>(*outcome)) throw std::runtime_error("no commit");
        out.committed.emplace(std::move(std::get<rs::EditCommitted>(*outcome)));
        out.chunk_tx.emplace(std::move(chunk_tx));
        return out;
    }

    // Declared first, so it is destroyed last; the state holds a pointer to it from the
    // constructor on.
    vk::time::ManualClock clock;
    vk::shell::testing::TestApp app;
    std::shared_ptr<vk::state::AppState> state =
        std::make_shared<vk::state::AppState>(vk::state::AppState::create(vk::settings::testing::test_sources()));
    std::unique_ptr<vk::async::Runtime> runtime;
    // Shared with every road made by commit(); its counter is the benchmark's only measure of what
    // was replayed.
    std::shared_ptr<CountingStreaming> streaming = std::make_shared<CountingStreaming>();
};

void BM_ReplayTenSecondPreRoll(benchmark::State& st) {
    ReplayFixture fixture;
    for (auto _ : st) {
        // Building and committing the session, and resetting the counter, take place with the
        // timer stopped.
        st.PauseTiming();
        Committed c = fixture.commit();
        fixture.streaming->samples = 0;
        st.ResumeTiming();
        // Only this call is timed: the replay of the pre-roll to the counting audio path.
        auto replayed = fixture.runtime->block_on(replay(*c.road, *c.run, *c.committed));
        st.PauseTiming();
        if (!replayed || !std::holds_alternative<rs::ReplayToCapture>(*replayed)) {
            st.SkipWithError("replay did not complete");
            break;
        }
        // The last chunk sent may still sit in the queue; the pre-roll holds the rest.
        if (fixture.streaming->samples < CHUNKS * vk::audio::CHUNK_SAMPLES) {
            // The threshold is 313 × 512 = 160,256 samples; the 314th chunk may still sit in the
            // queue, so it is not required.
            st.SkipWithError("pre-roll shorter than 10 s");
            break;
        }
        // The committed result is released with the timer stopped.
        c.committed.reset();
        st.ResumeTiming();
    }
}
// Twenty iterations, each paying for a full commit outside the timing.
BENCHMARK(BM_ReplayTenSecondPreRoll)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
