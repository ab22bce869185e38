/*
 * Decodes one Bluetooth audio stream's Opus packets into fixed-size mono sample buffers through
 * the function table that open_opus loads at runtime. create opens the library before anything
 * calls lib(), then makes the decoder, and the Destroy deleter frees it through the same table.
 * decode_into and conceal_into both insist on exactly FRAME_SAMPLES samples per call.
 * decode_opus_frame and decode_opus_loss wrap them to return fresh values.
 */
#include "ai_keyboard_audio/ble/opus_decoder.hpp"

#include "ai_keyboard_audio/ble/opus_library.hpp"

#include <fmt/format.h>

namespace vk::ai_keyboard_audio::ble {

namespace {

// The loaded library; only called once `open_opus` succeeded (a decoder that
// exists was made through it).
const Opus& lib() { return **open_opus(); }

std::string library_error(std::string_view function, int code) {
    return fmt::format("{}: {}", function, lib().opus_strerror(code));
}

}  // namespace

void BleOpusDecoder::Destroy::operator()(OpusDecoder* d) const noexcept { lib().opus_decoder_destroy(d); }

Result<BleOpusDecoder, std::string> BleOpusDecoder::create() {
    // This check must come first: lib() dereferences open_opus's success value, which exists only
    // after a successful load.
    if (auto loaded = open_opus(); !loaded) {
        return std::unexpected(fmt::format(fmt::runtime(text::DECODER_LIBRARY_MISSING), loaded.error()));
    }
    int code = OPUS_OK;
    OpusDecoder* d = lib().opus_decoder_create(static_cast<opus_int32>(SAMPLE_RATE), 1, &code);
    if (d == nullptr || code != OPUS_OK) {
        // A decoder returned together with an error code is destroyed here, so the failed create
        // does not leak it.
        if (d != nullptr) lib().opus_decoder_destroy(d);
        return std::unexpected(
            fmt::format(fmt::runtime(text::CREATE_DECODER), library_error("opus_decoder_create", code)));
    }
    return BleOpusDecoder(d);
}

Result<void, std::string> BleOpusDecoder::decode_into(const EncodedFrame& frame, DecodedFrame& out) {
    // The last argument 0 turns off in-band forward error correction, and FRAME_SAMPLES caps what
    // libopus may write into `out.samples`.
    const int n = lib().opus_decode(m_decoder.get(), frame.payload.data(),
                                    static_cast<opus_int32>(frame.payload.size()), out.samples.data(),
                                    static_cast<int>(FRAME_SAMPLES), 0);
    if (n < 0) {
        return std::unexpected(fmt::format(fmt::runtime(text::DECODE_FAILED), library_error("opus_decode", n)));
    }
    // A packet that decodes to any other count is refused rather than padded or cut, so every
    // decoded frame fills its buffer exactly.
    if (static_cast<std::size_t>(n) != FRAME_SAMPLES) {
        return std::unexpected(fmt::format(fmt::runtime(text::DECODE_COUNT), n, FRAME_SAMPLES));
    }
    // Sequence and timestamp are copied only after the sample count has been checked.
    out.sequence = frame.sequence;
    out.capture_timestamp_ms = frame.capture_timestamp_ms;
    return {};
}

Result<void, std::string> BleOpusDecoder::conceal_into(FrameSamples& out) {
    // A null packet of length 0 asks libopus to conceal one lost frame from the decoder's state.
    const int n = lib().opus_decode(m_decoder.get(), nullptr, 0, out.data(), static_cast<int>(FRAME_SAMPLES), 0);
    if (n < 0) {
        return std::unexpected(fmt::format(fmt::runtime(text::LOSS_FAILED), library_error("opus_decode", n)));
    }
    if (static_cast<std::size_t>(n) != FRAME_SAMPLES) {
        return std::unexpected(fmt::format(fmt::runtime(text::LOSS_COUNT), n, FRAME_SAMPLES));
    }
    return {};
}

Result<DecodedFrame, std::string> decode_opus_frame(BleOpusDecoder& decoder, const EncodedFrame& frame) {
    DecodedFrame out;
    VK_TRY(decoder.decode_into(frame, out));
    return out;
}

Result<FrameSamples, std::string> decode_opus_loss(BleOpusDecoder& decoder) {
    FrameSamples out{};
    VK_TRY(decoder.conceal_into(out));
    return out;
}

}  // namespace vk::ai_keyboard_audio::ble
