// One isolated clipboard read: the program's own executable started in the
// reader mode, its reply read and decoded, the child reaped; spawn to decoded
// text, on the real clock. The bench program is its own reader child.

#include <benchmark/benchmark.h>

#include "clipboard_reader_helper/reader.hpp"
#include "clipboard_reader_helper/reader_child_main.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace {

void isolated_read(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vk-bench-reader-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        vk::platform::sim::World world({.home = folder, .pasteboard_file = folder / "pasteboard.json"});
        vk::platform::ScopedInstall install(world);
        world.pasteboard_sim().write_as_other_app({vk::platform::plain_text_item("the selected text 名")});
        const std::atomic<bool> cancelled{false};
        for (auto _ : state) {
            auto text = vk::clipboard_reader_helper::read_clipboard_text_isolated_with_cancel(std::chrono::seconds(1),
                                                                                              cancelled);
            if (!text) {
                state.SkipWithError(text.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(text->data());
        }
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK(isolated_read)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    vk::clipboard_reader_helper::testing::serve_reader_mode_if_asked(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
