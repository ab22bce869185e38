// GCC 12 reports moves of the command variant and of the ready reply out of
// their optional/expected wrappers as uninitialised reads (a known false
// positive of its flow analysis at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "computer_audio_worker/worker.hpp"

#include "base/async/runtime.hpp"
#include "base/fault/fault.hpp"
#include "base/log/log.hpp"
#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace vk::computer_audio_worker {
namespace {

using computer_microphone::ComputerAudioLease;
using computer_microphone::ComputerMicrophoneControl;
using computer_microphone::OWNER_FREE;
using computer_microphone::OWNER_TEST;
using namespace std::chrono_literals;

// What the scripted capture does at each step.
struct Script {
    // When set, the opener fails before any builder exists; the failure cases below expect this
    // text to reach the reply as mic_not_found.
    std::optional<std::string> open_error;
    // When set, start() fails after the opener succeeded; the lease dies with the builder, and the
    // reply is expected as mic_config_unsupported.
    std::optional<std::string> start_error;
    // The build hangs until the stop flag is set, then gives up.
    bool build_hangs = false;
    // Runs first in start(), before the hang and error checks; the deadline test uses it to
    // advance the manual clock from the worker thread, as a slow build would.
    std::function<void()> during_start;
    // Number of full chunks of 0.5 queued by start(); try_send results are discarded, so any chunk
    // beyond the queue capacity is silently lost.
    std::size_t chunks = 0;
    // samples answers `residual`; hangs blocks on the fixture's unblock future, which only
    // TearDown releases; fails returns an error; throws raises an exception on the worker thread.
    enum class Freeze { samples, hangs, fails, throws } freeze = Freeze::samples;
    // Three samples, so the first test expects "residual_samples=3" in the log.
    std::vector<float> residual{0.25f, -0.5f, 1.0f};
};

// Counters written on the worker thread and read by the test thread, hence atomics.
struct Observed {
    std::atomic<int> opens{0};
    std::atomic<int> freezes{0};
    std::atomic<int> streams_dropped{0};
    // The ownership word as the opener saw it; the first test expects it already taken, proving
    // the lease precedes the device.
    std::atomic<std::uint64_t> owner_at_open{0};
};

// The running stream; it holds the lease, so destroying it releases the microphone and bumps
// streams_dropped.
class ScriptedStream final : public audio::CaptureBackend {
public:
    // Keeps references to the script and counters, which the fixture owns; TearDown waits for
    // workers so these outlive every stream.
    ScriptedStream(const Script& script, Observed& seen, ComputerAudioLease lease, std::shared_future<void> unblock)
        : m_script(script), m_seen(seen), m_lease(std::move(lease)), m_unblock(std::move(unblock)) {}
    ~ScriptedStream() override { ++m_seen.streams_dropped; }
    // Counts before acting, so a test can spin until the worker is inside the freeze.
    Result<std::vector<float>> freeze() override {
        ++m_seen.freezes;
        switch (m_script.freeze) {
            case Script::Freeze::samples: return m_script.residual;
            // Holds the worker thread until TearDown sets the promise, long after the recording
            // side's 2 s bound has fired.
            case Script::Freeze::hangs: m_unblock.wait(); return std::vector<float>{};
            case Script::Freeze::fails: return fail("freeze", "Failed to finalize audio resampler: stuck");
            // The exception unwinds the worker thread; the test expects "Audio worker panicked" in
            // the log and the lease freed by the unwinding.
            case Script::Freeze::throws: throw std::runtime_error("pipeline gone");
        }
        return std::vector<float>{};
    }

private:
    const Script& m_script;
    Observed& m_seen;
    ComputerAudioLease m_lease;
    std::shared_future<void> m_unblock;
};

// Owns the lease until start() succeeds and moves it into a ScriptedStream; a failed or cancelled
// start leaves it in the builder, which releases it when dropped.
class ScriptedBuilder final : public CaptureBuilder {
public:
    ScriptedBuilder(const Script& script, Observed& seen, ComputerAudioLease lease,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_future<void> unblock)
        : m_script(script), m_seen(seen), m_lease(std::move(lease)), m_stop(std::move(stop)), m_unblock(std::move(unblock)) {
        // The queue is made at construction so take_chunks() works before start(); its capacity
        // matches the product's computer chunk queue.
        auto [tx, rx] = async::bounded<audio::AudioChunk>(audio::COMPUTER_CHUNK_QUEUE_CAPACITY);
        m_tx.emplace(std::move(tx));
        m_rx.emplace(std::move(rx));
    }
    audio::ChunkReceiver take_chunks() override { return std::move(*m_rx); }
    // Order matters: the hook runs first, then the hang, then the scripted error, and only then
    // are chunks queued and the stream made.
    error::ContextResult<std::unique_ptr<audio::CaptureBackend>> start() override {
        if (m_script.during_start) m_script.during_start();
        if (m_script.build_hangs) {
            while (!m_stop->load()) std::this_thread::sleep_for(1ms);
            return fail(error::ContextError("Computer audio preparation cancelled during build"));
        }
        // Returns before any chunk is queued and before the lease moves, so the builder's
        // destruction frees the microphone.
        if (m_script.start_error) return fail(error::ContextError(*m_script.start_error));
        // Chunks are queued before the stream exists, so they already wait in the receiver when
        // readiness is reported; the first test reads 2 with try_recv.
        for (std::size_t i = 0; i < m_script.chunks; ++i) {
            (void)m_tx->try_send(audio::AudioChunk::filled(audio::CHUNK_SAMPLES, [](std::span<float> s) {
                std::fill(s.begin(), s.end(), 0.5f);
            }));
        }
        // The lease moves into the stream only here, on success.
        return std::unique_ptr<audio::CaptureBackend>(
            std::make_unique<ScriptedStream>(m_script, m_seen, std::move(m_lease), m_unblock));
    }

private:
    const Script& m_script;
    Observed& m_seen;
    ComputerAudioLease m_lease;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_future<void> m_unblock;
    std::optional<async::BoundedSender<audio::AudioChunk>> m_tx;
    std::optional<audio::ChunkReceiver> m_rx;
};

class ComputerAudioWorkerTest : public ::testing::Test {
protected:
    // Releases any freeze still hanging, then waits for every worker thread to end, since workers
    // reference this fixture's script, counters and control.
    void TearDown() override {
        unblock.set_value();
        wait_for_workers();
    }

    // Uses the manual clock, so deadlines move only when a test advances it.
    WorkerContext context() {
        WorkerContext c;
        c.clock = &clock;
        // Called from the worker thread, hence the mutex; each entry is "event payload".
        c.emit = [this](std::string_view event, std::string_view payload) {
            std::lock_guard lock(emitted_mutex);
            emitted.push_back(std::string(event) + " " + std::string(payload));
        };
        // Counts the open and samples the owner before honouring open_error, so both are recorded
        // even when opening fails.
        c.open_capture = [this](ComputerAudioLease lease, std::shared_ptr<std::atomic<bool>> stop)
            -> error::ContextResult<std::unique_ptr<CaptureBuilder>> {
            ++seen.opens;
            seen.owner_at_open = control->owner->load();
            if (script.open_error) return fail(error::ContextError(*script.open_error));
            return std::unique_ptr<CaptureBuilder>(
                std::make_unique<ScriptedBuilder>(script, seen, std::move(lease), std::move(stop), unblocked));
        };
        return c;
    }
    // The default id 7 gives the thread name "computer-audio-7" and the session=7 log lines.
    Result<ComputerAudioRequest, error::ReportableError> start(std::uint64_t id = 7) {
        return ComputerAudioRequest::start(control, context(), id, revoked);
    }
    // Drives the runtime until the reply arrives; the outer value() unwraps block_on's own result.
    Result<ReadyReply, async::OneshotError> ready(ComputerAudioRequest& request) {
        return runtime->block_on(request.ready()).value();
    }
    FreezeReply finalize(ComputerAudioInput& input) { return runtime->block_on(input.pause_and_finalize()).value(); }
    // Spins in 1 ms steps until the registry has no live worker, then reaps the finished ones.
    void wait_for_workers() {
        while (control->capture_workers.has_live_workers()) std::this_thread::sleep_for(1ms);
        control->capture_workers.reap_finished();
    }

    time::ManualClock clock;
    // A driven runtime: tasks progress only inside block_on or run_until_idle, which lets tests
    // stop between steps.
    std::unique_ptr<async::Runtime> runtime = async::Runtime::driven();
    std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
    Script script;
    Observed seen;
    std::mutex emitted_mutex;
    std::vector<std::string> emitted;
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    // Shared microphone state: the ownership word, the capture-worker registry, the test slot and
    // the ownership lock.
    sync::Shared<ComputerMicrophoneControl> control;
};

TEST_F(ComputerAudioWorkerTest, AReadyWorkerDeliversItsQueueAndFreezesOnce) {
    log::ScopedCapture capture;
    script.chunks = 2;
    auto request = start(7);
    ASSERT_TRUE(request);
    // The manual clock has not moved, so the deadline is exactly READY_TIMEOUT after the start.
    EXPECT_EQ(request->deadline, clock.now() + 3s);
    auto reply = ready(*request);
    ASSERT_TRUE(reply && *reply);
    ReadyAudio audio = std::move(**reply);
    ComputerAudioInput input = std::move(*request->input);
    // READY_SAMPLE_RATE is the chunk rate, 16000 here.
    EXPECT_EQ(audio.sample_rate, 16000u);
    for (int i = 0; i < 2; ++i) {
        auto chunk = audio.chunks.try_recv();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->size(), audio::CHUNK_SAMPLES);
    }
    EXPECT_EQ(seen.owner_at_open.load(), 1u) << "the lease is taken before the device";
    // The lease stays taken while the input is alive.
    EXPECT_EQ(control->owner->load(), 1u);
    EXPECT_TRUE(control->capture_workers.has_live_workers());
    EXPECT_EQ(control->capture_workers.workers().lock().value()->front().thread.name(), "computer-audio-7");

    // The first freeze hands back the residual; the second answers an empty list from the stored
    // outcome, so freezes stays at 1.
    EXPECT_EQ(finalize(input), (FreezeReply{script.residual}));
    EXPECT_EQ(finalize(input), (FreezeReply{std::vector<float>{}})) << "the second freeze contacts no worker";
    EXPECT_EQ(seen.freezes.load(), 1);
    // A freeze ends the worker; after it exits, the owner is free and the one stream was dropped.
    wait_for_workers();
    EXPECT_EQ(control->owner->load(), OWNER_FREE);
    EXPECT_EQ(seen.streams_dropped.load(), 1);
    for (const char* line : {"Computer audio admission started: session=7", "🎤 Computer audio prepare started: session=7",
                             "Computer device resolved; stream build/play starting: session=7 elapsed_ms=0",
                             "Computer stream started; configuration retiring: session=7 elapsed_ms=0",
                             "✅ Computer audio ready: session=7 elapsed_ms=0",
                             "Computer callback barrier crossed: session=7 residual_samples=3",
                             "🧹 Computer audio releasing: session=7", "🧹 Computer audio worker exiting: session=7"}) {
        // Every elapsed_ms is 0 because the manual clock never moved.
        EXPECT_TRUE(capture.sink().contains(line)) << line;
    }
    EXPECT_FALSE(capture.sink().contains("invariant violated"));
}

TEST_F(ComputerAudioWorkerTest, ReadinessIsDeliveredOnlyStrictlyBeforeTheDeadline) {
    struct Case {
        time::Duration build_takes;
        bool delivered;
    };
    // Ready at 2999 ms is delivered; ready at exactly 3000 ms is refused, so the deadline
    // comparison is strict.
    for (const Case& c : {Case{3s - 1ms, true}, Case{3s, false}}) {
        script.during_start = [this, d = c.build_takes] { clock.advance(d); };
        auto request = start();
        ASSERT_TRUE(request);
        auto reply = ready(*request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->has_value(), c.delivered);
        if (!c.delivered) {
            EXPECT_EQ(reply->error(), unavailable("Computer audio became ready after cancellation/deadline"));
        }
        // Overwriting the request destroys its input, which stops the worker before the next case.
        request = fail(unavailable("dropped"));
        wait_for_workers();
        EXPECT_EQ(control->owner->load(), OWNER_FREE);
    }
}

TEST_F(ComputerAudioWorkerTest, EveryPreparationFailureReachesTheReplyAndReleasesTheMicrophoneOnce) {
    log::ScopedCapture capture;
    struct Case {
        std::string name;
        std::function<void()> arrange;
        error::ReportableError expected;
    };
    // While this test lease lives, the microphone stays owned by the test and recording cannot
    // take it.
    std::shared_ptr<ComputerAudioLease> test_lease;
    const std::vector<Case> cases{
        {"no device", [&] { script.open_error = "no input device available"; },
         error::ReportableError(error::UserFacingErrorCode::mic_not_found, "no input device available")},
        {"stream refused", [&] { script.start_error = "stream config not supported"; },
         error::ReportableError(error::UserFacingErrorCode::mic_config_unsupported, "stream config not supported")},
        {"test still ending",
         [&] {
             // Marks a test as owning the microphone, with a lease for generation 0, so the
             // recording's preparation fails as a test still ending.
             control->owner->store(OWNER_TEST);
             test_lease = std::make_shared<ComputerAudioLease>(
                 ComputerAudioLease::test(control->owner, control->test_generation, 0));
         },
         unavailable("audio: 麦克风测试仍在结束，请稍后再开始录音")},
    };
    for (const Case& c : cases) {
        // Resets the script so one case's error does not carry into the next.
        script = Script{};
        c.arrange();
        auto request = start();
        ASSERT_TRUE(request) << c.name;
        auto reply = ready(*request);
        ASSERT_TRUE(reply) << c.name;
        ASSERT_FALSE(*reply) << c.name;
        EXPECT_EQ(reply->error(), c.expected) << c.name;
        wait_for_workers();
        // Dropping the test lease frees the owner in the third case; in the others the pointer is
        // already empty.
        test_lease.reset();
        EXPECT_EQ(control->owner->load(), OWNER_FREE) << c.name;
    }
    EXPECT_TRUE(capture.sink().contains(
        "Computer audio preparation failed: session=7 code=MicNotFound technical=no input device available"));
    EXPECT_FALSE(capture.sink().contains("invariant violated"));
    // No case got as far as a stream.
    EXPECT_EQ(seen.streams_dropped.load(), 0);
}

TEST_F(ComputerAudioWorkerTest, StartRefusesARevokedSessionAndARefusedThread) {
    revoked->store(true);
    auto request = start();
    EXPECT_EQ(request.error(), unavailable("Computer audio session already revoked"));
    EXPECT_TRUE(control->capture_workers.workers().lock().value()->empty()) << "no thread";
    revoked->store(false);
    {
        // For this scope, spawning a thread whose name starts with the prefix fails with EAGAIN;
        // the reply carries the system's text for it.
        thread::SpawnFailureForTest refuse("computer-audio-", EAGAIN);
        EXPECT_EQ(start().error(), unavailable("Unable to spawn audio worker: Resource temporarily unavailable"));
    }
    {
        // Holding the ownership lock makes start() report busy instead of blocking this thread.
        auto held = control->ownership_lock.lock();
        EXPECT_EQ(start().error(), unavailable("Computer microphone lifecycle busy"));
    }
    // None of the three refusals reached the opener.
    EXPECT_EQ(seen.opens.load(), 0);
}

TEST_F(ComputerAudioWorkerTest, ADroppedRequestCancelsAHangingBuild) {
    script.build_hangs = true;
    auto request = start();
    ASSERT_TRUE(request);
    while (seen.opens.load() == 0) std::this_thread::sleep_for(1ms);
    // Dropping the request's input sets the stop flag the builder polls, which ends the build.
    request = fail(unavailable("keyboard won"));
    wait_for_workers();
    EXPECT_EQ(control->owner->load(), OWNER_FREE);
    EXPECT_EQ(seen.streams_dropped.load(), 0);
}

TEST_F(ComputerAudioWorkerTest, AReadyWorkerStopsWhenItsHandleGoesOrTheRegistryCancelsIt) {
    for (bool by_registry : {false, true}) {
        auto request = start(by_registry ? 9 : 8);
        ASSERT_TRUE(request);
        auto reply = ready(*request);
        ASSERT_TRUE(reply && *reply);
        if (by_registry) {
            // Cancels through the registry by session id; the input stays in the request for the
            // check below.
            control->capture_workers.cancel(9);
        } else {
            // The input's destructor calls stop().
            request->input.reset();
        }
        wait_for_workers();
        EXPECT_EQ(control->owner->load(), OWNER_FREE);
        EXPECT_EQ(seen.freezes.load(), 0);
        if (by_registry) {
            // The worker has already exited, so the freeze cannot reach it.
            EXPECT_EQ(finalize(*request->input), FreezeReply(fail(unavailable("Computer audio worker unavailable during freeze"))));
        }
    }
}

TEST_F(ComputerAudioWorkerTest, AFreezeWithoutAnswerTimesOutAndLaterCallsRepeatIt) {
    script.freeze = Script::Freeze::hangs;
    auto request = start();
    ASSERT_TRUE(request);
    ASSERT_TRUE(ready(*request));
    ComputerAudioInput input = std::move(*request->input);
    // Spawned rather than blocked on, so the test can move the clock while it waits.
    auto pending = runtime->spawn(input.pause_and_finalize());
    // Lets the task send Freeze and arm its 2 s timer.
    runtime->run_until_idle();
    while (seen.freezes.load() == 0) std::this_thread::sleep_for(1ms);
    // At 1999 ms nothing has fired; one more ms reaches FREEZE_TIMEOUT and completes the task. The
    // settler lets the runtime see the timers.
    clock.advance(2s - 1ms, runtime->settler());
    EXPECT_FALSE(pending.is_finished());
    clock.advance(1ms, runtime->settler());
    ASSERT_TRUE(pending.is_finished());
    const FreezeReply timed_out = fail(unavailable("Computer audio callback barrier exceeded its deadline"));
    EXPECT_EQ(pending.wait().value(), timed_out);
    // The stored failure text is replayed without contacting the worker, so freezes stays at 1.
    EXPECT_EQ(finalize(input), timed_out);
    EXPECT_EQ(seen.freezes.load(), 1);
}

TEST_F(ComputerAudioWorkerTest, FreezeFailuresAndAnInterruptedFreezeStayFailed) {
    {
        script.freeze = Script::Freeze::fails;
        auto request = start(1);
        ASSERT_TRUE(request && ready(*request));
        auto failed = finalize(*request->input);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().technical_detail(), "Failed to finalize audio resampler: stuck");
        // The second call rebuilds the error from the stored text alone, as unavailable(text).
        EXPECT_EQ(finalize(*request->input).error(), unavailable("Failed to finalize audio resampler: stuck"));
    }
    {
        log::ScopedCapture capture;
        // A no-op fault hook for the throwing case, cleared again once the worker has exited.
        fault::set_fault_hook([](const fault::Fault&) {});
        script.freeze = Script::Freeze::throws;
        auto request = start(2);
        ASSERT_TRUE(request && ready(*request));
        // The exception ends the worker before it replies.
        EXPECT_EQ(finalize(*request->input),
                  FreezeReply(fail(unavailable("Computer audio worker exited before callback barrier"))));
        wait_for_workers();
        fault::set_fault_hook(nullptr);
        EXPECT_TRUE(capture.sink().contains("Audio worker panicked: session=2"));
        EXPECT_EQ(control->owner->load(), OWNER_FREE) << "the unwound stream released its lease";
    }
    {
        script.freeze = Script::Freeze::hangs;
        auto request = start(3);
        ASSERT_TRUE(request && ready(*request));
        auto pending = runtime->spawn(request->input->pause_and_finalize());
        runtime->run_until_idle();
        // Aborting the task while it waits records the freeze as interrupted; the hanging worker
        // is released later by TearDown.
        pending.abort();
        runtime->run_until_idle();
        EXPECT_EQ(finalize(*request->input), FreezeReply(fail(unavailable("Computer audio freeze was interrupted"))));
    }
}

// ---------------------------------------------------------------- on a simulated device

// A capture over the simulated world's default input device: mono f32 at
// 16 kHz, each block sent as one chunk.
class SimStream final : public audio::CaptureBackend {
public:
    SimStream(std::unique_ptr<platform::InputStream> stream, ComputerAudioLease lease)
        : m_stream(std::move(stream)), m_lease(std::move(lease)) {}
    // Dropping the platform stream ends its callbacks; no samples are held back, so the answer is
    // always empty.
    Result<std::vector<float>> freeze() override {
        m_stream.reset();
        return std::vector<float>{};
    }

private:
    std::unique_ptr<platform::InputStream> m_stream;
    ComputerAudioLease m_lease;
};

class SimBuilder final : public CaptureBuilder {
public:
    SimBuilder(platform::AudioDevices& devices, ComputerAudioLease lease) : m_devices(devices), m_lease(std::move(lease)) {
        auto [tx, rx] = async::bounded<audio::AudioChunk>(audio::COMPUTER_CHUNK_QUEUE_CAPACITY);
        m_tx.emplace(std::move(tx));
        m_rx.emplace(std::move(rx));
    }
    audio::ChunkReceiver take_chunks() override { return std::move(*m_rx); }
    // The default device is looked up at start(), not in the opener, so the test's retirement is
    // observed before the build.
    error::ContextResult<std::unique_ptr<audio::CaptureBackend>> start() override {
        auto device = m_devices.default_input_device();
        if (!device) return fail(error::ContextError("no input device"));
        // The callback keeps its own copy of the sender, since the builder's copy may be gone
        // while the stream runs.
        auto tx = *m_tx;
        auto stream = (*device)->build_input_stream(
            {1, 16000, std::nullopt}, platform::AudioSampleFormat::f32,
            [tx](const platform::InputData& data) mutable {
                auto samples = data.as<float>();
                (void)tx.try_send(audio::AudioChunk(std::span<const float>(samples.data(), samples.size())));
            },
            [](const platform::AudioError&) {});
        // Build and play failures are both turned into context errors carrying the platform's
        // debug text.
        if (!stream) return fail(error::ContextError(stream.error().debug_text()));
        if (auto played = (*stream)->play(); !played) return fail(error::ContextError(played.error().debug_text()));
        // The lease moves into the stream only after play succeeded.
        return std::unique_ptr<audio::CaptureBackend>(std::make_unique<SimStream>(std::move(*stream), std::move(m_lease)));
    }

private:
    platform::AudioDevices& m_devices;
    ComputerAudioLease m_lease;
    std::optional<async::BoundedSender<audio::AudioChunk>> m_tx;
    std::optional<audio::ChunkReceiver> m_rx;
};

TEST(ComputerAudioWorkerOnSimulatedDevice, ARecordingRetiresTheTestBeforeItsStreamIsBuiltAndStartsQuickly) {
    platform::sim::World world({.home = std::filesystem::temp_directory_path(), .clock = nullptr});
    platform::sim::SimInputDevice mic;
    mic.uid = "built-in";
    mic.is_default = true;
    mic.sample_rate = 16000;
    // A tone, so the first chunk is certain to hold samples.
    mic.source = platform::sim::SimSource::tone(440);
    world.audio_devices_sim().set_devices({mic});
    world.audio_devices_sim().set_authorization(platform::MicrophoneAuthorization::authorized);

    sync::Shared<ComputerMicrophoneControl> control;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    // Records "build" just before the simulated stream build, into the same list as the emitted
    // events.
    world.faults().before("audio.build", "built-in", [&] { note("build"); });
    WorkerContext context;
    context.emit = [&](std::string_view event, std::string_view payload) { note(std::string(event) + " " + std::string(payload)); };
    context.open_capture = [&](ComputerAudioLease lease, std::shared_ptr<std::atomic<bool>>)
        -> error::ContextResult<std::unique_ptr<CaptureBuilder>> {
        return std::unique_ptr<CaptureBuilder>(std::make_unique<SimBuilder>(world.audio_devices(), std::move(lease)));
    };
    auto runtime = async::Runtime::driven();
    auto revoked = std::make_shared<std::atomic<bool>>(false);

    // A running test.
    control->owner->store(OWNER_TEST);
    // Generation 4 matches the lease and session of the running test below.
    control->test_generation->store(4);
    {
        // Places the running test in its slot; the recording's start must retire it.
        computer_microphone::ComputerMicrophoneTestSession test;
        test.session_id = 4;
        test.lease = std::make_shared<ComputerAudioLease>(ComputerAudioLease::test(control->owner, control->test_generation, 4));
        control->test_slot.lock().value()->emplace(std::move(test));
    }

    constexpr int RUNS = 50;
    std::vector<double> micros;
    for (int run = 0; run < RUNS; ++run) {
        const auto began = std::chrono::steady_clock::now();
        // Distinct session ids, so each worker's thread and log lines are told apart.
        auto request = ComputerAudioRequest::start(control, context, 100 + run, revoked);
        ASSERT_TRUE(request);
        auto reply = runtime->block_on(request->ready()).value();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
        ASSERT_TRUE(reply && *reply) << (reply ? reply->error().technical_detail() : "closed");
        ComputerAudioInput input = std::move(*request->input);
        if (run == 0) {
            // The test's stop event must precede the stream build: the recording retires the test
            // before building.
            EXPECT_EQ(order, (std::vector<std::string>{
                                 R"(computer-microphone-test-stopped {"reason":"recording_started","session_id":4})",
                                 "build"}));
            EXPECT_FALSE(computer_microphone::test_state(*control).active);
            // Blocks until the first tone block arrives.
            auto chunk = (*reply)->chunks.blocking_recv();
            ASSERT_TRUE(chunk);
            EXPECT_FALSE(chunk->empty()) << "the tone arrives";
        }
        // Waits for each worker to exit before the next run, so runs never overlap on the
        // microphone.
        EXPECT_EQ(runtime->block_on(input.pause_and_finalize()).value(), (FreezeReply{std::vector<float>{}}));
        while (control->capture_workers.has_live_workers()) std::this_thread::sleep_for(100us);
    }
    control->capture_workers.reap_finished();
    EXPECT_EQ(control->owner->load(), OWNER_FREE);
    // After sorting, index RUNS / 2 (25 of 50) is the reported median.
    std::sort(micros.begin(), micros.end());
    std::printf("# start to ReadyAudio on a simulated device, median of %d: %.0f us\n", RUNS, micros[RUNS / 2]);
}

}  // namespace
}  // namespace vk::computer_audio_worker
