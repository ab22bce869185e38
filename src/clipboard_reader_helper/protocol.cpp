/*
 * Builds the reply that the reader child writes and checks it on the parent's side.
 * encode_response lays out the magic, version, status, two zero bytes and the little-endian
 * payload length, then appends the payload. decode_response checks the same fields in header
 * order, then maps each status to a text, an empty optional or an error. Both sides share
 * HEADER_BYTES and PAYLOAD_LIMIT, so any length that encode accepts is also a length that decode
 * allows.
 */
#include "clipboard_reader_helper/protocol.hpp"

#include "base/text/text.hpp"

#include <fmt/format.h>

namespace vk::clipboard_reader_helper {

namespace {

constexpr std::string_view MAGIC = "VKCR";
constexpr std::uint8_t VERSION = 1;

}  // namespace

Result<std::string, std::string> encode_response(std::uint8_t status, std::string_view payload) {
    // The check comes before the narrowing cast, so the u32 length below cannot wrap;
    // PAYLOAD_LIMIT is 8 MiB, far under 2^32.
    if (payload.size() > PAYLOAD_LIMIT) return fail(std::string("clipboard helper payload exceeded limit"));
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(HEADER_BYTES + payload.size());
    out.append(MAGIC);
    out.push_back(static_cast<char>(VERSION));
    out.push_back(static_cast<char>(status));
    out.append(2, '\0');
    // The length is written least significant byte first: a 3-byte payload puts 03 00 00 00 at
    // offsets 8 to 11.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
    out.append(payload);
    return out;
}

Result<std::optional<std::string>, std::string> decode_response(std::string_view reply) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(reply[i]); };
    // Every header byte is read through `byte` only after this size check, so indices 0 to 11 are
    // always in range.
    if (reply.size() < HEADER_BYTES) return fail(std::string("clipboard helper response was truncated"));
    if (reply.substr(0, 4) != MAGIC) return fail(std::string("clipboard helper response magic was invalid"));
    if (byte(4) != VERSION) return fail(fmt::format("unsupported clipboard helper protocol version {}", byte(4)));
    if (byte(6) != 0 || byte(7) != 0) return fail(std::string("clipboard helper response reserved bytes were non-zero"));
    const std::uint8_t status = byte(5);
    // Statuses run from 0 to 3, with oversized last. A larger byte is refused here, before it is
    // cast to an enum value that no case handles.
    if (status > static_cast<std::uint8_t>(ReplyStatus::oversized)) {
        return fail(fmt::format("unknown clipboard helper status {}", status));
    }
    std::uint64_t length = 0;
    // The length is gathered in 64 bits and checked against the limit before it is added to
    // HEADER_BYTES.
    for (std::size_t i = 0; i < 4; ++i) length |= static_cast<std::uint64_t>(byte(8 + i)) << (8 * i);
    if (length > PAYLOAD_LIMIT) return fail(std::string("clipboard helper declared an oversized payload"));
    // The reply must be exactly the header plus the declared payload, so a trailing byte is as
    // much an error as a missing one.
    if (reply.size() != HEADER_BYTES + length) {
        return fail(std::string("clipboard helper response length did not match header"));
    }
    const std::string_view payload = reply.substr(HEADER_BYTES);
    switch (static_cast<ReplyStatus>(status)) {
        case ReplyStatus::text:
            if (!text::is_valid_utf8(payload)) return fail(std::string("clipboard helper returned invalid UTF-8"));
            return std::optional<std::string>(std::string(payload));
        case ReplyStatus::no_text:
            if (length != 0) return fail(std::string("clipboard no-text response carried a payload"));
            return std::optional<std::string>();
        // Only a text or "no text" counts as success; the child's unavailable and oversized
        // answers become errors with their own texts.
        case ReplyStatus::unavailable:
            if (length != 0) return fail(std::string("clipboard unavailable response carried a payload"));
            return fail(std::string("clipboard text was unavailable"));
        case ReplyStatus::oversized:
            if (length != 0) return fail(std::string("clipboard oversized response carried a payload"));
            return fail(std::string("clipboard text exceeded the isolated reader limit"));
    }
    return fail(fmt::format("unknown clipboard helper status {}", status));
}

}  // namespace vk::clipboard_reader_helper
