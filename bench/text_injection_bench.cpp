// Delivering a final text by typing: capturing the frontmost application's
// exact editable control and posting the one Unicode key event pair, up to the
// posted key-up. The path has no sleep; the figure is the re-verifications'
// platform calls and the UTF-16 payload. Log records are off (warn level), so
// the sink's cost is not part of it.

#include <benchmark/benchmark.h>

#include "base/log/log.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"
#include "text_injection/macos/keys.hpp"
#include "text_injection/macos/target.hpp"

#include <string>

namespace {

using namespace vk::text_injection::macos;

void capture_and_type(benchmark::State& state) {
    vk::log::set_level(vk::log::Level::warn);
    vk::platform::sim::World world(vk::platform::sim::World::Options{.home = "/tmp/vk-bench-typing-home"});
    vk::platform::ScopedInstall install(world);
    const auto area = world.desktop().open_editor({"Notes", "com.example.notes", 4242});
    const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        auto target = capture_frontmost_injection_target_macos("final text injection");
        if (!target || !target->is_exact_editable()) {
            state.SkipWithError("capture failed");
            break;
        }
        auto typed = inject_unicode_text_to_current_responder_macos(text, std::move(*target));
        if (!typed) {
            state.SkipWithError("typing failed");
            break;
        }
        state.PauseTiming();
        world.desktop().set_text(area, {});
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Each iteration leaves its posts in the world's log, so the counts are fixed.
BENCHMARK(capture_and_type)->Arg(10)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(capture_and_type)->Arg(10000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
