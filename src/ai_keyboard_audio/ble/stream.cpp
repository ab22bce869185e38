/*
 * Runs one Bluetooth keyboard recording on a detached worker. begin_ble_audio_recording takes the
 * stream slot and the microphone lease before it returns. run_worker then gets device-I/O
 * admission and the GATT session, subscribes, negotiates the V5 Start, and loops in Streamer::run
 * until the stream is drained, aborted or failed. Each notification's Opus frame is decoded to
 * PCM, which BleRecordingChunker cuts into fixed-size float chunks on a bounded channel. The
 * caller steers the worker only through the RecordingRequest watch and learns the end from the
 * shared BleAudioRecordingCompletion, which is published after everything the worker held is
 * released.
 */
#include "ai_keyboard_audio/ble/stream.hpp"

#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "keyboard_microphone_lease/lease.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

namespace vk::ai_keyboard_audio::ble {

namespace {

using Failed = std::unexpected<BleAudioRecordingFailure>;

BleAudioRecordingFailure stream_not_ready(std::string text) { return BleAudioRecordingFailure::not_ready(std::move(text)); }

// Yields 0 when `to` is not after `from`, so a clock that has not moved cannot underflow;
// otherwise the difference is truncated to whole milliseconds.
std::uint64_t ms_between(time::Instant from, time::Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A deadline that never comes while the stream is not finishing.
constexpr time::Duration DORMANT = std::chrono::hours(24 * 365);

// What the worker holds until the stream ends, released in this order
// before the completion is published.
struct Held {
    // Acquired first in begin_ble_audio_recording and reset last, so release runs in the reverse
    // order of acquisition.
    std::optional<StreamGuard> slot;
    std::optional<keyboard_microphone_lease::KeyboardMicrophoneLease> lease;
    std::optional<state::DeviceIoGuard> admission;

    // Each reset is a no-op on an empty optional, so calling this twice, as run_stream and
    // run_worker may, is harmless.
    void release() {
        admission.reset();
        lease.reset();
        slot.reset();
    }
};

struct Drained {
    std::vector<float> residual;
};
struct Aborted {};
using StreamOutcome = std::variant<Drained, Aborted, BleAudioRecordingFailure>;

// Everything the worker owns for one stream; `started` is left empty by begin_ble_audio_recording
// and set when run_worker begins, so elapsed_ms counts from the worker's start.
struct StreamContext {
    BleAudioEnvironment env;
    std::uint64_t session_id = 0;
    std::string device_name;
    state::KeyboardDeviceIoAdmission admission;
    RequestReceiver request;
    async::WatchSender<BleAudioRecordingReadiness> readiness;
    time::Instant started{};

    [[nodiscard]] std::uint64_t elapsed_ms() const { return ms_between(started, env.clock->now()); }
    void boundary(std::string_view stage) const {
        VK_LOG_WARN("Bluetooth keyboard boundary session={} stage={} elapsed_ms={}", session_id, stage, elapsed_ms());
    }
};

// The counters and positions of one stream.
struct StreamState {
    // Set once, by the first Finish request; finish_at then anchors both the drain deadline and
    // the after_finish_ms log.
    bool finishing = false;
    time::Instant finish_at{};
    time::Instant start_ack_at{};
    time::Instant last_frame_at{};
    // The next sequence wanted, that is the last accepted frame's sequence + 1; empty until a
    // frame is accepted, and then the watermark is 0.
    std::optional<std::uint32_t> expected;
    CreditAcknowledger credit;
    std::uint64_t frames = 0;
    std::uint64_t gap_frames = 0;
    std::uint64_t invalid_frames = 0;
    std::uint64_t out_of_order_frames = 0;
    std::uint64_t max_interarrival_ms = 0;
    std::optional<time::Instant> last_packet_at;
    std::optional<std::uint32_t> first_capture_ms;
    std::optional<std::uint32_t> last_capture_ms;
    std::uint32_t max_capture_interval_ms = 0;

    [[nodiscard]] std::uint32_t watermark() const { return expected.value_or(0); }
};

// Acquires the admission, raced against a change of the request.
async::Task<std::variant<state::DeviceIoGuard, RequestChanged, BleAudioRecordingFailure>> admit(StreamContext& ctx) {
    // The acquisition runs as its own task so it can be raced and aborted; the biased select
    // checks the request first, so a change arriving together with the admission wins.
    auto acquisition = ctx.admission.acquire();
    auto handle = async::spawn(ctx.env.executor, std::move(acquisition));
    auto first = co_await async::select(async::SelectOrder::biased, async::changed(ctx.request), async::join(handle));
    if (first.index() == 0) {
        // The acquisition is aborted and joined before returning, so it has ended before `ctx` can
        // go away; its result is dropped.
        handle.abort();
        auto dropped = co_await handle.join();
        (void)dropped;
        co_return RequestChanged{};
    }
    auto joined = std::move(std::get<1>(first));
    if (!joined) {
        // A join fault is rethrown as an exception; any other join error, such as a cancellation,
        // is treated like a change of the request.
        if (joined.error().is_fault()) std::rethrow_exception(joined.error().exception);
        co_return RequestChanged{};
    }
    auto admitted = std::move(*joined);
    // A refusal from the admission becomes a NotReady failure carrying the refusal's message.
    if (!admitted) co_return stream_not_ready(std::string(state::device_io_refusal_message(admitted.error())));
    co_return std::move(*admitted);
}

// Handles the events after the Start acknowledgement; `state` is public so run_stream can log the
// counters after run returns, whatever the outcome.
class Streamer {
public:
    Streamer(StreamContext& ctx, BleRecordingChunker& chunker, AudioLink& link, BleControlWriter& writer,
             BleNotificationPump& pump)
        : m_ctx(ctx), m_chunker(chunker), m_link(link), m_writer(writer), m_pump(pump) {}

    StreamState state;

    // The loop after the Start acknowledgement.
    async::Task<StreamOutcome> run(std::minstd_rand& order) {
        time::Clock& clock = *m_ctx.env.clock;
        const time::Instant now = clock.now();
        state.start_ack_at = now;
        state.last_frame_at = now;
        async::Interval credit(clock, CREDIT_REFRESH, async::MissedTick::delay, now + CREDIT_REFRESH);
        async::Interval frame_check(clock, FRAME_CHECK, async::MissedTick::delay);
        async::Interval finish_repeat(clock, FINISH_REPEAT, async::MissedTick::delay, now + DORMANT);
        while (true) {
            // `now` is taken once, before the loop, so while not finishing the deadline is a year
            // away and never fires; after Finish it is finish_at + DRAIN_DEADLINE.
            const time::Instant drain_at = state.finishing ? state.finish_at + DRAIN_DEADLINE : now + DORMANT;
            auto event = co_await async::select(
                order, async::changed(m_ctx.request), async::until(clock, drain_at), async::tick(finish_repeat),
                async::tick(credit), async::tick(frame_check), async::changed(m_writer.failure()),
                async::changed(m_pump.failure()), async::recv(m_pump.packets()));
            std::optional<StreamOutcome> end;
            switch (event.index()) {
                // The case numbers follow the order of the select's arguments.
                case 0: end = on_request(std::get<0>(event), finish_repeat); break;
                case 1:
                    end = stream_not_ready(fmt::format(fmt::runtime(text::DRAIN_TIMED_OUT), m_ctx.session_id));
                    break;
                case 2:
                    // Finish is repeated with the current watermark for as long as the drain is
                    // pending.
                    if (state.finishing) end = queue(Opcode::finish, state.watermark());
                    break;
                case 3:
                    // A periodic Credit with the current watermark, independent of the
                    // every-8-frames rule, once any frame has been accepted.
                    if (state.expected) end = queue(Opcode::credit, *state.expected);
                    break;
                case 4:
                    // The silence limit is checked only while streaming; while finishing, the
                    // drain deadline bounds the wait instead.
                    if (!state.finishing && clock.now() - state.last_frame_at > FRAME_SILENCE_LIMIT) {
                        end = stream_not_ready(std::string(text::NO_FRAME));
                    }
                    break;
                case 5:
                    end = stream_not_ready(failure_watch_text(m_writer.failure(), text::WRITER_CLOSED, text::WRITER_FAILED));
                    break;
                case 6:
                    end = stream_not_ready(failure_watch_text(m_pump.failure(), text::PUMP_CLOSED, text::PUMP_FAILED));
                    break;
                default: {
                    auto& packet = std::get<7>(event);
                    // recv yields no packet when the pump's channel has closed.
                    if (!packet) {
                        end = stream_not_ready(std::string(text::PUMP_STOPPED));
                    } else {
                        end = on_packet(*packet);
                    }
                    break;
                }
            }
            if (end) co_return std::move(*end);
        }
    }

private:
    // Returns a NotReady outcome carrying the writer's error text, or none to keep streaming.
    std::optional<StreamOutcome> queue(Opcode opcode, std::uint32_t argument) {
        auto queued = m_writer.queue(opcode, argument);
        if (!queued) return stream_not_ready(std::move(queued).error());
        return std::nullopt;
    }

    std::optional<StreamOutcome> on_request(bool alive, async::Interval& finish_repeat) {
        // `alive` is false when the request's sender is gone, which counts as an abort.
        if (!alive) return Aborted{};
        const RecordingRequest request = m_ctx.request.borrow();
        if (request == RecordingRequest::Abort) return Aborted{};
        // Only the first Finish acts; Continue and repeated Finish requests are ignored.
        if (request != RecordingRequest::Finish || state.finishing) return std::nullopt;
        time::Clock& clock = *m_ctx.env.clock;
        state.finishing = true;
        state.finish_at = clock.now();
        // Finish is sent at once, and the repeat interval is re-armed from now, so repeats follow
        // every FINISH_REPEAT after it.
        if (auto failed = queue(Opcode::finish, state.watermark())) return failed;
        finish_repeat.reset_at(clock.now());
        VK_LOG_INFO("Bluetooth keyboard boundary session={} stage=finish_requested elapsed_ms={} "
                    "consumed_next_sequence={}",
                    m_ctx.session_id, m_ctx.elapsed_ms(), state.watermark());
        return std::nullopt;
    }

    std::optional<StreamOutcome> on_packet(const Packet& packet) {
        const ByteView bytes(packet);
        const std::uint64_t session = m_ctx.session_id;
        // Left-overs of another session are dropped before anything is counted, and status records
        // go to on_status without touching the frame timing.
        if (is_foreign_session_record(bytes, session)) return std::nullopt;
        if (has_magic(bytes, STATUS_MAGIC)) return on_status(bytes);

        time::Clock& clock = *m_ctx.env.clock;
        const time::Instant arrival = clock.now();
        // The interarrival maximum covers every own-session audio packet, including ones rejected
        // below.
        if (state.last_packet_at) {
            state.max_interarrival_ms = std::max(state.max_interarrival_ms, ms_between(*state.last_packet_at, arrival));
        }
        state.last_packet_at = arrival;

        auto frame = parse_audio_packet(bytes, session);
        if (!frame) {
            count_invalid(Invalid::frame, frame.error());
            return std::nullopt;
        }
        // Example: expected 10, sequence 13 gives d = 3, so three concealed frames are pushed
        // before frame 13, keeping the chunker's timeline whole; d = 0 is the normal case, and d <
        // 0 is dropped without changing `expected`.
        if (state.expected) {
            const std::int32_t d = sequence_distance(frame->sequence, *state.expected);
            if (d < 0) {
                ++state.out_of_order_frames;
                return std::nullopt;
            }
            if (d > MAX_CONCEALED_GAP) return stream_not_ready(fmt::format(fmt::runtime(text::SEQUENCE_JUMP), d));
            if (d >= 1) {
                VK_LOG_WARN("Bluetooth keyboard recording concealed sequence gap session={} missing_frames={} "
                            "expected={} received={}",
                            session, d, *state.expected, frame->sequence);
                for (std::int32_t i = 0; i < d; ++i) {
                    auto concealed = m_link.decoder.conceal_into(m_samples.samples);
                    if (!concealed) return stream_not_ready(std::move(concealed).error());
                    if (auto pushed = m_chunker.push_frame(m_samples.samples); !pushed) {
                        return stream_not_ready(std::move(pushed).error());
                    }
                }
                state.gap_frames += static_cast<std::uint64_t>(d);
            }
        }
        // A frame that fails to decode is counted and skipped; `expected` stays put, so if the
        // next frame has the following sequence, it is seen as a gap of 1 and one concealed frame
        // fills the hole.
        if (auto decoded = m_link.decoder.decode_into(*frame, m_samples); !decoded) {
            count_invalid(Invalid::opus, decoded.error());
            return std::nullopt;
        }
        if (auto pushed = m_chunker.push_frame(m_samples.samples); !pushed) return stream_not_ready(std::move(pushed).error());

        ++state.frames;
        const std::uint32_t capture = frame->capture_timestamp_ms;
        if (!state.first_capture_ms) state.first_capture_ms = capture;
        if (state.last_capture_ms) {
            // The largest step between the capture timestamps of consecutive accepted frames.
            state.max_capture_interval_ms = std::max(state.max_capture_interval_ms, capture - *state.last_capture_ms);
        }
        state.last_capture_ms = capture;
        const std::uint32_t next = frame->sequence + 1;
        state.expected = next;
        // CreditAcknowledger asks for a Credit after every 8 newly consumed watermarks, for
        // example after sequences 7 and 15 when a stream starts at 0.
        if (state.credit.observe_consumed(next)) {
            if (auto failed = queue(Opcode::credit, next)) return failed;
        }
        // Only accepted frames reset the silence check; invalid and out-of-order packets do not.
        state.last_frame_at = arrival;
        // Readiness becomes Ready once, at the first decoded frame, not at the Start
        // acknowledgement.
        if (state.frames == 1) {
            m_ctx.readiness.send(BleAudioRecordingReadiness{BleAudioRecordingReadiness::State::Ready, std::nullopt});
            VK_LOG_WARN("Bluetooth keyboard boundary session={} stage=first_pcm_emitted elapsed_ms={} "
                        "after_start_ack_ms={} sequence={} capture_timestamp_ms={}",
                        session, m_ctx.elapsed_ms(), ms_between(state.start_ack_at, arrival), frame->sequence,
                        capture);
        }
        return std::nullopt;
    }

    enum class Invalid : std::uint8_t { frame, opus };
    void count_invalid(Invalid kind, std::string_view error) {
        ++state.invalid_frames;
        // Logs the 1st, 10th, 20th, … invalid frame, so a broken stream cannot flood the log;
        // every one is still counted.
        if (state.invalid_frames != 1 && state.invalid_frames % 10 != 0) return;
        if (kind == Invalid::frame) {
            VK_LOG_WARN("Bluetooth keyboard recording ignored invalid frame session={} count={} error={}",
                        m_ctx.session_id, state.invalid_frames, error);
        } else {
            VK_LOG_WARN("Bluetooth keyboard recording ignored invalid Opus frame session={} count={} error={}",
                        m_ctx.session_id, state.invalid_frames, error);
        }
    }

    // A status that fails to decode, a Rejected kind, a Drained before Finish, or a watermark
    // mismatch ends the stream as NotReady. Start acks and non-Ok Drained statuses are ignored.
    // The diagnostics word is only logged.
    std::optional<StreamOutcome> on_status(ByteView bytes) {
        auto status = decode_status_packet(bytes, m_ctx.session_id);
        if (!status) return stream_not_ready(std::string(status.error()));
        if (status->kind == StatusKind::rejected) {
            return stream_not_ready(fmt::format(fmt::runtime(text::REJECTED_WHILE_STREAMING), result_name(status->result)));
        }
        if (status->kind != StatusKind::drained || status->result != StatusResult::ok) return std::nullopt;
        if (!state.finishing) return stream_not_ready(std::string(text::DRAINED_BEFORE_FINISH));
        // The keyboard must have drained exactly up to the host's next expected sequence, 0 if no
        // frame was accepted.
        if (auto mismatch = validate_drained_watermark(state.expected, status->value)) {
            return stream_not_ready(std::move(*mismatch));
        }
        const std::uint64_t session = m_ctx.session_id;
        if (auto d = decode_capture_diagnostics(status->detail)) {
            VK_LOG_WARN("Bluetooth keyboard firmware pre-Opus diagnostics session={} avg_rms_milli={} peak_milli={} "
                        "below_level_percent={} clipped={} discontinuous={}",
                        session, d->avg_rms_milli, d->peak_milli, d->below_level_percent, d->clipped,
                        d->discontinuous);
        } else {
            VK_LOG_WARN("Bluetooth keyboard firmware pre-Opus diagnostics unavailable session={} detail={}", session,
                        status->detail);
        }
        VK_LOG_WARN("Bluetooth keyboard boundary session={} stage=drained elapsed_ms={} after_finish_ms={}", session,
                    m_ctx.elapsed_ms(), ms_between(state.finish_at, m_ctx.env.clock->now()));
        return Drained{};
    }

    // The references point at objects owned by run_stream that outlive the Streamer; m_samples is
    // one buffer reused for every decode and concealment.
    StreamContext& m_ctx;
    BleRecordingChunker& m_chunker;
    AudioLink& m_link;
    BleControlWriter& m_writer;
    BleNotificationPump& m_pump;
    DecodedFrame m_samples;
};

// The stream from the admission to its end; `held` is released before it returns.
async::Task<StreamOutcome> run_stream(StreamContext& ctx, Held& held, BleRecordingChunker& chunker) {
    ctx.boundary("worker_started");
    auto admitted = co_await admit(ctx);
    if (admitted.index() == 1) co_return Aborted{};
    if (admitted.index() == 2) co_return std::get<2>(std::move(admitted));
    held.admission.emplace(std::get<0>(std::move(admitted)));
    ctx.boundary("maintenance_admitted");

    auto acquiring = acquire_audio_session(ctx.env, ctx.device_name, std::string(RECORDING_GATT_PURPOSE), ctx.request);
    auto acquired = co_await std::move(acquiring);
    if (acquired.index() == 1) co_return Aborted{};
    if (acquired.index() == 2) co_return std::get<2>(std::move(acquired));
    ctx.boundary("gatt_acquired");

    // Preparing and subscribing have no request race; their errors are returned as they come.
    auto prepared = prepare_audio_link(std::get<0>(std::move(acquired)));
    if (!prepared) co_return std::move(prepared).error();
    std::optional<AudioLink> link(std::move(*prepared));
    auto subscribed = co_await subscribe_audio_link(*link);
    if (!subscribed) co_return std::move(subscribed).error();
    ctx.boundary("notifications_ready");

    std::optional<BleNotificationPump> pump(spawn_notification_pump(ctx.env, std::move(*subscribed), link->audio.uuid));
    std::optional<BleControlWriter> writer(
        spawn_control_writer(ctx.env, link->session.peripheral(), link->control, ctx.session_id));
    // Seeded from the environment's seed and the session id, so a given seed and session always
    // give the same select order.
    std::minstd_rand order(static_cast<std::minstd_rand::result_type>(ctx.env.seed ^ ctx.session_id));

    Streamer streamer(ctx, chunker, *link, *writer, *pump);
    StreamOutcome outcome = Aborted{};
    // An error becomes the outcome; a false result leaves it Aborted without streaming; only true
    // runs the loop.
    auto negotiated = co_await negotiate_v5_start(*writer, *pump, ctx.request, ctx.session_id, *ctx.env.clock, order);
    if (!negotiated) {
        outcome = std::move(negotiated).error();
    } else if (*negotiated) {
        VK_LOG_WARN("Bluetooth keyboard boundary session={} stage=start_ack elapsed_ms={} transport=ble_gatt",
                    ctx.session_id, ctx.elapsed_ms());
        outcome = co_await streamer.run(order);
    }

    const StreamState& s = streamer.state;
    // The span of capture timestamps of the accepted frames, 0 when none was accepted.
    const std::uint32_t span =
        s.first_capture_ms && s.last_capture_ms ? *s.last_capture_ms - *s.first_capture_ms : 0;
    VK_LOG_WARN("Bluetooth keyboard recording finished session={} elapsed_ms={} frames={} gap_frames={} "
                "invalid_frames={} out_of_order_frames={} max_interarrival_ms={} max_capture_interval_ms={} "
                "capture_span_ms={}",
                ctx.session_id, ctx.elapsed_ms(), s.frames, s.gap_frames, s.invalid_frames, s.out_of_order_frames,
                s.max_interarrival_ms, s.max_capture_interval_ms, span);
    // Every end other than Drained, including a failed negotiation, tells the keyboard to Abort at
    // the current watermark; a failed delivery is only logged.
    if (!std::holds_alternative<Drained>(outcome)) {
        auto terminal = writer->send_terminal(Opcode::abort, s.watermark());
        auto delivered = co_await std::move(terminal);
        if (!delivered) {
            VK_LOG_WARN("Bluetooth keyboard recording Abort delivery failed session={}: {}", ctx.session_id,
                        delivered.error());
        }
    }
    // The writer and pump go before the link they use, and all of them go before the slot, lease
    // and admission are released.
    writer.reset();
    pump.reset();
    link.reset();
    held.release();
    co_return outcome;
}

// Owns its context, the held resources and the audio sender for the whole stream; only the
// completion is shared with the input.
async::Task<void> run_worker(StreamContext ctx, Held held, async::BoundedSender<audio::AudioChunk> audio,
                             std::shared_ptr<BleAudioRecordingCompletion> completion) {
    ctx.started = ctx.env.clock->now();
    std::optional<BleRecordingChunker> chunker(std::in_place, std::move(audio));
    StreamOutcome outcome = co_await run_stream(ctx, held, *chunker);
    held.release();
    // Aborted ends with an empty vector of samples, Drained with the chunker's left-over samples,
    // and a failure with its message and a Failed readiness.
    CompletionResult result = std::vector<float>{};
    if (auto* failure = std::get_if<BleAudioRecordingFailure>(&outcome)) {
        ctx.readiness.send(BleAudioRecordingReadiness{BleAudioRecordingReadiness::State::Failed, *failure});
        VK_LOG_ERROR("Bluetooth keyboard recording worker failed session={}: {}", ctx.session_id, failure->message);
        result = std::unexpected(failure->message);
    } else if (std::holds_alternative<Drained>(outcome)) {
        result = std::move(*chunker).take_residual();
    }
    // The chunker, and with it the audio sender, is gone before the completion is published.
    chunker.reset();
    auto publishing = completion->publish(std::move(result));
    co_await std::move(publishing);
}

}  // namespace

// ---------------------------------------------------------------- completion

BleAudioRecordingCompletion::BleAudioRecordingCompletion() : m_notifier(async::watch<std::uint64_t>(0).first) {}

// Loops because a wake-up only means the counter moved; the slot is read again after each one.
async::Task<CompletionResult> BleAudioRecordingCompletion::wait() {
    while (true) {
        // Registered before the slot is read, so a publish in between is seen.
        auto notified = m_notifier.subscribe();
        {
            auto slot = co_await m_slot.lock();
            if (*slot) co_return **slot;
        }
        auto changed = co_await notified.changed();
        (void)changed;
    }
}

async::Task<void> BleAudioRecordingCompletion::publish(CompletionResult result) {
    {
        auto slot = co_await m_slot.lock();
        // The first publish wins; later results are dropped and wake no one.
        if (*slot) co_return;
        *slot = std::move(result);
    }
    // Waiters wake on the counter, not on the slot.
    m_notifier.send_modify([](std::uint64_t& v) { ++v; });
}

// The counter becomes nonzero only after the first result is stored.
bool BleAudioRecordingCompletion::is_published() const { return m_notifier.borrow() != 0; }

// ---------------------------------------------------------------- chunker

BleRecordingChunker::BleRecordingChunker(async::BoundedSender<audio::AudioChunk> sender) : m_sender(std::move(sender)) {
    m_pending.reserve(CHUNKER_RESERVE);
}

// Samples become floats by dividing by 32768, so -32768 maps to -1.0. Whole CHUNK_SAMPLES chunks
// are sent with try_reserve, so this never waits. A full channel or a closed receiver stops the
// sending and returns the error, and the unsent samples stay pending.
Result<void, std::string> BleRecordingChunker::push_frame(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) m_pending.push_back(static_cast<float>(s) / 32768.0f);
    std::size_t offset = 0;
    Result<void, std::string> out;
    while (m_pending.size() - offset >= audio::CHUNK_SAMPLES) {
        auto permit = m_sender->try_reserve();
        if (!permit) {
            out = std::unexpected(std::string(permit.error() == async::TryReserveError::full ? text::CHANNEL_FULL
                                                                                              : text::RECEIVER_CLOSED));
            break;
        }
        std::move(*permit).send(
            audio::AudioChunk(std::span<const float>(m_pending.data() + offset, audio::CHUNK_SAMPLES)));
        offset += audio::CHUNK_SAMPLES;
    }
    // The sent prefix is erased once, after the loop, rather than once per chunk.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

std::vector<float> BleRecordingChunker::take_residual() && {
    // Dropping the sender first lets the receiver see the channel close before the residual is
    // handed back.
    m_sender.reset();
    return std::move(m_pending);
}

// ---------------------------------------------------------------- input

BleAudioRecordingInput::BleAudioRecordingInput(BleAudioRecordingInput&& other) noexcept
    : m_request(std::exchange(other.m_request, std::nullopt)),
      m_completion(std::move(other.m_completion)),
      m_session_id(other.m_session_id),
      m_audio(std::exchange(other.m_audio, std::nullopt)),
      m_readiness(std::move(other.m_readiness)),
      m_clock(other.m_clock) {}

BleAudioRecordingInput::~BleAudioRecordingInput() {
    // Dropping an input that still holds its request sender asks the worker to abort; a moved-from
    // input holds none.
    if (m_request) (void)ble::request_if_continuing(*m_request, RecordingRequest::Abort);
}

std::optional<async::BoundedReceiver<audio::AudioChunk>> BleAudioRecordingInput::take_audio() {
    // The receiver can be taken once; later calls give none.
    return std::exchange(m_audio, std::nullopt);
}

bool BleAudioRecordingInput::request_if_continuing(RecordingRequest next) {
    // False for an input whose request sender was moved away.
    return m_request && ble::request_if_continuing(*m_request, next);
}

namespace {

// The tasks own what they wait on, so they may outlive the input.
async::Task<CompletionResult> wait_on(std::shared_ptr<BleAudioRecordingCompletion> completion) {
    // The shared_ptr is held by the coroutine frame, so the wait stays valid after the input is
    // gone.
    auto result = co_await completion->wait();
    co_return result;
}

async::Task<CompletionResult> wait_bounded(std::shared_ptr<BleAudioRecordingCompletion> completion,
                                           time::Clock& clock, std::uint64_t session_id) {
    auto waiting = wait_on(std::move(completion));
    // After COMPLETION_WAIT the wait gives up with a text naming the session; the worker itself is
    // not stopped.
    auto bounded = co_await async::timeout(clock, COMPLETION_WAIT, std::move(waiting));
    if (!bounded) co_return std::unexpected(fmt::format(fmt::runtime(text::CLEANUP_TIMED_OUT), session_id));
    co_return std::move(*bounded);
}

}  // namespace

// Unbounded, unlike wait_for_completion, which gives up after COMPLETION_WAIT.
async::Task<CompletionResult> BleAudioRecordingInput::completion() const { return wait_on(m_completion); }

async::Task<CompletionResult> BleAudioRecordingInput::wait_for_completion() const {
    return wait_bounded(m_completion, *m_clock, m_session_id);
}

async::Task<void> BleAudioRecordingInput::abort_before_commit(BleAudioRecordingInput input, std::string reason) {
    (void)input.request_if_continuing(RecordingRequest::Abort);
    auto done = co_await input.wait_for_completion();
    if (!done) {
        VK_LOG_WARN("Bluetooth keyboard recording abort cleanup failed session={} reason={}: {}", input.session_id(),
                    reason, done.error());
    }
}

Result<BleAudioRecordingInput, std::string> begin_ble_audio_recording(std::string preferred_name,
                                                                      std::uint64_t session_id,
                                                                      state::KeyboardDeviceIoAdmission admission,
                                                                      BleAudioEnvironment env) {
    Held held;
    // The slot and lease are taken before anything is spawned, so a busy stream or microphone
    // fails at once with its text; if the lease fails, the slot is dropped along with `held`.
    auto slot = try_acquire_ble_audio_stream(*env.stream_owner, RECORDING_PURPOSE);
    if (!slot) return std::unexpected(std::move(slot).error());
    held.slot.emplace(std::move(*slot));
    auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire(
        keyboard_microphone_lease::OWNER_BLUETOOTH_RECORDING);
    if (!lease) return std::unexpected(lease.error().display_text());
    held.lease.emplace(std::move(*lease));

    // The request starts as Continue and the readiness as its default; the clock reference and
    // executor are taken before `env` moves into the context.
    auto [audio_tx, audio_rx] = async::bounded<audio::AudioChunk>(audio::KEYBOARD_CHUNK_QUEUE_CAPACITY);
    auto [request_tx, request_rx] = async::watch<RecordingRequest>(RecordingRequest::Continue);
    auto [ready_tx, ready_rx] = async::watch<BleAudioRecordingReadiness>(BleAudioRecordingReadiness{});
    auto completion = std::make_shared<BleAudioRecordingCompletion>();
    time::Clock& clock = *env.clock;
    const async::Executor executor = env.executor;

    // `started` is a placeholder; run_worker sets it when it begins.
    StreamContext ctx{std::move(env),        session_id,           std::move(preferred_name), std::move(admission),
                      std::move(request_rx), std::move(ready_tx),  time::Instant{}};
    async::spawn_detached(executor, run_worker(std::move(ctx), std::move(held), std::move(audio_tx), completion));
    return BleAudioRecordingInput(std::move(request_tx), std::move(completion), session_id, std::move(audio_rx),
                                  std::move(ready_rx), clock);
}

}  // namespace vk::ai_keyboard_audio::ble
