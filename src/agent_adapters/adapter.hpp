#pragma once
// The provider adapter interface and the vocabulary shared by everything that
// handles coding-agent events: event codes, lifecycle events, activation modes.
//
//   const AgentAdapter* a = find_agent_adapter("codex");
//   AgentEventCode code = a->map_event("session_start");   // session_start
//   std::optional<AgentLifecycleEvent> e = lifecycle_event_for_code(code);

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::agent_adapters {

// The result of an adapter's event mapping; the values are a wire vocabulary.
enum class AgentEventCode : std::uint8_t {
    session_start = 0,
    user_prompt_submitted = 1,
    tool_use = 2,
    subagent_start = 3,
    waiting_user = 4,
    failure = 5,
    root_stop = 6,
    subagent_stop = 7,
    session_end = 8,
    final_stop_unknown = 9,
    completed = 10,
    idle = 11,
    unmapped = 255,
};

// What a signal means to the lifecycle reducer.
enum class AgentLifecycleEvent : std::uint8_t {
    session_opened,
    root_turn_started,
    activity,
    child_activity,
    running,
    idle,
    waiting_user,
    completed_unread,
    failed,
    root_turn_finished,
    child_finished,
    session_closed,
    cancelled,
};

// The name the listener logs and the reducer speaks: "session_opened", ...
[[nodiscard]] std::string_view lifecycle_event_name(AgentLifecycleEvent event);
// The lifecycle event a code stands for; none for unmapped (and unknown) codes.
[[nodiscard]] std::optional<AgentLifecycleEvent> lifecycle_event_for_code(AgentEventCode code);

enum class AgentActivationMode : std::uint8_t { review_hook = 0, observe_event = 1 };
[[nodiscard]] std::string_view activation_mode_name(AgentActivationMode mode);  // "review_hook", ...

// Whether a provider's managed hooks are active, as the integration status reports it.
enum class AgentProviderActivationState : std::uint8_t { unknown = 0, needs_review = 1, ready = 2, not_required = 3 };
[[nodiscard]] std::string_view activation_state_name(AgentProviderActivationState state);  // "needs_review", ...

enum class AgentConnectorKind : std::uint8_t { command_hook };
[[nodiscard]] std::string_view connector_kind_name(AgentConnectorKind kind);  // "command_hook"

struct EventMapping {
    std::string_view event;
    AgentEventCode code;
};

// One provider. Adapters hold no state; each is one static instance. Event
// arguments are provider event names, as installed or as a signal carries them.
class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;

    [[nodiscard]] virtual std::string_view id() const = 0;
    [[nodiscard]] virtual std::string_view display_name() const = 0;
    // The --provider value of the managed hook command, and the reported source.
    [[nodiscard]] virtual std::string_view source_id() const { return id(); }
    [[nodiscard]] virtual std::filesystem::path config_path(const std::filesystem::path& home) const = 0;
    [[nodiscard]] virtual std::span<const EventMapping> event_mappings() const = 0;
    [[nodiscard]] virtual AgentActivationMode activation_mode() const = 0;
    [[nodiscard]] virtual std::string_view activation_help_id() const = 0;
    [[nodiscard]] virtual std::uint32_t hook_timeout_seconds(std::string_view event) const;
    [[nodiscard]] virtual std::optional<std::string_view> hook_status_message(std::string_view event) const;
    [[nodiscard]] virtual AgentConnectorKind connector() const { return AgentConnectorKind::command_hook; }
    [[nodiscard]] virtual bool uses_empty_matcher() const { return false; }
    // The empty text (an empty matcher) and none (no matcher member) differ.
    [[nodiscard]] virtual std::optional<std::string_view> hook_matcher(std::string_view event) const;
    [[nodiscard]] virtual std::string normalize_hook_agent_id(std::string_view event, std::string_view agent_id) const;
    // The turn id unless it is blank after trimming, else the generation id.
    [[nodiscard]] virtual std::string normalize_hook_turn_id(std::string_view event, std::string_view turn_id,
                                                             std::string_view generation_id) const;
    [[nodiscard]] virtual AgentEventCode map_event_with_terminal_reason(std::string_view event,
                                                                        std::string_view terminal_reason) const;
    [[nodiscard]] virtual bool supports_failure_events() const { return false; }
    // The events that receive managed hooks, in table order.
    [[nodiscard]] std::vector<std::string_view> provider_events() const;
    // The code of the first table name whose normal form equals the event's;
    // unmapped when none does.
    [[nodiscard]] AgentEventCode map_event(std::string_view event) const;
};

// Byte comparison with ASCII letters folded (other bytes must be equal).
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

// Trimmed of white space, every "-" and "_" removed, then fully lower-cased.
[[nodiscard]] std::string normalize_event_name(std::string_view text);

// Codex, Claude Code, RiviVariz Desktop: the order every provider loop uses.
extern const std::array<const AgentAdapter*, 3> REGISTERED_ADAPTERS;

// The adapter whose id equals the trimmed text, ASCII case-insensitively.
[[nodiscard]] const AgentAdapter* find_agent_adapter(std::string_view provider);

// The cloud provider, which has no adapter.
inline constexpr std::string_view RIVIVARIZ_CLOUD_PROVIDER_ID = "rivivariz";
// "rivivariz" for the cloud provider, else the id of the provider's adapter, else none.
[[nodiscard]] std::optional<std::string_view> canonical_provider_id(std::string_view provider);

// The provider's adapter decides; without one the turn id unless blank, else the generation id.
[[nodiscard]] std::string normalize_hook_turn_id(std::string_view provider, std::string_view event,
                                                 std::string_view turn_id, std::string_view generation_id);

}  // namespace vk::agent_adapters
