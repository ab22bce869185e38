#pragma once
// The five states of an agent as the status light knows them. The ordinal is
// byte 1 of the agent state report; the priority is how the lifecycle reducer
// ranks a new state against the one shown (completed ranks below waiting).

#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::agent_status {

enum class AgentState : std::uint8_t {
    idle = 0,
    running = 1,
    waiting_user = 2,
    completed_unread = 3,
    failed = 4,
};

// "idle", "running", "waiting_user", "completed_unread", "failed".
[[nodiscard]] std::string_view agent_state_name(AgentState state);
// One of the five names exactly (case-sensitive, no trimming), else none.
[[nodiscard]] std::optional<AgentState> parse_agent_state(std::string_view name);
// idle 0, running 1, completed_unread 2, waiting_user 3, failed 4.
[[nodiscard]] int agent_state_priority(AgentState state);

inline auto describe(json::tag<AgentState>) {
    return json::enumeration<AgentState>({{"idle", AgentState::idle},
                                          {"running", AgentState::running},
                                          {"waiting_user", AgentState::waiting_user},
                                          {"completed_unread", AgentState::completed_unread},
                                          {"failed", AgentState::failed}});
}

}  // namespace vk::agent_status
