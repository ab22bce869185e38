/*
 * Parses minisign key and signature files, each given as base64 of the whole file, and checks a
 * signature against data. Each parser decodes the outer base64, splits the text into lines, checks
 * the comment prefixes and decodes the inner base64 lines into fixed-size fields. verify then
 * takes a PublicKey and a Signature produced by those parsers. Failures are returned as fixed
 * messages that name the part at fault.
 */
#include "base/crypto/minisign.hpp"

#include <algorithm>
#include <vector>

namespace vk::crypto::minisign {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A 2-byte algorithm tag, an 8-byte key id and a 32-byte key make 42 bytes; a signature line holds
// 2 + 8 + 64 = 74.
constexpr std::size_t KEY_LINE_BYTES = 2 + KEY_ID_BYTES + ED25519_PUBLIC_KEY_BYTES;
constexpr std::size_t SIGNATURE_LINE_BYTES = 2 + KEY_ID_BYTES + ED25519_SIGNATURE_BYTES;

// The file's lines without their line ends; a final line end adds no line.
std::vector<std::string> lines_of(std::string_view text) {
    // A final "\n" ends the loop with text empty, so "a\r\nb\n" gives {"a", "b"}, while an inner
    // blank line is kept: "a\n\n" gives {"a", ""}.
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The outer text must be strict, padded, standard-alphabet base64; the Base64Error detail is
// dropped in favour of a message naming what.
Result<std::string, std::string> decode_file(std::string_view base64_text, std::string_view what) {
    auto bytes = base64_decode(base64_text);
    if (!bytes) return std::unexpected(std::string(what) + " is not base64");
    return std::string(bytes->begin(), bytes->end());
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& bytes, std::size_t offset) {
    // Requires offset + N <= bytes.size(); std::copy_n does no bounds check, so callers compare
    // the decoded length first.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
    auto file = decode_file(base64_text, "public key");
    if (!file) return std::unexpected(file.error());
    const auto lines = lines_of(*file);
    if (lines.size() != 2) return std::unexpected("public key has " + std::to_string(lines.size()) + " lines, expected 2");
    // Only the prefix is checked; any text after it is accepted and ignored.
    if (!lines[0].starts_with(UNTRUSTED_PREFIX)) return std::unexpected(std::string("public key lacks its untrusted comment"));
    auto raw = base64_decode(lines[1]);
    // The length check must precede the tag bytes being read below.
    if (!raw || raw->size() != KEY_LINE_BYTES) return std::unexpected(std::string("public key line is malformed"));
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string("public key is not an Ed25519 key"));
    PublicKey key;
    copy_into(key.key_id, *raw, 2);
    copy_into(key.key, *raw, 2 + KEY_ID_BYTES);
    return key;
}

Result<Signature, std::string> parse_signature(std::string_view base64_text) {
    auto file = decode_file(base64_text, "signature");
    if (!file) return std::unexpected(file.error());
    const auto lines = lines_of(*file);
    if (lines.size() != 4) return std::unexpected("signature has " + std::to_string(lines.size()) + " lines, expected 4");
    if (!lines[0].starts_with(UNTRUSTED_PREFIX)) return std::unexpected(std::string("signature lacks its untrusted comment"));
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != SIGNATURE_LINE_BYTES) return std::unexpected(std::string("signature line is malformed"));
    Signature sig;
    // The tag picks the mode: "Ed" for a signature over the data, "ED" for one over its
    // BLAKE2b-512 hash. The tag is checked before the trusted comment line, so a file wrong in
    // both reports the algorithm.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else {
        return std::unexpected(std::string("signature algorithm is unknown"));
    }
    copy_into(sig.key_id, *raw, 2);
    copy_into(sig.signature, *raw, 2 + KEY_ID_BYTES);
    if (!lines[2].starts_with(TRUSTED_PREFIX)) return std::unexpected(std::string("signature lacks its trusted comment"));
    // Stored without the prefix and its space; the global signature covers exactly these bytes, so
    // trailing spaces matter, while a CR has already been removed by lines_of.
    sig.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != ED25519_SIGNATURE_BYTES) {
        return std::unexpected(std::string("global signature line is malformed"));
    }
    copy_into(sig.global_signature, *global, 0);
    return sig;
}

Result<void, std::string> verify(const PublicKey& key, const Signature& signature, BytesView data) {
    // Key ids are compared before any signature check, so a mismatch is reported first.
    if (key.key_id != signature.key_id) return std::unexpected(std::string("signature was made with another key"));
    bool valid = false;
    if (signature.prehashed) {
        // In prehashed mode the signed message is the 64-byte BLAKE2b-512 digest, not the data.
        const Blake2b512Digest digest = blake2b_512(data);
        valid = ed25519_verify(key.key, digest, signature.signature);
    } else {
        valid = ed25519_verify(key.key, data, signature.signature);
    }
    // The data signature is checked before the global one, so altered data reports this error even
    // if the comment was altered too.
    if (!valid) return std::unexpected(std::string("signature does not match the data"));
    // The global message is the 64-byte signature followed directly by the comment bytes, with no
    // separator.
    Bytes global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, global_message, signature.global_signature)) {
        return std::unexpected(std::string("trusted comment signature does not match"));
    }
    return {};
}

}  // namespace vk::crypto::minisign
