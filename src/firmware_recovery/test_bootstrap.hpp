/*
 * Builds recovery test material from deterministic bytes, so digests computed here agree with what
 * the code under test hashes. BootstrapRelease turns its fields into manifest and pointer JSON.
 * publish then registers those texts, signatures from the given key and the segment bytes at paths
 * derived from schema and version, so a test edits fields or texts first and publishes last. The
 * free functions produce raw flash: a partition table padded to 0xC00 bytes and an application
 * image with header and descriptor fields at fixed offsets.
 */
#pragma once
// For the tests: bootstrap releases built and signed with a test key and
// served by the firmware server peer, and the flash contents of a keyboard
// (partition tables, official and other application images, kept ranges).

#include "firmware_recovery/bootstrap.hpp"
#include "firmware_update/test_catalog.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vk::firmware_recovery::testing {

using firmware_update::testing::json_string;
using firmware_update::testing::JsonText;
using firmware_update::testing::ReleaseKey;
using firmware_update::testing::TEST_HOST;

[[nodiscard]] inline std::string bytes_of(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The byte at i is (i*131 + seed*17 + i/512) mod 256, so for seed 1 the first bytes are 17 and
    // 148. The i>>9 term shifts the 256-byte cycle every 512 bytes, and the seed keeps contents of
    // equal size apart.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return out;
}

[[nodiscard]] inline std::string hex_sha256(std::string_view bytes) {
    return crypto::hex_lower(crypto::sha256(crypto::BytesView(bytes)));
}

[[nodiscard]] inline std::vector<std::uint8_t> to_vector(std::string_view s) { return {s.begin(), s.end()}; }

struct LegacyImage {
    std::string version;
    std::string bytes;
};

// One bootstrap release: its files and the texts of its pointer and manifest,
// which a test may change before publishing.
struct BootstrapRelease {
    // The schema picks the paths and the preserve ranges. It also decides whether legacy images
    // are listed (not for 2), erase_all (true only for 2) and the default pointer location
    // (migration for 3).
    std::uint8_t schema = 1;
    std::string version = "0.5.2";
    std::uint32_t seq = 5002;
    // One entry per SEGMENT_TABLE row, in table order; segment_json pairs index i with row i and
    // states the real size and digest of these bytes.
    std::array<std::string, 4> segments{bytes_of(0x300, 1), bytes_of(0xC00, 2), bytes_of(0x5000, 3), bytes_of(0x2000, 4)};
    // legacy_json lists each of these at address 65536, and KeyboardFixture flashes the second one
    // at 0x10000, so its keyboard runs an allowed image.
    std::vector<LegacyImage> legacy{{"0.4.1", bytes_of(0x3000, 7)}, {"0.4.2-factory.1", bytes_of(0x2000, 8)}};
    std::string minimum_app_version = "0.1.40";

    [[nodiscard]] std::string url(std::string_view file) const {
        return "https://" + std::string(TEST_HOST) + release_path_for_schema(schema, version, file);
    }
    [[nodiscard]] std::string path(std::string_view file) const { return release_path_for_schema(schema, version, file); }

    [[nodiscard]] static std::string range_json(std::string_view name, std::uint32_t address, std::uint32_t size) {
        return fmt::format(R"({{"name":"{}","address":{},"size":{}}})", name, address, size);
    }
    [[nodiscard]] std::string segment_json(std::size_t i) const {
        const SegmentRow& row = SEGMENT_TABLE[i];
        return fmt::format(R"({{"name":"{}","address":{},"size":{},"sha256":"{}","url":"{}"}})", row.name, row.address,
                           segments[i].size(), hex_sha256(segments[i]), url(segment_file_name(i, version)));
    }
    [[nodiscard]] std::string segments_json() const {
        std::string out = "[";
        for (std::size_t i = 0; i < 4; ++i) out += (i ? "," : "") + segment_json(i);
        return out + "]";
    }
    [[nodiscard]] std::string preserve_json() const {
        std::string out = "[";
        bool first = true;
        for (const PreserveRange& r : preserve_ranges_for_schema(schema)) {
            out += (first ? "" : ",") + range_json(r.name, r.address, r.size);
            first = false;
        }
        return out + "]";
    }
    [[nodiscard]] std::string legacy_json() const {
        // Schema 2 accepts no legacy image; other schemas list every entry of legacy, each at
        // address 65536 with its real size and digest.
        if (schema == 2) return "[]";
        std::string out = "[";
        for (std::size_t i = 0; i < legacy.size(); ++i)
            out += fmt::format(R"({}{{"version":"{}","address":65536,"size":{},"sha256":"{}"}})", i ? "," : "",
                               legacy[i].version, legacy[i].bytes.size(), hex_sha256(legacy[i].bytes));
        return out + "]";
    }

    [[nodiscard]] JsonText manifest() const {
        // publish serves no offline package; its size and the digest of the text "offline" are
        // fixed values, not taken from any served file.
        const std::string offline = fmt::format("vellumkey-v2-bootstrap-{}-offline.zip", version);
        return JsonText{{{"schema_version", std::to_string(schema)},
                         {"kind", json_string(BOOTSTRAP_KIND)},
                         {"board", json_string("vellumkey-v2")},
                         {"channel", json_string("bootstrap")},
                         {"version", json_string(version)},
                         {"release_seq", std::to_string(seq)},
                         {"published_at", json_string("2026-03-07T06:05:09.031Z")},
                         {"minimum_app_version", json_string(minimum_app_version)},
                         {"flash", fmt::format(R"({{"chip":"ESP32-S3","flash_size":"16MB","flash_mode":"dio",)"
                                               R"("flash_freq":"80m","erase_all":{}}})",
                                               schema == 2 ? "true" : "false")},
                         {"segments", segments_json()},
                         {"preserve_ranges", preserve_json()},
                         {"accepted_legacy_images", legacy_json()},
                         {"offline_package", fmt::format(R"({{"url":"{}","size":123456,"sha256":"{}"}})", url(offline),
                                                         hex_sha256("offline"))},
                         {"release_notes_zh", json_string("官方恢复")},
                         {"release_notes_en", json_string("Official recovery")}},
                        ""};
    }

    // The pointer records the SHA-256 of manifest_bytes, so it must be built from the exact
    // manifest text that is served, as publish does.
    [[nodiscard]] JsonText pointer(std::string_view manifest_bytes) const {
        return JsonText{{{"schema_version", std::to_string(schema)},
                         {"kind", json_string(BOOTSTRAP_KIND)},
                         {"board", json_string("vellumkey-v2")},
                         {"channel", json_string("bootstrap")},
                         {"version", json_string(version)},
                         {"release_seq", std::to_string(seq)},
                         {"manifest_url", json_string(url("manifest.json"))},
                         {"manifest_sha256", json_string(hex_sha256(manifest_bytes))},
                         {"manifest_signature_url", json_string(url("manifest.sig"))}},
                        ""};
    }

    // Serves the pointer (at the location of its schema unless `location`
    // says otherwise), the manifest, their signatures and the segments.
    void publish(firmware_update::testing::FirmwareServer& server, const ReleaseKey& key, std::string manifest_text = {},
                 std::string pointer_text = {}, std::optional<bool> migration_location = std::nullopt) const {
        using peers::platform_server::FirmwareAnswer;
        // Empty texts are replaced by the defaults, and the pointer is built from the final
        // manifest text. A test that supplies only a changed manifest therefore still gets a
        // matching digest, while one that supplies both texts can make them disagree.
        if (manifest_text.empty()) manifest_text = manifest().text();
        if (pointer_text.empty()) pointer_text = pointer(manifest_text).text();
        // Without an explicit location, schema 3 goes to the migration paths and every other
        // schema to the reinstall paths; passing a value lets a test serve a release under the
        // other channel.
        const bool migration = migration_location.value_or(schema == 3);
        server.face().serve(std::string(migration ? MIGRATION_POINTER_PATH : REINSTALL_POINTER_PATH),
                            FirmwareAnswer::ok(pointer_text));
        server.face().serve(std::string(migration ? MIGRATION_SIGNATURE_PATH : REINSTALL_SIGNATURE_PATH),
                            FirmwareAnswer::ok(key.sign(pointer_text)));
        server.face().serve(path("manifest.json"), FirmwareAnswer::ok(manifest_text));
        server.face().serve(path("manifest.sig"), FirmwareAnswer::ok(key.sign(manifest_text)));
        for (std::size_t i = 0; i < 4; ++i)
            server.face().serve(path(segment_file_name(i, version)), FirmwareAnswer::ok(segments[i]));
    }
};

// ---- the keyboard's flash

[[nodiscard]] inline std::vector<std::uint8_t> partition_table(const std::vector<PartitionRecord>& records,
                                                               bool end_marker = true) {
    std::vector<std::uint8_t> out;
    auto put32 = [&](std::uint32_t v) {
        // Little-endian: 0x9000 becomes 00 90 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // Each record takes 32 bytes: two magic bytes, type, subtype, offset, size, a 16-byte label
    // and flags. For example, two records give 64 bytes, the end row adds 32, and padding brings
    // the total to 0xC00.
    for (const PartitionRecord& r : records) {
        out.push_back(0xAA);
        out.push_back(0x50);
        out.push_back(r.type);
        out.push_back(r.subtype);
        put32(r.offset);
        put32(r.size);
        std::array<std::uint8_t, 16> label{};
        // Labels longer than 16 bytes are cut, and shorter ones are followed by zero bytes.
        std::copy_n(r.label.begin(), std::min<std::size_t>(16, r.label.size()), label.begin());
        out.insert(out.end(), label.begin(), label.end());
        put32(r.flags);
    }
    // The end row is 0xEB 0xEB plus 30 bytes of 0xFF, as long as a record; end_marker false builds
    // a table with no terminating row.
    if (end_marker) {
        out.push_back(0xEB);
        out.push_back(0xEB);
        out.resize(out.size() + 30, 0xFF);
    }
    out.resize(0xC00, 0xFF);
    return out;
}

// An ESP32-S3 application image with its descriptor (`size` bytes).
[[nodiscard]] inline std::string app_image(std::string_view version, std::string_view project, std::size_t size = 0x3000,
                                           std::uint16_t chip = 9) {
    // Starts from bytes_of with seed 11, so two images of equal size differ only in the fields
    // written below.
    std::string out = bytes_of(size, 11);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
    };
    out[0] = static_cast<char>(0xE9);
    out[1] = 3;
    out[12] = static_cast<char>(chip & 0xFF);
    out[13] = static_cast<char>(chip >> 8);
    // Offset 28 receives 0x400 and offset 32 the word 0xABCD5432; after them come the 32-byte
    // version field at 48 and the project name at 80.
    put32(28, 0x400);
    put32(32, 0xABCD5432);
    auto field = [&](std::size_t at, std::string_view text) {
        // The 32 bytes are zeroed before the text is copied in, so a text shorter than 32 bytes is
        // followed by NUL bytes.
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 32, '\0');
        std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    };
    field(48, version);
    field(80, project);
    return out;
}

}  // namespace vk::firmware_recovery::testing
