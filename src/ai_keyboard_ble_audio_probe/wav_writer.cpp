/*
 * Writes the probe's recording as a 16-bit mono PCM WAV at 16 kHz. create opens a new file with
 * mode 0600 and buffers a header whose data size is 0. write appends samples little-endian and
 * flushes the buffer to the descriptor before it would pass 64 KiB. finalize writes what is left,
 * rewrites the header in place with the real size and syncs the file. The faults hook is asked at
 * each step so that a test can fail it with a given text.
 */
#include "ai_keyboard_ble_audio_probe/wav_writer.hpp"

#include "audio/wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace vk::ai_keyboard_ble_audio_probe {

namespace {

constexpr std::uint32_t SAMPLE_RATE = 16000;
constexpr std::size_t BUFFER_BYTES = 64 * 1024;

std::string os_error() { return std::strerror(errno); }

}  // namespace

Result<ProbeWavWriter, std::string> ProbeWavWriter::create(const std::filesystem::path& path, WavFaults faults) {
    if (faults) {
        if (auto f = faults(WavStep::create)) return std::unexpected(std::move(*f));
    }
    // O_EXCL makes the open fail when the file already exists, so an earlier recording is never
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error());
    ProbeWavWriter writer(fd, std::move(faults));
    writer.m_buffer.reserve(BUFFER_BYTES);
    const auto header = audio::pcm16_mono_wav_header(SAMPLE_RATE, 0);
    writer.m_buffer.insert(writer.m_buffer.end(), header.begin(), header.end());
    return writer;
}

// The source's descriptor becomes -1, so only this writer finalises and closes the file.
ProbeWavWriter::ProbeWavWriter(ProbeWavWriter&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_faults(std::move(other.m_faults)),
      m_buffer(std::move(other.m_buffer)),
      m_data_bytes(other.m_data_bytes),
      m_finalized(other.m_finalized) {}

ProbeWavWriter::~ProbeWavWriter() {
    if (m_fd < 0) return;
    // Any failure here is dropped.
    if (!m_finalized) (void)finalize();
    ::close(m_fd);
}

std::optional<std::string> ProbeWavWriter::fault(WavStep step) const {
    if (!m_faults) return std::nullopt;
    return m_faults(step);
}

Result<void, std::string> ProbeWavWriter::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Repeats short writes and retries after EINTR until every byte is out.
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, std::string> ProbeWavWriter::write(std::span<const std::int16_t> samples) {
    if (auto f = fault(WavStep::write)) return std::unexpected(std::move(*f));
    // With the 44-byte header and 1280-byte frames, 51 frames fill 65324 bytes. The 52nd would
    // make 66604, over 65536, so the buffer is flushed first.
    if (m_buffer.size() + samples.size() * 2 > BUFFER_BYTES) VK_TRY(flush());
    for (std::int16_t s : samples) {
        const auto v = static_cast<std::uint16_t>(s);
        m_buffer.push_back(static_cast<std::uint8_t>(v));
        m_buffer.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    m_data_bytes += samples.size() * 2;
    return {};
}

Result<void, std::string> ProbeWavWriter::flush() {
    if (auto f = fault(WavStep::flush)) return std::unexpected(std::move(*f));
    VK_TRY(write_all(m_buffer));
    m_buffer.clear();
    return {};
}

Result<void, std::string> ProbeWavWriter::finalize() {
    // This is set before anything can fail, so the destructor does not retry a failed finalize.
    m_finalized = true;
    if (auto f = fault(WavStep::finalize)) return std::unexpected(std::move(*f));
    VK_TRY(write_all(m_buffer));
    m_buffer.clear();
    // The size is capped so that the 32-bit header field can't wrap.
    const auto data = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(m_data_bytes, audio::WAV_MAX_DATA_BYTES));
    const auto header = audio::pcm16_mono_wav_header(SAMPLE_RATE, data);
    if (::pwrite(m_fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        return std::unexpected(os_error());
    }
    if (::fsync(m_fd) != 0) return std::unexpected(os_error());
    return {};
}

}  // namespace vk::ai_keyboard_ble_audio_probe
