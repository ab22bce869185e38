// Routing the keyboard's input reports: one hotkey report, and a 1536-byte
// fixed text in 27 chunks of 59 bytes.
#include "ai_keyboard_hid/reports.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using vk::ai_keyboard_hid::route_live_hid_input;
using Report = std::array<std::uint8_t, 64>;

// Builds a 64-byte report with marker 0x11, then kind, chunk index, chunk count and payload length
// in bytes 1 to 4, and the payload from byte 5. A length of at most 59 keeps the payload inside
// the report.
Report body(std::uint8_t kind, std::uint8_t index, std::uint8_t count, const std::uint8_t* data, std::uint8_t length) {
    Report r{};
    r[0] = 0x11;
    r[1] = kind;
    r[2] = index;
    r[3] = count;
    r[4] = length;
    for (std::uint8_t i = 0; i < length; ++i) r[5 + i] = data[i];
    return r;
}

void BM_RouteHotkey(benchmark::State& state) {
    // The hotkey payload is a leading 1 byte followed by the key text.
    const std::uint8_t data[] = {1, 'c', 't', 'r', 'l', '+', 'f', '1'};
    // Kind 2 marks a hotkey, sent as chunk 0 of 1.
    const Report report = body(2, 0, 1, data, sizeof(data));
    for (auto _ : state) {
        auto routed = route_live_hid_input(report);
        benchmark::DoNotOptimize(routed);
    }
}
BENCHMARK(BM_RouteHotkey);

void BM_RouteFixedText1536(benchmark::State& state) {
    std::vector<std::uint8_t> text(1536);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + i % 26);
    std::vector<Report> reports;
    // 26 chunks of 59 bytes carry 1534 bytes, so the 27th chunk carries the remaining 2 and the
    // total is 1536.
    for (std::size_t i = 0; i < 27; ++i) {
        const std::size_t start = i * 59;
        const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(59, text.size() - start));
        // Kind 1 marks fixed text. Each chunk carries its own index and the total of 27.
        reports.push_back(body(1, static_cast<std::uint8_t>(i), 27, text.data() + start, n));
    }
    // Each iteration routes all 27 chunks, so the figure covers the whole text.
    for (auto _ : state) {
        for (const auto& report : reports) {
            auto routed = route_live_hid_input(report);
            benchmark::DoNotOptimize(routed);
        }
    }
}
BENCHMARK(BM_RouteFixedText1536);

}  // namespace
