/*
 * Derives the listener's keys from an agent signal. The session key is the trimmed, lower-cased
 * source or provider, and the status key is the session key with a lower-cased child agent id
 * appended. cut_to_chars bounds that id by code points rather than bytes.
 */
#include "agent_status/signal.hpp"

#include "base/text/text.hpp"


namespace vk::agent_status {

namespace {

using text::ascii_lower;

}  // namespace

// Advances by each decoded character's byte length, so a multi-byte character is never split. For
// example, "aé" with max_chars 1 gives "a". The loop also stops at the end of a shorter text.
std::string_view cut_to_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
        pos += text::decode_utf8_at(text, pos).length;
    }
    return text.substr(0, pos);
}

std::string normalized_completion_source(const AgentSignal& signal) {
    if (auto s = text::trim(signal.source); !s.empty()) return ascii_lower(s);
    if (auto p = text::trim(signal.provider); !p.empty()) return ascii_lower(p);
    return "unknown";
}

bool names_agent(const AgentSignal& signal) { return !text::trim(signal.agent_id).empty(); }

// The session key is used as given. For example, session "codex" and agent id " Sub " give
// "codex:agent:sub".
std::string agent_status_key(const AgentSignal& signal, std::string_view session_key) {
    std::string key(session_key);
    const std::string_view agent = text::trim(signal.agent_id);
    if (agent.empty()) return key;
    key += ":agent:";
    key += ascii_lower(cut_to_chars(agent, AGENT_KEY_MAX_CHARS));
    return key;
}

}  // namespace vk::agent_status
