/*
 * Runs the Bluetooth audio probe. start_probe checks the duration and that no probe is active,
 * then takes the stream slot, microphone lease and device I/O admission, builds the session id and
 * WAV path, publishes a starting snapshot and spawns a detached task that owns all of these. That
 * task acquires and prepares the link, creates the WAV, subscribes, spawns the pump and control
 * writer, negotiates Start and runs ProbeLoop until the stream is drained, cancelled or failed,
 * then finalises the WAV. ProbeLoop edits its own snapshot copy and copies it into the shared,
 * mutex-guarded snapshot; stop_probe and probe_state reach that snapshot through the runtime's
 * handle.
 */
#include "ai_keyboard_ble_audio_probe/probe.hpp"

#include "ai_keyboard_audio/ble/opus_decoder.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "keyboard_microphone_lease/lease.hpp"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <utility>
#include <variant>

namespace vk::ai_keyboard_ble_audio_probe {

namespace {

namespace ble = ai_keyboard_audio::ble;
using error::AppError;

// A far-future instant used to park a deadline or timer that must not fire yet, such as the drain
// deadline before stopping or the finish repeat before the duration ends.
constexpr time::Duration DORMANT = std::chrono::hours(24 * 365);

// Returns 0 when the clock shows no forward time, so the unsigned result never wraps; from 5 s to
// 3 s gives 0.
std::uint64_t ms_between(time::Instant from, time::Instant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string format_text(std::string_view pattern, std::string_view arg) {
    return fmt::format(fmt::runtime(pattern), arg);
}

// Everything the detached task owns. Destroying it releases the stream slot, the lease and the
// admission guard.
struct ProbeContext {
    ProbeEnvironment env;
    ble::StreamGuard slot;
    keyboard_microphone_lease::KeyboardMicrophoneLease lease;
    state::DeviceIoGuard admission;
    SharedSnapshot shared;
    ble::RequestReceiver cancel;
    std::uint64_t session_id = 0;
    std::uint64_t duration_secs = 0;
    std::string device_name;
    std::filesystem::path output_path;
};

// How the loop ended. Drained is the only clean end; Cancel and Failure both make run_probe send
// Abort.
struct Drained {};
struct Cancel {};
struct Failure {
    std::string text;
};
using LoopEnd = std::variant<Drained, Cancel, Failure>;

// Holds the streaming state between Start negotiation and the end: the snapshot `own`, the next
// expected sequence number, timing marks and the stopping flag. It borrows the link, writer, pump
// and WAV writer, which run_probe owns.
class ProbeLoop {
public:
    ProbeLoop(ProbeContext& ctx, ble::AudioLink& link, ble::BleControlWriter& writer, ble::BleNotificationPump& pump,
              ProbeWavWriter& wav, BleAudioProbeSnapshot snapshot)
        : own(std::move(snapshot)), m_ctx(ctx), m_link(link), m_writer(writer), m_pump(pump), m_wav(wav) {}

    // Overwrites the whole shared snapshot with `own`, so any field written there by other code is
    // replaced at the next publish.
    async::Task<void> publish() {
        auto shared = m_ctx.shared;
        auto guard = co_await shared->lock();
        *guard = own;
    }

    // The result's variant index is the select argument's position after `order`: the duration
    // deadline is 0 and packets are 8. The switch cases must keep that order.
    async::Task<LoopEnd> run(std::minstd_rand& order) {
        time::Clock& clock = *m_ctx.env.link.clock;
        const time::Instant now = clock.now();
        start_at = now;
        m_last_frame_at = now;
        own.phase = BleAudioProbePhase::running;
        co_await publish();

        const time::Instant duration_at = now + std::chrono::seconds(m_ctx.duration_secs);
        // The finish repeat stays dormant until the duration case rearms it. The credit refresh
        // first fires one second after the start.
        async::Interval finish_repeat(clock, ble::FINISH_REPEAT, async::MissedTick::delay, now + DORMANT);
        async::Interval credit(clock, ble::CREDIT_REFRESH, async::MissedTick::delay, now + 1s);
        async::Interval frame_check(clock, ble::FRAME_CHECK, async::MissedTick::delay);
        while (true) {
            // Once stopping, the duration deadline is parked and the drain deadline becomes live.
            // Case 0 therefore fires at most once, and case 2 only after Finish was queued.
            const time::Instant duration_deadline = m_stopping ? now + DORMANT : duration_at;
            const time::Instant drain_deadline = m_stopping ? m_drain_at : now + DORMANT;
            auto event = co_await async::select(
                order, async::until(clock, duration_deadline), async::changed(m_ctx.cancel),
                async::until(clock, drain_deadline), async::tick(finish_repeat), async::tick(credit),
                async::tick(frame_check), async::changed(m_writer.failure()), async::changed(m_pump.failure()),
                async::recv(m_pump.packets()));
            std::optional<LoopEnd> end;
            switch (event.index()) {
                // Duration reached: publish stopping, queue Finish carrying the watermark (0 if no
                // frame arrived), start the drain timer and restart the finish repeat from now, so
                // Finish is resent until Drained comes or the drain deadline passes.
                case 0: {
                    m_stopping = true;
                    own.phase = BleAudioProbePhase::stopping;
                    co_await publish();
                    end = queue(ble::Opcode::finish, watermark());
                    m_drain_at = clock.now() + ble::DRAIN_DEADLINE;
                    finish_repeat.reset_at(clock.now());
                    break;
                }
                case 1: {
                    const bool alive = std::get<1>(event);
                    // Only Abort or a closed watch ends the loop; any other request value is
                    // ignored.
                    if (!alive || m_ctx.cancel.borrow() == ble::RecordingRequest::Abort) end = Cancel{};
                    break;
                }
                // The drain deadline passed before a Drained status arrived.
                case 2:
                    end = Failure{fmt::format(fmt::runtime(text::DRAIN_TIMED_OUT), m_ctx.session_id)};
                    break;
                case 3:
                    if (m_stopping) end = queue(ble::Opcode::finish, watermark());
                    break;
                case 4:
                    // The periodic credit resends the latest watermark, but only once a frame has
                    // set it.
                    if (m_expected) end = queue(ble::Opcode::credit, *m_expected);
                    break;
                case 5:
                    // The progress tick refreshes the elapsed time and publishes. Outside
                    // stopping, a silence longer than FRAME_SILENCE_LIMIT since the last good
                    // frame fails the probe; while stopping, the drain deadline governs instead.
                    own.elapsed_ms = ms_between(start_at, clock.now());
                    co_await publish();
                    if (!m_stopping && clock.now() - m_last_frame_at > ble::FRAME_SILENCE_LIMIT) {
                        end = Failure{std::string(ble::text::NO_FRAME)};
                    }
                    break;
                case 6:
                    end = Failure{ble::failure_watch_text(m_writer.failure(), ble::text::WRITER_CLOSED,
                                                          ble::text::WRITER_FAILED)};
                    break;
                case 7:
                    end = Failure{
                        ble::failure_watch_text(m_pump.failure(), ble::text::PUMP_CLOSED, ble::text::PUMP_FAILED)};
                    break;
                default: {
                    auto& packet = std::get<8>(event);
                    // An empty optional means the packet channel closed.
                    if (!packet) {
                        end = Failure{std::string(ble::text::PUMP_STOPPED)};
                        break;
                    }
                    bool publish_now = false;
                    end = on_packet(*packet, publish_now);
                    if (publish_now) co_await publish();
                    break;
                }
            }
            if (end) co_return std::move(*end);
        }
    }

    // The next sequence number the probe expects, or 0 before any frame. It is the argument of
    // Finish and Abort.
    [[nodiscard]] std::uint32_t watermark() const { return m_expected.value_or(0); }

    BleAudioProbeSnapshot own;
    time::Instant start_at{};

private:
    // A refused control write becomes the loop's Failure.
    std::optional<LoopEnd> queue(ble::Opcode opcode, std::uint32_t argument) {
        auto queued = m_writer.queue(opcode, argument);
        if (!queued) return Failure{std::move(queued).error()};
        return std::nullopt;
    }

    // Handles one notification. Records for another session are ignored, status records may end
    // the loop, and anything else is treated as audio. An audio gap of up to MAX_CONCEALED_GAP
    // frames is filled with concealed PCM; the frame is then decoded, measured and written, and
    // the expected sequence and credit advance. publish_now asks the caller to publish afterwards.
    std::optional<LoopEnd> on_packet(const ble::Packet& packet, bool& publish_now) {
        const ble::ByteView bytes(packet);
        const std::uint64_t session = m_ctx.session_id;
        if (ble::is_foreign_session_record(bytes, session)) return std::nullopt;
        if (ble::has_magic(bytes, ble::STATUS_MAGIC)) {
            auto status = ble::decode_status_packet(bytes, session);
            if (!status) return Failure{std::string(status.error())};
            if (status->kind == ble::StatusKind::rejected) {
                return Failure{fmt::format(fmt::runtime(text::REJECTED_WHILE_PROBING), ble::result_name(status->result))};
            }
            // Only a successful Drained status matters here; other statuses are ignored.
            if (status->kind != ble::StatusKind::drained || status->result != ble::StatusResult::ok) return std::nullopt;
            if (!m_stopping) return Failure{std::string(text::DRAINED_BEFORE_FINISH)};
            // The watermark reported by Drained is checked against the expected sequence, and a
            // mismatch fails the probe.
            if (auto mismatch = ble::validate_drained_watermark(m_expected, status->value)) return Failure{*mismatch};
            return Drained{};
        }
        time::Clock& clock = *m_ctx.env.link.clock;
        const time::Instant arrival = clock.now();
        // The interarrival time covers every non-status packet, invalid ones included. The first
        // packet only sets the mark.
        if (m_last_packet_at) {
            own.max_interarrival_ms = std::max(own.max_interarrival_ms, ms_between(*m_last_packet_at, arrival));
        }
        m_last_packet_at = arrival;

        auto frame = ble::parse_audio_packet(bytes, session);
        if (!frame) {
            ++own.invalid_frames;
            // Publishes on the 1st, 11th, 21st and later invalid frames, so the count shows
            // without a publish per frame.
            publish_now = own.invalid_frames % 10 == 1;
            return std::nullopt;
        }
        if (m_expected) {
            // A negative d means a late frame, which is counted and dropped. A positive d means d
            // missing frames: with d of 3, three concealed frames are written before this one.
            const std::int32_t d = ble::sequence_distance(frame->sequence, *m_expected);
            if (d < 0) {
                ++own.out_of_order_frames;
                return std::nullopt;
            }
            if (d > ble::MAX_CONCEALED_GAP) {
                return Failure{fmt::format(fmt::runtime(ble::text::SEQUENCE_JUMP), d)};
            }
            for (std::int32_t i = 0; i < d; ++i) {
                auto concealed = m_link.decoder.conceal_into(m_samples.samples);
                if (!concealed) return Failure{std::move(concealed).error()};
                if (auto written = m_wav.write(m_samples.samples); !written) {
                    return Failure{format_text(text::WRITE_CONCEALED, written.error())};
                }
            }
            own.gap_frames += static_cast<std::uint64_t>(std::max(d, 0));
        }
        // A frame that parses but fails to decode counts as invalid and leaves the expected
        // sequence unchanged.
        if (auto decoded = m_link.decoder.decode_into(*frame, m_samples); !decoded) {
            ++own.invalid_frames;
            publish_now = own.invalid_frames % 10 == 1;
            return std::nullopt;
        }
        const ble::PcmLevels levels = ble::pcm_levels(m_samples.samples);
        // rms holds the latest frame's level; peak is the maximum over the whole probe.
        own.rms_milli = levels.rms_milli;
        own.peak_milli = std::max(own.peak_milli, levels.peak_milli);
        if (auto written = m_wav.write(m_samples.samples); !written) {
            return Failure{format_text(text::WRITE_PCM, written.error())};
        }
        ++own.frames;
        own.received_bytes += packet.size();
        own.elapsed_ms = ms_between(start_at, arrival);
        // Stored in 32 bits, so the value after 4294967295 is 0.
        const std::uint32_t next = frame->sequence + 1;
        m_expected = next;
        // Credit is queued only when the acknowledger reports it is due; between those times the
        // periodic credit tick resends the watermark.
        if (m_credit.observe_consumed(next)) {
            if (auto failed = queue(ble::Opcode::credit, next)) return failed;
        }
        own.latest_capture_timestamp_ms = frame->capture_timestamp_ms;
        m_last_frame_at = arrival;
        // Flushes every FLUSH_EVERY_FRAMES (25) frames and publishes every PUBLISH_EVERY_FRAMES
        // (10) frames.
        if (own.frames % FLUSH_EVERY_FRAMES == 0) {
            if (auto flushed = m_wav.flush(); !flushed) return Failure{format_text(text::FLUSH_WAV, flushed.error())};
        }
        if (own.frames % PUBLISH_EVERY_FRAMES == 0) publish_now = true;
        return std::nullopt;
    }

    ProbeContext& m_ctx;
    ble::AudioLink& m_link;
    ble::BleControlWriter& m_writer;
    ble::BleNotificationPump& m_pump;
    ProbeWavWriter& m_wav;
    ble::DecodedFrame m_samples;
    ble::CreditAcknowledger m_credit;
    std::optional<std::uint32_t> m_expected;
    std::optional<time::Instant> m_last_packet_at;
    time::Instant m_last_frame_at{};
    time::Instant m_drain_at{};
    bool m_stopping = false;
};

// The probe's stream; success, "cancelled" or the failure's text.
async::Task<Result<void, std::string>> run_probe(ProbeContext& ctx) {
    using Out = Result<void, std::string>;
    // The result is a three-way variant: index 0 a session, 1 cancelled, 2 an error carrying a
    // message.
    auto acquired = co_await ble::acquire_audio_session(ctx.env.link, ctx.device_name,
                                                        std::string(ble::PROBE_GATT_PURPOSE), ctx.cancel);
    if (acquired.index() == 1) co_return Out(std::unexpected(std::string(text::CANCELLED)));
    if (acquired.index() == 2) co_return Out(std::unexpected(std::get<2>(std::move(acquired)).message));
    auto prepared = ble::prepare_audio_link(std::get<0>(std::move(acquired)));
    if (!prepared) co_return Out(std::unexpected(std::move(prepared).error().message));
    // The link, WAV, pump and writer live in optionals so they are destroyed in a fixed order at
    // the end: writer, pump, WAV, link.
    std::optional<ble::AudioLink> link(std::move(*prepared));

    // Dropped unfinalised on an early failure: it finalises itself.
    auto created = ProbeWavWriter::create(ctx.output_path, ctx.env.wav_faults);
    if (!created) co_return Out(std::unexpected(format_text(text::CREATE_WAV, created.error())));
    std::optional<ProbeWavWriter> wav(std::move(*created));

    auto subscribed = co_await ble::subscribe_audio_link(*link);
    if (!subscribed) co_return Out(std::unexpected(std::move(subscribed).error().message));
    std::optional<ble::BleNotificationPump> pump(
        ble::spawn_notification_pump(ctx.env.link, std::move(*subscribed), link->audio.uuid));
    std::optional<ble::BleControlWriter> writer(
        ble::spawn_control_writer(ctx.env.link, link->session.peripheral(), link->control, ctx.session_id));
    time::Clock& clock = *ctx.env.link.clock;

    // Starts from the snapshot start_probe published (phase, id, duration, path), so publishing
    // from the loop keeps those fields.
    BleAudioProbeSnapshot own;
    {
        auto shared = ctx.shared;
        auto guard = co_await shared->lock();
        own = *guard;
    }
    ProbeLoop loop(ctx, *link, *writer, *pump, *wav, std::move(own));
    loop.start_at = clock.now();
    // Seeded from the environment's seed XOR the session id, so a fixed seed repeats the same
    // select order for a session.
    std::minstd_rand order(static_cast<std::minstd_rand::result_type>(ctx.env.link.seed ^ ctx.session_id));

    // Stays Cancel when negotiation returns false without an error.
    LoopEnd end = Cancel{};
    auto negotiated = co_await ble::negotiate_v5_start(*writer, *pump, ctx.cancel, ctx.session_id, clock, order);
    if (!negotiated) {
        end = Failure{std::move(negotiated).error().message};
    } else if (*negotiated) {
        end = co_await loop.run(order);
    }

    std::optional<std::string> finalize_error;
    // The WAV is finalised whatever the outcome, before Abort is sent.
    if (auto finalized = wav->finalize(); !finalized) finalize_error = format_text(text::FINALIZE_WAV, finalized.error());
    Out result;
    // Any end but Drained sends Abort with the watermark; a failed delivery is only logged.
    if (!std::holds_alternative<Drained>(end)) {
        auto delivered = co_await writer->send_terminal(ble::Opcode::abort, loop.watermark());
        if (!delivered) {
            VK_LOG_WARN("BLE audio probe Abort delivery failed session={}: {}", ctx.session_id, delivered.error());
        }
    }
    // A loop failure takes precedence over a finalize failure, which is then only logged.
    if (auto* failure = std::get_if<Failure>(&end)) {
        if (finalize_error) {
            VK_LOG_WARN("BLE audio probe WAV finalize failed after {}: {}", failure->text, *finalize_error);
        }
        result = std::unexpected(failure->text);
    } else if (finalize_error) {
        result = std::unexpected(*finalize_error);
    } else {
        // The final elapsed time reaches the shared snapshot only on success or cancel. A cancel
        // shows as stopping until run_probe_task writes cancelled.
        loop.own.elapsed_ms = ms_between(loop.start_at, clock.now());
        if (std::holds_alternative<Cancel>(end)) {
            loop.own.phase = BleAudioProbePhase::stopping;
            result = std::unexpected(std::string(text::CANCELLED));
        }
        co_await loop.publish();
    }
    writer.reset();
    pump.reset();
    wav.reset();
    link.reset();
    co_return result;
}

// Owns the context for the probe's whole life.
async::Task<void> run_probe_task(std::unique_ptr<ProbeContext> ctx) {
    auto result = co_await run_probe(*ctx);
    SharedSnapshot shared = ctx->shared;
    // The slot, the lease and the admission go before the end is visible.
    ctx.reset();
    auto guard = co_await shared->lock();
    // A success becomes completed, the exact CANCELLED text becomes cancelled, and any other text
    // becomes failed, with that text as the error.
    if (result) {
        guard->phase = BleAudioProbePhase::completed;
    } else if (result.error() == text::CANCELLED) {
        guard->phase = BleAudioProbePhase::cancelled;
    } else {
        guard->phase = BleAudioProbePhase::failed;
        guard->error = result.error();
    }
}

}  // namespace

// Idle and the three end phases allow a new start.
bool is_active(BleAudioProbePhase phase) {
    return phase == BleAudioProbePhase::starting || phase == BleAudioProbePhase::running ||
           phase == BleAudioProbePhase::stopping;
}

std::string snapshot_json(const BleAudioProbeSnapshot& snapshot) {
    return json::write(snapshot, json::WriteOptions{json::Style::compact, json::KeyOrder::as_is});
}

BleAudioProbeRuntime& process_probe_runtime() {
    // RUNTIME: the process's latest Bluetooth audio probe (running or ended)
    // and its NEXT_SESSION_ID counter. Never destroyed: a probe task on the
    // shared runtime may still finish while the process exits.
    static auto* const RUNTIME = new BleAudioProbeRuntime();
    return *RUNTIME;
}

// A negative time clamps to 0, and a zero result becomes 1: a time of 0, counter 0 and pid 0 give
// 1.
std::uint64_t probe_session_id(std::int64_t unix_ns, std::uint64_t counter, std::uint32_t pid) {
    const std::uint64_t ns = unix_ns < 0 ? 0 : static_cast<std::uint64_t>(unix_ns);
    const std::uint64_t id = ns ^ std::rotl(counter, 17) ^ pid;
    return id == 0 ? 1 : id;
}

// Uses local civil time from the clock's wall time and its UTC offset at that instant, with
// zero-padded fields.
std::string probe_file_name(const time::Clock& clock, std::uint64_t session_id) {
    const time::WallInstant now = clock.wall_now();
    const time::LocalDateTime t = time::civil_time(now, clock.utc_offset_at(now));
    return fmt::format("ble-audio-{:04}{:02}{:02}-{:02}{:02}{:02}-{}.wav", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, session_id);
}

// Checks run in order: duration range, no active probe, stream slot, microphone lease, device I/O
// admission. Their error texts are the ones start_refusal_message matches. Anything taken before a
// later failure is released when its local goes out of scope.
async::Task<Result<BleAudioProbeSnapshot, AppError>> start_probe(BleAudioProbeRuntime& runtime, ProbeEnvironment env,
                                                                 state::KeyboardDeviceIoAdmission admission,
                                                                 std::string preferred_name,
                                                                 std::uint64_t duration_secs) {
    using Out = Result<BleAudioProbeSnapshot, AppError>;
    if (duration_secs < MIN_DURATION_SECS || duration_secs > MAX_DURATION_SECS) {
        co_return Out(std::unexpected(
            AppError::config(fmt::format(fmt::runtime(text::DURATION), MIN_DURATION_SECS, MAX_DURATION_SECS))));
    }
    {
        auto current = co_await runtime.handle.lock();
        // An ended probe's handle does not block a start; only an active phase refuses.
        if (*current) {
            auto shared = (*current)->snapshot;
            auto snapshot = co_await shared->lock();
            if (is_active(snapshot->phase)) co_return Out(std::unexpected(AppError::audio(std::string(text::ALREADY_RUNNING))));
        }
    }
    auto slot = ble::try_acquire_ble_audio_stream(*env.link.stream_owner, ble::PROBE_PURPOSE);
    if (!slot) co_return Out(std::unexpected(AppError::audio(std::move(slot).error())));
    auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire(
        keyboard_microphone_lease::OWNER_BLUETOOTH_PROBE);
    if (!lease) co_return Out(std::unexpected(std::move(lease).error()));
    auto admitted = co_await admission.acquire();
    if (!admitted) {
        co_return Out(std::unexpected(AppError::audio(std::string(state::device_io_refusal_message(admitted.error())))));
    }

    time::Clock& clock = *env.link.clock;
    // fetch_add gives each start a distinct counter, even when two starts read the same wall time.
    const std::uint64_t counter = runtime.next_session_id.fetch_add(1);
    const std::uint32_t pid = env.process_id ? env.process_id() : 0;
    const std::uint64_t session_id = probe_session_id(time::to_unix_ns(clock.wall_now()), counter, pid);

    auto data_dir = env.data_dir ? env.data_dir() : Result<std::filesystem::path, std::string>(
                                                        std::unexpected(std::string("no data folder")));
    if (!data_dir) co_return Out(std::unexpected(AppError::internal(format_text(text::NO_DATA_DIR, data_dir.error()))));
    const std::filesystem::path folder = *data_dir / PROBE_FOLDER;
    // 0777 is the mode requested for any folders created.
    if (auto made = fs::create_directories(folder, 0777); !made) {
        co_return Out(std::unexpected(AppError::internal(format_text(text::NO_FOLDER, made.error().text))));
    }
    const std::filesystem::path output = folder / probe_file_name(clock, session_id);

    BleAudioProbeSnapshot snapshot;
    snapshot.phase = BleAudioProbePhase::starting;
    snapshot.session_id = std::to_string(session_id);
    snapshot.requested_duration_secs = duration_secs;
    snapshot.output_path = output.string();
    // The shared mutex gets a copy; the local copy is returned as the start's answer.
    auto shared = std::make_shared<async::Mutex<BleAudioProbeSnapshot>>(snapshot);
    auto [cancel_tx, cancel_rx] = async::watch<ble::RecordingRequest>(ble::RecordingRequest::Continue);
    // The handle keeps the sender so stop_probe can signal; the receiver goes to the task.
    ProbeHandle handle{shared, std::make_shared<ble::RequestSender>(std::move(cancel_tx))};
    {
        auto current = co_await runtime.handle.lock();
        *current = handle;
    }
    const async::Executor executor = env.link.executor;
    auto ctx = std::unique_ptr<ProbeContext>(new ProbeContext{std::move(env), std::move(*slot), std::move(*lease),
                                                              std::move(*admitted), shared, std::move(cancel_rx),
                                                              session_id, duration_secs, std::move(preferred_name),
                                                              output});
    // The command answers at once while the stream runs in the detached task.
    async::spawn_detached(executor, run_probe_task(std::move(ctx)));
    co_return Out(std::move(snapshot));
}

// Before any start, a default idle snapshot is returned. For an active probe, this marks stopping
// and sends Abort if the task still holds the receiver. An ended probe's snapshot comes back
// unchanged. Locks are taken runtime first, then snapshot, as in start_probe.
async::Task<BleAudioProbeSnapshot> stop_probe(BleAudioProbeRuntime& runtime) {
    auto current = co_await runtime.handle.lock();
    if (!*current) co_return BleAudioProbeSnapshot{};
    auto shared = (*current)->snapshot;
    auto cancel = (*current)->cancel;
    auto snapshot = co_await shared->lock();
    if (is_active(snapshot->phase)) {
        snapshot->phase = BleAudioProbePhase::stopping;
        if (cancel->receiver_count() > 0) (void)ble::request_if_continuing(*cancel, ble::RecordingRequest::Abort);
    }
    co_return *snapshot;
}

// Returns a copy of the latest snapshot, or an idle default if no probe has started.
async::Task<BleAudioProbeSnapshot> probe_state(BleAudioProbeRuntime& runtime) {
    auto current = co_await runtime.handle.lock();
    if (!*current) co_return BleAudioProbeSnapshot{};
    auto shared = (*current)->snapshot;
    auto snapshot = co_await shared->lock();
    co_return *snapshot;
}

}  // namespace vk::ai_keyboard_ble_audio_probe
