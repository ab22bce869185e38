/*
 * Exercises the streaming steps of a recording session against a hand-built transport: the
 * standalone pieces (WAV encoding, speech timing, RMS, the pending-audio buffer and its flush) are
 * called directly, while the fixture drives a TransportStreaming over a real AppState, a test app
 * with two page clients and a two-thread runtime on a manual clock. A case starts a session with
 * begin() and installs connections with install() the way the transport would. It then feeds
 * chunks through handle_captured_samples, binds through handle_transport_bind, and reads each
 * connection's queue back as short strings from item_text. Timed waits go through run_advancing,
 * which moves the manual clock to each sleeper's wake-up. The fixture holds one run at a time, and
 * each begin() replaces it.
 */
#include "recording/session/streaming.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "recording/events.hpp"
#include "recording/session/session.hpp"
#include "settings/test_support.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "transport/connection.hpp"
#include "transport/protocol_audio.hpp"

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
namespace streaming_cases {

using namespace std::chrono_literals;
using error::ReportableError;
using error::UserFacingErrorCode;
using transport::protocol::WsOutMessage;

// The session id every case uses unless it names another; the expected wire strings below embed
// 41.
constexpr std::uint64_t ID = 41;

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// One item as the tests compare it: "config", "text <json>" or "audio <id> <bytes>".
std::string item_text(const WsOutMessage& m) {
    // Audio is checked first, because only audio items carry a payload struct. Anything that is
    // neither audio nor Config must be text, so the text payload is dereferenced without a check.
    if (const auto* audio = m.audio_payload()) {
        return "audio " + std::to_string(audio->session_id) + " " + std::to_string(audio->bytes.size());
    }
    if (std::holds_alternative<WsOutMessage::Config>(m.item)) return "config";
    return "text " + *m.text_payload();
}

// Reads a little-endian 32-bit field of the WAV header; for example, bytes 0x80 0x3E 0x00 0x00
// give 16,000.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The int promotion of b[at + 1] << 8 is narrowed to uint16 before the signed cast, so bytes
    // 0x01 0x80 read as 0x8001, that is -32,767.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | b[at + 1] << 8));
}

// A connection as the transport installs one: its queue, closed flag and generation.
struct Connection {
    // The sending half that install() puts into the transport's sender slot; activation and the
    // chunks enqueue through it.
    transport::OutgoingSender tx;
    async::UnboundedReceiver<WsOutMessage> rx;
    // The liveness flag of this connection. install() and disconnect_all() set it to true when the
    // connection is superseded or ends.
    transport::ClosedFlag flag;
    // The value install() read back from the transport's generation counter. Cases compare leases
    // and renewal counts against it.
    std::uint64_t generation = 0;

    // Drains whatever is queued right now without waiting, so a second call returns only the items
    // that arrived since the first.
    std::vector<WsOutMessage> take() {
        std::vector<WsOutMessage> out;
        while (auto m = rx.try_recv()) out.push_back(std::move(*m));
        return out;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& m : take()) out.push_back(item_text(m));
        return out;
    }
};

class StreamingTest : public ::testing::Test {
protected:
    // Two worker threads let a blocked-on task and the runtime's own work proceed together. The
    // manual clock is stored before anything reads the recording state's clock.
    StreamingTest() {
        auto rt = async::Runtime::create({.name = "streaming-test", .threads = 2});
        if (!rt) throw std::runtime_error("runtime");
        m_runtime = std::move(*rt);
        m_state->recording->clock.store(&m_clock);
        // manage() failing means the app would not hand the state to code that looks it up, so
        // construction stops there.
        if (!m_app.app().manage(m_state)) throw std::runtime_error("state not managed");
    }
    ~StreamingTest() override {
        // The runtime is shut down before the two page clients are reset.
        m_runtime->shutdown();
        m_main.reset();
        m_overlay.reset();
    }

    // A session the start command began: the record active, the run with its snapshot.
    SessionRun& begin(bool streaming, std::uint64_t id = ID) {
        (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                           [&](WsSessionState& r) { r.begin_session(id, FinalActionPermit::disabled); });
        // The broadcast sender is kept in the fixture while the receiver goes into the run's
        // control field.
        auto [tx, rx] = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
        m_signals = std::move(tx);
        SessionOptions options;
        options.streaming = streaming;
        options.max_recording_duration_secs = 180;
        m_run = std::make_unique<SessionRun>(SessionRun{.app = &m_app.app(),
                                                        .state = *m_state,
                                                        .session_id = id,
                                                        .options = options,
                                                        .processing = {},
                                                        .dictionary = {},
                                                        .control = std::move(rx),
                                                        .cancelled = std::make_shared<std::atomic<bool>>(false),
                                                        .channels = setup_session_channels(&m_state->recording),
                                                        .capture = {},
                                                        .snapshot = std::nullopt,
                                                        .started_at = m_clock.now(),
                                                        .executor = m_runtime->executor(),
                                                        .blocking = nullptr,
                                                        .random = std::minstd_rand(1)});
        // The first bind deadline is five seconds after the session's start, the same span as
        // TRANSPORT_BIND_WINDOW.
        m_run->capture = CaptureLoopState::initial(streaming, m_clock.now() + 5s);
        // Only the session id and the streaming flag differ between cases; the remaining arguments
        // give a voice-mode snapshot with no extra context. The snapshot's config_message is what
        // the first wire item must equal.
        m_run->snapshot = build_ws_config_snapshot(id, {}, {}, "", std::nullopt, std::nullopt, streaming, false,
                                                   transport::protocol::SessionMode::voice, false);
        return *m_run;
    }

    // Installs a new connection in place of the current one (whose flag is set).
    Connection install() {
        // An unbounded queue, so enqueueing from the session never blocks and the case can drain
        // it at leisure.
        auto [tx, rx] = async::unbounded<WsOutMessage>();
        Connection c{tx, std::move(rx), std::make_shared<std::atomic<bool>>(false), 0};
        transport::TransportControl& control = *m_state->transport;
        // The mutation lock is taken before the liveness lock and held across every slot update,
        // so the flag, generation, sender and status change as one step.
        auto mutation = control.mutation_lock.lock_ignoring_poison();
        auto liveness = control.liveness.lock_ignoring_poison();
        // The outgoing connection's flag is set before the new one is stored, which is how a
        // session holding the old lease learns it was replaced.
        if (*liveness && **liveness) (**liveness)->store(true);
        // fetch_add returns the old value, so the new connection's generation is one past it;
        // starting from 0, the first install gets 1.
        c.generation = control.generation.fetch_add(1) + 1;
        *control.sender.lock_ignoring_poison() = tx;
        *liveness = c.flag;
        *control.snapshot.lock_ignoring_poison() = transport::TransportSnapshot::connected();
        return c;
    }
    // The connection ends: its flag set, the slots emptied.
    void disconnect_all() {
        // The same lock order as install(); the old flag is set and then the liveness and sender
        // slots are emptied, so no lease can be taken afterwards.
        transport::TransportControl& control = *m_state->transport;
        auto mutation = control.mutation_lock.lock_ignoring_poison();
        auto liveness = control.liveness.lock_ignoring_poison();
        if (*liveness && **liveness) (**liveness)->store(true);
        liveness->reset();
        control.sender.lock_ignoring_poison()->reset();
        *control.snapshot.lock_ignoring_poison() = transport::TransportSnapshot::disconnected();
    }
    void set_status(transport::TransportSnapshot snapshot) {
        *m_state->transport->snapshot.lock_ignoring_poison() = std::move(snapshot);
    }

    template <class T>
    T run(async::Task<T> task) {
        // block_on runs the task on the fixture's runtime; a failed outcome becomes an exception
        // so the test stops at this point.
        auto r = m_runtime->block_on(std::move(task));
        if (!r) throw std::runtime_error("task failed");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    // Runs a task that waits on the manual clock: whenever it sleeps, time
    // moves to its wake-up, so a slow thread never sees its deadline pass early.
    template <class T>
    T run_advancing(async::Task<T> task) {
        // Spawned rather than blocked on, so this thread stays free to move the manual clock while
        // the task waits.
        auto handle = m_runtime->spawn(std::move(task));
        // A wall-clock cap, so a task that never finishes fails the case after 30 s instead of
        // hanging it.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!handle.is_finished() && std::chrono::steady_clock::now() < limit) {
            // When no timer is armed, the loop sleeps 1 ms of real time to let worker threads
            // reach their next wait.
            if (auto next = m_clock.next_deadline()) {
                m_clock.advance_to(*next);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        if (!handle.is_finished()) throw std::runtime_error("task did not end");
        auto r = handle.wait();
        if (!r) throw std::runtime_error("task failed");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }
    void bind() { run(m_streaming.handle_transport_bind(*m_run)); }
    // 512 samples of one value. As 16-bit PCM each chunk is 1,024 bytes, which is the "audio 41
    // 1024" the cases expect.
    void chunk(float value, std::size_t n = 512) {
        const auto samples = constant(n, value);
        m_streaming.handle_captured_samples(*m_run, samples);
    }

    std::vector<std::string> payloads(shell::testing::IpcClient& page, std::string_view name) {
        // pump() delivers the events emitted so far before they are read, so only what has already
        // reached the page is counted.
        page.pump();
        std::vector<std::string> out;
        for (const auto& e : page.events(name)) out.push_back(e.payload);
        return out;
    }
    // Reads the run's pending buffer through its own lock; poisoning is ignored so cases that
    // poison it can still inspect it.
    std::uint64_t pending_bytes() { return (*m_run->channels.pending->lock_ignoring_poison()).byte_total; }
    std::size_t pending_chunks() { return (*m_run->channels.pending->lock_ignoring_poison()).queue.size(); }
    // The (session id, milliseconds) pair stored in the recording state at the end of a session,
    // or empty when none was recorded.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> duration() {
        return *m_state->recording->audio_duration.lock_ignoring_poison();
    }

    // A manual clock, so that deadlines move only when a case advances it or run_advancing steps
    // to a wake-up.
    time::ManualClock m_clock;
    shell::testing::TestApp m_app;
    std::shared_ptr<state::AppState> m_state =
        std::make_shared<state::AppState>(state::AppState::create(settings::testing::test_sources()));
    std::unique_ptr<async::Runtime> m_runtime;
    // Two page clients, "main" and "waveform", so the speech-started event can be checked on each
    // window.
    std::unique_ptr<shell::testing::IpcClient> m_main = std::make_unique<shell::testing::IpcClient>(m_app.app(), "main");
    std::unique_ptr<shell::testing::IpcClient> m_overlay =
        std::make_unique<shell::testing::IpcClient>(m_app.app(), "waveform");
    std::optional<async::BroadcastSender<SessionControlSignal>> m_signals;
    std::unique_ptr<SessionRun> m_run;
    TransportStreaming m_streaming;
};

// Uses "voice" mode with null original text and selection, as built by begin()'s snapshot for id
// 41.
const std::string STREAM_START =
    R"(text {"type":"stream_start","session_id":41,"mode":"voice","original_text":null,"selection_metadata":null})";
const std::string STREAM_END = R"(text {"type":"stream_end","session_id":41})";
const std::string CANCEL = R"(text {"type":"cancel","session_id":41})";

// ---------------------------------------------------------------- the pieces

TEST(StreamingPieces, AWavFileHoldsTheSamplesAsTruncatedPcmBehindItsHeader) {
    // Values beyond ±1.0 test clamping, and 0.5 tests truncation toward zero.
    const std::vector<float> samples = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f};
    auto wav = samples_to_wav(samples, 16000);
    ASSERT_TRUE(wav);
    // Five 16-bit samples take 10 bytes after the 44-byte header.
    ASSERT_EQ(wav->size(), 44u + 10u);
    // Traced: 1.0 → 32767, -1.0 → -32767 (not -32768), 1.5 clamps to 32767, -1.5 clamps to -32768,
    // and 0.5 × 32767 = 16383.5 truncates to 16383.
    const std::vector<std::int16_t> expected = {32767, -32767, 32767, -32768, 16383};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(le16(*wav, 44 + 2 * i), expected[i]) << i;

    // 19,200 samples are 1.2 s at 16 kHz, which gives 38,400 data bytes.
    auto long_wav = samples_to_wav(constant(19'200, 0.1f), 16000);
    ASSERT_TRUE(long_wav);
    const std::vector<std::uint8_t>& w = *long_wav;
    ASSERT_EQ(w.size(), 44u + 38'400u);
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 38,400 + 36 = 38,436.
    EXPECT_EQ(le32(w, 4), 38'436u);
    EXPECT_EQ(std::string(w.begin() + 8, w.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(w, 16), 16u);
    EXPECT_EQ(le32(w, 20), 1u | 1u << 16) << "PCM, mono";
    EXPECT_EQ(le32(w, 24), 16'000u);
    // Byte rate = 16,000 samples × 2 bytes × 1 channel = 32,000.
    EXPECT_EQ(le32(w, 28), 32'000u);
    EXPECT_EQ(le32(w, 32), 2u | 16u << 16) << "block align 2, 16 bits";
    EXPECT_EQ(std::string(w.begin() + 36, w.begin() + 40), "data");
    EXPECT_EQ(le32(w, 40), 38'400u);

    // A rate of 0 yields an error result instead of a file.
    EXPECT_FALSE(samples_to_wav(samples, 0));
}

TEST(StreamingPieces, SpeechIsCountedInWholeMillisecondsAndVoicedFromTheThreshold) {
    // 4,784 × 1000 ÷ 16,000 = 299 exactly, one sample-count step below the 300 ms MIN_SPEECH_MS
    // boundary that 4,800 reaches.
    EXPECT_EQ(active_speech_ms(4'784, 16000), 299u);
    EXPECT_EQ(active_speech_ms(4'800, 16000), 300u);
    // The product saturates at the uint64 maximum before dividing, so the result is max ÷ 16,000
    // rather than a wrapped small number.
    EXPECT_EQ(active_speech_ms(std::numeric_limits<std::uint64_t>::max(), 16000),
              std::numeric_limits<std::uint64_t>::max() / 16000);
    EXPECT_EQ(active_speech_ms(100, 0), 0u);
    // A constant signal's RMS is its magnitude: 0.01 ≥ 0.006 counts as voiced, and 0.005 does not.
    EXPECT_GE(chunk_rms(constant(512, 0.01f)), SPEECH_RMS_THRESHOLD);
    EXPECT_LT(chunk_rms(constant(512, 0.005f)), SPEECH_RMS_THRESHOLD);
    EXPECT_EQ(chunk_rms({}), 0.0f);
}

TEST(StreamingPieces, ThePendingBufferKeepsTheNewestChunksUnderItsCap) {
    sync::Mutex<PendingAudioBuffer> buffer{PendingAudioBuffer{}};
    // Captures warn-level lines, so each drop's Warn can be counted by its text.
    log::ScopedCapture capture(log::Level::warn);
    const auto warns = [&] {
        std::size_t n = 0;
        for (const auto& line : capture.sink().lines()) n += line.text.find("缓冲区已满") != std::string::npos ? 1 : 0;
        return n;
    };
    // 200 values × 7 chunks = 1,400 chunks of 1,024 bytes, each chunk filled with its group's
    // value so the order can be checked later.
    for (std::uint8_t i = 0; i < 200; ++i) {
        for (int k = 0; k < 7; ++k) queue_pending_audio(buffer, ID, std::vector<std::uint8_t>(1024, i));
    }
    // 1,400 chunks fit; the next 6 as well; each one after that drops exactly one.
    for (int k = 0; k < 6; ++k) queue_pending_audio(buffer, ID, std::vector<std::uint8_t>(1024, 200));
    EXPECT_EQ(warns(), 0u);
    EXPECT_EQ(buffer.lock_ignoring_poison()->byte_total, 1'406u * 1024u);
    // Three more chunks exceed the 1,406-chunk total, so each call drops the single oldest chunk
    // and logs one Warn.
    for (int k = 0; k < 3; ++k) queue_pending_audio(buffer, ID, std::vector<std::uint8_t>(1024, 201));
    EXPECT_EQ(warns(), 3u);
    {
        auto b = buffer.lock_ignoring_poison();
        EXPECT_EQ(b->queue.size(), 1'406u);
        // The total stays at the cap, 1,406 × 1,024 = 1,439,744 bytes.
        EXPECT_EQ(b->byte_total, 1'439'744u);
        EXPECT_EQ(b->queue.front().pcm.front(), 0) << "the three oldest of the first seven went";
        // Of the seven chunks with value 0, three were dropped, so indexes 0 to 3 still hold 0 and
        // index 4 starts the value-1 group.
        EXPECT_EQ(b->queue[3].pcm.front(), 0);
        EXPECT_EQ(b->queue[4].pcm.front(), 1);
        EXPECT_EQ(b->queue.back().pcm.front(), 201);
    }
    // A chunk beyond the cap alone empties the queue and is kept.
    queue_pending_audio(buffer, 7, std::vector<std::uint8_t>(1'500'000, 9));
    auto b = buffer.lock_ignoring_poison();
    ASSERT_EQ(b->queue.size(), 1u);
    EXPECT_EQ(b->byte_total, 1'500'000u);
    EXPECT_EQ(b->queue.front().session_id, 7u);
}

TEST(StreamingPieces, AFlushSendsEachChunkWithItsOwnSessionAndAClosedChannelKeepsTheRestInOrder) {
    sync::Mutex<PendingAudioBuffer> buffer{PendingAudioBuffer{}};
    for (std::uint8_t i = 0; i < 4; ++i) {
        // Each chunk has its own session id (10 to 13) and size (100 to 103), so the flush order
        // and the id on each item can both be checked.
        queue_pending_audio(buffer, 10 + i, std::vector<std::uint8_t>(100 + i, i));
    }
    {
        auto [tx, rx] = async::unbounded<WsOutMessage>();
        // With the receiver closed, the first enqueue fails. The function returns true and the
        // four chunks stay queued in their original order with their full byte total.
        rx.close();
        EXPECT_TRUE(flush_pending_audio(buffer, tx));
        auto b = buffer.lock_ignoring_poison();
        ASSERT_EQ(b->queue.size(), 4u);
        for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(b->queue[i].pcm.size(), 100u + i);
        EXPECT_EQ(b->byte_total, 100u + 101u + 102u + 103u);
    }
    auto [tx, rx] = async::unbounded<WsOutMessage>();
    // On an open channel every chunk is sent, the queue empties and false is returned.
    EXPECT_FALSE(flush_pending_audio(buffer, tx));
    std::vector<std::string> got;
    while (auto m = rx.try_recv()) got.push_back(item_text(*m));
    EXPECT_EQ(got, (std::vector<std::string>{"audio 10 100", "audio 11 101", "audio 12 102", "audio 13 103"}));
    EXPECT_EQ(buffer.lock_ignoring_poison()->byte_total, 0u);

    // After poisoning, the flush returns true even though nothing is queued.
    settings::testing::poison(buffer);
    EXPECT_TRUE(flush_pending_audio(buffer, tx)) << "a poisoned buffer reports failure";
}

// ---------------------------------------------------------------- the audio path

TEST_F(StreamingTest, SpeechStartedNeedsTwoVoicedChunksInARowAndReachesEachWindowOnce) {
    begin(true);
    // The voiced/quiet/voiced sequence leaves the run of voiced chunks at one, because the quiet
    // chunk reset it, so no event fires yet.
    chunk(0.01f);
    chunk(0.005f);
    chunk(0.01f);
    EXPECT_TRUE(payloads(*m_main, SPEECH_STARTED_EVENT).empty()) << "a quiet chunk resets the run";
    // The next voiced chunk makes two in a row and the event fires. The two after it extend the
    // run without a second emission.
    chunk(0.01f);
    chunk(0.01f);
    chunk(0.01f);
    const std::vector<std::string> once = {R"({"session_id":41})"};
    EXPECT_EQ(payloads(*m_main, SPEECH_STARTED_EVENT), once);
    EXPECT_EQ(payloads(*m_overlay, SPEECH_STARTED_EVENT), once);
    const CaptureLoopState& c = m_run->capture;
    // All five voiced chunks count as active speech, including the one isolated by the quiet
    // chunk. The total counts all six chunks.
    EXPECT_EQ(c.active_speech_samples, 5u * 512u);
    EXPECT_EQ(c.total_samples, 6u * 512u);
    EXPECT_EQ(c.consecutive_voiced_chunks, 4u);
    EXPECT_TRUE(c.has_speech_activity);
    // With no bind, each 512-sample chunk is queued as 1,024 bytes of PCM.
    EXPECT_EQ(pending_chunks(), 6u) << "unbound: every chunk waits as PCM";
    EXPECT_EQ(pending_bytes(), 6u * 1024u);
}

TEST_F(StreamingTest, ABindAnnouncesTheSessionThenFlushesWhatWasQueuedBeforeAnyLiveChunk) {
    begin(true);
    chunk(0.2f);
    // 100 samples become a 200-byte chunk, which identifies it in the flushed order.
    chunk(0.3f, 100);
    Connection conn = install();
    bind();
    const CaptureLoopState& c = m_run->capture;
    EXPECT_TRUE(c.activated);
    EXPECT_TRUE(c.stream_started);
    EXPECT_TRUE(c.transport_active);
    ASSERT_TRUE(c.lease);
    EXPECT_EQ(c.lease->generation, conn.generation);
    chunk(0.4f);
    const auto items = conn.take();
    std::vector<std::string> texts;
    for (const auto& m : items) texts.push_back(item_text(m));
    // "config" and "stream_start" come first, then the two queued chunks in order, and then the
    // live chunk, showing the flush happens before any chunk arrives through the lease.
    EXPECT_EQ(texts, (std::vector<std::string>{"config", STREAM_START, "audio 41 1024", "audio 41 200", "audio 41 1024"}));
    EXPECT_EQ(*items[0].text_payload(), m_run->snapshot->config_message());
    // The live chunk uses the same per-sample conversion that pcm16_sample gives for 0.4.
    EXPECT_EQ(transport::protocol::pcm16_sample(0.4f), le16(items[4].audio_payload()->bytes, 0));
    EXPECT_EQ(pending_chunks(), 0u);

    auto record = m_state->recording->speech_session.lock_ignoring_poison();
    ASSERT_TRUE(record->sender);
    // The speech session record holds the same channel as the capture binding, so messages sent
    // through either reach this connection.
    EXPECT_TRUE(record->sender->same_channel(conn.tx));
    EXPECT_EQ(record->snapshot, m_run->snapshot);
}

TEST_F(StreamingTest, AReplacedConnectionGetsNoFurtherChunkAndTheNextBindFlushesInOrder) {
    begin(true);
    Connection first = install();
    bind();
    chunk(0.1f);
    EXPECT_EQ(first.texts(), (std::vector<std::string>{"config", STREAM_START, "audio 41 1024"}));

    // The second install sets the first connection's flag. The next chunk sees the stale lease,
    // drops the binding and queues its audio.
    Connection second = install();
    m_clock.advance(2s);
    chunk(0.2f);
    chunk(0.3f);
    EXPECT_TRUE(first.texts().empty()) << "nothing more on the replaced connection";
    EXPECT_FALSE(m_run->capture.lease);
    EXPECT_FALSE(m_run->capture.transport_active);
    // The deadline is re-armed from the moment of loss: 2 s after the start, plus 5 s.
    EXPECT_EQ(m_run->capture.bind_deadline, m_clock.now() + 5s) << "the deadline is re-armed";
    EXPECT_EQ(pending_chunks(), 2u);

    bind();
    chunk(0.4f);
    // The new connection receives the full announcement again, then the two queued chunks and then
    // the live one.
    EXPECT_EQ(second.texts(), (std::vector<std::string>{"config", STREAM_START, "audio 41 1024", "audio 41 1024",
                                                        "audio 41 1024"}));
}

TEST_F(StreamingTest, AReplacementDuringTheActivationLeavesTheSessionUnboundOrStale) {
    struct Case {
        const char* name;
        bool replace_session;
    };
    for (const Case& k : {Case{"connection replaced", false}, Case{"session replaced", true}}) {
        SCOPED_TRACE(k.name);
        begin(true);
        Connection first = install();
        const auto deadline = m_run->capture.bind_deadline;
        // Holding the lifecycle lock stops the activation at its first step, which lets the case
        // change things under it.
        auto lifecycle = m_state->recording->lifecycle_lock;
        auto held = lifecycle->try_lock();
        ASSERT_TRUE(held);
        // On a driven runtime the attempt runs, on this thread, as far as the
        // held lock: it has taken the first connection's lease.
        auto driven = async::Runtime::driven("bind-attempt");
        auto attempt = driven->spawn(m_streaming.handle_transport_bind(*m_run));
        driven->run_until_idle();
        EXPECT_FALSE(attempt.is_finished()) << "the attempt waits for the lifecycle lock";
        // The replacement happens after the attempt has taken the first connection's lease and
        // before it can enqueue anything.
        Connection second = install();
        if (k.replace_session) {
            (void)m_state->recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
                r.begin_session(ID + 1, FinalActionPermit::disabled);
            });
        }
        held->unlock();
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!attempt.is_finished() && std::chrono::steady_clock::now() < limit) {
            // run_until_idle returning 0 means no task was ready; the short sleep lets the lock
            // release and other threads catch up.
            if (driven->run_until_idle() == 0) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(attempt.is_finished());
        ASSERT_TRUE(attempt.wait());
        const CaptureLoopState& c = m_run->capture;
        EXPECT_FALSE(c.activated);
        EXPECT_FALSE(c.lease);
        // Only a session-record replacement marks the run stale; a replaced connection leaves it
        // free to bind again.
        EXPECT_EQ(c.session_stale, k.replace_session);
        // A failed activation keeps the original deadline, so the five seconds are counted from
        // the start and not from the retry.
        EXPECT_EQ(c.bind_deadline, deadline) << "a failed activation keeps the deadline";
        // Neither connection receives anything, because the lease check inside the guard fails
        // before "config" is enqueued.
        EXPECT_TRUE(first.texts().empty());
        EXPECT_TRUE(second.texts().empty());
    }
}

TEST_F(StreamingTest, AFailedActivationIsLoggedAndRequestsAReconnectOfThatConnection) {
    struct Case {
        const char* name;
        bool close_channel;
        const char* line;
    };
    for (const Case& k : {Case{"closed channel", true, "❌ 绑定持久 transport 失败: 发送会话配置失败: channel closed"},
                          Case{"unflushable buffer", false, "❌ 绑定持久 transport 失败: 发送缓存音频失败"}}) {
        SCOPED_TRACE(k.name);
        log::ScopedCapture capture(log::Level::info);
        begin(true);
        chunk(0.1f);
        Connection conn = install();
        // Closing the receiver makes the "config" enqueue fail, which is the first step of
        // activation.
        if (k.close_channel) conn.rx.close();
        // A poisoned pending buffer lets "config" and "stream_start" go out but makes the flush
        // fail.
        if (!k.close_channel) settings::testing::poison(*m_run->channels.pending);
        const auto deadline = m_run->capture.bind_deadline;
        bind();
        EXPECT_TRUE(capture.sink().contains(k.line));
        EXPECT_FALSE(m_run->capture.activated);
        EXPECT_FALSE(m_run->capture.bound_sender);
        EXPECT_EQ(m_run->capture.bind_deadline, deadline);
        // Both failures request a reconnect with this reason.
        EXPECT_TRUE(capture.sink().contains("reason=session_activation_failed"));
        // The request renews the connection the session tried to use: the generation moves one
        // past the one it observed.
        EXPECT_EQ(m_state->transport->generation.load(), conn.generation + 1) << "the same connection is renewed";
    }
}

TEST_F(StreamingTest, WithoutAConnectionOnlyTheDeadlineFailsTheSession) {
    begin(true);
    // With nothing installed, a bind before the deadline sets no failure and does not mark the
    // session stale.
    bind();
    EXPECT_FALSE(m_run->capture.failure);
    EXPECT_FALSE(m_run->capture.session_stale);
    // At exactly the deadline, the next bind sets the service_timeout failure with the fixed
    // technical detail.
    m_clock.advance(5s);
    bind();
    ASSERT_TRUE(m_run->capture.failure);
    EXPECT_EQ(m_run->capture.failure->code(), UserFacingErrorCode::service_timeout);
    EXPECT_EQ(m_run->capture.failure->message(), "连接语音服务超时。请检查网络后重试。");
    EXPECT_EQ(m_run->capture.failure->technical_detail(), "transport bind deadline expired");

    begin(true);
    m_clock.advance(5s);
    // A connect under way with an earlier attempt's error: no new request, that error as the detail.
    set_status({transport::TransportStatus::connecting, UserFacingErrorCode::service_unavailable, "HTTP 503"});
    bind();
    ASSERT_TRUE(m_run->capture.failure);
    EXPECT_EQ(m_run->capture.failure->technical_detail(), "HTTP 503");
}

TEST_F(StreamingTest, ASessionThatLostItsRecordNeitherBindsNorAsksForAConnection) {
    begin(true);
    Connection conn = install();
    (void)m_state->recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) { r.reset(); });
    bind();
    EXPECT_TRUE(m_run->capture.session_stale);
    EXPECT_FALSE(m_run->capture.activated);
    EXPECT_TRUE(conn.texts().empty());
    // Because the session no longer owns the record, it does not ask for a reconnect, and the
    // generation is unchanged.
    EXPECT_FALSE(run(m_streaming.request_transport_reconnect_if_owned(*m_run, "recording_session_bind", std::nullopt)));
    EXPECT_EQ(m_state->transport->generation.load(), conn.generation);
}

TEST_F(StreamingTest, AnAssistantSessionBindsOnlyOnItsAuthorisedGeneration) {
    begin(true);
    m_run->snapshot->mode = transport::protocol::SessionMode::assistant;
    Connection conn = install();
    // An authorisation generation that differs from the live connection's generation fails the
    // bind before anything is enqueued.
    m_run->capture.assistant_authorization_generation = conn.generation + 5;
    bind();
    ASSERT_TRUE(m_run->capture.failure);
    EXPECT_EQ(m_run->capture.failure->code(), UserFacingErrorCode::assistant_unavailable);
    EXPECT_EQ(m_run->capture.failure->technical_detail(), streaming_text::ASSISTANT_GENERATION_CHANGED);
    EXPECT_TRUE(conn.texts().empty());

    m_run->capture.failure.reset();
    // Once the authorisation matches the live generation, the same run activates normally.
    m_run->capture.assistant_authorization_generation = conn.generation;
    bind();
    EXPECT_TRUE(m_run->capture.activated);
}

// ---------------------------------------------------------------- the end of the stream

TEST_F(StreamingTest, TheFinalItemFollowsTheAudioAndRecordsTheDuration) {
    struct Case {
        const char* name;
        bool streaming;
        std::vector<std::string> after_bind;
        std::uint64_t ms;
    };
    // 19,200 voiced samples: 37 chunks of 512 and one of 256.
    const std::vector<Case> cases = {
        {"streaming", true, {"audio 41 1024", "audio 41 512", STREAM_END}, 1200},
        {"a WAV file", false, {"audio 41 38444"}, 1200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        begin(k.streaming);
        Connection conn = install();
        bind();
        (void)conn.take();
        // 37 × 512 + 256 = 19,200 voiced samples, which is 1,200 ms at 16 kHz.
        for (int i = 0; i < 37; ++i) chunk(0.1f);
        chunk(0.1f, 256);
        std::vector<std::string> sent = conn.texts();
        if (k.streaming) {
            ASSERT_EQ(sent.size(), 38u);
            // Of the 38 live chunks only the last two are kept for comparison: one of 1,024 bytes
            // and the 512-byte tail.
            sent.erase(sent.begin(), sent.begin() + 36);
        }
        bool released = false;
        // send_remaining_audio calls the release callback and returns true on a normal send.
        EXPECT_TRUE(run(m_streaming.send_remaining_audio(*m_run, [&] { released = true; })));
        EXPECT_TRUE(released);
        for (auto& t : conn.texts()) sent.push_back(t);
        EXPECT_EQ(sent, k.after_bind);
        // The recorded duration is 19,200 × 1000 ÷ 16,000 = 1,200 ms in both modes.
        EXPECT_EQ(duration(), (std::pair<std::uint64_t, std::uint64_t>{ID, k.ms}));
        EXPECT_TRUE(payloads(*m_main, STT_ERROR_EVENT).empty());
    }
}

TEST_F(StreamingTest, TooLittleSpeechEndsWithTheNoSpeechErrorUnlessAStreamWasStarted) {
    struct Case {
        const char* name;
        bool streaming;
        bool bound;
        std::size_t voiced_samples;
        bool sent;
        std::vector<std::string> wire;
    };
    const std::vector<Case> cases = {
        {"wav, 299 ms", false, true, 4'784, false, {"config"}},
        {"wav, 300 ms", false, true, 4'800, true, {"config", "audio 41 17836"}},
        {"streamed, 64 ms", true, true, 1'024, true, {"config", STREAM_START, "audio 41 1024", "audio 41 1024",
                                                      "audio 41 8192", STREAM_END}},
        {"never streamed", true, false, 1'024, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        m_main->clear_events();
        begin(k.streaming);
        Connection conn = install();
        if (k.bound) bind();
        // The voiced samples are split into two chunks, so two voiced chunks in a row also trigger
        // speech detection.
        chunk(0.1f, k.voiced_samples / 2);
        chunk(0.1f, k.voiced_samples - k.voiced_samples / 2);
        // 4,096 silent samples add to the total but not to active speech.
        chunk(0.0f, 4'096);
        // An abnormal end without a binding goes through finish_binding_after_capture before the
        // final send.
        if (!k.bound) run(m_streaming.finish_binding_after_capture(*m_run, false));
        EXPECT_EQ(run(m_streaming.send_remaining_audio(*m_run, [] {})), k.sent);
        EXPECT_EQ(conn.texts(), k.wire);
        const auto errors = payloads(*m_main, STT_ERROR_EVENT);
        if (k.sent) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        const std::uint64_t counted = k.bound ? k.voiced_samples : 0;
        ASSERT_EQ(errors.size(), 1u);
        // The metadata is counted × 1000 ÷ 16,000: for 4,784 samples, 299 ms.
        EXPECT_EQ(errors[0], R"({"code":"recognition_failed","message":"没有识别出有效内容。请重新说一遍。","metadata":{"active_speech_ms":)" +
                                 std::to_string(counted * 1000 / 16000) + R"(,"active_speech_samples":)" +
                                 std::to_string(counted) +
                                 R"(,"reason":"no_speech"},"session_id":41,"text":"没有识别出有效内容。请重新说一遍。"})");
    }
}

TEST_F(StreamingTest, AFailedSessionReportsOnceAndCancelsTheStreamItStarted) {
    begin(true);
    Connection conn = install();
    bind();
    for (int i = 0; i < 12; ++i) chunk(0.1f);
    (void)conn.take();
    // A fatal error recorded during capture makes the final send return false. Because a stream
    // was started, a "cancel" is sent.
    m_run->capture.pending_fatal_error = ReportableError(UserFacingErrorCode::service_unavailable, "closed 1006");
    EXPECT_FALSE(run(m_streaming.send_remaining_audio(*m_run, [] {})));
    EXPECT_EQ(conn.texts(), (std::vector<std::string>{CANCEL}));
    // Called with the run's emitted flag; after it, the page has exactly one stt-error carrying
    // the given code.
    emit_stt_error_once(m_app.app(), ID, m_run->capture.stt_error_emitted, UserFacingErrorCode::service_unavailable);
    const auto errors = payloads(*m_main, STT_ERROR_EVENT);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(R"("code":"service_unavailable")"), std::string::npos);
}

TEST_F(StreamingTest, AnEncodingFailureReportsAnInternalError) {
    // The injected encoder always fails, so the WAV step's error path runs while "config" has
    // already been sent.
    TransportStreaming failing([](std::span<const float>, std::uint32_t) -> Result<std::vector<std::uint8_t>, std::string> {
        return fail(std::string("encoder out of memory"));
    });
    begin(false);
    Connection conn = install();
    run(failing.handle_transport_bind(*m_run));
    for (int i = 0; i < 12; ++i) failing.handle_captured_samples(*m_run, constant(512, 0.1f));
    log::ScopedCapture capture(log::Level::error);
    EXPECT_FALSE(run(failing.send_remaining_audio(*m_run, [] {})));
    EXPECT_TRUE(capture.sink().contains("encoder out of memory"));
    // Only "config" is on the wire; no audio item follows the failed encoding.
    EXPECT_EQ(conn.texts(), (std::vector<std::string>{"config"}));
    const auto errors = payloads(*m_main, STT_ERROR_EVENT);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(R"("code":"recording_internal")"), std::string::npos);
}

TEST_F(StreamingTest, SpeechThatNeverReachedAConnectionIsATimeoutNotSilence) {
    begin(true);
    // Every activation fails on the installed connection and no renewal is
    // admitted while it is connecting, so no bind attempt sets a failure.
    Connection conn = install();
    // The closed receiver makes each activation fail at "config", and the connecting status stops
    // a renewal request, so binding never succeeds.
    conn.rx.close();
    set_status(transport::TransportSnapshot::connecting());
    for (int i = 0; i < 32; ++i) chunk(0.1f);
    bind();
    EXPECT_FALSE(m_run->capture.failure);
    // normal_end is true. The wait for a binding runs until the manual clock passes the deadline,
    // then sets service_timeout.
    run_advancing(m_streaming.finish_binding_after_capture(*m_run, true));
    ASSERT_TRUE(m_run->capture.failure);
    EXPECT_EQ(m_run->capture.failure->code(), UserFacingErrorCode::service_timeout);
    EXPECT_EQ(m_run->capture.failure->technical_detail(), "transport bind deadline expired");
    // The queued audio is discarded when the deadline fails the session, so no samples remain
    // counted.
    EXPECT_EQ(m_run->capture.total_samples, 0u) << "the audio was discarded";
    EXPECT_FALSE(run(m_streaming.send_remaining_audio(*m_run, [] {})));
    const auto errors = payloads(*m_main, STT_ERROR_EVENT);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(R"("code":"service_timeout")"), std::string::npos);
}

TEST_F(StreamingTest, ASessionReplacedBeforeItsFinalItemCancelsAndPublishesNothing) {
    begin(true);
    Connection conn = install();
    bind();
    for (int i = 0; i < 12; ++i) chunk(0.1f);
    (void)conn.take();
    // A newer start took the record; the old session has not noticed yet.
    (void)m_state->recording.with_lock(&RecordingControl::speech_session,
                                       [](WsSessionState& r) { r.begin_session(ID + 1, FinalActionPermit::disabled); });
    EXPECT_FALSE(run(m_streaming.send_remaining_audio(*m_run, [] {})));
    EXPECT_TRUE(m_run->capture.session_stale);
    EXPECT_EQ(conn.texts(), (std::vector<std::string>{CANCEL}));
    EXPECT_TRUE(payloads(*m_main, STT_ERROR_EVENT).empty());
    // A stale session records no duration and emits no stt-error; it only cancels its own stream.
    EXPECT_FALSE(duration());
}

TEST_F(StreamingTest, TheFinalItemWaitsForABindingWithinItsOwnFiveSeconds) {
    // Replaced just before the final item: the new connection gets the whole
    // announcement, the queued audio and then the end.
    begin(true);
    Connection first = install();
    bind();
    for (int i = 0; i < 12; ++i) chunk(0.1f);
    // The first connection's twelve chunks are already sent. The chunk after the replacement finds
    // its lease stale and is queued.
    Connection second = install();
    chunk(0.2f);
    (void)first.take();
    // The final send rebinds on the second connection, flushes the queued chunk and then sends
    // "stream_end".
    EXPECT_TRUE(run_advancing(m_streaming.send_remaining_audio(*m_run, [] {})));
    EXPECT_EQ(second.texts(), (std::vector<std::string>{"config", STREAM_START, "audio 41 1024", STREAM_END}));

    // No connection at all: one service_timeout once the five seconds are over.
    m_main->clear_events();
    begin(true);
    Connection third = install();
    bind();
    for (int i = 0; i < 12; ++i) chunk(0.1f);
    // With no connection left, the final send waits out its own 5 s window and then fails.
    disconnect_all();
    const auto started = m_clock.now();
    EXPECT_FALSE(run_advancing(m_streaming.send_remaining_audio(*m_run, [] {})));
    // At least five seconds of manual-clock time passed while the final send waited for a binding.
    EXPECT_GE(m_clock.now() - started, 5s);
    const auto errors = payloads(*m_main, STT_ERROR_EVENT);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(R"("code":"service_timeout")"), std::string::npos);
}

}  // namespace streaming_cases
}  // namespace
}  // namespace vk::recording::session
