#pragma once
// The agent listener's loopback endpoint and the one exchange every sender
// uses: one datagram to the listener, one short reply back on the sender's own
// ephemeral port.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_status {

// The port of 127.0.0.1 the listener owns.
inline constexpr std::uint16_t DEFAULT_AGENT_LISTENER_PORT = 17341;
// Another port for a run (a decimal 1..65535); tests run their own.
inline constexpr const char* AGENT_PORT_ENV_VAR = "VELLUMKEY_AGENT_PORT";

// "1".."65535" exactly (digits only); anything else is none.
[[nodiscard]] std::optional<std::uint16_t> parse_port_setting(std::string_view text);
// The port AGENT_PORT_ENV_VAR names, DEFAULT_AGENT_LISTENER_PORT when it is
// not set; an unusable value is refused with a text naming it.
[[nodiscard]] Result<std::uint16_t, std::string> agent_port_from_environment();
// The port a run uses: agent_port_from_environment(), or the default when the
// setting is unusable.
[[nodiscard]] std::uint16_t agent_port_setting();

// A reply longer than this is cut; only "ok" means success anyway.
inline constexpr std::size_t LOCAL_REPLY_MAX_BYTES = 32;
inline constexpr std::string_view REPLY_OK = "ok";
inline constexpr std::string_view REPLY_ERROR = "error";
inline constexpr std::string_view REPLY_TAKEOVER = "takeover";

// {"command": "ping" | "show"}; the meanings are the listener's.
struct AgentControlRequest {
    std::string command;
};
inline auto describe(json::tag<AgentControlRequest>) {
    return json::record<AgentControlRequest>("AgentControlRequest",
                                             json::field("command", &AgentControlRequest::command));
}
inline constexpr std::string_view COMMAND_PING = "ping";
inline constexpr std::string_view COMMAND_SHOW = "show";
// The compact datagram, e.g. {"command":"show"}.
[[nodiscard]] std::string control_request_json(std::string_view command);

// Binds 127.0.0.1:0, sends `payload` to the listener on 127.0.0.1:`port` and
// waits up to `wait` for one reply; success exactly when the reply is "ok".
// The error texts are the LOCAL_* prefixes followed by the system error or the
// reply.
Result<void, std::string> send_local_request(std::uint16_t port, std::string_view payload, time::Duration wait);

inline constexpr std::string_view LOCAL_OPEN_FAILED = "failed to open local socket: ";
inline constexpr std::string_view LOCAL_TIMEOUT_FAILED = "failed to set local socket timeout: ";
inline constexpr std::string_view LOCAL_SEND_FAILED = "failed to send local request: ";
inline constexpr std::string_view LOCAL_NO_RESPONSE = "listener did not respond: ";
inline constexpr std::string_view LOCAL_REJECTED = "request rejected: ";

}  // namespace vk::agent_status
