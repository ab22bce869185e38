#pragma once
// Minisign signatures (Ed25519), as an update's signing tool writes them.
//
// The public key is given as base64 text of the two-line key file:
//     untrusted comment: <text>
//     <base64 of "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes)>
// A signature is given as base64 text of the four-line signature file:
//     untrusted comment: <text>
//     <base64 of "Ed" or "ED" | key id | signature (64 bytes)>
//     trusted comment: <text>
//     <base64 of the global signature (64 bytes)>
// "Ed" signs the bytes themselves, "ED" their BLAKE2b-512 hash; the global
// signature covers the signature followed by the trusted comment's text, so the
// comment cannot be changed either. Lines may end in CR LF.

#include "base/crypto/crypto.hpp"
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::crypto::minisign {

inline constexpr std::size_t KEY_ID_BYTES = 8;
using KeyId = std::array<std::uint8_t, KEY_ID_BYTES>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> key{};
};

struct Signature {
    // "ED": the signature is over the BLAKE2b-512 hash of the bytes.
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, ED25519_SIGNATURE_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, ED25519_SIGNATURE_BYTES> global_signature{};
};

// Errors name the part that is wrong ("public key is not base64", "signature
// has 3 lines, expected 4", …), never the key or signature bytes.
[[nodiscard]] Result<PublicKey, std::string> parse_public_key(std::string_view base64_text);
[[nodiscard]] Result<Signature, std::string> parse_signature(std::string_view base64_text);

// Key ids must match and both signatures must verify.
[[nodiscard]] Result<void, std::string> verify(const PublicKey& key, const Signature& signature, BytesView data);

}  // namespace vk::crypto::minisign
