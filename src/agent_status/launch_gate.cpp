/*
 * Implements the single-instance launch gate: binding the agent listener's loopback port serves as
 * the lock, and the bound socket waits in a process-wide slot until the listener thread takes it.
 * prepare_agent_app_launch first checks a bridge's executable, then tries the reservation. On
 * address-in-use it repeatedly sends a keyed show or ping request to the holder, retrying the
 * reservation between attempts. One mutex guards the slot, so reserve, take, has and release may
 * run on different threads.
 */
#include "agent_status/launch_gate.hpp"

#include "agent_status/local_request.hpp"
#include "agent_status/port_key.hpp"
#include "platform/process_info.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace vk::agent_status {

namespace {

// The parked listener socket; parking a new one closes the old.
std::mutex RESERVED_LISTENER_MUTEX;
// Holds at most one socket; it is empty after take_reserved_listener or release_reserved_listener.
std::optional<UdpSocket> RESERVED_LISTENER;

}  // namespace

std::vector<std::string> process_arguments() { return platform::process_arguments(); }

bool is_agent_bridge_mode(std::span<const std::string> args) {
    return std::ranges::any_of(args, [](const std::string& a) { return a == AGENT_BRIDGE_FLAG; });
}

bool is_agent_bridge_mode() { return is_agent_bridge_mode(process_arguments()); }

SocketResult<void> reserve_agent_listener(std::uint16_t port, std::optional<int> fault) {
    if (fault) return fail(SocketError::from_errno(*fault));
    auto socket = UdpSocket::bind_loopback(port);
    if (!socket) return fail(std::move(socket.error()));
    // The listener polls with this time-out; failing to set it costs nothing here.
    (void)socket->set_read_timeout(LISTENER_READ_TIMEOUT);
    std::lock_guard lock(RESERVED_LISTENER_MUTEX);
    // Resetting before emplacing closes the previously parked socket and frees its port first.
    RESERVED_LISTENER.reset();
    RESERVED_LISTENER.emplace(std::move(*socket));
    return {};
}

std::optional<UdpSocket> take_reserved_listener() {
    std::lock_guard lock(RESERVED_LISTENER_MUTEX);
    std::optional<UdpSocket> out = std::move(RESERVED_LISTENER);
    // Moving from an optional leaves it engaged, holding a moved-from socket; the reset is what
    // makes has_reserved_listener false afterwards.
    RESERVED_LISTENER.reset();
    return out;
}

bool has_reserved_listener() {
    std::lock_guard lock(RESERVED_LISTENER_MUTEX);
    return RESERVED_LISTENER.has_value();
}

void release_reserved_listener() {
    std::lock_guard lock(RESERVED_LISTENER_MUTEX);
    RESERVED_LISTENER.reset();
}

LaunchGate process_launch_gate(std::vector<std::string> args) {
    LaunchGate gate;
    gate.args = std::move(args);
    gate.port = agent_port_setting();
    gate.current_executable = [] { return platform::current_executable(); };
    gate.port_key = [] { return agent_port_key(); };
    gate.print_error = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stderr);
    };
    return gate;
}

std::optional<int> prepare_agent_app_launch(const LaunchGate& gate) {
    const bool bridge = is_agent_bridge_mode(gate.args);
    if (bridge) {
        // A bridge is turned away with exit 0, before anything is bound or sent, when there is no
        // path lookup or no check, when the path cannot be found, or when the check fails.
        if (!gate.current_executable || !gate.validate_bridge_executable) return 0;
        auto exe = gate.current_executable();
        if (!exe) return 0;
        if (!gate.validate_bridge_executable(*exe)) return 0;
    }

    auto reserved = reserve_agent_listener(gate.port, gate.reserve_fault);
    if (reserved) return std::nullopt;
    // Only address-in-use leads to asking the holder. Any other bind error is fatal and returns 2.
    if (!reserved.error().address_in_use()) {
        if (gate.print_error) gate.print_error(std::string(RESERVE_FAILED_PREFIX) + reserved.error().text);
        return EXIT_RESERVE_FAILED;
    }

    const std::string request = control_request_json(bridge ? COMMAND_PING : COMMAND_SHOW);
    for (int attempt = 0; attempt < LAUNCH_ATTEMPTS; ++attempt) {
        // The key is looked up for every attempt; without one nothing is sent.
        auto key = gate.port_key ? gate.port_key() : Result<std::string, std::string>(fail(std::string("none")));
        // Each attempt waits up to 250 ms for "ok" and then pauses 50 ms. Forty failed attempts
        // therefore take about 40 × 300 ms = 12 s before giving up.
        if (key && send_local_request(gate.port, with_port_key(request, *key), LAUNCH_REPLY_WAIT)) return 0;
        // Typically a bridge that answered "takeover" and has let the port go.
        if (reserve_agent_listener(gate.port, gate.reserve_fault)) return std::nullopt;
        gate.clock->sleep_for(LAUNCH_RETRY_PAUSE);
    }
    // Giving up still exits 0, because another process keeps the port.
    if (gate.print_error) gate.print_error(LISTENER_OWNED_MESSAGE);
    return 0;
}

}  // namespace vk::agent_status
