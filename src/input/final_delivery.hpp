#pragma once
// The native end of a final transcript: admitting a delivery request against
// the session's one-shot permit, putting the text (or the deletion of a frozen
// edit selection) into the current responder by typing or paste, pressing
// Enter on request, and telling the page through the error's kind whether text
// may already have landed. Everything here blocks its thread (the 8 ms pauses,
// the paste window); the commands run it as one blocking-pool job.

#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "input/delivery_diagnostic.hpp"
#include "state/app_state.hpp"
#include "text_injection/injection_strategy.hpp"
#include "text_injection/macos/ax.hpp"
#include "text_injection/macos/errors.hpp"
#include "transport/protocol_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::input {

inline constexpr std::string_view TEXT_INJECTED = "Text injected";
inline constexpr std::string_view SELECTION_DELETE_DISPATCHED = "Selection delete dispatched";

// What the consumed permit's snapshot said about the session.
struct DeliveryContext {
    std::optional<std::string> original_text;
    std::optional<transport::protocol::SelectionMeta> selection_metadata;
    bool edit_mode = false;
    transport::protocol::SessionMode mode = transport::protocol::SessionMode::voice;
};

enum class DeliveryCommand : std::uint8_t { Insert, DeleteSelection };

// The page's decimal "sessionId", trimmed of White_Space: one optional "+",
// digits, non-zero, within u64. Every refusal is text_delivery_stale.
[[nodiscard]] Result<std::uint64_t, error::AppError> parse_recording_session_id(const std::optional<std::string>& text);
// Logs the refusal and builds the UserFacing text_delivery_stale error.
[[nodiscard]] error::AppError text_delivery_stale_error(std::string technical);

// Under the session-state mutex: an Authorized permit of the active session,
// at most 10 s old, becomes Consumed and its context is copied out; an
// expired one becomes Disabled and drops the snapshot.
[[nodiscard]] Result<DeliveryContext, error::AppError> consume_authorized_final_action(const state::AppState& state,
                                                                                      std::uint64_t session_id);
// voice without source text, assistant without source or selection, or an
// edit with a non-blank source and its metadata; a delete only the last.
[[nodiscard]] bool delivery_context_allows(const DeliveryContext& context, DeliveryCommand command);
// The refusal of a context that does not allow the command.
[[nodiscard]] error::AppError delivery_context_refused(DeliveryCommand command);

[[nodiscard]] error::AppError map_macos_text_injection_error(const text_injection::macos::MacError& error);
[[nodiscard]] error::AppError map_macos_enter_after_error(const text_injection::macos::MacError& error);

// Reads the running input mode once; a poisoned mutex is Injection.
[[nodiscard]] Result<text_injection::StrategyDecision, error::AppError> resolve_strategy_for_foreground(
    const state::AppState& state, text_injection::InputActionKind kind, std::string_view text,
    const std::optional<text_injection::ForegroundAppInfo>& info);

// What a delivery waits with, where its trace goes and the once cells its
// focus reads use (the process's unless set).
struct DeliveryEnv {
    time::Clock* clock = nullptr;
    DiagnosticLineWriter diagnostic;
    text_injection::macos::MacOnceCells* once_cells = &text_injection::macos::process_once_cells();
};
[[nodiscard]] DeliveryEnv process_delivery_env();

// Up to three captures 8 ms apart while nothing was sent, then typing or
// paste, then Enter on request: "Text injected".
[[nodiscard]] Result<std::string, error::AppError> deliver_final_text_to_current_responder(
    const state::AppState& state, std::string_view text, bool enter_after, std::uint64_t session_id,
    const DeliveryEnv& env = process_delivery_env());
// Replaces the frozen selection by nothing, only while it is still exactly
// `original_text`: "Selection delete dispatched".
[[nodiscard]] Result<std::string, error::AppError> deliver_protected_selection_delete(
    const state::AppState& state, std::string_view original_text, bool enter_after, std::uint64_t session_id,
    const DeliveryEnv& env = process_delivery_env());

// No permit: type or paste `text` into the current responder now.
[[nodiscard]] Result<void, error::AppError> inject_text_simple_with_state(const state::AppState& state,
                                                                         std::string_view text,
                                                                         const DeliveryEnv& env = process_delivery_env());
// No permit: Return into the current responder.
[[nodiscard]] Result<void, error::AppError> inject_enter_to_current_responder(
    const DeliveryEnv& env = process_delivery_env());
// The history's newest text: paste_history_empty without one, history_unavailable for a read error.
[[nodiscard]] Result<std::string, error::AppError> resolve_paste_history_text(
    Result<std::optional<std::string>, std::string> read);
// Types or pastes `text` as paste-last's strategy says: the text itself.
[[nodiscard]] Result<std::string, error::AppError> paste_text_into_current_responder(
    const state::AppState& state, std::string text, const DeliveryEnv& env = process_delivery_env());

}  // namespace vk::input
