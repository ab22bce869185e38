// The built vellumkey executable as an agent's hook command runs it: the
// datagram a test listener receives, the exit codes, the bridge's kickstart
// through the simulated service manager, and the bridge flag. Each run gets its
// own home folder and agent port.

#include "agent_adapters/adapter.hpp"
#include "agent_integration/launch_agent.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_status/hook_client.hpp"
#include "agent_status/udp_socket.hpp"
#include "base/json/json.hpp"
#include "base/process/input.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "tests/peers/agent_listener/agent_listener.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <regex>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using peers::AgentListenerPeer;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint16_t free_port() {
    auto s = agent_status::UdpSocket::bind_loopback(0);
    return s ? s->local_port() : 0;
}

class HookClientExe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vk-hook-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_home = m_root / "home";
        fs::create_directories(m_home);
    }
    void TearDown() override { fs::remove_all(m_root); }

    [[nodiscard]] fs::path key_file() const { return m_home / "Library/Application Support/Vellumkey/agent-port.key"; }

    // The program (the built one unless told) with `args`.
    process::Command command(std::uint16_t port, std::vector<std::string> args,
                             const fs::path& program = VK_VELLUMKEY_EXE) {
        process::Command c;
        c.program = program;
        c.args = std::move(args);
        c.env.emplace_back("HOME", m_home.string());
        c.env.emplace_back("VELLUMKEY_AGENT_PORT", std::to_string(port));
        c.env.emplace_back("SPDLOG_LEVEL", std::nullopt);
        if (m_world) c.env.emplace_back("VELLUMKEY_SIM_WORLD", m_world->string());
        c.cwd = m_root;
        c.stdout_to = process::OutputTo::file(m_root / "stdout.txt");
        c.stderr_to = process::OutputTo::file(m_root / "stderr.txt");
        return c;
    }

    // Runs `c` to its end; standard input carries `input` when given, else it
    // is the null device.
    process::ExitStatus run_to_end(process::Command c, std::optional<std::string> input = std::nullopt,
                                   pid_t* pid = nullptr) {
        if (input) c.stdin_mode = process::StdinMode::pipe;
        auto child = process::Child::spawn(c);
        EXPECT_TRUE(child.has_value());
        if (!child) return {};
        if (pid != nullptr) *pid = child->pid();
        auto& clock = time::system_clock();
        if (input) {
            auto written = process::write_stdin(*child, *input, clock, clock.now() + 40s);
            // A client with nothing to send (no hooks of this copy) may end
            // before it reads its input; what it did is checked after.
            EXPECT_TRUE(written || written.error().text == "standard input: Broken pipe") << written.error().text;
        }
        auto status = child->wait_until(clock, clock.now() + 40s);
        EXPECT_TRUE(status && status->has_value()) << "the process did not end";
        return status && *status ? **status : process::ExitStatus{};
    }

    [[nodiscard]] std::string out() const { return read_text(m_root / "stdout.txt"); }
    [[nodiscard]] std::string err() const { return read_text(m_root / "stderr.txt"); }

    // A world file whose service manager keeps its table in <root>/jobs.json.
    void use_launchd(const std::string& jobs_json) {
        std::ofstream(m_root / "jobs.json") << jobs_json;
        m_world = m_root / "world.json";
        std::ofstream(*m_world) << R"({"launchd": {"jobs": ")" + (m_root / "jobs.json").string() +
                                        R"(", "uid": "501"}})";
    }

    fs::path m_root;
    fs::path m_home;
    std::optional<fs::path> m_world;
};

const std::vector<std::string> HOOK_ARGS = {"--vellumkey-agent-hook", "--agent-event", "UserPromptSubmit",
                                            "--provider", "my-agent"};

TEST_F(HookClientExe, HookModeSendsOneCompactKeyedSignalAndWritesNothing) {
    AgentListenerPeer listener(key_file());
    pid_t pid = 0;
    const auto status = run_to_end(
        command(listener.port(), HOOK_ARGS),
        R"({"session_id":" s1 ","turn_id":"t1","context":{"generation_id":"g1"},
            "subagent":{"agent_id":"a1"},"final_stop_reason":7,"event":{"final_stop_reason":"done"}})",
        &pid);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].key_ok);
    const std::string key = read_text(key_file());
    const std::regex expected(
        R"(\{"source":"my-agent:s1","provider":"my-agent","state":null,"event":"UserPromptSubmit","ttl_ms":null,)"
        R"("occurrence_id":"my-agent:userpromptsubmit:[0-9]+:)" + std::to_string(pid) +
        R"(","turn_id":"t1","generation_id":"g1","agent_id":"a1","terminal_reason":"done","key":")" + key + R"("\})");
    EXPECT_TRUE(std::regex_match(received[0].bytes, expected)) << received[0].bytes;
}

// Through a pipe, as an agent gives it: the client reads what arrives however
// long the system leaves it unscheduled between reads, so this holds on a busy
// machine.
TEST_F(HookClientExe, StandardInputIsParsedUpToFourMebibytesAndNoFurther) {
    AgentListenerPeer listener(key_file());
    const std::string head = R"({"session_id":"s1","pad":")";
    const std::string tail = R"("})";
    for (const std::size_t size : {std::size_t{4u << 20}, std::size_t{(4u << 20) + 1}}) {
        const std::string input = head + std::string(size - head.size() - tail.size(), 'x') + tail;
        const std::size_t before = listener.received().size();
        EXPECT_EQ(run_to_end(command(listener.port(), HOOK_ARGS), input).code, 0);
        const auto received = listener.received();
        ASSERT_EQ(received.size(), before + 1);
        const std::string source = size == (4u << 20) ? "my-agent:s1" : "my-agent";
        EXPECT_EQ(received.back().bytes.find(R"({"source":")" + source + R"(",)"), 0u) << received.back().bytes;
    }
}

// A client the system does not run for longer than its quiet wait, while its
// input lies in the pipe (stopped here, as a busy machine may leave it), still
// takes all of it once it runs again.
TEST_F(HookClientExe, AClientLeftUnscheduledStillTakesTheInputThatWasThere) {
    AgentListenerPeer listener(key_file());
    auto& clock = time::system_clock();
    const std::string head = R"({"session_id":"s1","pad":")";
    const std::string tail = R"("})";
    const std::string input = head + std::string((4u << 20) - head.size() - tail.size(), 'x') + tail;
    process::Command c = command(listener.port(), HOOK_ARGS);
    c.stdin_mode = process::StdinMode::pipe;
    auto child = process::Child::spawn(c);
    ASSERT_TRUE(child);
    // Stopped once it waits on its input: its first sleep (where the system
    // does not tell what a process waits in, its state says it sleeps).
    const std::string proc = "/proc/" + std::to_string(child->pid());
    const auto waits = [&] {
        const std::string wchan = read_text(proc + "/wchan");
        if (wchan.find("poll") != std::string::npos) return true;
        const std::string stat = read_text(proc + "/stat");
        const std::size_t after_name = stat.rfind(") ");
        return (wchan.empty() || wchan == "0") && after_name != std::string::npos && stat.size() > after_name + 2 &&
               stat[after_name + 2] == 'S';
    };
    const auto limit = clock.now() + 20s;
    while (!waits() && clock.now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waits()) << "the client never waited on its input";
    ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
    std::thread writer([&] {
        auto written = process::write_stdin(*child, input, clock, clock.now() + 40s);
        EXPECT_TRUE(written) << written.error().text;
    });
    // The pipe full, then longer than the quiet wait before the client runs again.
    int queued = 0;
    while (clock.now() < limit && (::ioctl(child->stdin_fd(), FIONREAD, &queued) != 0 || queued == 0)) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(2 * agent_status::HOOK_INPUT_QUIET);
    ASSERT_EQ(::kill(child->pid(), SIGCONT), 0);
    writer.join();
    auto status = child->wait_until(clock, clock.now() + 40s);
    ASSERT_TRUE(status && status->has_value()) << "the process did not end";
    EXPECT_EQ((*status)->code, 0);
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes.find(R"({"source":"my-agent:s1",)"), 0u) << received[0].bytes.substr(0, 200);
}

// An agent that keeps standard input open, or writes it slowly, does not keep
// the client: a whole object is taken as soon as it is there; otherwise the
// read ends when nothing has come for a while, or after a short cap on a slow
// drip, and the signal goes without identifiers.
TEST_F(HookClientExe, AnInputHeldOpenIsTakenWhenWholeAndOtherwiseLeftAndTheSignalStillGoes) {
    AgentListenerPeer listener(key_file());
    auto& clock = time::system_clock();
    struct Case {
        const char* name;
        std::string written;
        bool trickle;
        std::string source;
    };
    const Case cases[] = {
        {"whole object, held open", R"({"session_id":"s1"})", false, "my-agent:s1"},
        {"unfinished object, held open", R"({"session_id":"s1")", false, "my-agent"},
        {"unfinished object, one byte every 50 ms", R"({"session_id":"s1")", true, "my-agent"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        process::Command c = command(listener.port(), HOOK_ARGS);
        c.stdin_mode = process::StdinMode::pipe;
        auto child = process::Child::spawn(c);
        ASSERT_TRUE(child);
        ASSERT_EQ(::write(child->stdin_fd(), k.written.data(), k.written.size()),
                  static_cast<ssize_t>(k.written.size()));
        // The pipe stays open (and, trickling, keeps getting bytes) until the client ends or the test gives up.
        // A byte written as it ends raises SIGPIPE: blocked here (after the spawn, which would pass the mask
        // on) and taken back below.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        sigset_t previous_mask;
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_mask), 0);
        const auto limit = clock.now() + 20s;
        std::optional<process::ExitStatus> ended;
        while (!ended && clock.now() < limit) {
            if (k.trickle) (void)::write(child->stdin_fd(), " ", 1);
            auto status = child->wait_until(clock, clock.now() + 50ms);
            if (!status) break;
            if (*status) ended = **status;
        }
        const timespec no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr), 0);
        ASSERT_TRUE(ended) << "the client still waits on its input after 20 s";
        EXPECT_EQ(ended->code, 0);
        EXPECT_EQ(out(), "");
        const auto received = listener.received();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().bytes.find(R"({"source":")" + k.source + R"(","provider":"my-agent",)"), 0u)
            << received.back().bytes;
        child->close_stdin();
    }
    EXPECT_EQ(listener.received().size(), std::size(cases));
}

TEST_F(HookClientExe, AProviderWithoutHooksForThisCopySendsNothingAndWithThemItSends) {
    AgentListenerPeer listener(key_file());
    const std::vector<std::string> args = {"--vellumkey-agent-hook", "--agent-event", "SessionStart", "--provider", "codex"};
    EXPECT_EQ(run_to_end(command(listener.port(), args), "{}").code, 0);
    EXPECT_TRUE(listener.received().empty());

    const auto* codex = agent_adapters::find_agent_adapter("codex");
    ASSERT_NE(codex, nullptr);
    ASSERT_TRUE(agent_integration::install_hooks(codex->config_path(m_home), *codex, fs::canonical(VK_VELLUMKEY_EXE)));
    EXPECT_EQ(run_to_end(command(listener.port(), args), "{}").code, 0);
    ASSERT_EQ(listener.received().size(), 1u);
    EXPECT_EQ(listener.received()[0].bytes.find(R"({"source":"codex","provider":"codex","state":null,"event":"SessionStart",)"),
              0u);
    EXPECT_EQ(out(), "");
}

TEST_F(HookClientExe, WithoutListenerOrLaunchAgentHookModeEndsQuietlyAndByHandWithTheReason) {
    const std::uint16_t port = free_port();
    auto& clock = time::system_clock();
    const auto started = clock.now();
    EXPECT_EQ(run_to_end(command(port, HOOK_ARGS), "{}").code, 0);
    const auto took = clock.now() - started;
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
    // One wait of 450 ms and a refused kickstart; the margin is for a loaded machine.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::cout << "hook mode without a listener ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    EXPECT_EQ(run_to_end(command(port, {"--agent-status", "running", "--provider", "my-agent"})).code, 2);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "failed to start Vellumkey Vuvor Eriroz: " + fs::canonical(VK_VELLUMKEY_EXE).string() +
                         " 是开发构建产物，不能用作常驻的 Vellumkey Vuvor Eriroz；请从已安装的 Vellumkey 应用中启用 Agent 集成\n");

    // Refusals of the flags themselves.
    EXPECT_EQ(run_to_end(command(port, {"--agent-status", "Running"})).code, 2);
    EXPECT_EQ(err(), "unsupported --agent-status value\n");
    EXPECT_EQ(run_to_end(command(port, {"--vellumkey-agent-hook", "--agent-ttl-ms", "-5"})).code, 0);
    EXPECT_EQ(err(), "invalid --agent-ttl-ms value\n");
    EXPECT_EQ(out(), "");
}

TEST_F(HookClientExe, AnUnansweredSignalHasTheInstalledBridgeKickstartedAndIsSentAgain) {
    const fs::path exe = agent_integration::testing::make_app_bundle(m_home / "Applications/Vellumkey.app",
                                                                      {.program = fs::path(VK_VELLUMKEY_EXE)});
    const fs::path agent_file = agent_integration::launch_agent_path(m_home);
    fs::create_directories(agent_file.parent_path());
    std::ofstream(agent_file) << agent_integration::render_launch_agent(fs::canonical(exe), platform::APP_IDENTIFIER);
    use_launchd(R"({"jobs": {"com.vellumkey.agent-bridge": {"plist": ")" + agent_file.string() +
                R"(", "program": [")" + exe.string() + R"(", "--agent-bridge"]}}})");

    AgentListenerPeer listener(key_file(), AgentListenerPeer::Reply::error);
    listener.set_reply_from(2, AgentListenerPeer::Reply::ok);
    EXPECT_EQ(run_to_end(command(listener.port(), HOOK_ARGS, exe), "{}").code, 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
    const auto received = listener.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, received[1].bytes);

    auto jobs = json::parse(read_text(m_root / "jobs.json"));
    ASSERT_TRUE(jobs);
    const json::Array& calls = *jobs->find("calls")->if_array();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(json::write(calls[0]), R"({"args":["-u"],"status":"exit status: 0","tool":"id"})");
    EXPECT_EQ(json::write(calls[1]),
              R"({"args":["kickstart","gui/501/com.vellumkey.agent-bridge"],"status":"exit status: 0","tool":"launchctl"})");

}

TEST_F(HookClientExe, BridgeFlagFromTheBuildTreeEndsSilentlyAndFromAnInstalledBundleHoldsThePort) {
    const std::uint16_t port = free_port();
    EXPECT_EQ(run_to_end(command(port, {"--agent-bridge"})).code, 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
    EXPECT_FALSE(fs::exists(m_home / "Library/Application Support/Vellumkey/logs"));

    const fs::path exe = agent_integration::testing::make_app_bundle(m_home / "Applications/Vellumkey.app",
                                                                      {.program = fs::path(VK_VELLUMKEY_EXE)});
    auto child = process::Child::spawn(command(port, {"--agent-bridge"}, exe));
    ASSERT_TRUE(child);
    const fs::path diagnostic = m_home / "Library/Application Support/Vellumkey/logs/diagnostic.log";
    auto& clock = time::system_clock();
    const auto deadline = clock.now() + 20s;
    while (clock.now() < deadline && read_text(diagnostic).find("Vuvor Eriroz setup completed") == std::string::npos) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(read_text(diagnostic).find("Vuvor Eriroz setup completed with 0 product WebViews"), std::string::npos)
        << err();
    auto taken = agent_status::UdpSocket::bind_loopback(port);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().address_in_use());
    (void)child->kill(process::KillTarget::process, SIGTERM);
    auto status = child->wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0) << err();
    EXPECT_EQ(out(), "");
}

TEST_F(HookClientExe, TheRunningApplicationTakesSignalsAndAnswersASecondLaunch) {
    const std::uint16_t port = free_port();
    process::Command app = command(port, {});
    app.stdout_to = process::OutputTo::file(m_root / "app-stdout.txt");
    auto child = process::Child::spawn(app);
    ASSERT_TRUE(child);
    auto& clock = time::system_clock();
    const fs::path app_log = m_home / "Library/Application Support/Vellumkey/logs/app.log";
    auto wait_for = [&](const fs::path& file, std::string_view text) {
        const auto deadline = clock.now() + 20s;
        while (clock.now() < deadline && read_text(file).find(text) == std::string::npos) std::this_thread::sleep_for(10ms);
        return read_text(file).find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for(m_root / "app-stdout.txt", "Main window: ")) << err();
    ASSERT_TRUE(wait_for(app_log, "Agent status listener ready on 127.0.0.1:" + std::to_string(port)));

    EXPECT_EQ(run_to_end(command(port, HOOK_ARGS), R"({"session_id":"s1","turn_id":"t1"})").code, 0);
    EXPECT_TRUE(wait_for(app_log, "Agent lifecycle provider=custom event=UserPromptSubmit aggregate=running "
                                  "publish=true completion_pending=false"))
        << read_text(app_log);
    EXPECT_TRUE(wait_for(app_log, "Agent status queued state=running"));

    // A second launch is answered by the running one and ends. One that went
    // unanswered would give up after its retries with a line on standard error,
    // so that line, not the time taken, tells the two apart on a loaded machine.
    EXPECT_EQ(run_to_end(command(port, {})).code, 0);
    EXPECT_EQ(err(), "");
    // Without the key nothing is shown.
    auto sender = agent_status::UdpSocket::bind_loopback(0);
    ASSERT_TRUE(sender);
    (void)sender->set_read_timeout(5s);
    ASSERT_TRUE(sender->send_to(port, R"({"command":"show"})"));
    auto reply = sender->receive(32);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, "error");

    (void)child->kill(process::KillTarget::process, SIGTERM);
    auto status = child->wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
}

// The hook client runs for every agent event and the agent waits for it, so
// it maps only the shared objects that start needs: the C library, libm and
// the dynamic loader (the C++ runtime is linked in). A library few paths use
// is opened on first use; one linked into the program again shows here.
inline constexpr std::size_t HOOK_CLIENT_MAX_SHARED_OBJECTS = 3;

bool path_names(const std::string& path, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (path.find(name) != std::string::npos) return true;
    }
    return false;
}

// A sanitizer's runtime, which a sanitizer build adds to every process, and
// the shared C++ runtime that it brings (and that such a build links).
bool is_sanitizer_runtime(const std::string& path) {
    return path_names(path, {"/libasan.so", "/libubsan.so", "/libtsan.so", "/liblsan.so"});
}
bool is_shared_cxx_runtime(const std::string& path) { return path_names(path, {"/libstdc++.so", "/libgcc_s.so"}); }

// Distinct shared objects (by path) mapped into `pid` now, a sanitizer's
// runtime and what it brings left out; empty once it ended.
std::set<std::string> mapped_shared_objects(pid_t pid) {
    std::istringstream maps(read_text(fs::path("/proc") / std::to_string(pid) / "maps"));
    std::set<std::string> out;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const auto so = path.rfind(".so");
        if (so != std::string::npos && (so + 3 == path.size() || path[so + 3] == '.')) out.insert(path);
    }
    const bool sanitized = std::any_of(out.begin(), out.end(), is_sanitizer_runtime);
    std::erase_if(out, [&](const std::string& path) {
        return is_sanitizer_runtime(path) || (sanitized && is_shared_cxx_runtime(path));
    });
    return out;
}

TEST_F(HookClientExe, WhileItWaitsForTheReplyItMapsNoFfmpegAndFewSharedObjects) {
    const auto* claude = agent_adapters::find_agent_adapter("claude-code");
    ASSERT_NE(claude, nullptr);
    ASSERT_TRUE(agent_integration::install_hooks(claude->config_path(m_home), *claude, fs::canonical(VK_VELLUMKEY_EXE)));
    // The listener never answers: the client, having sent, waits for the
    // reply, and its maps are read then. It waits a while only; when it gave
    // up and ended before they were read (nothing mapped any more), it runs
    // again.
    AgentListenerPeer listener(key_file(), AgentListenerPeer::Reply::silent);
    auto c = command(listener.port(), {"--vellumkey-agent-hook", "--agent-event", "Stop", "--provider", "claude-code"});
    c.stdin_mode = process::StdinMode::pipe;
    auto& clock = time::system_clock();
    std::set<std::string> objects;
    for (std::size_t attempt = 1; objects.empty() && attempt <= 20; ++attempt) {
        auto child = process::Child::spawn(c);
        ASSERT_TRUE(child);
        ASSERT_TRUE(process::write_stdin(*child, R"({"session_id":"s1","hook_event_name":"Stop"})", clock,
                                         clock.now() + 40s));
        ASSERT_TRUE(listener.wait_for(attempt, 40s)) << "no signal";
        objects = mapped_shared_objects(child->pid());
        auto status = child->wait_until(clock, clock.now() + 40s);
        ASSERT_TRUE(status && *status) << "the client did not end";
        EXPECT_EQ((*status)->code, 0);
    }
    ASSERT_FALSE(objects.empty()) << "the client never stayed long enough to be seen";
    std::string listed;
    for (const auto& o : objects) listed += "\n  " + o;
    for (const auto& o : objects) {
        EXPECT_EQ(o.find("libavformat"), std::string::npos) << listed;
        EXPECT_EQ(o.find("libavcodec"), std::string::npos) << listed;
    }
    EXPECT_LE(objects.size(), HOOK_CLIENT_MAX_SHARED_OBJECTS) << listed;
}

}  // namespace
}  // namespace vk::app
