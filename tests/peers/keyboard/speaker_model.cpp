/*
 * Simulates the speaker firmware's update protocol. handle checks an encoded request frame,
 * records it, consults scripted misbehaviour, applies it through apply and its per-opcode helpers,
 * and encodes the answer frame. An update runs Begin (a 640-byte plan in fragments), then Data
 * (the manifest and each 4096-byte payload block, each checked against the plan), then Commit,
 * which hashes everything and makes the staging bank active. The helpers share the staging, the
 * active record, both banks and the fragment-gathering buffers. save_state and load_state carry
 * only the first three of these.
 */
#include "tests/peers/keyboard/speaker_model.hpp"

#include "base/crypto/crypto.hpp"

#include <algorithm>

namespace vk::peers::keyboard {

namespace {

// The firmware's copy of the values it shares with the program.
constexpr std::array<std::uint8_t, 16> DOMAIN_TAG = {'V', 'E', 'L', 'L', 'U', 'M', 'K', 'E',
                                                     'Y', '-', 'B', 'U', 'N', 'D', 'L', 'E'};
// Header bytes: magic and version 0..3, opcode 4, flags 5, body length 6..7, request id 8..11,
// transaction id 12..15, offset 16..19, CRC 20..23. All numbers are little-endian.
constexpr std::size_t HEADER = 24;
// The plan is read as: magic 0..3, version at 4, length at 6, base generation at 8, base digest
// 16..47, manifest size at 48, payload size at 52, manifest CRC at 56, manifest SHA-256 60..91,
// bundle digest 92..123, one CRC per block from 124, and its own CRC last. So 124 + 4 × 128 blocks
// + 4 = 640.
constexpr std::size_t PLAN = 640;
constexpr std::size_t BLOCK = 4096;
// 128 blocks of 4096 bytes is 524288 bytes, exactly what the plan's block CRC table holds.
constexpr std::size_t MAX_PAYLOAD = 128 * BLOCK;
// Requests must carry REQUEST without RESPONSE. Answers set RESPONSE, FIRST and LAST, plus ERROR
// for a non-zero status.
constexpr std::uint8_t RESPONSE = 0x01, ERROR = 0x02, REQUEST = 0x04, FIRST = 0x08, LAST = 0x10, PAYLOAD = 0x20;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) {
    return u32(b, at) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}
void put(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_at(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
template <class A>
bool zero(const A& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// This is ceiling division: 4097 bytes gives 2 blocks, and block_size gives them 4096 and 1 bytes.
std::size_t block_count(std::uint32_t payload_bytes) { return (payload_bytes + BLOCK - 1) / BLOCK; }
std::size_t block_size(std::uint32_t payload_bytes, std::size_t index) {
    return std::min<std::size_t>(BLOCK, payload_bytes - index * BLOCK);
}

}  // namespace

// Reflected CRC-32 with polynomial 0xEDB88320 and a table built once. Inverting around `previous`
// lets a result be continued: crc32(b, crc32(a)) equals the CRC of a followed by b.
std::uint32_t SpeakerModel::crc32(std::span<const std::uint8_t> bytes, std::uint32_t previous) {
    static const std::array<std::uint32_t, 256> TABLE = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1U) * 0xEDB88320U);
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = previous ^ 0xFFFFFFFFU;
    for (const std::uint8_t b : bytes) c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

Bytes SpeakerModel::encode_frame(std::uint8_t opcode, std::uint8_t flags, std::uint32_t request_id,
                                 std::uint32_t transaction_id, std::uint32_t offset, const Bytes& body,
                                 std::optional<std::uint16_t> claimed_length) {
    const std::uint16_t length = claimed_length.value_or(static_cast<std::uint16_t>(body.size()));
    Bytes out = {'V', 'K', 'A', 1, opcode, flags};
    put(out, length, 2);
    put(out, request_id, 4);
    put(out, transaction_id, 4);
    put(out, offset, 4);
    // The CRC field is written as zero first. handle zeroes the same field in its copy before
    // comparing, so both sides hash identical bytes.
    put(out, 0, 4);
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the frame the header claims; missing bytes count as the zeros padding would give.
    Bytes covered = out;
    // Example: wrong_length claims body+1, so the CRC includes one trailing zero. It therefore
    // still matches for a receiver that pads the frame with zeros.
    covered.resize(HEADER + length, 0);
    put_at(out, 20, crc32(covered));
    return out;
}

SpeakerModel::SpeakerModel(std::uint32_t seed)
    : m_random(seed), m_capabilities{0, 1, 0x6D, 39, 101, 0x80, 0x02, 0x00, 0x10, 16, 1} {}

void SpeakerModel::set_active(std::optional<std::uint8_t> bank, std::uint64_t generation, const Digest& digest) {
    m_active = {bank, generation, digest};
}

std::size_t SpeakerModel::requests(std::uint8_t opcode) const {
    return static_cast<std::size_t>(
        std::count_if(m_record.begin(), m_record.end(), [&](const Exchange& e) { return e.opcode == opcode; }));
}

std::size_t SpeakerModel::block_requests(unsigned block) const {
    return static_cast<std::size_t>(
        std::count_if(m_record.begin(), m_record.end(), [&](const Exchange& e) { return e.block == block; }));
}

SpeakerModel::Script* SpeakerModel::find_script(const Request& r, unsigned nth_of_opcode, unsigned nth_overall,
                                                unsigned fragment, std::optional<unsigned> block) {
    for (Script& s : m_scripts) {
        if (s.count == 0) continue;
        const Match& m = s.match;
        if (m.opcode && *m.opcode != r.opcode) continue;
        // nth counts per opcode when the script names one, and over all distinct requests
        // otherwise. Resends advance neither count, so they match as their first send did.
        if (m.nth && *m.nth != (m.opcode ? nth_of_opcode : nth_overall)) continue;
        if (m.fragment && *m.fragment != fragment) continue;
        if (m.block && m.block != block) continue;
        // The first live match in insertion order wins, so an earlier script shadows a later
        // overlapping one.
        return &s;
    }
    return nullptr;
}

SpeakerModel::Output SpeakerModel::handle(std::span<const std::uint8_t> bytes) {
    Request r;
    // The header length must equal exactly the bytes received, so a zero-padded request is
    // unreadable.
    bool readable = bytes.size() >= HEADER && bytes[0] == 'V' && bytes[1] == 'K' && bytes[2] == 'A' && bytes[3] == 1 &&
                    u16(bytes, 6) == bytes.size() - HEADER;
    if (readable) {
        Bytes copy(bytes.begin(), bytes.end());
        put_at(copy, 20, 0);
        // r is filled even when the CRC or flag checks fail, so the record entry of such a request
        // keeps its opcode.
        readable = crc32(copy) == u32(bytes, 20) && (bytes[5] & REQUEST) != 0 && (bytes[5] & RESPONSE) == 0;
        r = {bytes[4], bytes[5], u32(bytes, 8), u32(bytes, 12), u32(bytes, 16), Bytes(bytes.begin() + HEADER, bytes.end())};
    }
    if (!readable) {
        // Unreadable input still gets an error answer. It uses the request id from bytes 8..11
        // when present and non-zero (else 1), and byte 4 as the opcode (else 0). It bypasses
        // resend detection, counters and scripts.
        const std::uint32_t id = bytes.size() >= 12 && u32(bytes, 8) != 0 ? u32(bytes, 8) : 1;
        Bytes answer = encode_frame(bytes.size() > 4 ? bytes[4] : 0, RESPONSE | ERROR | FIRST | LAST, id, 0, 0,
                                    {speaker_status::BAD_REQUEST});
        m_record.push_back({.opcode = r.opcode, .request_id = id, .answers = {answer}});
        return {{answer}, false};
    }

    // A resend repeats opcode, request id, transaction id, offset and flags; the body is not
    // compared.
    const bool resend = m_last && m_last->opcode == r.opcode && m_last->request_id == r.request_id &&
                        m_last->transaction_id == r.transaction_id && m_last->offset == r.offset &&
                        m_last->flags == r.flags;
    if (!resend) {
        ++m_distinct;
        ++m_distinct_by_opcode[r.opcode];
        if (r.opcode == speaker_op::BEGIN || r.opcode == speaker_op::DATA) {
            // FIRST restarts the index at 0, and each further distinct Begin/Data fragment adds
            // one, so a message's third fragment is 2.
            m_fragment = (r.flags & FIRST) != 0 ? 0 : m_fragment + 1;
        }
    }
    // m_last is also updated on resends, so three identical sends count as one distinct request.
    m_last = r;
    std::optional<unsigned> block;
    // A payload fragment maps to its block by offset: offset 8192 is block 2.
    if (r.opcode == speaker_op::DATA && (r.flags & PAYLOAD) != 0) block = static_cast<unsigned>(r.offset / BLOCK);
    Script* script = find_script(r, m_distinct_by_opcode[r.opcode], m_distinct, m_fragment, block);
    // Without a script the default Action::status is not taken; the null script sends the request
    // to apply below.
    const Action action = script != nullptr ? script->action : Action::status;
    // Every use, resends included, spends one of the script's count; a script at 0 never matches
    // again.
    if (script != nullptr) --script->count;

    Exchange& entry = m_record.emplace_back();
    // The entry is recorded before the early returns, so break_before and silence still appear in
    // record().
    entry = {r.opcode, r.request_id, r.flags, r.transaction_id, r.offset, r.body.size(), block, resend, {}, false};

    if (script != nullptr && action == Action::break_before) {
        entry.broke = true;
        return {{}, true};
    }
    if (script != nullptr && action == Action::silence) return {};

    Answer a;
    if (script != nullptr && action == Action::status) {
        a.status = script->status;
        a.transaction_id = r.transaction_id;
    } else if (script != nullptr && action == Action::body) {
        // The first byte of the scripted body becomes the status and decides the ERROR flag. An
        // empty scripted body sends a frame with no body and status 0.
        a.status = script->body.empty() ? 0 : script->body[0];
        if (!script->body.empty()) a.body.assign(script->body.begin() + 1, script->body.end());
        a.transaction_id = r.transaction_id;
        a.offset = script->offset.value_or(r.offset);
    } else {
        a = apply(r);
    }

    Bytes body;
    if (script == nullptr || action != Action::body || !script->body.empty()) body.push_back(a.status);
    body.insert(body.end(), a.body.begin(), a.body.end());
    if (script != nullptr && action == Action::edit && script->edit) {
        script->edit(body);
        // The edited first byte becomes the status, so an edit can turn success into an
        // error-flagged answer.
        a.status = body.empty() ? 0 : body[0];
    }
    std::uint8_t flags = static_cast<std::uint8_t>(RESPONSE | FIRST | LAST | (a.status != 0 ? ERROR : 0));
    std::uint8_t opcode = r.opcode;
    std::uint32_t request_id = r.request_id;
    std::optional<std::uint16_t> claimed;
    if (script != nullptr) {
        switch (action) {
            // Off by one, with 0xFFFFFFFF wrapping to 1, so the id is never 0.
            case Action::wrong_request_id: request_id = request_id == 0xFFFFFFFFU ? 1 : request_id + 1; break;
            // Opcodes 1..8 become the next number, and 9 wraps to 1.
            case Action::wrong_opcode: opcode = static_cast<std::uint8_t>(opcode % 9 + 1); break;
            case Action::wrong_length: claimed = static_cast<std::uint16_t>(body.size() + 1); break;
            case Action::wrong_flags: flags = script->flags; break;
            default: break;
        }
    }
    Bytes answer = encode_frame(opcode, flags, request_id, a.transaction_id, a.offset, body, claimed);
    // Flips the low bit of the first CRC byte after the CRC was computed.
    if (script != nullptr && action == Action::wrong_crc) answer[20] ^= 0x01;

    Output out;
    if (script != nullptr && action == Action::earlier_answer_first && !m_last_answer.empty()) {
        // The previous answer goes first only if one exists; otherwise the right answer is sent
        // alone.
        out.answers.push_back(m_last_answer);
    }
    out.answers.push_back(answer);
    // This is saved before break_after clears the output, so a later earlier_answer_first can
    // replay an answer the link never received.
    m_last_answer = answer;
    if (script != nullptr && action == Action::break_after) {
        entry.broke = true;
        // The request was applied, so staging or active state may have changed even though nothing
        // is returned.
        out.answers.clear();
        out.broken = true;
    }
    entry.answers = out.answers;
    return out;
}

SpeakerModel::Answer SpeakerModel::apply(const Request& r) {
    switch (r.opcode) {
        case speaker_op::CAPABILITIES: {
            Answer a;
            a.body.assign(m_capabilities.begin() + 1, m_capabilities.end());
            a.status = m_capabilities[0];
            return a;
        }
        case speaker_op::CURRENT_ACTIVE: {
            Answer a;
            // Bank 255 means no active bank. The generation is split, with the high 32 bits in the
            // body and the low 32 bits in the offset word: 0x100000002 gives 1 and 2.
            a.body.push_back(m_active.bank.value_or(255));
            put(a.body, m_active.generation >> 32, 4);
            a.body.insert(a.body.end(), m_active.digest.begin(), m_active.digest.end());
            a.offset = static_cast<std::uint32_t>(m_active.generation);
            return a;
        }
        case speaker_op::BEGIN: return begin(r);
        case speaker_op::DATA: return data(r);
        case speaker_op::QUERY:
            if (!m_staging || m_staging->transaction_id != r.transaction_id) {
                return {speaker_status::TRANSACTION_MISMATCH, {}, r.transaction_id, 0};
            }
            return progress();
        case speaker_op::COMMIT: return commit(r);
        case speaker_op::ABORT:
            if (!m_staging || m_staging->transaction_id != r.transaction_id) {
                return {speaker_status::TRANSACTION_MISMATCH, {}, r.transaction_id, 0};
            }
            m_staging.reset();
            return {speaker_status::OK, {}, r.transaction_id, 0};
        default: return {speaker_status::BAD_REQUEST, {}, 0, 0};
    }
}

bool SpeakerModel::plan_valid(const Bytes& plan) const {
    return plan.size() == PLAN && plan[0] == 'V' && plan[1] == 'K' && plan[2] == 'B' && plan[3] == 'P' &&
           u16(plan, 4) == 1 && u16(plan, 6) == PLAN &&
           crc32(std::span(plan).first(PLAN - 4)) == u32(plan, PLAN - 4);
}

SpeakerModel::Answer SpeakerModel::begin(const Request& r) {
    const Answer bad{speaker_status::BAD_REQUEST, {}, 0, 0};
    // A FIRST fragment must start at offset 0 and discards anything gathered. Later fragments must
    // carry an offset equal to the bytes gathered so far.
    if ((r.flags & FIRST) != 0) {
        if (r.offset != 0) return bad;
        m_plan_fragments.clear();
    } else if (r.offset != m_plan_fragments.size()) {
        return bad;
    }
    m_plan_fragments.insert(m_plan_fragments.end(), r.body.begin(), r.body.end());
    if (m_plan_fragments.size() > PLAN) return bad;
    if ((r.flags & LAST) == 0) {
        return {speaker_status::OK, {0, 0, 0}, 0, static_cast<std::uint32_t>(m_plan_fragments.size())};
    }
    const Bytes plan = m_plan_fragments;
    if (plan.size() != PLAN) return bad;
    if (!plan_valid(plan)) return {speaker_status::INTEGRITY_ERROR, {}, 0, 0};
    const std::uint64_t base = u64(plan, 8);
    Digest base_digest;
    std::copy(plan.begin() + 16, plan.begin() + 48, base_digest.begin());
    // The plan must build on exactly the active generation and digest. A plan made before another
    // commit is refused as STALE_BASE.
    if (base != m_active.generation || base_digest != m_active.digest) return {speaker_status::STALE_BASE, {}, 0, 0};
    const std::uint32_t manifest_bytes = u32(plan, 48);
    const std::uint32_t payload_bytes = u32(plan, 52);
    if (manifest_bytes < 32 || manifest_bytes > 4096 || payload_bytes > MAX_PAYLOAD) return bad;

    std::uint32_t transaction_id = 0;
    // The id is non-zero and differs from the open staging's id, so a resumed transaction gets a
    // new one.
    while (transaction_id == 0 || (m_staging && transaction_id == m_staging->transaction_id)) {
        transaction_id = static_cast<std::uint32_t>(m_random());
    }
    // Whole plans are compared. An identical plan keeps the stored manifest, blocks, bitmap and
    // tag. Any other plan replaces the staging with a zeroed payload.
    if (m_staging && m_staging->plan == plan) {
        m_staging->transaction_id = transaction_id;  // resumed: what is stored stays
    } else {
        Staging s;
        // Staging uses the bank that is not active: active 0 gives 1, active 1 gives 0, and no
        // active bank gives 0.
        s.bank = m_active.bank ? static_cast<std::uint8_t>(1 - *m_active.bank) : 0;
        s.target_generation = base + 1;
        s.transaction_id = transaction_id;
        while (zero(s.tag)) {
            for (auto& b : s.tag) b = static_cast<std::uint8_t>(m_random());
        }
        s.plan = plan;
        s.payload.assign(payload_bytes, 0);
        m_staging = std::move(s);
    }
    const Staging& s = *m_staging;
    // The body after the status is: bank, block count (2), target generation (8), manifest and
    // payload sizes (4 each) and tag (16), 35 bytes in all.
    Answer a{speaker_status::OK, {}, transaction_id, 0};
    a.body.push_back(s.bank);
    put(a.body, block_count(payload_bytes), 2);
    put(a.body, s.target_generation, 8);
    put(a.body, manifest_bytes, 4);
    put(a.body, payload_bytes, 4);
    a.body.insert(a.body.end(), s.tag.begin(), s.tag.end());
    return a;
}

SpeakerModel::Answer SpeakerModel::progress() const {
    const Staging& s = *m_staging;
    Answer a{speaker_status::OK, {}, s.transaction_id, 0};
    a.body.push_back(s.manifest_stored ? 1 : 0);
    a.body.push_back(s.bank);
    a.body.push_back(16);
    put(a.body, s.target_generation, 8);
    put(a.body, u32(s.plan, 48), 4);
    put(a.body, u32(s.plan, 52), 4);
    put(a.body, block_count(u32(s.plan, 52)), 2);
    // Bitmap bit i (byte i/8, low bit first) marks block i as stored.
    a.body.insert(a.body.end(), s.bitmap.begin(), s.bitmap.end());
    return a;
}

SpeakerModel::Answer SpeakerModel::data(const Request& r) {
    if (!m_staging || m_staging->transaction_id != r.transaction_id) {
        return {speaker_status::TRANSACTION_MISMATCH, {}, r.transaction_id, 0};
    }
    Staging& s = *m_staging;
    const Answer bad{speaker_status::BAD_REQUEST, {}, r.transaction_id, 0};
    const std::uint32_t manifest_bytes = u32(s.plan, 48);
    const std::uint32_t payload_bytes = u32(s.plan, 52);
    const bool is_block = (r.flags & PAYLOAD) != 0;
    if ((r.flags & FIRST) != 0) {
        // A unit starts with FIRST: either a block on a 4096-byte boundary inside the payload, or
        // the manifest at offset 0. Later fragments must continue the same kind at the next
        // offset.
        if (is_block && (r.offset % BLOCK != 0 || r.offset / BLOCK >= block_count(payload_bytes))) return bad;
        if (!is_block && r.offset != 0) return bad;
        m_unit.clear();
        m_unit_base = r.offset;
        m_unit_is_block = is_block;
    } else if (is_block != m_unit_is_block || r.offset != m_unit_base + m_unit.size()) {
        return bad;
    }
    m_unit.insert(m_unit.end(), r.body.begin(), r.body.end());
    const std::size_t index = m_unit_base / BLOCK;
    // A block's limit is its own size; payload 10000 gives blocks of 4096, 4096 and 1808. The
    // manifest's limit is the plan's manifest size, and its index of 0 is not used.
    const std::size_t limit = is_block ? block_size(payload_bytes, index) : manifest_bytes;
    if (m_unit.size() > limit) return bad;
    if ((r.flags & LAST) == 0) {
        return {speaker_status::OK, {0, 0, 0}, r.transaction_id, static_cast<std::uint32_t>(m_unit_base + m_unit.size())};
    }
    const Answer integrity{speaker_status::INTEGRITY_ERROR, {}, r.transaction_id, 0};
    // Only LAST checks the exact size. A short unit therefore fails as INTEGRITY_ERROR, while an
    // oversized one already failed as BAD_REQUEST.
    if (m_unit.size() != limit) return integrity;
    if (is_block) {
        if (crc32(m_unit) != u32(s.plan, 124 + 4 * index)) return integrity;
        std::copy(m_unit.begin(), m_unit.end(), s.payload.begin() + m_unit_base);
        s.bitmap[index / 8] = static_cast<std::uint8_t>(s.bitmap[index / 8] | (1U << (index % 8)));
    } else {
        const crypto::Sha256Digest sha = crypto::sha256(m_unit);
        // The manifest must match the plan's CRC and SHA-256, start with its own magic, and repeat
        // the plan's manifest and payload sizes at 8 and 12.
        const bool valid = crc32(m_unit) == u32(s.plan, 56) && std::equal(sha.begin(), sha.end(), s.plan.begin() + 60) &&
                           m_unit[0] == 'V' && m_unit[1] == 'K' && m_unit[2] == 'S' && m_unit[3] == 'M' &&
                           u32(m_unit, 8) == manifest_bytes && u32(m_unit, 12) == payload_bytes;
        if (!valid) return integrity;
        s.manifest = m_unit;
        s.manifest_stored = true;
    }
    // A completed unit answers with full progress instead of a next offset.
    return progress();
}

SpeakerModel::Answer SpeakerModel::commit(const Request& r) {
    if (!m_staging || m_staging->transaction_id != r.transaction_id) {
        return {speaker_status::TRANSACTION_MISMATCH, {}, r.transaction_id, 0};
    }
    Staging& s = *m_staging;
    const Answer incomplete{speaker_status::INCOMPLETE, {}, r.transaction_id, 0};
    if (!s.manifest_stored) return incomplete;
    // The manifest and every block bit must be present; a zero-byte payload has no blocks to
    // check.
    for (std::size_t i = 0; i < block_count(u32(s.plan, 52)); ++i) {
        if ((s.bitmap[i / 8] & (1U << (i % 8))) == 0) return incomplete;
    }
    crypto::Sha256 hash;
    Bytes length;
    // The bundle digest is SHA-256 over the domain tag, then for manifest and then payload, a
    // 4-byte little-endian length followed by the bytes.
    hash.update(DOMAIN_TAG);
    put(length, s.manifest.size(), 4);
    hash.update(length);
    hash.update(s.manifest);
    length.clear();
    put(length, s.payload.size(), 4);
    hash.update(length);
    hash.update(s.payload);
    const crypto::Sha256Digest digest = hash.finish();
    // A digest mismatch is reported as INCOMPLETE, and the staging stays open.
    if (!std::equal(digest.begin(), digest.end(), s.plan.begin() + 92)) return incomplete;
    m_active = {s.bank, s.target_generation, digest};
    // Only the staging bank is overwritten; the other bank keeps its earlier bundle.
    m_banks.at(s.bank) = Stored{s.manifest, s.payload};
    m_staging.reset();
    return {speaker_status::OK, {}, r.transaction_id, 0};
}

// ---------------------------------------------------------------- the flash as a file

namespace {
constexpr std::array<std::uint8_t, 4> STATE_MAGIC = {'V', 'K', 'P', 'S'};

void put_bytes(Bytes& out, const Bytes& bytes) {
    put(out, bytes.size(), 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The reader takes little-endian fields in order. The first overrun sets ok to false and yields
// zero or empty, and ok never becomes true again, so callers check it once at the end.
struct StateReader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    bool ok = true;
    std::uint64_t number(std::size_t bytes) {
        if (at + bytes > in.size()) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
        at += bytes;
        return v;
    }
    Bytes bytes() {
        const std::size_t n = static_cast<std::size_t>(number(4));
        if (!ok || at + n > in.size()) {
            ok = false;
            return {};
        }
        Bytes out(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> out{};
        if (at + N > in.size()) {
            ok = false;
            return out;
        }
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
        at += N;
        return out;
    }
};
}  // namespace

Bytes SpeakerModel::save_state() const {
    Bytes out(STATE_MAGIC.begin(), STATE_MAGIC.end());
    out.push_back(m_active.bank ? 1 : 0);
    // The active bank is written as a presence flag plus a value byte, which is 0 when absent.
    out.push_back(m_active.bank.value_or(0));
    put(out, m_active.generation, 8);
    out.insert(out.end(), m_active.digest.begin(), m_active.digest.end());
    for (const auto& bank : m_banks) {
        out.push_back(bank ? 1 : 0);
        if (bank) {
            put_bytes(out, bank->manifest);
            put_bytes(out, bank->payload);
        }
    }
    out.push_back(m_staging ? 1 : 0);
    if (m_staging) {
        const Staging& s = *m_staging;
        out.push_back(s.bank);
        put(out, s.target_generation, 8);
        put(out, s.transaction_id, 4);
        out.insert(out.end(), s.tag.begin(), s.tag.end());
        put_bytes(out, s.plan);
        out.push_back(s.manifest_stored ? 1 : 0);
        // Only the staging's stored parts are written. Gathering buffers, scripts, record and
        // resend state are not in the file, and load_state leaves them as they are.
        out.insert(out.end(), s.bitmap.begin(), s.bitmap.end());
        put_bytes(out, s.manifest);
        put_bytes(out, s.payload);
    }
    return out;
}

bool SpeakerModel::load_state(std::span<const std::uint8_t> bytes) {
    StateReader r{bytes};
    // Everything is read into locals first, so a failing load changes nothing.
    if (r.fixed<4>() != STATE_MAGIC) return false;
    Active active;
    const bool has_bank = r.number(1) != 0;
    const auto bank = static_cast<std::uint8_t>(r.number(1));
    if (has_bank) active.bank = bank;
    active.generation = r.number(8);
    active.digest = r.fixed<32>();
    std::array<std::optional<Stored>, 2> banks;
    for (auto& b : banks) {
        if (r.number(1) != 0) {
            Stored stored;
            stored.manifest = r.bytes();
            stored.payload = r.bytes();
            b = std::move(stored);
        }
    }
    std::optional<Staging> staging;
    if (r.number(1) != 0) {
        Staging s;
        s.bank = static_cast<std::uint8_t>(r.number(1));
        s.target_generation = r.number(8);
        s.transaction_id = static_cast<std::uint32_t>(r.number(4));
        s.tag = r.fixed<16>();
        s.plan = r.bytes();
        s.manifest_stored = r.number(1) != 0;
        s.bitmap = r.fixed<16>();
        s.manifest = r.bytes();
        s.payload = r.bytes();
        staging = std::move(s);
    }
    // Every byte must be consumed, so truncated input and trailing bytes are both refused.
    if (!r.ok || r.at != bytes.size()) return false;
    m_active = active;
    m_banks = std::move(banks);
    m_staging = std::move(staging);
    return true;
}

}  // namespace vk::peers::keyboard
