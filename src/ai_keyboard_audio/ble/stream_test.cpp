// The Bluetooth recording stream against the keyboard peer on the manual
// clock: readiness, chunks, gaps and their concealment, the drain, the
// failures with their texts, and what is released before the completion.

#include "ai_keyboard_audio/ble/stream.hpp"
#include "ai_keyboard_audio/ble/testing.hpp"
#include "keyboard_microphone_lease/lease.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vk::ai_keyboard_audio::ble {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace stream_cases {

using namespace std::chrono_literals;
using platform::sim::BleOperation;
namespace kb = peers::keyboard;
using S = kb::BleAudioScript;
using Ready = BleAudioRecordingReadiness::State;

constexpr std::uint64_t SESSION = 4242;

class BleStreamTest : public testing::BleAudioTest {
protected:
    // Dropping the receiver and then the input makes the input's destructor ask the worker to
    // abort, and settling lets that cleanup finish before the base fixture tears down the runtime
    // and the peers.
    ~BleStreamTest() override {
        audio.reset();
        input.reset();
        settle();
    }

    // The stream started; with `until_start`, also until the keyboard got
    // its first Start (the GATT acquisition runs in real time, and the
    // clock moves only once it is done).
    void begin(bool until_start = true) {
        auto r = begin_ble_audio_recording("", SESSION, admission, env);
        ASSERT_TRUE(r) << r.error();
        input.emplace(std::move(*r));
        audio = input->take_audio();
        settle();
        if (until_start) {
            // Waits in real time until the keyboard has counted its first Start control (code 1),
            // because the clock stays still until the GATT acquisition is done.
            ASSERT_TRUE(eventually([&] { return face->count(1) >= 1; }));
            settle();
        }
    }
    // Moves the clock, taking the chunks that arrive meanwhile.
    void play(time::Duration total, time::Duration step = 200ms) { advance_in(total, step, [this] { take(); }); }
    void take() {
        if (!audio) return;
        // Drains every chunk already queued without waiting, so calling it after the completion
        // collects what the worker pushed last.
        while (auto chunk = audio->try_recv()) {
            ++chunks;
            samples.insert(samples.end(), chunk->begin(), chunk->end());
        }
    }
    void finish() {
        // Only a request still at Continue changes to Finish; a stream that has already failed or
        // been aborted keeps its request.
        input->request_if_continuing(RecordingRequest::Finish);
        settle();
    }
    CompletionResult completion() {
        // Each call spawns a new wait; the completion is published once and read any number of
        // times, so a second call returns the same result.
        auto h = rt->spawn(input->wait_for_completion());
        settle();
        EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
        auto r = h.try_join();
        // A task that never finished, or whose task layer failed, ends the test by throwing,
        // because there is no completion to return.
        if (!r || !*r) throw std::runtime_error("completion task failed");
        return std::move(r->value());
    }
    Ready readiness() { return input->readiness().borrow().state; }
    std::string finished_line() {
        // Returns the first captured log line that opens with the finished summary, or an empty
        // string, so a `find` on a missing line yields npos.
        for (const auto& l : capture.sink().lines()) {
            if (l.text.starts_with("Bluetooth keyboard recording finished")) return l.text;
        }
        return {};
    }
    // The slot, the lease and the GATT session are free again.
    void expect_released() {
        // Each check tries to take back one resource the worker held; any that is still held means
        // the worker published its completion before releasing it.
        EXPECT_FALSE(owner->is_locked()) << "stream slot";
        EXPECT_FALSE(devices->operation_lock->is_locked()) << "GATT session";
        // The lease can be acquired only if the worker gave its own back; the local lease is
        // released again at the end of this scope.
        auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire("test");
        EXPECT_TRUE(lease) << "microphone lease";
        EXPECT_TRUE(admission.device_io->lock->try_write()) << "device I/O admission";
    }

    state::KeyboardDeviceIoAdmission admission{};
    std::optional<BleAudioRecordingInput> input;
    std::optional<async::BoundedReceiver<audio::AudioChunk>> audio;
    std::size_t chunks = 0;
    std::vector<float> samples;
};

TEST_F(BleStreamTest, AStreamFromStartToDrain) {
    add_keyboard({.audio = S::Audio::pcm, .pcm = [] {
                      // 30 frames of 640 samples hold the ramp 0, 1, 2 … 19199, so each delivered
                      // sample is distinct.
                      std::vector<std::int16_t> v(640 * 30);
                      std::iota(v.begin(), v.end(), std::int16_t{0});
                      return v;
                  }()});
    begin();
    EXPECT_EQ(readiness(), Ready::Starting);
    // One frame period of 40 ms lets the keyboard send its first PCM frame, and that frame is what
    // moves readiness to Ready.
    advance(40ms);
    ASSERT_TRUE(eventually([&] { return readiness() == Ready::Ready; }));
    EXPECT_EQ(lines("stage=first_pcm_emitted"), 1u);
    play(1s);
    EXPECT_EQ(lines("stage=first_pcm_emitted"), 1u) << "Ready is published once";
    // One second is about 25 frames, and one Credit (control 3) per 8 frames gives at least 3 of
    // them.
    EXPECT_GE(face->count(3), 3u) << "a Credit every 8 frames";
    finish();
    auto done = completion();
    ASSERT_TRUE(done) << done.error();
    take();
    const std::uint64_t frames = [&] {
        std::uint64_t n = 0;
        face->with_model([&](kb::BleAudioKeyboard& m) { n = m.frames_sent(); });
        return n;
    }();
    // Every sample of every frame sent comes out exactly once, either in a whole 512-sample chunk
    // or in the residual, so the two sides must match.
    EXPECT_EQ(chunks * 512 + done->size(), frames * 640);
    EXPECT_LT(done->size(), 512u);
    // The Finish control (code 2) goes out at once and is repeated until Drained arrives; a prompt
    // drain leaves room for at most one repeat.
    EXPECT_GE(face->count(2), 1u) << "Finish, and its first repeat at once";
    EXPECT_LE(face->count(2), 2u);
    EXPECT_EQ(face->count(4), 0u) << "a drained stream sends no Abort";
    EXPECT_EQ(lines("stage=drained"), 1u);
    EXPECT_EQ(lines("Bluetooth keyboard firmware pre-Opus diagnostics session=4242 avg_rms_milli=196 peak_milli=500 "
                    "below_level_percent=3 clipped=false discontinuous=false"),
              1u);
    for (std::string_view stage : {"worker_started elapsed_ms=0", "maintenance_admitted", "gatt_acquired",
                                   "notifications_ready", "start_ack"}) {
        EXPECT_EQ(lines(std::string("stage=") + std::string(stage)), 1u) << stage;
    }
    auto again = completion();
    // The second read yields the same result as the first.
    EXPECT_EQ(again, done) << "the completion reads the same twice";
    EXPECT_EQ(readiness(), Ready::Ready);
    expect_released();
}

TEST(BleRecordingChunker, WholeChunksOfPcmOver32768) {
    auto [tx, rx] = async::bounded<audio::AudioChunk>(2);
    BleRecordingChunker chunker(std::move(tx));
    std::vector<std::int16_t> frame(640);
    // The values run from −16384 up to 639·51−16384 = 16205, and each must become value / 32768
    // exactly.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(i * 51 - 16384);
    ASSERT_TRUE(chunker.push_frame(frame));
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 512u);
    for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ((*first)[i], static_cast<float>(frame[i]) / 32768.0f) << i;
    // 640 − 512 leaves 128 samples pending, fewer than a chunk, so nothing else is queued.
    EXPECT_FALSE(rx.try_recv()) << "128 samples wait for the next frame";
    ASSERT_TRUE(chunker.push_frame(frame));  // 768: one chunk, 256 left
    ASSERT_TRUE(rx.try_recv());
    ASSERT_TRUE(chunker.push_frame(frame));  // 896: one chunk queued, 384 left
    // The queue holds 2 chunks and already holds one, so only one of these two chunks fits, and
    // the push reports an error rather than dropping the second.
    auto full = chunker.push_frame(frame);    // 1024: two chunks, room for one
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "BLE recording audio channel is full; refusing to drop captured speech");
    // Once the receiver is closed and emptied, the next push that cuts a chunk fails with the
    // closed-receiver text.
    rx.close();
    while (rx.try_recv()) {
    }
    auto closed = chunker.push_frame(frame);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "BLE recording audio receiver closed");
}

TEST_F(BleStreamTest, GapsAreConcealedAndOlderFramesDropped) {
    // 10 and 11 decode; 15 skips 12, 13 and 14, which are concealed; 13 then arrives older than 15
    // and is dropped as out of order.
    add_keyboard({.plan = std::vector<std::uint32_t>{10, 11, 15, 13}});
    begin();
    play(400ms);
    finish();
    auto done = completion();
    ASSERT_TRUE(done) << done.error();
    take();
    // 3 decoded plus 3 concealed frames are 6 × 640 = 3840 samples.
    EXPECT_EQ(chunks * 512 + done->size(), 6u * 640) << "3 decoded and 3 concealed frames";
    EXPECT_NE(finished_line().find("frames=3 gap_frames=3 invalid_frames=0 out_of_order_frames=1"), std::string::npos)
        << finished_line();
    EXPECT_EQ(lines("Bluetooth keyboard recording concealed sequence gap session=4242 missing_frames=3 expected=12 "
                    "received=15"),
              1u);
}

TEST_F(BleStreamTest, SequenceJumps) {
    {
        // Going from 0 to 126 skips 125 frames, and they are concealed: 1 + 125 + 1 = 127 frames
        // reach the chunker.
        add_keyboard({.plan = std::vector<std::uint32_t>{0, 126}});
        begin();
        play(200ms);
        finish();
        auto done = completion();
        ASSERT_TRUE(done) << done.error();
        take();
        EXPECT_EQ(chunks * 512 + done->size(), 127u * 640) << "a jump of 125 is concealed";
    }
    // Tears the first stream down and builds a new device manager, so the second keyboard starts
    // with no state left from the first.
    audio.reset();
    input.reset();
    face.reset();
    settle();
    chunks = 0;
    devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
        {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
    env.devices = devices;
    // Going from 0 to 127 skips 126 frames, one more than the 125 concealed above, and this ends
    // the stream with an error.
    add_keyboard({.plan = std::vector<std::uint32_t>{0, 127}});
    begin();
    play(200ms);
    auto done = completion();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "BLE audio sequence jumped by 126 frames");
    EXPECT_EQ(readiness(), Ready::Failed);
    EXPECT_EQ(face->count(4), 1u) << "Abort sent";
    // The Abort carries the count of frames consumed so far, which is 1 here: only frame 0.
    EXPECT_EQ(face->controls().back().argument, 1u) << "with the consumed watermark";
}

// `finish` sends Finish after the stream is Ready, and `play` is how long the clock runs before
// the completion must be there.
struct FailureCase {
    const char* name;
    S script;
    bool finish = false;
    time::Duration play = 1s;
    std::string error;
};

TEST_F(BleStreamTest, FailuresEndWithTheirTextAndAnAbort) {
    const std::vector<FailureCase> cases = {
        {"Drained before Finish", {.early_drained_after = 3}, false, 1s, "BLE audio Drained arrived before Finish"},
        {"wrong watermark", {.drain = S::Drain::wrong_watermark, .frame_limit = 5}, true, 1s,
         "BLE audio Drained watermark mismatch: consumed 5, firmware 12"},
        {"no Drained", {.drain = S::Drain::none}, true, 12s, "BLE audio drain timed out for session 4242"},
        {"silent keyboard", {.frame_limit = 2}, false, 6s, "no BLE audio frame arrived within 5 seconds"},
        {"rejected while streaming", {.plan = std::vector<std::uint32_t>{}}, false, 100ms,
         "BLE audio V5 control rejected while streaming: StaleSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_keyboard(c.script);
        begin();
        // With an empty frame plan this keyboard sends nothing, and the status record injected
        // here drives the worker's rejected-while-streaming path.
        if (std::string_view(c.name) == "rejected while streaming") {
            face->notify(kb::ble_status_record(SESSION, 3, 4, 0, 0));
        }
        if (c.finish) {
            play(200ms);
            // The frames pass through the library's worker thread, which settling does not see.
            ASSERT_TRUE(eventually([&] { return readiness() == Ready::Ready; }));
            finish();
        }
        auto h = rt->spawn(input->wait_for_completion());
        play(c.play);
        EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
        auto joined = h.try_join();
        ASSERT_TRUE(joined && *joined);
        auto done = std::move(joined->value());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        // Every failure publishes Failed readiness with the same text as the completion, and every
        // failure case here has the reason NotReady.
        auto ready = input->readiness().borrow();
        EXPECT_EQ(ready.state, Ready::Failed);
        ASSERT_TRUE(ready.failure);
        EXPECT_EQ(ready.failure->message, c.error);
        EXPECT_EQ(ready.failure->reason, BleAudioRecordingFailureReason::NotReady);
        EXPECT_EQ(face->count(4), 1u) << "Abort sent";
        EXPECT_EQ(lines("Bluetooth keyboard recording worker failed session=4242: " + c.error), 1u);
        expect_released();

        // Each case gets a fresh input, peer and device manager, as in SequenceJumps.
        audio.reset();
        input.reset();
        face.reset();
        settle();
        devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
        env.devices = devices;
    }
}

TEST_F(BleStreamTest, FinishingTurnsTheFrameCheckOff) {
    // With two frames and no Drained, the stream stops sending right after Finish, so only the
    // drain timeout can end it.
    add_keyboard({.drain = S::Drain::none, .frame_limit = 2});
    begin();
    play(200ms);
    ASSERT_TRUE(eventually([&] { return readiness() == Ready::Ready; })) << "streaming before the Finish";
    finish();
    auto h = rt->spawn(input->wait_for_completion());
    play(11800ms);
    // Once Finish is requested, the 5-second no-frame check no longer applies, and 11.8 s pass
    // without a failure.
    EXPECT_FALSE(h.is_finished()) << "no frame for 11 s, but finishing";
    // 11.8 s at 150 ms per repeat is about 78 Finish controls, well over 60.
    EXPECT_GT(face->count(2), 60u) << "Finish repeated every 150 ms";
    // The drain deadline falls between 11.8 s and 12.2 s of clock after the Finish.
    play(400ms);
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = h.try_join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(r->value().error(), "BLE audio drain timed out for session 4242");
}

TEST_F(BleStreamTest, InvalidFramesAreCountedAndDoNotMakeItReady) {
    // Frames 0 and 1 have bad headers and frame 2 has a corrupt Opus payload, which is 3 invalid
    // frames before the first valid one.
    add_keyboard({.corrupt_opus = {2}, .bad_header = {0, 1}});
    begin();
    advance(40ms);
    advance(40ms);
    // Two frame periods bring only the two bad-header frames, and invalid frames never make the
    // stream Ready.
    EXPECT_EQ(readiness(), Ready::Starting) << "two invalid frames";
    play(400ms);
    // The first valid frame makes it ready; on a loaded machine the keyboard's
    // frames can reach the stream a few steps of the clock later.
    EXPECT_TRUE(eventually([&] {
        if (readiness() == Ready::Ready) return true;
        // Each unready check moves the clock one more frame, so a slow delivery still gets its
        // frames.
        advance(40ms);
        return false;
    }));
    finish();
    auto done = completion();
    ASSERT_TRUE(done) << done.error();
    EXPECT_NE(finished_line().find("invalid_frames=3"), std::string::npos) << finished_line();
    EXPECT_EQ(lines("Bluetooth keyboard recording ignored invalid frame session=4242 count=1 error=VKBA v3 header "
                    "mismatch"),
              1u);
    // Invalid frames are logged only at count 1 and at every tenth count, so count 2 has no line.
    EXPECT_EQ(lines("Bluetooth keyboard recording ignored invalid frame session=4242 count=2"), 0u)
        << "logged on the first and every tenth";
}

TEST_F(BleStreamTest, ThousandFramesMakeWholeChunks) {
    for (std::uint64_t n : {1000u, 1001u}) {
        SCOPED_TRACE(n);
        add_keyboard({.audio = S::Audio::silence, .frame_limit = n});
        begin();
        // The keyboard sends a frame every 40 ms, so n frames take 40 s plus 40 ms for each frame
        // past 1000, plus 200 ms of margin.
        play(40s + 40ms * static_cast<std::int64_t>(n - 1000) + 200ms, 1s);
        finish();
        auto done = completion();
        ASSERT_TRUE(done) << done.error();
        take();
        // 1000 × 640 = 640000 = 1250 × 512 exactly; 1001 × 640 = 640640 = 1251 × 512 + 128.
        EXPECT_EQ(chunks, n == 1000 ? 1250u : 1251u);
        EXPECT_EQ(done->size(), n == 1000 ? 0u : 128u);

        audio.reset();
        input.reset();
        face.reset();
        settle();
        chunks = 0;
        devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
        env.devices = devices;
    }
}

TEST_F(BleStreamTest, AClosedReceiverIsFatal) {
    add_keyboard({.audio = S::Audio::silence});
    begin();
    // Drops the only receiver before any frame, so the first chunk the worker cuts has nowhere to
    // go.
    audio.reset();
    auto h = rt->spawn(input->wait_for_completion());
    // The receiver is gone: the next chunk fails the stream.
    play(200ms);
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = h.try_join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(r->value().error(), "BLE recording audio receiver closed");
}

TEST_F(BleStreamTest, AQueueThatNobodyEmptiesFailsRatherThanDropping) {
    add_keyboard({.audio = S::Audio::silence});
    begin();
    auto h = rt->spawn(input->completion());
    // 17 s is 425 frames, and 425 × 640 / 512 = 531.25 gives 531 chunks, more than the queue's
    // 500.
    advance_in(17s, 1s);  // nobody reads: 425 frames are 531 chunks for a 500-chunk queue
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = h.try_join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(r->value().error(), "BLE recording audio channel is full; refusing to drop captured speech");
}

TEST_F(BleStreamTest, FinishBeforeTheStartAckAborts) {
    // The keyboard never acknowledges Start, so the Finish below arrives while the worker is still
    // waiting for the ack.
    add_keyboard({.start = S::Start::none});
    begin();
    play(300ms);
    finish();
    auto done = completion();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->empty());
    EXPECT_EQ(readiness(), Ready::Starting);
    EXPECT_EQ(face->count(4), 1u) << "Abort written";
    // The Abort's argument is the consumed-frame count, which is 0 because no frame was taken.
    EXPECT_EQ(face->controls().back().argument, 0u);
    expect_released();
}

TEST_F(BleStreamTest, AStartRejectedForLowPowerKeepsItsReason) {
    // The rejection's text names NotReady, yet the published failure carries LowPower as its
    // reason.
    add_keyboard({.start = S::Start::reject, .reject_result = 2, .reject_detail = 1});
    begin();
    auto done = completion();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "BLE audio V5 Start rejected: NotReady detail=1");
    auto ready = input->readiness().borrow();
    ASSERT_TRUE(ready.failure);
    EXPECT_EQ(ready.failure->reason, BleAudioRecordingFailureReason::LowPower);
}

TEST_F(BleStreamTest, AChangeDuringTheAdmissionEndsWithoutTouchingTheKeyboard) {
    add_keyboard();
    // Holding the device I/O write lock keeps the worker waiting in admission, where the Abort
    // below reaches it.
    auto firmware = admission.device_io->lock->try_write();  // a firmware transfer holds it
    ASSERT_TRUE(firmware);
    begin(false);
    input->request_if_continuing(RecordingRequest::Abort);
    auto done = completion();
    // An abort before any GATT work completes successfully with no samples, and neither the
    // maintenance_admitted stage nor any BLE event appears.
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->empty());
    EXPECT_TRUE(ble.events().empty()) << "no GATT traffic";
    EXPECT_EQ(lines("stage=maintenance_admitted"), 0u);
}

TEST_F(BleStreamTest, RefusedAdmissionAndBusyStartsGiveTheirTexts) {
    add_keyboard();
    // A firmware update in its verifying phase refuses the admission, and the worker fails before
    // any Start reaches the keyboard.
    admission.firmware_update->state.lock_ignoring_poison()->snapshot.phase =
        firmware_update::FirmwareUpdatePhase::verifying;
    begin(false);
    auto done = completion();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "键盘正在更新，请等待更新完成后再试。");
    EXPECT_EQ(face->count(1), 0u);

    // Holding the stream slot makes begin_ble_audio_recording fail at once with the busy text,
    // before any worker runs.
    auto slot = try_acquire_ble_audio_stream(*owner, PROBE_PURPOSE);
    ASSERT_TRUE(slot);
    auto busy = begin_ble_audio_recording("", SESSION + 1, admission, env);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "Bluetooth keyboard recording cannot start while another BLE audio stream owns the keyboard");
    // Replacing the slot with an error value releases it for the lease case below.
    slot = std::unexpected(std::string());

    // A lease held for another purpose blocks the start, and the error names this recording's own
    // purpose.
    auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire("Wi-Fi 键盘麦克风录音");
    ASSERT_TRUE(lease);
    auto leased = begin_ble_audio_recording("", SESSION + 2, admission, env);
    ASSERT_FALSE(leased);
    EXPECT_NE(leased.error().find("蓝牙键盘麦克风录音"), std::string::npos) << leased.error();
    // A refused lease still gives back the slot that was taken before it.
    EXPECT_FALSE(owner->is_locked()) << "the slot is given back";
}

TEST_F(BleStreamTest, DroppingTheInputAborts) {
    add_keyboard();
    begin();
    advance(40ms);
    ASSERT_TRUE(eventually([&] { return readiness() == Ready::Ready; }));
    // The completion task is created before the input goes away and is then awaited on its own; an
    // abort after Ready still completes successfully and sends exactly one Abort.
    auto completion_of = input->completion();
    input.reset();
    auto h = rt->spawn(std::move(completion_of));
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = h.try_join();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(r->value());
    EXPECT_EQ(face->count(4), 1u);
}

TEST_F(BleStreamTest, FailedIsPublishedBeforeTheCompletion) {
    // One frame and then silence trips the 5-second no-frame check, and the task checks that
    // readiness already says Failed when the completion wakes it.
    add_keyboard({.frame_limit = 1});
    begin();
    auto completion_task = [](BleAudioRecordingInput& in) -> async::Task<Ready> {
        auto done = co_await in.completion();
        (void)done;
        co_return in.readiness().borrow().state;
    };
    auto task = completion_task(*input);
    auto h = rt->spawn(std::move(task));
    play(7s, 500ms);
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = h.try_join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(r->value(), Ready::Failed);
}

}  // namespace stream_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio::ble
