/*
 * Tests the bootstrap catalog checks, and then the download of a verified bootstrap bundle. The
 * first tests read a test release's manifest and latest pointer as strict JSON records. They
 * change one field at a time and expect the validators to answer catalog_invalid with a fixed
 * message, and to log a specific reason. The fixture tests publish a release on a firmware server
 * peer and run fetch_verified_bootstrap_bundle on a one-thread runtime. They use a shared recovery
 * control whose current operation comes from begin(), then check the bundle bytes, the pointer
 * paths requested and the snapshot the download leaves behind.
 */
#include "firmware_recovery/bootstrap.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_recovery/test_bootstrap.hpp"
#include "firmware_recovery/texts.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vk::firmware_recovery {
namespace {

using C = FirmwareUpdateErrorCode;
using testing::BootstrapRelease;
using testing::JsonText;
using testing::json_string;
using testing::TEST_HOST;

// Catalog configuration shared by the validation tests, pointing at the test host.
const FirmwareCatalogConfig CONFIG{std::string(TEST_HOST), ""};

// The rejection: catalog_invalid with its fixed message, the reason in the log.
template <class T>
void expect_rejected(const FirmwareResult<T>& result, const log::CaptureSink& sink, std::string_view reason,
                     const std::string& label) {
    // An ASSERT here returns only from this helper, so the caller's loop goes on to its next case;
    // the checks below need a failed result to read error() from.
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error(), FirmwareUpdateCommandError::make(C::catalog_invalid,
                                                               firmware_update::messages::CATALOG_INVALID))
        << label;
    // The sink check is a substring match, so the logged line may carry more text after the
    // reason.
    EXPECT_TRUE(sink.contains("Firmware catalog rejected: " + std::string(reason))) << label;
}

// Manifest and pointer travel together because validate_manifest checks the manifest against the
// pointer that named it.
struct Parsed {
    BootstrapManifest manifest;
    BootstrapLatestPointer pointer;
};

// The pointer is built from the manifest's exact text, so any change made to the manifest JSON is
// carried into the pointer as well; on a parse failure the expectations fail and default records
// are returned so the calling test keeps running.
Parsed parse(const BootstrapRelease& release, const JsonText& manifest) {
    const std::string text = manifest.text();
    auto m = json::parse<BootstrapManifest>(text);
    auto p = json::parse<BootstrapLatestPointer>(release.pointer(text).text());
    // The parser's error text is printed only when parsing failed.
    EXPECT_TRUE(m) << (m ? "" : m.error().text);
    EXPECT_TRUE(p);
    return Parsed{m.value_or(BootstrapManifest{}), p.value_or(BootstrapLatestPointer{})};
}

// Schemas 1 to 3 must each pass both validators and log nothing; an empty capture shows that
// acceptance writes no log line.
TEST(BootstrapCatalog, GoodReleasesOfEachSchemaPass) {
    for (std::uint8_t schema : {1, 2, 3}) {
        BootstrapRelease release;
        release.schema = schema;
        const Parsed parsed = parse(release, release.manifest());
        // The capture opens after parsing, so only lines written by the validators are counted.
        log::ScopedCapture capture;
        EXPECT_TRUE(validate_latest_pointer(CONFIG, parsed.pointer)) << int(schema);
        auto ok = validate_manifest(CONFIG, parsed.manifest, parsed.pointer);
        EXPECT_TRUE(ok) << int(schema) << (ok ? "" : ok.error().message);
        EXPECT_TRUE(capture.sink().lines().empty());
    }
}

// Strict reading: an unknown key, a missing key, a number given as a string, a key that belongs to
// another record and an out-of-range number each fail to parse the pointer.
TEST(BootstrapCatalog, RecordsAreReadStrictly) {
    BootstrapRelease release;
    const std::string manifest = release.manifest().text();
    const JsonText pointer = release.pointer(manifest);
    for (const JsonText& bad : {JsonText(pointer).add("extra", "1"), JsonText(pointer).remove("kind"),
                                JsonText(pointer).set("release_seq", "\"5002\""),
                                JsonText(pointer).add("version", json_string("0.5.2")),
                                JsonText(pointer).set("schema_version", "256")})
        EXPECT_FALSE(json::parse<BootstrapLatestPointer>(bad.text())) << bad.text();
    JsonText m = release.manifest();
    // The manifest is read just as strictly: an extra key, a missing record, a nested flash record
    // without erase_all and trailing text after the one JSON value are all refused.
    EXPECT_FALSE(json::parse<BootstrapManifest>(JsonText(m).add("extra", "1").text()));
    EXPECT_FALSE(json::parse<BootstrapManifest>(JsonText(m).remove("offline_package").text()));
    EXPECT_FALSE(json::parse<BootstrapManifest>(
        JsonText(m).set("flash", R"({"chip":"ESP32-S3","flash_size":"16MB","flash_mode":"dio","flash_freq":"80m"})").text()))
        << "a nested record misses a key";
    EXPECT_FALSE(json::parse<BootstrapManifest>(m.text() + " {}")) << "one JSON value only";
}

TEST(BootstrapCatalog, TrustFloorAndCanonicalTimes) {
    struct Identity {
        const char* version;
        std::uint32_t seq;
        bool ok;
    };
    for (const Identity& k : {Identity{"0.4.9", 6000, false}, Identity{"0.5.0", 4999, false}, Identity{"0.5.0", 5000, true},
                              Identity{"0.10.0", 5000, true}}) {
        log::ScopedCapture capture;
        auto r = validate_recovery_identity(k.version, k.seq);
        EXPECT_EQ(r.has_value(), k.ok) << k.version << " " << k.seq;
        if (!k.ok) {
            // The trust floor answers downgrade_rejected with its own message, not
            // catalog_invalid.
            EXPECT_EQ(r.error(), FirmwareUpdateCommandError::make(C::downgrade_rejected, messages::TRUST_FLOOR));
            EXPECT_TRUE(capture.sink().lines().empty()) << "the trust floor is no catalog rejection";
        }
    }
    // Only UTC times ending in an uppercase Z pass, with either no fraction or exactly three
    // fraction digits.
    for (const char* good : {"2026-03-07T06:05:09Z", "2026-03-07T06:05:09.031Z"})
        EXPECT_TRUE(validate_published_at(good)) << good;
    // Refused: an explicit offset, two or six fraction digits, an impossible calendar date, and a
    // lowercase t or z.
    for (const char* bad : {"2026-03-07T06:05:09+00:00", "2026-03-07T06:05:09.03Z", "2026-03-07T06:05:09.031000Z",
                            "2026-02-30T06:05:09Z", "2026-03-07t06:05:09Z", "2026-03-07T06:05:09z"}) {
        log::ScopedCapture capture;
        expect_rejected(validate_published_at(bad), capture.sink(), reasons::PUBLISHED_AT, bad);
    }
}

// Each case builds a release of its schema, edits the release and/or its manifest JSON, parses the
// result again (so the pointer matches the edited text), and expects one logged reason.
TEST(BootstrapCatalog, ManifestRulesAndTheirReasons) {
    struct Case {
        std::string label;
        std::uint8_t schema;
        std::function<void(BootstrapRelease&, JsonText&)> change;
        std::string_view reason;
    };
    // Rebuilds the four-segment array with segment i's size replaced and the other segments
    // untouched.
    auto segments_with = [](const BootstrapRelease& r, std::size_t i, std::uint32_t size) {
        std::string out = "[";
        for (std::size_t k = 0; k < 4; ++k) {
            std::string s = r.segment_json(k);
            if (k == i) {
                // Replaces the digits between "size": and the next comma, so size must be followed
                // by another key in the segment JSON.
                const auto at = s.find("\"size\":");
                const auto end = s.find(',', at);
                s = s.substr(0, at) + "\"size\":" + std::to_string(size) + s.substr(end);
            }
            // A comma goes before every element except the first.
            out += (k ? "," : "") + s;
        }
        return out + "]";
    };
    const std::vector<Case> cases{
        {"another version", 1, [](auto&, JsonText& m) { m.set("version", json_string("0.5.3")); }, reasons::MANIFEST_IDENTITY},
        {"schema 2 below its floor", 2, [](auto&, JsonText& m) { m.set("minimum_app_version", json_string("0.1.36")); },
         reasons::APP_FLOOR},
        {"schema 3 below its floor", 3, [](auto&, JsonText& m) { m.set("minimum_app_version", json_string("0.1.37")); },
         reasons::APP_FLOOR},
        {"another flash mode", 1,
         [](auto&, JsonText& m) {
             // The same flash record as a valid one except for its mode, so only the flash
             // contract can fail.
             m.set("flash", R"({"chip":"ESP32-S3","flash_size":"16MB","flash_mode":"qio","flash_freq":"80m","erase_all":false})");
         },
         reasons::FLASH_CONTRACT},
        {"partition table 0xBFF", 1, [&](auto& r, JsonText& m) { m.set("segments", segments_with(r, 1, 0xBFF)); },
         reasons::SEGMENT_SIZE},
        {"bootloader 0x8001", 1, [&](auto& r, JsonText& m) { m.set("segments", segments_with(r, 0, 0x8001)); },
         reasons::SEGMENT_SIZE},
        {"segments swapped", 1,
         [](auto& r, JsonText& m) {
             // All four segments are present but the first two are swapped, so the check must tie
             // each segment to its position.
             m.set("segments", "[" + r.segment_json(1) + "," + r.segment_json(0) + "," + r.segment_json(2) + "," +
                                   r.segment_json(3) + "]");
         },
         reasons::SEGMENT_IDENTITY},
        {"three segments", 1,
         [](auto& r, JsonText& m) {
             m.set("segments", "[" + r.segment_json(0) + "," + r.segment_json(1) + "," + r.segment_json(2) + "]");
         },
         reasons::SEGMENT_COUNT},
        {"schema 2 without erase_all", 2,
         [](auto&, JsonText& m) {
             m.set("flash", R"({"chip":"ESP32-S3","flash_size":"16MB","flash_mode":"dio","flash_freq":"80m","erase_all":false})");
         },
         reasons::REPLACE_ALL},
        {"schema 2 with a legacy image", 2,
         [](auto& r, JsonText& m) {
             // legacy_json is produced while the release claims schema 1; the schema is set back
             // to 2 before parse builds the pointer from this release.
             r.schema = 1;
             m.set("accepted_legacy_images", r.legacy_json());
             r.schema = 2;
         },
         reasons::REPLACE_ALL},
        {"schema 3 without content_tail", 3,
         [](auto& r, JsonText& m) {
             // preserve_json is produced under schema 1 and then set back to 3, so the schema 3
             // manifest carries schema 1's preserve ranges.
             r.schema = 1;
             m.set("preserve_ranges", r.preserve_json());
             r.schema = 3;
         },
         reasons::PRESERVE_CONTRACT},
        {"schema 1 ranges reordered", 1,
         [](auto&, JsonText& m) {
             // The same four ranges, listed in a different order than the release's own, are
             // rejected: the order itself is part of the contract.
             m.set("preserve_ranges", "[" + BootstrapRelease::range_json("phy_init", 0xF000, 0x1000) + "," +
                                          BootstrapRelease::range_json("nvs", 0x9000, 0x6000) + "," +
                                          BootstrapRelease::range_json("sound_a", 0x310000, 0x90000) + "," +
                                          BootstrapRelease::range_json("sound_b", 0x3A0000, 0x90000) + "]");
         },
         reasons::PRESERVE_CONTRACT},
        {"17 legacy images", 1,
         [](auto& r, JsonText& m) {
             // Seventeen entries, each with its own version and its own bytes, so only their count
             // is over the limit.
             r.legacy.clear();
             for (unsigned i = 0; i < 17; ++i) r.legacy.push_back({"0.4." + std::to_string(i), testing::bytes_of(64, i)});
             m.set("accepted_legacy_images", r.legacy_json());
         },
         reasons::ALLOWLIST_SIZE},
        {"a repeated digest", 1,
         [](auto& r, JsonText& m) {
             // A new version reusing the first entry's bytes, so the digest repeats even though
             // the version does not.
             r.legacy.push_back({"0.4.9", r.legacy[0].bytes});
             m.set("accepted_legacy_images", r.legacy_json());
         },
         reasons::ALLOWLIST_DUPLICATE},
        {"a version ending in -", 1,
         [](auto& r, JsonText& m) {
             // A suffix that is empty after the dash is refused.
             r.legacy[1].version = "0.4.2-";
             m.set("accepted_legacy_images", r.legacy_json());
         },
         reasons::LEGACY_IMAGE},
        {"a suffix starting with .", 1,
         [](auto& r, JsonText& m) {
             // A suffix may not begin with a dot.
             r.legacy[1].version = "0.4.2-.rc";
             m.set("accepted_legacy_images", r.legacy_json());
         },
         reasons::LEGACY_IMAGE},
        {"an empty offline package", 1,
         [](auto& r, JsonText& m) {
             // A well-formed offline package record whose size is zero.
             m.set("offline_package",
                   R"({"url":")" + r.url("vellumkey-v2-bootstrap-0.5.2-offline.zip") + R"(","size":0,"sha256":")" +
                       std::string(64, 'a') + "\"}");
         },
         reasons::OFFLINE_EMPTY},
        {"a segment URL in another case", 1,
         [](auto& r, JsonText& m) {
             // Overwrites 8 characters starting at the first match of the test host in the segment
             // list, so one segment URL no longer has its canonical spelling.
             std::string s = r.segments_json();
             const auto at = s.find(TEST_HOST);
             s.replace(at, 8, "FIRMWARE");
             m.set("segments", s);
         },
         reasons::URL_NOT_CANONICAL},
        {"blank notes", 1, [](auto&, JsonText& m) { m.set("release_notes_en", R"(" \n\t")"); }, reasons::NOTES_EMPTY},
    };
    for (const Case& k : cases) {
        BootstrapRelease release;
        release.schema = k.schema;
        JsonText manifest = release.manifest();
        // The edit runs before parse, so the pointer is built from the edited manifest text.
        k.change(release, manifest);
        const Parsed parsed = parse(release, manifest);
        log::ScopedCapture capture;
        expect_rejected(validate_manifest(CONFIG, parsed.manifest, parsed.pointer), capture.sink(), k.reason, k.label);
    }

    // A legacy image version with a suffix of letters, digits and dots passes.
    BootstrapRelease release;
    // The second legacy version's suffix mixes letters, digits and a dot and must pass; the first
    // is set to the same base version.
    release.legacy[0].version = "0.4.2";
    release.legacy[1].version = "0.4.2-rc1.b2";
    const Parsed parsed = parse(release, release.manifest());
    EXPECT_TRUE(validate_manifest(CONFIG, parsed.manifest, parsed.pointer));
}

// Pointer checks: identity fields, the manifest URL's origin and its schema path, and then the
// path and partition helpers.
TEST(BootstrapCatalog, PointerRules) {
    BootstrapRelease release;
    const std::string manifest = release.manifest().text();
    struct Case {
        std::string label;
        JsonText pointer;
        std::string_view reason;
    };
    const JsonText good = release.pointer(manifest);
    for (const Case& k : std::vector<Case>{
             {"another kind", JsonText(good).set("kind", json_string("vellumkey-ota")), reasons::POINTER_IDENTITY},
             {"schema 4", JsonText(good).set("schema_version", "4"), reasons::POINTER_IDENTITY},
             {"a manifest URL with a query",
              JsonText(good).set("manifest_url", json_string(release.url("manifest.json") + "?x=1")),
              firmware_update::reasons::URL_OUTSIDE_ORIGIN},
             {"the migration tree for schema 1",
              JsonText(good).set("manifest_url", json_string("https://" + std::string(TEST_HOST) +
                                                             release_path_for_schema(3, "0.5.2", "manifest.json"))),
              firmware_update::reasons::URL_PATH_MISMATCH},
         }) {
        auto p = json::parse<BootstrapLatestPointer>(k.pointer.text());
        // Each bad pointer must still parse, so the rejection checked below comes from validation
        // and not from parsing.
        ASSERT_TRUE(p) << k.label;
        log::ScopedCapture capture;
        expect_rejected(validate_latest_pointer(CONFIG, *p), capture.sink(), k.reason, k.label);
    }
    EXPECT_EQ(release_path_for_schema(3, "0.6.0", "manifest.sig"),
              "/firmware/vellumkey-v2/bootstrap/migration/releases/v0.6.0/manifest.sig");
    EXPECT_EQ(release_path_for_schema(2, "0.6.0", "bootloader.bin"),
              "/firmware/vellumkey-v2/bootstrap/releases/v0.6.0/bootloader.bin");
    // Counts and values the partition tables must keep.
    EXPECT_EQ(expected_legacy_partitions().size(), 5u);
    EXPECT_EQ(expected_ota_partitions().back(), (PartitionRecord{"ota_1", 0x740000, 0x300000, 0, 0x00, 0x11}));
}

// ---- the download, against the firmware server peer

class BootstrapFetchTest : public ::testing::Test {
public:
    // A single-thread runtime; each test starts with one current operation.
    void SetUp() override {
        auto rt = async::Runtime::create({.threads = 1});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        op = begin();
    }
    void TearDown() override {
        // The server peer is stopped before the runtime that drives the requests shuts down.
        server.face().stop();
        runtime->shutdown();
    }

    // A current operation, as the recovery's begin makes one.
    std::uint64_t begin() {
        // fetch_add returns the old value, so the id equals the new generation; a download's
        // snapshot updates are visible only while its id matches that generation (see
        // AStaleOperationPublishesNothing).
        const std::uint64_t id = control->io_generation.fetch_add(1) + 1;
        auto guard = control->lock_state();
        guard->snapshot.operation_id = id;
        guard->snapshot.phase = FirmwareRecoveryPhase::downloading;
        return id;
    }

    // block_on returns two layers: a failure of the runtime itself is thrown, and the fetch's own
    // FirmwareResult is returned for the test to check.
    FirmwareResult<VerifiedBootstrapBundle> fetch(bool keep, std::string app_version = "0.2.0") {
        // Every publication, in order.
        auto out = runtime->block_on(
            fetch_verified_bootstrap_bundle(server.config(key), keep, std::move(app_version), control, op));
        if (!out) throw std::runtime_error(out.error().text);
        return std::move(*out);
    }

    firmware_update::testing::ReleaseKey key;
    firmware_update::testing::FirmwareServer server;
    std::unique_ptr<async::Runtime> runtime;
    sync::Shared<FirmwareRecoveryControl> control;
    std::uint64_t op = 0;
};

// Keeping data uses schema 3, which is fetched through the migration pointer; the reinstall
// pointer is requested exactly once in both modes.
TEST_F(BootstrapFetchTest, KeepingDataFetchesTheMigrationPointerElseTheReinstallOne) {
    for (bool keep : {false, true}) {
        BootstrapRelease release;
        release.schema = keep ? 3 : 1;
        release.publish(server, key);
        // The revision before the fetch, so the count of snapshot publications can be checked.
        const auto before = control->snapshot().revision;
        auto bundle = fetch(keep);
        ASSERT_TRUE(bundle) << bundle.error().message;
        EXPECT_EQ(server.face().requests_to(std::string(MIGRATION_POINTER_PATH)).size(), keep ? 1u : 0u);
        EXPECT_EQ(server.face().requests_to(std::string(REINSTALL_POINTER_PATH)).size(), 1u);
        ASSERT_EQ(bundle->segments.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(bundle->segments[i].bytes, testing::to_vector(release.segments[i]));
            EXPECT_EQ(bundle->segments[i].address, SEGMENT_TABLE[i].address);
        }
        EXPECT_EQ(bundle->manifest.schema_version, release.schema);
        const FirmwareRecoverySnapshot s = control->snapshot();
        EXPECT_EQ(s.phase, FirmwareRecoveryPhase::waiting_for_boot);
        EXPECT_EQ(s.target_version, "0.5.2");
        // The four segment sizes added up: 0x300 + 0xC00 + 0x5000 + 0x2000 = 768 + 3072 + 20480 +
        // 8192 = 32512 bytes.
        const std::uint64_t total = 0x300 + 0xC00 + 0x5000 + 0x2000;
        EXPECT_EQ(s.completed_bytes, total);
        EXPECT_EQ(s.total_bytes, total);
        EXPECT_EQ(s.message, messages::READY);
        // Pointer, manifest, four segments, done.
        EXPECT_EQ(s.revision - before, 7u);
    }
}

// Each failure must leave the phase it was in: pointer problems stop in downloading, while
// manifest and segment problems stop in verifying.
TEST_F(BootstrapFetchTest, RejectedDownloadsLeaveTheSnapshotWhereTheyStopped) {
    struct Case {
        std::string label;
        bool keep;
        std::function<void(BootstrapRelease&)> publish;
        std::string_view reason;
        FirmwareRecoveryPhase phase;
    };
    const std::vector<Case> cases{
        {"a schema 1 pointer at the migration location", true,
         [&](BootstrapRelease& r) { r.publish(server, key, {}, {}, true); }, reasons::CHANNEL_SCHEMA,
         FirmwareRecoveryPhase::downloading},
        {"a schema 3 pointer at the reinstall location", false,
         [&](BootstrapRelease& r) {
             r.schema = 3;
             r.publish(server, key, {}, {}, false);
         },
         reasons::CHANNEL_SCHEMA, FirmwareRecoveryPhase::downloading},
        {"a pointer with an extra key", false,
         [&](BootstrapRelease& r) {
             const std::string m = r.manifest().text();
             r.publish(server, key, m, r.pointer(m).add("note", "1").text());
         },
         reasons::POINTER_SCHEMA, FirmwareRecoveryPhase::downloading},
        {"a manifest that is not the signed pointer's", false,
         [&](BootstrapRelease& r) {
             const std::string m = r.manifest().text();
             // The pointer is signed over the manifest plus a trailing space, so its digest
             // differs from the manifest that is actually served.
             r.publish(server, key, m, r.pointer(m + " ").text());
         },
         reasons::MANIFEST_DIGEST, FirmwareRecoveryPhase::verifying},
        {"a segment one byte short", false,
         [&](BootstrapRelease& r) {
             const std::string m = r.manifest().text();
             r.publish(server, key, m);
             // The partition-table segment is served again without its first byte, so it is one
             // byte short of the manifest's size.
             server.face().serve(r.path("vellumkey-v2-0.5.2-bootstrap.bin"),
                                 peers::platform_server::FirmwareAnswer::ok(r.segments[2].substr(1)));
         },
         reasons::SEGMENT_BODY, FirmwareRecoveryPhase::verifying},
        {"a segment with another digest", false,
         [&](BootstrapRelease& r) {
             r.publish(server, key);
             std::string other = r.segments[3];
             // Flipping one bit keeps the length and changes the digest, so only the digest check
             // can catch it.
             other[0] ^= 1;
             server.face().serve(r.path("ota_data_initial.bin"), peers::platform_server::FirmwareAnswer::ok(other));
         },
         reasons::SEGMENT_BODY, FirmwareRecoveryPhase::verifying},
    };
    for (const Case& k : cases) {
        // Every case gets its own current operation, so one case's failure cannot carry over to
        // the next.
        op = begin();
        BootstrapRelease release;
        k.publish(release);
        log::ScopedCapture capture;
        auto bundle = fetch(k.keep);
        expect_rejected(bundle, capture.sink(), k.reason, k.label);
        EXPECT_EQ(control->snapshot().phase, k.phase) << k.label;
    }

    // A manifest whose digest differs is refused before its signature is looked at.
    op = begin();
    BootstrapRelease release;
    const std::string m = release.manifest().text();
    release.publish(server, key, m, release.pointer(m + " ").text());
    // An unreadable signature is served as well; a digest rejection proves that the digest is
    // compared before the signature is decoded.
    server.face().serve(release.path("manifest.sig"), peers::platform_server::FirmwareAnswer::ok("not base64\n"));
    log::ScopedCapture capture;
    expect_rejected(fetch(false), capture.sink(), reasons::MANIFEST_DIGEST, "digest before signature");
}

TEST_F(BootstrapFetchTest, AnOldApplicationAndABadSignatureEndTheDownload) {
    BootstrapRelease release;
    release.publish(server, key);
    // An application below the manifest's floor stops the download with app_too_old; only the code
    // is checked.
    auto old = fetch(false, "0.1.39");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().code, C::app_too_old);

    firmware_update::testing::ReleaseKey other;
    // The same release signed with a different key replaces the earlier publication on the server.
    release.publish(server, other);
    log::ScopedCapture capture;
    expect_rejected(fetch(false), capture.sink(), firmware_update::reasons::SIGNATURE_FAILED, "another key");
}

TEST_F(BootstrapFetchTest, AStaleOperationPublishesNothing) {
    BootstrapRelease release;
    release.publish(server, key);
    // A disconnect raised the generation: the download goes on, unseen.
    control->io_generation.fetch_add(1);
    const FirmwareRecoverySnapshot before = control->snapshot();
    auto bundle = fetch(false);
    EXPECT_TRUE(bundle);
    EXPECT_EQ(control->snapshot(), before);
}

}  // namespace
}  // namespace vk::firmware_recovery
