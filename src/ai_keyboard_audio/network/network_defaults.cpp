/*
 * Fills the keyboard's Wi-Fi form by running the system's network tools as child processes and
 * reading their output. It finds the current Wi-Fi name from airport, else from networksetup; the
 * remembered names for each Wi-Fi device; and a LAN IPv4 address chosen by scoring ifconfig's
 * interfaces, else from ipconfig, else from a UDP route probe. Every tool run goes through
 * run_command_stdout, which sends stdout and stderr to exclusively created temporary files, polls
 * the child against a per-command limit capped by one shared budget, and kills and reaps it on
 * timeout. All outside access goes through NetworkDefaultsEnv, and the async entry point runs the
 * whole blocking collection on the shared runtime's blocking pool.
 */
#include "ai_keyboard_audio/network/network_defaults.hpp"

#include "base/async/runtime.hpp"
#include "base/fs/fs.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"
#include "config/load.hpp"
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vk::ai_keyboard_audio {

namespace {

using error::AppError;
using platform::Tool;
using std::chrono::milliseconds;

// Shared by every capture in the process. Together with the process id it makes temporary file
// names distinct, and the atomic increment keeps two concurrent runs from taking the same number.
std::atomic<std::uint64_t> NETWORK_DEFAULT_COMMAND_CAPTURE_SEQUENCE{0};
// How many name clashes create_capture tolerates before giving up.
constexpr std::size_t CAPTURE_NAME_ATTEMPTS = 16;

// Two well-known, always-routable public addresses; only the system's route
// choice is read, no packet is sent.
constexpr std::array<net::Ipv4Endpoint, 2> PROBE_TARGETS = {
    net::Ipv4Endpoint{{1, 1, 1, 1}, 80},
    net::Ipv4Endpoint{{8, 8, 8, 8}, 80},
};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

using text::ascii_lower;

// Splits on newlines and keeps empty lines. For example, "a\r\nb\n" gives "a", "b" and a final "",
// and empty input gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        // Drops one trailing carriage return, so CRLF output matches the same starts_with checks
        // as LF output.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Stops after the last segment, which is why text ending in a newline still yields a final
        // empty line.
        if (end == text.size()) break;
        pos = end + 1;
    }
    return out;
}

// The two capture files of one command, removed with it.
class CommandOutputCapture {
public:
    CommandOutputCapture(fs::Path out, fs::Path err) : m_stdout(std::move(out)), m_stderr(std::move(err)) {}
    // Not copyable, so exactly one owner deletes the files.
    CommandOutputCapture(const CommandOutputCapture&) = delete;
    CommandOutputCapture& operator=(const CommandOutputCapture&) = delete;
    // Runs when the owning unique_ptr is released, so the files go away on every return path of
    // run_command_stdout, timeouts included. Removal errors are ignored.
    ~CommandOutputCapture() {
        (void)fs::remove_file_if_present(m_stdout);
        (void)fs::remove_file_if_present(m_stderr);
    }
    [[nodiscard]] const fs::Path& out() const { return m_stdout; }
    [[nodiscard]] const fs::Path& err() const { return m_stderr; }

private:
    fs::Path m_stdout;
    fs::Path m_stderr;
};

// Each attempt takes a fresh sequence number, so a name that already exists is skipped rather than
// reused. Any other creation error fails at once.
Result<std::unique_ptr<CommandOutputCapture>, std::string> create_capture(const fs::Path& dir) {
    for (std::size_t attempt = 0; attempt < CAPTURE_NAME_ATTEMPTS; ++attempt) {
        const std::uint64_t seq = NETWORK_DEFAULT_COMMAND_CAPTURE_SEQUENCE.fetch_add(1) + 1;
        const std::string base = fmt::format("vellumkey-network-defaults-command-{}-{}", ::getpid(), seq);
        const fs::Path out = dir / (base + ".stdout");
        const fs::Path err = dir / (base + ".stderr");
        // Exclusive creation fails instead of opening an existing file, and mode 0600 leaves the
        // capture readable only by its owner.
        auto out_file = fs::File::create_exclusive(out, 0600);
        if (!out_file) {
            if (out_file.error().is(fs::ErrorKind::already_exists)) continue;
            return fail(std::string("创建命令输出缓存失败: ") + out_file.error().text);
        }
        auto err_file = fs::File::create_exclusive(err, 0600);
        if (!err_file) {
            (void)fs::remove_file_if_present(out);
            if (err_file.error().is(fs::ErrorKind::already_exists)) continue;
            return fail(std::string("创建命令错误缓存失败: ") + err_file.error().text);
        }
        return std::make_unique<CommandOutputCapture>(out, err);
    }
    return fail(std::string("创建命令输出缓存失败: 临时文件名连续冲突"));
}

Result<std::string, std::string> read_command_capture(const fs::Path& path) {
    // Passes COMMAND_OUTPUT_LIMIT (1 MiB) as the read limit. Invalid UTF-8 is decoded lossily
    // rather than rejected.
    auto bytes = fs::read_regular_file(path, COMMAND_OUTPUT_LIMIT);
    if (!bytes) return fail("读取命令输出失败: " + bytes.error().text);
    return text::decode_utf8_lossy(*bytes);
}

// Kills and reaps; the problems met on the way.
std::vector<std::string> terminate_and_reap_command(process::Child& child) {
    std::vector<std::string> problems;
    // The wait is attempted even when the kill fails, and each failure is kept for the message.
    if (auto killed = child.kill(); !killed) problems.push_back("终止失败: " + killed.error().text);
    if (auto reaped = child.wait(); !reaped) problems.push_back("回收失败: " + reaped.error().text);
    return problems;
}

std::string problems_suffix(const std::vector<std::string>& problems) {
    if (problems.empty()) return {};
    std::string out;
    // Each problem gets its own leading full-width semicolon. For example, {A, B} gives "；A；B",
    // ready to append.
    for (const auto& p : problems) out += "；" + p;
    return out;
}

// Only the last path component names the tool in messages, so /sbin/ifconfig gives ifconfig.
std::string program_label(const std::filesystem::path& program) { return program.filename().string(); }

Result<std::string, std::string> run_tool(const NetworkDefaultsEnv& env, Tool tool, std::vector<std::string> args,
                                          time::Instant budget) {
    return run_command_stdout(env, env.tool_path(tool), args, budget);
}

std::string ipv4_or(const net::Ipv4Address& a) { return net::ipv4_text(a); }

class SystemRouteProbe final : public RouteProbe {
public:
    ~SystemRouteProbe() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    Result<void, std::string> bind() override {
        // SOCK_CLOEXEC keeps the descriptor out of the tool processes this code spawns.
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return fail(net::SocketError::from_errno(errno).text);
        // A zeroed address means port 0 and the any address, so the system picks an ephemeral port
        // on all interfaces.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            return fail(net::SocketError::from_errno(errno).text);
        }
        return {};
    }
    Result<void, std::string> connect(const net::Ipv4Endpoint& to) override {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(to.port);
        // The four octets are copied as stored, first octet first, which is network order.
        std::memcpy(&addr.sin_addr.s_addr, to.address.data(), 4);
        // Connecting a datagram socket only fixes its peer. The system picks the route, and with
        // it the local address that getsockname reports.
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            return fail(net::SocketError::from_errno(errno).text);
        }
        return {};
    }
    Result<net::Ipv4Endpoint, std::string> local_address() override {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
            return fail(net::SocketError::from_errno(errno).text);
        }
        net::Ipv4Endpoint out;
        std::memcpy(out.address.data(), &local.sin_addr.s_addr, 4);
        out.port = ntohs(local.sin_port);
        return out;
    }

private:
    // Stays -1 until bind opens the socket. Before that, connect and local_address fail at the
    // system call.
    int m_fd = -1;
};

}  // namespace

bool usable_lan_address(const net::Ipv4Address& a) {
    // First rejects loopback 127/8, the any address, link-local 169.254/16 and 198.18/15.
    if (a[0] == 127 || a == net::IPV4_ANY || (a[0] == 169 && a[1] == 254) || (a[0] == 198 && (a[1] == 18 || a[1] == 19))) {
        return false;
    }
    return a[0] == 10 || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
           (a[0] == 192 && a[1] == 168);
}

int interface_score(const LocalIpv4Candidate& c) {
    // Matching uses the lowercase name, so Docker0 is caught by the docker word.
    const std::string name = ascii_lower(c.interface_name);
    const std::size_t n = name.size();
    // Loopback, tunnel, peer-to-peer and bridge name prefixes score -1 before any address check.
    if (name.starts_with("lo")) return -1;
    if (n >= 4 && (name.starts_with("utun") || name.starts_with("awdl") || name.starts_with("llw"))) return -1;
    if (n >= 6 && name.starts_with("bridge")) return -1;
    if (n == 3 && name == "llw") return -1;
    if (n >= 3 && (name.starts_with("gif") || name.starts_with("stf") || name.starts_with("p2p"))) return -1;
    // A name containing any of these words anywhere is likewise excluded.
    for (std::string_view word : {"loopback", "virtual", "vpn", "tunnel", "hyper-v", "vethernet", "wsl", "docker", "vmware",
                                  "virtualbox", "tailscale", "zerotier", "wireguard", "openvpn", "nordlynx", "tap-windows",
                                  "wintun"}) {
        if (name.find(word) != std::string::npos) return -1;
    }
    if (!usable_lan_address(c.address)) return -1;
    // An interface whose block reported status: active starts far ahead, at 100 against 10.
    int score = c.active ? 100 : 10;
    // Worked scores: active en0 is 160, active wlan0 150, active en1 140, inactive en0 70. Because
    // en names are tested first, an en name never gets the wireless bonus.
    if (name == "en0") {
        score += 60;
    } else if (name.starts_with("en")) {
        score += 40;
    } else if (name.starts_with("wl") || name.find("wifi") != std::string::npos ||
               name.find("wi-fi") != std::string::npos || name.find("wireless") != std::string::npos) {
        score += 50;
    }
    return score;
}

// A block starts at a line that begins in column 0 and contains a colon; the text before the first
// colon is the interface name. The block runs up to the next such line.
std::vector<LocalIpv4Candidate> parse_ifconfig_ipv4_candidates(std::string_view output) {
    std::vector<LocalIpv4Candidate> out;
    std::string name;
    std::vector<std::string_view> block;
    auto flush_block = [&] {
        // Lines before the first header have no name and are dropped.
        if (name.empty()) return;
        bool active = false;
        // A status: active line anywhere in the block marks every inet address of that interface
        // as active.
        for (std::string_view line : block) active |= text::trim(line) == "status: active";
        for (std::string_view line : block) {
            const std::string_view t = text::trim(line);
            if (!t.starts_with("inet ")) continue;
            std::string_view rest = text::trim_start(t.substr(5));
            const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
            if (auto address = net::parse_ipv4(rest.substr(0, end))) out.push_back({name, *address, active});
        }
    };
    for (std::string_view line : lines_of(output)) {
        const bool opens = !line.empty() && line[0] != ' ' && line[0] != '\t' && line.find(':') != std::string_view::npos;
        if (opens) {
            flush_block();
            name = std::string(line.substr(0, line.find(':')));
            block.clear();
        }
        block.push_back(line);
    }
    // Flushes the last block, which no later header closes.
    flush_block();
    return out;
}

std::vector<std::string> unique_non_empty_strings(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& entry : list) {
        std::string t = trimmed(entry);
        // A linear search keeps first-seen order; a later entry equal after trimming is dropped.
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::unique_ptr<RouteProbe> system_route_probe() { return std::make_unique<SystemRouteProbe>(); }

NetworkDefaultsEnv system_network_defaults_env() {
    NetworkDefaultsEnv env;
    env.tool_path = [](Tool tool) { return platform::system_tools().path(tool); };
    std::error_code ec;
    // This error_code overload does not throw; on failure it yields an empty path.
    env.temp_dir = std::filesystem::temp_directory_path(ec);
    // Builds a fresh probe on each call, so each target gets its own socket.
    env.route_probe = [] { return system_route_probe(); };
    // Reads the configuration each time the function is called, not when the env is built.
    env.audio_port = [] { return config::load_config().ai_keyboard.audio_port; };
    env.probe_targets.assign(PROBE_TARGETS.begin(), PROBE_TARGETS.end());
    return env;
}

Result<std::string, std::string> run_command_stdout(const NetworkDefaultsEnv& env, const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, time::Instant budget) {
    // Every time read and sleep below goes through env.clock, so the poll loop follows whatever
    // clock the env supplies.
    time::Clock& clock = *env.clock;
    const std::string label = program_label(program);
    const time::Instant started = clock.now();
    // A run that would start after the shared budget is refused without spawning.
    if (started >= budget) return fail(fmt::format("{} 未启动: 网络参数查询总预算已用尽", label));
    // The command limit is capped by the budget. With the budget ending at 4.0 s and a start at
    // 3.5 s, the deadline is 4.0 s, not 4.7 s.
    const time::Instant deadline = std::min(budget, started + NETWORK_COMMAND_LIMIT);

    // The capture files must exist before the spawn because the child writes into them. The
    // unique_ptr keeps them until this function returns.
    auto capture = create_capture(env.temp_dir);
    if (!capture) return fail(std::move(capture).error());
    process::Command command;
    command.program = program;
    command.args = args;
    // A null stdin keeps a tool from blocking while it waits for input.
    command.stdin_mode = process::StdinMode::null;
    command.stdout_to = process::OutputTo::file((*capture)->out());
    command.stderr_to = process::OutputTo::file((*capture)->err());
    auto child = process::Child::spawn(command);
    if (!child) return fail(fmt::format("{} 启动失败: {}", label, child.error().text));

    for (;;) {
        // A non-blocking check that gives an error, an exit status, or nothing while the child
        // still runs.
        auto polled = child->try_wait();
        if (!polled) {
            const auto problems = terminate_and_reap_command(*child);
            return fail(fmt::format("{} 等待失败: {}{}", label, polled.error().text, problems_suffix(problems)));
        }
        if (*polled) {
            const process::ExitStatus status = **polled;
            // The output is read before the capture is destroyed, since the return value is built
            // before locals are released.
            if (status.success()) return read_command_capture((*capture)->out());
            // A failed run reports stderr if it has text, else stdout, else the exit code, or
            // "none" when the status carries no code.
            const auto err = read_command_capture((*capture)->err());
            if (err && !trimmed(*err).empty()) return fail(trimmed(*err));
            const auto out = read_command_capture((*capture)->out());
            if (out && !trimmed(*out).empty()) return fail(trimmed(*out));
            return fail(fmt::format("{} 退出码 {}", label, status.code ? std::to_string(*status.code) : "none"));
        }
        const time::Instant now = clock.now();
        if (now >= deadline) {
            // The reported milliseconds are deadline minus start, which is the limit this run was
            // given (such as 1200), not the time measured at the check.
            const auto problems = terminate_and_reap_command(*child);
            return fail(fmt::format("{} 执行超时（{} ms），进程已终止并回收{}", label,
                                    std::chrono::duration_cast<milliseconds>(deadline - started).count(),
                                    problems_suffix(problems)));
        }
        // Polls every 10 ms but never sleeps past the deadline, so 4 ms left means a 4 ms sleep.
        clock.sleep_for(std::min<time::Duration>(milliseconds(10), deadline - now));
    }
}

AiKeyboardNetworkDefaults collect_ai_keyboard_network_defaults(const NetworkDefaultsEnv& env) {
    AiKeyboardNetworkDefaults out;
    out.audio_port = env.audio_port();
    // One deadline covers every tool run below. Later steps get whatever earlier ones left, and
    // they are refused once it is spent.
    const time::Instant budget = env.clock->now() + NETWORK_DEFAULTS_BUDGET;

    // The current Wi-Fi name.
    if (auto airport = run_tool(env, Tool::airport, {"-I"}, budget)) {
        // Only the first trimmed line starting with SSID: counts, even if its name is empty. A
        // BSSID: line does not match.
        for (std::string_view line : lines_of(*airport)) {
            const std::string_view t = text::trim(line);
            if (!t.starts_with("SSID:")) continue;
            if (std::string name = trimmed(t.substr(5)); !name.empty()) out.wifi_ssid = name;
            break;
        }
    }
    if (!out.wifi_ssid) {
        std::vector<std::string> failures;
        // The fallback asks networksetup about en0, then en1, and stops at the first name found.
        for (const char* device : {"en0", "en1"}) {
            auto got = run_tool(env, Tool::networksetup, {"-getairportnetwork", device}, budget);
            if (!got) {
                failures.push_back(fmt::format("{}: {}", device, got.error()));
                continue;
            }
            for (std::string_view line : lines_of(*got)) {
                const std::string_view t = text::trim(line);
                if (!t.starts_with("Current Wi-Fi Network:")) continue;
                // The name is whatever follows the first colon, trimmed.
                if (std::string name = trimmed(t.substr(t.find(':') + 1)); !name.empty()) out.wifi_ssid = name;
                break;
            }
            if (out.wifi_ssid) break;
        }
        // Failures are logged only when no device gave a name, joined with semicolons.
        if (!out.wifi_ssid && !failures.empty()) {
            std::string joined;
            for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
            VK_LOG_WARN("Wi-Fi 名称自动获取失败: {}", joined);
        }
    }

    // The remembered networks.
    std::vector<std::string> devices;
    if (auto ports = run_tool(env, Tool::networksetup, {"-listallhardwareports"}, budget)) {
        bool wifi = false;
        for (std::string_view line : lines_of(*ports)) {
            const std::string_view t = text::trim(line);
            // A Device: line belongs to the latest Hardware Port: line, and only the first device
            // after a Wi-Fi port is taken.
            if (t.starts_with("Hardware Port: ")) {
                wifi = t.substr(15) == "Wi-Fi";
            } else if (wifi && t.starts_with("Device:")) {
                devices.push_back(trimmed(t.substr(7)));
                wifi = false;
            }
        }
        devices = unique_non_empty_strings(devices);
    }
    // If no Wi-Fi device was listed, or the listing failed, the fixed pair is tried.
    if (devices.empty()) devices = {"en0", "en1"};
    std::vector<std::string> names;
    // The current name goes in first so that it leads the final list.
    if (out.wifi_ssid) names.push_back(*out.wifi_ssid);
    for (const std::string& device : devices) {
        auto listed = run_tool(env, Tool::networksetup, {"-listpreferredwirelessnetworks", device}, budget);
        if (!listed) continue;
        std::vector<std::string> seen;
        for (std::string_view line : lines_of(*listed)) {
            std::string name = trimmed(line);
            if (name.empty() || name.starts_with("Preferred networks on")) continue;
            // seen drops repeats within one device's list; unique_non_empty_strings then drops
            // repeats across devices and the current name.
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            seen.push_back(name);
            names.push_back(std::move(name));
        }
    }
    out.wifi_ssids = unique_non_empty_strings(names);

    // The LAN address: the best interface, else ipconfig, else the route probe.
    std::optional<std::string> remembered;
    // remembered keeps only the latest failure, since each later one overwrites it. It is logged
    // only if no address is found.
    if (auto ifconfig = run_tool(env, Tool::ifconfig, {}, budget)) {
        std::optional<LocalIpv4Candidate> best;
        int best_score = -1;
        for (const auto& candidate : parse_ifconfig_ipv4_candidates(*ifconfig)) {
            const int score = interface_score(candidate);
            // best_score starts at -1 and negatives are skipped, so only usable candidates can
            // win.
            if (score < 0 || score < best_score) continue;
            best = candidate;  // a later one wins a tie
            best_score = score;
        }
        if (best) out.audio_host = ipv4_or(best->address);
    } else {
        remembered = ifconfig.error();
    }
    if (!out.audio_host) {
        for (const char* device : {"en0", "en1"}) {
            auto got = run_tool(env, Tool::ipconfig, {"getifaddr", device}, budget);
            if (!got) {
                remembered = got.error();
                continue;
            }
            // ipconfig prints just the address. Anything unparsable or unusable falls through to
            // the next device.
            auto address = net::parse_ipv4(text::trim(*got));
            if (address && usable_lan_address(*address)) {
                out.audio_host = ipv4_or(*address);
                break;
            }
        }
    }
    if (!out.audio_host && env.route_probe) {
        for (const net::Ipv4Endpoint& target : env.probe_targets) {
            // Each target gets a new probe and so a new socket.
            auto probe = env.route_probe();
            if (auto bound = probe->bind(); !bound) {
                remembered = "绑定本机 UDP socket 失败: " + bound.error();
                // A bind failure ends probing entirely, while connect or address failures move on
                // to the next target.
                break;
            }
            if (auto connected = probe->connect(target); !connected) {
                remembered = fmt::format("连接默认路由 {} 失败: {}", net::ipv4_text(target.address), connected.error());
                continue;
            }
            auto local = probe->local_address();
            if (!local) {
                remembered = "读取本机地址失败: " + local.error();
                continue;
            }
            // A local address outside the LAN ranges, such as a public one, is ignored and the
            // next target is tried.
            if (usable_lan_address(local->address)) {
                out.audio_host = ipv4_or(local->address);
                break;
            }
        }
    }
    if (!out.audio_host && remembered) VK_LOG_WARN("电脑局域网 IP 自动获取失败: {}", *remembered);

    if (!out.wifi_ssid) {
        // The warning asks the user to type a name when no list exists, or to pick one when a list
        // does.
        out.warnings.emplace_back(out.wifi_ssids.empty() ? "未获取到 Wi-Fi 名称，请手动填写" : "未识别当前 Wi-Fi，请从列表选择");
    }
    if (!out.audio_host) out.warnings.emplace_back("未获取到电脑局域网 IP，请手动填写");
    return out;
}

async::Task<Result<AiKeyboardNetworkDefaults, AppError>> get_ai_keyboard_network_defaults(NetworkDefaultsEnv env) {
    // The collection blocks on child processes and sleeps, so it runs on the blocking pool. env is
    // moved into the task, which owns it until the task finishes.
    auto handle = async::shared_runtime().blocking().spawn(
        [env = std::move(env)] { return collect_ai_keyboard_network_defaults(env); });
    auto join = handle.join();
    auto joined = co_await std::move(join);
    // A task that ends abnormally becomes an internal AppError; the collection itself returns no
    // error.
    if (!joined) co_return std::unexpected(AppError::internal("网络默认参数查询任务异常结束: " + joined.error().text));
    co_return std::move(*joined);
}

}  // namespace vk::ai_keyboard_audio
