// The built vellumkey executable, started as a person or a second launch
// would start it: exit codes and messages of the launch gate, the start lines,
// the stage records and the logger's fallback. Each run gets its own home
// folder and its own agent port.

#include "agent_status/udp_socket.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace vk::app {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace launch_exe_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agent_status::UdpSocket;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds a loopback port like a running instance and answers each request
// with `reply` (empty: silence); lets the port go after `release_after`
// requests (0: never).
class PortHolder {
public:
    // Binding port 0 lets the system pick a free loopback port, which is then read back. A failed
    // bind throws, so the test errors out instead of running against port 0.
    PortHolder(std::string reply, int release_after) : m_reply(std::move(reply)), m_release_after(release_after) {
        auto s = UdpSocket::bind_loopback(0);
        if (!s) throw std::runtime_error(s.error().text);
        m_socket.emplace(std::move(*s));
        (void)m_socket->set_read_timeout(20ms);
        m_port = m_socket->local_port();
        // The 20 ms read timeout set above makes receive return regularly, so the loop sees m_stop
        // soon after it is set and the destructor's join does not hang.
        m_thread = std::thread([this] {
            // The loop also ends once the socket has been reset after release_after requests,
            // which frees the port for the launched program.
            while (!m_stop && m_socket) {
                auto d = m_socket->receive(2048);
                // Timeouts and receive errors are skipped, so only datagrams that actually arrived
                // are counted and recorded.
                if (!d) continue;
                // n is the 1-based number of this request. With release_after 5, the fifth request
                // is still recorded and answered before the socket is closed.
                const int n = ++m_count;
                {
                    std::lock_guard lock(m_mutex);
                    // The mutex is needed because requests() copies this list from the test thread
                    // while the receiving thread appends to it.
                    m_requests.push_back(d->bytes);
                }
                if (!m_reply.empty()) (void)m_socket->send_to(d->from_port, m_reply);
                if (m_release_after > 0 && n >= m_release_after) m_socket.reset();
            }
        });
    }
    // The thread notices the stop flag at its next receive timeout, or it has already ended if the
    // port was released.
    ~PortHolder() {
        m_stop = true;
        m_thread.join();
    }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Returns a copy, so the caller can inspect the list while the thread keeps appending.
    [[nodiscard]] std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    std::string m_reply;
    int m_release_after;
    // Empty once the port has been released; being optional lets the thread close the socket
    // before the holder is destroyed.
    std::optional<UdpSocket> m_socket;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    // Counts received datagrams; only the receiving thread reads it, to decide when to release the
    // port.
    std::atomic<int> m_count{0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// Each test gets a fresh temporary root with a home folder inside, and the root is removed
// afterwards. The program's stdout and stderr go to files in that root.
class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place and creates the folder, so each test gets
        // a folder of its own.
        std::string pattern = (fs::temp_directory_path() / "vk-launch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_home = m_root / "home";
        fs::create_directories(m_home);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The log folder under the test's HOME; several tests check that it, or files in it, were
    // never created.
    [[nodiscard]] fs::path logs() const { return m_home / "Library/Application Support/Vellumkey/logs"; }

    // HOME and the agent port point at this test's folder and port, and SPDLOG_LEVEL, DISPLAY and
    // WAYLAND_DISPLAY are given nullopt. Extra pairs are appended after these, so a test can add
    // fault or simulation settings.
    process::Command command(std::uint16_t agent_port, std::vector<std::pair<std::string, std::string>> extra = {}) {
        process::Command c;
        c.program = VK_VELLUMKEY_EXE;
        c.env = {{"HOME", m_home.string()},
                 {"VELLUMKEY_AGENT_PORT", std::to_string(agent_port)},
                 {"SPDLOG_LEVEL", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
        for (auto& [k, v] : extra) c.env.emplace_back(k, v);
        // Running in the root is why the cwd in the "App paths" line must equal m_root.
        c.cwd = m_root;
        // Both streams go to files that out() and err() read back. start_and_stop polls stdout.txt
        // for the main window line.
        c.stdout_to = process::OutputTo::file(m_root / "stdout.txt");
        c.stderr_to = process::OutputTo::file(m_root / "stderr.txt");
        return c;
    }

    // Runs to its end (the gate's exits are quick).
    process::ExitStatus run_to_end(const process::Command& c, time::Duration limit = 20s) {
        // Waits on the system clock for at most limit. If the process has not ended, or the wait
        // fails, the test is marked failed and a default ExitStatus is returned.
        auto child = process::Child::spawn(c);
        EXPECT_TRUE(child.has_value());
        auto& clock = time::system_clock();
        auto status = child->wait_until(clock, clock.now() + limit);
        EXPECT_TRUE(status && status->has_value()) << "the process did not end";
        // The wait result and the exit status inside it must both hold a value before the real
        // status is returned.
        return status && *status ? **status : process::ExitStatus{};
    }

    // Starts the application, waits for its main window's address, stops it
    // like the system does (SIGTERM: the tray's quit) and answers its status.
    // `while_running` runs once the main window is there, before the stop.
    process::ExitStatus start_and_stop(const process::Command& c, const std::function<void()>& while_running = {},
                                       int stop_signal = SIGTERM) {
        // Polls the child's stdout every 10 ms for up to 20 s until the main window line appears.
        auto child = process::Child::spawn(c);
        EXPECT_TRUE(child.has_value());
        auto& clock = time::system_clock();
        const auto deadline = clock.now() + 20s;
        while (clock.now() < deadline && read_text(m_root / "stdout.txt").find("Main window: ") == std::string::npos) {
            // A child that exits first has its status returned at once, with its stderr in the
            // failure message, and while_running is then never called.
            if (auto s = child->try_wait(); s && *s) {
                ADD_FAILURE() << "ended before its main window; stderr: " << err();
                return **s;
            }
            std::this_thread::sleep_for(10ms);
        }
        // This check comes after the loop, so a timeout without the line is reported as a failure
        // but the process is still stopped below.
        EXPECT_NE(out().find("Main window: http://127.0.0.1:"), std::string::npos);
        if (while_running) while_running();
        (void)child->kill(process::KillTarget::process, stop_signal);
        // The signal goes to the process itself. The program then has up to 20 s for an orderly
        // exit.
        auto status = child->wait_until(clock, clock.now() + 20s);
        EXPECT_TRUE(status && status->has_value()) << "the process did not stop";
        return status && *status ? **status : process::ExitStatus{};
    }

    [[nodiscard]] std::string out() const { return read_text(m_root / "stdout.txt"); }
    [[nodiscard]] std::string err() const { return read_text(m_root / "stderr.txt"); }

    fs::path m_root;
    fs::path m_home;
};

// The socket closes when s goes out of scope, leaving the port unbound for the child. The result
// is 0 if the bind fails.
std::uint16_t free_port() {
    auto s = UdpSocket::bind_loopback(0);
    return s ? s->local_port() : 0;
}

// Lines of `text` that contain `fragment`, in order.
std::vector<std::string> lines_with(const std::string& text, std::string_view fragment) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Each kept line is cut so it starts at the fragment, which drops any prefix before it;
        // "[x] [info] Startup stage: tray:start" becomes "Startup stage: tray:start".
        if (line.find(fragment) != std::string::npos) out.push_back(line.substr(line.find(fragment)));
    }
    return out;
}

// The fault variable makes the agent bind fail with errno 13. The program must then exit with 2,
// print only that error, write nothing to stdout and create no log folder.
TEST_F(Launch, BindFailureOtherThanAddressInUseEndsWithTwoAndItsMessageBeforeAnythingIsLogged) {
    const auto status = run_to_end(command(free_port(), {{"VELLUMKEY_FAULT_AGENT_BIND_ERRNO", "13"}}));
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(err(), "failed to reserve Vellumkey Vuvor Eriroz listener: Permission denied (os error 13)\n");
    EXPECT_EQ(out(), "");
    EXPECT_FALSE(fs::exists(logs()));
}

// A holder that answers "ok" plays a running instance. The newcomer sends one show request
// carrying its stored key and exits with 0, without a diagnostic log.
TEST_F(Launch, RunningInstanceThatAnswersOkEndsTheNewcomerWithZeroAndNoStartLines) {
    PortHolder holder("ok", 0);
    const auto status = run_to_end(command(holder.port()));
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(err(), "");
    // The request carries the key the newcomer keeps for this user.
    std::ifstream key_file(m_home / "Library/Application Support/Vellumkey/agent-port.key");
    std::stringstream key;
    key << key_file.rdbuf();
    // The key file must hold exactly 64 characters, and the request must embed that exact text.
    ASSERT_EQ(key.str().size(), 64u);
    EXPECT_EQ(holder.requests(), std::vector<std::string>{R"({"command":"show","key":")" + key.str() + R"("})"});
    EXPECT_FALSE(fs::exists(logs() / "diagnostic.log"));
}

// The holder answers "error" and releases the port after its fifth request. The newcomer's next
// attempt finds the port free, so it starts normally after exactly five requests, and the message
// about another process never appears.
TEST_F(Launch, PortReleasedWithinTheAttemptsLetsTheNewcomerStart) {
    PortHolder holder("error", 5);
    const auto status = start_and_stop(command(holder.port()));
    EXPECT_EQ(status.code, 0) << err();
    EXPECT_EQ(holder.requests().size(), 5u);
    EXPECT_EQ(err().find("another Vellumkey process"), std::string::npos);
}

// The holder never releases the port, so the newcomer gives up after 40 requests, exits with 0
// with a single stderr line, and starts no diagnostic log.
TEST_F(Launch, PortHeldForGoodEndsWithZeroAndItsMessageAfterFortyAttempts) {
    PortHolder holder("error", 0);
    const auto status = run_to_end(command(holder.port()));
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(err(), "another Vellumkey process owns the Vuvor Eriroz listener\n");
    EXPECT_EQ(holder.requests().size(), 40u);
    EXPECT_FALSE(fs::exists(logs() / "diagnostic.log"));
}

// A full start followed by SIGTERM. The diagnostic log must hold one start line, then one paths
// line, and the exit event; app.log must list the startup stages in exactly this order.
TEST_F(Launch, StartedProgramWritesItsStartLinesAndStagesInOrderAndExitsCleanly) {
    const auto status = start_and_stop(command(free_port()));
    EXPECT_EQ(status.code, 0) << err();

    const std::string diagnostic = read_text(logs() / "diagnostic.log");
    auto app_start = lines_with(diagnostic, "App start: ");
    ASSERT_EQ(app_start.size(), 1u) << diagnostic;
    EXPECT_TRUE(app_start[0].starts_with("App start: vellumkey v0.1.42 debug=")) << app_start[0];
    auto paths = lines_with(diagnostic, "App paths: ");
    ASSERT_EQ(paths.size(), 1u);
    // The exe path is compared in canonical form, cwd is the root that command() sets, and
    // data_dir lies under the test's HOME.
    EXPECT_EQ(paths[0], "App paths: exe='" + fs::canonical(VK_VELLUMKEY_EXE).string() + "' cwd='" + m_root.string() +
                            "' data_dir='" + (m_home / ".vellum-key").string() + "'");
    // Each line was checked to occur once, so comparing the positions of their first occurrences
    // checks their order.
    EXPECT_LT(diagnostic.find("App start: "), diagnostic.find("App paths: "));
    EXPECT_NE(diagnostic.find("] RunEvent::Exit\n"), std::string::npos);

    const std::string app_log = read_text(logs() / "app.log");
    // There are 22 stage lines, each start followed by its complete. Every stage except
    // permissions is nested between setup:start and setup:complete.
    EXPECT_EQ(lines_with(app_log, "Startup stage: "),
              (std::vector<std::string>{"Startup stage: permissions:start", "Startup stage: permissions:complete",
                                        "Startup stage: setup:start", "Startup stage: history-storage:start",
                                        "Startup stage: history-storage:complete",
                                        "Startup stage: runtime-listeners:start",
                                        "Startup stage: runtime-listeners:complete",
                                        "Startup stage: keyboard-audio-control:start",
                                        "Startup stage: keyboard-audio-control:complete", "Startup stage: auth-state:start",
                                        "Startup stage: auth-state:complete", "Startup stage: tray:start",
                                        "Startup stage: tray:complete", "Startup stage: main-window:start",
                                        "Startup stage: main-window:complete", "Startup stage: transport:start",
                                        "Startup stage: transport:complete", "Startup stage: watchdogs:start",
                                        "Startup stage: watchdogs:complete", "Startup stage: hotkey-listener:start",
                                        "Startup stage: hotkey-listener:complete", "Startup stage: setup:complete"}));
    // Log lines are matched as fixed strings that include their level tag and emoji, so changing
    // any message's wording breaks these checks.
    EXPECT_NE(app_log.find("[info] 📌 启动时权限状态: accessibility_trusted=false, input_monitoring=NotDetermined"),
              std::string::npos);
    // Without Accessibility the listener waits for onboarding.
    EXPECT_NE(app_log.find("[info] ⏸️ 系统权限未满足，暂不启动全局键盘监听"), std::string::npos);
    EXPECT_NE(app_log.find("[info] ✅ 日志写入: " + (logs() / "app.log").string()), std::string::npos);
    EXPECT_NE(app_log.find("[info] 🚀 App start: vellumkey v0.1.42 (debug="), std::string::npos);
    // With a fresh home, the recovery warning that the configuration test expects must be absent,
    // and no debug-level line may be logged.
    EXPECT_EQ(app_log.find("配置尚未进入 ready 状态"), std::string::npos);
    EXPECT_EQ(app_log.find("[debug]"), std::string::npos);
}

// The whole ExitStatus is compared, so SIGHUP must give code 0 with an empty second field, just as
// the orderly stop does.
TEST_F(Launch, HangUpEndsTheProgramTheSameOrderlyWay) {
    const auto status = start_and_stop(command(free_port()), {}, SIGHUP);
    EXPECT_EQ(status, (process::ExitStatus{0, std::nullopt})) << err();
    EXPECT_NE(read_text(logs() / "diagnostic.log").find("] RunEvent::Exit\n"), std::string::npos);
}

// A config.json declaring schema version 7 puts start-up into recovery. Warnings are logged, all
// 22 stages still run, and the file keeps exactly what was written.
TEST_F(Launch, ConfigurationNeedingRecoverySkipsTheConfigurationDrivenWorkButKeepsEveryStage) {
    fs::create_directories(m_home / ".vellum-key");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(m_home / ".vellum-key/config.json") << R"({"config_schema_version": 7})";
    const auto status = start_and_stop(command(free_port()));
    EXPECT_EQ(status.code, 0) << err();
    const std::string app_log = read_text(logs() / "app.log");
    EXPECT_NE(app_log.find("[warn] 配置尚未进入 ready 状态；仅启动恢复窗口，跳过配置驱动的后台副作用"), std::string::npos);
    EXPECT_NE(app_log.find("[info] ⏸️ 配置未就绪，恢复窗口不启动硬件命令注入 listener"), std::string::npos);
    // The count matches the full stage list of the normal start, so recovery skips work inside
    // stages but no stage itself.
    EXPECT_EQ(lines_with(app_log, "Startup stage: ").size(), 22u);
    EXPECT_NE(app_log.find("🔗 setup: 配置未就绪、未登录或登录已过期，等待恢复/auth_success/refresh"), std::string::npos);
    // The file of a newer version is left as it was.
    EXPECT_EQ(read_text(m_home / ".vellum-key/config.json"), R"({"config_schema_version": 7})");
}

TEST_F(Launch, UnwritableLogFolderFallsBackToStandardErrorAndStartUpCompletes) {
    fs::create_directories(logs().parent_path());
    // A plain file where the log folder belongs keeps the folder from being created. Logging must
    // then fall back to stderr, and the stage lines appear there instead.
    std::ofstream(logs()) << "not a folder";
    const auto status = start_and_stop(command(free_port()));
    EXPECT_EQ(status.code, 0);
    const std::string e = err();
    EXPECT_EQ(lines_with(e, "Bounded file logging unavailable; using the process logger fallback: ").size(), 1u) << e;
    EXPECT_NE(e.find("Startup stage: setup:complete"), std::string::npos) << e;
}

// The world holds one granted desk microphone. The test checks the control socket's type and mode,
// then sends requests with exact replies covering success, an unknown device, a missing file, an
// unknown key, an unknown op and malformed JSON.
TEST_F(Launch, WorldFileAndControlSocketDriveTheSimulatedMicrophone) {
    const fs::path world = m_root / "world.json";
    const fs::path socket = m_root / "control.sock";
    std::ofstream(world) << R"({"input_devices": [{"uid": "desk", "name": "Desk Mic", "default": true}],
                                "permissions": {"microphone": "granted"}})";
    const auto status = start_and_stop(
        command(free_port(), {{"VELLUMKEY_SIM_WORLD", world.string()}, {"VELLUMKEY_SIM_CONTROL", socket.string()}}),
        [&] {
            struct stat st {};
            ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            // Only the permission bits are compared; 0600 allows read and write for the owner
            // alone.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            const int fd = platform::sim::testing::connect_to(socket);
            ASSERT_GE(fd, 0);
            const std::vector<std::pair<std::string, std::string>> exchanges{
                {R"({"op":"mic","uid":"desk","source":"tone:440"})", R"({"ok":true})"},
                {R"({"op":"mic","uid":"lost","source":"silence"})", R"({"ok":false,"error":"unknown input device: lost"})"},
                {R"({"op":"mic","uid":"desk","source":"/nonexistent.wav"})",
                 R"({"ok":false,"error":"cannot play /nonexistent.wav: No such file or directory"})"},
                {R"({"op":"key","key":"a","down":true})", R"({"ok":false,"error":"unknown key: a"})"},
                {R"({"op":"blink"})", R"({"ok":false,"error":"unknown op: blink"})"},
                {"{", R"({"ok":false,"error":"bad request: EOF while parsing an object at line 1 column 1"})"},
            };
            // Each request ends in a newline and each reply is one line, read before the next
            // request is sent.
            for (const auto& [request, answer] : exchanges) {
                platform::sim::testing::send_all(fd, request + "\n");
                EXPECT_EQ(platform::sim::testing::read_line(fd), answer) << request;
            }
            ::close(fd);
        });
    EXPECT_EQ(status.code, 0) << err();
    // symlink_status inspects the path entry itself without following it. The program must have
    // removed the socket by the time it exits.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "removed at exit";
}

// The world sets only a frontmost app. Its text starts empty, then reflects a selection write;
// after a switch to an app with no focus, a selection write is refused.
TEST_F(Launch, ControlSocketShowsTheSimulatedDesktop) {
    const fs::path world = m_root / "world.json";
    const fs::path socket = m_root / "control.sock";
    std::ofstream(world) << R"({"frontmost_app": {"name": "Notes", "bundle_id": "com.example.notes", "pid": 4242}})";
    const auto status = start_and_stop(
        command(free_port(), {{"VELLUMKEY_SIM_WORLD", world.string()}, {"VELLUMKEY_SIM_CONTROL", socket.string()}}),
        [&] {
            const int fd = platform::sim::testing::connect_to(socket);
            ASSERT_GE(fd, 0);
            const std::string notes = R"({"bundle_id":"com.example.notes","name":"Notes","pid":4242})";
            const std::vector<std::pair<std::string, std::string>> exchanges{
                {R"({"op":"frontmost"})", R"({"ok":true,"app":)" + notes + R"(,"value":"","selection":{"length":0,"location":0}})"},
                {R"({"op":"selection","text":"héllo"})", R"({"ok":true})"},
                {R"({"op":"frontmost"})", R"({"ok":true,"app":)" + notes + R"(,"value":"héllo","selection":{"length":5,"location":0}})"},
                {R"({"op":"frontmost","app":{"name":"Mail","pid":77},"focus":"none"})", R"({"ok":true})"},
                {R"({"op":"selection","text":"x"})", R"({"ok":false,"error":"no focused text control"})"},
                {R"({"op":"events","since":0})", R"({"ok":true,"events":[],"next":0})"},
            };
            for (const auto& [request, answer] : exchanges) {
                platform::sim::testing::send_all(fd, request + "\n");
                EXPECT_EQ(platform::sim::testing::read_line(fd), answer) << request;
            }
            ::close(fd);
        });
    EXPECT_EQ(status.code, 0) << err();
}

// With a shared pasteboard file, the test writes one clipboard entry through the socket and reads
// it back. It then looks for two clipboard_set events: one with no items, and one listing the text
// héllo with both types.
TEST_F(Launch, ControlSocketWritesAndReadsTheSharedClipboard) {
    const fs::path socket = m_root / "control.sock";
    const fs::path pasteboard = m_root / "pasteboard";
    const auto status = start_and_stop(
        command(free_port(), {{"VELLUMKEY_SIM_CONTROL", socket.string()}, {"VELLUMKEY_SIM_PASTEBOARD", pasteboard.string()}}),
        [&] {
            const int fd = platform::sim::testing::connect_to(socket);
            ASSERT_GE(fd, 0);
            // One clipboard entry with two representations. The write's reply echoes it with
            // change_count 1, and a plain read returns the same.
            const std::string items = R"([[{"data":"aMOpbGxv","type":"public.utf8-plain-text"},{"data":"AAEC","type":"public.png"}]])";
            const std::vector<std::pair<std::string, std::string>> exchanges{
                {R"({"op":"clipboard","items":)" + items + "}", R"({"ok":true,"change_count":1,"items":)" + items + "}"},
                {R"({"op":"clipboard"})", R"({"ok":true,"change_count":1,"items":)" + items + "}"},
            };
            for (const auto& [request, answer] : exchanges) {
                platform::sim::testing::send_all(fd, request + "\n");
                EXPECT_EQ(platform::sim::testing::read_line(fd), answer) << request;
            }
            // Sent outside the loop because events carry timestamps, so only fragments of the
            // reply can be matched.
            platform::sim::testing::send_all(fd, "{\"op\":\"events\",\"since\":0}\n");
            const std::string events = platform::sim::testing::read_line(fd);
            EXPECT_NE(events.find(R"({"change_count":1,"items":[],"kind":"clipboard_set","t_ms":)"),
                      std::string::npos)
                << events;
            EXPECT_NE(events.find(R"("items":[{"text":"héllo","types":["public.utf8-plain-text","public.png"]}],"kind":"clipboard_set")"),
                      std::string::npos)
                << events;
            ::close(fd);
            EXPECT_TRUE(fs::exists(pasteboard)) << "the file children share";
        });
    EXPECT_EQ(status.code, 0) << err();
}

// With only the reader flag, the program answers with the pasteboard's text in a framed binary
// form and exits with 0. Any extra argument makes it start as usual.
TEST_F(Launch, ReaderFlagAloneAnswersTheSharedPasteboardsTextAndAnythingAfterItStartsTheProgram) {
    const fs::path pasteboard = m_root / "pasteboard";
    // The first item holds only an image and the second holds text; the expected output carries
    // the second item's text.
    std::ofstream(pasteboard) << R"({"change_count":3,"items":[[{"type":"public.png","data":"AAEC"}],)"
                              << R"([{"type":"public.utf8-plain-text","data":"aMOpbGxv"}]]})";
    auto c = command(free_port(), {{"VELLUMKEY_SIM_PASTEBOARD", pasteboard.string()}});
    c.args = {"--vellumkey-read-clipboard-text-helper-v1"};
    // An open standard input: the child ends early once its parent's end is gone.
    c.stdin_mode = process::StdinMode::pipe;
    const auto status = run_to_end(c);
    EXPECT_EQ(status.code, 0) << err();
    // Passing the length 12 keeps the embedded zero bytes of the header, and the text follows it.
    EXPECT_EQ(out(), std::string("VKCR\x01\0\0\0\x06\0\0\0", 12) + "héllo");

    // c keeps its pipe stdin and pasteboard setting; only the extra argument is new.
    c.args.push_back("--second");
    EXPECT_EQ(start_and_stop(c).code, 0) << err();
}

// Two start-up errors are checked: an unknown key in the world file, and a control socket path
// that already exists. Each ends the program with code 2.
TEST_F(Launch, BadWorldFileOrTakenSocketPathEndsStartUpWithTwoAndOneLine) {
    const fs::path world = m_root / "world.json";
    std::ofstream(world) << R"({"input_devices": [], "clipboard": {}})";
    auto status = run_to_end(command(free_port(), {{"VELLUMKEY_SIM_WORLD", world.string()}}));
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(err(), "VELLUMKEY_SIM_WORLD: " + world.string() + ": unknown key: clipboard\n");

    const fs::path taken = m_root / "taken";
    // An empty regular file is enough to make the path taken.
    std::ofstream(taken) << "";
    status = run_to_end(command(free_port(), {{"VELLUMKEY_SIM_CONTROL", taken.string()}}));
    EXPECT_EQ(status.code, 2);
    // Checked with find rather than equality, so other output may surround this line.
    EXPECT_NE(err().find("VELLUMKEY_SIM_CONTROL: " + taken.string() + ": already exists\n"), std::string::npos) << err();
    EXPECT_EQ(read_text(taken), "") << "an existing file is left alone";
}

}  // namespace launch_exe_cases
}  // namespace
}  // namespace vk::app
