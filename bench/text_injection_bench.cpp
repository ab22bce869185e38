// Delivering a final text by typing: capturing the frontmost application's
// exact editable control and posting the one Unicode key event pair, up to the
// posted key-up. The path has no sleep; the figure is the re-verifications'
// platform calls and the UTF-16 payload. Log records are off (warn level), so
// the sink's cost is not part of it.
//
// Delivering by paste on the real clock into a Generic application (settle
// delay 130 ms): snapshot, temporary text, Cmd+V with its hold, the stability
// window and the restore. With another writer 200 ms after Cmd+V the figure is
// the time from that write to the paste's (ambiguous) return.

#include <benchmark/benchmark.h>

#include "base/log/log.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"
#include "text_injection/macos/keys.hpp"
#include "text_injection/macos/paste.hpp"
#include "text_injection/macos/target.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

constexpr std::uint64_t GENERIC_SETTLE_DELAY_MS = 130;

struct PasteDesk {
    vk::platform::sim::World world{vk::platform::sim::World::Options{.home = "/tmp/vk-bench-paste-home"}};
    vk::platform::ScopedInstall install{world};
    std::atomic<bool> pasted{false};
    PasteDesk() {
        vk::log::set_level(vk::log::Level::warn);
        world.desktop().open_editor({"Notes", "com.example.notes", 4242});
        world.pasteboard_sim().write_as_other_app({vk::platform::plain_text_item("the user's clipboard")});
        world.desktop().add_post_observer([this](const vk::platform::sim::PostedKey& key) {
            if (key.pasted) pasted = true;
        });
    }
    vk::text_injection::macos::MacResult<void> paste() {
        auto target = capture_current_responder_target_macos("final text injection");
        if (!target) return vk::fail(target.error());
        return inject_via_paste_mode_to_target_macos("第一行\nsecond line", GENERIC_SETTLE_DELAY_MS, std::move(*target),
                                                     vk::text_injection::ClipboardPreflightFallback::Reject,
                                                     process_paste_context());
    }
};

void paste_stable(benchmark::State& state) {
    PasteDesk desk;
    for (auto _ : state) {
        if (auto r = desk.paste(); !r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
    }
}

void paste_with_later_writer(benchmark::State& state) {
    PasteDesk desk;
    for (auto _ : state) {
        desk.pasted = false;
        std::chrono::steady_clock::time_point written;
        std::thread writer([&] {
            while (!desk.pasted) std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            written = std::chrono::steady_clock::now();
            desk.world.pasteboard_sim().write_as_other_app({vk::platform::plain_text_item("a clipboard manager")});
        });
        auto r = desk.paste();
        const auto returned = std::chrono::steady_clock::now();
        writer.join();
        if (r || r.error().kind() != MacErrorKind::paste_dispatch_ambiguous) {
            state.SkipWithError("the later write was not seen");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(returned - written).count());
    }
}

BENCHMARK(paste_stable)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(paste_with_later_writer)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
