#pragma once
// One agent lifecycle report as it travels from a hook or an in-process
// producer to the agent listener, and the keys the listener derives from it.

#include "agent_status/report/agent_state.hpp"
#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_status {

struct AgentSignal {
    std::string source;
    std::string provider;
    std::optional<AgentState> state;
    std::string event;
    std::optional<std::uint32_t> ttl_ms;
    std::string occurrence_id;
    std::string turn_id;
    std::string generation_id;
    std::string agent_id;
    std::string terminal_reason;

    [[nodiscard]] bool operator==(const AgentSignal&) const = default;
};

// Every key optional on reading (missing texts are empty), unknown keys
// skipped, repeated keys refused; written compactly with all ten keys in this
// order.
inline auto describe(json::tag<AgentSignal>) {
    using S = AgentSignal;
    return json::record<S>("AgentSignal", json::field("source", &S::source), json::field("provider", &S::provider),
                           json::field("state", &S::state), json::field("event", &S::event),
                           json::field("ttl_ms", &S::ttl_ms), json::field("occurrence_id", &S::occurrence_id),
                           json::field("turn_id", &S::turn_id), json::field("generation_id", &S::generation_id),
                           json::field("agent_id", &S::agent_id),
                           json::field("terminal_reason", &S::terminal_reason))
        .defaults_when_missing();
}

// Child agents' keys and turn ids are cut to this many characters (code points).
inline constexpr std::size_t AGENT_KEY_MAX_CHARS = 128;

// The first `max_chars` characters (code points) of a UTF-8 text.
[[nodiscard]] std::string_view cut_to_chars(std::string_view text, std::size_t max_chars);

// The session key: the trimmed source in ASCII lower case, else the trimmed
// provider in ASCII lower case, else "unknown".
[[nodiscard]] std::string normalized_completion_source(const AgentSignal& signal);

// True when the signal's agent id is not blank after trimming (a child agent).
[[nodiscard]] bool names_agent(const AgentSignal& signal);

// The status key: the session key, and for a child agent ":agent:" and the
// trimmed, ASCII-lower-cased agent id cut to 128 characters.
[[nodiscard]] std::string agent_status_key(const AgentSignal& signal, std::string_view session_key);

}  // namespace vk::agent_status
