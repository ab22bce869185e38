// The built vellumkey executable's page server under abuse from the same
// machine: a process out of descriptors, a page that sends without reading,
// and kills in the middle of settings writes. Each run gets its own home
// folder and agent port; every client is on loopback.

#include "agent_status/udp_socket.hpp"
#include "app/build_info.hpp"
#include "base/json/parse.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace vk::app {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace page_server_exe_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// A fresh folder, removed at the end.
class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "vk-pages-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempRoot() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The program, started with a home in `root` (a fresh one by default) and
// stopped at the end.
class Program {
public:
    Program() : Program(std::make_shared<TempRoot>()) {}
    explicit Program(std::shared_ptr<TempRoot> root) : m_temp(std::move(root)), m_root(m_temp->path()) {
        fs::create_directories(m_root / "home");
        process::Command c;
        c.program = VK_VELLUMKEY_EXE;
        std::uint16_t agent_port = 0;
        if (auto agent = agent_status::UdpSocket::bind_loopback(0)) agent_port = agent->local_port();
        c.env = {{"HOME", (m_root / "home").string()},
                 {"VELLUMKEY_AGENT_PORT", std::to_string(agent_port)},
                 {"SPDLOG_LEVEL", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
        c.cwd = m_root;
        c.stdout_to = process::OutputTo::file(m_root / "stdout.txt");
        c.stderr_to = process::OutputTo::file(m_root / "stderr.txt");
        auto child = process::Child::spawn(c);
        if (!child) throw std::runtime_error(child.error().text);
        m_child.emplace(std::move(*child));
        const std::regex announced(R"(Main window: http://127\.0\.0\.1:(\d+)/index\.html#([0-9a-f]+)\n)");
        const auto deadline = Clock::now() + 20s;
        std::smatch m;
        std::string out;
        while (!std::regex_search(out = read_text(m_root / "stdout.txt"), m, announced)) {
            if (Clock::now() > deadline) throw std::runtime_error("no main window; stderr: " + err());
            std::this_thread::sleep_for(10ms);
        }
        m_port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        m_secret = m[2].str();
    }
    ~Program() {
        (void)m_child->kill(process::KillTarget::process, SIGTERM);
        auto& clock = time::system_clock();
        (void)m_child->wait_until(clock, clock.now() + 20s);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Ends it at once, as a crash or a power cut would.
    void kill_now() {
        (void)m_child->kill(process::KillTarget::process, SIGKILL);
        auto& clock = time::system_clock();
        (void)m_child->wait_until(clock, clock.now() + 20s);
    }

    [[nodiscard]] pid_t pid() const { return m_child->pid(); }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] const std::string& secret() const { return m_secret; }
    [[nodiscard]] std::string err() const { return read_text(m_root / "stderr.txt"); }
    [[nodiscard]] fs::path home() const { return m_root / "home"; }

    [[nodiscard]] std::size_t open_descriptors() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    [[nodiscard]] std::size_t resident_bytes() const {
        std::istringstream status(read_text("/proc/" + std::to_string(pid()) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
        }
        return 0;
    }

private:
    std::shared_ptr<TempRoot> m_temp;
    fs::path m_root;
    std::optional<process::Child> m_child;
    std::uint16_t m_port = 0;
    std::string m_secret;
};

// A page's WebSocket, spoken by hand: masked text frames out, frames in.
class PageSocket {
public:
    PageSocket(const Program& program, std::string_view window) : m_fd(connect_loopback(program.port())) {
        if (m_fd < 0) throw std::runtime_error("connect");
        const timeval limit{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        const std::string origin = "http://127.0.0.1:" + std::to_string(program.port());
        const std::string request = "GET /ipc?window=" + std::string(window) + "&secret=" + program.secret() +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
                                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (!send_bytes(request)) throw std::runtime_error("send");
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::recv(m_fd, &c, 1, 0) == 1) head.push_back(c);
        if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
    }
    ~PageSocket() { ::close(m_fd); }
    PageSocket(const PageSocket&) = delete;
    PageSocket& operator=(const PageSocket&) = delete;

    // False once the program has closed the connection.
    bool send_text(std::string_view text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        if (text.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | text.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xff));
        }
        frame.append(4, '\0');  // a zero mask leaves the payload as it is
        frame.append(text);
        return send_bytes(frame);
    }
    // The next text message; none when the connection ends or stays silent.
    std::optional<std::string> read_text() {
        std::string message;
        for (;;) {
            std::array<unsigned char, 2> h{};
            if (!recv_exact(h.data(), 2)) return std::nullopt;
            std::uint64_t length = h[1] & 0x7f;
            if (length >= 126) {
                std::array<unsigned char, 8> ext{};
                const std::size_t n = length == 126 ? 2 : 8;
                if (!recv_exact(ext.data(), n)) return std::nullopt;
                length = 0;
                for (std::size_t i = 0; i < n; ++i) length = length << 8 | ext[i];
            }
            std::string payload(length, '\0');
            if (length > 0 && !recv_exact(reinterpret_cast<unsigned char*>(payload.data()), length)) return std::nullopt;
            const int opcode = h[0] & 0x0f;
            if (opcode == 0x8) return std::nullopt;
            if (opcode == 0x1 || opcode == 0x0) message += payload;
            if ((h[0] & 0x80) != 0 && (opcode == 0x1 || opcode == 0x0)) return message;
        }
    }
    // The reply with this id, skipping events; none within the read limit.
    std::optional<std::string> reply_to(int id) {
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        while (auto text = read_text()) {
            if (text->starts_with(prefix)) return text;
        }
        return std::nullopt;
    }

private:
    bool send_bytes(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool recv_exact(unsigned char* out, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(m_fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int m_fd = -1;
};

std::string get_app_settings(int id) { return R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_app_settings"})"; }

TEST(PageServerExe, APageIsAnsweredAfterTheProgramRanOutOfDescriptors) {
    Program program;
    // Only the program's own limit is lowered, a few descriptors above what it holds.
    const rlim_t limit = program.open_descriptors() + 16;
    const rlimit lowered{limit, limit};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_loopback(program.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Full: the rest wait in the listen queue and each accept fails. The log
    // file, opened for a write, can take the last slot and be closed again
    // while the accept loop pauses after its failure, so the count can dip by
    // one once full: reaching the limit once is what counts.
    const auto deadline = Clock::now() + 5s;
    bool full = false;
    while (!full && Clock::now() < deadline) {
        full = program.open_descriptors() >= limit;
        if (!full) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(full) << "open descriptors: " << program.open_descriptors() << " of " << limit;
    // Out of descriptors the program cannot log its failed accepts, so nothing
    // shows them: this pause only lets its accept loop meet them for a while.
    std::this_thread::sleep_for(300ms);
    for (int fd : idle) ::close(fd);

    const auto started = Clock::now();
    PageSocket page(program, "main");
    ASSERT_TRUE(page.send_text(get_app_settings(1)));
    const std::optional<std::string> reply = page.reply_to(1);
    ASSERT_TRUE(reply) << program.err();
    EXPECT_TRUE(reply->starts_with(R"({"id":1,"ok":{)")) << *reply;
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST(PageServerExe, APageThatSendsWithoutReadingHoldsNeitherMemoryNorAnotherWindow) {
    Program program;
    PageSocket flood(program, "main");
    PageSocket overlay(program, "waveform");
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int id = 1; id <= 100'000; ++id) {
            if (!flood.send_text(get_app_settings(id))) break;  // the program let this page go
            sent = id;
        }
        done = true;
    });
    std::size_t most_resident = 0;
    std::vector<Clock::duration> answers;
    int next_id = 1;
    const auto ask = [&] {
        const auto started = Clock::now();
        ASSERT_TRUE(overlay.send_text(get_app_settings(next_id)));
        const std::optional<std::string> reply = overlay.reply_to(next_id++);
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find(R"("ok":{)"), std::string::npos) << *reply;
        answers.push_back(Clock::now() - started);
    };
    int asked_at = 0;
    while (!done) {
        most_resident = std::max(most_resident, program.resident_bytes());
        if (sent - asked_at >= 10'000) {
            asked_at = sent;
            ask();
        }
        std::this_thread::sleep_for(2ms);
    }
    sender.join();
    // A short real while the program works off what it read, for memory that
    // must not grow to show itself.
    for (int i = 0; i < 50; ++i) {
        most_resident = std::max(most_resident, program.resident_bytes());
        std::this_thread::sleep_for(2ms);
    }
    ask();
    RecordProperty("invokes_sent", sent.load());
    RecordProperty("most_resident_bytes", std::to_string(most_resident));
    EXPECT_LT(most_resident, 64u * 1024u * 1024u);
    for (const auto& d : answers) EXPECT_LT(d, 1s);
}

TEST(PageServerExe, KillsDuringBurstsOfSettingsWritesLoseNoAcknowledgedWrite) {
    auto root = std::make_shared<TempRoot>();
    const fs::path folder = root->path() / "home" / ".vellum-key";
    const auto temporaries = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().starts_with(".config.json.")) ++n;
        }
        return n;
    };
    // Leftovers younger than a minute may belong to a save under way, so the
    // next start keeps them; these rounds come faster than that.
    const auto age_temporaries = [&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (!it->path().filename().string().starts_with(".config.json.")) continue;
            std::error_code ignored;
            fs::last_write_time(it->path(), fs::file_time_type::clock::now() - std::chrono::minutes(2), ignored);
        }
    };
    const std::regex saved(R"re("custom_style_description"\s*:\s*"rev-(\d+)")re");
    constexpr int ROUNDS = 20;
    constexpr int BURST = 100;
    int next = 1;
    for (int round = 0; round < ROUNDS; ++round) {
        age_temporaries();
        Program program(root);
        PageSocket page(program, "main");
        // The start removed what the previous kill left.
        EXPECT_EQ(temporaries(), 0u) << "round " << round;
        const int first = next;
        for (int i = 0; i < BURST; ++i, ++next) {
            const std::string invoke = R"({"id":)" + std::to_string(next) +
                                       R"(,"cmd":"update_app_settings","args":{"patch":{"custom_style_description":"rev-)" +
                                       std::to_string(next) + R"("}}})";
            ASSERT_TRUE(page.send_text(invoke));
        }
        // Killed at a different point of each burst, with writes still in flight.
        const int wanted = 1 + (round * 37) % (BURST / 2);
        int acknowledged = 0;
        int highest = 0;
        while (acknowledged < wanted) {
            const std::optional<std::string> reply = page.read_text();
            ASSERT_TRUE(reply) << program.err();
            if (!reply->starts_with(R"({"id":)")) continue;
            ASSERT_NE(reply->find(R"("ok":)"), std::string::npos) << *reply;
            ++acknowledged;
            highest = std::max(highest, std::stoi(reply->substr(6)));
        }
        program.kill_now();

        const std::string text = read_text(folder / "config.json");
        ASSERT_TRUE(json::parse(text)) << "round " << round << ": " << text;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, saved)) << text;
        // The invokes of a burst run concurrently, so the file may hold a later
        // write than the highest acknowledged id, or an earlier id that was
        // saved after it; what it must hold is a write of this round.
        const int kept = std::stoi(m[1].str());
        EXPECT_GE(kept, first) << "round " << round << ", highest acknowledged " << highest;
        EXPECT_LT(kept, first + BURST);
    }
    age_temporaries();
    Program last(root);
    PageSocket page(last, "main");
    EXPECT_EQ(temporaries(), 0u);
}

// The overlay's window becomes its floating panel at start-up, once.
TEST(PageServerExe, StartUpTurnsTheOverlayWindowIntoItsPanel) {
    Program program;
    const std::string wanted = "overlay lifecycle: app_version=" + std::string(build_info::APP_VERSION) +
                               " platform=macos stage=native_host_initialized platform=macos visible=true ";
    const auto deadline = Clock::now() + 20s;
    std::string text;
    while (text.find(wanted) == std::string::npos && Clock::now() < deadline) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(program.home(), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->path().filename() == "diagnostic.log") text = read_text(it->path());
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::size_t first = text.find(wanted);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(wanted, first + 1), std::string::npos) << "written once";
    EXPECT_EQ(text.find("native_host_init_failed"), std::string::npos) << text;
}

}  // namespace page_server_exe_cases
}  // namespace
}  // namespace vk::app
