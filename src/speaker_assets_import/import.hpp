#pragma once
// Boot sounds as the keyboard plays them: signed 16-bit mono PCM at 48 kHz,
// 1 to 384,000 samples (8 s). A sound comes from a built-in preset, from an
// audio file the user picked (WAV, MP3, M4A/AAC, raw AAC, FLAC, Ogg Vorbis:
// decoded, mixed to mono, converted to 48 kHz, held to 8 s), or is the
// silent choice.
//
//   auto loaded = co_await load_source(source, async::shared_runtime().blocking());
//   // loaded->source_name: what the page shows; loaded->pcm: none when silent

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "config/speaker_boot_sound.hpp"
#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::async {
class BlockingPool;
}

namespace vk::speaker_assets_import {

inline constexpr std::uint32_t OUTPUT_RATE = 48000;
inline constexpr std::uint32_t MAX_SECONDS = 8;
inline constexpr std::size_t MAX_SAMPLES = static_cast<std::size_t>(OUTPUT_RATE) * MAX_SECONDS;

// The largest file an import reads. The biggest sound the keyboard could take
// from a file is 8 s of uncompressed WAV in the widest layout in ordinary use:
// 8 channels (7.1) at 192 kHz in 64-bit float, 8 × 192,000 × 8 × 8 =
// 98,304,000 bytes; the rest is room for headers and tags such as a cover
// picture. A larger file is refused by its size before anything is decoded.
inline constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{128} * 1024 * 1024;
// What the decoder may read without producing audio (from the start, and
// again after each decoded block) before it is stopped: a stream of bytes a
// demuxer keeps scanning for a frame it never finds. Room for a large cover
// picture in front of the audio.
inline constexpr std::uint64_t NO_AUDIO_READ_BYTES = std::uint64_t{16} * 1024 * 1024;

using Pcm = std::vector<std::int16_t>;

// ---------------------------------------------------------------- import errors

// Why a sound could not be read. text() is the technical detail for the log;
// import_error() gives what the user sees.
struct SpeakerAssetImportError {
    struct OpenFailed {
        std::string path;
        std::string error;
    };
    // Over MAX_FILE_BYTES, refused before decoding.
    struct TooLarge {
        std::uint64_t size = 0;
        std::uint64_t limit = MAX_FILE_BYTES;
    };
    struct Unsupported {
        std::string detail;
    };
    struct NoAudioTrack {};
    struct DecoderFailed {
        std::string detail;
        // The decoder's libraries could not be opened: no file can be read.
        bool libraries_missing = false;
    };
    struct DecodeFailed {
        std::string detail;
    };
    struct MissingSampleRate {};
    struct NoChannels {};
    struct SampleRateChanged {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
    };
    struct Empty {};
    struct TooLong {
        std::uint32_t seconds = MAX_SECONDS;
    };
    struct ResampleFailed {
        std::string detail;
    };
    using Variant = std::variant<OpenFailed, TooLarge, Unsupported, NoAudioTrack, DecoderFailed, DecodeFailed,
                                 MissingSampleRate, NoChannels, SampleRateChanged, Empty, TooLong, ResampleFailed>;
    Variant value;

    [[nodiscard]] std::string text() const;
    template <class V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value);
    }
};

// The Config error shown to the user for an import error.
[[nodiscard]] error::AppError import_error(const SpeakerAssetImportError& error);
// The sentence of an import_error() refusal (the chosen file cannot serve), to
// be shown to the user as it stands; none for any other error.
[[nodiscard]] std::optional<std::string> import_refusal_message(const error::AppError& error);

// ---------------------------------------------------------------- decoding

// A readable, seekable source of encoded bytes (containers such as MP4 keep
// their index at the end).
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to buffer.size() bytes; 0 at the end. The error is the system's text.
    [[nodiscard]] virtual Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
    // To an absolute position; the new position.
    [[nodiscard]] virtual Result<std::uint64_t, std::string> seek(std::uint64_t position) = 0;
    // The total length, when known.
    [[nodiscard]] virtual std::optional<std::uint64_t> size() const = 0;
};

// The decoder's shared libraries (FFmpeg's), by soname. They are opened on
// the first decode, not when the program starts; one that is missing, or
// lacks a function the decoder calls, fails the import as DecoderFailed with
// libraries_missing, which the user is told as such.
struct DecoderLibraries {
    std::string avutil;
    std::string swresample;
    std::string avcodec;
    std::string avformat;
};
// Those of the FFmpeg this program was built against.
[[nodiscard]] DecoderLibraries system_decoder_libraries();

// Decodes `stream` to boot-sound PCM. `hint` (an extension such as "mp3", or
// empty) only weighs in the format probe. Stops at the first decoded block
// that takes the sound past 8 s, so a long file is refused without decoding
// it whole, and once NO_AUDIO_READ_BYTES are read without a decoded block
// (Unsupported while the format is probed, DecodeFailed after).
[[nodiscard]] Result<Pcm, SpeakerAssetImportError> decode_boot_sound(ByteStream& stream, std::string_view hint);
[[nodiscard]] Result<Pcm, SpeakerAssetImportError> decode_boot_sound(ByteStream& stream, std::string_view hint,
                                                                     const DecoderLibraries& libraries);
// A file, opened read-only; anything but a regular file, and a file over
// MAX_FILE_BYTES, is refused before a byte is read (a FIFO cannot hold the
// import up, a large file is not read at all).
[[nodiscard]] Result<Pcm, SpeakerAssetImportError> import_boot_sound_file(const std::string& path);
// Bytes in memory; a blank hint is none.
[[nodiscard]] Result<Pcm, SpeakerAssetImportError> import_boot_sound_bytes(std::span<const std::uint8_t> bytes,
                                                                           std::string_view hint);

// Mono float samples at `rate` to mono float at 48 kHz: floor(n × 48000 ÷ rate)
// samples exactly, the converter's start-up delay dropped.
[[nodiscard]] Result<std::vector<float>, SpeakerAssetImportError> resample_mono(std::span<const float> samples,
                                                                                std::uint32_t rate);
// Full scale ±1 to 16 bits (×32768, rounded half away from zero, clamped);
// NaN and infinities become 0.
[[nodiscard]] std::int16_t float_to_i16(float sample);

// ---------------------------------------------------------------- loading a choice

struct LoadedBootSound {
    std::string source_name;
    // None for the silent choice.
    std::optional<Pcm> pcm;
};

// What load_source runs on the blocking pool; tests replace them.
struct BootSoundSources {
    // preset_pcm's contract: none for an id outside the table.
    std::function<std::optional<Result<Pcm, SpeakerAssetImportError>>(std::string_view id)> preset;
    std::function<Result<Pcm, SpeakerAssetImportError>(const std::string& path)> file;
};
// preset_pcm and import_boot_sound_file.
[[nodiscard]] BootSoundSources default_boot_sound_sources();

// The display name and PCM of a choice, the work done on `pool`. Errors are
// Config texts for the user (the technical detail goes to the log), or
// Internal when the pool's job ended without a result.
[[nodiscard]] async::Task<Result<LoadedBootSound, error::AppError>> load_source(
    config::SpeakerBootSoundSource source, async::BlockingPool& pool,
    BootSoundSources sources = default_boot_sound_sources());

// What the page shows for a file: the path's last component when it is valid
// UTF-8 and not blank, else "自定义音频".
[[nodiscard]] std::string file_display_name(std::string_view path);

}  // namespace vk::speaker_assets_import
