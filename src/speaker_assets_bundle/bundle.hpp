#pragma once
// The byte formats that carry sounds to the keyboard's speaker: the sound unit
// "VKAD" (48 kHz mono, IMA-ADPCM in frames of 480 samples), the bundle of a
// manifest "VKSM" and a payload, the bundle digest, and the 640-byte transfer
// plan "VKBP". Pure functions over buffers; callers run them on the blocking pool.
//
//   auto unit = encode_device_sound(samples);                 // DeviceSoundResource
//   auto bundle = build_boot_bundle(*unit, generation, sha);  // one unit, bound as boot sound

#include "base/result.hpp"
#include "speaker_assets_protocol/frame.hpp"
#include "speaker_assets_protocol/sync_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vk::speaker_assets_bundle {

using speaker_assets_protocol::Bytes;
using speaker_assets_protocol::DeviceSoundBundleError;
using speaker_assets_protocol::Sha256Digest;

inline constexpr std::uint32_t SAMPLE_RATE = 48'000;
inline constexpr std::uint32_t SAMPLES_PER_FRAME = 480;
inline constexpr std::uint32_t MAX_BOOT_SOUND_SAMPLES = 384'000;   // 8 s
inline constexpr std::uint32_t MAX_OTHER_SOUND_SAMPLES = 96'000;   // 2 s
inline constexpr std::size_t UNIT_HEADER_BYTES = 20;
inline constexpr std::size_t MANIFEST_HEADER_BYTES = 32;
inline constexpr std::size_t MANIFEST_ENTRY_BYTES = 48;
inline constexpr std::size_t MANIFEST_BINDING_BYTES = 4;
inline constexpr std::size_t MAX_UNITS = 64;
inline constexpr std::size_t MAX_BINDINGS = 64;
inline constexpr std::size_t MAX_MANIFEST_WIRE_BYTES = 4096;

// One encoded unit.
struct DeviceSoundResource {
    Bytes bytes;                    // header and frames
    std::uint32_t sample_count = 0;  // 1..384,000
    std::uint16_t frame_count = 0;   // ceil(samples / 480)
    [[nodiscard]] bool operator==(const DeviceSoundResource&) const = default;
};

// What a binding makes the keyboard play a unit for, numbered as on the wire.
// Only kind 2 carries an index (1..8); the others are written with index 0.
enum class DeviceSoundTargetKind : std::uint8_t { boot_sound = 1, indexed = 2, kind_3 = 3, kind_4 = 4, kind_5 = 5 };

struct DeviceSoundBinding {
    DeviceSoundTargetKind kind = DeviceSoundTargetKind::boot_sound;
    std::uint8_t index = 0;
    std::uint16_t unit = 0;
};

struct DeviceSoundBundlePlan {
    std::uint64_t base_generation = 0;  // 0: no bundle must be active
    Sha256Digest base_bundle_sha256{};  // zeros exactly when base_generation is 0
    std::uint32_t manifest_length = 0;
    std::uint32_t payload_length = 0;
    std::uint32_t manifest_crc32 = 0;
    Sha256Digest manifest_sha256{};
    Sha256Digest bundle_sha256{};
    std::array<std::uint32_t, 128> chunk_crc32{};  // per 4096-byte payload chunk, then zeros

    // The 640-byte wire form, checked every time it is made.
    [[nodiscard]] Result<std::array<std::uint8_t, 640>, DeviceSoundBundleError> encode_wire() const;
    [[nodiscard]] bool operator==(const DeviceSoundBundlePlan&) const = default;
};

struct DeviceSoundBundle {
    Bytes manifest;
    Bytes payload;
    DeviceSoundBundlePlan plan;
};

// 16-bit mono samples at 48 kHz: EmptyAudio for none, AudioTooLong past 384,000.
[[nodiscard]] Result<DeviceSoundResource, DeviceSoundBundleError> encode_device_sound(
    std::span<const std::int16_t> samples);

[[nodiscard]] Result<DeviceSoundBundle, DeviceSoundBundleError> build_device_sound_bundle(
    std::span<const DeviceSoundResource> resources, std::span<const DeviceSoundBinding> bindings,
    std::uint64_t base_generation, const Sha256Digest& base_bundle_sha256);

// One unit bound as the boot sound, or (none: the silent choice) no units at all.
[[nodiscard]] Result<DeviceSoundBundle, DeviceSoundBundleError> build_boot_bundle(
    const std::optional<DeviceSoundResource>& sound, std::uint64_t base_generation,
    const Sha256Digest& base_bundle_sha256);

}  // namespace vk::speaker_assets_bundle
