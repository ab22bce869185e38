// What a start of the built program costs: the hook client as Claude Code's
// managed hook runs it (one datagram to a listener that answers at once, exec
// to exit), its peak resident memory and shared objects (read from /proc while
// a listener holds back its reply: a spawned child's own rusage would count
// the memory of the process that spawned it), and the full application from
// exec until it announces its main window, with the shared objects it has
// mapped once idle (from /proc/<pid>/maps) and whether FFmpeg is among them.
// /bin/true, started the same way, gives the machine's floor for a process
// start beside them. Each figure is taken over 20 runs; the aggregates give
// median, mean, spread (standard deviation), minimum and maximum.
//
// Pin it to one quiet core (the program inherits the affinity):
//   taskset -c 5 build/bench/bench/vk_bench_start
// VK_START_PROGRAM=<path> measures another build of the program.

#include <benchmark/benchmark.h>

#include "agent_adapters/adapter.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "program_rig.hpp"
#include "tests/peers/agent_listener/agent_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vk::bench::ProgramRig;

constexpr int RUNS = 20;

std::string program() {
    const char* other = std::getenv("VK_START_PROGRAM");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(VK_VELLUMKEY_EXE);
}

// The environment of this process with `set` replacing or adding entries and
// `unset` removed, as "NAME=value" strings.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& unset) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced && std::find(unset.begin(), unset.end(), name) == unset.end()) out.push_back(entry);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

// A started program with its standard input and output on pipes.
struct Started {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
};

Started start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Started s;
    if (::posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    s.stdin_fd = in[1];
    s.stdout_fd = out[0];
    return s;
}

// Distinct shared objects mapped into `pid` now, by path.
std::set<std::string> shared_objects(pid_t pid) {
    std::istringstream maps(vk::bench::read_text(fs::path("/proc") / std::to_string(pid) / "maps"));
    std::set<std::string> out;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const auto so = path.rfind(".so");
        if (so != std::string::npos && (so + 3 == path.size() || path[so + 3] == '.')) out.insert(path);
    }
    return out;
}

bool maps_ffmpeg(const std::set<std::string>& objects) {
    return std::any_of(objects.begin(), objects.end(), [](const std::string& p) {
        return p.find("libavformat") != std::string::npos || p.find("libavcodec") != std::string::npos;
    });
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// How long a program took from exec to its exit with code 0, its standard
// input given `input`; none when it did not start or ended otherwise.
std::optional<Steady::duration> run_timed(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                          std::string_view input) {
    const auto from = Steady::now();
    Started s = start(args, env);
    if (s.pid < 0) return std::nullopt;
    (void)!::write(s.stdin_fd, input.data(), input.size());
    ::close(s.stdin_fd);
    int status = 0;
    const pid_t ended = ::waitpid(s.pid, &status, 0);
    const auto took = Steady::now() - from;
    ::close(s.stdout_fd);
    if (ended != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return took;
}

// The noise floor beside the figures below: /bin/true from exec to exit, as
// the same spawn starts it.
void BM_TrueFromExecToExit(benchmark::State& state) {
    const auto env = environment({}, {});
    for (auto _ : state) {
        const auto took = run_timed({"/bin/true"}, env, "");
        if (!took) return state.SkipWithError("true did not end with 0");
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
    }
}

// The hook client from exec to exit, and its peak resident memory.
void BM_HookClientOneDatagram(benchmark::State& state) {
    auto rig = ProgramRig::make("vk-bench-start-hook");
    if (!rig) return state.SkipWithError("no temporary folder");
    const std::string exe = program();
    const auto* claude = vk::agent_adapters::find_agent_adapter("claude-code");
    if (!vk::agent_integration::install_hooks(claude->config_path(rig->home()), *claude, fs::canonical(exe))) {
        return state.SkipWithError("hooks not installed");
    }
    vk::peers::AgentListenerPeer listener(rig->home() / "Library/Application Support/Vellumkey/agent-port.key");
    const auto env = environment({{"HOME", rig->home().string()}, {"VELLUMKEY_AGENT_PORT", std::to_string(listener.port())}},
                                 {"SPDLOG_LEVEL", "VELLUMKEY_SIM_WORLD", "VELLUMKEY_SIM_CONTROL"});
    const std::vector<std::string> args = {exe, "--vellumkey-agent-hook", "--agent-event", "Stop", "--provider",
                                           "claude-code"};
    const std::string hook_json = R"({"session_id":"s1","turn_id":"t1","hook_event_name":"Stop"})";
    std::size_t sent = 0;
    for (auto _ : state) {
        const auto took = run_timed(args, env, hook_json);
        if (!took) return state.SkipWithError("the hook did not start or did not end with 0");
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        ++sent;
    }
    if (!listener.wait_for(sent, 5s)) state.SkipWithError("a signal was not received");
}

// A loopback UDP socket on an ephemeral port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// kB of a "Name:   N kB" line of /proc/<pid>/status.
double status_mb(const std::string& status, std::string_view name) {
    const auto at = status.find(name);
    if (at == std::string::npos) return 0.0;
    return std::strtod(status.c_str() + at + name.size(), nullptr) / 1024.0;
}

// The hook client's peak resident memory and shared objects, read when its
// datagram has arrived and before it is answered (all its work but the reply
// done by then).
void BM_HookClientHeldAtItsReply(benchmark::State& state) {
    auto rig = ProgramRig::make("vk-bench-start-held");
    if (!rig) return state.SkipWithError("no temporary folder");
    const std::string exe = program();
    const auto* claude = vk::agent_adapters::find_agent_adapter("claude-code");
    if (!vk::agent_integration::install_hooks(claude->config_path(rig->home()), *claude, fs::canonical(exe))) {
        return state.SkipWithError("hooks not installed");
    }
    Listener listener;
    if (listener.port == 0) return state.SkipWithError("no listener");
    const auto env = environment({{"HOME", rig->home().string()}, {"VELLUMKEY_AGENT_PORT", std::to_string(listener.port)}},
                                 {"SPDLOG_LEVEL", "VELLUMKEY_SIM_WORLD", "VELLUMKEY_SIM_CONTROL"});
    const std::vector<std::string> args = {exe, "--vellumkey-agent-hook", "--agent-event", "Stop", "--provider",
                                           "claude-code"};
    const std::string hook_json = R"({"session_id":"s1","turn_id":"t1","hook_event_name":"Stop"})";
    for (auto _ : state) {
        Started s = start(args, env);
        if (s.pid < 0) return state.SkipWithError("not started");
        (void)!::write(s.stdin_fd, hook_json.data(), hook_json.size());
        ::close(s.stdin_fd);
        pollfd p{listener.fd, POLLIN, 0};
        char datagram[4096];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const bool arrived = ::poll(&p, 1, 20000) == 1 &&
                             ::recvfrom(listener.fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from),
                                        &from_size) > 0;
        const std::string status = vk::bench::read_text(fs::path("/proc") / std::to_string(s.pid) / "status");
        const auto objects = shared_objects(s.pid);
        if (arrived) {
            (void)::sendto(listener.fd, "ok", 2, 0, reinterpret_cast<const sockaddr*>(&from), from_size);
        }
        int ended = 0;
        ::waitpid(s.pid, &ended, 0);
        ::close(s.stdout_fd);
        if (!arrived) return state.SkipWithError("no signal arrived");
        if (objects.empty()) return state.SkipWithError("the client ended before it was read");
        state.SetIterationTime(1e-3);
        state.counters["peak_rss_mb"] = status_mb(status, "VmHWM:");
        state.counters["shared_objects"] = static_cast<double>(objects.size());
        state.counters["ffmpeg_mapped"] = maps_ffmpeg(objects) ? 1.0 : 0.0;
    }
}

// The full application from exec to the main window's line on standard
// output; then, once its setup has completed, the shared objects it maps.
void BM_StartToMainWindow(benchmark::State& state) {
    const std::string exe = program();
    for (auto _ : state) {
        auto rig = ProgramRig::make("vk-bench-start-app");
        if (!rig) return state.SkipWithError("no temporary folder");
        rig->write_world(false);
        auto env = environment({{"HOME", rig->home().string()},
                                {"VELLUMKEY_AGENT_PORT", std::to_string(vk::bench::free_udp_port())},
                                {"VELLUMKEY_SIM_WORLD", (rig->root() / "world.json").string()},
                                {"VELLUMKEY_SIM_CONTROL", rig->control_socket().string()}},
                               {"DISPLAY", "WAYLAND_DISPLAY", "SPDLOG_LEVEL"});
        const auto from = Steady::now();
        Started s = start({exe}, env);
        if (s.pid < 0) return state.SkipWithError("not started");
        ::close(s.stdin_fd);
        std::string out;
        bool announced = false;
        const auto deadline = from + 30s;
        while (!announced && Steady::now() < deadline) {
            pollfd p{s.stdout_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(s.stdout_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            announced = out.find("Main window: ") != std::string::npos && out.find('\n', out.find("Main window: ")) != std::string::npos;
        }
        const auto took = Steady::now() - from;
        const bool idle = announced && rig->logged("Startup stage: setup:complete");
        const auto objects = idle ? shared_objects(s.pid) : std::set<std::string>{};
        ::kill(s.pid, SIGTERM);
        int status = 0;
        ::waitpid(s.pid, &status, 0);
        ::close(s.stdout_fd);
        if (!announced) return state.SkipWithError("the main window was not announced");
        if (!idle) return state.SkipWithError("setup did not complete");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        state.counters["shared_objects_idle"] = static_cast<double>(objects.size());
        state.counters["ffmpeg_mapped"] = maps_ffmpeg(objects) ? 1.0 : 0.0;
    }
}

void twenty_runs(benchmark::internal::Benchmark* b) {
    b->Iterations(1)
        ->Repetitions(RUNS)
        ->ComputeStatistics("min", minimum)
        ->ComputeStatistics("max", maximum)
        ->ReportAggregatesOnly()
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_TrueFromExecToExit)->Apply(twenty_runs);
BENCHMARK(BM_HookClientOneDatagram)->Apply(twenty_runs);
BENCHMARK(BM_HookClientHeldAtItsReply)->Apply(twenty_runs);
BENCHMARK(BM_StartToMainWindow)->Apply(twenty_runs);

}  // namespace
