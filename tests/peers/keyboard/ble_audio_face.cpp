/*
 * Simulates a keyboard that streams Opus audio over a simulated Bluetooth LE link, using
 * fixed-layout little-endian records. BleAudioKeyboard is a lock-free state machine: on_control
 * handles the Start, Finish, Credit and Abort records the host writes, and on_time emits every
 * frame that is due. Both return the records to notify. BleAudioFace connects the model to
 * BluetoothSim. A sim observer forwards control-characteristic writes into a channel, and a task
 * waits on either that channel or the next due time. The task calls the model under Shared's mutex
 * and notifies the results on the audio characteristic. The test accessors take the same mutex.
 */
#include "tests/peers/keyboard/ble_audio_face.hpp"

#include "base/async/channel.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"

#include <fmt/core.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vk::peers::keyboard {

namespace {

using namespace std::chrono_literals;

// Frame spacing: the due time and capture time of slot k are k times this period after their
// starting points.
constexpr auto FRAME_PERIOD = 40ms;
// Session id given to the extra frames sent before scripted sequences, so that those frames belong
// to no real session.
constexpr std::uint64_t FOREIGN_SESSION = 0x0BADC0DE0BADC0DEull;
constexpr std::string_view CONTROL_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320005";
constexpr std::string_view AUDIO_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320006";

// Writes the value least-significant byte first, which get32 and get64 read back.
void put32(BleBytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(BleBytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads four bytes little-endian from offset at. The caller must ensure at + 4 is within b;
// on_control checks for at least 20 bytes first.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}
std::uint64_t get64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
}

// ASCII case-insensitive comparison, so UUIDs reported in either letter case match.
bool same_uuid(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- records

BleBytes ble_frame_record(std::uint64_t session, std::uint32_t sequence, std::uint32_t capture_ms,
                          std::span<const std::uint8_t> opus, std::uint8_t version) {
    // An 8-byte header (magic, version, 2, payload length, 0) followed by session, sequence and
    // capture time puts the Opus payload at byte 24.
    BleBytes b{'V', 'K', 'B', 'A', version, 2, static_cast<std::uint8_t>(opus.size()), 0};
    put64(b, session);
    put32(b, sequence);
    put32(b, capture_ms);
    b.insert(b.end(), opus.begin(), opus.end());
    return b;
}

BleBytes ble_status_record(std::uint64_t session, std::uint8_t kind, std::uint8_t result, std::uint32_t value,
                           std::uint32_t detail) {
    // An 8-byte header followed by session, value and detail makes a 24-byte status record.
    BleBytes b{'V', 'K', 'B', 'S', 5, kind, result, 2};
    put64(b, session);
    put32(b, value);
    put32(b, detail);
    return b;
}

BleBytes ble_control_record(std::uint8_t opcode, std::uint64_t session, std::uint32_t argument) {
    // 8 header bytes, 8 session bytes and 4 argument bytes make the 20 bytes that on_control
    // requires.
    BleBytes b{'V', 'K', 'B', 'C', 5, opcode, 2, 0};
    put64(b, session);
    put32(b, argument);
    return b;
}

// ---------------------------------------------------------------- encoder

struct PeerOpusEncoder::Impl {
    OpusEncoder* encoder = nullptr;
};

PeerOpusEncoder::PeerOpusEncoder() : m_impl(std::make_unique<Impl>()) {
    int code = OPUS_OK;
    // The encoder is 16 kHz mono at 24 kbit/s. A failure throws, so a keyboard is never built
    // around a null encoder.
    m_impl->encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &code);
    if (m_impl->encoder == nullptr || code != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(m_impl->encoder, OPUS_SET_BITRATE(24000));
}

PeerOpusEncoder::~PeerOpusEncoder() {
    if (m_impl->encoder != nullptr) opus_encoder_destroy(m_impl->encoder);
}

// Encodes into a PEER_MAX_OPUS_BYTES buffer, then shrinks it to the encoded length; results below
// 1 are reported as errors.
BleBytes PeerOpusEncoder::encode(std::span<const std::int16_t> frame) {
    BleBytes out(PEER_MAX_OPUS_BYTES);
    const int n = opus_encode(m_impl->encoder, frame.data(), static_cast<int>(frame.size()), out.data(),
                              static_cast<opus_int32>(out.size()));
    if (n < 1) throw std::runtime_error(fmt::format("opus_encode failed: {}", opus_strerror(n)));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// ---------------------------------------------------------------- the keyboard

BleAudioKeyboard::BleAudioKeyboard(BleAudioScript script)
    : m_script(std::move(script)), m_next_sequence(m_script.first_sequence) {}

BleAudioKeyboard::~BleAudioKeyboard() = default;

std::size_t BleAudioKeyboard::count(std::uint8_t opcode) const {
    return static_cast<std::size_t>(
        std::count_if(m_controls.begin(), m_controls.end(), [&](const SeenControl& c) { return c.opcode == opcode; }));
}

// Silence leaves the frame zeroed. A tone carries its phase across frames and wraps it into [0,
// 2π). Scripted PCM is consumed in order, and zeros fill the frame once it runs out.
std::vector<std::int16_t> BleAudioKeyboard::next_pcm_frame() {
    std::vector<std::int16_t> frame(PEER_FRAME_SAMPLES, 0);
    switch (m_script.audio) {
        case BleAudioScript::Audio::silence: break;
        case BleAudioScript::Audio::tone: {
            // For example, tone_hz 1000 gives a step of 2π/16 radians per sample, so one period
            // spans 16 samples.
            const double step = 2.0 * std::numbers::pi * m_script.tone_hz / 16000.0;
            for (auto& s : frame) {
                s = static_cast<std::int16_t>(std::lround(std::sin(m_phase) * m_script.tone_amplitude * 32767.0));
                m_phase = std::fmod(m_phase + step, 2.0 * std::numbers::pi);
            }
            break;
        }
        case BleAudioScript::Audio::pcm:
            for (auto& s : frame) {
                if (m_pcm_pos < m_script.pcm.size()) s = m_script.pcm[m_pcm_pos++];
            }
            break;
    }
    return frame;
}

// A watermark of 0 falls back to first_sequence. For example, with first_sequence 100, no credit
// yet and window 8, frames 100 to 107 go out; at next 108, in_flight reaches 8 and sending stops
// until a credit arrives.
bool BleAudioKeyboard::credit_allows() const {
    if (!m_script.honour_credit) return true;
    const std::uint32_t in_flight = m_next_sequence - std::max(m_credit_watermark, m_script.first_sequence);
    return in_flight < m_script.window;
}

void BleAudioKeyboard::emit_frame(std::vector<BleBytes>& out) {
    std::uint32_t sequence = m_next_sequence;
    // A plan replaces the running sequence per slot, so frames can be reordered or repeated. The
    // capture time still follows the slot.
    if (m_script.plan) sequence = (*m_script.plan)[m_slot];
    const std::uint32_t capture =
        m_script.first_capture_ms + static_cast<std::uint32_t>(m_slot * FRAME_PERIOD.count());
    auto pcm = next_pcm_frame();
    // Every PCM frame sent is kept, so a test can compare it with what the host decoded.
    m_sent_pcm.insert(m_sent_pcm.end(), pcm.begin(), pcm.end());
    BleBytes opus = m_encoder.encode(pcm);
    if (m_script.corrupt_opus.contains(sequence)) {
        // A TOC byte naming a 20 ms CELT frame followed by noise: not this stream's frame.
        std::fill(opus.begin(), opus.end(), 0xFF);
    }
    if (m_script.foreign_before.contains(sequence)) {
        // The foreign copy goes out just before the real frame with the same sequence and payload.
        out.push_back(ble_frame_record(FOREIGN_SESSION, sequence, capture, opus));
    }
    // Version 2 in place of the usual 3 marks a frame with a wrong header.
    const std::uint8_t version = m_script.bad_header.contains(sequence) ? 2 : 3;
    out.push_back(ble_frame_record(m_session, sequence, capture, opus, version));
    ++m_slot;
    ++m_sent;
    // The keyboard's watermark is one past the newest frame it sent.
    if (m_sent == 1 || static_cast<std::int32_t>(sequence + 1 - m_next_sequence) > 0) m_next_sequence = sequence + 1;
    // After exactly this many frames, an unrequested drain status (kind 2, as Finish sends) is
    // appended.
    if (m_script.early_drained_after && m_sent == *m_script.early_drained_after) {
        out.push_back(ble_status_record(m_session, 2, 0, m_next_sequence, m_script.diagnostics));
    }
}

// Nullopt pauses frame output. That happens when not streaming, after an end, when the plan is
// exhausted, when the frame limit is reached, or when credit runs out. Due times are fixed per
// slot from the stream start, so a late wake catches up.
std::optional<time::Instant> BleAudioKeyboard::next_due() const {
    if (!m_streaming || m_ended) return std::nullopt;
    if (m_script.plan && m_slot >= m_script.plan->size()) return std::nullopt;
    if (m_script.frame_limit && m_sent >= *m_script.frame_limit) return std::nullopt;
    if (!credit_allows()) return std::nullopt;
    return m_stream_start + FRAME_PERIOD * static_cast<std::int64_t>(m_slot);
}

// Emits every frame whose due time has passed, so a late call gives a burst. Credit and limits are
// rechecked before each frame.
std::vector<BleBytes> BleAudioKeyboard::on_time(time::Instant now) {
    std::vector<BleBytes> out;
    while (true) {
        auto due = next_due();
        if (!due || *due > now) break;
        emit_frame(out);
    }
    return out;
}

// Every record is logged in m_controls, even a malformed one. Fields are read only from records of
// at least 20 bytes, and malformed records get no answer.
std::vector<BleBytes> BleAudioKeyboard::on_control(std::span<const std::uint8_t> record, time::Instant now) {
    SeenControl seen;
    seen.at = now;
    seen.well_formed = record.size() == 20 && record[0] == 'V' && record[1] == 'K' && record[2] == 'B' &&
                       record[3] == 'C' && record[4] == 5 && record[6] == 2 && record[7] == 0;
    std::vector<BleBytes> out;
    if (record.size() >= 20) {
        seen.opcode = record[5];
        seen.session_id = get64(record, 8);
        seen.argument = get32(record, 16);
    }
    m_controls.push_back(seen);
    if (!seen.well_formed) return out;

    switch (seen.opcode) {
        case 1: {  // Start
            // A Start for a new session after an end clears the counters and credit, so the new
            // stream begins at first_sequence again.
            if (m_ended && seen.session_id != m_session) {
                // The last session was drained or aborted: a new one starts afresh.
                m_streaming = false;
                m_ended = false;
                m_slot = 0;
                m_sent = 0;
                m_next_sequence = m_script.first_sequence;
                m_credit_watermark = 0;
            }
            // While streaming, a repeated Start for the current session is acknowledged again, and
            // a Start for any other session is dropped.
            if (m_streaming) {
                // A Start repeated before the host saw the acknowledgement.
                if (seen.session_id == m_session) {
                    out.push_back(ble_status_record(m_session, 1, 0, m_script.window, m_script.ack_detail));
                }
                break;
            }
            m_session = seen.session_id;
            // A frame sent ahead of the ack uses the next sequence but advances neither the slot
            // nor the sequence.
            if (m_script.audio_before_ack) {
                auto pcm = next_pcm_frame();
                out.push_back(ble_frame_record(m_session, m_next_sequence, m_script.first_capture_ms,
                                               m_encoder.encode(pcm)));
            }
            // Only the ack mode starts streaming. wrong_window, busy (result 1), reject (kind 3)
            // and none all leave the stream off, so no frames follow.
            switch (m_script.start) {
                case BleAudioScript::Start::ack:
                    out.push_back(ble_status_record(m_session, 1, 0, 32, m_script.ack_detail));
                    m_streaming = true;
                    // Frames are due from first_frame_delay after the Start. The on_time call
                    // below emits a frame at once only when that delay has already passed.
                    m_stream_start = now + m_script.first_frame_delay;
                    break;
                case BleAudioScript::Start::wrong_window:
                    out.push_back(ble_status_record(m_session, 1, 0, m_script.window, m_script.ack_detail));
                    break;
                case BleAudioScript::Start::busy:
                    out.push_back(ble_status_record(m_session, 1, 1, 32, 0));
                    break;
                case BleAudioScript::Start::reject:
                    out.push_back(ble_status_record(m_session, 3, m_script.reject_result, 0, m_script.reject_detail));
                    break;
                case BleAudioScript::Start::none: break;
            }
            if (m_streaming) {
                auto due = on_time(now);
                out.insert(out.end(), due.begin(), due.end());
            }
            break;
        }
        case 2:  // Finish
            // Finish for the current session stops frames through m_ended. It answers with the
            // watermark, or the watermark plus 7 in wrong_watermark mode; any other drain mode
            // sends nothing.
            if (seen.session_id != m_session) break;
            m_ended = true;
            if (m_script.drain == BleAudioScript::Drain::answer) {
                out.push_back(ble_status_record(m_session, 2, 0, m_next_sequence, m_script.diagnostics));
            } else if (m_script.drain == BleAudioScript::Drain::wrong_watermark) {
                out.push_back(ble_status_record(m_session, 2, 0, m_next_sequence + 7, m_script.diagnostics));
            }
            break;
        case 3:  // Credit
            if (seen.session_id != m_session) break;
            // Credit only moves forward by signed distance. The on_time call then releases any
            // frames the new credit allows.
            if (static_cast<std::int32_t>(seen.argument - m_credit_watermark) > 0) m_credit_watermark = seen.argument;
            {
                auto due = on_time(now);
                out.insert(out.end(), due.begin(), due.end());
            }
            break;
        case 4:  // Abort
            // Abort ends the current session without any reply.
            if (seen.session_id == m_session) m_ended = true;
            break;
        default: break;
    }
    return out;
}

// ---------------------------------------------------------------- the face on the simulated world

struct BleAudioFace::Shared {
    // Shared is owned by the face and by the running task. The observer holds only a weak pointer,
    // so it stops forwarding once both owners are gone.
    Shared(platform::sim::BluetoothSim& b, time::Clock& c, BleAudioScript script, std::string u)
        : ble(&b), clock(&c), uuid(std::move(u)), model(std::move(script)) {}

    platform::sim::BluetoothSim* ble;
    time::Clock* clock;
    std::string uuid;
    std::mutex mutex;
    BleAudioKeyboard model;
    // Sender for the host's control writes; the observer puts each write here and run_face
    // receives them.
    std::optional<async::UnboundedSender<BleBytes>> writes;

    void send_all(const std::vector<BleBytes>& values) {
        for (const auto& v : values) ble->notify(uuid, AUDIO_UUID, v);
    }
};

namespace {

// Each pass recomputes the due time, because a control record can start, end or release the
// stream. The loop ends when the write channel closes.
async::Task<void> run_face(std::shared_ptr<BleAudioFace::Shared> shared, async::UnboundedReceiver<BleBytes> writes) {
    time::Clock& clock = *shared->clock;
    while (true) {
        std::optional<time::Instant> due;
        {
            std::lock_guard lock(shared->mutex);
            due = shared->model.next_due();
        }
        // With nothing due, the far wake time leaves only a write able to wake the task.
        const time::Instant wake = due.value_or(clock.now() + std::chrono::hours(24 * 365));
        // A biased select prefers a pending write over a timer that fired at the same moment.
        auto event = co_await async::select(async::SelectOrder::biased, async::recv(writes), async::until(clock, wake));
        std::vector<BleBytes> out;
        if (event.index() == 0) {
            auto& written = std::get<0>(event);
            if (!written) co_return;
            std::lock_guard lock(shared->mutex);
            out = shared->model.on_control(*written, clock.now());
        } else {
            std::lock_guard lock(shared->mutex);
            out = shared->model.on_time(clock.now());
        }
        // Records are notified after the model lock is released.
        shared->send_all(out);
    }
}

}  // namespace

BleAudioFace::BleAudioFace(platform::sim::BluetoothSim& ble, time::Clock& clock, const async::Executor& executor,
                           BleAudioScript script, std::string peripheral_uuid)
    : m_shared(std::make_shared<Shared>(ble, clock, std::move(script), std::move(peripheral_uuid))) {
    auto [tx, rx] = async::unbounded<BleBytes>();
    m_shared->writes.emplace(std::move(tx));
    std::weak_ptr<Shared> weak = m_shared;
    // Only writes to this peripheral's control characteristic are forwarded; every other event is
    // dropped.
    m_observer = ble.add_event_observer([weak](const platform::sim::BleEvent& event) {
        auto shared = weak.lock();
        if (!shared || event.op != platform::sim::BleOperation::write) return;
        if (!same_uuid(event.uuid, shared->uuid) || !same_uuid(event.characteristic, CONTROL_UUID)) return;
        // Under the simulation's lock: only hand the value over.
        if (shared->writes) (void)shared->writes->send(event.value);
    });
    // The abort handle is kept so the destructor can stop the task.
    m_task = async::spawn(executor, run_face(m_shared, std::move(rx))).abort_handle();
}

BleAudioFace::~BleAudioFace() {
    // The observer is removed before the task is aborted, so no write arrives for a stopped task.
    m_shared->ble->remove_event_observer(m_observer);
    m_task.abort();
}

// Lets a test read or change the model under the same lock the task uses.
void BleAudioFace::with_model(const std::function<void(BleAudioKeyboard&)>& f) {
    std::lock_guard lock(m_shared->mutex);
    f(m_shared->model);
}

std::vector<SeenControl> BleAudioFace::controls() {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->model.controls();
}

std::size_t BleAudioFace::count(std::uint8_t opcode) {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->model.count(opcode);
}

std::uint64_t BleAudioFace::session() {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->model.session();
}

// Sends on the audio characteristic directly, bypassing the model and its counters.
bool BleAudioFace::notify(BleBytes value) { return m_shared->ble->notify(m_shared->uuid, AUDIO_UUID, std::move(value)); }

// nn becomes the last two hex digits of the UUID; for example, nn 6 gives the audio characteristic
// and nn 5 the control characteristic.
bool BleAudioFace::notify_other(int nn, BleBytes value) {
    return m_shared->ble->notify(m_shared->uuid, fmt::format("7d2f4d10-6f6b-4a2d-8b01-6d46533200{:02x}", nn),
                                 std::move(value));
}

}  // namespace vk::peers::keyboard
