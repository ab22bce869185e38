// A final text through the page path: the main page's inject_text through the
// shell's message path and the dispatcher, the permit admitted and spent, the
// delivery on the blocking pool, the attempt finished, up to the page's reply.
// Typed into a terminal the figure is the admission and the typing; pasted
// into a generic application it is mostly the paste's settle delay (130 ms)
// and stability window; "enterAfter" adds Return's 50 ms hold. Each iteration
// arms a fresh permit outside the timing. Log records are off (warn level).

#include <benchmark/benchmark.h>

#include "bench/app_harness.hpp"
#include "input/delivery_commands.hpp"
#include "platform/pasteboard.hpp"
#include "recording/control.hpp"
#include "recording/session_record.hpp"

#include <cstdint>
#include <string>

namespace {

using vk::recording::FinalActionPermit;
using vk::recording::RecordingControl;
using vk::recording::WsSessionState;

const vk::platform::sim::AppSpec TERMINAL{"Terminal", "com.apple.Terminal", 4300};
const vk::platform::sim::AppSpec NOTES{"Notes", "com.example.notes", 4301};

class PagePath {
public:
    explicit PagePath(const vk::platform::sim::AppSpec& app)
        : m_harness({.runtime_name = "bench-input",
                     .threads = 2,
                     .bind =
                         [](vk::ipc::CommandTable& table) {
                             (void)table.bind<vk::ipc::Command::inject_text>(
                                 &vk::input::inject_text_command, vk::ipc::state<vk::state::AppState>(),
                                 vk::ipc::arg<std::string>("text"), vk::ipc::optional_arg<bool>("enterAfter"),
                                 vk::ipc::optional_arg<std::string>("sessionId"));
                         },
                     .log_level = vk::log::Level::warn}) {
        m_harness.open_page();
        m_area = world().desktop().open_editor(app);
        world().pasteboard_sim().write_as_other_app({vk::platform::plain_text_item("the user's clipboard")});
    }

    vk::platform::sim::World& world() { return m_harness.world(); }

    // A voice session whose final result was just admitted.
    std::string arm() {
        const std::uint64_t id = ++m_session;
        const auto& state = m_harness.state();
        (void)state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            r.begin_session(id, FinalActionPermit::authorized);
            vk::recording::WsConfigSnapshot snapshot;
            snapshot.session_id = id;
            r.snapshot = snapshot;
            r.authorized_at = state->recording->time_source().now();
        });
        world().desktop().set_text(m_area, {});
        return std::to_string(id);
    }
    bool inject(const std::string& text, const std::string& session, bool enter_after) {
        const std::string args = R"({"text":")" + text + R"(","sessionId":")" + session + R"(","enterAfter":)" +
                                 (enter_after ? "true" : "false") + "}";
        const auto reply = m_harness.page().invoke("inject_text", args);
        return reply.ok && reply.value == R"("Text injected")";
    }

private:
    vk::bench::AppHarness m_harness;
    vk::platform::sim::AxNodeId m_area = 0;
    std::uint64_t m_session = 0;
};

void inject_text_page_path(benchmark::State& state, const vk::platform::sim::AppSpec& app, bool enter_after) {
    PagePath page(app);
    const std::string text(200, 'a');
    for (auto _ : state) {
        state.PauseTiming();
        const std::string session = page.arm();
        state.ResumeTiming();
        if (!page.inject(text, session, enter_after)) {
            state.SkipWithError("inject_text was not delivered");
            break;
        }
    }
}

void typed_into_terminal(benchmark::State& state) { inject_text_page_path(state, TERMINAL, false); }
void typed_into_terminal_enter_after(benchmark::State& state) { inject_text_page_path(state, TERMINAL, true); }
void pasted_into_generic(benchmark::State& state) { inject_text_page_path(state, NOTES, false); }
void pasted_into_generic_enter_after(benchmark::State& state) { inject_text_page_path(state, NOTES, true); }

// The world keeps every post in its log, so the counts stay fixed.
BENCHMARK(typed_into_terminal)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(typed_into_terminal_enter_after)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pasted_into_generic)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(pasted_into_generic_enter_after)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
