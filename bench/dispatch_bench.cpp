// IPC dispatch: recognising a command name and choosing its handler, for a
// known and an unknown name, with the heap allocations made on the way (there
// must be none before a handler is chosen); and a whole inline call for scale.

#include "ipc/dispatch.hpp"
#include "base/log/log.hpp"
#include "shell/testing/test_app.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced pair below is malloc/free on both sides; the compiler cannot
// tell once it inlines them into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vk;
using namespace vk::ipc;

std::shared_ptr<CommandTable> bench_table() {
    auto table = std::make_shared<CommandTable>();
    (void)table->bind<Command::get_ai_keyboard_speaker_assets_channel_state>([](const CommandContext&) { return 1; });
    (void)table->bind<Command::write_diagnostic_log>([](const CommandContext&, std::string) {},
                                                     arg<std::string>("message"));
    return table;
}

// Recognition and handler choice, the part that must not allocate.
void choose(benchmark::State& state, std::string_view name, bool known) {
    const auto table = bench_table();
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto command = recognise_command(name);
        benchmark::DoNotOptimize(command);
        const CommandTable::Runner* runner = command ? table->runner(*command) : nullptr;
        benchmark::DoNotOptimize(runner);
        if ((runner != nullptr) != known) state.SkipWithError("wrong answer");
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_ChooseKnownLongest(benchmark::State& s) { choose(s, "get_ai_keyboard_speaker_assets_channel_state", true); }
void BM_ChooseKnownShort(benchmark::State& s) { choose(s, "write_diagnostic_log", true); }
// Same length as a known name, differing in the last byte.
void BM_ChooseUnknownSameLength(benchmark::State& s) { choose(s, "write_diagnostic_loh", false); }
void BM_ChooseUnknownLength(benchmark::State& s) { choose(s, "e2e", false); }
BENCHMARK(BM_ChooseKnownLongest);
BENCHMARK(BM_ChooseKnownShort);
BENCHMARK(BM_ChooseUnknownSameLength);
BENCHMARK(BM_ChooseUnknownLength);

// The shell's invoke handler as a whole: an unknown name is refused without an
// allocation; a known inline command pays for its arguments and its answer.
void dispatch(benchmark::State& state, std::string command, std::string args, bool known) {
    vk::log::set_level(vk::log::Level::off);
    shell::testing::TestApp t(nullptr, nullptr, shell::testing::TestApp::Plugins::none);
    const Dispatcher dispatcher(bench_table(), async::executor_of(t.app().main_thread()));
    shell::Invoke invoke{std::move(command), std::move(args), "main", {}};
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        const bool handled = dispatcher.dispatch_ipc_command(t.app(), invoke);
        if (handled != known) state.SkipWithError("wrong answer");
    }
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_DispatchUnknown(benchmark::State& s) { dispatch(s, "write_diagnostic_loh", R"({"message":"hi"})", false); }
void BM_DispatchUnbound(benchmark::State& s) { dispatch(s, "get_daily_stats", "{}", false); }
void BM_DispatchKnownInline(benchmark::State& s) {
    dispatch(s, "write_diagnostic_log", R"({"message":"hi"})", true);
}
BENCHMARK(BM_DispatchUnknown);
BENCHMARK(BM_DispatchUnbound);
BENCHMARK(BM_DispatchKnownInline);

}  // namespace
