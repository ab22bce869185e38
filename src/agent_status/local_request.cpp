/*
 * Reads the listener port from the environment and carries out the one-datagram request and reply
 * exchange with the loopback listener. parse_port_setting checks a decimal text,
 * agent_port_from_environment turns the variable into a port or an error, and agent_port_setting
 * falls back to the default on either outcome. send_local_request binds an ephemeral loopback
 * socket, sends once and waits for one reply.
 */
#include "agent_status/local_request.hpp"

#include "agent_status/udp_socket.hpp"
#include "base/text/text.hpp"

#include <cstdlib>

namespace vk::agent_status {

std::optional<std::uint16_t> parse_port_setting(std::string_view text) {
    // The five-digit limit comes before the loop, so value stays far below unsigned overflow;
    // "65536" passes here and is refused after the loop.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t, std::string> agent_port_from_environment() {
    const char* text = std::getenv(AGENT_PORT_ENV_VAR);
    if (text == nullptr) return DEFAULT_AGENT_LISTENER_PORT;
    auto port = parse_port_setting(text);
    if (!port) return fail(std::string(AGENT_PORT_ENV_VAR) + " is not a port number: '" + text + "'");
    return *port;
}

std::uint16_t agent_port_setting() { return agent_port_from_environment().value_or(DEFAULT_AGENT_LISTENER_PORT); }

std::string control_request_json(std::string_view command) {
    return json::write(AgentControlRequest{std::string(command)});
}

Result<void, std::string> send_local_request(std::uint16_t port, std::string_view payload, time::Duration wait) {
    auto socket = UdpSocket::bind_loopback(0);
    if (!socket) return fail(std::string(LOCAL_OPEN_FAILED) + socket.error().text);
    if (auto r = socket->set_read_timeout(wait); !r) return fail(std::string(LOCAL_TIMEOUT_FAILED) + r.error().text);
    // A reply counts only from the address and port the request went to.
    if (auto r = socket->accept_only_from(port); !r) {
        return fail(std::string(LOCAL_SEND_FAILED) + r.error().text);
    }
    if (auto r = socket->send_to(port, payload); !r) {
        return fail(std::string(LOCAL_SEND_FAILED) + r.error().text);
    }
    auto reply = socket->receive(LOCAL_REPLY_MAX_BYTES);
    if (!reply) return fail(std::string(LOCAL_NO_RESPONSE) + reply.error().text);
    // The reply must equal "ok" byte for byte; "ok " or any other reply is a rejection that
    // carries its own text.
    if (reply->bytes == REPLY_OK) return {};
    return fail(std::string(LOCAL_REJECTED) + text::decode_utf8_lossy(reply->bytes));
}

}  // namespace vk::agent_status
