#pragma once
// The keyboard's Bluetooth microphone as the program meets it on the
// simulated peripheral: "VKBC" control records written to …0005 are answered
// on …0006 with "VKBS" status records, and after a StartAck the keyboard
// streams "VKBA" frames (one 40 ms Opus frame each, encoded with libopus from
// silence, a tone or a WAV file) at 25 a second within the credit the host
// grants. Finish is answered by Drained, Abort stops the stream. Faults are
// scripted: refused or missing answers, gaps, reordering, duplicates, foreign
// sessions, bad headers, corrupt Opus, audio before the StartAck, an early,
// wrong or missing Drained, silence.
//
// The keyboard model builds its records itself, apart from the program's
// code, and keeps a record of every control record it received. BleAudioFace
// runs it inside a test on the simulated Bluetooth world and the test's
// clock; the keyboard_peer program runs it against a running program.

#include "base/async/task.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/bluetooth_sim.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vk::peers::keyboard {

using BleBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t PEER_FRAME_SAMPLES = 640;
inline constexpr std::size_t PEER_MAX_OPUS_BYTES = 157;

struct BleAudioScript {
    enum class Start : std::uint8_t { ack, busy, reject, wrong_window, none };
    Start start = Start::ack;
    std::uint8_t reject_result = 2;
    std::uint32_t reject_detail = 0;
    std::uint32_t window = 32;  // the window a StartAck claims
    std::uint32_t ack_detail = 0;

    enum class Drain : std::uint8_t { answer, none, wrong_watermark };
    Drain drain = Drain::answer;
    // The Drained detail: format 1, raw RMS 100, peak 500, 3 % below level.
    std::uint32_t diagnostics = (1u << 28) | (3u << 19) | (500u << 9) | 100u;

    enum class Audio : std::uint8_t { silence, tone, pcm };
    Audio audio = Audio::tone;
    double tone_hz = 440.0;
    double tone_amplitude = 0.5;
    std::vector<std::int16_t> pcm{};  // 16 kHz mono, then silence

    // The first frame holds the first 40 ms of sound, so it comes 40 ms after the StartAck.
    time::Duration first_frame_delay = std::chrono::milliseconds(40);
    std::uint32_t first_sequence = 0;
    std::uint32_t first_capture_ms = 1000;
    // The sequences sent, one a frame slot, in this order; then nothing more.
    std::optional<std::vector<std::uint32_t>> plan{};
    // After this many frames the keyboard goes silent (still answering records).
    std::optional<std::uint64_t> frame_limit{};
    std::set<std::uint32_t> corrupt_opus{};  // sequences with a payload that is not Opus
    std::set<std::uint32_t> bad_header{};    // sequences sent with frame version 2
    std::set<std::uint32_t> foreign_before{};  // a frame of another session goes before these
    // A Drained without any Finish after this many frames.
    std::optional<std::uint64_t> early_drained_after{};
    bool audio_before_ack = false;
    bool honour_credit = true;
};

// One control record as the keyboard read it.
struct SeenControl {
    std::uint8_t opcode = 0;
    std::uint64_t session_id = 0;
    std::uint32_t argument = 0;
    bool well_formed = false;
    time::Instant at{};
};

// Record builders (the keyboard's own copies of the formats).
[[nodiscard]] BleBytes ble_frame_record(std::uint64_t session, std::uint32_t sequence, std::uint32_t capture_ms,
                                        std::span<const std::uint8_t> opus, std::uint8_t version = 3);
[[nodiscard]] BleBytes ble_status_record(std::uint64_t session, std::uint8_t kind, std::uint8_t result,
                                         std::uint32_t value, std::uint32_t detail);
[[nodiscard]] BleBytes ble_control_record(std::uint8_t opcode, std::uint64_t session, std::uint32_t argument);

// libopus's encoder at 16 kHz mono, 640-sample frames of at most 157 bytes.
class PeerOpusEncoder {
public:
    PeerOpusEncoder();
    ~PeerOpusEncoder();
    PeerOpusEncoder(const PeerOpusEncoder&) = delete;
    PeerOpusEncoder& operator=(const PeerOpusEncoder&) = delete;
    [[nodiscard]] BleBytes encode(std::span<const std::int16_t> frame);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The keyboard's side of the protocol, driven by its caller: records in,
// notifications out, frames as time passes.
class BleAudioKeyboard {
public:
    explicit BleAudioKeyboard(BleAudioScript script);
    ~BleAudioKeyboard();

    // A value written to …0005: the notifications that answer it.
    [[nodiscard]] std::vector<BleBytes> on_control(std::span<const std::uint8_t> record, time::Instant now);
    // The frames due by `now`.
    [[nodiscard]] std::vector<BleBytes> on_time(time::Instant now);
    // When the next frame is due, if one is.
    [[nodiscard]] std::optional<time::Instant> next_due() const;

    [[nodiscard]] const std::vector<SeenControl>& controls() const { return m_controls; }
    [[nodiscard]] std::size_t count(std::uint8_t opcode) const;
    [[nodiscard]] std::uint64_t frames_sent() const { return m_sent; }
    [[nodiscard]] std::uint64_t session() const { return m_session; }
    [[nodiscard]] bool streaming() const { return m_streaming; }
    // The PCM of every frame slot sent so far, in order (what the host should decode).
    [[nodiscard]] const std::vector<std::int16_t>& sent_pcm() const { return m_sent_pcm; }

private:
    [[nodiscard]] std::vector<std::int16_t> next_pcm_frame();
    [[nodiscard]] bool credit_allows() const;
    void emit_frame(std::vector<BleBytes>& out);

    BleAudioScript m_script;
    PeerOpusEncoder m_encoder;
    std::vector<SeenControl> m_controls;
    std::uint64_t m_session = 0;
    bool m_streaming = false;
    bool m_ended = false;
    time::Instant m_stream_start{};
    std::uint64_t m_slot = 0;  // frame slots used
    std::uint64_t m_sent = 0;  // frames sent
    std::uint32_t m_next_sequence = 0;
    std::uint32_t m_credit_watermark = 0;
    std::size_t m_pcm_pos = 0;
    double m_phase = 0.0;
    std::vector<std::int16_t> m_sent_pcm;
};

// The keyboard model on the simulated world: it follows the program's
// writes to …0005 of the keyboard peripheral and notifies on …0006 from a
// task on `executor`, its frames timed on `clock`.
class BleAudioFace {
public:
    BleAudioFace(platform::sim::BluetoothSim& ble, time::Clock& clock, const async::Executor& executor,
                 BleAudioScript script = {}, std::string peripheral_uuid = "5a1b2c3d-0000-4000-8000-0000000000a1");
    ~BleAudioFace();
    BleAudioFace(const BleAudioFace&) = delete;
    BleAudioFace& operator=(const BleAudioFace&) = delete;

    // Runs `f` on the model under the face's lock.
    void with_model(const std::function<void(BleAudioKeyboard&)>& f);
    [[nodiscard]] std::vector<SeenControl> controls();
    [[nodiscard]] std::size_t count(std::uint8_t opcode);
    [[nodiscard]] std::uint64_t session();
    // A value notified on …0006 now, as it stands.
    bool notify(BleBytes value);
    // A value notified on another characteristic (…00NN).
    bool notify_other(int nn, BleBytes value);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    std::size_t m_observer = 0;
    async::AbortHandle m_task;
};

}  // namespace vk::peers::keyboard
