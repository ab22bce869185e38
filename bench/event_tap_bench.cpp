// The event-tap callback runs inside the system's event path: this measures
// it for a key that belongs to no shortcut (what nearly every keystroke is),
// with the main page's usual registration.

#include <benchmark/benchmark.h>

#include "base/log/log.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "shell/testing/test_app.hpp"

namespace {

using namespace vk::hotkey_engine;

class KeyEvent final : public vk::platform::TapEvent {
public:
    explicit KeyEvent(std::int64_t code) : m_code(code) {}
    std::int64_t integer_field(vk::platform::EventField field) const override {
        return field == vk::platform::FIELD_KEYBOARD_EVENT_KEYCODE ? m_code : 0;
    }
    std::uint64_t flags() const override { return 0; }

private:
    std::int64_t m_code;
};

void BM_CallbackForAKeyOfNoShortcut(benchmark::State& state) {
    vk::log::set_level(vk::log::Level::warn);
    vk::shell::testing::TestApp app;
    Hotkeys hotkeys;
    (void)hotkeys.with_lock(&HotkeyPart::engine, [](HotkeyEngine& e) {
        e.apply_registration(1, true,
                             {{"unified", SingleModifierSpec{"RightMeta"}, true},
                              {"edit", ComboSpec{{"Meta", "Shift"}, "E"}, true},
                              {"history", ComboSpec{{"Alt"}, "H"}, false}});
    });
    auto context = macos_listener::make_tap_context(app.app(), hotkeys);
    const KeyEvent a(0);  // "A"
    for (auto _ : state) {
        benchmark::DoNotOptimize(macos_listener::tap_callback(vk::platform::EVENT_KEY_DOWN, a, context.get()));
        benchmark::DoNotOptimize(macos_listener::tap_callback(vk::platform::EVENT_KEY_UP, a, context.get()));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2));
}
BENCHMARK(BM_CallbackForAKeyOfNoShortcut)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
