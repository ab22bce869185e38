/*
 * Simulates the keyboard's management side behind one mutex. It has three parts: a scripted status
 * record rendered as JSON, a configuration store that checks a whole payload's CRC and keeps it
 * only when the scripted push outcome is "ok", and a content store driven by 63-byte request
 * frames. content_request parses a frame, logs it, and either replays the reply cached for the
 * same request number or hands it to answer. answer walks one Session through begin (op 2), data
 * (op 3), end (op 4) and confirming queries (op 1) until commit installs the bundle and bumps the
 * generation. ContentStoreScript injects busy replies, forced results and corrupted replies along
 * that path.
 */
#include "tests/peers/keyboard/management_model.hpp"

#include "base/crypto/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::peers::keyboard {

namespace {

// Computes the CRC that receive_config compares with the declared one. It works most significant
// bit first with polynomial 0x1021, starts from 0xFFFF and applies no final XOR. An empty payload
// yields 0xFFFF.
std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        // Each byte enters the high half of the register, then eight shift steps fold it in.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Reads little-endian, so the bytes 10 00 00 00 give 16.
std::uint32_t u32_at(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// The number after "key": in a JSON text, if it is written plainly.
std::optional<std::uint32_t> number_member(std::string_view json, std::string_view key) {
    const std::string needle = fmt::format("\"{}\":", key);
    const auto at = json.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    // Digits must follow the colon directly: `"sleep_after_minutes":15` gives 15, while a space,
    // sign or quote after the colon gives nullopt.
    std::size_t i = at + needle.size();
    std::uint32_t value = 0;
    bool any = false;
    while (i < json.size() && json[i] >= '0' && json[i] <= '9') {
        value = value * 10 + static_cast<std::uint32_t>(json[i] - '0');
        any = true;
        ++i;
    }
    // Only the first occurrence of the key anywhere in the text is read, nested objects included.
    return any ? std::optional(value) : std::nullopt;
}
std::optional<std::string> string_member(std::string_view json, std::string_view key) {
    // Matches only a string value that starts right after the colon. The value ends at the next
    // quote character, and escapes are not interpreted.
    const std::string needle = fmt::format("\"{}\":\"", key);
    const auto at = json.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto end = json.find('"', at + needle.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(json.substr(at + needle.size(), end - at - needle.size()));
}

// Views the bytes as text without copying, so the view is valid only while the vector is alive and
// unchanged.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A bundle as the keyboard checks it before committing: magic, version,
// lengths that add up.
bool is_valid_bundle(const std::vector<std::uint8_t>& b) {
    // The header is 16 bytes: "VKCP", byte 4 must be 1 and byte 6 must be 64. Bytes 8..11 and
    // 12..15 hold the two section lengths.
    if (b.size() < 16 || b[0] != 'V' || b[1] != 'K' || b[2] != 'C' || b[3] != 'P' || b[4] != 1 || b[6] != 64) return false;
    // The lengths are widened to 64 bits so their sum with 16 cannot wrap.
    const std::uint64_t json = u32_at(&b[8]);
    const std::uint64_t table = u32_at(&b[12]);
    // The lengths must add up exactly, so a 100-byte JSON and a 200-byte table need a 316-byte
    // bundle.
    return json <= 16384 && table <= 65536 && 16 + json + table == b.size();
}

}  // namespace

ManagementModel::ManagementModel() = default;

void ManagementModel::set_status(StatusFields fields) {
    std::lock_guard lock(m_mutex);
    m_status = std::move(fields);
}

StatusFields ManagementModel::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

// Builds the document by formatting in a fixed order: schema, the status words, bytes, crc16,
// target_platform, optional sleep_after_minutes, capabilities, saved, then extra.
std::string ManagementModel::status_json() const {
    std::lock_guard lock(m_mutex);
    const StatusFields& s = m_status;
    std::string caps = fmt::format(
        R"({{"semantic_actions":true,"offline_platform_switch":true,"usb_management_v1":true,"auto_sleep_v1":{},"content_v1":{})",
        s.auto_sleep_v1, s.content_v1);
    // The fixed_text_max_bytes capability appears only when the status carries a value.
    if (s.fixed_text_max_bytes) caps += fmt::format(R"(,"fixed_text_max_bytes":{})", *s.fixed_text_max_bytes);
    caps += "}";
    std::string out = fmt::format(
        R"({{"schema":"ai_keyboard.config_status.v1","firmware":"{}","phase":"{}","status":"{}","bytes":{},"crc16":{},)"
        R"("target_platform":"{}",)",
        s.firmware, s.phase, s.status, s.bytes, s.crc16, s.target_platform);
    if (s.sleep_after_minutes) out += fmt::format(R"("sleep_after_minutes":{},)", *s.sleep_after_minutes);
    out += fmt::format(R"("capabilities":{},"saved":{})", caps, s.saved);
    // extra is spliced in as raw member text after a comma, so it must already be valid
    // "key":value pairs.
    if (!s.extra.empty()) out += "," + s.extra;
    out += "}";
    return out;
}

void ManagementModel::set_push_outcome(std::string word) {
    std::lock_guard lock(m_mutex);
    m_push_outcome = std::move(word);
}

// Every call counts toward configs_received, whether or not the CRC matches.
ManagementModel::Ack ManagementModel::receive_config(const std::vector<std::uint8_t>& payload,
                                                     std::uint16_t declared_crc) {
    std::lock_guard lock(m_mutex);
    ++m_configs;
    const std::uint16_t crc = crc16(payload);
    Ack ack;
    // The ack reports the computed CRC even on mismatch, so a caller can compare it with what it
    // sent.
    ack.ok = crc == declared_crc;
    // The ack truncates the length to 16 bits while the status keeps the full size: a 70000-byte
    // payload acks 4464 bytes.
    ack.bytes = static_cast<std::uint16_t>(payload.size());
    ack.crc16 = crc;
    // A CRC match alone does not save: the scripted outcome must also be "ok", so "save_failed"
    // leaves ok true and saved false.
    ack.saved = ack.ok && m_push_outcome == "ok";
    m_status.phase = "push";
    // A CRC mismatch overrides the scripted word, so the status then reads "crc_mismatch"
    // regardless of the push outcome.
    m_status.status = ack.ok ? m_push_outcome : "crc_mismatch";
    m_status.saved = ack.saved;
    m_status.bytes = payload.size();
    m_status.crc16 = crc;
    // Only a saved payload replaces the stored config and updates sleep and platform. A key
    // missing from the payload leaves its old status value.
    if (ack.saved) {
        m_config = payload;
        const std::string_view json = text_of(payload);
        if (auto sleep = number_member(json, "sleep_after_minutes")) {
            m_status.sleep_after_minutes = static_cast<std::uint16_t>(*sleep);
        }
        if (auto platform = string_member(json, "target_platform")) m_status.target_platform = *platform;
    }
    return ack;
}

std::vector<std::uint8_t> ManagementModel::config() const {
    std::lock_guard lock(m_mutex);
    return m_config;
}

std::size_t ManagementModel::configs_received() const {
    std::lock_guard lock(m_mutex);
    return m_configs;
}

void ManagementModel::set_content_script(ContentStoreScript script) {
    std::lock_guard lock(m_mutex);
    // Resetting m_answered makes the scripted busy count start over for the new script.
    m_script = script;
    m_answered = 0;
}

void ManagementModel::set_content_store(std::uint32_t generation, std::uint8_t platform, std::uint8_t sleep) {
    std::lock_guard lock(m_mutex);
    m_generation = generation;
    m_platform = platform;
    m_sleep = sleep;
}

std::uint32_t ManagementModel::generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::vector<std::uint8_t> ManagementModel::content() const {
    std::lock_guard lock(m_mutex);
    return m_content;
}

std::vector<ContentRequestRecord> ManagementModel::content_requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Lays out a "VR" version-1 frame: the result at byte 3, the request number at 4..7, the 16-byte
// transaction at 8..23, the value at 24..27, the payload length at 28 and the payload from byte
// 29. At most 34 bytes fill the 63-byte frame.
Frame63 ManagementModel::reply(const ContentRequestRecord& request, std::uint8_t result, std::uint32_t value,
                               const std::vector<std::uint8_t>& payload) const {
    Frame63 r{};
    r[0] = 'V';
    r[1] = 'R';
    r[2] = 1;
    r[3] = result;
    put_u32(&r[4], request.request);
    std::ranges::copy(request.transaction, r.begin() + 8);
    // The scripted fault flips the first transaction byte so the reply no longer matches its
    // request.
    if (m_script.wrong_transaction_op == request.op) r[8] ^= 0x5A;
    put_u32(&r[24], m_script.wrong_value_op == request.op ? value + 1 : value);
    const std::size_t n = std::min<std::size_t>(payload.size(), 34);
    r[28] = static_cast<std::uint8_t>(n);
    std::copy_n(payload.begin(), n, r.begin() + 29);
    return r;
}

// Builds a 34-byte proof, the 32-byte digest followed by platform and sleep, which exactly fills a
// reply's payload room. It is called with the mutex already held.
std::vector<std::uint8_t> ManagementModel::proof_payload() const {
    std::vector<std::uint8_t> p(m_content_digest.begin(), m_content_digest.end());
    // A scripted wrong proof flips the low bit of the first digest byte only.
    if (m_script.wrong_proof) p[0] ^= 0x01;
    p.push_back(m_platform);
    p.push_back(m_sleep);
    return p;
}

// Runs under the mutex from answer, and only after op 4 accepted the bundle through
// is_valid_bundle. That check guarantees the length field at 8..11 and the JSON region read here
// exist.
void ManagementModel::commit(Session& session) {
    m_content = session.received;
    m_content_digest = session.digest;
    ++m_generation;
    const std::uint32_t json_length = u32_at(&m_content[8]);
    const std::string_view json(reinterpret_cast<const char*>(m_content.data() + 16), json_length);
    // Any platform string other than "windows" maps to 0; a missing key keeps the previous byte.
    if (auto platform = string_member(json, "target_platform")) m_platform = *platform == "windows" ? 1 : 0;
    if (auto sleep = number_member(json, "sleep_after_minutes")) m_sleep = static_cast<std::uint8_t>(*sleep);
    // Marking the session done makes later op 1 queries return the proof again without committing
    // twice.
    session.done = true;
}

// m_answered counts every request that reaches here, busy ones included. Busy replies come first,
// then a forced result for the scripted op, and only then the real handling.
std::optional<Frame63> ManagementModel::answer(const ContentRequestRecord& q) {
    // An all-zero transaction marks an op 1 request as a plain store query rather than a question
    // about a session.
    static const std::array<std::uint8_t, 16> zero{};
    if (m_answered++ < m_script.busy) return reply(q, 5, 0, {});
    if (m_script.force_op == q.op) return reply(q, m_script.force_result, 0, {});
    switch (q.op) {
        case 1: {
            // A plain query returns the generation and 32 zero bytes, then platform and sleep.
            if (q.transaction == zero) {
                std::vector<std::uint8_t> p(32, 0);
                p.push_back(m_platform);
                p.push_back(m_sleep);
                return reply(q, 0, m_generation, p);
            }
            // A request whose transaction differs from the open session's, or arrives with no
            // session, gets result 9.
            if (!m_session || m_session->transaction != q.transaction) return reply(q, 9, 0, {});
            Session& s = *m_session;
            if (s.done) return reply(q, 4, m_generation, proof_payload());
            // Asking before op 4 has started the commit gets result 6.
            if (!s.committing) return reply(q, 6, 0, {});
            // With committing_polls 2, the first two queries get 3 and the third commits and
            // returns 4 with the proof.
            if (s.polls_left > 0) {
                --s.polls_left;
                return reply(q, 3, 0, {});
            }
            commit(s);
            return reply(q, 4, m_generation, proof_payload());
        }
        case 2: {
            // A begin must name the current generation, else 7; the payload must be exactly the
            // 32-byte SHA-256 digest, else 6.
            if (q.argument != m_generation) return reply(q, 7, 0, {});
            if (q.payload.size() != 32) return reply(q, 6, 0, {});
            Session s;
            s.transaction = q.transaction;
            std::ranges::copy(q.payload, s.digest.begin());
            // With the script flag set, a begin whose digest equals the stored content's finishes
            // at once. The generation advances but the content stays the same.
            if (m_script.equal_content_ends_at_begin && !m_content.empty() && s.digest == m_content_digest) {
                ++m_generation;
                s.done = true;
                m_session = s;
                return reply(q, 4, m_generation, proof_payload());
            }
            // A new begin replaces any open session, discarding its received bytes.
            m_session = s;
            return reply(q, 1, 0, {});
        }
        case 3: {
            if (!m_session || m_session->transaction != q.transaction) return reply(q, 9, 0, {});
            Session& s = *m_session;
            // The argument must equal the bytes received so far, so 34-byte chunks carry offsets
            // 0, 34, 68 and must arrive in order. Data after end or commit is refused.
            if (q.argument != s.received.size() || s.committing || s.done) return reply(q, 6, 0, {});
            s.received.insert(s.received.end(), q.payload.begin(), q.payload.end());
            return reply(q, 2, static_cast<std::uint32_t>(s.received.size()), {});
        }
        case 4: {
            if (!m_session || m_session->transaction != q.transaction) return reply(q, 9, 0, {});
            Session& s = *m_session;
            // End needs the argument to equal the total received, a well-formed bundle, and a
            // SHA-256 that matches the digest given at begin.
            if (q.argument != s.received.size() || !is_valid_bundle(s.received) ||
                crypto::sha256(s.received) != s.digest) {
                return reply(q, 6, 0, {});
            }
            s.committing = true;
            // Committing only starts here; the commit itself happens on a later op 1 query after
            // the scripted polls.
            s.polls_left = m_script.committing_polls;
            return reply(q, 3, 0, {});
        }
        // Any op outside 1 to 4 gets result 8.
        default: return reply(q, 8, 0, {});
    }
}

// The frame is parsed before locking. Only the "VC" version-1 header is checked, and anything else
// yields nullopt without being logged.
std::optional<Frame63> ManagementModel::content_request(const Frame63& frame) {
    if (frame[0] != 'V' || frame[1] != 'C' || frame[2] != 1) return std::nullopt;
    ContentRequestRecord q;
    q.op = frame[3];
    q.request = u32_at(&frame[4]);
    std::copy_n(frame.begin() + 8, 16, q.transaction.begin());
    q.argument = u32_at(&frame[24]);
    // The declared length is capped at 34 so the copy never runs past the 63-byte frame.
    const std::size_t n = std::min<std::size_t>(frame[28], 34);
    q.payload.assign(frame.begin() + 29, frame.begin() + 29 + static_cast<std::ptrdiff_t>(n));
    // Every parsed frame is logged, repeats included, before the duplicate check.
    std::lock_guard lock(m_mutex);
    m_requests.push_back(q);
    // Only the last request number's reply is cached. A retried data chunk is therefore not
    // appended twice, but a repeat of an older number is handled afresh.
    if (m_last && m_last->first == q.request) return m_last->second;
    auto r = answer(q);
    if (r) m_last = std::pair(q.request, *r);
    return r;
}

}  // namespace vk::peers::keyboard
