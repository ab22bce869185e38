/*
 * Turns a command name into its Command without string compares. At compile time every
 * COMMAND_SPECS name is packed into zero-padded little-endian 8-byte words, the packed names are
 * sorted by length and then by words, and BUCKET records where each length's run starts. At run
 * time recognise_command rejects lengths outside the limits, packs the input the same way with
 * unaligned loads, and compares words only against the run for its length. A static_assert checks
 * the name lengths and that no two names pack alike.
 */
#include "ipc/commands.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vk::ipc {

namespace {

// Rounds up to whole words: a 44-byte limit gives (44 + 7) / 8 = 6 words.
constexpr std::size_t WORDS = (MAX_COMMAND_NAME + 7) / 8;

// A name as little-endian 8-byte words, zero-padded: the constants the
// recogniser compares against.
struct Packed {
    std::array<std::uint64_t, WORDS> words{};
    std::uint8_t length = 0;
    Command command{};
};

// Byte k of the word lands at bits 8k, so the name's first byte is the lowest; positions past the
// end stay zero.
constexpr std::uint64_t pack_word(std::string_view s, std::size_t word) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t at = word * 8 + k;
        if (at < s.size()) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at])) << (8 * k);
    }
    return w;
}

constexpr std::array<Packed, COMMAND_COUNT> packed_by_length() {
    std::array<Packed, COMMAND_COUNT> out{};
    for (std::size_t i = 0; i < COMMAND_COUNT; ++i) {
        const std::string_view name = COMMAND_SPECS[i].name;
        out[i].length = static_cast<std::uint8_t>(name.size());
        out[i].command = static_cast<Command>(i);
        for (std::size_t w = 0; w < WORDS; ++w) out[i].words[w] = pack_word(name, w);
    }
    // Sorting by length first puts every name of one length into a single contiguous run for
    // BUCKET to index.
    std::sort(out.begin(), out.end(), [](const Packed& a, const Packed& b) {
        if (a.length != b.length) return a.length < b.length;
        return a.words < b.words;
    });
    return out;
}

constexpr std::array<Packed, COMMAND_COUNT> PACKED = packed_by_length();

// BUCKET[n] .. BUCKET[n + 1]: the packed names of length n.
constexpr std::array<std::uint8_t, MAX_COMMAND_NAME + 2> buckets() {
    std::array<std::uint8_t, MAX_COMMAND_NAME + 2> out{};
    for (std::size_t n = 0; n <= MAX_COMMAND_NAME + 1; ++n) {
        std::size_t first = 0;
        while (first < COMMAND_COUNT && PACKED[first].length < n) ++first;
        out[n] = static_cast<std::uint8_t>(first);
    }
    return out;
}

constexpr std::array<std::uint8_t, MAX_COMMAND_NAME + 2> BUCKET = buckets();

static_assert([] {
    for (const auto& spec : COMMAND_SPECS) {
        if (spec.name.size() < MIN_COMMAND_NAME || spec.name.size() > MAX_COMMAND_NAME) return false;
    }
    for (std::size_t i = 1; i < COMMAND_COUNT; ++i) {
        // The sort puts equal names next to each other, so checking neighbours is enough to find
        // any duplicate.
        if (PACKED[i - 1].length == PACKED[i].length && PACKED[i - 1].words == PACKED[i].words) return false;
    }
    return true;
}(), "command names are unique and 5 to 44 bytes long");

template <class U>
U load(const char* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    // Swapping on big-endian hosts gives the same little-endian layout pack_word builds, so the
    // compare works on either byte order.
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

// Word `w` of a name of `n` bytes, padded like pack_word: a whole 8-byte load,
// or the tail assembled from 4-, 2- and 1-byte loads.
std::uint64_t name_word(const char* p, std::size_t n, std::size_t w) {
    const std::size_t at = w * 8;
    // A full 8 bytes remain: one load. Otherwise the tail is built from smaller loads, e.g. 7
    // bytes as a 4-byte load at shift 0, a 2-byte load at 32 and one byte at 48, so nothing past n
    // is read and the unfilled high bytes stay zero like pack_word's padding.
    if (n - at >= 8) return load<std::uint64_t>(p + at);
    std::size_t rest = n - at;
    std::uint64_t v = 0;
    unsigned shift = 0;
    const char* q = p + at;
    if (rest >= 4) {
        v |= static_cast<std::uint64_t>(load<std::uint32_t>(q));
        q += 4, rest -= 4, shift += 32;
    }
    if (rest >= 2) {
        v |= static_cast<std::uint64_t>(load<std::uint16_t>(q)) << shift;
        q += 2, rest -= 2, shift += 16;
    }
    if (rest == 1) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(*q)) << shift;
    return v;
}

}  // namespace

std::optional<Command> recognise_command(std::string_view name) noexcept {
    const std::size_t n = name.size();
    // The length is checked before BUCKET is indexed, so n + 1 stays inside its MAX_COMMAND_NAME +
    // 2 entries.
    if (n < MIN_COMMAND_NAME || n > MAX_COMMAND_NAME) return std::nullopt;
    const std::size_t first = BUCKET[n];
    const std::size_t last = BUCKET[n + 1];
    if (first == last) return std::nullopt;
    const std::size_t words = (n + 7) / 8;
    // Only the first `words` entries are filled, and only they are compared.
    std::array<std::uint64_t, WORDS> in;
    for (std::size_t w = 0; w < words; ++w) in[w] = name_word(name.data(), n, w);
    for (std::size_t i = first; i < last; ++i) {
        const Packed& candidate = PACKED[i];
        std::size_t w = 0;
        while (w < words && candidate.words[w] == in[w]) ++w;
        if (w == words) return candidate.command;
    }
    return std::nullopt;
}

}  // namespace vk::ipc
