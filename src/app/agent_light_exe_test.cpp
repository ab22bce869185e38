// The agent light of the built program: a keyboard seen only over Bluetooth
// gets the report as a GATT write; the window-less bridge of an installed
// bundle, started by a hook client through the simulated service manager,
// lights its own simulated keyboard, hands the agent port over to a full
// application and launches one foreground successor at a time on reopen.
// Each run gets its own home folder, agent port and control sockets.

#include "agent_integration/launch_agent.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_status/udp_socket.hpp"
#include "base/json/json.hpp"
#include "base/process/input.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/control_client.hpp"
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file not written yet reads as an empty string, which the polling checks treat as not matched
// yet.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binding port 0 lets the system pick a free loopback UDP port, which is released when the socket
// goes out of scope; the result is 0 if binding fails.
std::uint16_t free_port() {
    auto s = agent_status::UdpSocket::bind_loopback(0);
    return s ? s->local_port() : 0;
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    // Counts non-overlapping matches: "aaa" searched for "aa" gives 1, because the search resumes
    // after each match.
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

template <class Check>
bool eventually(Check check, time::Duration limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

using platform::sim::testing::ControlClient;

// The keyboard's USB vendor collection, as the world file plugs it in.
constexpr std::string_view KEYBOARD_PATH = "sim:keyboard-usb";
// The path here must equal KEYBOARD_PATH, because reports() asks for that path's feature log.
constexpr std::string_view KEYBOARD_JSON =
    R"({"path": "sim:keyboard-usb", "bus": "usb", "vendor_id": 12346, "product_id": 4102, "usage_page": 65280,
        "usage": 2, "product": "Vellumkey AI", "manufacturer": "Marrowfen"})";

class AgentLightExe : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh temporary root, home folder, agent port and app bundle. The
        // hidutil stub lists the keyboard over USB, and the system_profiler stub always fails.
        std::string pattern = (fs::temp_directory_path() / "vk-bridge-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_home = m_root / "home";
        fs::create_directories(m_home);
        m_port = free_port();
        m_exe = agent_integration::testing::make_app_bundle(m_home / "Applications/Vellumkey.app",
                                                            {.program = fs::path(VK_VELLUMKEY_EXE)});
        tool("hidutil", R"(echo '{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB",)"
                        R"("Product":"Vellumkey AI","IORegistryEntryID":42}')");
        tool("system_profiler", "exit 1");
    }
    void TearDown() override {
        // Kills any recorded daemon that is still alive, then waits up to 10 s to reap each one
        // before the root is removed.
        for (pid_t pid : m_daemons) {
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            (void)eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 10s);
        }
        fs::remove_all(m_root);
    }

    void tool(const std::string& name, const std::string& body) {
        // Writes a shell script under the root and makes it executable, so the world file can name
        // it as a tool.
        std::ofstream(m_root / name) << "#!/bin/sh\n" << body << "\n";
        ::chmod((m_root / name).c_str(), 0755);
    }

    // The world file: the keyboard, the fake tools and `extra` members.
    fs::path world(const std::string& extra = "") {
        const fs::path file = m_root / "world.json";
        // The same world.json is rewritten on each call. `extra` members follow "tools", and the
        // comma is added only when `extra` is non-empty.
        std::ofstream(file) << R"({"hid_devices": [)" << KEYBOARD_JSON << R"(], "tools": {"hidutil": ")"
                            << (m_root / "hidutil").string() << R"(", "system_profiler": ")"
                            << (m_root / "system_profiler").string() << R"("})" << (extra.empty() ? "" : ", ")
                            << extra << "}";
        return file;
    }

    process::Command command(const fs::path& program, std::vector<std::string> args, const fs::path& world_file,
                             const std::optional<fs::path>& control, const std::string& name) {
        process::Command c;
        c.program = program;
        c.args = std::move(args);
        c.env.emplace_back("HOME", m_home.string());
        c.env.emplace_back("VELLUMKEY_AGENT_PORT", std::to_string(m_port));
        c.env.emplace_back("VELLUMKEY_SIM_WORLD", world_file.string());
        c.env.emplace_back("SPDLOG_LEVEL", std::nullopt);
        c.env.emplace_back("DISPLAY", std::nullopt);
        c.env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
        if (control) {
            c.env.emplace_back("VELLUMKEY_SIM_CONTROL", control->string());
        } else {
            c.env.emplace_back("VELLUMKEY_SIM_CONTROL", std::nullopt);
        }
        c.cwd = m_root;
        // Each process's output lands in "<name>-stdout.txt" and "<name>-stderr.txt" under the
        // root, which failure messages and assertions read back.
        c.stdout_to = process::OutputTo::file(m_root / (name + "-stdout.txt"));
        c.stderr_to = process::OutputTo::file(m_root / (name + "-stderr.txt"));
        return c;
    }

    // Runs `c` with `input` on its standard input; its exit status once it has ended.
    std::optional<process::ExitStatus> run_with_input(process::Command c, std::string_view input) {
        // Writing the input and waiting for the exit each get 40 s. nullopt comes back if spawning
        // fails, the wait fails or the child has not ended.
        c.stdin_mode = process::StdinMode::pipe;
        auto child = process::Child::spawn(c);
        EXPECT_TRUE(child) << (child ? "" : child.error().text);
        if (!child) return std::nullopt;
        auto& clock = time::system_clock();
        auto written = process::write_stdin(*child, input, clock, clock.now() + 40s);
        EXPECT_TRUE(written) << (written ? "" : written.error().text);
        auto ended = child->wait_until(clock, clock.now() + 40s);
        return ended && *ended ? std::optional(**ended) : std::nullopt;
    }

    [[nodiscard]] fs::path logs() const { return m_home / "Library/Application Support/Vellumkey/logs"; }
    [[nodiscard]] std::string diagnostic() const { return read_text(logs() / "diagnostic.log"); }
    [[nodiscard]] std::string app_log() const { return read_text(logs() / "app.log"); }

    // Connects once the program has made its socket.
    std::unique_ptr<ControlClient> control_of(const fs::path& path) {
        std::unique_ptr<ControlClient> client;
        (void)eventually([&] {
            if (!fs::exists(path)) return false;
            client = std::make_unique<ControlClient>(path);
            return client->connected();
        });
        return client;
    }

    // The feature reports the keyboard received from the `since`-th on, in hex.
    static std::vector<std::string> reports(ControlClient& control, std::size_t since = 0) {
        // Asks for the feature reports logged from index `since` on. A missing or non-array
        // "reports" member yields an empty list.
        const json::Value answer = control.ask(R"({"op":"hid_feature_log","path":")" + std::string(KEYBOARD_PATH) +
                                               R"(","since":)" + std::to_string(since) + "}");
        std::vector<std::string> out;
        if (const json::Value* list = answer.find("reports"); list != nullptr && list->if_array() != nullptr) {
            for (const json::Value& r : *list->if_array()) out.push_back(*r.if_string());
        }
        return out;
    }

    static std::vector<json::Value> opened_events(ControlClient& control) { return events_of_kind(control, "opened"); }

    static std::vector<json::Value> events_of_kind(ControlClient& control, std::string_view kind) {
        // Always fetches every event from the start, then keeps those whose "kind" matches.
        const json::Value answer = control.ask(R"({"op":"events","since":0})");
        std::vector<json::Value> out;
        if (const json::Value* list = answer.find("events"); list != nullptr && list->if_array() != nullptr) {
            for (const json::Value& e : *list->if_array()) {
                if (const json::Value* k = e.find("kind"); k != nullptr && *k->if_string() == kind) out.push_back(e);
            }
        }
        return out;
    }

    // A bridge started from the bundle, with its control socket at `control`.
    std::optional<process::Child> start_bridge(const fs::path& world_file, const fs::path& control) {
        auto child = process::Child::spawn(command(m_exe, {"--agent-bridge"}, world_file, control, "bridge"));
        EXPECT_TRUE(child);
        if (!child) return std::nullopt;
        // The bridge counts as started once its setup line appears in the diagnostic log; the
        // bridge's stderr is shown if it never does.
        EXPECT_TRUE(eventually([&] { return diagnostic().find("Vuvor Eriroz setup completed") != std::string::npos; }))
            << read_text(m_root / "bridge-stderr.txt");
        return std::move(*child);
    }

    fs::path m_root;
    fs::path m_home;
    fs::path m_exe;
    std::uint16_t m_port = 0;
    // Pids of processes not spawned through process::Child, which TearDown must kill and reap
    // itself.
    std::vector<pid_t> m_daemons;
};

// The keyboard's GATT face: the management service ..01 and its family.
std::string keyboard_peripheral_json() {
    std::string characteristics;
    // Each pair is a characteristic suffix and its property bits. The suffixes are single digits,
    // so appending one to the "...000" prefix completes the UUID.
    const std::pair<int, int> family[] = {{2, 0x0c}, {3, 0x02}, {4, 0x08}, {5, 0x08}, {6, 0x10}, {7, 0x08}, {8, 0x02}};
    for (const auto& [nn, properties] : family) {
        if (!characteristics.empty()) characteristics += ", ";
        characteristics += R"({"uuid": "7d2f4d10-6f6b-4a2d-8b01-6d465332000)" + std::to_string(nn) +
                           R"(", "properties": )" + std::to_string(properties) + "}";
    }
    return R"({"uuid": "5a1b2c3d-0000-4000-8000-0000000000a1", "name": "Vellumkey AI", "connected": true,)"
           R"( "services": [{"uuid": "7d2f4d10-6f6b-4a2d-8b01-6d4653320001", "characteristics": [)" +
           characteristics + "]}]}";
}

TEST_F(AgentLightExe, AKeyboardSeenOnlyOverBluetoothGetsTheReportWrittenWithResponse) {
    // Replaces the USB hidutil stub with one that reports the keyboard over Bluetooth. The world
    // also gets a connected GATT peripheral, so the only channel is GATT.
    tool("hidutil", R"(echo '{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"Bluetooth",)"
                    R"("Product":"Vellumkey AI","IORegistryEntryID":43}')");
    const fs::path world_file =
        world(R"("bluetooth": {"state": 5, "authorization": 3, "peripherals": [)" + keyboard_peripheral_json() + "]}");
    auto app = process::Child::spawn(command(VK_VELLUMKEY_EXE, {}, world_file, m_root / "app.sock", "app"));
    ASSERT_TRUE(app);
    const std::string ready = "Agent status listener ready on 127.0.0.1:" + std::to_string(m_port);
    // The full application is ready once its log shows the listener on this test's port.
    ASSERT_TRUE(eventually([&] { return app_log().find(ready) != std::string::npos; }))
        << read_text(m_root / "app-stderr.txt");
    auto control = control_of(m_root / "app.sock");
    ASSERT_TRUE(control);

    // The hook client runs without a control socket and sends one prompt submission, which must
    // end with exit code 0.
    const auto ended = run_with_input(
        command(VK_VELLUMKEY_EXE, {"--vellumkey-agent-hook", "--agent-event", "UserPromptSubmit", "--provider", "my-agent"},
                world_file, std::nullopt, "hook"),
        R"({"session_id":"s1","turn_id":"t1"})");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    auto& clock = time::system_clock();

    // Collects BLE write events aimed at characteristic ...0004. The UUID is compared in lower
    // case.
    const auto light_writes = [&] {
        std::vector<json::Value> out;
        for (json::Value& e : events_of_kind(*control, "ble")) {
            const json::Value* op = e.find("op");
            const json::Value* c = e.find("characteristic");
            if (op != nullptr && *op->if_string() == "write" && c != nullptr &&
                text::to_lower(*c->if_string()) == "7d2f4d10-6f6b-4a2d-8b01-6d4653320004") {
                out.push_back(std::move(e));
            }
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !light_writes().empty(); })) << app_log();
    ASSERT_TRUE(eventually([&] { return app_log().find("Agent status state=running sent to physical keyboard through ble_gatt") !=
                                        std::string::npos; }))
        << app_log();
    const auto writes = light_writes();
    // Exactly one write is expected, so the publish was not repeated.
    ASSERT_EQ(writes.size(), 1u);
    const std::string value = *writes[0].find("value")->if_string();
    // The value is 32 hex characters, 16 bytes. Its first 8 and last 16 characters are fixed, and
    // characters 8 to 15 are left unchecked.
    ASSERT_EQ(value.size(), 32u) << value;
    EXPECT_EQ(value.substr(0, 8), "01010000");
    EXPECT_EQ(value.substr(16), "401f00005f99ac76");
    EXPECT_EQ(*writes[0].find("with_response")->if_bool(), true);
    // An empty USB feature log shows that the report went only over GATT.
    EXPECT_TRUE(reports(*control).empty()) << "nothing over USB";

    (void)app->kill(process::KillTarget::process, SIGTERM);
    // The application must end with code 0 after SIGTERM.
    auto status = app->wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
}

TEST_F(AgentLightExe, AHookClientStartsTheBridgeWhichLightsItsKeyboardAndHandsThePortToTheFullApplication) {
    // The bridge is the daemon the service manager starts; as a subreaper this
    // test reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path agent_file = agent_integration::launch_agent_path(m_home);
    fs::create_directories(agent_file.parent_path());
    // The launch-agent file and jobs.json together let the simulated service manager map the
    // bridge's label to this bundle's program with "--agent-bridge"; run_jobs makes it actually
    // start the job.
    std::ofstream(agent_file) << agent_integration::render_launch_agent(fs::canonical(m_exe), platform::APP_IDENTIFIER);
    std::ofstream(m_root / "jobs.json") << R"({"jobs": {"com.vellumkey.agent-bridge": {"plist": ")" << agent_file.string()
                                        << R"(", "program": [")" << m_exe.string() << R"(", "--agent-bridge"]}}})";
    const fs::path world_file =
        world(R"("launchd": {"jobs": ")" + (m_root / "jobs.json").string() + R"(", "uid": "501", "run_jobs": true})");
    const fs::path bridge_control = m_root / "bridge.sock";

    // Nobody listens: the hook client has the bridge kickstarted (which
    // inherits its environment, the control socket's path included) and ends
    // once the bridge has answered.
    const auto ended = run_with_input(
        command(m_exe, {"--vellumkey-agent-hook", "--agent-event", "UserPromptSubmit", "--provider", "my-agent"},
                world_file, bridge_control, "hook"),
        R"({"session_id":"s1","turn_id":"t1"})");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    auto& clock = time::system_clock();
    EXPECT_EQ(read_text(m_root / "hook-stdout.txt"), "");

    auto jobs = json::parse(read_text(m_root / "jobs.json"));
    ASSERT_TRUE(jobs);
    // The simulated service manager writes the started bridge's pid back into jobs.json. The pid
    // is recorded so TearDown reaps the bridge if the test fails early.
    const json::Value* pid_value = jobs->find("jobs")->find("com.vellumkey.agent-bridge")->find("pid");
    ASSERT_NE(pid_value, nullptr) << read_text(m_root / "jobs.json");
    const pid_t bridge = static_cast<pid_t>(*pid_value->if_number()->as_i64());
    m_daemons.push_back(bridge);
    EXPECT_NE(diagnostic().find("Vuvor Eriroz setup completed with 0 product WebViews"), std::string::npos);

    // The bridge's own keyboard shows the running state.
    auto control = control_of(bridge_control);
    ASSERT_TRUE(control);
    ASSERT_TRUE(eventually([&] { return !reports(*control).empty(); })) << app_log();
    const auto sent = reports(*control);
    ASSERT_EQ(sent.size(), 1u);
    // The USB report is 34 hex characters, 17 bytes. It has one byte in front of the same prefix
    // the BLE write starts with, and ends with the same tail.
    ASSERT_EQ(sent[0].size(), 34u);
    EXPECT_EQ(sent[0].substr(0, 10), "1201010000");
    EXPECT_EQ(sent[0].substr(18), "401f00005f99ac76");

    // A full application started now gets the port: the bridge answers its
    // show with the hand-over and ends with 0.
    auto full = process::Child::spawn(command(VK_VELLUMKEY_EXE, {}, world(), m_root / "app.sock", "app"));
    ASSERT_TRUE(full);
    int bridge_status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(bridge, &bridge_status, WNOHANG) == bridge; }));
    // The bridge has been reaped by waitpid above, so TearDown must not try again.
    m_daemons.clear();
    EXPECT_TRUE(WIFEXITED(bridge_status));
    EXPECT_EQ(WEXITSTATUS(bridge_status), 0);
    EXPECT_NE(diagnostic().find("Vuvor Eriroz RunEvent::Exit"), std::string::npos);
    const std::string ready = "Agent status listener ready on 127.0.0.1:" + std::to_string(m_port);
    // Both processes share the home folder and so the same app.log. Two "ready" lines mean the
    // full application opened the listener after the bridge let the port go.
    EXPECT_TRUE(eventually([&] { return count_of(app_log(), ready) == 2; })) << app_log();

    (void)full->kill(process::KillTarget::process, SIGTERM);
    auto status = full->wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0) << read_text(m_root / "app-stderr.txt");
}

TEST_F(AgentLightExe, ReopenLaunchesOneForegroundSuccessorAtATimeAndAFailedLaunchLetsTheNextOneTry) {
    // Each launch fails, 2 s after it was asked.
    auto bridge = start_bridge(
        world(R"("open_application": {"completion": "error", "delay_ms": 2000,
                 "error": {"description": "No room.", "domain": "NSOSStatusErrorDomain", "code": -10810}})"),
        m_root / "bridge.sock");
    ASSERT_TRUE(bridge);
    auto control = control_of(m_root / "bridge.sock");
    ASSERT_TRUE(control);

    EXPECT_EQ(json::write(control->ask(R"({"op":"reopen"})")), R"({"ok":true})");
    // One "opened" event after the first reopen shows that a launch was asked for.
    ASSERT_TRUE(eventually([&] { return opened_events(*control).size() == 1; }));
    // While the first launch is in flight a second reopen launches nothing.
    EXPECT_EQ(json::write(control->ask(R"({"op":"reopen"})")), R"({"ok":true})");
    const std::string released =
        "LaunchServices could not start foreground Vellumkey: No room. (domain=NSOSStatusErrorDomain, code=-10810); "
        "foreground retry fence released";
    // The failure's log line, ending with the fence release, must appear before the third reopen,
    // or that reopen would also launch nothing.
    ASSERT_TRUE(eventually([&] { return diagnostic().find(released) != std::string::npos; })) << diagnostic();
    // Released by the failure: the next reopen launches again.
    EXPECT_EQ(json::write(control->ask(R"({"op":"reopen"})")), R"({"ok":true})");
    ASSERT_TRUE(eventually([&] { return opened_events(*control).size() == 2; }));

    const auto opened = opened_events(*control);
    for (const json::Value& e : opened) {
        // Each launch targets the bundle in the test's home as a new, activated instance.
        // Substitution is not allowed and the launch is not added to recents.
        EXPECT_EQ(*e.find("path")->if_string(), (m_home / "Applications/Vellumkey.app").string());
        EXPECT_EQ(*e.find("bundle_id")->if_string(), platform::APP_IDENTIFIER);
        EXPECT_EQ(*e.find("activates")->if_bool(), true);
        EXPECT_EQ(*e.find("creates_new_instance")->if_bool(), true);
        EXPECT_EQ(*e.find("allows_substitution")->if_bool(), false);
        EXPECT_EQ(*e.find("adds_to_recent")->if_bool(), false);
    }
    // The second open came after the first one's failure, not on the second reopen.
    EXPECT_GE(*opened[1].find("t_ms")->if_number()->as_i64(), *opened[0].find("t_ms")->if_number()->as_i64() + 2000);

    (void)bridge->kill(process::KillTarget::process, SIGTERM);
    auto& clock = time::system_clock();
    auto status = bridge->wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0) << "signal " << (*status)->signal.value_or(0) << "\n" << read_text(m_root / "bridge-stderr.txt");
}

TEST_F(AgentLightExe, ASuccessorThatStartedHoldsTheFenceAndAnIncompleteAnswerReleasesIt) {
    // The launch is answered at once with a running application.
    auto bridge = start_bridge(world(R"("open_application": {"completion": "application"})"), m_root / "bridge.sock");
    ASSERT_TRUE(bridge);
    auto control = control_of(m_root / "bridge.sock");
    ASSERT_TRUE(control);
    EXPECT_EQ(json::write(control->ask(R"({"op":"reopen"})")), R"({"ok":true})");
    ASSERT_TRUE(eventually([&] {
        return diagnostic().find("LaunchServices started foreground successor without Bridge argv") != std::string::npos;
    }));
    EXPECT_NE(app_log().find("LaunchServices started a new foreground Vellumkey instance"), std::string::npos);
    // Within the 20 s the successor has to take over, reopens launch nothing.
    // The shell's main thread handles them in order, before the SIGTERM below.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(json::write(control->ask(R"({"op":"reopen"})")), R"({"ok":true})");

    (void)bridge->kill(process::KillTarget::process, SIGTERM);
    auto& clock = time::system_clock();
    auto status = bridge->wait_until(clock, clock.now() + 20s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
    // Counted after the bridge has ended, so reopens handled before the SIGTERM are included in
    // the single expected launch and single exit.
    EXPECT_EQ(count_of(diagnostic(), "LaunchServices started foreground successor without Bridge argv"), 1u);
    EXPECT_EQ(count_of(diagnostic(), "Vuvor Eriroz RunEvent::Exit"), 1u);
}

}  // namespace
}  // namespace vk::app
