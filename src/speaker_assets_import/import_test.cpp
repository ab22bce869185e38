/*
 * Tests boot-sound import end to end: WAV bytes built by the test support are decoded from memory
 * through import_boot_sound_bytes or decode_boot_sound, files written to a temporary folder are
 * imported by path, and files encoded by the system's ffmpeg cover the compressed formats. Streams
 * that count or fake their bytes let a test see how much the decoder read. Most tests check the
 * error variant, its technical text and the user sentence import_error gives for it, and several
 * check that import_refusal_message passes that same sentence on.
 */
#include "speaker_assets_import/import.hpp"

#include "speaker_assets_import/test_support.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

namespace vk::speaker_assets_import {
namespace {

using testing::TempFolder;
using testing::WavFormat;
using testing::wav_bytes;
using testing::write_file;

// Builds a WAV of `samples` in the given rate, channel count and format, and decodes it from
// memory with the hint "wav", the path most tests use to reach the decoder.
Result<Pcm, SpeakerAssetImportError> import_wav(std::uint32_t rate, std::uint16_t channels, WavFormat format,
                                                const std::vector<double>& samples) {
    const std::string bytes = wav_bytes(rate, channels, format, samples);
    return import_boot_sound_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "wav");
}

// The sentence the user sees for an import error, read back from the AppError that import_error
// builds.
std::string user_message(const SpeakerAssetImportError& e) { return import_error(e).technical_text(); }

TEST(BootSoundDecode, FortyEightKilohertzMonoComesBackSampleForSample) {
    std::vector<double> samples;
    // A stride through the whole signed 16-bit range, so a 48 kHz mono s16 file must come back
    // untouched, with no conversion or rounding on the way.
    for (int i = 0; i < 4800; ++i) samples.push_back(static_cast<double>((i * 7919) % 65536 - 32768));
    auto pcm = import_wav(48000, 1, WavFormat::s16, samples);
    ASSERT_TRUE(pcm) << pcm.error().text();
    ASSERT_EQ(pcm->size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ((*pcm)[i], samples[i]) << "sample " << i;
}

TEST(BootSoundDecode, SampleFormatsAreScaledToFullScaleAndChannelsAveraged) {
    struct Case {
        const char* name;
        WavFormat format;
        std::uint16_t channels;
        std::vector<double> samples;
        std::vector<std::int16_t> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each format is scaled to ±1 and then by 32768: u8 255 is (255 − 128) ÷ 128 × 32768 = 32512;
    // s24 8388607 gives 32767.996, rounded to 32768 and clamped to 32767; float 1/65536 gives 0.5,
    // rounded away from zero to 1; the stereo frame (−32768, 32767) averages to half a step below
    // zero, which rounds to −1.
    const std::vector<Case> cases = {
        {"unsigned 8-bit", WavFormat::u8, 1, {0, 64, 128, 192, 255}, {-32768, -16384, 0, 16384, 32512}},
        {"signed 24-bit", WavFormat::s24, 1, {-8388608, -4194304, 0, 4194304, 8388607}, {-32768, -16384, 0, 16384, 32767}},
        {"float", WavFormat::f32, 1, {-1.5, 0.25, nan, 1.0 / 65536.0, -1.0 / 65536.0}, {-32768, 8192, 0, 1, -1}},
        {"stereo mixed to the mean", WavFormat::s16, 2, {16384, -8192, -32768, 32767}, {4096, -1}},
    };
    for (const Case& c : cases) {
        auto pcm = import_wav(48000, c.channels, c.format, c.samples);
        ASSERT_TRUE(pcm) << c.name << ": " << pcm.error().text();
        EXPECT_EQ(*pcm, c.expected) << c.name;
    }
}

TEST(BootSoundDecode, OtherRatesBecomeFloorOfFramesTimesFortyEightThousandOverRate) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        std::size_t expected;
    };
    // floor(frames × 48000 ÷ rate): 1001 frames at 22050 Hz is 2179.05, so 2179; 9601 at 96000 Hz
    // is 4800.5, so 4800; one frame at 8000 Hz is 6; and 352800 at 44100 Hz is exactly 8 s, 384000
    // samples, still accepted.
    for (const Case& c : {Case{44100, 2, 44100, 48000}, Case{44100, 1, 352800, 384000}, Case{22050, 1, 1001, 2179},
                          Case{96000, 2, 9601, 4800}, Case{8000, 1, 1, 6}}) {
        auto pcm = import_wav(c.rate, c.channels, WavFormat::s16, testing::tone_s16(c.rate, c.channels, c.frames, 440));
        ASSERT_TRUE(pcm) << c.rate << "/" << c.frames << ": " << pcm.error().text();
        EXPECT_EQ(pcm->size(), c.expected) << c.rate << "/" << c.frames;
    }
}

TEST(BootSoundDecode, EightSecondsAtTheSourceRateIsTheLimit) {
    // One frame more than 8 s at the source rate (352801 at 44.1 kHz) must be refused as TooLong,
    // and the refusal reaches the user as a Config error.
    auto one_more = import_wav(44100, 1, WavFormat::s16, std::vector<double>(352801, 100.0));
    ASSERT_FALSE(one_more);
    ASSERT_TRUE(one_more.error().is<SpeakerAssetImportError::TooLong>()) << one_more.error().text();
    EXPECT_EQ(one_more.error().text(), "boot sound exceeds the 8-second limit");
    EXPECT_EQ(user_message(one_more.error()), "开机音不能超过 8 秒，请选择更短的音频");
    EXPECT_EQ(import_error(one_more.error()).kind(), error::AppErrorKind::config);
}

// Counts what the decoder read.
class CountingStream final : public ByteStream {
public:
    // Serves bytes from an in-memory copy; m_read adds up every byte handed out, re-reads after a
    // seek included, so bytes_read measures the decoder's reading work rather than its position.
    explicit CountingStream(std::string bytes) : m_bytes(std::move(bytes)) {}
    Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min(buffer.size(), m_bytes.size() - m_at);
        std::memcpy(buffer.data(), m_bytes.data() + m_at, n);
        m_at += n;
        m_read += n;
        return n;
    }
    Result<std::uint64_t, std::string> seek(std::uint64_t position) override {
        // A seek past the end lands at the end, so the next read returns 0.
        m_at = std::min<std::size_t>(position, m_bytes.size());
        return m_at;
    }
    std::optional<std::uint64_t> size() const override { return m_bytes.size(); }
    [[nodiscard]] std::size_t bytes_read() const { return m_read; }
    [[nodiscard]] std::size_t total() const { return m_bytes.size(); }

private:
    std::string m_bytes;
    std::size_t m_at = 0;
    std::size_t m_read = 0;
};

TEST(BootSoundDecode, ALongFileIsRefusedWithoutDecodingItWhole) {
    // A minute of silence at 44.1 kHz, 60 × 44100 × 2 = 5,292,000 data bytes, of which 8 s is
    // about 13 %.
    CountingStream stream(wav_bytes(44100, 1, WavFormat::s16, std::vector<double>(44100 * 60, 0.0)));
    auto pcm = decode_boot_sound(stream, "wav");
    ASSERT_FALSE(pcm);
    EXPECT_TRUE(pcm.error().is<SpeakerAssetImportError::TooLong>()) << pcm.error().text();
    // 8 s of 60 plus the buffer and the block that passed the limit.
    EXPECT_LT(stream.bytes_read(), stream.total() / 5) << stream.bytes_read() << " of " << stream.total();
}

// As many zero bytes as `size` says, none of them held in memory.
class ZeroStream final : public ByteStream {
public:
    // Zeros up to m_size with no buffer behind them, so the stream can be far larger than memory;
    // bytes_read counts every byte served.
    explicit ZeroStream(std::uint64_t size) : m_size(size) {}
    Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m_size - m_at));
        std::fill_n(buffer.begin(), n, std::uint8_t{0});
        m_at += n;
        m_read += n;
        return n;
    }
    Result<std::uint64_t, std::string> seek(std::uint64_t position) override {
        m_at = std::min(position, m_size);
        return m_at;
    }
    std::optional<std::uint64_t> size() const override { return m_size; }
    [[nodiscard]] std::uint64_t bytes_read() const { return m_read; }

private:
    std::uint64_t m_size;
    std::uint64_t m_at = 0;
    std::uint64_t m_read = 0;
};

TEST(BootSoundDecode, AFileOverTheSizeBoundIsRefusedWithItsSizeBeforeItIsRead) {
    TempFolder dir;
    struct Case {
        std::uint64_t size;
        std::string message;
    };
    // 2 << 30 bytes is 2 GiB, shown as 2048 MB; one byte over the 128 MiB bound is shown with one
    // decimal as 128.0 MB.
    const std::vector<Case> cases = {
        {std::uint64_t{2} << 30, "这个音频文件有 2048 MB，超过了开机音文件的上限 128 MB。请选择一个较短的音频文件。"},
        {MAX_FILE_BYTES + 1, "这个音频文件有 128.0 MB，超过了开机音文件的上限 128 MB。请选择一个较短的音频文件。"},
    };
    for (const Case& c : cases) {
        // Sparse: no disk space, and the file's bytes would all be zeros.
        const auto file = dir / "zeros.mp3";
        write_file(file, "");
        std::filesystem::resize_file(file, c.size);
        // The size check comes before any read, so even the 2 GiB file returns at once with
        // TooLarge.
        auto pcm = import_boot_sound_file(file.string());
        ASSERT_FALSE(pcm) << c.size;
        ASSERT_TRUE(pcm.error().is<SpeakerAssetImportError::TooLarge>()) << pcm.error().text();
        EXPECT_EQ(pcm.error().text(),
                  fmt::format("audio file of {} bytes exceeds the {}-byte limit", c.size, MAX_FILE_BYTES));
        EXPECT_EQ(user_message(pcm.error()), c.message);
        // The page is told the sentence as it stands.
        EXPECT_EQ(import_refusal_message(import_error(pcm.error())), c.message);
    }
}

TEST(BootSoundDecode, ReadingWithoutAudioStopsAtTheBudgetWhichEachDecodedBlockRenews) {
    // Zeros named MP3 are scanned for frames that never come.
    ZeroStream zeros(4 * NO_AUDIO_READ_BYTES);
    // With the hint mp3 the zeros are scanned for frames; the read must stop close to the 16 MiB
    // budget, not run through all 64 MiB.
    auto scanned = decode_boot_sound(zeros, "mp3");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(user_message(scanned.error()), "无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件");
    EXPECT_NE(scanned.error().text().find("no audio decoded in 16777216 bytes read"), std::string::npos)
        << scanned.error().text();
    EXPECT_LE(zeros.bytes_read(), NO_AUDIO_READ_BYTES + 1024 * 1024);

    // A sound of more bytes than the budget, read as it decodes, is kept:
    // 7 s of 8 channels at 192 kHz.
    constexpr std::uint32_t frames = 7 * 192000;
    // 7 × 192000 frames × 8 channels × 2 bytes = 21,504,000 bytes, more than the 16,777,216-byte
    // budget; since blocks keep decoding the budget keeps renewing, and the 7 s come out as
    // 336,000 samples.
    const std::uint32_t data_bytes = frames * 8 * 2;
    ASSERT_GT(data_bytes, NO_AUDIO_READ_BYTES);
    const std::string wav = testing::wav_header(192000, 8, WavFormat::s16, data_bytes) + std::string(data_bytes, '\0');
    auto pcm = import_boot_sound_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()), "wav");
    ASSERT_TRUE(pcm) << pcm.error().text();
    EXPECT_EQ(pcm->size(), 7u * 48000u);

    // A file at the size bound is decoded, not refused by its size.
    TempFolder dir;
    const auto file = dir / "zeros.mp3";
    write_file(file, "");
    // Exactly MAX_FILE_BYTES passes the size check, only larger is refused; the zeros then fail
    // the probe as an unrecognised file.
    std::filesystem::resize_file(file, MAX_FILE_BYTES);
    auto at_bound = import_boot_sound_file(file.string());
    ASSERT_FALSE(at_bound);
    EXPECT_EQ(user_message(at_bound.error()), "无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件")
        << at_bound.error().text();
}

TEST(BootSoundDecode, LossyAndLosslessFormatsDecodeToTheirLengthWithTheToneKept) {
    TempFolder dir;
    const auto source = dir / "tone.wav";
    // One second of a 1000 Hz stereo tone at 44.1 kHz, the source every encoded case is made from.
    write_file(source, wav_bytes(44100, 2, WavFormat::s16, testing::tone_s16(44100, 2, 44100, 1000)));
    struct Case {
        const char* file;
        std::vector<std::string> codec;
    };
    const std::vector<Case> cases = {
        {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"tone.m4a", {"-c:a", "aac", "-b:a", "128k"}},
        {"tone.aac", {"-c:a", "aac", "-b:a", "128k", "-f", "adts"}},
        {"tone.ogg", {"-c:a", "libvorbis", "-q:a", "4"}},
        {"tone.flac", {"-c:a", "flac"}},
    };
    for (const Case& c : cases) {
        const auto file = dir / c.file;
        std::vector<std::string> args = {"-i", source.string()};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        args.push_back(file.string());
        // Lossy encoders may add frames at the edges, so the expected length is taken from
        // decoded_length rather than assumed to be 44100 frames.
        testing::run_ffmpeg(args);
        auto pcm = import_boot_sound_file(file.string());
        ASSERT_TRUE(pcm) << c.file << ": " << pcm.error().text();
        const testing::DecodedLength decoded = testing::decoded_length(file, 44100);
        // The expected length uses the import's own floor(frames × 48000 ÷ rate), and the tone
        // must survive decoding, mixing and conversion to within 10 Hz.
        EXPECT_EQ(pcm->size(), decoded.frames * 48000 / decoded.rate) << c.file;
        EXPECT_NEAR(testing::tone_frequency(*pcm, 48000), 1000.0, 10.0) << c.file;
    }
    // FLAC is lossless and keeps exactly 44100 frames, which become exactly 48000 samples.
    auto flac = import_boot_sound_file((dir / "tone.flac").string());
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->size(), 48000u);
}

TEST(BootSoundDecode, UnreadableAndUnrecognisedFilesGiveTheirMessages) {
    TempFolder dir;
    // Text that no format recognises, a WAV with a header and no samples, a directory and a FIFO,
    // each under a name whose extension suggests audio.
    write_file(dir / "notes.mp3", "These are not the sounds you are looking for.\n" + std::string(4000, 'x'));
    write_file(dir / "empty.wav", wav_bytes(44100, 2, WavFormat::s16, {}));
    std::filesystem::create_directory(dir / "folder.wav");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);

    constexpr std::string_view open_failed = "无法打开这个音频文件，请确认文件仍在原位置并且可以读取";
    struct Case {
        std::string file;
        std::string_view message;
        std::string text;  // empty: not checked
    };
    const std::vector<Case> cases = {
        {"missing.wav", open_failed,
         "failed to open audio file " + (dir / "missing.wav").string() + ": No such file or directory"},
        {"folder.wav", open_failed, "failed to open audio file " + (dir / "folder.wav").string() + ": not a regular file"},
        // A FIFO without a writer would block a plain open.
        {"pipe.wav", open_failed, "failed to open audio file " + (dir / "pipe.wav").string() + ": not a regular file"},
        {"notes.mp3", "无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件", ""},
        {"empty.wav", "这个音频文件没有可播放内容，请选择其他文件", "the audio file contains no samples"},
    };
    for (const Case& c : cases) {
        auto pcm = import_boot_sound_file((dir / c.file).string());
        ASSERT_FALSE(pcm) << c.file;
        EXPECT_EQ(user_message(pcm.error()), c.message) << c.file << ": " << pcm.error().text();
        if (!c.text.empty()) {
            EXPECT_EQ(pcm.error().text(), c.text) << c.file;
        }
    }

    if (::geteuid() != 0) {  // the superuser reads any file
        write_file(dir / "locked.wav", wav_bytes(48000, 1, WavFormat::s16, {1, 2, 3}));
        // With mode 0 an ordinary user cannot open the file, which gives OpenFailed rather than a
        // decode error.
        ASSERT_EQ(::chmod((dir / "locked.wav").c_str(), 0), 0);
        auto locked = import_boot_sound_file((dir / "locked.wav").string());
        ASSERT_FALSE(locked);
        EXPECT_TRUE(locked.error().is<SpeakerAssetImportError::OpenFailed>()) << locked.error().text();
    }
}

TEST(BootSoundDecode, MissingDecoderLibrariesAreTheDecoderErrorAndTheNextImportStillDecodes) {
    const std::string wav = wav_bytes(48000, 1, WavFormat::s16, {1, 2, 3});
    struct Case {
        const char* name;
        DecoderLibraries libraries;
        std::string named;  // what the error's detail names
    };
    std::vector<Case> cases;
    // One case for each of the four libraries, its soname replaced by one that does not exist
    // while the other three stay the system's.
    for (std::string DecoderLibraries::*slot : {&DecoderLibraries::avutil, &DecoderLibraries::swresample,
                                                &DecoderLibraries::avcodec, &DecoderLibraries::avformat}) {
        DecoderLibraries libraries = system_decoder_libraries();
        libraries.*slot = "libvk-absent-" + std::to_string(cases.size()) + ".so.0";
        cases.push_back({"a library missing", libraries, libraries.*slot});
    }
    // A library that is there but lacks the decoder's functions.
    DecoderLibraries wrong = system_decoder_libraries();
    // libm loads but has none of libavcodec's functions, so the error names avcodec_find_decoder,
    // the first in that library's list.
    wrong.avcodec = "libm.so.6";
    cases.push_back({"a function missing", wrong, "avcodec_find_decoder"});

    for (const Case& c : cases) {
        CountingStream stream(wav);
        auto pcm = decode_boot_sound(stream, "wav", c.libraries);
        ASSERT_FALSE(pcm) << c.name;
        EXPECT_TRUE(pcm.error().is<SpeakerAssetImportError::DecoderFailed>()) << pcm.error().text();
        const std::string text = pcm.error().text();
        EXPECT_EQ(text.rfind("failed to create audio decoder: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.named), std::string::npos) << c.name << ": " << text;
        // Nothing is read from the stream, because the libraries are opened before decoding
        // starts.
        EXPECT_EQ(stream.bytes_read(), 0u) << c.name;
    }
    // The same bytes with the system libraries now decode, because a failed open keeps nothing and
    // the next call tries again.
    auto pcm = import_boot_sound_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size()), "wav");
    ASSERT_TRUE(pcm) << pcm.error().text();
    EXPECT_EQ(*pcm, (Pcm{1, 2, 3}));
}

TEST(BootSoundDecode, ARateChangeMidStreamIsRefused) {
    TempFolder dir;
    // Half a second of tone at 44.1 kHz and half a second at 48 kHz.
    write_file(dir / "a.wav", wav_bytes(44100, 2, WavFormat::s16, testing::tone_s16(44100, 2, 22050, 500)));
    write_file(dir / "b.wav", wav_bytes(48000, 2, WavFormat::s16, testing::tone_s16(48000, 2, 24000, 500)));
    for (const char* name : {"a", "b"}) {
        // Without a Xing header or an ID3v2 tag each MP3 is only frames, so joining the two files'
        // bytes gives one stream whose rate changes at the seam.
        testing::run_ffmpeg({"-i", (dir / (std::string(name) + ".wav")).string(), "-c:a", "libmp3lame", "-b:a", "192k",
                             "-write_xing", "0", "-id3v2_version", "0", (dir / (std::string(name) + ".mp3")).string()});
    }
    std::string joined;
    for (const char* name : {"a.mp3", "b.mp3"}) {
        std::ifstream f(dir / name, std::ios::binary);
        joined.append(std::istreambuf_iterator<char>(f), {});
    }
    auto pcm = import_boot_sound_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()), "mp3");
    ASSERT_FALSE(pcm);
    // The change is refused rather than converted in parts, and the user gets the encoding
    // sentence.
    EXPECT_EQ(pcm.error().text(), "audio sample rate changed from 44100 Hz to 48000 Hz");
    EXPECT_EQ(user_message(pcm.error()), "这个音频的编码方式暂不受支持，请换一个音频文件后重试");
}

TEST(BootSoundResample, LengthIsExactAndTheSignalStaysAligned) {
    // Rate 0 is MissingSampleRate; 48 kHz input is returned as it is; empty input gives empty
    // output.
    EXPECT_TRUE(resample_mono(std::vector<float>(10, 0.5f), 0).error().is<SpeakerAssetImportError::MissingSampleRate>());
    const std::vector<float> same = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(*resample_mono(same, 48000), same);
    EXPECT_TRUE(resample_mono({}, 44100)->empty());

    // A 440 Hz sine at 44.1 kHz comes out as the same sine at 48 kHz, in
    // phase: the converter's delay was dropped, not kept or dropped twice.
    const std::size_t n = 44100;
    std::vector<float> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * i / 44100.0));
    auto out = resample_mono(in, 44100);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), 48000u);
    double worst = 0.0;
    // The first and last 100 outputs are left out; the interior must match the ideal 48 kHz sine
    // to within 1e-3.
    for (std::size_t k = 100; k < 47900; ++k) {
        const double ideal = 0.5 * std::sin(2.0 * M_PI * 440.0 * k / 48000.0);
        worst = std::max(worst, std::abs((*out)[k] - ideal));
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(BootSoundResample, FloatToSixteenBits) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 1.5/32768 scales to 1.5, rounded away from zero to 2; −0.5/32768 scales to −0.5, rounded to
    // −1; ±3 clamp to the ends; NaN and both infinities become 0.
    for (const Case& c : {Case{0.0f, 0}, Case{1.0f, 32767}, Case{-1.0f, -32768}, Case{0.5f, 16384}, Case{3.0f, 32767},
                          Case{-3.0f, -32768}, Case{1.5f / 32768.0f, 2}, Case{-0.5f / 32768.0f, -1},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{inf, 0}, Case{-inf, 0}}) {
        EXPECT_EQ(float_to_i16(c.in), c.out) << c.in;
    }
}

TEST(BootSoundErrors, TechnicalTextsAndUserMessages) {
    using E = SpeakerAssetImportError;
    constexpr std::string_view unrecognised = "无法识别这个音频文件，请选择 WAV、MP3、M4A、AAC、FLAC 或 Ogg 文件";
    constexpr std::string_view encoding = "这个音频的编码方式暂不受支持，请换一个音频文件后重试";
    struct Case {
        E error;
        std::string text;
        std::string_view message;
    };
    // Each variant's log text and the user sentence, which falls into three groups: unrecognised
    // file, unsupported encoding, or a sentence of its own.
    const std::vector<Case> cases = {
        {{E::Unsupported{"Invalid data found"}}, "unsupported or invalid audio file: Invalid data found", unrecognised},
        {{E::NoAudioTrack{}}, "the file does not contain a supported audio track", unrecognised},
        {{E::DecoderFailed{"x"}}, "failed to create audio decoder: x", unrecognised},
        {{E::DecodeFailed{"y"}}, "failed to decode audio: y", unrecognised},
        {{E::MissingSampleRate{}}, "decoded audio does not declare a sample rate", encoding},
        {{E::NoChannels{}}, "decoded audio does not contain any channels", encoding},
        {{E::ResampleFailed{"z"}}, "failed to resample audio: z", encoding},
        {{E::OpenFailed{"/a/b.wav", "No such file"}}, "failed to open audio file /a/b.wav: No such file",
         "无法打开这个音频文件，请确认文件仍在原位置并且可以读取"},
        {{E::Empty{}}, "the audio file contains no samples", "这个音频文件没有可播放内容，请选择其他文件"},
        {{E::TooLong{8}}, "boot sound exceeds the 8-second limit", "开机音不能超过 8 秒，请选择更短的音频"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(user_message(c.error), c.message) << c.text;
        // The refusal is recognised by its sentence, which is what the page is told.
        EXPECT_EQ(import_refusal_message(import_error(c.error)), std::string(c.message)) << c.text;
    }
    // Any other error, or the same sentence in another kind, is not a refusal to pass on.
    EXPECT_EQ(import_refusal_message(error::AppError::config("请选择有效的内置启动音")), std::nullopt);
    // The refusal sentence under the Internal kind is not passed on, so the kind is checked as
    // well as the text.
    EXPECT_EQ(import_refusal_message(error::AppError::internal(std::string(unrecognised))), std::nullopt);
}

}  // namespace
}  // namespace vk::speaker_assets_import
