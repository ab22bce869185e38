/*
 * Tests the minisign parser and verifier against files that the test writes itself with libsodium.
 * Signer holds a fresh Ed25519 key pair under a fixed key id and emits key and signature files in
 * the layout minisign.hpp describes. The tests parse these files, verify them, then alter one
 * field or line at a time and expect each change to be refused with its own message. A last test
 * checks blake2b_512 against RFC 7693 digests.
 */
#include "base/crypto/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

using namespace std::string_literals;

namespace vk::crypto::minisign {
namespace {

// Writes key and signature files the way the signing tool does.
struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    KeyId id{1, 2, 3, 4, 5, 6, 7, 8};

    Signer() {
        // sodium_init must succeed before any other libsodium call; without it no key can be made,
        // so the test process aborts.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk.data(), sk.data());
    }
    [[nodiscard]] std::string key_file() const {
        Bytes line{'E', 'd'};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), pk.begin(), pk.end());
        return base64_encode("untrusted comment: minisign public key\n" + base64_encode(line) + "\n");
    }
    [[nodiscard]] std::array<unsigned char, 64> raw_sign(BytesView message) const {
        std::array<unsigned char, 64> sig{};
        // A detached signature over the given bytes; nullptr skips the length output, which for
        // Ed25519 is 64.
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
        return sig;
    }
    [[nodiscard]] std::string signature_file(std::string_view data, bool prehash, std::string_view comment,
                                             std::string_view line_end = "\n") const {
        const auto digest = blake2b_512(data);
        // With prehash the BLAKE2b-512 digest is signed instead of the data, matching the "ED" tag
        // set on the next line.
        const auto sig = prehash ? raw_sign(digest) : raw_sign(data);
        Bytes line{'E', static_cast<std::uint8_t>(prehash ? 'D' : 'd')};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), sig.begin(), sig.end());
        // The global message is the data signature followed by the comment, the same concatenation
        // verify rebuilds.
        Bytes global(sig.begin(), sig.end());
        global.insert(global.end(), comment.begin(), comment.end());
        std::string text = "untrusted comment: signature from minisign secret key";
        // line_end lets a test write the file with CR LF line ends.
        text.append(line_end).append(base64_encode(line)).append(line_end);
        text.append("trusted comment: ").append(comment).append(line_end);
        text.append(base64_encode(raw_sign(global))).append(line_end);
        return base64_encode(text);
    }
};

TEST(Minisign, SignaturesOfBothKindsVerifyAndEveryChangeIsRefused) {
    const Signer signer;
    // The s suffix keeps the NUL and the byte after it, so data is 14 bytes and binary content
    // reaches the verifier whole.
    const std::string data = "bundle bytes\x00\x01"s;
    auto key = parse_public_key(signer.key_file());
    ASSERT_TRUE(key) << key.error();
    for (const bool prehash : {false, true}) {
        for (const std::string_view line_end : {"\n", "\r\n"}) {
            // Every pairing of signing mode and line end is parsed and verified.
            auto sig = parse_signature(signer.signature_file(data, prehash, "timestamp:1 file:app.tar", line_end));
            ASSERT_TRUE(sig) << sig.error();
            EXPECT_EQ(sig->prehashed, prehash);
            EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:app.tar");
            EXPECT_TRUE(verify(*key, *sig, data));

            EXPECT_EQ(verify(*key, *sig, data + "x").error(), "signature does not match the data");
            // Each copy changes one field of a parsed signature; verify checks the key id, then
            // the data signature, then the global signature, so each change is caught by its own
            // step.
            Signature other_comment = *sig;
            other_comment.trusted_comment = "timestamp:2 file:app.tar";
            EXPECT_EQ(verify(*key, other_comment, data).error(), "trusted comment signature does not match");
            Signature other_id = *sig;
            other_id.key_id[0] ^= 1;
            EXPECT_EQ(verify(*key, other_id, data).error(), "signature was made with another key");
        }
    }
    // A signature from another key with the same id.
    Signer stranger;
    auto foreign = parse_signature(stranger.signature_file(data, true, "c"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(verify(*key, *foreign, data).error(), "signature does not match the data");
}

TEST(Minisign, MalformedFilesAreRefusedByName) {
    const Signer signer;
    const std::string good = signer.signature_file("d", false, "c");
    auto decoded = base64_decode(good);
    ASSERT_TRUE(decoded);
    const std::string text(decoded->begin(), decoded->end());
    // second and third are the offsets where the second and third lines start, just past each
    // '\n'.
    const std::string::size_type second = text.find('\n') + 1;
    const std::string::size_type third = text.find('\n', second) + 1;
    std::string bad_algorithm = text;
    {
        // Decodes the signature line without its '\n', sets the second tag byte to 'x' so it is
        // neither 'd' nor 'D', and splices the re-encoded line back.
        auto line = base64_decode(text.substr(second, third - second - 1));
        ASSERT_TRUE(line);
        (*line)[1] = 'x';
        bad_algorithm = text.substr(0, second) + base64_encode(*line) + "\n" + text.substr(third);
    }
    struct Case {
        std::string input;
        std::string error;
    };
    // text.substr(0, third) keeps two lines; "AAAA" decodes to 3 bytes, short of the 74 a
    // signature line needs.
    const Case signatures[] = {
        {"not base64!", "signature is not base64"},
        {base64_encode(text.substr(0, third)), "signature has 2 lines, expected 4"},
        {base64_encode("x" + text), "signature lacks its untrusted comment"},
        {base64_encode(text.substr(0, second) + "AAAA\n" + text.substr(third)), "signature line is malformed"},
        {base64_encode(bad_algorithm), "signature algorithm is unknown"},
    };
    for (const auto& c : signatures) EXPECT_EQ(parse_signature(c.input).error(), c.error) << c.input;

    // "untrusted comment: k\n" is a single line because a final line end adds none; "RWQ=" has
    // four symbols with one '=', so it decodes to 2 bytes, short of the 42 a key line needs.
    const Case keys[] = {
        {"%%", "public key is not base64"},
        {base64_encode("untrusted comment: k\n"), "public key has 1 lines, expected 2"},
        {base64_encode("comment\nRWQ=\n"), "public key lacks its untrusted comment"},
        {base64_encode("untrusted comment: k\nRWQ=\n"), "public key line is malformed"},
    };
    for (const auto& c : keys) EXPECT_EQ(parse_public_key(c.input).error(), c.error) << c.input;
}

TEST(Blake2b, Rfc7693EmptyAndAbcDigests) {
    EXPECT_EQ(hex_lower(blake2b_512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Only the first 16 hex digits of the empty input's digest are compared.
    EXPECT_EQ(hex_lower(blake2b_512("")).substr(0, 16), "786a02f742015903");
}

}  // namespace
}  // namespace vk::crypto::minisign
