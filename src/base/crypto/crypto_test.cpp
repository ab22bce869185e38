/*
 * Checks the crypto helpers against published vectors and edge cases: SHA-256 whole and in pieces,
 * CRC-32 with continuation, HMAC-SHA-256 and its truncated form, constant-time comparison, Ed25519
 * verification and refusals, every base64 form with its strict refusals, hex, and random output.
 * Each test calls only the public functions of crypto.hpp. Several tests build their inputs with
 * hex_decode through the unhex helper, so a fault in hex decoding would show up across tests
 * rather than only in the hex test.
 */
#include "base/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vk::crypto {
namespace {

// value() throws std::bad_optional_access on text that is not hex, so a mistyped vector fails the
// test instead of quietly yielding empty bytes; HexCase::any accepts either case in the vectors.
Bytes unhex(std::string_view text) { return hex_decode(text, HexCase::any).value(); }

TEST(CryptoSha256, KnownDigestsAndIncrementalForm) {
    EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string long_text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex_lower(sha256(long_text)), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

    // The split falls at byte 20, inside the first 64-byte block, and an empty update sits between
    // the pieces; the pieces must still reproduce the one-shot digest of the same 56 bytes.
    Sha256 pieces;
    pieces.update("abcdbcdecdefdefgefgh");
    pieces.update("");
    pieces.update("fghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(pieces.finish(), sha256(long_text));
}

TEST(CryptoCrc32, CheckValuesAndContinuation) {
    EXPECT_EQ(crc32_iso_hdlc(""), 0U);
    EXPECT_EQ(crc32_iso_hdlc("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32_iso_hdlc("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
    EXPECT_EQ(crc32_iso_hdlc(unhex("00")), 0xD202EF8DU);
    // Continuation: the CRC of "1234", passed as previous with "56789", must equal the check value
    // of all nine bytes at once.
    EXPECT_EQ(crc32_iso_hdlc("56789", crc32_iso_hdlc("1234")), 0xCBF43926U);
    // Adding no bytes leaves a running CRC unchanged.
    EXPECT_EQ(crc32_iso_hdlc("", 0xCBF43926U), 0xCBF43926U);
}

// Vectors from RFC 4231: a 20-byte key, a 4-byte key, and a 131-byte key longer than the 64-byte
// block; the truncated case also passes an empty part between two others.
TEST(CryptoHmac, Rfc4231Vectors) {
    EXPECT_EQ(hex_lower(hmac_sha256(Bytes(20, 0x0b), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the block is hashed first.
    EXPECT_EQ(hex_lower(hmac_sha256(Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // Truncation to 128 bits; the parts are one concatenated message.
    EXPECT_EQ(hex_lower(truncated_hmac_sha256<16>(Bytes(20, 0x0c), {"Test With ", "", "Truncation"})),
              "a3b6167473100ee06e0c796c2955552b");
}

TEST(CryptoCompare, ConstantTimeEqual) {
    const Bytes a = unhex("00112233445566778899aabbccddeeff");
    Bytes first = a, last = a;
    // first differs in its first byte and last in its last, so both ends of the comparison are
    // exercised.
    first[0] ^= 1;
    last[15] ^= 0x80;
    EXPECT_TRUE(constant_time_equal(a, Bytes(a)));
    EXPECT_FALSE(constant_time_equal(a, first));
    EXPECT_FALSE(constant_time_equal(a, last));
    // One byte shorter: unequal by length alone.
    EXPECT_FALSE(constant_time_equal(a, Bytes(a.begin(), a.end() - 1)));
    // Two empty views compare equal, although one comes from a vector and the other from a string
    // literal.
    EXPECT_TRUE(constant_time_equal(Bytes{}, ""));
}

// Test vectors 1 and 2 of RFC 8032, then each input altered in turn.
TEST(CryptoEd25519, Rfc8032VectorsAndRefusals) {
    const Bytes pk1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes sig1 = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
        "5141438e7a100b");
    const Bytes pk2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Bytes msg2 = unhex("72");
    const Bytes sig2 = unhex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
        "0d291612bb0c00");
    EXPECT_TRUE(ed25519_verify(pk1, "", sig1));
    EXPECT_TRUE(ed25519_verify(pk2, msg2, sig2));

    EXPECT_FALSE(ed25519_verify(pk2, "", sig1));     // wrong key
    EXPECT_FALSE(ed25519_verify(pk2, "s", sig2));    // wrong message
    Bytes flipped = sig2;
    // Byte 40 lies in the second 32-byte half of the 64-byte signature; one flipped bit there must
    // fail.
    flipped[40] ^= 0x10;
    EXPECT_FALSE(ed25519_verify(pk2, msg2, flipped));
    // A 31-byte key and a 63-byte signature must be refused by their length.
    EXPECT_FALSE(ed25519_verify(Bytes(pk2.begin(), pk2.end() - 1), msg2, sig2));
    EXPECT_FALSE(ed25519_verify(pk2, msg2, Bytes(sig2.begin(), sig2.end() - 1)));
}

TEST(CryptoBase64, Rfc4648VectorsInEveryForm) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // These vectors hold only symbols common to both alphabets, so the URL-safe unpadded form
    // differs from the standard one only by the dropped '=' signs.
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(base64_encode(plain), coded);
        EXPECT_EQ(base64_decode(coded).value(), Bytes(plain.begin(), plain.end()));
        std::string bare = coded;
        while (!bare.empty() && bare.back() == '=') bare.pop_back();
        EXPECT_EQ(base64_encode(plain, Base64Alphabet::url_safe, Base64Padding::forbidden), bare);
        EXPECT_EQ(base64_decode(bare, Base64Alphabet::url_safe, Base64Padding::forbidden).value(),
                  Bytes(plain.begin(), plain.end()));
    }
    // The three bytes split into the 6-bit groups 111110 111111 111110 111111, that is 62 63 62
    // 63, the two symbols that differ between the alphabets.
    const Bytes high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(high), "+/+/");
    EXPECT_EQ(base64_encode(high, Base64Alphabet::url_safe), "-_-_");
    EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::url_safe).value(), high);

    // Round trip of every length up to a few blocks, in all four forms.
    for (std::size_t n = 0; n < 70; ++n) {
        // Lengths 0 to 69 cover every remainder modulo 3, hence every amount of padding, several
        // times over.
        const Bytes data = random_bytes(n);
        for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
            for (auto padding : {Base64Padding::required, Base64Padding::forbidden}) {
                EXPECT_EQ(base64_decode(base64_encode(data, alphabet, padding), alphabet, padding).value(), data);
            }
        }
    }
}

TEST(CryptoBase64, RefusesEveryNonCanonicalText) {
    using Kind = Base64Error::Kind;
    struct Case {
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
        Kind kind;
        std::size_t offset;
    };
    const auto std_ = Base64Alphabet::standard;
    const auto url = Base64Alphabet::url_safe;
    const auto req = Base64Padding::required;
    const auto none = Base64Padding::forbidden;
    // Length is judged before symbols: "Zm 9v" has 5 characters and fails on length at offset 5,
    // while "Zm9 " has a valid length of 4 and fails on the space at offset 3. For "Zh==", Z is
    // 011001 and h is 100001; the byte takes 01100110, that is 0x66, and the 4 leftover bits 0001
    // are non-zero, so the error points at offset 1.
    const std::vector<Case> cases = {
        {"Zg", std_, req, Kind::invalid_length, 2},            // padding missing
        {"Zm8", std_, req, Kind::invalid_length, 3},
        {"Zg=", std_, req, Kind::invalid_length, 3},
        {"Zg===", std_, req, Kind::invalid_length, 5},
        {"Z===", std_, req, Kind::invalid_padding, 1},         // "=" where a symbol must be
        {"====", std_, req, Kind::invalid_padding, 0},
        {"Zg==Zg==", std_, req, Kind::invalid_padding, 2},     // padding inside
        {"Zh==", std_, req, Kind::non_canonical_bits, 1},      // "f" with a stray low bit
        {"Zm9=", std_, req, Kind::non_canonical_bits, 2},
        {"Zm9vYh==", std_, req, Kind::non_canonical_bits, 5},
        {"Zm9v\n", std_, req, Kind::invalid_length, 5},
        {"Zm 9v", std_, none, Kind::invalid_length, 5},
        {"Zm9 ", std_, req, Kind::invalid_symbol, 3},          // white space is not part of the text
        {"Zm9v\r\n==", std_, req, Kind::invalid_symbol, 4},
        {"-_-_", std_, req, Kind::invalid_symbol, 0},          // wrong alphabet
        {"+/+/", url, req, Kind::invalid_symbol, 0},
        {"Zg==", url, none, Kind::invalid_padding, 2},         // padding where it is forbidden
        {"Zm9vY", url, none, Kind::invalid_length, 5},         // one symbol cannot hold a byte
        {"Zh", url, none, Kind::non_canonical_bits, 1},
        {"Zm9", url, none, Kind::non_canonical_bits, 2},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.alphabet, c.padding);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().offset, c.offset) << c.text;
    }
    // The message carries the error's offset in decimal.
    EXPECT_EQ((Base64Error{Kind::non_canonical_bits, 42}.message()),
              "non-zero trailing bits in base64 symbol at offset 42");
}

TEST(CryptoHex, LowerCaseEncodingAndStrictDecoding) {
    EXPECT_EQ(hex_lower(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
    EXPECT_EQ(hex_decode("000fa5ff"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
    EXPECT_EQ(hex_decode(""), Bytes{});
    EXPECT_EQ(hex_decode("0A"), std::nullopt);  // upper case only when asked for
    EXPECT_EQ(hex_decode("0A", HexCase::any), (Bytes{0x0a}));
    // Odd length: three digits cannot form whole bytes.
    EXPECT_EQ(hex_decode("abc"), std::nullopt);
    EXPECT_EQ(hex_decode("0g"), std::nullopt);
    // A leading space is refused, not trimmed.
    EXPECT_EQ(hex_decode(" 0"), std::nullopt);
}

// All 32 draws of 16 bytes must differ, and 2000 draws below 62 must hit all 62 values; a given
// value is missed with probability about (61/62)^2000 ≈ 7.5e-15, so a failure points at bias
// rather than chance.
TEST(CryptoRandom, BytesDifferAndUniformStaysInRange) {
    std::set<Bytes> seen;
    for (int i = 0; i < 32; ++i) seen.insert(random_bytes(16));
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(random_bytes(0).size(), 0u);
    std::set<std::uint32_t> values;
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t v = random_uniform(62);
        ASSERT_LT(v, 62u);
        values.insert(v);
    }
    EXPECT_EQ(values.size(), 62u);
}

}  // namespace
}  // namespace vk::crypto
