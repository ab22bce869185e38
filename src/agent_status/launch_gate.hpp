#pragma once
// The single-instance launch gate. Holding the agent listener's loopback UDP
// port is also the program's single-instance lock: a starting process either
// reserves the port (and start-up goes on, the bound socket parked for the
// listener thread) or asks the holder to show itself and ends.
//
//   if (auto code = vk::agent_status::prepare_agent_app_launch(gate)) return *code;

#include "agent_status/local_request.hpp"
#include "agent_status/udp_socket.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::agent_status {

inline constexpr std::string_view AGENT_BRIDGE_FLAG = "--agent-bridge";

// The process's arguments, argument 0 included, as the system has them.
[[nodiscard]] std::vector<std::string> process_arguments();

// True when any argument (argument 0 included) equals "--agent-bridge"; the
// process's own arguments without any given.
[[nodiscard]] bool is_agent_bridge_mode(std::span<const std::string> args);
[[nodiscard]] bool is_agent_bridge_mode();

inline constexpr time::Duration LISTENER_READ_TIMEOUT = std::chrono::milliseconds(500);
inline constexpr int LAUNCH_ATTEMPTS = 40;
inline constexpr time::Duration LAUNCH_REPLY_WAIT = std::chrono::milliseconds(250);
inline constexpr time::Duration LAUNCH_RETRY_PAUSE = std::chrono::milliseconds(50);

inline constexpr std::string_view RESERVE_FAILED_PREFIX = "failed to reserve Vellumkey Vuvor Eriroz listener: ";
inline constexpr std::string_view LISTENER_OWNED_MESSAGE = "another Vellumkey process owns the Vuvor Eriroz listener";
inline constexpr int EXIT_RESERVE_FAILED = 2;

// Binds 127.0.0.1:`port` with a 500 ms read time-out and parks the socket
// (closing one parked before). Answers the bind's system error, or `fault` as
// that error without binding when one is given.
SocketResult<void> reserve_agent_listener(std::uint16_t port, std::optional<int> fault = std::nullopt);
// The parked listener socket, taken out for the listener thread.
[[nodiscard]] std::optional<UdpSocket> take_reserved_listener();
[[nodiscard]] bool has_reserved_listener();
// Closes the parked socket (tests; exit).
void release_reserved_listener();

struct LaunchGate {
    // The process's arguments (bridge mode is read from them).
    std::vector<std::string> args;
    // The agent listener's port, reserved and asked.
    std::uint16_t port = DEFAULT_AGENT_LISTENER_PORT;
    // Checks the executable a bridge runs from; an error text refuses it. A
    // bridge without a check is refused, since its executable cannot be vouched for.
    std::function<Result<void, std::string>(const std::filesystem::path&)> validate_bridge_executable;
    // The running executable's path.
    std::function<Result<std::filesystem::path>()> current_executable;
    // This user's agent port key, added to the ping and show requests; without
    // one no request can be sent.
    std::function<Result<std::string, std::string>()> port_key;
    // One line (without its line end) for standard error.
    std::function<void(std::string_view)> print_error;
    time::Clock* clock = &time::system_clock();
    // A system error number every reservation fails with instead of binding
    // (the fault-injection builds' AGENT_BIND_FAULT; none in the product).
    std::optional<int> reserve_fault;
};

// The gate with `args` (main's), the port the run's setting names, the
// platform's executable path, the user's port key, standard error and the
// system clock; no bridge check.
[[nodiscard]] LaunchGate process_launch_gate(std::vector<std::string> args);

// None: the port is ours and start-up goes on. Else the exit code: 0 when the
// holder answered "ok", when the port stayed taken through all attempts, or
// when a bridge's executable is refused; 2 when the bind failed otherwise.
[[nodiscard]] std::optional<int> prepare_agent_app_launch(const LaunchGate& gate);

}  // namespace vk::agent_status
