/*
 * Gives string names for lifecycle events, activation modes, activation states and connector
 * kinds, and maps adapter event codes to lifecycle events. It supplies the default implementations
 * of AgentAdapter's per-provider hooks, which adapters may override. It finds a registered adapter
 * by provider id, after trimming, with ASCII case folding. Event names are matched through
 * normalize_event_name, so spelling variants that differ only in case, hyphens, underscores or
 * surrounding spaces resolve to the same mapping.
 */
#include "agent_adapters/adapter.hpp"

#include "agent_adapters/claude_code.hpp"
#include "agent_adapters/codex.hpp"
#include "agent_adapters/rivivariz_desktop.hpp"
#include "base/text/text.hpp"

namespace vk::agent_adapters {

namespace {

// Returned by the default hook_timeout_seconds for every event.
constexpr std::uint32_t DEFAULT_HOOK_TIMEOUT_SECONDS = 8;

}  // namespace

// find_agent_adapter returns the first entry whose id matches, so the order here decides ties.
const std::array<const AgentAdapter*, 3> REGISTERED_ADAPTERS{&CODEX_ADAPTER, &CLAUDE_CODE_ADAPTER,
                                                             &RIVIVARIZ_DESKTOP_ADAPTER};

std::string_view lifecycle_event_name(AgentLifecycleEvent event) {
    switch (event) {
        case AgentLifecycleEvent::session_opened: return "session_opened";
        case AgentLifecycleEvent::root_turn_started: return "root_turn_started";
        case AgentLifecycleEvent::activity: return "activity";
        case AgentLifecycleEvent::child_activity: return "child_activity";
        case AgentLifecycleEvent::running: return "running";
        case AgentLifecycleEvent::idle: return "idle";
        case AgentLifecycleEvent::waiting_user: return "waiting_user";
        case AgentLifecycleEvent::completed_unread: return "completed_unread";
        case AgentLifecycleEvent::failed: return "failed";
        case AgentLifecycleEvent::root_turn_finished: return "root_turn_finished";
        case AgentLifecycleEvent::child_finished: return "child_finished";
        case AgentLifecycleEvent::session_closed: return "session_closed";
        case AgentLifecycleEvent::cancelled: return "cancelled";
    }
    // Reached only for a value outside the listed enumerators, for example an integer cast to the
    // enum.
    return "unsupported";
}

std::optional<AgentLifecycleEvent> lifecycle_event_for_code(AgentEventCode code) {
    switch (code) {
        case AgentEventCode::session_start: return AgentLifecycleEvent::session_opened;
        case AgentEventCode::user_prompt_submitted: return AgentLifecycleEvent::root_turn_started;
        case AgentEventCode::tool_use: return AgentLifecycleEvent::activity;
        case AgentEventCode::subagent_start: return AgentLifecycleEvent::child_activity;
        case AgentEventCode::waiting_user: return AgentLifecycleEvent::waiting_user;
        case AgentEventCode::failure: return AgentLifecycleEvent::failed;
        case AgentEventCode::root_stop: return AgentLifecycleEvent::root_turn_finished;
        case AgentEventCode::subagent_stop: return AgentLifecycleEvent::child_finished;
        case AgentEventCode::session_end: return AgentLifecycleEvent::session_closed;
        case AgentEventCode::final_stop_unknown: return AgentLifecycleEvent::cancelled;
        case AgentEventCode::completed: return AgentLifecycleEvent::completed_unread;
        case AgentEventCode::idle: return AgentLifecycleEvent::idle;
        // Unmapped provider events, and out-of-range values below, produce no lifecycle event;
        // callers must handle the empty result.
        case AgentEventCode::unmapped: return std::nullopt;
    }
    return std::nullopt;
}

std::string_view activation_mode_name(AgentActivationMode mode) {
    // Any mode other than review_hook, including out-of-range values, is named observe_event.
    return mode == AgentActivationMode::review_hook ? "review_hook" : "observe_event";
}

std::string_view activation_state_name(AgentProviderActivationState state) {
    switch (state) {
        case AgentProviderActivationState::unknown: return "unknown";
        case AgentProviderActivationState::needs_review: return "needs_review";
        case AgentProviderActivationState::ready: return "ready";
        case AgentProviderActivationState::not_required: return "not_required";
    }
    return "unknown";
}

// Every connector kind, whatever its value, is named "command_hook".
std::string_view connector_kind_name(AgentConnectorKind) { return "command_hook"; }

// ---- defaults shared by the adapters --------------------------------------------

std::uint32_t AgentAdapter::hook_timeout_seconds(std::string_view) const { return DEFAULT_HOOK_TIMEOUT_SECONDS; }

std::optional<std::string_view> AgentAdapter::hook_status_message(std::string_view) const { return std::nullopt; }

std::optional<std::string_view> AgentAdapter::hook_matcher(std::string_view) const { return std::nullopt; }

// By default the agent id is passed through unchanged and the event name is ignored.
std::string AgentAdapter::normalize_hook_agent_id(std::string_view, std::string_view agent_id) const {
    return std::string(agent_id);
}

std::string AgentAdapter::normalize_hook_turn_id(std::string_view, std::string_view turn_id,
                                                 std::string_view generation_id) const {
    // A turn id that is blank after trimming falls back to the generation id. A non-blank one is
    // returned untrimmed, so " t1 " stays " t1 ".
    return std::string(text::trim(turn_id).empty() ? generation_id : turn_id);
}

AgentEventCode AgentAdapter::map_event_with_terminal_reason(std::string_view event, std::string_view) const {
    // The default ignores the terminal reason and maps by event name alone.
    return map_event(event);
}

std::vector<std::string_view> AgentAdapter::provider_events() const {
    std::vector<std::string_view> events;
    // Names are returned in mapping order, unnormalised, and any duplicates are kept.
    for (const EventMapping& m : event_mappings()) events.push_back(m.event);
    return events;
}

AgentEventCode AgentAdapter::map_event(std::string_view event) const {
    // Both sides are normalised on each comparison, so "Session_Start " matches a mapping spelled
    // "session-start". The first match wins.
    const std::string wanted = normalize_event_name(event);
    for (const EventMapping& m : event_mappings()) {
        if (normalize_event_name(m.event) == wanted) return m.code;
    }
    return AgentEventCode::unmapped;
}

// ---- module operations ------------------------------------------------------------

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only A–Z are folded; other bytes, including non-ASCII ones, must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string normalize_event_name(std::string_view text) {
    std::string kept;
    for (char c : text::trim(text)) {
        if (c != '-' && c != '_') kept.push_back(c);
    }
    // Hyphens and underscores are removed everywhere in the string, not just at word boundaries; "
    // Tool-Use " becomes "tooluse".
    return text::to_lower(kept);
}

const AgentAdapter* find_agent_adapter(std::string_view provider) {
    // Only the input is trimmed; adapter ids are compared as they are stored.
    const std::string_view wanted = text::trim(provider);
    for (const AgentAdapter* adapter : REGISTERED_ADAPTERS) {
        if (ascii_iequals(adapter->id(), wanted)) return adapter;
    }
    return nullptr;
}

std::optional<std::string_view> canonical_provider_id(std::string_view provider) {
    // The cloud provider id is accepted without a registered adapter, and the result is always the
    // stored spelling, whatever the input case.
    if (ascii_iequals(text::trim(provider), RIVIVARIZ_CLOUD_PROVIDER_ID)) return RIVIVARIZ_CLOUD_PROVIDER_ID;
    if (const AgentAdapter* adapter = find_agent_adapter(provider)) return adapter->id();
    return std::nullopt;
}

std::string normalize_hook_turn_id(std::string_view provider, std::string_view event, std::string_view turn_id,
                                   std::string_view generation_id) {
    if (const AgentAdapter* adapter = find_agent_adapter(provider)) {
        return adapter->normalize_hook_turn_id(event, turn_id, generation_id);
    }
    // Without a matching adapter the same blank-turn fallback as the default member applies.
    return std::string(text::trim(turn_id).empty() ? generation_id : turn_id);
}

}  // namespace vk::agent_adapters
