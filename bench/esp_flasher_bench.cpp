// Reading and writing 1 MiB of the keyboard's flash through a pseudo-terminal
// with the chip's loader on the far side, once unpaced and once paced as the
// line at 460,800 baud (46,080 bytes a second in each direction). Counters:
// the seconds taken, the bytes that crossed the line in the paced direction,
// and the ratio of the time to those bytes at 46,080 B/s.
#include "esp_flasher/flasher.hpp"
#include "esp_flasher/test_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace vk;
constexpr std::uint32_t MIB = 1024 * 1024;
// Ten line bits per byte: 460,800 / 10 = 46,080 bytes a second.
constexpr double LINE_BYTES_PER_SECOND = 460800 / 10.0;

// Every progress hook is empty, so reporting adds nothing to the measured write time.
struct Noop final : esp_flasher::WriteProgress {
    void init(std::uint32_t, unsigned) override {}
    void update(unsigned) override {}
    void verifying() override {}
    void finish() override {}
};

std::unique_ptr<esp_flasher::Connection> connected(peers::keyboard::SerialFace& face, bool pace) {
    auto connection = esp_flasher::Connection::connect(esp_flasher::testing::open_port(face),
                                                       esp_flasher::testing::test_loader());
    // Returns nullptr both when the connection cannot be made and when the flash size probe fails.
    if (!connection || !(*connection)->detect_flash_size()) return nullptr;
    peers::keyboard::SerialScript script;
    script.pace = pace;
    // The script is set only after the handshake and size probe, so pacing slows just the measured
    // transfer, not the setup.
    face.set_script(script);
    return std::move(*connection);
}

void BM_ReadOneMebibyte(benchmark::State& state) {
    const bool pace = state.range(0) != 0;
    auto face = esp_flasher::testing::start_face();
    std::vector<std::uint8_t> pattern(MIB);
    // i * 7 repeats every 256 bytes, and adding i >> 12 shifts each 4 KiB block by one. For
    // example, byte 4096 is 1 where byte 0 is 0, so a misplaced block fails the compare.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    // The same offset the read targets, so the read should return exactly this pattern.
    face->put_flash(0x100000, pattern);
    auto c = connected(*face, pace);
    if (!c) {
        state.SkipWithError("no connection");
        return;
    }
    double seconds = 0;
    std::uint64_t line = 0;
    for (auto _ : state) {
        const std::uint64_t sent_before = face->line_bytes_sent();
        const auto start = std::chrono::steady_clock::now();
        auto read = c->read_flash(0x100000, MIB);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Bytes the face sent to the host during the read, which is the paced direction for reads.
        line = face->line_bytes_sent() - sent_before;
        if (!read || *read != pattern) state.SkipWithError("read failed");
    }
    state.counters["seconds"] = seconds;
    state.counters["line_bytes"] = static_cast<double>(line);
    // Ratio of the measured time to the ideal line time. For example, 1,100,000 line bytes take
    // 1,100,000 / 46,080 ≈ 23.9 s, so a 24.5 s read scores about 1.03.
    state.counters["time_per_line_time"] = seconds / (static_cast<double>(line) / LINE_BYTES_PER_SECOND);
}
BENCHMARK(BM_ReadOneMebibyte)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WriteOneMebibyte(benchmark::State& state) {
    const bool pace = state.range(0) != 0;
    auto face = esp_flasher::testing::start_face();
    auto c = connected(*face, pace);
    if (!c) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<std::uint8_t> image(MIB);
    // Like the read pattern, but i >> 10 shifts the value every 1 KiB.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
    const esp_flasher::FlashSegment segments[] = {{0x10000, image}};
    double seconds = 0;
    std::uint64_t line = 0;
    for (auto _ : state) {
        Noop progress;
        const std::uint64_t received_before = face->line_bytes_received();
        const auto start = std::chrono::steady_clock::now();
        auto written = c->write_segments(segments, progress);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // For writes the paced direction is host to face, so the bytes the face received are
        // counted.
        line = face->line_bytes_received() - received_before;
        if (!written) state.SkipWithError(written.error().text.c_str());
    }
    state.counters["seconds"] = seconds;
    state.counters["line_bytes"] = static_cast<double>(line);
    state.counters["time_per_line_time"] = seconds / (static_cast<double>(line) / LINE_BYTES_PER_SECOND);
    // The whole bootstrap bundle at the same rate.
    state.counters["bundle_seconds"] = seconds * 3189760.0 / MIB;
}
// With Iterations(1), the single run's seconds and line counters are the result; Arg 0 runs
// unpaced and Arg 1 paced.
BENCHMARK(BM_WriteOneMebibyte)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
