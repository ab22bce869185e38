// The recogniser runs inside the event-tap callback, which the system disables
// when it is slow: this measures its cost per key event with the main page's
// usual registration.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/log/log.hpp"
#include "hotkey_engine/engine.hpp"

namespace {

using namespace vk::hotkey_engine;
using enum HotkeyKey;

class CountingOutlet final : public FrontendOutlet {
public:
    void fire_event(std::string_view id, std::string_view action) override {
        benchmark::DoNotOptimize(id.data());
        benchmark::DoNotOptimize(action.data());
        ++events;
    }
    void defer_capture(CapturedKeyEvent event) override { benchmark::DoNotOptimize(event.key.data()); }
    std::size_t events = 0;
};

HotkeyEngine make_engine() {
    // The figure is the recogniser's own work; a double tap's info line costs
    // whatever the installed sink costs and is measured apart below.
    vk::log::set_level(vk::log::Level::warn);
    auto policy = std::make_shared<std::atomic<std::uint8_t>>(ENTER_POLICY_SETTING_BIT | ENTER_POLICY_BUSY_BIT);
    HotkeyEngine engine = HotkeyEngine::with_enter_action_policy(policy);
    engine.apply_registration(1, true,
                              {
                                  {"unified", SingleModifierSpec{"RightMeta"}, true},
                                  {"edit", ComboSpec{{"Meta", "Shift"}, "E"}, true},
                                  {"enter", ComboSpec{{}, "Return"}, false},
                                  {"assist", DoubleTapSpec{"RightShift", 300}, false},
                              });
    return engine;
}

void run_script(benchmark::State& state, const std::vector<KeyEvent>& script) {
    HotkeyEngine engine = make_engine();
    CountingOutlet out;
    for (auto _ : state) {
        for (const KeyEvent& e : script) benchmark::DoNotOptimize(engine.process_event(e, out));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
    state.counters["events_sent"] = static_cast<double>(out.events);
}

KeyEvent down(HotkeyKey k) { return {KeyEventKind::Press, k}; }
KeyEvent up(HotkeyKey k) { return {KeyEventKind::Release, k}; }

// Ordinary typing: nothing matches, nothing is sent.
void BM_TypingNoMatch(benchmark::State& state) {
    std::vector<KeyEvent> script;
    for (HotkeyKey k : {H, E, L, L, O, Space, W, O, R, L, D}) {
        script.push_back(down(k));
        script.push_back(up(k));
    }
    run_script(state, script);
}
BENCHMARK(BM_TypingNoMatch);

// Push-to-talk: RightMeta held alone, "pressed" then "released".
void BM_SingleModifierHold(benchmark::State& state) { run_script(state, {down(RightMeta), up(RightMeta)}); }
BENCHMARK(BM_SingleModifierHold);

// A combo with its repeats: Command+Shift+E.
void BM_ComboWithRepeats(benchmark::State& state) {
    run_script(state, {down(LeftMeta), down(LeftShift), down(E), down(E), down(E), up(E), up(LeftShift), up(LeftMeta)});
}
BENCHMARK(BM_ComboWithRepeats);

// A double tap (the clock is real, the taps are back to back).
void BM_DoubleTap(benchmark::State& state) {
    run_script(state, {down(RightShift), up(RightShift), down(RightShift), up(RightShift)});
}
BENCHMARK(BM_DoubleTap);

// The same with its info line written to a sink that keeps nothing.
class NullSink final : public vk::log::Sink {
public:
    void write(const vk::log::Record& record) override { benchmark::DoNotOptimize(record.message.data()); }
};
void BM_DoubleTapWithInfoLog(benchmark::State& state) {
    auto previous = vk::log::current_sink();
    vk::log::set_sink(std::make_shared<NullSink>());
    HotkeyEngine engine = make_engine();
    vk::log::set_level(vk::log::Level::info);
    CountingOutlet out;
    const std::vector<KeyEvent> script = {down(RightShift), up(RightShift), down(RightShift), up(RightShift)};
    for (auto _ : state) {
        for (const KeyEvent& e : script) benchmark::DoNotOptimize(engine.process_event(e, out));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
    vk::log::set_sink(previous);
}
BENCHMARK(BM_DoubleTapWithInfoLog);

// A flags-changed event: reconciliation plus the event itself.
void BM_FlagsChangedWithReconcile(benchmark::State& state) {
    HotkeyEngine engine = make_engine();
    CountingOutlet out;
    for (auto _ : state) {
        engine.reconcile_modifier_flags(FLAG_MASK_COMMAND, out, LeftMeta);
        benchmark::DoNotOptimize(engine.process_event(down(LeftMeta), out));
        engine.reconcile_modifier_flags(0, out, LeftMeta);
        benchmark::DoNotOptimize(engine.process_event(up(LeftMeta), out));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2));
}
BENCHMARK(BM_FlagsChangedWithReconcile);

}  // namespace
