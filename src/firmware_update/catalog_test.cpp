/*
 * Exercises the strict validation rules of the firmware catalog: release version text, SHA-256 hex
 * digests, the base64 public key, detached signatures, official URLs, manifest and pointer fields,
 * exact-key JSON parsing and the minimum app version. Most tests are table-driven: they build one
 * known-good value, then change one field or string per row and name the reason expected. Every
 * rejection goes through expect_rejected, which checks the returned catalog_invalid error and the
 * single error line captured by a log::ScopedCapture. Each row opens a fresh capture just before
 * its call, so lines from earlier rows are not counted.
 */
#include "firmware_update/catalog.hpp"

#include "base/log/log.hpp"
#include "firmware_update/test_catalog.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace catalog_cases {

using C = FirmwareUpdateErrorCode;
using testing::JsonText;
using testing::json_string;
using testing::release_url;
using testing::TEST_HOST;

// The catalog config used by every URL and manifest check here: the test host as the official
// origin and an empty second field.
const FirmwareCatalogConfig CONFIG{std::string(TEST_HOST), ""};

// The one rejection: its code, the fixed message and exactly one log line naming the reason.
template <class T>
void expect_rejected(const FirmwareResult<T>& result, const log::CaptureSink& sink, std::string_view reason,
                     std::string_view label) {
    // ASSERT_FALSE returns only from this helper, not from the calling test. The label is added to
    // every failure message so a failing table row can be told apart.
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error(), FirmwareUpdateCommandError::make(C::catalog_invalid, messages::CATALOG_INVALID)) << label;
    // The lines are read after the call under test, so any extra log line written during
    // validation fails the size check below.
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_EQ(lines[0].level, log::Level::error) << label;
    EXPECT_EQ(lines[0].target, LOG_TARGET) << label;
    EXPECT_EQ(lines[0].text, "Firmware catalog rejected: " + std::string(reason)) << label;
}

TEST(FirmwareCatalog, StrictReleaseVersions) {
    // 4294967295 is accepted while 4294967296 is out of range, so each component must fit in a
    // 32-bit unsigned number. "0.0.0" is accepted and equals a default ReleaseVersion.
    for (auto [text, version] : {std::pair{"1.2.3", ReleaseVersion{1, 2, 3}}, std::pair{"0.0.0", ReleaseVersion{}},
                                 std::pair{"4294967295.10.0", ReleaseVersion{4294967295u, 10, 0}}}) {
        auto v = validate_version(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(*v, version);
    }
    // Strict form means exactly three dot-separated decimal components, with no leading zero ("0"
    // is fine, "01" is not), no sign, prefix, suffix or surrounding space, and ASCII digits only.
    // The last row ends in a non-ASCII digit.
    for (const char* text : {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1..3", "1.2.3-beta", "v1.2.3", " 1.2.3", "1.2.3 ",
                             "", "1.2.", "+1.2.3", "1.2.٣"}) {
        log::ScopedCapture capture;
        expect_rejected(validate_version(text), capture.sink(), reasons::VERSION_NOT_STRICT, text);
    }
    // Out of range is a separate reason from malformed. The third component of the second row is
    // well formed but far above 32 bits.
    for (const char* text : {"4294967296.0.0", "0.0.99999999999999999999"}) {
        log::ScopedCapture capture;
        expect_rejected(validate_version(text), capture.sink(), reasons::VERSION_OUT_OF_RANGE, text);
    }
    // Versions compare component by component as numbers: 1.4.0 < 1.10.0, although as text "1.4.0"
    // sorts after "1.10.0".
    EXPECT_LT(*validate_version("1.4.0"), *validate_version("1.10.0"));
}

TEST(FirmwareCatalog, CanonicalDigests) {
    const std::string good(64, 'a');
    // "00ff" followed by sixty '1's is 64 hex digits. Each pair becomes one byte, so bytes 0, 1
    // and 2 are 0x00, 0xff and 0x11.
    auto d = decode_sha256_hex("00ff" + std::string(60, '1'));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0], 0x00);
    EXPECT_EQ((*d)[1], 0xff);
    EXPECT_EQ((*d)[2], 0x11);
    // Canonical means exactly 64 lowercase hex digits. Uppercase, 63 or 65 characters, a non-hex
    // 'g' and the empty string all fail with the same reason.
    for (const std::string& text : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                    std::string(63, 'a') + "g", std::string()}) {
        log::ScopedCapture capture;
        expect_rejected(decode_sha256_hex(text), capture.sink(), reasons::SHA256_NOT_CANONICAL, text);
    }
}

TEST(FirmwareCatalog, TheKeyIsRequiredAndMustBeThirtyTwoBytesOfBase64) {
    testing::ReleaseKey key;
    // Surrounding whitespace is trimmed before decoding: two spaces and a newline around the
    // base64 still yield the 32-byte public key.
    auto ok = decode_catalog_key_value("  " + key.public_base64() + "\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, key.public_key());

    // An absent, empty or whitespace-only value means no key is configured. That gives
    // not_configured with KEY_MISSING and no log line, unlike the malformed keys below.
    for (std::optional<std::string_view> blank : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                                  std::optional<std::string_view>{" \t\n"}}) {
        log::ScopedCapture capture;
        auto r = decode_catalog_key_value(blank);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), FirmwareUpdateCommandError::make(C::not_configured, messages::KEY_MISSING));
        EXPECT_TRUE(capture.sink().lines().empty());
    }
    struct Bad {
        std::string key;
        std::string log_start;
    };
    // Malformed keys give not_configured with KEY_INVALID and one error line. Only the line's
    // start is compared because decoder detail follows it. 32 bytes encode to 44 base64
    // characters, so the 43-character prefix is not valid base64. The 31- and 33-byte values
    // decode fine but fail the length check, and the line reports the decoded count.
    const Bad bad[] = {
        {"not base64!", "Firmware catalog public key is not valid base64: "},
        {key.public_base64().substr(0, 43), "Firmware catalog public key is not valid base64: "},
        {crypto::base64_encode(std::string(31, 'k')), "Firmware catalog public key has 31 bytes, expected 32"},
        {crypto::base64_encode(std::string(33, 'k')), "Firmware catalog public key has 33 bytes, expected 32"},
    };
    for (const Bad& b : bad) {
        log::ScopedCapture capture;
        auto r = decode_catalog_key_value(b.key);
        ASSERT_FALSE(r) << b.key;
        EXPECT_EQ(r.error(), FirmwareUpdateCommandError::make(C::not_configured, messages::KEY_INVALID));
        const auto lines = capture.sink().lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::error);
        EXPECT_TRUE(lines[0].text.starts_with(b.log_start)) << lines[0].text;
    }
}

TEST(FirmwareCatalog, DetachedSignaturesOverTheExactBytes) {
    testing::ReleaseKey key;
    testing::ReleaseKey other;
    const std::string bytes = R"({"a": 1})";
    const std::string file = key.sign(bytes);  // base64 + "\n"
    // b64 is the same signature without its trailing newline. Both forms verify, so one final "\n"
    // is the only extra text accepted.
    const std::string b64 = file.substr(0, file.size() - 1);
    EXPECT_TRUE(verify_detached_signature(key.public_key(), bytes, file));
    EXPECT_TRUE(verify_detached_signature(key.public_key(), bytes, b64));

    struct Case {
        std::string bytes;
        std::string signature;
        std::string_view reason;
    };
    // 63 bytes encode as valid base64, so this row gets past decoding and is refused for its
    // decoded length alone.
    const std::string short_sig = crypto::base64_encode(std::string(63, 's'));
    std::string flipped = b64;
    // Changing one character keeps valid base64 of the right length but changes the decoded
    // signature, so this row fails in verification itself.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // Any whitespace other than one trailing "\n" is not canonical: CRLF, two newlines, a leading
    // space, an inner tab, a lone newline, or nothing at all. 86 characters with missing or
    // partial padding is not base64. A valid signature by another key, or over other bytes, fails
    // verification.
    const Case cases[] = {
        {bytes, b64 + "\r\n", reasons::SIGNATURE_NOT_CANONICAL},
        {bytes, b64 + "\n\n", reasons::SIGNATURE_NOT_CANONICAL},
        {bytes, " " + b64, reasons::SIGNATURE_NOT_CANONICAL},
        {bytes, b64.substr(0, 40) + "\t" + b64.substr(40), reasons::SIGNATURE_NOT_CANONICAL},
        {bytes, "\n", reasons::SIGNATURE_NOT_CANONICAL},
        {bytes, "", reasons::SIGNATURE_NOT_CANONICAL},
        {bytes, "\xff" + b64, reasons::SIGNATURE_NOT_UTF8},
        {bytes, b64.substr(0, 86) + "=", reasons::SIGNATURE_NOT_BASE64},
        {bytes, b64.substr(0, 86), reasons::SIGNATURE_NOT_BASE64},
        {bytes, short_sig, reasons::SIGNATURE_LENGTH},
        {bytes, other.sign(bytes), reasons::SIGNATURE_FAILED},
        {bytes, flipped, reasons::SIGNATURE_FAILED},
        // The bytes as served: a re-serialised document does not verify.
        {R"({"a":1})", file, reasons::SIGNATURE_FAILED},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        // The signature text is the label, so a failing row names its input.
        expect_rejected(verify_detached_signature(key.public_key(), c.bytes, c.signature), capture.sink(), c.reason,
                        c.signature);
    }
}

TEST(FirmwareCatalog, OfficialUrlsAreTheExactOriginAndPath) {
    // path is the exact expected path for version 1.2.3 and manifest.json, and url is the full
    // official URL for the same pair.
    const std::string path = testing::release_path("1.2.3", "manifest.json");
    const std::string url = release_url(TEST_HOST, "1.2.3", "manifest.json");
    // The accepted variants show that URLs are normalised before comparison: an explicit default
    // port 443, an upper-case scheme and host, the dot segments "x/.." and "%2e" resolved away,
    // and surrounding whitespace trimmed.
    for (const std::string& ok : std::vector<std::string>{url, "https://firmware.test.invalid:443" + path, "HTTPS://FIRMWARE.test.invalid" + path,
                                  "https://firmware.test.invalid/firmware/vellumkey-v2/releases/x/../v1.2.3/manifest.json",
                                  "https://firmware.test.invalid/firmware/vellumkey-v2/releases/v1.2.3/%2e/manifest.json",
                                  " " + url + "\n"})
        EXPECT_TRUE(validate_official_url_for_catalog(CONFIG, ok, path)) << ok;

    struct Case {
        std::string url;
        std::string_view reason;
    };
    // Unparsable text, including a non-ASCII host, gives URL_UNPARSABLE. Anything beyond the exact
    // origin and plain path is outside the origin: a query or fragment (even empty), another port,
    // userinfo, plain http, another or longer host, an encoded dot in the file name, an empty
    // segment. A clean official URL with the wrong path, such as another version or a trailing
    // slash, is a path mismatch.
    const Case cases[] = {
        {"not a url", reasons::URL_UNPARSABLE},
        {"https://firmw\xc3\xa4re.test.invalid" + path, reasons::URL_UNPARSABLE},
        {url + "?x=1", reasons::URL_OUTSIDE_ORIGIN},
        {url + "?", reasons::URL_OUTSIDE_ORIGIN},
        {url + "#top", reasons::URL_OUTSIDE_ORIGIN},
        {"https://firmware.test.invalid:8443" + path, reasons::URL_OUTSIDE_ORIGIN},
        {"https://user@firmware.test.invalid" + path, reasons::URL_OUTSIDE_ORIGIN},
        {"https://:pw@firmware.test.invalid" + path, reasons::URL_OUTSIDE_ORIGIN},
        {"http://firmware.test.invalid" + path, reasons::URL_OUTSIDE_ORIGIN},
        {"https://other.test.invalid" + path, reasons::URL_OUTSIDE_ORIGIN},
        {"https://firmware.test.invalid.evil" + path, reasons::URL_OUTSIDE_ORIGIN},
        {"https://firmware.test.invalid/firmware/vellumkey-v2/releases/v1.2.3/manifest%2Ejson", reasons::URL_OUTSIDE_ORIGIN},
        {"https://firmware.test.invalid/firmware/vellumkey-v2//releases/v1.2.3/manifest.json", reasons::URL_OUTSIDE_ORIGIN},
        {release_url(TEST_HOST, "1.2.4", "manifest.json"), reasons::URL_PATH_MISMATCH},
        {url + "/", reasons::URL_PATH_MISMATCH},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        expect_rejected(validate_official_url_for_catalog(CONFIG, c.url, path), capture.sink(), c.reason, c.url);
    }
    // The release rule builds the exact path from the version text itself.
    EXPECT_TRUE(validate_release_url(CONFIG, url, "1.2.3", "manifest.json"));
    log::ScopedCapture capture;
    // The version text is validated before any URL comparison, so "01.2.3" fails as not strict
    // even though the URL itself is fine.
    expect_rejected(validate_release_url(CONFIG, url, "01.2.3", "manifest.json"), capture.sink(),
                    reasons::VERSION_NOT_STRICT, "01.2.3");
}

// Parses the helper's manifest for version 1.2.3, release sequence 7 and the image bytes "image".
// A parse failure is recorded as a test failure, and a default manifest is returned so the caller
// keeps running.
FirmwareReleaseManifest good_manifest() {
    auto m = json::parse<FirmwareReleaseManifest>(testing::manifest_text(TEST_HOST, "1.2.3", 7, "image").text());
    EXPECT_TRUE(m);
    return m.value_or(FirmwareReleaseManifest{});
}

TEST(FirmwareCatalog, ManifestAcceptance) {
    EXPECT_TRUE(validate_manifest(CONFIG, good_manifest()));
    // MAX_IMAGE_SIZE itself is accepted, and the "size over" row refuses one byte more, so the
    // bound is inclusive.
    auto largest = good_manifest();
    largest.image_size = MAX_IMAGE_SIZE;
    EXPECT_TRUE(validate_manifest(CONFIG, largest));

    struct Case {
        const char* label;
        void (*change)(FirmwareReleaseManifest&);
        std::string_view reason;
    };
    // The identity checks (schema, board, channel, zero sequence, zero or oversized image) share
    // MANIFEST_IDENTITY, while versions, a timestamp without a UTC offset, the image URL and an
    // uppercase digest each have their own reason. The image URL must be the exact file for the
    // manifest's own version: "image.bin" under 1.2.3 and a 1.2.4 file under 1.2.4 both mismatch.
    const Case cases[] = {
        {"schema 2", [](FirmwareReleaseManifest& m) { m.schema_version = 2; }, reasons::MANIFEST_IDENTITY},
        {"board", [](FirmwareReleaseManifest& m) { m.board = "vellumkey-v1"; }, reasons::MANIFEST_IDENTITY},
        {"channel", [](FirmwareReleaseManifest& m) { m.channel = "beta"; }, reasons::MANIFEST_IDENTITY},
        {"seq 0", [](FirmwareReleaseManifest& m) { m.release_seq = 0; }, reasons::MANIFEST_IDENTITY},
        {"size 0", [](FirmwareReleaseManifest& m) { m.image_size = 0; }, reasons::MANIFEST_IDENTITY},
        {"size over", [](FirmwareReleaseManifest& m) { m.image_size = MAX_IMAGE_SIZE + 1; }, reasons::MANIFEST_IDENTITY},
        {"version", [](FirmwareReleaseManifest& m) { m.version = "1.2"; }, reasons::VERSION_NOT_STRICT},
        {"minimum", [](FirmwareReleaseManifest& m) { m.minimum_app_version = "1.x.0"; }, reasons::VERSION_NOT_STRICT},
        {"published", [](FirmwareReleaseManifest& m) { m.published_at = "2026-03-07T14:05:09"; }, reasons::PUBLISHED_AT},
        {"image url", [](FirmwareReleaseManifest& m) { m.image_url = release_url(TEST_HOST, "1.2.3", "image.bin"); },
         reasons::URL_PATH_MISMATCH},
        {"image url of another version",
         [](FirmwareReleaseManifest& m) { m.image_url = release_url(TEST_HOST, "1.2.4", "vellumkey-v2-1.2.4.bin"); },
         reasons::URL_PATH_MISMATCH},
        {"digest", [](FirmwareReleaseManifest& m) { m.image_sha256 = std::string(64, 'F'); }, reasons::SHA256_NOT_CANONICAL},
    };
    for (const Case& c : cases) {
        // A fresh manifest per row, so each row tests exactly one changed field.
        auto m = good_manifest();
        c.change(m);
        log::ScopedCapture capture;
        expect_rejected(validate_manifest(CONFIG, m), capture.sink(), c.reason, c.label);
    }
}

TEST(FirmwareCatalog, PointerAcceptanceAndAgreement) {
    const std::string manifest = testing::manifest_text(TEST_HOST, "1.2.3", 7, "image").text();
    const auto read = [](const JsonText& t) {
        auto p = json::parse<FirmwareLatestPointer>(t.text());
        EXPECT_TRUE(p) << t.text();
        return p.value_or(FirmwareLatestPointer{});
    };
    // The pointer is built from the exact manifest text, so accept_pointer returns the manifest
    // digest that the pointer names. This test shows it equals SHA-256 of those bytes.
    const JsonText good = testing::pointer_text(TEST_HOST, "1.2.3", 7, manifest);
    auto digest = accept_pointer(CONFIG, read(good));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, crypto::sha256(manifest));

    struct Case {
        const char* key;
        std::string value;
        std::string_view reason;
    };
    // Each row replaces one member's raw JSON value text, so string values go through json_string.
    // manifest_signature_url pointing at manifest.json is a path mismatch, because that member
    // must name its own file.
    const Case cases[] = {
        {"schema_version", "2", reasons::POINTER_IDENTITY},
        {"board", json_string("other"), reasons::POINTER_IDENTITY},
        {"channel", json_string("beta"), reasons::POINTER_IDENTITY},
        {"release_seq", "0", reasons::POINTER_IDENTITY},
        {"version", json_string("1.2.3.0"), reasons::VERSION_NOT_STRICT},
        {"manifest_url", json_string(release_url(TEST_HOST, "1.2.2", "manifest.json")), reasons::URL_PATH_MISMATCH},
        {"manifest_signature_url", json_string(release_url(TEST_HOST, "1.2.3", "manifest.json")), reasons::URL_PATH_MISMATCH},
        {"manifest_sha256", json_string("abc"), reasons::SHA256_NOT_CANONICAL},
    };
    for (const Case& c : cases) {
        // Each row starts again from the good pointer text.
        JsonText t = good;
        t.set(c.key, c.value);
        const FirmwareLatestPointer pointer = read(t);
        log::ScopedCapture capture;
        expect_rejected(accept_pointer(CONFIG, pointer), capture.sink(), c.reason, c.key);
    }

    const FirmwareLatestPointer pointer = read(good);
    // ensure_agreement accepts the matching pair, and a different version or release_seq in the
    // manifest gives DISAGREE. The label is m.version, so the second row is labelled "1.2.3".
    EXPECT_TRUE(ensure_agreement(pointer, good_manifest()));
    // The unary + turns each captureless lambda into a plain function pointer, giving the
    // initializer list a single element type.
    for (auto change : {+[](FirmwareReleaseManifest& m) { m.version = "1.2.4"; },
                        +[](FirmwareReleaseManifest& m) { m.release_seq = 8; }}) {
        auto m = good_manifest();
        change(m);
        log::ScopedCapture capture;
        expect_rejected(ensure_agreement(pointer, m), capture.sink(), reasons::DISAGREE, m.version);
    }
}

TEST(FirmwareCatalog, DocumentsReadWithExactKeys) {
    const std::string manifest = testing::manifest_text(TEST_HOST, "1.2.3", 7, "image").text();
    const JsonText pointer = testing::pointer_text(TEST_HOST, "1.2.3", 7, manifest);
    // Key order and spacing are free.
    JsonText reordered = pointer;
    std::reverse(reordered.members.begin(), reordered.members.end());
    reordered.separator = "\n  ";
    EXPECT_TRUE(json::parse<FirmwareLatestPointer>(reordered.text()));

    const auto refused = [](const JsonText& t) { return !json::parse<FirmwareLatestPointer>(t.text()); };
    // Parsing is exact. An unknown key, a repeated key, a missing key, a non-integer number, a
    // release_seq past 32 bits, a schema_version of 256, a null for a required string and a
    // non-object document are all refused.
    EXPECT_TRUE(refused(JsonText(pointer).add("extra", "1")));
    EXPECT_TRUE(refused(JsonText(pointer).add("version", json_string("1.2.3"))));  // a repeat, even of the same value
    EXPECT_TRUE(refused(JsonText(pointer).remove("manifest_sha256")));
    EXPECT_TRUE(refused(JsonText(pointer).set("release_seq", "7.0")));
    EXPECT_TRUE(refused(JsonText(pointer).set("release_seq", "4294967296")));
    EXPECT_TRUE(refused(JsonText(pointer).set("schema_version", "256")));
    EXPECT_TRUE(refused(JsonText(pointer).set("version", "null")));
    EXPECT_FALSE(json::parse<FirmwareLatestPointer>("[1]"));

    const JsonText m = testing::manifest_text(TEST_HOST, "1.2.3", 7, "image");
    // minimum_app_version is the member that may be left out: absent and null both read as an
    // empty optional.
    for (const JsonText& ok : {JsonText(m).remove("minimum_app_version"), JsonText(m).set("minimum_app_version", "null")}) {
        auto read = json::parse<FirmwareReleaseManifest>(ok.text());
        ASSERT_TRUE(read) << ok.text();
        EXPECT_FALSE(read->minimum_app_version);
        // The candidate then writes the minimum as null, keys in their order.
        EXPECT_EQ(json::write(FirmwareReleaseCandidate::from_manifest(*read)),
                  R"({"version":"1.2.3","release_seq":7,"published_at":"2026-03-07T14:05:09+08:00","image_size":5,)"
                  R"("image_sha256":")" + crypto::hex_lower(crypto::sha256("image")) +
                      R"(","minimum_app_version":null,"release_notes_zh":"修复了问题","release_notes_en":"Fixes"})");
    }
    // The manifest is parsed just as strictly: an extra key, a negative image size and a number
    // where a version string belongs are refused.
    EXPECT_FALSE(json::parse<FirmwareReleaseManifest>(JsonText(m).add("extra", "true").text()));
    EXPECT_FALSE(json::parse<FirmwareReleaseManifest>(JsonText(m).set("image_size", "-1").text()));
    EXPECT_FALSE(json::parse<FirmwareReleaseManifest>(JsonText(m).set("minimum_app_version", "1").text()));
}

TEST(FirmwareCatalog, MinimumAppVersionComparesNumbers) {
    // With no minimum, every app version passes, even text that is not a version.
    EXPECT_TRUE(ensure_app_version("0.0.1", std::nullopt));
    EXPECT_TRUE(ensure_app_version("garbage", std::nullopt));
    EXPECT_TRUE(ensure_app_version("1.4.0", "1.4.0"));
    // The minimum is compared as numbers: 1.10.0 meets 1.9.9.
    EXPECT_TRUE(ensure_app_version("1.10.0", "1.9.9"));

    auto old = ensure_app_version("1.4.0", "1.10.0");
    ASSERT_FALSE(old);
    // Too old gives app_too_old with a message that includes the required version text.
    EXPECT_EQ(old.error(), FirmwareUpdateCommandError::make(C::app_too_old, "此固件需要 Vellumkey 1.10.0 或更高版本，请先更新 App。"));

    log::ScopedCapture capture;
    // A non-strict app version ("1.4") cannot be compared. It gives app_too_old with
    // APP_VERSION_UNKNOWN and logs nothing, while a non-strict minimum is a catalog rejection with
    // one log line.
    auto unknown = ensure_app_version("1.4", "1.0.0");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), FirmwareUpdateCommandError::make(C::app_too_old, messages::APP_VERSION_UNKNOWN));
    EXPECT_TRUE(capture.sink().lines().empty());

    log::ScopedCapture bad_minimum;
    expect_rejected(ensure_app_version("1.4.0", "1.04.0"), bad_minimum.sink(), reasons::VERSION_NOT_STRICT, "1.04.0");
}

}  // namespace catalog_cases
}  // namespace
}  // namespace vk::firmware_update
