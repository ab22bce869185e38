/*
 * Carries one recording session's audio to a shared, persistent transport connection and publishes
 * its final audio. Each captured chunk is checked for speech by RMS. A non-streaming session
 * buffers the samples for a WAV file. A streaming session converts them to PCM16 and sends them on
 * the bound connection, or queues them in a bounded pending buffer while unbound. Binding takes a
 * connection lease under the lifecycle lock and sends config, then stream start, then the pending
 * audio; a change of lease generation drops the binding and opens a new bind window. At the end,
 * send_remaining_audio decides whether anything is worth sending, builds the final item and
 * retries binding and reconnecting until it is enqueued or the window closes. All steps share
 * CaptureLoopState flags (activated, transport_active, session_stale, failure, bind_deadline) to
 * steer each other.
 */
#include "recording/session/streaming.hpp"

#include "audio/wav.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "recording/session/completion.hpp"
#include "recording/session/driver.hpp"
#include "recording/session/edit_preroll.hpp"
#include "recording/session/state_machine.hpp"
#include "shell/shell.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"
#include "transport/protocol_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vk::recording::session {

using error::ReportableError;
using error::UserFacingErrorCode;
using transport::TransportConnectionLease;
using transport::protocol::ClientMessage;
using transport::protocol::WsOutMessage;

// Both replacement kinds have fixed display texts; only a failed activation shows its stored text.
std::string TransportSessionActivationError::display_text() const {
    switch (m_kind) {
        case Kind::session_replaced:
            return std::string(streaming_text::SESSION_REPLACED);
        case Kind::transport_replaced:
            return std::string(streaming_text::TRANSPORT_REPLACED);
        case Kind::failed:
            break;
    }
    return m_text;
}

namespace {

using ActivationError = TransportSessionActivationError;

// Clamps at the maximum instead of wrapping: a = max - 1, b = 5 gives max - 1 > max - 5, so the
// result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Floors at zero, so 3 - 5 gives 0 rather than a wrapped value.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An empty result from with_lock (the lock could not be taken) counts as not owning the record.
bool owns_record(const state::AppState& state, std::uint64_t id) {
    auto owned = state.recording.with_lock(&RecordingControl::speech_session,
                                           [&](WsSessionState& r) { return r.is_active_for(id); });
    return owned && *owned;
}

// A null handle or a lock that cannot be taken leaves the buffer untouched.
void clear_pending(const PendingAudioHandle& pending) {
    if (!pending) return;
    if (auto guard = pending->lock()) (*guard)->clear();
}

bool lease_is_current(const SessionRun& run, const TransportConnectionLease& lease) {
    return transport::transport_connection_lease_is_current(*run.state.transport, lease);
}

// Whether a control signal taken now means the session is given up: an abort,
// or a closed or lagged channel.
bool abort_pending(SessionRun& run) {
    return take_pending_session_signal(run.control) == SessionControlSignal::abort;
}

// Waits until `until` while watching the control signals (stops are waited
// past); true when the session was given up meanwhile.
async::Task<bool> wait_watching_signals(SessionRun& run, time::Instant until) {
    time::Clock& clock = run.clock();
    while (clock.now() < until) {
        // The biased order checks the control channel before the deadline, so a signal that is
        // ready at the same moment as the deadline is still seen; index 1 means the deadline fired
        // with no abort.
        auto first = co_await async::select(async::SelectOrder::biased, async::recv(run.control),
                                            async::until(clock, until));
        if (first.index() != 0) co_return false;
        auto& received = std::get<0>(first);
        // An empty receive (closed channel) aborts, as does an abort signal. For a stop,
        // abort_pending takes one more queued signal, and if that is not an abort the loop keeps
        // waiting.
        const bool abort = !received || *received == SessionControlSignal::abort || abort_pending(run);
        if (abort) co_return true;
    }
    co_return false;
}

// The same wait in the final publish, which also watches the connection's failures.
enum class FinalWait : std::uint8_t { elapsed, failed, aborted };
// The fatal channel is listed first, so a queued failure wins over a control signal or the
// deadline. It is stored in capture.failure, and the caller reports it.
async::Task<FinalWait> final_wait(SessionRun& run, time::Instant until) {
    time::Clock& clock = run.clock();
    while (clock.now() < until) {
        auto first = co_await async::select(async::SelectOrder::biased, async::recv_some(run.channels.fatal_rx),
                                            async::recv(run.control), async::until(clock, until));
        if (first.index() == 0) {
            run.capture.failure = std::move(std::get<0>(first));
            co_return FinalWait::failed;
        }
        if (first.index() == 2) co_return FinalWait::elapsed;
        auto& received = std::get<1>(first);
        const bool abort = !received || *received == SessionControlSignal::abort || abort_pending(run);
        if (abort) co_return FinalWait::aborted;
    }
    co_return FinalWait::elapsed;
}

// A failure that arrived on the fatal-error channel, if any.
std::optional<ReportableError> take_arrived_failure(SessionRun& run) {
    // Non-blocking: returns nothing when no failure is queued.
    auto arrived = run.channels.fatal_rx.try_recv();
    if (!arrived) return std::nullopt;
    return std::move(*arrived);
}

// Nothing is emitted without a failure, and the stt_error_emitted flag lets the pages see only one
// error per session.
void emit_failure_once(SessionRun& run) {
    if (run.capture.failure) {
        emit_stt_error_once(*run.app, run.session_id, run.capture.stt_error_emitted, run.capture.failure->code());
    }
}

// The service_timeout failure with the connection's last error as its detail.
ReportableError service_timeout(SessionRun& run) {
    // The fixed bind-deadline text is replaced by the transport's last error when its snapshot has
    // one.
    std::string detail(streaming_text::BIND_DEADLINE_EXPIRED);
    if (auto snapshot = transport::current_transport_snapshot(*run.state.transport); snapshot && snapshot->last_error) {
        detail = *snapshot->last_error;
    }
    return ReportableError(UserFacingErrorCode::service_timeout, std::move(detail));
}

}  // namespace

// ---------------------------------------------------------------- the audio path's pieces

float chunk_rms(std::span<const float> samples) {
    // Root mean square of the chunk; an empty chunk returns 0 rather than dividing by zero.
    // Example: {0.5, -0.5} gives sum 0.5, mean 0.25, result 0.5.
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float x : samples) sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

// Bounded by PENDING_AUDIO_MAX_BYTES: the oldest chunks are dropped until the new chunk fits.
// Example with a limit of 100, total 80 in chunks of 30 and 50, and a new chunk of 40: 120 > 100
// pops the 30, 50 + 40 = 90 fits, and the total becomes 90. If the queue empties first, the new
// chunk is still appended. If the lock cannot be taken, the chunk is dropped.
void queue_pending_audio(sync::Mutex<PendingAudioBuffer>& buffer, std::uint64_t session_id,
                         std::vector<std::uint8_t> pcm) {
    auto guard = buffer.lock();
    if (!guard) return;
    PendingAudioBuffer& b = **guard;
    const std::uint64_t length = pcm.size();
    if (saturating_add(b.byte_total, length) > PENDING_AUDIO_MAX_BYTES) {
        while (!b.queue.empty() && saturating_add(b.byte_total, length) > PENDING_AUDIO_MAX_BYTES) {
            b.byte_total = saturating_sub(b.byte_total, b.queue.front().pcm.size());
            b.queue.pop_front();
        }
        VK_LOG_WARN("⚠️ WebSocket 未就绪，缓冲区已满，丢弃最旧音频块");
    }
    b.queue.push_back(PendingAudioChunk{std::move(pcm), session_id});
    b.byte_total = saturating_add(b.byte_total, length);
}

// Returns true when the queue could not be fully sent, including when the lock cannot be taken;
// returns false after a complete flush, leaving the total at 0.
bool flush_pending_audio(sync::Mutex<PendingAudioBuffer>& buffer, OutgoingSender& sender) {
    auto guard = buffer.lock();
    if (!guard) return true;
    PendingAudioBuffer& b = **guard;
    if (b.byte_total != 0) VK_LOG_INFO("📤 发送缓存的 {} 字节音频", b.byte_total);
    while (!b.queue.empty()) {
        PendingAudioChunk chunk = std::move(b.queue.front());
        b.queue.pop_front();
        const std::uint64_t length = chunk.pcm.size();
        b.byte_total = saturating_sub(b.byte_total, length);
        auto sent = sender.send(WsOutMessage::audio(chunk.session_id, std::move(chunk.pcm)));
        if (!sent) {
            // A failed send hands the message back in its error. The chunk's bytes are taken from
            // it and put back at the front with the total restored, so the order is kept for the
            // next flush.
            auto& audio = std::get<WsOutMessage::Audio>(sent.error().value.item);
            b.queue.push_front(PendingAudioChunk{std::move(audio.bytes), audio.session_id});
            b.byte_total = saturating_add(b.byte_total, length);
            return true;
        }
    }
    b.byte_total = 0;
    return false;
}

// Builds StreamStart from the session snapshot; the only failure reported is a send refused by a
// closed channel.
Result<void, std::string> send_stream_start(OutgoingSender& sender, const WsConfigSnapshot& snapshot) {
    const ClientMessage message = ClientMessage::StreamStart{
        .session_id = snapshot.session_id,
        .mode = snapshot.mode,
        .original_text = snapshot.original_text,
        .selection_metadata = snapshot.selection_metadata,
        .edit_context_pending = snapshot.edit_context_pending,
    };
    if (!sender.send(WsOutMessage::text(message))) {
        return fail(fmt::format(fmt::runtime(streaming_text::STREAM_START_FAILED), streaming_text::CHANNEL_CLOSED));
    }
    return {};
}

// With no bound sender nothing is sent. A copy of the sender is used so the caller's optional is
// not changed.
void send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender, std::uint64_t session_id) {
    if (!bound_sender) return;
    OutgoingSender sender = *bound_sender;
    if (!sender.send(WsOutMessage::text(ClientMessage::Cancel{session_id}))) {
        VK_LOG_WARN("⚠️ 发送 cancel 失败: {}", streaming_text::CHANNEL_CLOSED);
        return;
    }
    VK_LOG_INFO("✅ cancel 已发送，要求服务端丢弃本次流式音频");
}

// The flag is set only after the emit, so repeated calls report at most one error per session.
void emit_stt_error_once(shell::App& app, std::uint64_t session_id, bool& emitted, UserFacingErrorCode code) {
    if (emitted) return;
    emit_user_facing_stt_error(app, session_id, code);
    emitted = true;
}

void emit_no_speech_error(shell::App& app, std::uint64_t session_id, std::uint64_t active_ms,
                          std::uint64_t active_samples) {
    // A recognition_failed error whose metadata marks the reason as no_speech, with the measured
    // duration and sample count; the emit result is ignored.
    json::Object payload = user_facing_stt_error_payload(session_id, UserFacingErrorCode::recognition_failed);
    payload.set("metadata", json::Object{
                                {"reason", "no_speech"},
                                {"active_speech_ms", active_ms},
                                {"active_speech_samples", active_samples},
                            });
    (void)app.emit(STT_ERROR_EVENT, sorted_payload_text(payload));
}

// Encodes 16-bit mono, so each sample takes 2 bytes. The 32-bit RIFF size field holds data length
// + 36, which sets the length limit. Example: 16000 samples give 32000 data bytes after the
// header.
Result<std::vector<std::uint8_t>, std::string> samples_to_wav(std::span<const float> samples,
                                                              std::uint32_t sample_rate) {
    if (sample_rate == 0) return fail(std::string(streaming_text::WAV_ZERO_RATE));
    const std::uint64_t data_length = static_cast<std::uint64_t>(samples.size()) * 2;
    if (data_length > std::numeric_limits<std::uint32_t>::max() - 36) {
        return fail(std::string("WAV data too long for a RIFF file"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(audio::WAV_HEADER_BYTES + data_length);
    const auto header = audio::pcm16_mono_wav_header(sample_rate, static_cast<std::uint32_t>(data_length));
    out.insert(out.end(), header.begin(), header.end());
    transport::protocol::append_pcm16le(samples, out);
    return out;
}

// Milliseconds = samples * 1000 / rate, with the multiplication saturated. Example: 4800 samples
// at 16000 Hz gives 4800000 / 16000 = 300 ms. A zero rate gives 0.
std::uint64_t active_speech_ms(std::uint64_t samples, std::uint32_t sample_rate) {
    if (sample_rate == 0) return 0;
    const std::uint64_t scaled =
        samples > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : samples * 1000;
    return scaled / sample_rate;
}

// ---------------------------------------------------------------- binding

void invalidate_transport_binding(CaptureLoopState& capture, bool streaming,
                                  std::optional<time::Instant> new_deadline) {
    capture.bound_sender.reset();
    capture.lease.reset();
    capture.transport_active = !streaming;
    capture.activated = false;
    if (new_deadline) capture.bind_deadline = new_deadline;
}

// Runs only if the lease is still current; otherwise the result is transport_replaced. While
// speech_session is locked it checks ownership, sends config and then StreamStart (streaming
// only), and records the sender, lease and snapshot. After the lock is released it marks the
// transport active and flushes pending audio. The order keeps config ahead of stream start and
// stream start ahead of any audio.
Result<void, ActivationError> activate_transport_session(shell::App& app, const state::AppState& state,
                                                         bool streaming, const PendingAudioHandle& pending,
                                                         CaptureLoopState& capture, TransportConnectionLease lease,
                                                         WsConfigSnapshot snapshot) {
    // Taken before the snapshot is moved into the record further down.
    std::string config = snapshot.config_message();
    if (!app.state<state::AppState>()) {
        return fail(ActivationError::failed(std::string(streaming_text::STATE_UNAVAILABLE_ACTIVATING)));
    }
    const std::uint64_t id = snapshot.session_id;
    auto ran = transport::with_current_transport_connection(
        *state.transport, lease, [&](OutgoingSender& sender) -> Result<void, ActivationError> {
            {
                auto record = state.recording->speech_session.lock();
                if (!record) return fail(ActivationError::failed(poisoned_text(record.error())));
                WsSessionState& r = **record;
                // Checked under the same lock that records the sender, so a replaced session never
                // gets this connection recorded.
                if (!r.is_active_for(id)) return fail(ActivationError::session_replaced());
                if (!sender.send(WsOutMessage::config(std::move(config)))) {
                    return fail(ActivationError::failed(
                        fmt::format(fmt::runtime(streaming_text::CONFIG_SEND_FAILED), streaming_text::CHANNEL_CLOSED)));
                }
                if (streaming) {
                    auto started = send_stream_start(sender, snapshot);
                    if (!started) return fail(ActivationError::failed(std::move(started.error())));
                }
                capture.bound_sender = sender;
                capture.lease = lease;
                r.sender = sender;
                // replace_snapshot can still refuse if the record no longer matches the id, which
                // also means the session was replaced.
                if (!r.replace_snapshot(id, std::move(snapshot))) return fail(ActivationError::session_replaced());
            }
            capture.transport_active = true;
            // Pending audio is flushed only after transport_active is set; a flush that stops
            // early fails the activation.
            if (streaming && pending && flush_pending_audio(*pending, sender)) {
                return fail(ActivationError::failed(std::string(streaming_text::FLUSH_FAILED)));
            }
            return {};
        });
    // An empty result means the lease was no longer current when the call ran.
    if (!ran) return fail(ActivationError::transport_replaced());
    return std::move(*ran);
}

// ---------------------------------------------------------------- the driver's steps

time::Instant TransportStreaming::next_transport_bind_deadline(SessionRun& run) {
    return run.clock().now() + TRANSPORT_BIND_WINDOW;
}

// Takes the lifecycle lock so ownership is checked and the reconnect is requested without the
// session changing between them. A stale session never triggers a global reconnect. The observed
// sender, if any, is passed on to the transport layer with the request.
async::Task<bool> TransportStreaming::request_transport_reconnect_if_owned(SessionRun& run, std::string reason,
                                                                           std::optional<OutgoingSender> observed) {
    if (!run.state_available()) co_return false;
    std::shared_ptr<async::Mutex<>> lifecycle = run.state.recording->lifecycle_lock;
    auto guard = co_await lifecycle->lock();
    if (!owns_record(run.state, run.session_id)) {
        VK_LOG_INFO("⚡ 旧会话跳过全局 transport 重连 session={} reason={}", run.session_id, reason);
        co_return false;
    }
    const bool requested = transport::request_transport_reconnect_if_missing_or_same(*run.app, reason, observed);
    guard.unlock();
    co_return requested;
}

// Returns true only when a lease was held and is no longer current; an unbound session returns
// false and is left as it is.
bool TransportStreaming::refresh_transport_binding(SessionRun& run) {
    if (!run.capture.lease || lease_is_current(run, *run.capture.lease)) return false;
    VK_LOG_INFO("🔄 transport 连接已换代，当前录音会话重新绑定");
    invalidate_transport_binding(run.capture, run.streaming(), next_transport_bind_deadline(run));
    return true;
}

// One binding attempt. It ends stale, failed, activated, invalidated, or still waiting after a
// reconnect request; it fails on its own only when no sender exists once the bind deadline has
// passed.
async::Task<void> TransportStreaming::handle_transport_bind(SessionRun& run) {
    CaptureLoopState& c = run.capture;
    const std::uint64_t id = run.session_id;
    if (!run.state_available() || !owns_record(run.state, id)) {
        c.session_stale = true;
        VK_LOG_INFO("⚡ 旧会话不再拥有 transport，跳过绑定且不重连 session={}", id);
        co_return;
    }
    if (!run.snapshot) co_return;
    const bool assistant = run.snapshot->mode == transport::protocol::SessionMode::assistant;
    transport::TransportControl& control = *run.state.transport;

    if (std::optional<TransportConnectionLease> lease = transport::get_transport_connection_lease(control)) {
        // An assistant session must bind to the same lease generation that authorized it; a
        // mismatch is an assistant_unavailable failure instead of a rebind.
        if (assistant && c.assistant_authorization_generation != lease->generation) {
            c.failure = ReportableError(UserFacingErrorCode::assistant_unavailable,
                                        std::string(streaming_text::ASSISTANT_GENERATION_CHANGED));
            co_return;
        }
        const OutgoingSender observed = lease->sender;
        // Defaults to session_replaced, which covers ownership being lost while this task waited
        // for the lifecycle lock.
        Result<void, ActivationError> outcome = fail(ActivationError::session_replaced());
        if (!run.state_available()) {
            outcome = fail(ActivationError::failed(std::string(streaming_text::STATE_UNAVAILABLE_BINDING)));
        } else {
            std::shared_ptr<async::Mutex<>> lifecycle = run.state.recording->lifecycle_lock;
            // Ownership is checked again under the lock, because it can change during the await.
            auto guard = co_await lifecycle->lock();
            if (owns_record(run.state, id)) {
                outcome = activate_transport_session(*run.app, run.state, run.streaming(), run.channels.pending, c,
                                                     std::move(*lease), *run.snapshot);
            }
            // Released before the switch, because request_transport_reconnect_if_owned takes this
            // same lock.
            guard.unlock();
        }
        if (outcome) {
            c.activated = true;
            if (run.streaming()) c.stream_started = true;
            VK_LOG_INFO("✅ 录音会话已绑定持久 transport");
            co_return;
        }
        // transport_replaced just waits for a newer connection. session_replaced marks the session
        // stale without reconnecting. Any other failure drops the binding and asks for a reconnect
        // against the sender that was seen.
        switch (outcome.error().kind()) {
            case ActivationError::Kind::transport_replaced:
                invalidate_transport_binding(c, run.streaming(), std::nullopt);
                VK_LOG_INFO("🔄 transport 激活期间连接已换代，当前会话等待新连接 session={}", id);
                break;
            case ActivationError::Kind::session_replaced:
                c.session_stale = true;
                invalidate_transport_binding(c, run.streaming(), std::nullopt);
                VK_LOG_INFO("⚡ transport 激活期间会话已被替换，旧会话不触发重连 session={}", id);
                break;
            case ActivationError::Kind::failed: {
                VK_LOG_ERROR("❌ 绑定持久 transport 失败: {}", outcome.error().display_text());
                invalidate_transport_binding(c, run.streaming(), std::nullopt);
                auto reconnect = request_transport_reconnect_if_owned(run, "session_activation_failed", observed);
                (void)co_await std::move(reconnect);
                break;
            }
        }
        co_return;
    }

    // With no lease, an assistant session that already has an authorization generation is rejected
    // rather than left waiting.
    if (assistant && c.assistant_authorization_generation) {
        reject_unverified_assistant_transport(c, std::string(streaming_text::ASSISTANT_DISCONNECTED));
        co_return;
    }
    if (auto snapshot = transport::current_transport_snapshot(control);
        snapshot && snapshot->status == transport::TransportStatus::connected) {
        VK_LOG_DEBUG("transport 已连接，等待当前录音会话绑定 session={}", id);
    }
    {
        // Requested on every attempt without a lease; the helper skips it for a session it no
        // longer owns.
        auto reconnect = request_transport_reconnect_if_owned(run, "recording_session_bind", std::nullopt);
        (void)co_await std::move(reconnect);
    }
    // A sender now exists, so binding is left to the next attempt; otherwise an expired deadline
    // becomes service_timeout.
    if (transport::get_transport_sender(control)) co_return;
    if (c.bind_deadline && run.clock().now() >= *c.bind_deadline) c.failure = service_timeout(run);
}

// After a normal end of a healthy session, this keeps trying to bind until the deadline, polling
// at most every CAPTURE_TICK while watching control signals, then makes one last attempt. In that
// last attempt an expired deadline can become a failure. An unbound session's buffered audio is
// then discarded.
async::Task<void> TransportStreaming::finish_binding_after_capture(SessionRun& run, bool normal_end) {
    CaptureLoopState& c = run.capture;
    if (normal_end && !c.session_stale && !c.failure) {
        if (abort_pending(run)) c.session_stale = true;
        (void)refresh_transport_binding(run);
        time::Clock& clock = run.clock();
        const auto deadline_open = [&] { return c.bind_deadline && clock.now() < *c.bind_deadline; };
        while (!c.activated && !c.session_stale && !c.failure && deadline_open()) {
            {
                auto bind = handle_transport_bind(run);
                co_await std::move(bind);
            }
            if (c.activated || c.session_stale || c.failure || !deadline_open()) break;
            // Waits until whichever comes first, the bind deadline or one tick from now, so a bind
            // attempt runs at least once per tick.
            const time::Instant until = std::min(*c.bind_deadline, clock.now() + CAPTURE_TICK);
            auto wait = wait_watching_signals(run, until);
            const bool aborted = co_await std::move(wait);
            if (aborted) c.session_stale = true;
        }
        if (!c.activated && !c.session_stale && !c.failure) {
            auto bind = handle_transport_bind(run);
            co_await std::move(bind);
        }
    }
    if (c.activated) co_return;
    VK_LOG_INFO("⚡ transport 尚未就绪，丢弃本次本地缓存音频");
    // Speech that could not reach the service is a connection failure, not silence.
    const bool had_speech = active_speech_ms(c.active_speech_samples, SESSION_SAMPLE_RATE) >= MIN_SPEECH_MS;
    discard_session_audio_buffers(run.channels.pending, c);
    if (had_speech && !c.session_stale && !c.failure) c.failure = service_timeout(run);
}

// A chunk is voiced when its RMS reaches SPEECH_RMS_THRESHOLD. Only voiced chunks add to
// active_speech_samples, while total_samples counts every chunk. Two voiced chunks in a row send
// the speech-started event to every window, once per session. Streaming chunks go out as PCM16 or,
// when that fails, into the pending queue.
void TransportStreaming::handle_captured_samples(SessionRun& run, std::span<const float> samples) {
    if (samples.empty()) return;
    CaptureLoopState& c = run.capture;
    const std::uint64_t n = samples.size();
    if (chunk_rms(samples) >= SPEECH_RMS_THRESHOLD) {
        ++c.consecutive_voiced_chunks;
        c.has_speech_activity = true;
        c.active_speech_samples = saturating_add(c.active_speech_samples, n);
        if (c.consecutive_voiced_chunks >= 2 && !c.speech_started_sent) {
            VK_LOG_INFO("🎙️ 开始录音");
            // Produces {"session_id":N}; the doubled braces are fmt escapes.
            const std::string payload = fmt::format(R"({{"session_id":{}}})", run.session_id);
            for (const std::string& label : run.app->window_labels()) {
                (void)run.app->emit_to(label, SPEECH_STARTED_EVENT, payload);
            }
            c.speech_started_sent = true;
        }
    } else {
        c.consecutive_voiced_chunks = 0;
    }
    c.total_samples = saturating_add(c.total_samples, n);
    if (!run.streaming()) {
        c.buffered_samples.insert(c.buffered_samples.end(), samples.begin(), samples.end());
        return;
    }
    std::vector<std::uint8_t> pcm = transport::protocol::pcm16le_from_samples(samples);
    // A superseded lease clears transport_active here, so this chunk skips the send and is queued.
    if (c.lease && !lease_is_current(run, *c.lease)) {
        VK_LOG_INFO("🔄 transport 连接已换代，当前录音会话重新绑定");
        invalidate_transport_binding(c, true, next_transport_bind_deadline(run));
    }
    if (c.transport_active) {
        bool sent = false;
        if (c.lease) {
            auto ran = transport::with_current_transport_connection(
                *run.state.transport, *c.lease, [&](OutgoingSender& sender) {
                    auto result = sender.send(WsOutMessage::audio(run.session_id, std::move(pcm)));
                    // On a failed send the bytes are taken back from the error, so the chunk can
                    // still be queued below.
                    if (!result) pcm = std::move(std::get<WsOutMessage::Audio>(result.error().value.item).bytes);
                    return result.has_value();
                });
            // An empty result means the lease was no longer current, which counts as not sent.
            sent = ran.value_or(false);
        }
        if (sent) return;
        VK_LOG_WARN("⚠️ 流式音频遇到连接换代，保留当前音频块并重新绑定");
        invalidate_transport_binding(c, true, next_transport_bind_deadline(run));
    }
    if (run.channels.pending) queue_pending_audio(*run.channels.pending, run.session_id, std::move(pcm));
}

namespace {

// The end of capture as the final audio sees it: a stale, failed or
// speechless session is cleared (and the service and pages told as each
// needs), the source released, and what is left decides whether there is
// audio to send.
bool end_capture_for_final(TransportStreaming& steps, SessionRun& run, const std::function<void()>& release_source,
                           std::uint32_t rate) {
    CaptureLoopState& c = run.capture;
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    const bool streaming = run.streaming();

    VK_LOG_INFO("🏁 主循环已结束，发送剩余音频");
    // A failure still waiting on the fatal channel is taken first, so it decides the branch below.
    if (auto arrived = take_arrived_failure(run)) c.pending_fatal_error = std::move(*arrived);
    if (c.pending_fatal_error) c.failure = c.pending_fatal_error;
    (void)steps.refresh_transport_binding(run);

    const std::uint64_t active_ms = active_speech_ms(c.active_speech_samples, rate);
    const bool has_speech = active_ms >= MIN_SPEECH_MS;
    // A streaming session that started its stream and captured any samples still sends its end,
    // even with little speech, leaving the decision to the service.
    const bool streamed = streaming && c.stream_started && c.total_samples > 0;
    bool no_speech_case = false;
    // Stale takes precedence over failure, and failure over no speech. Each of these three
    // branches clears the queued and buffered audio, and a streaming session that was sending gets
    // a cancel.
    if (c.session_stale) {
        VK_LOG_INFO("⚡ 会话已作废，清除旧会话音频且不发布识别结果");
        if (streaming && c.transport_active) steps.send_cancel_to_server(c.bound_sender, id);
        clear_pending(run.channels.pending);
        c.buffered_samples.clear();
    } else if (c.failure) {
        emit_failure_once(run);
        VK_LOG_WARN("⚠️ 跳过 Draining 收尾：会话已失败 code={}, technical={}",
                    error::code_debug_name(c.failure->code()), c.failure->technical_detail());
        if (streaming && c.transport_active) steps.send_cancel_to_server(c.bound_sender, id);
        clear_pending(run.channels.pending);
        c.buffered_samples.clear();
    } else if (!streamed && !has_speech) {
        no_speech_case = true;
        VK_LOG_INFO("🔇 累计有效语音 < {}ms (active_ms={}, samples={}), 判定为无有效语音，跳过 ASR", MIN_SPEECH_MS,
                    active_ms, c.active_speech_samples);
        clear_pending(run.channels.pending);
        c.buffered_samples.clear();
        if (streaming && c.transport_active) steps.send_cancel_to_server(c.bound_sender, id);
        // The no-speech error is emitted here because no final audio goes out and so no service
        // answer will arrive.
        emit_no_speech_error(app, id, active_ms, c.active_speech_samples);
    } else if (!has_speech) {
        VK_LOG_INFO("🔇 streaming 有音频但有效语音 < {}ms (active_ms={}, samples={})，交给服务端 realtime/batch 耦合判定",
                    MIN_SPEECH_MS, active_ms, c.active_speech_samples);
    }

    // Called on every path, after any buffers have been cleared.
    release_source();
    // A streaming candidate needs any captured sample. A non-streaming one needs buffered samples
    // to build the WAV file.
    const bool candidate = !c.session_stale && !c.failure && !no_speech_case &&
                           (streaming ? c.total_samples != 0 : !c.buffered_samples.empty());
    VK_LOG_INFO("🔍 candidate_audio_sent={}, has_speech_activity={}, active_speech_ms={}, active_speech_samples={}, "
                "total_samples={}",
                candidate, c.has_speech_activity, active_ms, c.active_speech_samples, c.total_samples);
    if (!candidate) VK_LOG_INFO("✅ 音频缓冲区为空，无需发送");
    return candidate;
}

// The final item: the stream's end, or the WAV file of a session that was not
// streamed (none when it cannot be written; the pages are told).
std::optional<WsOutMessage> final_audio_item(SessionRun& run, const WavEncoder& encode_wav, std::uint32_t rate) {
    CaptureLoopState& c = run.capture;
    const std::uint64_t id = run.session_id;
    if (run.streaming()) return WsOutMessage::text(ClientMessage::StreamEnd{id});
    // std::exchange empties the buffer, so the samples are encoded once and not kept afterwards.
    std::vector<float> samples = std::exchange(c.buffered_samples, {});
    auto wav = encode_wav(samples, rate);
    if (!wav) {
        VK_LOG_ERROR("❌ WAV 编码失败: {}", wav.error());
        emit_stt_error_once(*run.app, id, c.stt_error_emitted, UserFacingErrorCode::recording_internal);
        return std::nullopt;
    }
    return WsOutMessage::audio(id, std::move(*wav));
}

enum class FinalOffer : std::uint8_t { enqueued, not_current, closed };

// Offers the final item on the lease's connection (the pending audio flushed
// first when streaming). The caller holds the lifecycle lock. An item that did
// not go out is kept, and no duration is left waiting for an answer to it.
FinalOffer offer_final_item(SessionRun& run, const TransportConnectionLease& lease,
                            std::optional<WsOutMessage>& final_item, std::uint32_t rate) {
    CaptureLoopState& c = run.capture;
    const std::uint64_t id = run.session_id;
    const bool streaming = run.streaming();
    // The duration is in place before the final audio goes out: the
    // service's answer can be handled before this task runs again.
    const float seconds = static_cast<float>(c.total_samples) / static_cast<float>(rate);
    const auto duration_ms = static_cast<std::uint64_t>(seconds * 1000.0f);
    if (auto slot = run.channels.audio_duration.slot().lock()) **slot = std::pair{id, duration_ms};
    auto ran =
        transport::with_current_transport_connection(*run.state.transport, lease, [&](OutgoingSender& sender) {
            // A flush that stops early counts as closed, and the final item is not sent, so it
            // never goes ahead of queued audio.
            if (streaming && run.channels.pending && flush_pending_audio(*run.channels.pending, sender)) {
                return FinalOffer::closed;
            }
            auto sent = sender.send(std::move(*final_item));
            if (!sent) {
                // The unsent message comes back in the error and is kept in final_item for the
                // next attempt.
                final_item = std::move(sent.error().value);
                return FinalOffer::closed;
            }
            return FinalOffer::enqueued;
        });
    const FinalOffer outcome = ran.value_or(FinalOffer::not_current);
    if (outcome != FinalOffer::enqueued) {
        // The slot is cleared only while it still holds this session's id, so a newer session's
        // duration is left alone.
        if (auto slot = run.channels.audio_duration.slot().lock(); slot && **slot && (**slot)->first == id) {
            (*slot)->reset();
        }
    }
    return outcome;
}

// Publishes the final item on the session's connection within the bind
// window, rebinding and reconnecting as the connection changes: true once it
// is enqueued.
async::Task<bool> publish_final_audio(TransportStreaming& steps, SessionRun& run, WsOutMessage item,
                                      std::uint32_t rate) {
    CaptureLoopState& c = run.capture;
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    const bool streaming = run.streaming();
    std::optional<WsOutMessage> final_item(std::move(item));
    time::Clock& clock = run.clock();
    // One fixed window for the whole publish. It is also stored as bind_deadline, so
    // handle_transport_bind times out against it.
    const time::Instant final_deadline = clock.now() + TRANSPORT_BIND_WINDOW;
    c.bind_deadline = final_deadline;
    std::shared_ptr<async::Mutex<>> lifecycle = run.state.recording->lifecycle_lock;

    // Each pass: report any failure, drop a superseded lease, check abort and ownership under the
    // lifecycle lock, then either offer on the bound lease or try to bind and wait.
    while (true) {
        if (auto arrived = take_arrived_failure(run)) c.failure = std::move(*arrived);
        if (c.failure) {
            emit_failure_once(run);
            co_return false;
        }
        if (c.lease && !lease_is_current(run, *c.lease)) invalidate_transport_binding(c, streaming, final_deadline);

        // Held from the ownership check through the offer, so the item is never enqueued for a
        // session replaced in between.
        auto guard = co_await lifecycle->lock();
        const bool aborted = abort_pending(run);
        if (aborted || !owns_record(run.state, id)) {
            c.session_stale = true;
            VK_LOG_INFO("⚡ 最终音频发布前会话已作废，拒绝入队 session={}", id);
            // Sent even without a bound sender; the helper does nothing in that case.
            steps.send_cancel_to_server(c.bound_sender, id);
            clear_pending(run.channels.pending);
            guard.unlock();
            co_return false;
        }

        if (c.lease) {
            const TransportConnectionLease lease = *c.lease;
            const FinalOffer outcome = offer_final_item(run, lease, final_item, rate);
            if (outcome == FinalOffer::enqueued) {
                // Stamped with the transport's clock, not the run clock.
                c.final_sent_at = transport::transport_clock(app).now();
                VK_LOG_INFO("📤 最终采样总数: {} 样本", c.total_samples);
                VK_LOG_INFO("☁️ 云端识别模式");
                VK_LOG_INFO("✅ 最终音频边界已发送");
                guard.unlock();
                co_return true;
            }
            guard.unlock();
            // Any outcome other than enqueued drops the binding. Only a closed channel asks for a
            // reconnect, naming the lease's sender as the one that failed.
            invalidate_transport_binding(c, streaming, final_deadline);
            if (outcome == FinalOffer::closed) {
                VK_LOG_WARN("⚠️ 当前平台发送通道已关闭，尝试重新连接后发送");
                auto reconnect = steps.request_transport_reconnect_if_owned(run, "final_audio_send_failed", lease.sender);
                (void)co_await std::move(reconnect);
            }
            if (clock.now() >= final_deadline) {
                VK_LOG_WARN("⚠️ 最终音频等待当前平台连接超时");
                emit_stt_error_once(app, id, c.stt_error_emitted, UserFacingErrorCode::service_timeout);
                co_return false;
            }
            // Control returns to the top of the loop, where a failure set by this bind attempt is
            // reported.
            auto bind = steps.handle_transport_bind(run);
            co_await std::move(bind);
            continue;
        }

        guard.unlock();
        if (clock.now() >= final_deadline) {
            VK_LOG_WARN("⚠️ 最终音频等待平台连接超时");
            emit_stt_error_once(app, id, c.stt_error_emitted, UserFacingErrorCode::service_timeout);
            co_return false;
        }
        {
            auto bind = steps.handle_transport_bind(run);
            co_await std::move(bind);
        }
        if (c.failure) {
            emit_failure_once(run);
            co_return false;
        }
        if (c.session_stale) co_return false;
        // A lease gained by this attempt is offered on at once, without waiting a tick.
        if (c.lease) continue;
        // No lease yet: waits one tick or until the deadline, whichever is first, while fatal
        // errors and control signals can end the wait.
        const time::Instant until = std::min(final_deadline, clock.now() + CAPTURE_TICK);
        auto wait = final_wait(run, until);
        const FinalWait waited = co_await std::move(wait);
        if (waited == FinalWait::failed) {
            emit_failure_once(run);
            co_return false;
        }
        if (waited == FinalWait::aborted) {
            c.session_stale = true;
            co_return false;
        }
    }
}

}  // namespace

async::Task<bool> TransportStreaming::send_remaining_audio(SessionRun& run, std::function<void()> release_source) {
    // Falls back to SESSION_SAMPLE_RATE when there is no snapshot.
    const std::uint32_t rate = run.snapshot ? run.snapshot->sample_rate : SESSION_SAMPLE_RATE;
    // Stale, failed, speechless or empty sessions stop here; the source is released either way.
    if (!end_capture_for_final(*this, run, release_source, rate)) co_return false;
    std::optional<WsOutMessage> final_item = final_audio_item(run, m_encode_wav, rate);
    // A WAV encoding failure has already been reported to the pages.
    if (!final_item) co_return false;
    if (!run.state_available()) {
        VK_LOG_WARN("⚠️ App 状态不可用，拒绝发布最终音频 session={}", run.session_id);
        co_return false;
    }
    auto publish = publish_final_audio(*this, run, std::move(*final_item), rate);
    co_return co_await std::move(publish);
}

// Forwards to the free function of the same name; the helpers above reach it through their
// TransportStreaming reference.
void TransportStreaming::send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender,
                                               std::uint64_t session_id) {
    session::send_cancel_to_server(bound_sender, session_id);
}

}  // namespace vk::recording::session
