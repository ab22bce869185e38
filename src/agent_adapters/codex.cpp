/*
 * Defines the Codex event table and adapter instance, with the config path, a time-out override
 * and a status message; unlike Claude Code, its table has no failure events, and unlike the
 * Desktop it has no notification.
 */
#include "agent_adapters/codex.hpp"

namespace vk::agent_adapters {

namespace {

// Nine events; both tool hooks share tool_use.
constexpr std::array<EventMapping, 9> CODEX_EVENTS{{
    {"SessionStart", AgentEventCode::session_start},
    {"UserPromptSubmit", AgentEventCode::user_prompt_submitted},
    {"SubagentStart", AgentEventCode::subagent_start},
    {"PreToolUse", AgentEventCode::tool_use},
    {"PostToolUse", AgentEventCode::tool_use},
    {"PermissionRequest", AgentEventCode::waiting_user},
    {"SubagentStop", AgentEventCode::subagent_stop},
    {"Stop", AgentEventCode::root_stop},
    {"SessionEnd", AgentEventCode::session_end},
}};

// Codex waits for its hooks before it ends a session; keep that wait short.
constexpr std::uint32_t SESSION_END_TIMEOUT_SECONDS = 3;

}  // namespace

const CodexAdapter CODEX_ADAPTER;

std::filesystem::path CodexAdapter::config_path(const std::filesystem::path& home) const {
    return home / ".codex" / "hooks.json";
}

std::span<const EventMapping> CodexAdapter::event_mappings() const { return CODEX_EVENTS; }

std::uint32_t CodexAdapter::hook_timeout_seconds(std::string_view event) const {
    // The comparison is exact, so "sessionend" or " SessionEnd" gets the base time-out instead of
    // 3.
    return event == "SessionEnd" ? SESSION_END_TIMEOUT_SECONDS : AgentAdapter::hook_timeout_seconds(event);
}

// The same message for every event, including names outside the table.
std::optional<std::string_view> CodexAdapter::hook_status_message(std::string_view) const {
    return "Vellumkey keyboard status";
}

}  // namespace vk::agent_adapters
