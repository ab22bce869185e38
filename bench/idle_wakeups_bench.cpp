// Idle wake-ups of the built program: it runs with no sign-in, once with no
// keyboard and once with a USB keyboard in its simulated world, and after it
// has settled the voluntary context switches of each of its threads
// (/proc/<pid>/task/*/status) are read over a few seconds of idle. Each
// voluntary switch is one time a thread went to sleep, so their rate is the
// rate of wake-ups. The figures are printed per thread and as counters.
//
// VK_IDLE_PROGRAM=<path> measures another build of the program.

#include <benchmark/benchmark.h>

#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "program_rig.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vk::bench::ProgramRig;
using vk::bench::read_text;

// Idle time after start-up before counting, and the counted window.
constexpr auto SETTLE = 4s;
constexpr auto WINDOW = 6s;

struct ThreadCount {
    std::string name;
    std::uint64_t voluntary = 0;
};

// tid -> name and voluntary switches, for every thread of `pid` now.
std::map<std::string, ThreadCount> thread_counts(pid_t pid) {
    std::map<std::string, ThreadCount> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        ThreadCount c;
        c.name = read_text(task.path() / "comm");
        if (!c.name.empty() && c.name.back() == '\n') c.name.pop_back();
        std::istringstream status(read_text(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                c.voluntary = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        out.emplace(task.path().filename().string(), std::move(c));
    }
    return out;
}

std::string program() {
    const char* other = std::getenv("VK_IDLE_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(VK_VELLUMKEY_EXE);
}

void idle_wakeups(benchmark::State& state, bool keyboard) {
    auto rig = ProgramRig::make("vk-bench-idle");
    if (!rig) {
        state.SkipWithError("no temporary folder");
        return;
    }
    rig->write_world(keyboard);
    auto running = vk::process::Child::spawn(rig->program(program(), std::to_string(vk::bench::free_udp_port())));
    auto& clock = vk::time::system_clock();
    [&] {
        if (!running) return state.SkipWithError("the program did not start");
        if (!rig->logged("Agent status listener ready on")) return state.SkipWithError("the agent listener did not start");
        if (keyboard && !rig->logged("app-command HID listener opened")) {
            return state.SkipWithError("the keyboard was not opened");
        }
        std::this_thread::sleep_for(SETTLE);
        for (auto _ : state) {
            const auto first = thread_counts(running->pid());
            const auto from = Steady::now();
            std::this_thread::sleep_for(WINDOW);
            const auto last = thread_counts(running->pid());
            const double seconds = std::chrono::duration<double>(Steady::now() - from).count();
            state.SetIterationTime(seconds);

            // Threads that lived through the whole window, busiest first.
            std::vector<std::pair<double, std::string>> rates;
            double total = 0;
            for (const auto& [tid, end] : last) {
                const auto start = first.find(tid);
                if (start == first.end()) continue;
                const double rate = static_cast<double>(end.voluntary - start->second.voluntary) / seconds;
                total += rate;
                if (rate > 0) rates.emplace_back(rate, end.name + " (" + tid + ")");
            }
            std::sort(rates.rbegin(), rates.rend());
            std::printf("%s: %zu threads, %.1f wake-ups/s in all\n", keyboard ? "keyboard open" : "no keyboard",
                        last.size(), total);
            for (const auto& [rate, name] : rates) std::printf("  %7.2f/s  %s\n", rate, name.c_str());
            state.counters["wakeups_per_s"] = total;
            state.counters["threads"] = static_cast<double>(last.size());
        }
    }();
    if (running) {
        (void)running->kill(vk::process::KillTarget::process, SIGTERM);
        (void)running->wait_until(clock, clock.now() + 20s);
    }
}

void BM_IdleNoKeyboard(benchmark::State& state) { idle_wakeups(state, false); }
void BM_IdleKeyboardOpen(benchmark::State& state) { idle_wakeups(state, true); }

BENCHMARK(BM_IdleNoKeyboard)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleKeyboardOpen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
