/*
 * Builds and parses the keyboard's little-endian datagrams and runs two threads over one UDP
 * socket. The reader thread records every datagram, decodes 36-byte control commands, checks their
 * tags against the current credentials, calls the hook and then answers as the ack script says.
 * The traffic thread sends heartbeats on a fixed schedule and, while a stream is set, an audio
 * packet every 20 ms. m_mutex guards credentials, script, hook and records; m_traffic_mutex guards
 * the stream state, and neither is held while a datagram is sent.
 */
#include "wifi_face.hpp"

#include "base/crypto/crypto.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace vk::peers::keyboard {

namespace {

// Appends the low n bytes of v, least significant first: v 0x1234, n 2 gives 34 12.
void le(WifiBytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t read_le(std::span<const std::uint8_t> b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    return v;
}
void append(WifiBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(WifiBytes& out, std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }

// Every tag here is HMAC-SHA256 cut to its first 16 bytes.
Tag16 mac(const LinkKey& key, const WifiBytes& message) {
    const auto full = crypto::hmac_sha256(crypto::BytesView(key), crypto::BytesView(message));
    Tag16 out{};
    std::memcpy(out.data(), full.data(), 16);
    return out;
}

// The 20-byte heading: magic, version, streaming flag, two zero bytes, session id (8) and sequence
// (4).
WifiBytes heartbeat_header(const HeartbeatShape& shape, std::uint8_t version) {
    WifiBytes out;
    append(out, "VKHB");
    out.push_back(version);
    out.push_back(shape.streaming ? 0x01 : 0x00);
    le(out, 0, 2);
    le(out, shape.session_id, 8);
    le(out, shape.sequence, 4);
    return out;
}

}  // namespace

WifiBytes legacy_heartbeat(const HeartbeatShape& shape, std::uint8_t version) { return heartbeat_header(shape, version); }

// Appends 44 bytes to the heading, then a tag over the label and those 64 bytes, giving 80. Faults
// other than bad_tag come before tagging, so the tag stays valid over a wrong epoch or zero
// identity; cut_short keeps 60 bytes, ending inside the nonce with no tag.
WifiBytes authenticated_heartbeat(const HeartbeatShape& shape, const WifiCredentials& cr, HeartbeatFault fault) {
    WifiBytes out = heartbeat_header(shape, 1);
    append(out, "VKSD");
    out.push_back(1);
    out.push_back(60);
    // Both flags set give 0x000F, written 0F 00.
    std::uint16_t flags = shape.speaker_ready ? 0x0007 : 0x0000;
    if (shape.signed_control) flags |= 0x0008;
    le(out, flags, 2);
    le(out, shape.speaker_port, 2);
    // The cast keeps the wrong epoch in 16 bits, so 65535 becomes 0.
    le(out, fault == HeartbeatFault::wrong_epoch ? static_cast<std::uint16_t>(cr.epoch + 1) : cr.epoch, 2);
    const Tag16 zero{};
    append(out, fault == HeartbeatFault::zero_identity ? std::span<const std::uint8_t>(zero)
                                                       : std::span<const std::uint8_t>(cr.device_identity));
    append(out, cr.listener_epoch_nonce);
    WifiBytes signed_part;
    append(signed_part, PEER_HEARTBEAT_LABEL);
    append(signed_part, out);
    Tag16 tag = mac(cr.key, signed_part);
    if (fault == HeartbeatFault::bad_tag) tag[15] ^= 0x01;
    append(out, tag);
    if (fault == HeartbeatFault::cut_short) out.resize(60);
    return out;
}

// A 32-byte heading, then exactly 320 samples of 2 bytes, 672 in all; short input is padded with
// silence and extra samples are dropped.
WifiBytes audio_packet(std::uint64_t session_id, std::uint32_t sequence, std::uint32_t capture_ms,
                       std::span<const std::int16_t> samples) {
    WifiBytes out;
    out.reserve(672);
    append(out, "VKAU");
    out.push_back(2);
    out.push_back(32);
    out.push_back(1);
    out.push_back(1);
    le(out, session_id, 8);
    le(out, sequence, 4);
    le(out, 16000, 4);
    le(out, capture_ms, 4);
    le(out, 320, 2);
    le(out, 640, 2);
    for (std::size_t i = 0; i < 320; ++i) {
        const std::int16_t s = i < samples.size() ? samples[i] : 0;
        // The cast keeps the two's-complement bits: -1 is written FF FF.
        le(out, static_cast<std::uint16_t>(s), 2);
    }
    return out;
}

// Binds a command to one identity, listener nonce and epoch; the span must hold at least 20 bytes.
Tag16 command_tag(std::span<const std::uint8_t> first_20, const WifiCredentials& cr) {
    WifiBytes m;
    append(m, PEER_COMMAND_LABEL);
    append(m, cr.device_identity);
    append(m, cr.listener_epoch_nonce);
    le(m, cr.epoch, 2);
    append(m, first_20.first(20));
    return mac(cr.key, m);
}

// Twenty bytes echoing the command's action and its bytes 8..19 (session id and sequence). A
// tagged ack also covers the command's tag bytes 20..35, tying it to that one command, so the
// command must then hold 36 bytes.
WifiBytes acknowledgement(std::span<const std::uint8_t> command, std::uint8_t status, const WifiCredentials* tagged) {
    WifiBytes out;
    append(out, "VKCA");
    out.push_back(1);
    out.push_back(command[5]);
    out.push_back(status);
    out.push_back(0);
    append(out, command.subspan(8, 12));
    if (tagged != nullptr) {
        WifiBytes m;
        append(m, PEER_ACK_LABEL);
        append(m, tagged->device_identity);
        append(m, tagged->listener_epoch_nonce);
        le(m, tagged->epoch, 2);
        append(m, out);
        append(m, command.subspan(20, 16));
        append(out, mac(tagged->key, m));
    }
    return out;
}

// Sample i uses time (phase+i)/16000 s, so frames whose phases step by 320 join smoothly; hz 1000,
// phase 0, i 4 is a quarter period, giving 16383.
std::array<std::int16_t, 320> tone_frame(double hz, std::uint64_t phase) {
    std::array<std::int16_t, 320> out{};
    if (hz <= 0) return out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(phase + i) / 16000.0;
        out[i] = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2.0 * std::numbers::pi * hz * t)));
    }
    return out;
}

// Milliseconds count from origin, negative for an earlier datagram; only commands get the nested
// object.
std::string datagram_json_line(const ReceivedDatagram& d, std::chrono::steady_clock::time_point origin) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - origin).count();
    std::string line = fmt::format(R"({{"at_ms":{},"from":"{}","bytes":{})", ms, d.from.text(), d.bytes.size());
    if (d.is_command) {
        const char* action = d.action == 1 ? "start" : d.action == 2 ? "stop" : d.action == 3 ? "keepalive" : "unknown";
        line += fmt::format(R"(,"command":{{"action":"{}","session":{},"seq":{},"tagged":{},"tag_valid":{}}})", action,
                            d.session_id, d.sequence, d.tagged, d.tag_valid);
    }
    line += "}";
    return line;
}

// ---------------------------------------------------------------- face

WifiFace::WifiFace(net::IpEndpoint to, net::IpAddress from, std::uint16_t from_port)
    : m_to(to),
      m_from(from),
      m_socket(net::UdpSocket::bind(from, from_port).value()),
      m_other_port(net::UdpSocket::bind(from, 0).value()) {
    (void)m_socket.set_read_timeout(std::chrono::milliseconds(50));
    // The 50 ms read timeout lets the reader see m_stop soon after it is set.
    m_reader = std::thread([this] { read_loop(); });
}

// The traffic thread goes first, since it uses the socket and m_mutex.
WifiFace::~WifiFace() {
    stop_traffic();
    m_stop.store(true);
    if (m_reader.joinable()) m_reader.join();
}

// Affects later heartbeats, tag verdicts and answers; nullopt makes heartbeats legacy and every
// tag invalid.
void WifiFace::set_credentials(std::optional<WifiCredentials> credentials) {
    std::lock_guard lock(m_mutex);
    m_credentials = credentials;
}

void WifiFace::set_ack(AckScript script) {
    std::lock_guard lock(m_mutex);
    m_ack = script;
}

void WifiFace::on_command(std::function<void(const ReceivedDatagram&)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void WifiFace::send(std::span<const std::uint8_t> bytes) { (void)m_socket.send_to(m_to, bytes); }

void WifiFace::send_heartbeat(const HeartbeatShape& shape, HeartbeatFault fault) {
    std::optional<WifiCredentials> cr;
    {
        std::lock_guard lock(m_mutex);
        cr = m_credentials;
    }
    const WifiBytes bytes = cr ? authenticated_heartbeat(shape, *cr, fault) : legacy_heartbeat(shape);
    send(bytes);
}

std::vector<ReceivedDatagram> WifiFace::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<ReceivedDatagram> WifiFace::commands() const {
    std::lock_guard lock(m_mutex);
    std::vector<ReceivedDatagram> out;
    for (const auto& d : m_received) {
        if (d.is_command) out.push_back(d);
    }
    return out;
}

bool WifiFace::wait_for_commands(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
        std::size_t count = 0;
        for (const auto& d : m_received) count += d.is_command ? 1 : 0;
        return count >= n;
    });
}

void WifiFace::read_loop() {
    std::vector<std::uint8_t> buffer(8192);
    while (!m_stop.load()) {
        auto got = m_socket.receive_into(buffer);
        if (!got) continue;
        ReceivedDatagram d;
        d.at = std::chrono::steady_clock::now();
        d.from = got->from;
        d.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got->size));
        std::function<void(const ReceivedDatagram&)> hook;
        {
            std::lock_guard lock(m_mutex);
            // Only exactly 36 bytes with magic VKCC and version 1 count as a command; anything
            // else is recorded but never answered.
            if (d.bytes.size() == 36 && std::memcmp(d.bytes.data(), "VKCC", 4) == 0 && d.bytes[4] == 1) {
                d.is_command = true;
                d.action = d.bytes[5];
                d.session_id = read_le(d.bytes, 8, 8);
                d.sequence = static_cast<std::uint32_t>(read_le(d.bytes, 16, 4));
                Tag16 tag{};
                std::memcpy(tag.data(), d.bytes.data() + 20, 16);
                // An all-zero tag counts as unsigned; a nonzero one is valid only under the
                // credentials held at this moment.
                d.tagged = tag != Tag16{};
                d.tag_valid = d.tagged && m_credentials && command_tag(d.bytes, *m_credentials) == tag;
            }
            m_received.push_back(d);
            // The hook runs outside the lock, so it may call set_ack; because it runs before
            // answer, that change shapes this very reply.
            hook = m_hook;
        }
        m_changed.notify_all();
        if (d.is_command) {
            if (hook) hook(d);
            answer(d);
        }
    }
}

void WifiFace::answer(const ReceivedDatagram& d) {
    AckScript script;
    std::optional<WifiCredentials> cr;
    {
        std::lock_guard lock(m_mutex);
        script = m_ack;
        cr = m_credentials;
    }
    if (script.mode == AckScript::Mode::never) return;
    // A nonzero tag earns a tagged ack when credentials exist, valid or not; force_tagged beats
    // force_untagged but needs credentials.
    bool tagged = cr.has_value() && d.tagged;
    if (script.force_untagged) tagged = false;
    if (script.force_tagged && cr) tagged = true;
    const WifiBytes ack = acknowledgement(d.bytes, script.status, tagged ? &*cr : nullptr);
    // The sleep blocks the reader, so datagrams arriving meanwhile wait in the socket.
    if (script.delay.count() > 0) std::this_thread::sleep_for(script.delay);
    net::UdpSocket& out = script.from_other_port ? m_other_port : m_socket;
    (void)out.send_to(d.from, ack);
}

// The shape is copied, so heartbeat sequences restart from shape.sequence on each call.
void WifiFace::start_traffic(HeartbeatShape shape, std::chrono::milliseconds heartbeat_every) {
    stop_traffic();
    {
        std::lock_guard lock(m_traffic_mutex);
        m_traffic_stop = false;
    }
    m_traffic = std::thread([this, shape, heartbeat_every] { traffic_loop(shape, heartbeat_every); });
}

// The notify lets a new stream start without waiting for the next heartbeat.
void WifiFace::stream(std::uint64_t session_id, std::function<std::array<std::int16_t, 320>(std::uint32_t)> frame) {
    std::lock_guard lock(m_traffic_mutex);
    m_stream_session = session_id;
    m_frame = std::move(frame);
    m_traffic_changed.notify_all();
}

// Without a notify, the loop sees this at its next deadline, at most 20 ms away while streaming.
void WifiFace::stop_stream() {
    std::lock_guard lock(m_traffic_mutex);
    m_stream_session.reset();
}

// Joined outside the lock, which the loop must retake to see the flag.
void WifiFace::stop_traffic() {
    {
        std::lock_guard lock(m_traffic_mutex);
        m_traffic_stop = true;
        m_traffic_changed.notify_all();
    }
    if (m_traffic.joinable()) m_traffic.join();
}

// The lock is held except around sends and waits, so m_frame runs under it and must not call
// stream, stop_stream or stop_traffic.
void WifiFace::traffic_loop(HeartbeatShape shape, std::chrono::milliseconds heartbeat_every) {
    using clock = std::chrono::steady_clock;
    auto next_heartbeat = clock::now();
    auto next_audio = clock::now();
    std::uint32_t sequence = 0;
    std::uint32_t capture_ms = 0;
    std::uint64_t streaming_session = 0;  // session ids are never 0
    std::unique_lock lock(m_traffic_mutex);
    while (!m_traffic_stop) {
        const auto now = clock::now();
        // Deadlines advance by fixed steps, so the period does not drift with send time.
        if (now >= next_heartbeat) {
            shape.streaming = m_stream_session.has_value();
            shape.session_id = m_stream_session.value_or(0);
            lock.unlock();
            send_heartbeat(shape);
            lock.lock();
            shape.sequence += 1;
            next_heartbeat += heartbeat_every;
        }
        if (m_stream_session && now >= next_audio) {
            // A new session id restarts the sequence at 0; capture_ms keeps counting.
            if (streaming_session != *m_stream_session) {
                streaming_session = *m_stream_session;
                sequence = 0;
            }
            const auto frame = m_frame ? m_frame(sequence) : std::array<std::int16_t, 320>{};
            const WifiBytes packet = audio_packet(*m_stream_session, sequence, capture_ms, frame);
            lock.unlock();
            send(packet);
            lock.lock();
            sequence += 1;
            capture_ms += 20;
            // Packets missed in a stall of over 200 ms are skipped, not sent late; sequence and
            // capture_ms count only packets sent.
            next_audio += std::chrono::milliseconds(20);
            // A stalled thread catches up without a burst.
            if (clock::now() - next_audio > std::chrono::milliseconds(200)) next_audio = clock::now();
        } else if (!m_stream_session) {
            // While idle, a new stream's first packet is due at once, and even the same session id
            // restarts at sequence 0.
            next_audio = now;
            streaming_session = 0;
        }
        // A spurious wake only reruns the time checks.
        const auto wake = m_stream_session ? std::min(next_heartbeat, next_audio) : next_heartbeat;
        m_traffic_changed.wait_until(lock, wake);
    }
}

}  // namespace vk::peers::keyboard
