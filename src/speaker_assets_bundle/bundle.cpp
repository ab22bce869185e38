#include "speaker_assets_bundle/bundle.hpp"

#include "base/crypto/crypto.hpp"
#include "speaker_assets_protocol/constants.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace vk::speaker_assets_bundle {

namespace sap = speaker_assets_protocol;
using sap::read_u16;
using sap::read_u32;
using sap::write_u16;
using sap::write_u32;
using sap::write_u64;

namespace {

constexpr std::array<std::int32_t, 89> IMA_STEPS = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> IMA_INDEX_MOVES = {-1, -1, -1, -1, 2, 4, 6, 8};

template <class A>
bool all_zero(const A& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool base_consistent(std::uint64_t generation, const Sha256Digest& sha) { return (generation == 0) == all_zero(sha); }

std::uint32_t frames_for(std::uint32_t samples) { return (samples + SAMPLES_PER_FRAME - 1) / SAMPLES_PER_FRAME; }

// One IMA-ADPCM step: the 4-bit code for `x`, moving the predictor and the step index.
std::uint8_t encode_sample(std::int32_t x, std::int32_t& predictor, int& index) {
    const std::int32_t step = IMA_STEPS[static_cast<std::size_t>(index)];
    std::uint8_t code = x < predictor ? 8 : 0;
    std::int32_t d = x < predictor ? predictor - x : x - predictor;
    std::int32_t delta = step >> 3;
    if (d >= step) {
        code |= 4;
        d -= step;
        delta += step;
    }
    if (d >= step >> 1) {
        code |= 2;
        d -= step >> 1;
        delta += step >> 1;
    }
    if (d >= step >> 2) {
        code |= 1;
        delta += step >> 2;
    }
    predictor = std::clamp<std::int32_t>((code & 8) != 0 ? predictor - delta : predictor + delta, -32768, 32767);
    index = std::clamp(index + IMA_INDEX_MOVES[code & 7], 0, 88);
    return code;
}

bool unit_well_formed(const DeviceSoundResource& r) {
    const Bytes& b = r.bytes;
    if (b.size() < UNIT_HEADER_BYTES || !std::equal(sap::UNIT_MAGIC.begin(), sap::UNIT_MAGIC.end(), b.begin())) {
        return false;
    }
    return b[4] == 1 && b[5] == 1 && read_u32(b, 6) == SAMPLE_RATE && read_u16(b, 10) == SAMPLES_PER_FRAME &&
           read_u16(b, 12) == r.frame_count && read_u32(b, 14) == r.sample_count && r.sample_count >= 1 &&
           r.sample_count <= MAX_BOOT_SOUND_SAMPLES && read_u16(b, 18) == UNIT_HEADER_BYTES &&
           r.frame_count == frames_for(r.sample_count);
}

}  // namespace

Result<DeviceSoundResource, DeviceSoundBundleError> encode_device_sound(std::span<const std::int16_t> samples) {
    if (samples.empty()) return fail(DeviceSoundBundleError::empty_audio);
    if (samples.size() > MAX_BOOT_SOUND_SAMPLES) return fail(DeviceSoundBundleError::audio_too_long);
    const auto count = static_cast<std::uint32_t>(samples.size());
    const std::uint32_t frames = frames_for(count);
    DeviceSoundResource unit{{}, count, static_cast<std::uint16_t>(frames)};
    Bytes& out = unit.bytes;
    out.reserve(UNIT_HEADER_BYTES + 6 * std::size_t{frames} + (count + 1) / 2);
    out.resize(UNIT_HEADER_BYTES, 0);
    std::copy(sap::UNIT_MAGIC.begin(), sap::UNIT_MAGIC.end(), out.begin());
    out[4] = 1;
    out[5] = 1;
    write_u32(out, 6, SAMPLE_RATE);
    write_u16(out, 10, SAMPLES_PER_FRAME);
    write_u16(out, 12, static_cast<std::uint16_t>(frames));
    write_u32(out, 14, count);
    write_u16(out, 18, UNIT_HEADER_BYTES);

    int index = 0;  // carries over from frame to frame
    for (std::size_t start = 0; start < samples.size(); start += SAMPLES_PER_FRAME) {
        const auto run = samples.subspan(start, std::min<std::size_t>(SAMPLES_PER_FRAME, samples.size() - start));
        const std::size_t header_at = out.size();
        out.resize(header_at + 6, 0);
        write_u16(out, header_at, static_cast<std::uint16_t>(run.size()));
        write_u16(out, header_at + 2, static_cast<std::uint16_t>(run[0]));
        out[header_at + 4] = static_cast<std::uint8_t>(index);
        std::int32_t predictor = run[0];
        for (std::size_t i = 1; i < run.size(); i += 2) {
            std::uint8_t byte = encode_sample(run[i], predictor, index);
            if (i + 1 < run.size()) byte = static_cast<std::uint8_t>(byte | (encode_sample(run[i + 1], predictor, index) << 4));
            out.push_back(byte);
        }
    }
    return unit;
}

Result<std::array<std::uint8_t, 640>, DeviceSoundBundleError> DeviceSoundBundlePlan::encode_wire() const {
    if (!base_consistent(base_generation, base_bundle_sha256)) return fail(DeviceSoundBundleError::invalid_base);
    if (manifest_length < MANIFEST_HEADER_BYTES || manifest_length > MAX_MANIFEST_WIRE_BYTES ||
        payload_length > sap::MAX_PAYLOAD_BYTES || all_zero(manifest_sha256) || all_zero(bundle_sha256)) {
        return fail(DeviceSoundBundleError::manifest_too_large);
    }
    const std::size_t chunks = (payload_length + sap::BLOCK_BYTES - 1) / sap::BLOCK_BYTES;
    if (std::any_of(chunk_crc32.begin() + static_cast<std::ptrdiff_t>(chunks), chunk_crc32.end(),
                    [](std::uint32_t crc) { return crc != 0; })) {
        return fail(DeviceSoundBundleError::payload_too_large);
    }
    std::array<std::uint8_t, 640> w{};
    std::copy(sap::PLAN_MAGIC.begin(), sap::PLAN_MAGIC.end(), w.begin());
    write_u16(w, 4, 1);
    write_u16(w, 6, sap::PLAN_BYTES);
    write_u64(w, 8, base_generation);
    std::copy(base_bundle_sha256.begin(), base_bundle_sha256.end(), w.begin() + 16);
    write_u32(w, 48, manifest_length);
    write_u32(w, 52, payload_length);
    write_u32(w, 56, manifest_crc32);
    std::copy(manifest_sha256.begin(), manifest_sha256.end(), w.begin() + 60);
    std::copy(bundle_sha256.begin(), bundle_sha256.end(), w.begin() + 92);
    for (std::size_t i = 0; i < chunk_crc32.size(); ++i) write_u32(w, 124 + 4 * i, chunk_crc32[i]);
    write_u32(w, 636, crypto::crc32_iso_hdlc(std::span<const std::uint8_t>(w).first(636)));
    return w;
}

Result<DeviceSoundBundle, DeviceSoundBundleError> build_device_sound_bundle(
    std::span<const DeviceSoundResource> resources, std::span<const DeviceSoundBinding> bindings,
    std::uint64_t base_generation, const Sha256Digest& base_bundle_sha256) {
    if (resources.size() > MAX_UNITS) return fail(DeviceSoundBundleError::too_many_resources);
    if (bindings.size() > MAX_BINDINGS) return fail(DeviceSoundBundleError::too_many_mappings);
    if (!base_consistent(base_generation, base_bundle_sha256)) return fail(DeviceSoundBundleError::invalid_base);

    std::vector<Sha256Digest> digests;
    std::vector<std::size_t> offsets;
    std::size_t payload_length = 0;
    for (const DeviceSoundResource& r : resources) {
        if (!unit_well_formed(r)) return fail(DeviceSoundBundleError::empty_audio);
        const Sha256Digest digest = crypto::sha256(r.bytes);
        if (std::find(digests.begin(), digests.end(), digest) != digests.end()) {
            return fail(DeviceSoundBundleError::duplicate_resource);
        }
        if (payload_length + r.bytes.size() > sap::MAX_PAYLOAD_BYTES) {
            return fail(DeviceSoundBundleError::payload_too_large);
        }
        digests.push_back(digest);
        offsets.push_back(payload_length);
        payload_length += r.bytes.size();
    }

    std::set<std::pair<std::uint8_t, std::uint8_t>> targets;
    std::vector<bool> used(resources.size(), false);
    for (const DeviceSoundBinding& b : bindings) {
        const bool indexed = b.kind == DeviceSoundTargetKind::indexed;
        if (indexed && (b.index < 1 || b.index > 8)) return fail(DeviceSoundBundleError::duplicate_mapping_target);
        const std::uint8_t index = indexed ? b.index : 0;
        if (!targets.insert({static_cast<std::uint8_t>(b.kind), index}).second) {
            return fail(DeviceSoundBundleError::duplicate_mapping_target);
        }
        if (b.unit >= resources.size()) return fail(DeviceSoundBundleError::invalid_resource_index);
        const std::uint32_t limit =
            b.kind == DeviceSoundTargetKind::boot_sound ? MAX_BOOT_SOUND_SAMPLES : MAX_OTHER_SOUND_SAMPLES;
        if (resources[b.unit].sample_count > limit) return fail(DeviceSoundBundleError::audio_too_long);
        used[b.unit] = true;
    }
    if (std::find(used.begin(), used.end(), false) != used.end()) {
        return fail(DeviceSoundBundleError::unreferenced_resource);
    }

    DeviceSoundBundle bundle;
    const std::size_t manifest_length = MANIFEST_HEADER_BYTES + MANIFEST_ENTRY_BYTES * resources.size() +
                                        MANIFEST_BINDING_BYTES * bindings.size();
    Bytes& m = bundle.manifest;
    m.assign(manifest_length, 0);
    std::copy(sap::MANIFEST_MAGIC.begin(), sap::MANIFEST_MAGIC.end(), m.begin());
    write_u16(m, 4, 1);
    write_u16(m, 6, MANIFEST_HEADER_BYTES);
    write_u32(m, 8, static_cast<std::uint32_t>(manifest_length));
    write_u32(m, 12, static_cast<std::uint32_t>(payload_length));
    write_u16(m, 16, static_cast<std::uint16_t>(resources.size()));
    write_u16(m, 18, static_cast<std::uint16_t>(bindings.size()));
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const std::size_t at = MANIFEST_HEADER_BYTES + MANIFEST_ENTRY_BYTES * i;
        std::copy(digests[i].begin(), digests[i].end(), m.begin() + static_cast<std::ptrdiff_t>(at));
        write_u32(m, at + 32, static_cast<std::uint32_t>(offsets[i]));
        write_u32(m, at + 36, static_cast<std::uint32_t>(resources[i].bytes.size()));
        write_u32(m, at + 40, resources[i].sample_count);
        write_u16(m, at + 44, resources[i].frame_count);
        m[at + 46] = 1;
        m[at + 47] = 1;
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const std::size_t at = MANIFEST_HEADER_BYTES + MANIFEST_ENTRY_BYTES * resources.size() + 4 * i;
        m[at] = static_cast<std::uint8_t>(bindings[i].kind);
        m[at + 1] = bindings[i].kind == DeviceSoundTargetKind::indexed ? bindings[i].index : 0;
        write_u16(m, at + 2, bindings[i].unit);
    }
    bundle.payload.reserve(payload_length);
    for (const DeviceSoundResource& r : resources) bundle.payload.insert(bundle.payload.end(), r.bytes.begin(), r.bytes.end());

    DeviceSoundBundlePlan& plan = bundle.plan;
    plan.base_generation = base_generation;
    plan.base_bundle_sha256 = base_bundle_sha256;
    plan.manifest_length = static_cast<std::uint32_t>(manifest_length);
    plan.payload_length = static_cast<std::uint32_t>(payload_length);
    plan.manifest_sha256 = crypto::sha256(m);
    crypto::Sha256 digest;
    std::array<std::uint8_t, 4> length{};
    digest.update(sap::BUNDLE_DIGEST_DOMAIN_TAG);
    write_u32(length, 0, plan.manifest_length);
    digest.update(length);
    digest.update(m);
    write_u32(length, 0, plan.payload_length);
    digest.update(length);
    digest.update(bundle.payload);
    plan.bundle_sha256 = digest.finish();
    const std::span<const std::uint8_t> payload(bundle.payload);
    for (std::size_t i = 0, at = 0; at < payload.size(); ++i, at += sap::BLOCK_BYTES) {
        plan.chunk_crc32[i] = crypto::crc32_iso_hdlc(payload.subspan(at, std::min(sap::BLOCK_BYTES, payload.size() - at)));
    }
    plan.manifest_crc32 = crypto::crc32_iso_hdlc(m);
    const auto wire = plan.encode_wire();
    if (!wire) return fail(wire.error());
    return bundle;
}

Result<DeviceSoundBundle, DeviceSoundBundleError> build_boot_bundle(const std::optional<DeviceSoundResource>& sound,
                                                                    std::uint64_t base_generation,
                                                                    const Sha256Digest& base_bundle_sha256) {
    if (!sound) return build_device_sound_bundle({}, {}, base_generation, base_bundle_sha256);
    const DeviceSoundBinding boot{DeviceSoundTargetKind::boot_sound, 0, 0};
    return build_device_sound_bundle(std::span(&*sound, 1), std::span(&boot, 1), base_generation, base_bundle_sha256);
}

}  // namespace vk::speaker_assets_bundle
