#pragma once
// Hashing, checksums, message authentication, signature checks, strict base64, hex and
// random bytes, over libsodium. Nothing here throws; decoders return values.

#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::crypto {

// A read-only view of bytes that binds to the usual byte containers, so callers
// pass a std::string or a std::vector<std::uint8_t> alike.
class BytesView {
public:
    constexpr BytesView() = default;
    constexpr BytesView(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}  // NOLINT: implicit on purpose
    BytesView(std::string_view text)                                              // NOLINT
        : m_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
    BytesView(const std::string& text) : BytesView(std::string_view(text)) {}  // NOLINT
    BytesView(const char* text) : BytesView(std::string_view(text)) {}         // NOLINT
    BytesView(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}      // NOLINT
    template <std::size_t N>
    constexpr BytesView(const std::array<std::uint8_t, N>& bytes) : m_bytes(bytes) {}  // NOLINT

    [[nodiscard]] constexpr const std::uint8_t* data() const { return m_bytes.data(); }
    [[nodiscard]] constexpr std::size_t size() const { return m_bytes.size(); }
    [[nodiscard]] constexpr bool empty() const { return m_bytes.empty(); }
    [[nodiscard]] constexpr std::span<const std::uint8_t> span() const { return m_bytes; }

private:
    std::span<const std::uint8_t> m_bytes;
};

using Bytes = std::vector<std::uint8_t>;

// ---- SHA-256 and HMAC-SHA-256 -------------------------------------------------

inline constexpr std::size_t SHA256_BYTES = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_BYTES>;

[[nodiscard]] Sha256Digest sha256(BytesView data);

// Incremental SHA-256, for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(BytesView data);
    // Ends the hash; the object must not be updated afterwards.
    [[nodiscard]] Sha256Digest finish();

private:
    alignas(16) unsigned char m_state[128];
};

// HMAC-SHA-256 (RFC 2104) with a key of any length.
class HmacSha256 {
public:
    explicit HmacSha256(BytesView key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    void update(BytesView data);
    [[nodiscard]] Sha256Digest finish();

private:
    alignas(16) unsigned char m_state[256];
};

[[nodiscard]] Sha256Digest hmac_sha256(BytesView key, BytesView data);

// The tag over the concatenation of `parts`, cut to its first N bytes (1..32).
template <std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> truncated_hmac_sha256(BytesView key, std::initializer_list<BytesView> parts) {
    static_assert(N >= 1 && N <= SHA256_BYTES);
    HmacSha256 mac(key);
    for (const BytesView& part : parts) mac.update(part);
    const Sha256Digest full = mac.finish();
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = full[i];
    return out;
}

// Equality whose running time depends only on the lengths, never on where the
// first difference lies. Different lengths compare unequal (lengths are not secret).
[[nodiscard]] bool constant_time_equal(BytesView a, BytesView b);

// ---- BLAKE2b ------------------------------------------------------------------

inline constexpr std::size_t BLAKE2B_512_BYTES = 64;
using Blake2b512Digest = std::array<std::uint8_t, BLAKE2B_512_BYTES>;

// Unkeyed BLAKE2b with a 64-byte output (RFC 7693).
[[nodiscard]] Blake2b512Digest blake2b_512(BytesView data);

// ---- CRC-32 ------------------------------------------------------------------

// CRC-32/ISO-HDLC (reflected polynomial 0xEDB88320, initial and final XOR all
// ones): 0 for no bytes, 0xCBF43926 for "123456789". Passing the CRC of the
// bytes before `data` as `previous` continues it, so crc(a + b) =
// crc32_iso_hdlc(b, crc32_iso_hdlc(a)).
[[nodiscard]] std::uint32_t crc32_iso_hdlc(BytesView data, std::uint32_t previous = 0);

// ---- Ed25519 ----------------------------------------------------------------

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Verifies a detached signature. False for a key or signature of the wrong
// length as well as for a signature that does not verify.
[[nodiscard]] bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature);

// ---- Base64 (RFC 4648) --------------------------------------------------------

enum class Base64Alphabet { standard, url_safe };  // "+/" or "-_"
enum class Base64Padding { required, forbidden };

struct Base64Error {
    enum class Kind {
        invalid_symbol,       // a byte outside the alphabet (white space included)
        invalid_length,       // a length no encoding has
        invalid_padding,      // "=" missing, misplaced, or present where forbidden
        non_canonical_bits,   // the last symbol carries non-zero unused bits
    };
    Kind kind;
    std::size_t offset = 0;  // of the offending symbol (the text's length for a length error)

    [[nodiscard]] std::string message() const;
    [[nodiscard]] bool operator==(const Base64Error&) const = default;
};

[[nodiscard]] std::string base64_encode(BytesView data, Base64Alphabet alphabet = Base64Alphabet::standard,
                                        Base64Padding padding = Base64Padding::required);
// Strict: exactly the text base64_encode would give for the decoded bytes is
// accepted (no white space, no missing or extra padding, zero trailing bits).
[[nodiscard]] Result<Bytes, Base64Error> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet = Base64Alphabet::standard,
                                                       Base64Padding padding = Base64Padding::required);

// ---- Hex ----------------------------------------------------------------------

// Two lower-case digits per byte.
[[nodiscard]] std::string hex_lower(BytesView data);

enum class HexCase { lower_only, any };
// None for an odd length or a character that is not a hex digit (upper-case
// letters too, with lower_only).
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text, HexCase accepted = HexCase::lower_only);

// ---- Randomness -----------------------------------------------------------------

// From the operating system's random source.
void random_fill(std::span<std::uint8_t> out);
[[nodiscard]] Bytes random_bytes(std::size_t count);
template <std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> out{};
    random_fill(out);
    return out;
}
// A uniformly chosen value in [0, upper_bound); upper_bound > 0.
[[nodiscard]] std::uint32_t random_uniform(std::uint32_t upper_bound);

}  // namespace vk::crypto
