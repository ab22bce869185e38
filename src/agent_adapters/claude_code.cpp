/*
 * Defines the Claude Code event table, its one adapter instance and two out-of-line overrides;
 * provider_events and map_event in the base class read the table through event_mappings.
 */
#include "agent_adapters/claude_code.hpp"

namespace vk::agent_adapters {

namespace {

// Three names share the failure code; table order is the order of provider_events, and map_event
// returns the first name that matches.
constexpr std::array<EventMapping, 12> CLAUDE_CODE_EVENTS{{
    {"SessionStart", AgentEventCode::session_start},
    {"UserPromptSubmit", AgentEventCode::user_prompt_submitted},
    {"SubagentStart", AgentEventCode::subagent_start},
    {"PreToolUse", AgentEventCode::tool_use},
    {"PostToolUse", AgentEventCode::tool_use},
    {"PostToolUseFailure", AgentEventCode::failure},
    {"PermissionRequest", AgentEventCode::waiting_user},
    {"PermissionDenied", AgentEventCode::failure},
    {"SubagentStop", AgentEventCode::subagent_stop},
    {"Stop", AgentEventCode::root_stop},
    {"StopFailure", AgentEventCode::failure},
    {"SessionEnd", AgentEventCode::session_end},
}};

}  // namespace

const ClaudeCodeAdapter CLAUDE_CODE_ADAPTER;

std::filesystem::path ClaudeCodeAdapter::config_path(const std::filesystem::path& home) const {
    return home / ".claude" / "settings.json";
}

std::span<const EventMapping> ClaudeCodeAdapter::event_mappings() const { return CLAUDE_CODE_EVENTS; }

// An empty text, not none, for every event, so each hook gets a matcher member whose value is
// empty.
std::optional<std::string_view> ClaudeCodeAdapter::hook_matcher(std::string_view) const { return std::string_view(); }

}  // namespace vk::agent_adapters
