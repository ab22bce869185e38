/*
 * Maps each agent state to its fixed name and back through one five-entry table, and ranks states
 * by a priority that differs from the ordinal: completed_unread (ordinal 3) ranks 2, below
 * waiting_user (ordinal 2) at 3.
 */
#include "agent_status/report/agent_state.hpp"

#include <array>
#include <utility>

namespace vk::agent_status {

namespace {

constexpr std::array<std::pair<std::string_view, AgentState>, 5> NAMES{{
    {"idle", AgentState::idle},
    {"running", AgentState::running},
    {"waiting_user", AgentState::waiting_user},
    {"completed_unread", AgentState::completed_unread},
    {"failed", AgentState::failed},
}};

}  // namespace

std::string_view agent_state_name(AgentState state) {
    for (const auto& [name, value] : NAMES) {
        if (value == state) return name;
    }
    // A value outside the table, such as one cast from a stray byte, reads as "idle".
    return "idle";
}

std::optional<AgentState> parse_agent_state(std::string_view name) {
    for (const auto& [text, value] : NAMES) {
        if (text == name) return value;
    }
    return std::nullopt;
}

int agent_state_priority(AgentState state) {
    switch (state) {
        case AgentState::idle: return 0;
        case AgentState::running: return 1;
        case AgentState::completed_unread: return 2;
        case AgentState::waiting_user: return 3;
        case AgentState::failed: return 4;
    }
    // Reached only by values outside the enum's five, which then rank with idle.
    return 0;
}

}  // namespace vk::agent_status
