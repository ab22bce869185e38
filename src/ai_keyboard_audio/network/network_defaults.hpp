#pragma once
// The keyboard's Wi-Fi form filled from the computer's own network: the
// current and the remembered Wi-Fi names, the LAN IPv4 address the keyboard
// sends to and the configured audio port, gathered from the system's tools
// within one 4 s budget (each tool at most 1.2 s). Nothing is fatal: whatever
// is missing leaves its field empty and adds a warning for the page.

#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/net/udp_socket.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"
#include "platform/system_tools.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::ai_keyboard_audio {

inline constexpr time::Duration NETWORK_DEFAULTS_BUDGET = std::chrono::seconds(4);
inline constexpr time::Duration NETWORK_COMMAND_LIMIT = std::chrono::milliseconds(1200);
inline constexpr std::size_t COMMAND_OUTPUT_LIMIT = 1024 * 1024;

struct AiKeyboardNetworkDefaults {
    std::optional<std::string> wifi_ssid;
    std::vector<std::string> wifi_ssids;
    std::optional<std::string> audio_host;
    std::uint16_t audio_port = 0;
    std::vector<std::string> warnings;
    [[nodiscard]] bool operator==(const AiKeyboardNetworkDefaults&) const = default;
};

inline auto describe(json::tag<AiKeyboardNetworkDefaults>) {
    using D = AiKeyboardNetworkDefaults;
    return json::record<D>("AiKeyboardNetworkDefaults", json::field("wifi_ssid", &D::wifi_ssid),
                           json::field("wifi_ssids", &D::wifi_ssids), json::field("audio_host", &D::audio_host),
                           json::field("audio_port", &D::audio_port), json::field("warnings", &D::warnings));
}

struct LocalIpv4Candidate {
    std::string interface_name;
    net::Ipv4Address address{};
    bool active = false;
    [[nodiscard]] bool operator==(const LocalIpv4Candidate&) const = default;
};

// −1 for an interface or address the keyboard cannot use, else a preference.
[[nodiscard]] int interface_score(const LocalIpv4Candidate& candidate);
// The address rules alone.
[[nodiscard]] bool usable_lan_address(const net::Ipv4Address& a);
[[nodiscard]] std::vector<LocalIpv4Candidate> parse_ifconfig_ipv4_candidates(std::string_view output);
// Trimmed, blanks dropped, the first of equal entries kept.
[[nodiscard]] std::vector<std::string> unique_non_empty_strings(const std::vector<std::string>& list);

// The route probe's steps, which tests script: an ephemeral UDP socket on all
// interfaces connected to a public address (no packet is sent), and the local
// address the system chose for it.
class RouteProbe {
public:
    virtual ~RouteProbe() = default;
    // Opens the socket; the error's text on failure.
    virtual Result<void, std::string> bind() = 0;
    virtual Result<void, std::string> connect(const net::Ipv4Endpoint& to) = 0;
    virtual Result<net::Ipv4Endpoint, std::string> local_address() = 0;
};
[[nodiscard]] std::unique_ptr<RouteProbe> system_route_probe();

// Where the collection reads from.
struct NetworkDefaultsEnv {
    time::Clock* clock = &time::system_clock();
    std::function<std::filesystem::path(platform::Tool)> tool_path;
    std::filesystem::path temp_dir;
    std::function<std::unique_ptr<RouteProbe>()> route_probe;
    std::function<std::uint16_t()> audio_port;
    // The two public addresses the probe connects to.
    std::vector<net::Ipv4Endpoint> probe_targets;
};
// The product's: the system tools, the temporary folder, real sockets, the
// configuration's audio port.
[[nodiscard]] NetworkDefaultsEnv system_network_defaults_env();

// One tool's standard output, or the reason it gave none.
[[nodiscard]] Result<std::string, std::string> run_command_stdout(const NetworkDefaultsEnv& env,
                                                                  const std::filesystem::path& program,
                                                                  const std::vector<std::string>& args,
                                                                  time::Instant budget_deadline);

[[nodiscard]] AiKeyboardNetworkDefaults collect_ai_keyboard_network_defaults(const NetworkDefaultsEnv& env);

// The IPC command: the collection from `env` on the blocking pool (the
// product binds it with system_network_defaults_env()).
[[nodiscard]] async::Task<Result<AiKeyboardNetworkDefaults, error::AppError>> get_ai_keyboard_network_defaults(
    NetworkDefaultsEnv env);

}  // namespace vk::ai_keyboard_audio
