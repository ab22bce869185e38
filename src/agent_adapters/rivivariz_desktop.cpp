/*
 * Defines the Desktop event table and adapter, with overrides that depart from the base rules: a
 * matcher for an exact name only, agent ids kept only for sub-agent or unmapped events, turn ids
 * passed through unchanged, and a final stop resolved by its terminal reason.
 */
#include "agent_adapters/rivivariz_desktop.hpp"

#include "base/text/text.hpp"

namespace vk::agent_adapters {

namespace {

// FinalStop maps to final_stop_unknown here; only map_event_with_terminal_reason turns it into
// completed or failure.
constexpr std::array<EventMapping, 8> DESKTOP_EVENTS{{
    {"SessionStart", AgentEventCode::session_start},
    {"UserPromptSubmit", AgentEventCode::user_prompt_submitted},
    {"PreToolUse", AgentEventCode::tool_use},
    {"PostToolUse", AgentEventCode::tool_use},
    {"Notification", AgentEventCode::waiting_user},
    {"SubagentStop", AgentEventCode::subagent_stop},
    {"FinalStop", AgentEventCode::final_stop_unknown},
    {"SessionEnd", AgentEventCode::session_end},
}};

}  // namespace

const RiviVarizDesktopAdapter RIVIVARIZ_DESKTOP_ADAPTER;

std::filesystem::path RiviVarizDesktopAdapter::config_path(const std::filesystem::path& home) const {
    return home / ".rivivariz" / "settings.json";
}

std::span<const EventMapping> RiviVarizDesktopAdapter::event_mappings() const { return DESKTOP_EVENTS; }

std::optional<std::string_view> RiviVarizDesktopAdapter::hook_matcher(std::string_view event) const {
    if (event == "Notification") return "permission_prompt";
    return std::nullopt;
}

std::string RiviVarizDesktopAdapter::normalize_hook_agent_id(std::string_view event, std::string_view agent_id) const {
    // map_event normalizes the name first, so "subagent-stop" still keeps its id.
    switch (map_event(event)) {
        case AgentEventCode::subagent_start:
        case AgentEventCode::subagent_stop:
        case AgentEventCode::unmapped: return std::string(agent_id);
        default: return {};
    }
}

std::string RiviVarizDesktopAdapter::normalize_hook_turn_id(std::string_view, std::string_view turn_id,
                                                            std::string_view) const {
    return std::string(turn_id);
}

AgentEventCode RiviVarizDesktopAdapter::map_event_with_terminal_reason(std::string_view event,
                                                                       std::string_view terminal_reason) const {
    // Only trimming and ASCII case folding apply here, so "final_stop" fails this test and
    // map_event gives final_stop_unknown whatever the reason.
    if (!ascii_iequals(text::trim(event), "FinalStop")) return map_event(event);
    const std::string_view reason = text::trim(terminal_reason);
    if (ascii_iequals(reason, "completed")) return AgentEventCode::completed;
    if (ascii_iequals(reason, "failed")) return AgentEventCode::failure;
    // Any other reason, for example "cancelled" or an empty one.
    return AgentEventCode::final_stop_unknown;
}

}  // namespace vk::agent_adapters
