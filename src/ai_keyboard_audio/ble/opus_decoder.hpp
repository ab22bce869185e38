#pragma once
// One Opus decoder per Bluetooth audio stream (16 kHz, mono), with its one
// owner. Frames decode into a fixed 640-sample buffer, without in-band error
// correction; a lost frame is concealed by decoding without a packet.

#include "ai_keyboard_audio/ble/records.hpp"
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct OpusDecoder;

namespace vk::ai_keyboard_audio::ble {

using FrameSamples = std::array<std::int16_t, FRAME_SAMPLES>;

struct DecodedFrame {
    FrameSamples samples{};
    std::uint32_t sequence = 0;
    std::uint32_t capture_timestamp_ms = 0;
};

namespace text {
inline constexpr std::string_view CREATE_DECODER = "create BLE Opus decoder failed: {}";
// Its own words, so that the page can say that a part of the program is missing.
inline constexpr std::string_view DECODER_LIBRARY_MISSING = "BLE Opus decoder library cannot be opened: {}";
inline constexpr std::string_view DECODE_FAILED = "decode raw Opus packet failed: {}";
inline constexpr std::string_view DECODE_COUNT = "raw Opus frame decoded {} samples, expected {}";
inline constexpr std::string_view LOSS_FAILED = "decode Opus packet-loss concealment failed: {}";
inline constexpr std::string_view LOSS_COUNT = "Opus packet-loss concealment produced {} samples, expected {}";
}  // namespace text

class BleOpusDecoder {
public:
    // "create BLE Opus decoder failed: opus_decoder_create: …" on failure;
    // DECODER_LIBRARY_MISSING when libopus cannot be opened.
    [[nodiscard]] static Result<BleOpusDecoder, std::string> create();

    BleOpusDecoder(BleOpusDecoder&&) noexcept = default;
    BleOpusDecoder& operator=(BleOpusDecoder&&) noexcept = default;

    // Decodes into `out` (the frame's own buffer, so nothing is allocated).
    [[nodiscard]] Result<void, std::string> decode_into(const EncodedFrame& frame, DecodedFrame& out);
    [[nodiscard]] Result<void, std::string> conceal_into(FrameSamples& out);

private:
    struct Destroy {
        void operator()(OpusDecoder* d) const noexcept;
    };
    explicit BleOpusDecoder(OpusDecoder* d) : m_decoder(d) {}
    std::unique_ptr<OpusDecoder, Destroy> m_decoder;
};

[[nodiscard]] Result<DecodedFrame, std::string> decode_opus_frame(BleOpusDecoder& decoder, const EncodedFrame& frame);
[[nodiscard]] Result<FrameSamples, std::string> decode_opus_loss(BleOpusDecoder& decoder);

}  // namespace vk::ai_keyboard_audio::ble
