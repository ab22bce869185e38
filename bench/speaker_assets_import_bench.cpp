// Importing a boot sound of the full 8 s from a 44.1 kHz stereo file: decode,
// mono mix, conversion to 48 kHz and 16 bits. The WAV is written here, the MP3
// made from it by the system's ffmpeg (192 kbit/s). Reported as median_ms.

#include "speaker_assets_import/import.hpp"

#include "speaker_assets_import/test_support.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

namespace import = vk::speaker_assets_import;
using Clock = std::chrono::steady_clock;

struct Files {
    Files() {
        // Slightly under 8 s: an MP3 decodes a frame's padding past its input.
        const std::size_t frames = 44100 * 8 - 2048;
        import::testing::write_file(wav, import::testing::wav_bytes(44100, 2, import::testing::WavFormat::s16,
                                                                    import::testing::tone_s16(44100, 2, frames, 440)));
        import::testing::run_ffmpeg({"-i", wav.string(), "-c:a", "libmp3lame", "-b:a", "192k", mp3.string()});
    }
    import::testing::TempFolder dir;
    std::filesystem::path wav = dir / "boot.wav";
    std::filesystem::path mp3 = dir / "boot.mp3";
};

Files& files() {
    static Files f;
    return f;
}

void run(benchmark::State& state, const std::filesystem::path& file) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto pcm = import::import_boot_sound_file(file.string());
        const auto t1 = Clock::now();
        if (!pcm) {
            state.SkipWithError(pcm.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(pcm->data());
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_ImportEightSecondsMp3(benchmark::State& state) { run(state, files().mp3); }
void BM_ImportEightSecondsWav(benchmark::State& state) { run(state, files().wav); }

BENCHMARK(BM_ImportEightSecondsMp3)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ImportEightSecondsWav)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
