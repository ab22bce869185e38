/*
 * Tests how default network settings for the keyboard's Wi-Fi audio are gathered. The tests cover
 * scoring of interface names and IPv4 addresses, parsing of ifconfig output, filling the form from
 * fake system tools, the limits on failing, flooding and hanging tools, the UDP route probe, and
 * the exact JSON the settings page receives. FakeTools writes shell scripts into a temporary
 * folder and hands out a NetworkDefaultsEnv whose tool_path points there, so a test swaps a tool's
 * behaviour by rewriting its script before the next call. ScriptedProbe replays queued results
 * held in a shared Script, which the test refills between runs.
 */
#include "ai_keyboard_audio/network/network_defaults.hpp"

#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "ipc/dispatch.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"
#include "state/app_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>

namespace vk::ai_keyboard_audio {
namespace {

using namespace std::chrono_literals;
using platform::Tool;
using platform::sim::testing::TempDir;

LocalIpv4Candidate cand(std::string name, net::Ipv4Address a, bool active = true) { return {std::move(name), a, active}; }

TEST(NetworkDefaults, InterfacesAndAddressesAreScoredByTheirRules) {
    struct Case {
        LocalIpv4Candidate c;
        int score;
    };
    // A score of -1 means refused. The table pins the name rules (tunnel, bridge, loopback, llw
    // and p2p names, and any name containing Docker, are refused whatever the address) and the
    // address edges: 172.31 is accepted but 172.32 is not, and 100.100 is accepted but 100.20 is
    // not.
    const std::vector<Case> cases = {
        {cand("en0", {192, 168, 1, 20}), 160},        {cand("en5", {10, 0, 0, 7}), 140},
        {cand("en0", {192, 168, 1, 20}, false), 70},  {cand("wlan0", {10, 1, 1, 1}), 150},
        {cand("eth-WiFi", {10, 1, 1, 1}), 150},       {cand("bond0", {10, 1, 1, 1}), 100},
        {cand("utun3", {10, 8, 0, 2}), -1},           {cand("bridge100", {192, 168, 64, 1}), -1},
        {cand("MyDocker0", {10, 1, 1, 1}), -1},       {cand("lo0", {192, 168, 1, 1}), -1},
        {cand("llw", {10, 1, 1, 1}), -1},             {cand("p2p0", {10, 1, 1, 1}), -1},
        {cand("en1", {100, 100, 1, 1}), 140},         {cand("en1", {100, 20, 1, 1}), -1},
        {cand("en1", {172, 32, 0, 1}), -1},           {cand("en1", {172, 31, 0, 1}), 140},
        {cand("en1", {169, 254, 3, 3}), -1},          {cand("en1", {198, 18, 0, 1}), -1},
        {cand("en1", {8, 8, 4, 4}), -1},              {cand("en1", {127, 0, 0, 1}), -1},
    };
    // The interface name and address go into the failure message, so a broken row can be
    // identified among the twenty cases.
    for (const Case& c : cases) {
        EXPECT_EQ(interface_score(c.c), c.score) << c.c.interface_name << " " << net::ipv4_text(c.c.address);
    }
}

TEST(NetworkDefaults, IfconfigBlocksGiveOneCandidatePerIpv4Line) {
    const std::string output =
        "lo0: flags=8049<UP,LOOPBACK> mtu 16384\n"
        "\tinet 127.0.0.1 netmask 0xff000000\n"
        "\tinet6 ::1 prefixlen 128\n"
        "en0: flags=8863<UP,BROADCAST> mtu 1500\n"
        "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n"
        "\tinet 10.9.9.9 netmask 0xff000000\n"
        "\tstatus: inactive\n"
        "en5: flags=8863<UP> mtu 1500\n"
        "\tinet6 fe80::1%en5 prefixlen 64\n"
        "\tinet 10.0.0.7 netmask 0xffffff00\n"
        "\tstatus: active\n"
        "\tinet not-an-address\n";
    // One candidate is made per inet line under the latest interface header; inet6 lines and the
    // unparsable inet line give none. A status line sets the activity of every address of its
    // interface, even addresses listed above it: en0's two are inactive, en5's is active, and lo0,
    // with no status line, comes out inactive.
    const auto got = parse_ifconfig_ipv4_candidates(output);
    EXPECT_EQ(got, (std::vector<LocalIpv4Candidate>{cand("lo0", {127, 0, 0, 1}, false), cand("en0", {192, 168, 1, 20}, false),
                                                    cand("en0", {10, 9, 9, 9}, false), cand("en5", {10, 0, 0, 7}, true)}));
    // The input is trimmed, blanks are dropped, and duplicates are dropped by exact match keeping
    // first order, so " Home " and "Home" merge while "home" stays separate.
    EXPECT_EQ(unique_non_empty_strings({" Home ", "", "Home", "home", "  ", "Office", "Home"}),
              (std::vector<std::string>{"Home", "home", "Office"}));
}

// Fake system tools in a folder of the test: shell scripts that answer by
// their arguments.
class FakeTools {
public:
    // The script is named after the tool; rewriting the same tool replaces the earlier script. The
    // 0755 mode is needed so the collector can execute it.
    void tool(Tool t, const std::string& body) {
        const auto path = m_dir.path() / std::string(platform::tool_name(t));
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // tool_path captures the folder by value, so the env outlives nothing but the FakeTools. The
    // fixed port 50005 is what every expected result shows. route_probe is left empty here; the
    // probe test installs its own.
    NetworkDefaultsEnv env() {
        NetworkDefaultsEnv e;
        e.tool_path = [dir = m_dir.path()](Tool t) { return dir / std::string(platform::tool_name(t)); };
        e.temp_dir = m_temp.path();
        e.audio_port = [] { return std::uint16_t{50005}; };
        e.route_probe = {};
        return e;
    }
    // Counts whatever the commands left in the capture folder; every test expects zero after its
    // runs.
    [[nodiscard]] std::size_t captures_left() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(m_temp.path()), {}));
    }

private:
    TempDir m_dir;
    TempDir m_temp;
};

// The reply to -listallhardwareports. The quoted heredoc keeps the text literal. en1 is the
// Ethernet device, which the later ipconfig script answers for.
constexpr const char* HARDWARE_PORTS = R"(cat <<'EOF'
Hardware Port: Ethernet
Device: en1

Hardware Port: Wi-Fi
Device: en0
Ethernet Address: aa:bb

Hardware Port: Thunderbolt Bridge
Device: bridge0
EOF
)";

TEST(NetworkDefaults, TheToolsFillTheFormAndWhatIsMissingBecomesAWarning) {
    FakeTools tools;
    tools.tool(Tool::airport, "echo 'airport: not here' >&2; exit 1");
    // The script dispatches on the subcommand in $1; the preferred-networks reply echoes back the
    // device passed in $2.
    tools.tool(Tool::networksetup, std::string(R"(case "$1" in
  -getairportnetwork) echo "You are not associated with an AirPort network." ;;
  -listallhardwareports) )") + HARDWARE_PORTS + R"( ;;
  -listpreferredwirelessnetworks) printf 'Preferred networks on %s:\n\t Home \n\n\tHome\n\tOffice\n' "$2" ;;
esac)");
    tools.tool(Tool::ifconfig, R"(printf 'en0: flags=8863\n\tinet 192.168.1.20 netmask 0xffffff00\n\tstatus: active\nen5: flags=1\n\tinet 10.0.0.7 netmask 0xff\n\tstatus: active\n')");
    const auto got = collect_ai_keyboard_network_defaults(tools.env());
    EXPECT_EQ(got, (AiKeyboardNetworkDefaults{std::nullopt, {"Home", "Office"}, "192.168.1.20", 50005,
                                              {"未识别当前 Wi-Fi，请从列表选择"}}));
    EXPECT_EQ(json::write(got),
              R"({"wifi_ssid":null,"wifi_ssids":["Home","Office"],"audio_host":"192.168.1.20","audio_port":50005,"warnings":["未识别当前 Wi-Fi，请从列表选择"]})");
    EXPECT_EQ(tools.captures_left(), 0u);

    // The current name from airport first; ipconfig when ifconfig finds nothing usable.
    tools.tool(Tool::airport, "printf '     agrCtlRSSI: -50\\n           SSID: Desk Net \\n'");
    // ifconfig now offers only utun3, which is refused, so ipconfig is asked; it answers only for
    // en1.
    tools.tool(Tool::ifconfig, R"(printf 'utun3: flags=1\n\tinet 10.8.0.2\n')");
    tools.tool(Tool::ipconfig, R"([ "$2" = en1 ] && echo 10.2.3.4 || exit 1)");
    const auto second = collect_ai_keyboard_network_defaults(tools.env());
    EXPECT_EQ(second.wifi_ssid, "Desk Net");
    EXPECT_EQ(second.wifi_ssids, (std::vector<std::string>{"Desk Net", "Home", "Office"}));
    EXPECT_EQ(second.audio_host, "10.2.3.4");
    EXPECT_TRUE(second.warnings.empty());
}

TEST(NetworkDefaults, FailingFloodingAndHangingToolsLeaveNoFilesAndNoChild) {
    FakeTools tools;
    auto env = tools.env();
    // One shared deadline ten seconds ahead for each direct call below, except the call that
    // deliberately passes an expired one.
    const auto budget = env.clock->now() + 10s;
    tools.tool(Tool::airport, "echo '  the reason  ' >&2; exit 2");
    // On a non-zero exit, trimmed stderr becomes the error text.
    EXPECT_EQ(run_command_stdout(env, env.tool_path(Tool::airport), {}, budget), fail(std::string("the reason")));
    tools.tool(Tool::ipconfig, "echo ' partial '; exit 3");
    // With stderr empty, the trimmed stdout is used instead.
    EXPECT_EQ(run_command_stdout(env, env.tool_path(Tool::ipconfig), {}, budget), fail(std::string("partial")));
    tools.tool(Tool::ifconfig, "exit 4");
    // With no output at all, the error names the tool and its exit code.
    EXPECT_EQ(run_command_stdout(env, env.tool_path(Tool::ifconfig), {}, budget), fail(std::string("ifconfig 退出码 4")));
    // 2 MiB of output must end in a read failure rather than an ever-growing buffer.
    tools.tool(Tool::networksetup, "head -c 2097152 /dev/zero");
    auto flood = run_command_stdout(env, env.tool_path(Tool::networksetup), {}, budget);
    ASSERT_FALSE(flood);
    EXPECT_TRUE(flood.error().starts_with("读取命令输出失败: ")) << flood.error();
    // A missing executable gives a launch-failure text named after the path's last part, "tool".
    EXPECT_EQ(run_command_stdout(env, "/nonexistent/tool", {}, budget).error().rfind("tool 启动失败: ", 0), 0u);
    // A deadline that has already passed refuses to start the tool at all.
    EXPECT_EQ(run_command_stdout(env, env.tool_path(Tool::airport), {}, env.clock->now()),
              fail(std::string("airport 未启动: 网络参数查询总预算已用尽")));

    // exec makes the shell itself become sleep, so killing the child ends the hang. The expected
    // text gives a 1200 ms per-command limit, hence took must fall between 1200 ms and 5 s.
    tools.tool(Tool::airport, "exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto hung = run_command_stdout(env, env.tool_path(Tool::airport), {}, budget);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hung, fail(std::string("airport 执行超时（1200 ms），进程已终止并回收")));
    EXPECT_GE(took, 1200ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(tools.captures_left(), 0u);
    // The killed child must already be reaped, with nothing left queued for the background reaper.
    EXPECT_EQ(process::background_reaper_pending(), 0u);
}

// With all four tools hanging, the whole collection must stop near the four-second total budget.
// The log line shows that ipconfig, the last step, was never started because the budget was gone.
TEST(NetworkDefaults, EveryToolHangingEndsWithinTheFourSecondBudget) {
    FakeTools tools;
    for (Tool t : {Tool::airport, Tool::networksetup, Tool::ifconfig, Tool::ipconfig}) tools.tool(t, "exec sleep 30");
    vk::log::ScopedCapture capture(vk::log::Level::warn);
    const auto start = std::chrono::steady_clock::now();
    const auto got = collect_ai_keyboard_network_defaults(tools.env());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 5500ms);
    EXPECT_EQ(got, (AiKeyboardNetworkDefaults{std::nullopt, {}, std::nullopt, 50005,
                                              {"未获取到 Wi-Fi 名称，请手动填写", "未获取到电脑局域网 IP，请手动填写"}}));
    EXPECT_TRUE(capture.sink().contains("电脑局域网 IP 自动获取失败: ipconfig 未启动: 网络参数查询总预算已用尽"));
    EXPECT_EQ(tools.captures_left(), 0u);
}

// A route probe that plays back its steps.
class ScriptedProbe final : public RouteProbe {
public:
    // Each queue is consumed front-first, one entry per call; connected_to records connect targets
    // in order. The shared pointer lets the test refill the queues after the factory has created a
    // probe.
    struct Script {
        std::deque<Result<void, std::string>> binds, connects;
        std::deque<Result<net::Ipv4Endpoint, std::string>> locals;
        std::vector<net::Ipv4Endpoint> connected_to;
    };
    explicit ScriptedProbe(std::shared_ptr<Script> s) : m_s(std::move(s)) {}
    Result<void, std::string> bind() override { return pop(m_s->binds); }
    Result<void, std::string> connect(const net::Ipv4Endpoint& to) override {
        m_s->connected_to.push_back(to);
        return pop(m_s->connects);
    }
    Result<net::Ipv4Endpoint, std::string> local_address() override { return pop(m_s->locals); }

private:
    // Each call needs an entry queued for it.
    template <class T>
    static T pop(std::deque<T>& q) {
        T v = q.front();
        q.pop_front();
        return v;
    }
    std::shared_ptr<Script> m_s;
};

TEST(NetworkDefaults, TheRouteProbeTriesBothTargetsAndRemembersItsLastError) {
    FakeTools tools;
    auto env = tools.env();
    const net::Ipv4Endpoint first{{203, 0, 113, 1}, 80}, second{{203, 0, 113, 2}, 80};
    env.probe_targets = {first, second};
    auto script = std::make_shared<ScriptedProbe::Script>();
    env.route_probe = [script] { return std::make_unique<ScriptedProbe>(script); };

    script->binds = {Result<void, std::string>{}, Result<void, std::string>{}};
    script->connects = {fail(std::string("unreachable")), Result<void, std::string>{}};
    script->locals = {net::Ipv4Endpoint{{192, 168, 7, 7}, 5555}};
    EXPECT_EQ(collect_ai_keyboard_network_defaults(env).audio_host, "192.168.7.7");
    EXPECT_EQ(script->connected_to, (std::vector<net::Ipv4Endpoint>{first, second}));

    vk::log::ScopedCapture capture(vk::log::Level::warn);
    script->binds = {Result<void, std::string>{}, Result<void, std::string>{}};
    script->connects = {Result<void, std::string>{}, Result<void, std::string>{}};
    // Second run: the first target yields loopback, which the scoring refuses; the second fails to
    // name its local address. No host results, and the logged reason is the last error.
    script->locals = {net::Ipv4Endpoint{{127, 0, 0, 1}, 1}, fail(std::string("no name"))};
    EXPECT_FALSE(collect_ai_keyboard_network_defaults(env).audio_host);
    EXPECT_TRUE(capture.sink().contains("电脑局域网 IP 自动获取失败: 读取本机地址失败: no name"));

    // The logged reason is now the bind failure of the first attempt.
    script->binds = {fail(std::string("no sockets"))};
    EXPECT_FALSE(collect_ai_keyboard_network_defaults(env).audio_host);
    EXPECT_TRUE(capture.sink().contains("电脑局域网 IP 自动获取失败: 绑定本机 UDP socket 失败: no sockets"));

    // One real run: a loopback route gives an address the rules refuse.
    env.probe_targets = {net::Ipv4Endpoint{net::IPV4_LOOPBACK, 80}};
    // The real probe toward loopback reports a loopback local address, which scoring refuses.
    env.route_probe = [] { return system_route_probe(); };
    EXPECT_FALSE(collect_ai_keyboard_network_defaults(env).audio_host);
}

// Returns a binder that registers the network-defaults command on a command table. Each invocation
// copies env into the handler and recomputes the defaults.
std::function<bool(ipc::CommandTable&)> bind_network_defaults(NetworkDefaultsEnv env) {
    return [env = std::move(env)](ipc::CommandTable& table) {
        return table.bind<ipc::Command::get_ai_keyboard_network_defaults>(
            [env](const ipc::CommandContext&) { return get_ai_keyboard_network_defaults(env); });
    };
}

TEST(NetworkDefaults, ThePageGetsTheExactJson) {
    FakeTools tools;
    // The SSID "Home: 2" contains a colon and a space and must survive whole. Without a status
    // line, en0 is inactive but still usable (score 70).
    tools.tool(Tool::networksetup, R"([ "$1" = -getairportnetwork ] && [ "$2" = en0 ] && echo 'Current Wi-Fi Network: Home: 2' || exit 1)");
    tools.tool(Tool::ifconfig, R"(printf 'en0: flags=1\n\tinet 192.168.1.20 netmask 0xffffff00\n')");
    settings::testing::SettingsEnv env{bind_network_defaults(tools.env())};
    auto reply = env.page().invoke("get_ai_keyboard_network_defaults");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value,
              R"({"wifi_ssid":"Home: 2","wifi_ssids":["Home: 2"],"audio_host":"192.168.1.20","audio_port":50005,"warnings":[]})");
}

}  // namespace
}  // namespace vk::ai_keyboard_audio
