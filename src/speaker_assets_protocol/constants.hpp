#pragma once
// What the program and the keyboard firmware must agree on, in one table: the
// magics and sizes of the speaker formats, the capability values this program
// accepts, the labels of the Wi-Fi link's MACs and the domain tag that marks a
// bundle digest as ours (markers, not secrets). The keyboard firmware carries
// the same values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vk::speaker_assets_protocol {

// ---- the frame
inline constexpr std::array<std::uint8_t, 3> FRAME_MAGIC = {'V', 'K', 'A'};
inline constexpr std::uint8_t FRAME_VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_BYTES = 24;
inline constexpr std::size_t USB_MAX_BODY_BYTES = 39;
inline constexpr std::size_t WIFI_MAX_BODY_BYTES = 101;
// A USB frame arrives in a fixed slot of the 64-byte report, after the report id.
inline constexpr std::size_t USB_FRAME_SLOT_BYTES = 63;

// ---- the capabilities a keyboard must report
inline constexpr std::uint8_t CAPABILITY_VERSION = 1;
inline constexpr std::uint8_t FEATURE_USB = 0x01;
inline constexpr std::uint8_t FEATURE_FORBIDDEN = 0x02;
inline constexpr std::uint8_t FEATURE_REQUIRED_ALWAYS = 0x04 | 0x08 | 0x20;
inline constexpr std::uint8_t FEATURE_WIFI = 0x40;
// OR-ed with the feature bits they must give 0xFF: every bit not required on that carrier.
inline constexpr std::uint8_t FEATURE_MASK_USB = 0xD2;
inline constexpr std::uint8_t FEATURE_MASK_WIFI = 0x93;

// ---- the Wi-Fi speaker link: the domain labels mixed first into its MACs
// (17 ASCII bytes each, no terminator); records use none.
inline constexpr std::string_view SPEAKER_WIFI_HELLO_LABEL = "VELLUMKEY-SA-HELO";
inline constexpr std::string_view SPEAKER_WIFI_REPLY_LABEL = "VELLUMKEY-SA-RPLY";
inline constexpr std::string_view SPEAKER_WIFI_SESSION_KEY_LABEL = "VELLUMKEY-SA-SKEY";
static_assert(SPEAKER_WIFI_HELLO_LABEL.size() == 17 && SPEAKER_WIFI_REPLY_LABEL.size() == 17 &&
              SPEAKER_WIFI_SESSION_KEY_LABEL.size() == 17);

// ---- the bundle and its transfer
inline constexpr std::size_t PLAN_BYTES = 640;
inline constexpr std::size_t BLOCK_BYTES = 4096;
inline constexpr std::size_t BITMAP_BYTES = 16;
inline constexpr std::size_t MAX_BLOCKS = BITMAP_BYTES * 8;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = MAX_BLOCKS * BLOCK_BYTES;  // 512 KiB

inline constexpr std::array<std::uint8_t, 4> UNIT_MAGIC = {'V', 'K', 'A', 'D'};
inline constexpr std::array<std::uint8_t, 4> MANIFEST_MAGIC = {'V', 'K', 'S', 'M'};
inline constexpr std::array<std::uint8_t, 4> PLAN_MAGIC = {'V', 'K', 'B', 'P'};

// Hashed in front of the manifest and payload to form the bundle digest.
inline constexpr std::array<std::uint8_t, 16> BUNDLE_DIGEST_DOMAIN_TAG = {
    'V', 'E', 'L', 'L', 'U', 'M', 'K', 'E', 'Y', '-', 'B', 'U', 'N', 'D', 'L', 'E'};

}  // namespace vk::speaker_assets_protocol
