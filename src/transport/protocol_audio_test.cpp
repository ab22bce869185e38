/*
 * Tests for the binary audio frame and the float-to-PCM conversion. Each test writes the expected
 * bytes inline with the helper below and compares whole buffers, covering the header layout, the
 * exact allocation, byte-for-byte carriage of a WAV payload, sample scaling and clamping, and
 * little-endian appending.
 */
#include "transport/protocol_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vk::transport::protocol;

// Each int is narrowed to a byte modulo 256, so 0xFF stays 255 and 256 would become 0.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(AudioFrame, HeaderIsMagicThenBigEndianSessionIdThenPayloadUnchanged) {
    const auto pcm = bytes({0x01, 0x00, 0xFF, 0x7F});
    EXPECT_EQ(build_audio_frame(1, pcm),
              bytes({'V', 'K', 'A', '1', 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00, 0xFF, 0x7F}));
    // 0x0102030405060708 comes out as bytes 1 through 8 in that order, so the most significant
    // byte is sent first. An empty payload leaves only the 12-byte header.
    EXPECT_EQ(build_audio_frame(0x0102030405060708ULL, {}),
              bytes({'V', 'K', 'A', '1', 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(build_audio_frame(std::numeric_limits<std::uint64_t>::max(), {}),
              bytes({'V', 'K', 'A', '1', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// 512 samples × 2 bytes gives 1024 PCM bytes, and with the 12-byte header the frame is 1036 bytes.
TEST(AudioFrame, ChunkOf512SamplesIs1036BytesAndAllocatedExactly) {
    std::vector<float> chunk(512, 0.25f);
    const auto pcm = pcm16le_from_samples(chunk);
    ASSERT_EQ(pcm.size(), 1024u);
    const auto frame = build_audio_frame(42, pcm);
    EXPECT_EQ(frame.size(), 1036u);
    // A capacity equal to the size shows the frame was allocated once at its final length rather
    // than grown.
    EXPECT_EQ(frame.capacity(), 1036u);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), frame.begin() + 12));
}

TEST(AudioFrame, WavFilePayloadIsCarriedByteForByte) {
    // A non-streamed session sends one whole WAV file; the frame must not touch it
    // (odd lengths and any header bytes included).
    std::vector<std::uint8_t> wav = bytes({'R', 'I', 'F', 'F', 0x2D, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // i × 7 wraps past 255, so the payload holds a spread of byte values. The trailing zero makes
    // the length 16 + 300 + 1 = 317, an odd number.
    for (int i = 0; i < 300; ++i) wav.push_back(static_cast<std::uint8_t>(i * 7));
    wav.push_back(0x00);
    const auto frame = build_audio_frame(7, wav);
    ASSERT_EQ(frame.size(), 12 + wav.size());
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 12),
              bytes({'V', 'K', 'A', '1', 0, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 12, frame.end()), wav);
}

TEST(Pcm16, ConversionScalesClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // −1.00003 × 32767 ≈ −32767.98 truncates to −32767, so it stays inside the range. −1.0001
    // gives about −32770.3, which is clamped to −32768.
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {0.0f, 0},           {-0.0f, 0},          {1.0f, 32767},        {-1.0f, -32767},
        {1.5f, 32767},       {-1.5f, -32768},     {0.5f, 16383},        {-0.5f, -16383},
        {1e-6f, 0},          {-1e-6f, 0},         {inf, 32767},         {-inf, -32768},
        {nan, 0},            {-nan, 0},           {1.00003f, 32767},    {-1.00003f, -32767},   {-1.0001f, -32768},
        {100.0f, 32767},     {-100.0f, -32768},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pcm16_sample(c.in), c.out) << "input " << c.in;
    }
}

TEST(Pcm16, LittleEndianBytesAppendedAfterExistingContent) {
    std::vector<std::uint8_t> out = bytes({0xAA});
    const float samples[] = {1.0f, -1.0f, -1.5f, 0.5f};
    append_pcm16le(samples, out);
    // 32767 = 0x7FFF is written as FF 7F and −32767 = 0x8001 as 01 80. −32768 = 0x8000 becomes 00
    // 80 and 16383 = 0x3FFF becomes FF 3F. The existing 0xAA stays in front of them.
    EXPECT_EQ(out, bytes({0xAA, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x80, 0xFF, 0x3F}));
    EXPECT_TRUE(pcm16le_from_samples({}).empty());
}

}  // namespace
