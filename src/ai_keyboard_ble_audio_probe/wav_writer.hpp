#pragma once
// The probe's recording: a WAV file (16-bit mono PCM at 16 kHz) written as a
// stream through a buffer, created new with mode 0600 since it holds a voice.
// Its sizes are written when it is finalised; a writer dropped unfinalised
// finalises itself and ignores what fails.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::ai_keyboard_ble_audio_probe {

enum class WavStep : std::uint8_t { create, write, flush, finalize };

// A test's seam: the text a step fails with, or none to let it run.
using WavFaults = std::function<std::optional<std::string>(WavStep)>;

class ProbeWavWriter {
public:
    [[nodiscard]] static Result<ProbeWavWriter, std::string> create(const std::filesystem::path& path,
                                                                   WavFaults faults = {});
    ProbeWavWriter(ProbeWavWriter&& other) noexcept;
    ProbeWavWriter& operator=(ProbeWavWriter&&) = delete;
    ProbeWavWriter(const ProbeWavWriter&) = delete;
    ~ProbeWavWriter();

    [[nodiscard]] Result<void, std::string> write(std::span<const std::int16_t> samples);
    [[nodiscard]] Result<void, std::string> flush();
    // The RIFF and data sizes, then everything to the disk.
    [[nodiscard]] Result<void, std::string> finalize();
    [[nodiscard]] std::uint64_t data_bytes() const { return m_data_bytes; }

private:
    ProbeWavWriter(int fd, WavFaults faults) : m_fd(fd), m_faults(std::move(faults)) {}
    [[nodiscard]] std::optional<std::string> fault(WavStep step) const;
    [[nodiscard]] Result<void, std::string> write_all(std::span<const std::uint8_t> bytes);

    int m_fd = -1;
    WavFaults m_faults;
    std::vector<std::uint8_t> m_buffer;
    std::uint64_t m_data_bytes = 0;
    bool m_finalized = false;
};

}  // namespace vk::ai_keyboard_ble_audio_probe
