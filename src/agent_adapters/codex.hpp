#pragma once
// Codex: hooks in ~/.codex/hooks.json, reviewed by the user before they run,
// a status message on each hook and a short time-out at session end.

#include "agent_adapters/adapter.hpp"

namespace vk::agent_adapters {

class CodexAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view id() const override { return "codex"; }
    [[nodiscard]] std::string_view display_name() const override { return "Codex"; }
    [[nodiscard]] std::filesystem::path config_path(const std::filesystem::path& home) const override;
    [[nodiscard]] std::span<const EventMapping> event_mappings() const override;
    [[nodiscard]] AgentActivationMode activation_mode() const override { return AgentActivationMode::review_hook; }
    [[nodiscard]] std::string_view activation_help_id() const override { return "codex_review_hook"; }
    // 3 for exactly "SessionEnd", else 8.
    [[nodiscard]] std::uint32_t hook_timeout_seconds(std::string_view event) const override;
    [[nodiscard]] std::optional<std::string_view> hook_status_message(std::string_view event) const override;
};

extern const CodexAdapter CODEX_ADAPTER;

}  // namespace vk::agent_adapters
