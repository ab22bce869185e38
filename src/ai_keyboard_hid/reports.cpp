/*
 * Packs configuration payloads and status requests into fixed-size vendor reports, and routes the
 * 63-byte bodies the keyboard sends back. It also reassembles fixed text and status JSON that
 * arrive in several chunks. Fixed text is collected in one process-wide assembler behind a mutex.
 * A status response is collected in a StatusResponseAssembler owned by the caller, and a chunk is
 * routed only when its request id matches. Both reassemblies accept chunks only in order from
 * index 0. A bad chunk drops the partial message, and a completed message resets its assembler.
 */
#include "ai_keyboard_hid/reports.hpp"

#include "ai_keyboard_hid/bytes.hpp"

#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "base/text/text.hpp"

#include <algorithm>
#include <optional>
#include <random>

namespace vk::ai_keyboard_hid {

namespace {

using namespace detail;

// Entry i is the register after feeding byte i through eight MSB-first shift rounds with
// polynomial 0x1021, so crc16_ccitt_false can process a whole byte with one lookup.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
constexpr auto CRC_TABLE = make_crc_table();


// Reinterprets the bytes in place without copying, so the view is valid only while the span's
// storage lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each thread has its own generator, seeded once from 16 bytes of crypto::random_fill through
// seed_seq. seed_request_ids reseeds only the calling thread's copy.
std::mt19937& request_generator() {
    thread_local std::mt19937 generator = [] {
        std::array<std::uint32_t, 4> seed{};
        crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(seed.data()), sizeof(seed)));
        std::seed_seq seq(seed.begin(), seed.end());
        return std::mt19937(seq);
    }();
    return generator;
}

// expected_count comes from the index-0 chunk, next_index is the only index accepted next, and
// bytes holds the text so far.
struct FixedTextAssembler {
    std::uint8_t expected_count = 0;
    std::uint8_t next_index = 0;
    std::vector<std::uint8_t> bytes;

    void reset() {
        expected_count = 0;
        next_index = 0;
        bytes.clear();
    }
};

// One for the process, never destroyed: the listener and the status readers
// may route on other threads while the process ends.
sync::Mutex<FixedTextAssembler>& fixed_text_assembler() {
    static auto* assembler = [] {
        auto* a = new sync::Mutex<FixedTextAssembler>();
        // Reserving the cap up front means appends never reallocate, because route_fixed_text
        // refuses to grow past MAX_FIXED_TEXT_BYTES and reset() clears without freeing.
        a->lock_ignoring_poison()->bytes.reserve(MAX_FIXED_TEXT_BYTES);
        return a;
    }();
    return *assembler;
}

// Stops at 255 instead of wrapping to 0, so a full 255-chunk message cannot look like a fresh
// start (254 gives 255, 255 stays 255).
std::uint8_t saturating_next(std::uint8_t index) { return index == 255 ? index : static_cast<std::uint8_t>(index + 1); }

// An empty result means the bytes are valid UTF-8, and callers test empty() rather than a separate
// flag.
std::string utf8_error_text(std::span<const std::uint8_t> bytes) {
    auto checked = text::validate_utf8(as_text(bytes));
    return checked ? std::string() : checked.error().message();
}

RoutedHidInput route_fixed_text(FixedTextAssembler& a, std::uint8_t index, std::uint8_t count,
                                std::span<const std::uint8_t> data) {
    if (count == 0) {
        a.reset();
        return routed::Invalid{"fixed text report has zero chunks"};
    }
    // Index 0 always starts over and discards any pending partial message, so a sender can restart
    // without an error.
    if (index == 0) {
        a.reset();
        a.expected_count = count;
    } else if (count != a.expected_count || index != a.next_index) {
        const std::uint8_t expected = a.next_index;
        a.reset();
        return routed::Invalid{fmt::format("fixed text chunk out of order: got {}/{}, expected {}", index, count, expected)};
    }
    // The cap is checked before appending, so the message that would cross it is dropped whole
    // rather than cut short.
    if (a.bytes.size() + data.size() > MAX_FIXED_TEXT_BYTES) {
        a.reset();
        return routed::Invalid{fmt::format("fixed text exceeds {} bytes", MAX_FIXED_TEXT_BYTES)};
    }
    a.bytes.insert(a.bytes.end(), data.begin(), data.end());
    a.next_index = saturating_next(a.next_index);
    if (a.next_index < a.expected_count) return routed::Ignored{};

    // UTF-8 is checked only on the whole message, because a multi-byte character may be split
    // across chunk boundaries.
    std::string error = utf8_error_text(a.bytes);
    std::string text(as_text(a.bytes));
    // The reset comes before both outcomes, so the next message starts clean whether this one
    // succeeded or failed.
    a.reset();
    if (!error.empty()) return routed::Invalid{fmt::format("fixed text is not valid UTF-8: {}", error)};
    return routed::User{app_command::FixedText{std::move(text)}};
}

// Body layout: [1] index, [2] count, [3] length, which counts bytes from [4]. Then [4] version,
// [5..8] request id, [9..10] JSON length, [11..12] CRC, with the multi-byte fields little-endian.
// JSON starts at [13], so length is 9 metadata bytes plus at most 50 data bytes.
Result<RoutedHidInput, std::string> route_status(std::span<const std::uint8_t> body, StatusResponseAssembler& s) {
    const std::uint8_t index = body[1];
    const std::uint8_t count = body[2];
    const std::uint8_t length = body[3];
    auto failed = [&](std::string text) -> Result<RoutedHidInput, std::string> {
        s.reset();
        return fail(std::move(text));
    };
    // A length of 59 is the largest possible because 13 + 50 = 63 fills the body, so the subspan
    // at the end of this function stays in bounds.
    if (length >= 60) return failed(fmt::format("status response chunk length is invalid: {}", length));
    if (length < 9) return failed(fmt::format("status response metadata is too short: {}", length));
    // An answer to another request returns Ignored without reset, so a stray response cannot
    // destroy a half-built one. Only the checks above this one run before it.
    if (get_u32(&body[5]) != s.expected_request_id) return RoutedHidInput{routed::Ignored{}};
    if (body[4] != 1) return failed(fmt::format("status response version is unsupported: {}", body[4]));
    const std::uint16_t json_length = get_u16(&body[9]);
    if (json_length == 0 || json_length > MAX_STATUS_JSON_BYTES) {
        return failed(fmt::format("status response JSON length is invalid: {}", json_length));
    }
    // Ceiling division gives the number of chunks: 600 bytes need 12, 120 need 3, 60 need 2 and 50
    // need 1.
    const std::size_t expected_count = (json_length + STATUS_CHUNK_DATA - 1) / STATUS_CHUNK_DATA;
    if (count < 1 || count > 12 || count != expected_count) {
        return failed(fmt::format("status response chunk count is invalid: got {}, expected {}", count, expected_count));
    }
    if (index >= count) return failed(fmt::format("status response chunk index is invalid: {}/{}", index, count));
    // Every chunk but the last carries exactly 50 JSON bytes, and the last carries the remainder.
    // For 60 bytes in 2 chunks, that is 50 then 10.
    const std::size_t expected_size =
        index + 1 < count ? STATUS_CHUNK_DATA : json_length - STATUS_CHUNK_DATA * (count - 1);
    if (length - 9u != expected_size) {
        return failed(fmt::format("status response JSON chunk length is invalid: got {}, expected {}", length - 9,
                                  expected_size));
    }
    const std::uint16_t crc = get_u16(&body[11]);
    // Chunk 0 (re)initialises the assembly, overwriting any earlier partial response to the same
    // request.
    if (index == 0) {
        s.chunk_count = count;
        s.json_length = json_length;
        s.crc = crc;
        s.next_index = 0;
        s.bytes.clear();
    }
    // Later chunks must repeat chunk 0's count, length and CRC, and arrive in order. On a fresh
    // assembler, a first chunk with index 1 fails here with "expected 0".
    if (count != s.chunk_count || json_length != s.json_length || crc != s.crc || index != s.next_index) {
        const std::uint8_t expected = s.next_index;
        return failed(fmt::format("status response chunks are inconsistent or out of order: got {}/{}, expected {}",
                                  index, count, expected));
    }
    const auto data = body.subspan(13, length - 9u);
    s.bytes.insert(s.bytes.end(), data.begin(), data.end());
    if (s.bytes.size() > s.json_length) return failed("status response exceeds declared JSON length");
    s.next_index = saturating_next(s.next_index);
    if (s.next_index < s.chunk_count) return RoutedHidInput{routed::Ignored{}};
    if (s.bytes.size() != s.json_length) {
        return failed(fmt::format("status response JSON length mismatch: got {}, expected {}", s.bytes.size(),
                                  s.json_length));
    }
    // The declared CRC covers the reassembled JSON as a whole, not the individual chunks.
    if (const std::uint16_t computed = crc16_ccitt_false(s.bytes); computed != s.crc) {
        return failed(fmt::format("status response CRC mismatch: got {}, expected {}", computed, s.crc));
    }
    // The bytes are moved out before reset(), which leaves the assembler empty and waiting for
    // chunk 0 of the same request id.
    std::vector<std::uint8_t> json = std::move(s.bytes);
    s.reset();
    return RoutedHidInput{routed::StatusJson{std::move(json)}};
}

}  // namespace

std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    // The next high byte XOR the input byte selects the table entry that replaces eight bit-wise
    // shift rounds. Starting from 0xFFFF, an empty input returns 0xFFFF.
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

// Each 64-byte report holds [0] report id, 'S','3','C', [4] version 1, [5] index, [6] count, and
// [7..8] total size. Then come [9] this chunk's data length, [10..11] the CRC of the whole
// payload, and up to 52 data bytes from [12]. Example: 53 bytes give two reports carrying 52 and 1
// bytes, and 2048 bytes give 40 reports with 20 in the last.
Result<std::vector<Report>, std::string> encode_config_reports(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return fail(std::string("RE Dedizoda 配置内容不能为空"));
    if (payload.size() > MAX_CONFIG_BYTES) {
        return fail(fmt::format("RE Dedizoda 配置过大: {} > {} bytes", payload.size(), MAX_CONFIG_BYTES));
    }
    const std::size_t chunks = (payload.size() + CONFIG_CHUNK_DATA - 1) / CONFIG_CHUNK_DATA;
    // The chunk count must fit in the single count byte at [6].
    if (chunks >= 256) return fail(std::string("RE Dedizoda 配置分片过多"));
    const std::uint16_t crc = crc16_ccitt_false(payload);
    std::vector<Report> reports(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        Report& r = reports[i];
        r.fill(0);
        const auto data = payload.subspan(i * CONFIG_CHUNK_DATA, std::min(CONFIG_CHUNK_DATA, payload.size() - i * CONFIG_CHUNK_DATA));
        r[0] = CONFIG_REPORT_ID;
        r[1] = 'S';
        r[2] = '3';
        r[3] = 'C';
        r[4] = 1;
        r[5] = static_cast<std::uint8_t>(i);
        r[6] = static_cast<std::uint8_t>(chunks);
        put_u16(&r[7], static_cast<std::uint16_t>(payload.size()));
        r[9] = static_cast<std::uint8_t>(data.size());
        put_u16(&r[10], crc);
        std::ranges::copy(data, r.begin() + 12);
    }
    return reports;
}

// 17 bytes: report id, 'S','3','R', version 1, the request id little-endian at [5..8], 1 at [9],
// and zeros after that.
std::array<std::uint8_t, STATUS_REQUEST_SIZE> encode_status_request(std::uint32_t request_id) {
    std::array<std::uint8_t, STATUS_REQUEST_SIZE> r{};
    r[0] = STATUS_REQUEST_REPORT_ID;
    r[1] = 'S';
    r[2] = '3';
    r[3] = 'R';
    r[4] = 1;
    put_u32(&r[5], request_id);
    r[9] = 1;
    return r;
}

std::uint32_t draw_request_number() { return request_generator()(); }

// Draws again while the draw is 0, so a zero draw is consumed and a seeded sequence skips it.
std::uint32_t next_status_request_id() {
    std::uint32_t id = 0;
    while (id == 0) id = draw_request_number();
    return id;
}

void seed_request_ids(std::uint64_t seed) { request_generator().seed(static_cast<std::mt19937::result_type>(seed)); }

void StatusResponseAssembler::reset() {
    chunk_count = 0;
    next_index = 0;
    json_length = 0;
    crc = 0;
    bytes.clear();
}

Result<RoutedHidInput, std::string> route_live_hid_input(std::span<const std::uint8_t> report,
                                                         StatusResponseAssembler* status) {
    // The fixed-text lock is held for every kind, so routing on different threads and
    // reset_live_fixed_text_assembler run one at a time.
    auto guard = fixed_text_assembler().lock_ignoring_poison();
    if (report.size() < 63) return RoutedHidInput{routed::Ignored{}};
    // A read of 64 bytes or more that starts with INPUT_REPORT_ID has that byte stripped. Any
    // other read uses its first 63 bytes as the body, so a 64-byte read starting with 2 is parsed
    // from byte 0.
    const auto body = report.size() >= 64 && report[0] == INPUT_REPORT_ID ? report.subspan(1, 63) : report.first(63);
    const std::uint8_t kind = body[0];
    // Status responses have their own layout, so they bypass the app-command length check below.
    // Without an assembler they are Ignored.
    if (kind == 4) {
        if (status == nullptr) return RoutedHidInput{routed::Ignored{}};
        return route_status(body, *status);
    }
    const std::uint8_t index = body[1];
    const std::uint8_t count = body[2];
    const std::uint8_t length = body[3];
    // App-command data starts at body[4], so 59 bytes is the most that fits. Only a kind-1 chunk
    // drops pending fixed text, and other kinds leave it pending.
    if (length >= 60) {
        if (kind == 1) guard->reset();
        return RoutedHidInput{routed::Invalid{fmt::format("app command chunk length is invalid: {}", length)}};
    }
    const auto data = body.subspan(4, length);
    const bool single = index == 0 && count == 1;
    switch (kind) {
        case 1: return route_fixed_text(*guard, index, count, data);
        case 2: {
            if (!single) return RoutedHidInput{routed::Invalid{"hotkey report must be a single chunk"}};
            auto hotkey = parse_hotkey_command_data(data);
            if (!hotkey) return RoutedHidInput{routed::Invalid{std::move(hotkey.error())}};
            return RoutedHidInput{routed::User{std::move(*hotkey)}};
        }
        case 3: {
            if (!single) return RoutedHidInput{routed::Invalid{"config ack must be a single chunk"}};
            // The acknowledgement needs 7 bytes: phase, ok, byte count (little-endian), CRC, and
            // saved. For example, {2,1,0x34,0x12,0xB1,0x29,1} gives bytes 0x1234 and crc16 0x29B1.
            if (length < 7) return RoutedHidInput{routed::Invalid{fmt::format("config ack payload too short: {}", length)}};
            return RoutedHidInput{routed::ConfigAck{HidConfigAck{
                .phase = data[0], .ok = data[1] != 0, .bytes = get_u16(&data[2]), .crc16 = get_u16(&data[4]),
                .saved = data[6] != 0}}};
        }
        case 5: {
            if (!single) return RoutedHidInput{routed::Invalid{"host action report must be a single chunk"}};
            auto action = parse_host_action_command_data(data);
            if (!action) return RoutedHidInput{routed::Invalid{std::move(action.error())}};
            return RoutedHidInput{routed::User{std::move(*action)}};
        }
        default: return RoutedHidInput{routed::Ignored{}};
    }
}

void reset_live_fixed_text_assembler() { fixed_text_assembler().lock_ignoring_poison()->reset(); }

void record_hid_config_ack(const HidConfigAck& ack) {
    VK_LOG_INFO("📩 RE Dedizoda HID 配置回执: phase={} ok={} bytes={} crc16={} saved={}", ack.phase, ack.ok, ack.bytes,
                ack.crc16, ack.saved);
}

// data[0] is the action, where 1 means pressed and 2 means released. The remaining bytes are the
// name, which must be valid UTF-8 and is trimmed, so " ctrl+f1" becomes "ctrl+f1" and an
// all-whitespace name is rejected.
Result<app_command::Hotkey, std::string> parse_hotkey_command_data(std::span<const std::uint8_t> data) {
    if (data.size() < 2) return fail(std::string("hotkey report is too short"));
    const std::uint8_t action = data[0];
    if (action != 1 && action != 2) return fail(fmt::format("hotkey report has unknown action: {}", action));
    const auto name_bytes = data.subspan(1);
    if (auto error = utf8_error_text(name_bytes); !error.empty()) {
        return fail(fmt::format("hotkey report is not valid UTF-8: {}", error));
    }
    const std::string_view name = text::trim(as_text(name_bytes));
    if (name.empty()) return fail(std::string("hotkey report has empty hotkey"));
    return app_command::Hotkey{std::string(name), action == 2};
}

// The UTF-8 check runs first, so non-UTF-8 input gets that message. Then the 8-4-4-4-12 form is
// enforced: hyphens at 8, 13, 18 and 23, and lowercase hex digits everywhere else, so uppercase
// digits are rejected.
Result<app_command::HostAction, std::string> parse_host_action_command_data(std::span<const std::uint8_t> data) {
    if (data.size() != 36) return fail(fmt::format("host action ID must be exactly 36 bytes, got {}", data.size()));
    if (auto error = utf8_error_text(data); !error.empty()) {
        return fail(fmt::format("host action ID is not valid UTF-8: {}", error));
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = static_cast<char>(data[i]);
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const bool ok = hyphen_place ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!ok) return fail(std::string("host action ID is not a canonical lowercase UUID"));
    }
    return app_command::HostAction{std::string(as_text(data))};
}

}  // namespace vk::ai_keyboard_hid
