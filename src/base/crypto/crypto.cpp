/*
 * Wraps libsodium for SHA-256, HMAC-SHA-256, Ed25519 verification, BLAKE2b and random bytes, and
 * implements base64, hex and CRC-32 directly. Every path into libsodium calls ensure_sodium first
 * and passes inputs through ptr so empty views never give a null pointer. The streaming hash
 * classes keep the library's state in a raw member buffer, start it in the constructor, feed it
 * through update, and wipe it on destruction; finish writes the digest.
 */
#include "base/crypto/crypto.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <new>

namespace vk::crypto {

namespace {

// libsodium must be initialised once before its random source and its
// optimised primitives are used; it cannot fail on a working system.
void ensure_sodium() {
    // A function-local static is initialised once even under concurrent first calls, so
    // sodium_init runs a single time; a failure ends the process rather than returning an error.
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

// libsodium's pointer arguments must not be null, even for empty input.
const unsigned char* ptr(BytesView v) {
    static const unsigned char EMPTY = 0;
    // Only the pointer is replaced; the size passed alongside stays zero, so the library reads
    // nothing from the dummy byte.
    return v.data() != nullptr ? v.data() : &EMPTY;
}

crypto_hash_sha256_state* sha_state(unsigned char* raw) { return reinterpret_cast<crypto_hash_sha256_state*>(raw); }
crypto_auth_hmacsha256_state* hmac_state(unsigned char* raw) {
    return reinterpret_cast<crypto_auth_hmacsha256_state*>(raw);
}

}  // namespace

// ---- SHA-256 and HMAC-SHA-256 -------------------------------------------------

Sha256::Sha256() {
    // Compile-time checks that the library's state fits the raw buffer and needs at most 16-byte
    // alignment, since the buffer is used in place through reinterpret_cast.
    static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(m_state));
    static_assert(alignof(crypto_hash_sha256_state) <= 16);
    ensure_sodium();
    // update and finish skip ensure_sodium because this constructor already ran it.
    crypto_hash_sha256_init(sha_state(m_state));
}

// Wiping the buffer keeps intermediate hash state from lingering in freed memory.
Sha256::~Sha256() { sodium_memzero(m_state, sizeof(m_state)); }

void Sha256::update(BytesView data) { crypto_hash_sha256_update(sha_state(m_state), ptr(data), data.size()); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    crypto_hash_sha256_final(sha_state(m_state), out.data());
    return out;
}

Sha256Digest sha256(BytesView data) {
    ensure_sodium();
    Sha256Digest out{};
    crypto_hash_sha256(out.data(), ptr(data), data.size());
    return out;
}

HmacSha256::HmacSha256(BytesView key) {
    static_assert(sizeof(crypto_auth_hmacsha256_state) <= sizeof(m_state));
    static_assert(alignof(crypto_auth_hmacsha256_state) <= 16);
    ensure_sodium();
    // The key is taken in full by the library here, so the caller's key view need not outlive the
    // constructor.
    crypto_auth_hmacsha256_init(hmac_state(m_state), ptr(key), key.size());
}

// The HMAC state carries material derived from the key, which this wipe clears.
HmacSha256::~HmacSha256() { sodium_memzero(m_state, sizeof(m_state)); }

void HmacSha256::update(BytesView data) {
    crypto_auth_hmacsha256_update(hmac_state(m_state), ptr(data), data.size());
}

Sha256Digest HmacSha256::finish() {
    Sha256Digest out{};
    crypto_auth_hmacsha256_final(hmac_state(m_state), out.data());
    return out;
}

Sha256Digest hmac_sha256(BytesView key, BytesView data) {
    // Built on the streaming class, so the one-shot form also wipes its state when mac goes out of
    // scope.
    HmacSha256 mac(key);
    mac.update(data);
    return mac.finish();
}

bool constant_time_equal(BytesView a, BytesView b) {
    // Only the contents are compared in constant time; a length mismatch returns at once.
    if (a.size() != b.size()) return false;
    // Two empty views are equal without touching the library, which also avoids passing their
    // possibly null pointers.
    if (a.empty()) return true;
    ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Ed25519 ----------------------------------------------------------------

bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature) {
    static_assert(crypto_sign_PUBLICKEYBYTES == ED25519_PUBLIC_KEY_BYTES);
    static_assert(crypto_sign_BYTES == ED25519_SIGNATURE_BYTES);
    // Wrong-sized keys or signatures are rejected before the call, so the library only ever reads
    // exactly the fixed sizes from these views.
    if (public_key.size() != ED25519_PUBLIC_KEY_BYTES || signature.size() != ED25519_SIGNATURE_BYTES) return false;
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), ptr(message), message.size(), public_key.data()) == 0;
}

// ---- BLAKE2b ------------------------------------------------------------------

Blake2b512Digest blake2b_512(BytesView data) {
    static_assert(crypto_generichash_BYTES_MAX >= BLAKE2B_512_BYTES);
    ensure_sodium();
    Blake2b512Digest out{};
    // A null key with length zero selects the unkeyed hash, and out.size() sets the digest length.
    crypto_generichash(out.data(), out.size(), ptr(data), data.size(), nullptr, 0);
    return out;
}

// ---- Base64 -------------------------------------------------------------------

namespace {

constexpr std::string_view STANDARD_SYMBOLS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE_SYMBOLS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::standard ? STANDARD_SYMBOLS : URL_SAFE_SYMBOLS;
}

struct DecodeTable {
    std::array<std::int8_t, 256> value{};
    explicit constexpr DecodeTable(std::string_view syms) {
        value.fill(-1);
        // The character is indexed as unsigned char, so bytes above 127 land in slots 128 to 255
        // rather than a negative index; every byte not in the alphabet keeps -1.
        for (std::size_t i = 0; i < syms.size(); ++i) value[static_cast<unsigned char>(syms[i])] = static_cast<std::int8_t>(i);
    }
};

constexpr DecodeTable STANDARD_TABLE{STANDARD_SYMBOLS};
constexpr DecodeTable URL_SAFE_TABLE{URL_SAFE_SYMBOLS};

}  // namespace

std::string Base64Error::message() const {
    switch (kind) {
        case Kind::invalid_symbol: return fmt::format("invalid base64 symbol at offset {}", offset);
        // For this kind the offset field holds the text length rather than a position.
        case Kind::invalid_length: return fmt::format("invalid base64 length {}", offset);
        case Kind::invalid_padding: return fmt::format("invalid base64 padding at offset {}", offset);
        case Kind::non_canonical_bits: return fmt::format("non-zero trailing bits in base64 symbol at offset {}", offset);
    }
    // Reached only for a kind value outside the enumerators handled above.
    return "invalid base64";
}

std::string base64_encode(BytesView data, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view syms = symbols(alphabet);
    const std::uint8_t* in = data.data();
    const std::size_t n = data.size();
    std::string out;
    // Room for the padded size. For example, n = 5 gives (5 + 2) / 3 * 4 = 8, which is one full
    // group of 4 symbols plus 3 symbols and one "=".
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out.push_back(syms[(v >> 18) & 63]);
        out.push_back(syms[(v >> 12) & 63]);
        out.push_back(syms[(v >> 6) & 63]);
        out.push_back(syms[v & 63]);
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        // A 1-byte tail yields 2 symbols (12 bits, the low 4 of them zero) and a 2-byte tail
        // yields 3 symbols (18 bits).
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        out.push_back(syms[(v >> 18) & 63]);
        out.push_back(syms[(v >> 12) & 63]);
        if (rest == 2) out.push_back(syms[(v >> 6) & 63]);
        if (padding == Base64Padding::required) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

Result<Bytes, Base64Error> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    using Kind = Base64Error::Kind;
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? STANDARD_TABLE : URL_SAFE_TABLE;

    // Split off the padding and check its shape first.
    std::size_t data_len = text.size();
    if (padding == Base64Padding::required) {
        // Padded text must come in whole groups of four; at most two trailing "=" are stripped, so
        // any further "=" is left in the data and fails the symbol check below.
        if (text.size() % 4 != 0) return fail(Base64Error{Kind::invalid_length, text.size()});
        std::size_t pads = 0;
        while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
            --data_len;
            ++pads;
        }
    } else if (text.size() % 4 == 1) {
        return fail(Base64Error{Kind::invalid_length, text.size()});
    }
    for (std::size_t i = 0; i < data_len; ++i) {
        if (table.value[static_cast<unsigned char>(text[i])] < 0) {
            // "=" is not in either table, so in unpadded mode, or before the stripped padding, it
            // is reported as bad padding at its offset.
            return fail(Base64Error{text[i] == '=' ? Kind::invalid_padding : Kind::invalid_symbol, i});
        }
    }
    const std::size_t tail = data_len % 4;
    if (tail == 1) {
        // "x===" or a third "=": one symbol cannot carry a byte.
        return fail(Base64Error{Kind::invalid_padding, data_len});
    }

    Bytes out;
    // The extra 2 covers the bytes from a trailing 2- or 3-symbol group.
    out.reserve(data_len / 4 * 3 + 2);
    std::size_t i = 0;
    auto sym = [&](std::size_t k) { return static_cast<std::uint32_t>(table.value[static_cast<unsigned char>(text[k])]); };
    for (; i + 4 <= data_len; i += 4) {
        const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (tail == 2) {
        // Two symbols carry 12 bits for one byte. The low 4 bits of the second symbol must be
        // zero, so only one spelling of each byte decodes.
        if ((sym(i + 1) & 0x0F) != 0) return fail(Base64Error{Kind::non_canonical_bits, i + 1});
        out.push_back(static_cast<std::uint8_t>((sym(i) << 2) | (sym(i + 1) >> 4)));
    } else if (tail == 3) {
        // Three symbols carry 18 bits for two bytes, so the low 2 bits of the third symbol must be
        // zero.
        if ((sym(i + 2) & 0x03) != 0) return fail(Base64Error{Kind::non_canonical_bits, i + 2});
        const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

// ---- Hex ----------------------------------------------------------------------

std::string hex_lower(BytesView data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data.span()) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text, HexCase accepted) {
    // An odd length cannot form whole bytes and is rejected before any digit is read.
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [accepted](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // Uppercase digits are accepted only when accepted is HexCase::any; otherwise "AB" fails
        // while "ab" decodes.
        if (accepted == HexCase::any && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first character gives the high nibble. For example, "0f" gives hi 0 and lo 15, which
        // decodes to the byte 15.
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

// ---- CRC-32 ------------------------------------------------------------------

namespace {

constexpr std::array<std::uint32_t, 256> CRC32_TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Each entry is the result of shifting the index right eight times, combining with the
        // constant whenever a 1 bit leaves, so the main loop can handle a whole byte per lookup.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

}  // namespace

std::uint32_t crc32_iso_hdlc(BytesView data, std::uint32_t previous) {
    // Complementing on entry and on exit lets a result be passed back as previous: feeding a, then
    // b with the first result, gives the same value as one pass over a followed by b.
    std::uint32_t c = ~previous;
    for (const std::uint8_t b : data.span()) c = CRC32_TABLE[(c ^ b) & 0xFFU] ^ (c >> 8);
    return ~c;
}

// ---- Randomness -----------------------------------------------------------------

void random_fill(std::span<std::uint8_t> out) {
    // An empty span returns before the library is initialised or called.
    if (out.empty()) return;
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    random_fill(out);
    return out;
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
    ensure_sodium();
    // The library returns a value in the range from 0 up to, but excluding, upper_bound.
    return randombytes_uniform(upper_bound);
}

}  // namespace vk::crypto
