// Decoding through FFmpeg: the container is read through our own AVIOContext
// (a 64 KiB buffer over a ByteStream), one audio track is decoded, every block
// is turned into interleaved float by libswresample at its own rate and
// channel count, mixed to mono, then converted to 48 kHz. FFmpeg is called
// only through the table of ffmpeg.hpp, opened on the first decode.

#include "speaker_assets_import/import.hpp"

#include "speaker_assets_import/ffmpeg.hpp"

#include "base/text/text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::speaker_assets_import {
namespace {

// Size of the av_malloc'd buffer given to avio_alloc_context. Each read_packet call is asked for
// at most this many bytes.
constexpr int IO_BUFFER_BYTES = 64 * 1024;

std::string av_error_text(const Ffmpeg& ff, int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    // Falls back to "error <code>" when av_strerror cannot describe the code.
    if (ff.av_strerror(code, buffer, sizeof buffer) < 0) return fmt::format("error {}", code);
    return buffer;
}

// A container must not make the demuxer open anything besides the stream it
// was given (playlists, external references).
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    // Installed as io_open on the format context. Returning EPERM fails every nested open, while
    // the given stream is still read through pb.
    return AVERROR(EPERM);
}

// The stream as the demuxer reads it, with a count of the bytes read since
// the last decoded block: a demuxer scanning a file for frames that are not
// there (a parser holds what it scanned) is stopped at the budget, whatever
// it does with the error.
struct BudgetedStream {
    ByteStream& stream;
    // Bytes handed to the demuxer since the last block that yielded samples. MonoCollector resets
    // it through audio_decoded.
    std::uint64_t since_audio = 0;
    // Set once the budget is hit, so callers report detail() instead of whatever error FFmpeg made
    // of EFBIG.
    bool exhausted = false;

    void audio_decoded() { since_audio = 0; }
    [[nodiscard]] std::string detail() const {
        return fmt::format("no audio decoded in {} bytes read", NO_AUDIO_READ_BYTES);
    }
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto* budgeted = static_cast<BudgetedStream*>(opaque);
    // Checked before reading, so reads go on while the count is below the budget. The last
    // accepted read can overshoot it by up to one buffer (64 KiB) before the next call refuses.
    if (budgeted->since_audio >= NO_AUDIO_READ_BYTES) {
        budgeted->exhausted = true;
        return AVERROR(EFBIG);
    }
    auto n = budgeted->stream.read(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(size)));
    // A stream error becomes EIO, and a zero-byte read is taken as end of file.
    if (!n) return AVERROR(EIO);
    if (*n == 0) return AVERROR_EOF;
    budgeted->since_audio += *n;
    return static_cast<int>(*n);
}

std::int64_t seek_stream(void* opaque, std::int64_t offset, int whence) {
    ByteStream* stream = &static_cast<BudgetedStream*>(opaque)->stream;
    // AVSEEK_SIZE asks only for the total size. A stream without one answers ENOSYS, so FFmpeg
    // treats the size as unknown.
    if ((whence & AVSEEK_SIZE) != 0) {
        const auto size = stream->size();
        return size ? static_cast<std::int64_t>(*size) : AVERROR(ENOSYS);
    }
    // Only absolute seeks are served, with AVSEEK_FORCE ignored. SEEK_CUR, SEEK_END and negative
    // offsets get EINVAL. Seeks do not touch the byte budget.
    if ((whence & ~AVSEEK_FORCE) != SEEK_SET || offset < 0) return AVERROR(EINVAL);
    auto at = stream->seek(static_cast<std::uint64_t>(offset));
    if (!at) return AVERROR(EIO);
    return static_cast<std::int64_t>(*at);
}

// Deleters for unique_ptr guards. Each holds the function table because FFmpeg is reached only
// through it.
struct FormatCloser {
    const Ffmpeg* ff;
    void operator()(AVFormatContext* ctx) const { ff->avformat_close_input(&ctx); }
};
struct IoCloser {
    const Ffmpeg* ff;
    void operator()(AVIOContext* io) const {
        if (io == nullptr) return;
        // Frees io->buffer rather than the pointer first passed in, because the context owns its
        // buffer and may replace it. av_freep also nulls the field.
        ff->av_freep(&io->buffer);
        ff->avio_context_free(&io);
    }
};
struct CodecCloser {
    const Ffmpeg* ff;
    void operator()(AVCodecContext* ctx) const { ff->avcodec_free_context(&ctx); }
};
struct PacketCloser {
    const Ffmpeg* ff;
    void operator()(AVPacket* p) const { ff->av_packet_free(&p); }
};
struct FrameCloser {
    const Ffmpeg* ff;
    void operator()(AVFrame* f) const { ff->av_frame_free(&f); }
};
struct SwrCloser {
    const Ffmpeg* ff;
    void operator()(SwrContext* s) const { ff->swr_free(&s); }
};

using Error = SpeakerAssetImportError;
template <class T>
using Outcome = Result<T, Error>;

// Wraps a variant alternative into the error type, so each failure site reads
// fail(make(Error::X{...})).
Error make(Error::Variant v) { return Error{std::move(v)}; }

// Collects decoded blocks as mono float at the first block's rate, refusing
// what would pass 8 s.
class MonoCollector {
public:
    // Keeps references to ff and input, so both must outlive the collector. Copying is deleted
    // because the converter and the channel layout are owned.
    MonoCollector(const Ffmpeg& ff, BudgetedStream& input) : m_ff(ff), m_input(input), m_swr(nullptr, SwrCloser{&ff}) {}
    MonoCollector(const MonoCollector&) = delete;
    MonoCollector& operator=(const MonoCollector&) = delete;
    // The copied channel layout may own allocated data, so it is released here; m_swr frees
    // itself.
    ~MonoCollector() { m_ff.av_channel_layout_uninit(&m_layout); }

    Outcome<void> add(const AVFrame& frame) {
        // These checks run before any conversion. A missing rate, no channels, or a rate that
        // differs from the first block each fail the whole decode.
        if (frame.sample_rate <= 0) return fail(make(Error::MissingSampleRate{}));
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0) return fail(make(Error::NoChannels{}));
        const auto rate = static_cast<std::uint32_t>(frame.sample_rate);
        if (m_rate == 0) {
            m_rate = rate;
        } else if (rate != m_rate) {
            return fail(make(Error::SampleRateChanged{m_rate, rate}));
        }
        // A negative nb_samples counts as zero frames.
        const auto frames = static_cast<std::size_t>(std::max(frame.nb_samples, 0));
        const std::size_t limit = static_cast<std::size_t>(m_rate) * MAX_SECONDS;
        // Refuses when the stored samples plus this block would pass rate × MAX_SECONDS; the test
        // is written as a subtraction so it cannot overflow. With a limit of 384000 (48000 Hz × 8)
        // and 383000 stored, a 1024-frame block fails (threshold 382976). A 1000-frame block
        // passes, reaching exactly 384000.
        if (m_mono.size() > (frames > limit ? 0 : limit - frames)) return fail(make(Error::TooLong{}));
        // An empty block returns here, before a converter is built, and does not reset the read
        // budget.
        if (frames == 0) return {};

        VK_TRY(ensure_converter(frame));
        // Sized for as many frames as the input block, since the converter does no resampling. The
        // converted count may still come out smaller.
        m_interleaved.resize(frames * static_cast<std::size_t>(channels));
        std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(m_interleaved.data())};
        const int converted = m_ff.swr_convert(m_swr.get(), out, static_cast<int>(frames),
                                               const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        if (converted < 0) return fail(make(Error::DecodeFailed{av_error_text(m_ff, converted)}));
        const auto got = static_cast<std::size_t>(converted);
        // Each frame's channels are summed in double and averaged. For example, stereo 0.5 and
        // -0.25 give 0.125.
        for (std::size_t f = 0; f < got; ++f) {
            double sum = 0.0;
            for (int c = 0; c < channels; ++c) sum += m_interleaved[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            m_mono.push_back(static_cast<float>(sum / channels));
        }
        // Only a block that yielded samples resets the demuxer's byte budget.
        if (got > 0) m_input.audio_decoded();
        return {};
    }

    [[nodiscard]] std::uint32_t rate() const { return m_rate; }
    [[nodiscard]] const std::vector<float>& mono() const { return m_mono; }

private:
    // Interleaved float out of any sample format, with the same channels and
    // rate: no remixing, no resampling. Rebuilt when a block's format or
    // channel layout differs from the last one.
    Outcome<void> ensure_converter(const AVFrame& frame) {
        const auto format = static_cast<AVSampleFormat>(frame.format);
        // Reuses the converter when format and layout match. The rate is not compared, because a
        // rate change already failed in add.
        if (m_swr && format == m_format && m_ff.av_channel_layout_compare(&m_layout, &frame.ch_layout) == 0) return {};
        // The old converter and layout are dropped first, so a failed copy leaves no converter
        // behind and the next call rebuilds it.
        m_swr.reset();
        m_ff.av_channel_layout_uninit(&m_layout);
        if (const int rc = m_ff.av_channel_layout_copy(&m_layout, &frame.ch_layout); rc < 0) {
            return fail(make(Error::DecodeFailed{av_error_text(m_ff, rc)}));
        }
        m_format = format;
        SwrContext* swr = nullptr;
        // Both sides share layout and rate; only the sample format changes, to packed float.
        int rc = m_ff.swr_alloc_set_opts2(&swr, &m_layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, &m_layout, format,
                                          frame.sample_rate, 0, nullptr);
        if (rc >= 0) rc = m_ff.swr_init(swr);
        if (rc < 0) {
            // The half-built context is not yet owned by m_swr, so it is freed here.
            m_ff.swr_free(&swr);
            return fail(make(Error::DecodeFailed{av_error_text(m_ff, rc)}));
        }
        m_swr.reset(swr);
        return {};
    }

    const Ffmpeg& m_ff;
    BudgetedStream& m_input;
    // Rate of the first accepted block, 0 until then. Every later block must match it.
    std::uint32_t m_rate = 0;
    std::vector<float> m_mono;
    // Scratch buffer reused across blocks, holding one block's interleaved samples.
    std::vector<float> m_interleaved;
    std::unique_ptr<SwrContext, SwrCloser> m_swr;
    // Layout the current converter was built for, compared with each new block's layout.
    AVChannelLayout m_layout{};
    AVSampleFormat m_format = AV_SAMPLE_FMT_NONE;
};

// The default audio track with a decoder, else the first audio track with one.
const AVStream* choose_track(const Ffmpeg& ff, const AVFormatContext& ctx) {
    const AVStream* first = nullptr;
    // One pass over all streams. A default-disposition audio stream with a decoder is returned at
    // once; otherwise the earliest qualifying one is kept. Returns null if no audio stream has a
    // decoder.
    for (unsigned i = 0; i < ctx.nb_streams; ++i) {
        const AVStream* s = ctx.streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (ff.avcodec_find_decoder(s->codecpar->codec_id) == nullptr) continue;
        if ((s->disposition & AV_DISPOSITION_DEFAULT) != 0) return s;
        if (first == nullptr) first = s;
    }
    return first;
}

// Moves every frame the decoder has ready into the collector.
Outcome<void> drain_frames(const Ffmpeg& ff, AVCodecContext& codec, AVFrame& frame, MonoCollector& collector) {
    for (;;) {
        const int rc = ff.avcodec_receive_frame(&codec, &frame);
        // EAGAIN means the decoder wants more input and EOF means it is fully flushed; both end
        // the drain without error.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
        if (rc < 0) return fail(make(Error::DecodeFailed{av_error_text(ff, rc)}));
        auto added = collector.add(frame);
        // Unreferenced before the result is checked, so the reused AVFrame holds no buffers on
        // either path.
        ff.av_frame_unref(&frame);
        if (!added) return added;
    }
}

class FileStream final : public ByteStream {
public:
    explicit FileStream(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    // Owns the descriptor from construction and closes it here. Callers must not close it after
    // handing it over.
    ~FileStream() override { ::close(m_fd); }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            // Retried on EINTR; any other error is reported with its strerror text. A result of 0
            // bytes reaches read_packet as end of file.
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(std::string(std::strerror(errno)));
        }
    }
    Result<std::uint64_t, std::string> seek(std::uint64_t position) override {
        // Positions beyond off_t's range are refused before the cast could wrap.
        if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return fail(std::string(std::strerror(EINVAL)));
        }
        const off_t at = ::lseek(m_fd, static_cast<off_t>(position), SEEK_SET);
        if (at < 0) return fail(std::string(std::strerror(errno)));
        return static_cast<std::uint64_t>(at);
    }
    // The size comes from the fstat taken at open time, not from the descriptor now.
    std::optional<std::uint64_t> size() const override { return m_size; }

private:
    int m_fd;
    std::uint64_t m_size;
};

class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    Result<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
        // Reads at the end return 0 bytes. m_at never passes the span's size, because seek clamps
        // it.
        const std::size_t n = std::min(buffer.size(), m_bytes.size() - m_at);
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at), n, buffer.begin());
        m_at += n;
        return n;
    }
    Result<std::uint64_t, std::string> seek(std::uint64_t position) override {
        // Seeking past the end clamps to the end and reports that position, so the next read
        // returns 0 bytes.
        m_at = static_cast<std::size_t>(std::min<std::uint64_t>(position, m_bytes.size()));
        return m_at;
    }
    std::optional<std::uint64_t> size() const override { return m_bytes.size(); }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

std::string blank_to_none(std::string_view hint) {
    // A whitespace-only hint becomes empty; any other hint is passed on untrimmed.
    return text::trim(hint).empty() ? std::string() : std::string(hint);
}

}  // namespace

Result<Pcm, SpeakerAssetImportError> decode_boot_sound(ByteStream& stream, std::string_view hint) {
    // The system library names are computed once, on the first call. Loading the libraries is left
    // to open_ffmpeg.
    static const DecoderLibraries SYSTEM = system_decoder_libraries();
    return decode_boot_sound(stream, hint, SYSTEM);
}

Result<Pcm, SpeakerAssetImportError> decode_boot_sound(ByteStream& stream, std::string_view hint,
                                                       const DecoderLibraries& libraries) {
    auto opened = open_ffmpeg(libraries);
    // The true flag marks libraries that could not be loaded; import_error shows these as a
    // missing decoder component.
    if (!opened) return fail(make(Error::DecoderFailed{std::move(opened.error()), true}));
    const Ffmpeg& ff = **opened;

    // Allocated with av_malloc because IoCloser frees the context's buffer with av_freep.
    auto* io_buffer = static_cast<std::uint8_t*>(ff.av_malloc(IO_BUFFER_BYTES));
    if (io_buffer == nullptr) return fail(make(Error::Unsupported{av_error_text(ff, AVERROR(ENOMEM))}));
    // Declared before the AVIO context and the collector, which both point to it, so it outlives
    // them.
    BudgetedStream input{stream};
    std::unique_ptr<AVIOContext, IoCloser> io(
        ff.avio_alloc_context(io_buffer, IO_BUFFER_BYTES, 0, &input, &read_packet, nullptr, &seek_stream),
        IoCloser{&ff});
    if (!io) {
        // The context was never created, so the buffer is still this function's to free.
        ff.av_free(io_buffer);
        return fail(make(Error::Unsupported{av_error_text(ff, AVERROR(ENOMEM))}));
    }

    AVFormatContext* raw = ff.avformat_alloc_context();
    if (raw == nullptr) return fail(make(Error::Unsupported{av_error_text(ff, AVERROR(ENOMEM))}));
    raw->pb = io.get();
    // Set before opening, so nested opens are refused from the first probe on.
    raw->io_open = &refuse_nested_open;
    // The name only carries the hint: extension scoring applies, nothing is forced.
    const std::string name = hint.empty() ? std::string("input") : fmt::format("input.{}", hint);
    if (const int rc = ff.avformat_open_input(&raw, name.c_str(), nullptr, nullptr); rc < 0) {
        // avformat_open_input freed the context.
        return fail(make(Error::Unsupported{input.exhausted ? input.detail() : av_error_text(ff, rc)}));
    }
    // The guard takes ownership only after a successful open, since a failed open has already
    // freed raw.
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw, FormatCloser{&ff});

    const AVStream* track = choose_track(ff, *format);
    if (track == nullptr) return fail(make(Error::NoAudioTrack{}));
    // Not null, because choose_track returns only tracks whose codec has a decoder.
    const AVCodec* decoder = ff.avcodec_find_decoder(track->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, CodecCloser> codec(ff.avcodec_alloc_context3(decoder), CodecCloser{&ff});
    if (!codec) return fail(make(Error::DecoderFailed{av_error_text(ff, AVERROR(ENOMEM))}));
    if (const int rc = ff.avcodec_parameters_to_context(codec.get(), track->codecpar); rc < 0) {
        return fail(make(Error::DecoderFailed{av_error_text(ff, rc)}));
    }
    // Gives the decoder the stream's time base for interpreting packet timestamps.
    codec->pkt_timebase = track->time_base;
    if (const int rc = ff.avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
        return fail(make(Error::DecoderFailed{av_error_text(ff, rc)}));
    }

    std::unique_ptr<AVPacket, PacketCloser> packet(ff.av_packet_alloc(), PacketCloser{&ff});
    std::unique_ptr<AVFrame, FrameCloser> frame(ff.av_frame_alloc(), FrameCloser{&ff});
    if (!packet || !frame) return fail(make(Error::DecodeFailed{av_error_text(ff, AVERROR(ENOMEM))}));
    MonoCollector collector(ff, input);
    for (;;) {
        const int rc = ff.av_read_frame(format.get(), packet.get());
        // Checked before the return code. Once the budget is exhausted, the decode fails with the
        // budget detail whatever av_read_frame returned.
        if (input.exhausted) return fail(make(Error::DecodeFailed{input.detail()}));
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return fail(make(Error::DecodeFailed{av_error_text(ff, rc)}));
        // Packets of other streams are dropped, but their bytes still counted against the budget
        // when they were read.
        if (packet->stream_index != track->index) {
            ff.av_packet_unref(packet.get());
            continue;
        }
        const int sent = ff.avcodec_send_packet(codec.get(), packet.get());
        // Unreferenced at once, whether or not the send succeeded, so the packet can be reused on
        // the next read.
        ff.av_packet_unref(packet.get());
        if (sent < 0) return fail(make(Error::DecodeFailed{av_error_text(ff, sent)}));
        VK_TRY(drain_frames(ff, *codec, *frame, collector));
    }
    // The end of the stream: what the decoder still holds.
    if (const int rc = ff.avcodec_send_packet(codec.get(), nullptr); rc < 0 && rc != AVERROR_EOF) {
        return fail(make(Error::DecodeFailed{av_error_text(ff, rc)}));
    }
    VK_TRY(drain_frames(ff, *codec, *frame, collector));

    // A file whose blocks were all empty fails as Empty instead of producing zero-length PCM.
    if (collector.mono().empty()) return fail(make(Error::Empty{}));
    const std::vector<float> resampled = VK_TRY(resample_mono(collector.mono(), collector.rate()));
    // The collector bounded samples at the source rate; the length at the output rate is checked
    // against MAX_SAMPLES separately.
    if (resampled.size() > MAX_SAMPLES) return fail(make(Error::TooLong{}));
    Pcm pcm(resampled.size());
    // Each float sample goes through float_to_i16 into pcm, which was sized to match.
    std::transform(resampled.begin(), resampled.end(), pcm.begin(), &float_to_i16);
    return pcm;
}

Result<Pcm, SpeakerAssetImportError> import_boot_sound_file(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO. O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(make(Error::OpenFailed{path, std::strerror(errno)}));
    struct stat st {};
    // errno is saved before close could overwrite it.
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(make(Error::OpenFailed{path, std::strerror(e)}));
    }
    // Devices, FIFOs and directories are refused, so the size from fstat bounds what can be read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(make(Error::OpenFailed{path, "not a regular file"}));
    }
    // The size bound is checked before any decoding. Until FileStream takes the descriptor, every
    // early return closes it by hand.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES) {
        ::close(fd);
        return fail(make(Error::TooLarge{static_cast<std::uint64_t>(st.st_size), MAX_FILE_BYTES}));
    }
    // Reads of a regular file never block; the flag only kept open() from
    // waiting on a FIFO.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FileStream stream(fd, static_cast<std::uint64_t>(st.st_size));
    // For example, "/a/b/Sound.WAV" yields ".WAV" and so the hint "WAV". A bare "." or a non-UTF-8
    // extension yields no hint.
    const std::string extension = std::filesystem::path(path).extension().string();
    const std::string hint =
        extension.size() > 1 && text::is_valid_utf8(extension) ? blank_to_none(extension.substr(1)) : std::string();
    return decode_boot_sound(stream, hint);
}

Result<Pcm, SpeakerAssetImportError> import_boot_sound_bytes(std::span<const std::uint8_t> bytes,
                                                             std::string_view hint) {
    MemoryStream stream(bytes);
    // The bytes are read in place, so the span must stay valid for the whole call.
    return decode_boot_sound(stream, blank_to_none(hint));
}

}  // namespace vk::speaker_assets_import
