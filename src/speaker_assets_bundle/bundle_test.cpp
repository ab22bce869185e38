/*
 * Checks the speaker sound formats against reference vectors and by round trip. Units from
 * encode_device_sound are compared byte for byte with named vectors from the keyboard test
 * support, and are also decoded by a local decoder to measure what a sine loses. Bundles from
 * build_boot_bundle and build_device_sound_bundle are compared with manifest, payload and digest
 * vectors, then driven against each limit the tests name. The plan's encode_wire is shown to
 * recheck its fields on each call, and the saw and unit helpers supply the deterministic inputs
 * every test shares.
 */
#include "speaker_assets_bundle/bundle.hpp"

#include "base/crypto/crypto.hpp"
#include "tests/peers/keyboard/speaker_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vk::speaker_assets_bundle {
namespace {

using peers::keyboard::speaker_vector;
using peers::keyboard::speaker_vector_bytes;
using Error = DeviceSoundBundleError;

// The same integer saw the reference script uses.
std::vector<std::int16_t> saw(std::size_t count, int shift = 0) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Values run from -15000 to 15001 and step by 997 modulo 30001; for example i = 0 gives
        // -15000 and i = 1 gives -14003. The shift moves the sequence, so units built with
        // different shifts carry different bytes.
        out[i] = static_cast<std::int16_t>(static_cast<int>((i * 997 + static_cast<std::size_t>(shift)) % 30001) - 15000);
    }
    return out;
}

// Calls value() directly, so it is only used with sample counts the encoder accepts.
DeviceSoundResource unit(const std::vector<std::int16_t>& samples) { return encode_device_sound(samples).value(); }

// A decoder of our own, written from the frame layout: the encoder's output must
// come back close to what went in.
std::vector<std::int16_t> decode(const Bytes& unit) {
    static constexpr int STEPS[89] = {
        7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
        31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
        130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
        544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
        2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
        9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static constexpr int MOVES[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    std::vector<std::int16_t> out;
    // Frames start after the 20-byte unit header and run to the end of the buffer, with nothing
    // between them.
    std::size_t at = 20;
    while (at < unit.size()) {
        // A frame header is 6 bytes: a little-endian sample count, a signed little-endian first
        // sample that seeds the predictor, and the starting step index; the sixth byte is skipped.
        // The first sample is output as it stands, without a code.
        const int n = unit[at] | (unit[at + 1] << 8);
        int predictor = static_cast<std::int16_t>(unit[at + 2] | (unit[at + 3] << 8));
        int index = unit[at + 4];
        out.push_back(static_cast<std::int16_t>(predictor));
        at += 6;
        // The remaining n - 1 samples take one 4-bit code each, two per byte, low nibble first.
        // The byte pointer advances after each high nibble, and after the last code even when that
        // code is a low nibble. A frame therefore takes 6 + ceil((n - 1) / 2) bytes.
        for (int k = 1; k < n; ++k) {
            const int code = (k % 2 == 1) ? unit[at] & 0x0F : unit[at] >> 4;
            if (k % 2 == 0 || k == n - 1) ++at;
            const int step = STEPS[index];
            // The code's three low bits add the full, half and quarter step to an eighth of the
            // step, and bit 3 gives the sign. The predictor is clamped to the int16 range.
            int diff = step >> 3;
            if (code & 4) diff += step;
            if (code & 2) diff += step >> 1;
            if (code & 1) diff += step >> 2;
            predictor = std::clamp((code & 8) ? predictor - diff : predictor + diff, -32768, 32767);
            // Only the three magnitude bits choose the index move, and the index stays within the
            // table's 89 entries.
            index = std::clamp(index + MOVES[code & 7], 0, 88);
            out.push_back(static_cast<std::int16_t>(predictor));
        }
    }
    return out;
}

TEST(DeviceSoundUnit, MatchesTheReferenceBytes) {
    EXPECT_EQ(unit({1234}).bytes, speaker_vector_bytes("unit_1"));
    // One sample is a bare frame header: 20 + 6 = 26 bytes.
    EXPECT_EQ(unit({1234}).bytes.size(), 26U);
    const Bytes two = unit({1234, -20000}).bytes;
    EXPECT_EQ(two, speaker_vector_bytes("unit_2"));
    EXPECT_EQ(two.back() >> 4, 0);  // the odd final code leaves the high nibble 0
    EXPECT_EQ(unit({0, 32767, -32768, 100}).bytes, speaker_vector_bytes("unit_4"));

    // 480 samples fill one frame: 20 + 6 + ceil(479 / 2) = 20 + 6 + 240 = 266 bytes.
    const DeviceSoundResource full = unit(saw(480));
    EXPECT_EQ(full.bytes.size(), 266U);
    EXPECT_EQ(full.frame_count, 1);
    EXPECT_EQ(full.bytes, speaker_vector_bytes("unit_saw_480"));
    // The 481st sample spills into a second frame that holds only its header, so the unit is 266 +
    // 6 = 272 bytes. Byte 266 is that frame's sample count and byte 270 is its step index.
    const DeviceSoundResource spill = unit(saw(481));
    EXPECT_EQ(spill.bytes, speaker_vector_bytes("unit_saw_481"));
    ASSERT_EQ(spill.bytes.size(), 272U);
    EXPECT_EQ(spill.frame_count, 2);
    EXPECT_EQ(spill.bytes[266], 1);  // a frame of one sample
    EXPECT_NE(spill.bytes[270], 0);  // carrying the step index the first frame reached

    // 384,000 samples make 800 frames of 246 bytes each, and 800 × 246 + 20 = 196,820 bytes. Both
    // the length and the SHA-256 are checked against the vectors.
    const DeviceSoundResource longest = unit(saw(384'000));
    EXPECT_EQ(longest.bytes.size(), 196'820U);
    EXPECT_EQ(std::to_string(longest.bytes.size()), speaker_vector("unit_saw_384000_length"));
    EXPECT_EQ(crypto::hex_lower(crypto::sha256(longest.bytes)), speaker_vector("unit_saw_384000_sha256"));
    // One sample past the 384,000 limit is refused, and so is an empty span.
    EXPECT_EQ(encode_device_sound(saw(384'001)).error(), Error::audio_too_long);
    EXPECT_EQ(encode_device_sound({}).error(), Error::empty_audio);
}

// A 1 kHz sine at half scale over one second, or 100 full frames, must decode to the same number
// of samples.
TEST(DeviceSoundUnit, HalfScaleSineSurvivesTheCodec) {
    std::vector<std::int16_t> sine(48'000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2 * std::numbers::pi * 1000.0 * i / 48'000.0)));
    }
    const std::vector<std::int16_t> back = decode(unit(sine).bytes);
    ASSERT_EQ(back.size(), sine.size());
    double signal = 0;
    double noise = 0;
    for (std::size_t i = 0; i < sine.size(); ++i) {
        signal += double(sine[i]) * sine[i];
        noise += double(sine[i] - back[i]) * (sine[i] - back[i]);
    }
    // The ratio of signal energy to error energy, in decibels, must reach at least 30 dB.
    EXPECT_GE(10 * std::log10(signal / noise), 30.0);
}

TEST(DeviceSoundBundle, SilentAndSingleUnitBundlesMatchTheReferenceBytes) {
    // With no sound, the bundle still carries a manifest but has an empty payload. Every chunk CRC
    // is therefore zero, and base generation 0 goes with an all-zero base digest.
    const DeviceSoundBundle silent = build_boot_bundle(std::nullopt, 0, {}).value();
    EXPECT_EQ(silent.manifest, speaker_vector_bytes("silent_manifest"));
    EXPECT_TRUE(silent.payload.empty());
    EXPECT_EQ(silent.plan.chunk_crc32, (std::array<std::uint32_t, 128>{}));
    EXPECT_EQ(crypto::hex_lower(silent.plan.bundle_sha256), speaker_vector("silent_bundle_sha256"));
    const auto silent_wire = silent.plan.encode_wire().value();
    EXPECT_EQ(Bytes(silent_wire.begin(), silent_wire.end()), speaker_vector_bytes("silent_plan"));

    // The base digest is bytes 1 to 32, which makes it nonzero as generation 7 requires.
    Sha256Digest base{};
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i + 1);
    const DeviceSoundResource zeros = unit(std::vector<std::int16_t>(480, 0));
    EXPECT_EQ(zeros.bytes, speaker_vector_bytes("zero480_unit"));
    const DeviceSoundBundle one = build_boot_bundle(zeros, 7, base).value();
    // One unit and one binding give a manifest of 32 + 48 + 4 = 84 bytes, and the payload is
    // exactly the unit's bytes.
    EXPECT_EQ(one.manifest.size(), 84U);
    EXPECT_EQ(one.manifest, speaker_vector_bytes("zero480_manifest"));
    EXPECT_EQ(one.payload, zeros.bytes);
    EXPECT_EQ(crypto::hex_lower(one.plan.bundle_sha256), speaker_vector("zero480_bundle_sha256"));
    const auto wire = one.plan.encode_wire().value();
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), speaker_vector_bytes("zero480_plan_base7"));
}

TEST(DeviceSoundBundle, RefusesWhatTheKeyboardWouldNotTake) {
    using Kind = DeviceSoundTargetKind;
    const DeviceSoundResource a = unit(saw(1000));
    const DeviceSoundResource b = unit(saw(1000, 5));
    const DeviceSoundResource three_seconds = unit(saw(144'000));
    // Overwriting header byte 6 and changing sample_count to 999 each make a unit the builder no
    // longer accepts as its own. Both cases come back as empty_audio.
    DeviceSoundResource wrong_rate = a;
    wrong_rate.bytes[6] = 0x44;
    DeviceSoundResource wrong_count = a;
    wrong_count.sample_count = 999;
    Sha256Digest some{};
    some[3] = 1;
    struct Case {
        const char* name;
        std::vector<DeviceSoundResource> units;
        std::vector<DeviceSoundBinding> bindings;
        std::uint64_t base_generation = 0;
        Sha256Digest base{};
        std::optional<Error> error;
    };
    // Sixty-five default bindings are all boot-sound bindings to unit 0, yet the result is
    // too_many_mappings, so the count limits win over the contents checks. Kind 2 accepts only
    // indexes 1 to 8. A 3 s unit passes as a boot sound, whose limit is 384,000 samples, but not
    // for kind 3, whose limit is 96,000. Each unit must be bound at least once, and no unit may be
    // bound twice. The last case shows that a nonzero base with generation 5 is accepted.
    const Case cases[] = {
        {"65 units", std::vector<DeviceSoundResource>(65, a), {}, 0, {}, Error::too_many_resources},
        {"65 bindings", {a}, std::vector<DeviceSoundBinding>(65), 0, {}, Error::too_many_mappings},
        {"generation without digest", {a}, {{}}, 3, {}, Error::invalid_base},
        {"digest without generation", {a}, {{}}, 0, some, Error::invalid_base},
        {"not a unit", {wrong_rate}, {{}}, 0, {}, Error::empty_audio},
        {"counts disagree", {wrong_count}, {{}}, 0, {}, Error::empty_audio},
        {"one unit twice", {a, a}, {{Kind::boot_sound, 0, 0}, {Kind::kind_3, 0, 1}}, 0, {}, Error::duplicate_resource},
        {"index 4 twice", {a, b}, {{Kind::indexed, 4, 0}, {Kind::indexed, 4, 1}}, 0, {}, Error::duplicate_mapping_target},
        {"index 0", {a}, {{Kind::indexed, 0, 0}}, 0, {}, Error::duplicate_mapping_target},
        {"index 9", {a}, {{Kind::indexed, 9, 0}}, 0, {}, Error::duplicate_mapping_target},
        {"boot sound twice", {a, b}, {{Kind::boot_sound, 0, 0}, {Kind::boot_sound, 2, 1}}, 0, {},
         Error::duplicate_mapping_target},
        {"no such unit", {a}, {{Kind::boot_sound, 0, 1}}, 0, {}, Error::invalid_resource_index},
        {"3 s as boot sound", {three_seconds}, {{Kind::boot_sound, 0, 0}}, 0, {}, std::nullopt},
        {"3 s for kind 3", {three_seconds}, {{Kind::kind_3, 0, 0}}, 0, {}, Error::audio_too_long},
        {"unit without binding", {a, b}, {{Kind::boot_sound, 0, 0}}, 0, {}, Error::unreferenced_resource},
        {"two units, two targets", {a, b}, {{Kind::indexed, 8, 1}, {Kind::kind_5, 0, 0}}, 5, some, std::nullopt},
    };
    // A case with no expected error must build; on failure, the error's debug name is printed.
    for (const Case& c : cases) {
        const auto r = build_device_sound_bundle(c.units, c.bindings, c.base_generation, c.base);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << debug_name(r.error());
        }
    }
}

TEST(DeviceSoundBundle, PayloadFillsExactly128ChunksAndNotOneByteMore) {
    // 196,820 + 6 x 49,220 + 32,148 = 524,288 bytes.
    auto units_with_last = [](std::size_t last_samples) {
        std::vector<DeviceSoundResource> units{unit(saw(384'000))};
        for (int i = 1; i <= 6; ++i) units.push_back(unit(saw(96'000, i)));
        units.push_back(unit(saw(last_samples, 7)));
        return units;
    };
    std::vector<DeviceSoundBinding> bindings{{DeviceSoundTargetKind::boot_sound, 0, 0}};
    for (std::uint8_t i = 1; i <= 6; ++i) bindings.push_back({DeviceSoundTargetKind::indexed, i, i});
    bindings.push_back({DeviceSoundTargetKind::kind_4, 0, 7});

    // 62,685 samples make 130 full frames plus a frame of 285 samples, which takes 6 + 142 bytes.
    // That gives 31,980 + 148 + 20 = 32,148 bytes, and the payload reaches exactly 128 × 4,096 =
    // 524,288 bytes.
    const auto full = build_device_sound_bundle(units_with_last(62'685), bindings, 0, {});
    ASSERT_TRUE(full) << debug_name(full.error());
    EXPECT_EQ(full->payload.size(), 524'288U);
    // Eight units and eight bindings: 32 + 384 + 32 = 448 bytes.
    EXPECT_EQ(full->manifest.size(), 32U + 8 * 48 + 8 * 4);
    // Every chunk's CRC-32 in the plan matches the ISO-HDLC CRC of that 4,096-byte slice.
    for (std::size_t i = 0; i < 128; ++i) {
        const Bytes chunk(full->payload.begin() + i * 4096, full->payload.begin() + (i + 1) * 4096);
        EXPECT_EQ(full->plan.chunk_crc32[i], crypto::crc32_iso_hdlc(chunk)) << i;
    }
    // A 286-sample last frame needs 6 + 143 bytes. That single extra byte pushes the payload past
    // 128 chunks, and the build is refused.
    EXPECT_EQ(build_device_sound_bundle(units_with_last(62'686), bindings, 0, {}).error(), Error::payload_too_large);
}

TEST(DeviceSoundBundlePlan, WireFormChecksItsFieldsEveryTime) {
    // 5,000 samples make 10 full frames plus a frame of 200 samples: 2,460 + 106 + 20 = 2,586
    // bytes. That is one chunk.
    const DeviceSoundBundle bundle = build_boot_bundle(unit(saw(5000)), 0, {}).value();
    ASSERT_EQ(bundle.plan.payload_length, bundle.payload.size());
    const std::size_t chunks = (bundle.payload.size() + 4095) / 4096;
    // Each check copies the valid plan, changes one field and re-encodes. The wire form is rebuilt
    // from the fields, not from anything cached.
    auto changed = [&](auto change) {
        DeviceSoundBundlePlan p = bundle.plan;
        change(p);
        return p.encode_wire();
    };
    using P = DeviceSoundBundlePlan;
    // A nonzero generation with the plan's all-zero base digest breaks the rule that they are zero
    // together.
    EXPECT_EQ(changed([](P& p) { p.base_generation = 1; }).error(), Error::invalid_base);
    // The manifest length must lie between its 32-byte header and 4,096 bytes, inclusive.
    EXPECT_EQ(changed([](P& p) { p.manifest_length = 31; }).error(), Error::manifest_too_large);
    EXPECT_EQ(changed([](P& p) { p.manifest_length = 4097; }).error(), Error::manifest_too_large);
    EXPECT_TRUE(changed([](P& p) { p.manifest_length = 4096; }));
    // A payload over 128 × 4,096 bytes, and an all-zero manifest or bundle digest, are all
    // reported as manifest_too_large.
    EXPECT_EQ(changed([](P& p) { p.payload_length = 524'289; }).error(), Error::manifest_too_large);
    EXPECT_EQ(changed([](P& p) { p.manifest_sha256 = {}; }).error(), Error::manifest_too_large);
    EXPECT_EQ(changed([](P& p) { p.bundle_sha256 = {}; }).error(), Error::manifest_too_large);
    // CRC slots past the payload's chunk count must stay zero. A zero CRC inside the payload's
    // range is still accepted.
    EXPECT_EQ(changed([&](P& p) { p.chunk_crc32[chunks] = 1; }).error(), Error::payload_too_large);
    EXPECT_TRUE(changed([&](P& p) { p.chunk_crc32[chunks - 1] = 0; }));

    const auto wire = bundle.plan.encode_wire().value();
    // Wire bytes 56 to 59 hold the manifest's CRC-32.
    const Bytes manifest_crc(wire.begin() + 56, wire.begin() + 60);
    EXPECT_EQ(speaker_assets_protocol::read_u32(manifest_crc, 0), crypto::crc32_iso_hdlc(bundle.manifest));
    // The last 4 of the 640 bytes are the CRC-32 of the 636 bytes before them.
    EXPECT_EQ(speaker_assets_protocol::read_u32(wire, 636),
              crypto::crc32_iso_hdlc(std::span<const std::uint8_t>(wire).first(636)));
}

}  // namespace
}  // namespace vk::speaker_assets_bundle
