#pragma once
// RiviVariz Desktop: settings in ~/.rivivariz/settings.json, notifications only
// for permission prompts, and a final stop whose outcome is in a terminal reason.

#include "agent_adapters/adapter.hpp"

namespace vk::agent_adapters {

class RiviVarizDesktopAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view id() const override { return "rivivariz-desktop"; }
    [[nodiscard]] std::string_view display_name() const override { return "RiviVariz Desktop"; }
    [[nodiscard]] std::filesystem::path config_path(const std::filesystem::path& home) const override;
    [[nodiscard]] std::span<const EventMapping> event_mappings() const override;
    [[nodiscard]] AgentActivationMode activation_mode() const override { return AgentActivationMode::observe_event; }
    [[nodiscard]] std::string_view activation_help_id() const override { return "rivivariz_send_message"; }
    // "permission_prompt" for exactly "Notification", else none.
    [[nodiscard]] std::optional<std::string_view> hook_matcher(std::string_view event) const override;
    // Only sub-agent events (and unmapped ones) keep their agent id.
    [[nodiscard]] std::string normalize_hook_agent_id(std::string_view event,
                                                      std::string_view agent_id) const override;
    // The turn id as given; the generation id is not used.
    [[nodiscard]] std::string normalize_hook_turn_id(std::string_view event, std::string_view turn_id,
                                                     std::string_view generation_id) const override;
    // "FinalStop" takes its outcome from the reason: completed, failed, else unknown.
    [[nodiscard]] AgentEventCode map_event_with_terminal_reason(std::string_view event,
                                                                std::string_view terminal_reason) const override;
};

extern const RiviVarizDesktopAdapter RIVIVARIZ_DESKTOP_ADAPTER;

}  // namespace vk::agent_adapters
