// PortAudio over ALSA without hardware: the test's HOME holds an .asoundrc
// whose capture PCM reads a raw 16-bit file (a "file" PCM on the "null" PCM,
// behind a "plug" that converts to what the stream asks for). PortAudio lists
// it and the capture free-runs through the file's samples; the file is kept
// within the stream's ALSA buffer, which a free-running source overruns.
#include "platform/portaudio/audio_devices_portaudio.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::platform::portaudio {
namespace {

TEST(PortAudio, CapturesTheFileOfAnAlsaCapturePcm) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-portaudio-XXXXXX").string();
    const std::filesystem::path home = ::mkdtemp(pattern.data());
    const auto raw = home / "in.raw";
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 1024; ++i) samples.push_back(static_cast<std::int16_t>((i * 37) % 20000 - 10000));
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    std::ofstream(home / ".asoundrc") << "pcm.vkfile {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                      << "  infile \"" << raw.string() << "\"\n  format \"raw\"\n}\n"
                                      << "pcm.vkmic {\n  type plug\n  slave {\n    pcm \"vkfile\"\n"
                                      << "    format S16_LE\n    rate 16000\n    channels 1\n  }\n}\n";
    ::setenv("HOME", home.c_str(), 1);

    auto devices = make_audio_devices();
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_EQ((*devices)->microphone_authorization(), MicrophoneAuthorization::authorized);
    auto mic = (*devices)->find_device("ALSA:vkmic");
    ASSERT_TRUE(mic) << "the .asoundrc capture PCM is listed";
    EXPECT_EQ((*mic)->name().value(), "vkmic");
    auto config = (*mic)->default_input_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_rate, 16000u);
    EXPECT_EQ(config->channels, 2u) << "at most two channels";
    EXPECT_EQ(config->format, AudioSampleFormat::f32);

    std::mutex mutex;
    std::vector<float> left;
    std::atomic<bool> done{false};
    auto stream = (*mic)->build_input_stream(
        StreamConfig{config->channels, config->sample_rate, 256}, config->format,
        [&](const InputData& in) {
            std::lock_guard lock(mutex);
            auto block = in.as<float>();
            for (std::size_t i = 0; i + 1 < block.size() && left.size() < samples.size(); i += 2) left.push_back(block[i]);
            if (left.size() >= samples.size()) done = true;
        },
        nullptr);
    ASSERT_TRUE(stream) << stream.error().debug_text();
    ASSERT_TRUE((*stream)->play());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stream->reset();
    ASSERT_TRUE(done);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_FLOAT_EQ(left[i], static_cast<float>(samples[i]) / 32768.0f) << "sample " << i;
    }
    EXPECT_EQ((*mic)->build_input_stream(StreamConfig{1, 16000, {}}, AudioSampleFormat::u24, nullptr, nullptr).error().kind,
              AudioErrorKind::stream_config_not_supported);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vk::platform::portaudio
