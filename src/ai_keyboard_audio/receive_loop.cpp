// The listener thread's receive loop: heartbeats teach the control route and
// the speaker endpoint, acknowledgements are kept for the control sender,
// audio packets are checked, counted and delivered to the attached stream as
// 512-sample chunks, with silence for lost packets and for gaps in the
// keyboard's capture clock.

#include "ai_keyboard_audio/control.hpp"

#include "base/async/channel.hpp"
#include "base/log/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <vector>

namespace vk::ai_keyboard_audio {

namespace {

// Wall-clock gap between deliveries above which a pause is logged. It affects logging only.
constexpr std::uint64_t DELIVERY_PAUSE_MS = 300;
constexpr std::int64_t CAPTURE_TOLERANCE_MS = 25;  // the packet's 20 ms plus 5
// One packet's duration. It is subtracted from a capture-clock gap so that only the time beyond
// the packet becomes silence.
constexpr std::int64_t PACKET_MS = 20;
// 16 samples per ms, so a 20 ms packet is 320 samples.
constexpr std::uint64_t SAMPLES_PER_MS = 16;

// How a packet's sequence number relates to the last delivered one in the active session.
enum class PacketSequenceDisposition : std::uint8_t { First, InOrder, Gap, Reset, Duplicate, OutOfOrder };

std::string_view disposition_name(PacketSequenceDisposition d) {
    switch (d) {
        case PacketSequenceDisposition::First: return "First";
        case PacketSequenceDisposition::InOrder: return "InOrder";
        case PacketSequenceDisposition::Gap: return "Gap";
        case PacketSequenceDisposition::Reset: return "Reset";
        case PacketSequenceDisposition::Duplicate: return "Duplicate";
        case PacketSequenceDisposition::OutOfOrder: return "OutOfOrder";
    }
    // Unreachable for valid enumerators. It keeps the function returning a value.
    return "First";
}

// The 1st to 3rd event and every 50th.
bool log_this(std::uint64_t n) { return n <= 3 || n % 50 == 0; }

// Saturating add, so counters stick at the maximum instead of wrapping: max - 1 plus 5 gives max.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Log helper that prints "none" for an unknown address.
std::string optional_text(const std::optional<SocketAddress>& a) { return a ? a->text() : std::string("none"); }
template <class T>
std::string optional_number(const std::optional<T>& v) {
    return v ? std::to_string(*v) : std::string("none");
}

// Takes the control route and speaker endpoint from heartbeats. A failed lock drops the heartbeat
// uncounted and the thread keeps running. The extension is judged with the configured sync key and
// epoch. An invalid extension is dropped entirely. A legacy heartbeat is accepted only while
// nothing has authenticated under the current credentials. A valid one rebuilds the route and
// endpoint state. Only accepted heartbeats reach the counting and freshness code at the end.
void handle_heartbeat(KeyboardAudioControl& control, ByteView d, const SocketAddress& from) {
    const HeartbeatHeader hb = read_heartbeat_header(d);
    auto guard = control.runtime.lock();
    if (!guard) return;
    KeyboardAudioRuntime& rt = **guard;
    const time::Instant now = control.clock->now();
    const ExtensionJudgement judged = judge_heartbeat_extension(d, rt.speaker_sync_key, rt.speaker_sync_key_epoch);
    bool changed = false;
    switch (judged.verdict) {
        case ExtensionVerdict::invalid:
            VK_LOG_WARN("Ignoring RE Dedizoda heartbeat with invalid authenticated extension peer={}", from);
            return;
        case ExtensionVerdict::not_claimed:
            // authenticated_under_credentials is checked as well as route_authenticated. A legacy
            // heartbeat is therefore still refused after the route itself has been forgotten, as
            // long as the same credentials are in force.
            if (rt.route_authenticated || rt.authenticated_under_credentials) {
                VK_LOG_DEBUG("Ignoring legacy RE Dedizoda heartbeat after authenticated route peer={}", from);
                return;
            }
            // A new sender opens a new route generation and drops stored acknowledgements, so none
            // from the previous peer is matched under the new route.
            if (!rt.route || *rt.route != from) {
                rt.acknowledgements.clear();
                rt.advance_route_generation();
                changed = true;
            }
            rt.route = from;
            // A legacy route has no nonce, key epoch 0 and no signed-control requirement.
            rt.listener_epoch_nonce_known = false;
            rt.route_key_epoch = 0;
            rt.signed_control_required = false;
            break;
        case ExtensionVerdict::valid: {
            const AuthenticatedExtension& ext = judged.extension;
            // Once authenticated, a heartbeat from another device identity is refused even though
            // its tag verifies.
            if (rt.route_authenticated && rt.device_identity != ext.device_identity) {
                VK_LOG_WARN("Ignoring authenticated RE Dedizoda heartbeat from a different device peer={}", from);
                return;
            }
            const bool signed_control = (ext.capability_flags & CAPABILITY_SIGNED_CONTROL) != 0;
            // Every route attribute must match, the signed-control bit included. Any difference
            // opens a new generation and clears acknowledgements.
            const bool unchanged = rt.route && *rt.route == from && rt.route_authenticated &&
                                   rt.device_identity == ext.device_identity && rt.listener_epoch_nonce_known &&
                                   rt.listener_epoch_nonce == ext.listener_epoch_nonce &&
                                   rt.route_key_epoch == ext.key_epoch && rt.signed_control_required == signed_control;
            if (!unchanged) {
                rt.acknowledgements.clear();
                rt.advance_route_generation();
                changed = true;
            }
            rt.route = from;
            rt.route_authenticated = true;
            rt.authenticated_under_credentials = true;
            rt.device_identity = ext.device_identity;
            rt.listener_epoch_nonce = ext.listener_epoch_nonce;
            rt.listener_epoch_nonce_known = true;
            rt.route_key_epoch = ext.key_epoch;
            rt.signed_control_required = signed_control;

            SpeakerWifiEndpointPresence presence;
            // The speaker is reached at the heartbeat's IP address on the port the extension
            // announces.
            presence.speaker_address = SocketAddress{from.address, ext.speaker_port};
            presence.device_identity = ext.device_identity;
            presence.listener_epoch_nonce = ext.listener_epoch_nonce;
            presence.speaker_sync_key = *rt.speaker_sync_key;
            presence.key_epoch = ext.key_epoch;
            presence.capability_flags = ext.capability_flags;
            presence.availability = speaker_availability(ext.capability_flags, ext.speaker_port);
            // is_new only decides whether to log. endpoint_at is refreshed on every valid
            // heartbeat so the endpoint's age stays current.
            const bool is_new = !rt.endpoint_at || !rt.endpoint || *rt.endpoint != presence;
            rt.endpoint = presence;
            rt.endpoint_at = now;
            if (is_new) {
                VK_LOG_INFO("RE Dedizoda authenticated Wi-Fi speaker endpoint address={} epoch={} flags=0x{:x} availability={}",
                            presence.speaker_address, presence.key_epoch, presence.capability_flags,
                            availability_name(presence.availability));
            }
            break;
        }
    }
    // Revived means the first heartbeat, or one after a silence longer than ROUTE_FRESHNESS.
    // Together with changed, it keeps the "online" log to route transitions rather than every
    // heartbeat.
    const bool revived = !rt.route_heartbeat_at || now - *rt.route_heartbeat_at > ROUTE_FRESHNESS;
    rt.route_heartbeat_at = now;
    rt.wifi_control_heartbeat_count = add_sat(rt.wifi_control_heartbeat_count, 1);
    // Mirrors the keyboard's streaming flag from the latest accepted heartbeat.
    rt.streaming = hb.streaming;
    if (changed || revived) {
        VK_LOG_INFO("RE Dedizoda Wi-Fi control heartbeat online peer={} streaming={} session={} seq={}", from,
                    hb.streaming, hb.session_id, hb.sequence);
    }
}

void handle_acknowledgement(KeyboardAudioControl& control, ByteView d, const SocketAddress& from) {
    // Parsed before taking the lock with generation 0. The real generation is stamped once the
    // sender is known to be the route.
    StoredKeyboardControlAck ack = read_acknowledgement(d, from, 0, control.clock->now());
    auto guard = control.runtime.lock();
    if (!guard) return;
    KeyboardAudioRuntime& rt = **guard;
    // The whole endpoint must match, port included. An acknowledgement from the route's host on
    // another port is dropped.
    if (!rt.route || *rt.route != from) {
        VK_LOG_DEBUG("Ignoring RE Dedizoda Wi-Fi control ACK from stale peer={} current={}", from,
                     optional_text(rt.route));
        return;
    }
    ack.route_generation = rt.route_generation;
    rt.acknowledgements.push_back(ack);
    // Keeps only the newest ACK_LIST_LIMIT entries by erasing from the front. With a limit of 8, a
    // ninth acknowledgement removes the oldest.
    if (rt.acknowledgements.size() > ACK_LIST_LIMIT) {
        rt.acknowledgements.erase(rt.acknowledgements.begin(),
                                  rt.acknowledgements.end() - static_cast<std::ptrdiff_t>(ACK_LIST_LIMIT));
    }
    VK_LOG_INFO("RE Dedizoda Wi-Fi control ack received action={} status={} session={} seq={} route_generation={} peer={}",
                ack.action, ack.status, ack.session_id, ack.sequence, ack.route_generation, from);
}

// Appends `count` zeros.
void append_silence(std::vector<float>& out, std::size_t count) { out.insert(out.end(), count, 0.0f); }

// Hands the pending samples to the stream in chunks of 512; a full channel
// drops the chunk.
void send_pending_chunks(KeyboardAudioRuntime& rt) {
    // Sends as many full 512-sample chunks as the pending samples allow and keeps the remainder
    // pending. dropped counts chunks lost to a full channel.
    const auto sent = rt.send_pending_chunks(KeyboardAudioRuntime::FullChannel::drop_chunk);
    for (std::size_t i = 0; i < sent.dropped; ++i) VK_LOG_WARN("RE Dedizoda audio channel full — dropping frame");
    // A receiver that has gone away detaches the stream. In the tests this clears the session,
    // stream id and pending samples but leaves the prebuffer.
    if (sent.end == KeyboardAudioRuntime::PendingChunksSent::End::receiver_gone) {
        VK_LOG_WARN("RE Dedizoda audio receiver dropped");
        rt.detach_stream();
    }
}

// Whether a packet's audio is for the active stream: it must come from the
// route's address (once one is known), be well formed, and belong to the
// active session; a well-formed one from there is counted even when ignored.
bool admit_audio_packet(KeyboardAudioRuntime& rt, const AudioVerdict& verdict, ByteView d, const SocketAddress& from,
                        time::Instant now, float rms) {
    // Once a route is known, audio is taken only from the route's address.
    if (rt.route && rt.route->address != from.address) {
        // Only the IP address is compared, so the route's host may send audio from any port. The
        // packet counts as ignored and as foreign.
        rt.ignored_packets = add_sat(rt.ignored_packets, 1);
        rt.foreign_sender_packets = add_sat(rt.foreign_sender_packets, 1);
        if (log_this(rt.foreign_sender_packets)) {
            VK_LOG_WARN("RE Dedizoda UDP packet ignored: sender is not the control route peer={} route={} ignored={}",
                        from, *rt.route, rt.ignored_packets);
        }
        return false;
    }

    if (verdict.check != AudioCheck::ok) {
        rt.ignored_packets = add_sat(rt.ignored_packets, 1);
        const std::string err = audio_check_text(verdict);
        // The error text is kept only while a stream is attached and a route exists. The packet is
        // still only ignored and the loop goes on.
        if (rt.chunk_sender && rt.route) rt.last_error = "键盘麦克风 UDP 包格式不正确：" + err;
        VK_LOG_WARN("RE Dedizoda UDP packet ignored: invalid format err={} bytes={} peer={} active_stream={} session={}",
                    err, d.size(), from, rt.chunk_sender != nullptr, optional_number(rt.active_session));
        return false;
    }

    const AudioPacketHeader& h = verdict.header;
    // Every well-formed packet from an acceptable sender is counted and its level, peer, session
    // and sequence recorded, before the route and session checks. Ignored packets therefore still
    // update these statistics.
    rt.packets = add_sat(rt.packets, 1);
    // Adds the fixed payload size, not the datagram's size.
    rt.bytes = add_sat(rt.bytes, PACKET_PAYLOAD_BYTES);
    rt.last_packet_at = now;
    rt.last_rms = rms;
    rt.peak_rms = std::max(rt.peak_rms, rms);
    rt.last_peer = from;
    rt.last_packet_session = h.session_id;
    rt.last_packet_sequence = h.sequence;

    // Without a route no audio reaches a stream.
    if (!rt.route) {
        rt.ignored_packets = add_sat(rt.ignored_packets, 1);
        return false;
    }
    // A detached stream has no active session, so every packet is ignored here until one is set.
    if (!rt.active_session || h.session_id != *rt.active_session) {
        rt.ignored_packets = add_sat(rt.ignored_packets, 1);
        if (log_this(rt.ignored_packets)) {
            VK_LOG_WARN("RE Dedizoda UDP packet ignored: session mismatch packet_session={} packet_seq={} active_session={} stream_id={} ignored={} peer={}",
                        h.session_id, h.sequence, optional_number(rt.active_session), optional_number(rt.stream_id),
                        rt.ignored_packets, from);
        }
        return false;
    }
    return true;
}

// Where a packet stands in the session's sequence, and the silence that
// stands for what was lost before it (missing packets, or a gap in the
// keyboard's capture clock), bounded by the pre-buffer.
struct PacketPlace {
    // First is kept when nothing has been delivered yet in the session.
    PacketSequenceDisposition disposition = PacketSequenceDisposition::First;
    // Packets skipped by a Gap.
    std::uint32_t missing = 0;
    // Zero samples to insert before this packet's own samples.
    std::uint64_t silence = 0;
};

// Compares sequences in 32-bit modular arithmetic against the last delivered one. It then sizes
// the silence as the larger of the skipped packets and the capture-clock gap, each capped at
// PREBUFFER_LIMIT.
PacketPlace place_audio_packet(const KeyboardAudioRuntime& rt, const AudioPacketHeader& h) {
    PacketPlace place;
    if (rt.last_delivered_sequence) {
        const std::uint32_t last = *rt.last_delivered_sequence;
        // The cast wraps, so 0 after 0xFFFFFFFF is InOrder rather than a Reset.
        if (h.sequence == static_cast<std::uint32_t>(last + 1)) {
            place.disposition = PacketSequenceDisposition::InOrder;
        } else if (h.sequence == last) {
            place.disposition = PacketSequenceDisposition::Duplicate;
        } else if (h.sequence == 0) {
            place.disposition = PacketSequenceDisposition::Reset;
        } else {
            // A signed difference splits forward from backward: from 8 to 10 is delta 2, a Gap
            // with 1 missing; from 12 to 10 is delta -2, OutOfOrder.
            const auto delta = static_cast<std::int32_t>(h.sequence - last);
            if (delta >= 0) {
                place.disposition = PacketSequenceDisposition::Gap;
                place.missing = static_cast<std::uint32_t>(delta) - 1;
            } else {
                place.disposition = PacketSequenceDisposition::OutOfOrder;
            }
        }
    }
    if (place.disposition == PacketSequenceDisposition::Gap) {
        // 320 samples per missing packet, capped. 394 missing would be 126080 samples, so the cap
        // applies.
        place.silence =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(PACKET_SAMPLES) * place.missing, PREBUFFER_LIMIT);
    }
    // Only InOrder and Gap packets consult the capture clock, so First and Reset never get
    // timeline silence, whatever their capture time.
    if ((place.disposition == PacketSequenceDisposition::InOrder ||
         place.disposition == PacketSequenceDisposition::Gap) &&
        rt.last_capture_ms) {
        // Wrapping difference taken as signed, so a clock that runs backwards gives a negative t
        // and adds nothing.
        const auto t = static_cast<std::int32_t>(h.capture_ms - *rt.last_capture_ms);
        if (t >= 0 && t > CAPTURE_TOLERANCE_MS) {
            // Time beyond one packet becomes silence: 26 ms apart gives (26 - 20) × 16 = 96
            // samples. The maximum is taken rather than the sum, so a sequence gap that already
            // covers the time is not doubled: missing 1 with capture times 40 ms apart gives 320
            // either way.
            const std::uint64_t timeline =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(t - PACKET_MS) * SAMPLES_PER_MS, PREBUFFER_LIMIT);
            place.silence = std::max(place.silence, timeline);
        }
    }
    return place;
}

// Counts the packet's place; false for a duplicate or an out-of-order packet,
// which is ignored.
bool count_packet_place(KeyboardAudioRuntime& rt, const AudioPacketHeader& h, const PacketPlace& place) {
    // Duplicate and OutOfOrder only arise once a sequence has been delivered, so
    // last_delivered_sequence holds a value in every logging branch.
    switch (place.disposition) {
        case PacketSequenceDisposition::Gap:
            rt.sequence_gap_packets = add_sat(rt.sequence_gap_packets, place.missing);
            VK_LOG_WARN("RE Dedizoda UDP sequence gap session={} last={} next={} missing={} total_missing={}",
                        h.session_id, *rt.last_delivered_sequence, h.sequence, place.missing, rt.sequence_gap_packets);
            break;
        case PacketSequenceDisposition::Reset:
            rt.sequence_resets = add_sat(rt.sequence_resets, 1);
            VK_LOG_WARN("RE Dedizoda UDP sequence reset in active session={} last={} resets={}", h.session_id,
                        *rt.last_delivered_sequence, rt.sequence_resets);
            break;
        case PacketSequenceDisposition::Duplicate:
            // Duplicates are counted as ignored without a log line.
            rt.ignored_packets = add_sat(rt.ignored_packets, 1);
            return false;
        case PacketSequenceDisposition::OutOfOrder:
            rt.ignored_packets = add_sat(rt.ignored_packets, 1);
            rt.out_of_order_packets = add_sat(rt.out_of_order_packets, 1);
            VK_LOG_WARN("RE Dedizoda UDP out-of-order packet ignored session={} last={} next={} total={}",
                        h.session_id, *rt.last_delivered_sequence, h.sequence, rt.out_of_order_packets);
            return false;
        case PacketSequenceDisposition::First:
        case PacketSequenceDisposition::InOrder: break;
    }
    return true;
}

// The delivered packet's samples, after its silence: into the pre-buffer
// (bounded), and to the attached stream in chunks.
void deliver_packet_samples(KeyboardAudioRuntime& rt, const AudioPacketHeader& h, const PacketPlace& place,
                            const std::array<float, PACKET_SAMPLES>& samples, float rms, const SocketAddress& from) {
    const std::uint64_t silence = place.silence;
    if (silence != 0) {
        VK_LOG_WARN("RE Dedizoda capture timeline restored session={} seq={} disposition={} silence_samples={} silence_ms={} capture_ms={}",
                    h.session_id, h.sequence, disposition_name(place.disposition), silence,
                    silence * 1000 / AUDIO_SAMPLE_RATE, h.capture_ms);
        // Silence goes in before the packet's samples, so the prebuffer keeps its timeline.
        append_silence(rt.prebuffer, static_cast<std::size_t>(silence));
    }
    rt.prebuffer.insert(rt.prebuffer.end(), samples.begin(), samples.end());
    // Trims from the front to the newest PREBUFFER_LIMIT samples. 101 packets of 320 is 32320
    // samples, so the oldest 320 go.
    if (rt.prebuffer.size() > PREBUFFER_LIMIT) {
        rt.prebuffer.erase(rt.prebuffer.begin(),
                           rt.prebuffer.end() - static_cast<std::ptrdiff_t>(PREBUFFER_LIMIT));
    }

    if (rt.chunk_sender) {
        rt.routed_packets = add_sat(rt.routed_packets, 1);
        if (log_this(rt.routed_packets)) {
            VK_LOG_INFO("RE Dedizoda UDP packet routed to stream id={} session={} seq={} stream_packets={} total_packets={} rms={:.4f} peer={}",
                        optional_number(rt.stream_id), h.session_id, h.sequence, rt.routed_packets, rt.packets, rms,
                        from);
        }
        // The stream gets the same silence and samples as the prebuffer, but untrimmed. The
        // remainder that doesn't fill a 512-sample chunk waits in pending_samples.
        append_silence(rt.pending_samples, static_cast<std::size_t>(silence));
        rt.pending_samples.insert(rt.pending_samples.end(), samples.begin(), samples.end());
        send_pending_chunks(rt);
    }
}

// False when the thread must end (the data lock is lost).
bool handle_audio(KeyboardAudioControl& control, ByteView d, const SocketAddress& from,
                  std::array<float, PACKET_SAMPLES>& samples) {
    // The check and the float conversion run before the lock is taken, so the lock covers only
    // bookkeeping. samples is the thread's reused buffer. rms stays 0 for a malformed packet.
    const AudioVerdict verdict = check_audio_packet(d);
    float rms = 0.0f;
    if (verdict.check == AudioCheck::ok) rms = convert_audio_samples(d, samples);

    auto guard = control.runtime.lock();
    // Unlike heartbeats and acknowledgements, audio that cannot reach the state ends the thread.
    if (!guard) {
        VK_LOG_WARN("键盘麦克风测试状态更新失败: {}", guard.error().text());
        return false;
    }
    KeyboardAudioRuntime& rt = **guard;
    const time::Instant now = control.clock->now();
    // A refused packet still lets the loop continue.
    if (!admit_audio_packet(rt, verdict, d, from, now, rms)) return true;

    const AudioPacketHeader& h = verdict.header;
    if (rt.last_delivery_at) {
        // Measured before the sequence check, so a duplicate or out-of-order packet also feeds
        // max_packet_gap_ms. Only delivered packets move last_delivery_at. A negative gap is
        // clamped to 0.
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - *rt.last_delivery_at).count();
        const std::uint64_t gap_ms = gap < 0 ? 0 : static_cast<std::uint64_t>(gap);
        rt.max_packet_gap_ms = std::max(rt.max_packet_gap_ms, gap_ms);
        if (gap_ms > DELIVERY_PAUSE_MS) {
            VK_LOG_WARN("RE Dedizoda UDP delivery pause session={} seq={} gap_ms={} peer={}", h.session_id, h.sequence,
                        gap_ms, from);
        }
    }

    const PacketPlace place = place_audio_packet(rt, h);
    if (!count_packet_place(rt, h, place)) return true;
    // Updated only for delivered packets. After a Reset the last sequence becomes 0 and the
    // capture time becomes the Reset packet's.
    rt.last_delivered_sequence = h.sequence;
    rt.last_capture_ms = h.capture_ms;
    rt.last_delivery_at = now;
    deliver_packet_samples(rt, h, place, samples, rms, from);
    return true;
}

}  // namespace

// Runs until the stop flag is set or a socket error or lost lock ends it. The receive buffer and
// sample array are allocated once here and reused for every datagram.
void run_udp_listener(std::shared_ptr<net::UdpSocket> socket, KeyboardAudioControl& control,
                      std::shared_ptr<std::atomic<bool>> stop) {
    VK_LOG_INFO("RE Dedizoda UDP listener thread started");
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_BYTES, 0);
    std::array<float, PACKET_SAMPLES> samples{};
    while (!stop->load(std::memory_order_acquire)) {
        auto received = socket->receive_into(buffer);
        if (!received) {
            // A timeout or interruption just rechecks the stop flag.
            if (received.error().timed_out() || received.error().interrupted()) continue;
            // Any other socket error marks capture as failed with its text and ends the
            // confirmation. If the lock cannot be taken, the thread simply exits.
            if (auto guard = control.runtime.lock()) {
                (*guard)->active = false;
                (*guard)->end_confirmation();
                (*guard)->capture = CaptureState::error;
                (*guard)->last_error = received.error().text;
            }
            break;
        }
        // Views only the received prefix of the buffer. It is valid until the next receive
        // overwrites it.
        const ByteView d(buffer.data(), received->size);
        const SocketAddress& from = received->from;
        VK_LOG_DEBUG("RE Dedizoda UDP packet received: bytes={} peer={}", d.size(), from);
        // Heartbeat is tried first, then acknowledgement. Anything else, however short or foreign,
        // goes through the audio path and its checks.
        if (is_heartbeat(d)) {
            handle_heartbeat(control, d, from);
        } else if (is_acknowledgement(d)) {
            handle_acknowledgement(control, d, from);
        } else if (!handle_audio(control, d, from, samples)) {
            break;
        }
    }
    VK_LOG_INFO("RE Dedizoda UDP listener thread stopped");
}

}  // namespace vk::ai_keyboard_audio
