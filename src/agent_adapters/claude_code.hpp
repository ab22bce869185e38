/*
 * Declares the Claude Code adapter and its single constant instance; it overrides the identity,
 * config path, event table, activation and matcher members and keeps the base rules for source id,
 * connector, time-out, status message, ids and terminal reasons.
 */
#pragma once
// Claude Code: settings in ~/.claude/settings.json, an empty matcher on every
// hook, and failure events of its own.

#include "agent_adapters/adapter.hpp"

namespace vk::agent_adapters {

class ClaudeCodeAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view id() const override { return "claude-code"; }
    [[nodiscard]] std::string_view display_name() const override { return "Claude Code"; }
    [[nodiscard]] std::filesystem::path config_path(const std::filesystem::path& home) const override;
    [[nodiscard]] std::span<const EventMapping> event_mappings() const override;
    [[nodiscard]] AgentActivationMode activation_mode() const override { return AgentActivationMode::observe_event; }
    [[nodiscard]] std::string_view activation_help_id() const override { return "claude_send_message"; }
    // Agrees with hook_matcher, which returns an empty text for every event.
    [[nodiscard]] bool uses_empty_matcher() const override { return true; }
    [[nodiscard]] std::optional<std::string_view> hook_matcher(std::string_view event) const override;
    // True because its table maps three events to the failure code.
    [[nodiscard]] bool supports_failure_events() const override { return true; }
};

extern const ClaudeCodeAdapter CLAUDE_CODE_ADAPTER;

}  // namespace vk::agent_adapters
