#pragma once
// Synthetic key events into a captured target: the whole text as one Unicode
// key event pair, Command shortcuts and Enter. Each event pair is bracketed by
// re-verifications, and the result says whether anything reached the event
// stream: a failure before the key-down posted nothing; a failure after it is
// an ambiguous error and is never retried here. Also the once-per-process
// Accessibility prompt.

#include "base/time/clock.hpp"
#include "text_injection/macos/errors.hpp"
#include "text_injection/typed_text.hpp"
#include "text_injection/macos/target.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vk::text_injection::macos {

inline constexpr std::chrono::milliseconds SHORTCUT_HOLD{10};
inline constexpr std::chrono::milliseconds ENTER_HOLD{50};

enum class MacKeyEventTransport : std::uint8_t {
    TargetProcess,    // posted to the target's pid
    SystemResponder,  // posted at the session tap: whatever has the focus receives it
};

enum class MacCommandFocusRequirement : std::uint8_t {
    ExactEditable,          // control-level re-verification
    CurrentResponderRead,   // application-level
    CurrentResponderWrite,  // application-level (paste)
};

[[nodiscard]] std::string_view transport_name(MacKeyEventTransport transport);
[[nodiscard]] std::string_view requirement_name(MacCommandFocusRequirement requirement);

// Control and directional formatting characters are left out first
// (deliverable_text). Refuses text with a line break before anything else; an empty text posts
// nothing. Errors: plain (line break, event creation),
// text_insertion_target_unavailable, unicode_dispatch_ambiguous.
[[nodiscard]] MacResult<void> inject_unicode_text_to_current_responder_macos(std::string_view text,
                                                                              MacInjectionTarget target);

// The key with the Command flag, held 10 ms. Errors: plain (a re-verification
// before posting, event creation), key_dispatch_ambiguous.
[[nodiscard]] MacResult<void> send_command_key_to_target_macos(MacInjectionTarget target, std::uint16_t key_code,
                                                                std::string_view label,
                                                                MacCommandFocusRequirement requirement,
                                                                MacKeyEventTransport transport,
                                                                time::Clock& clock = time::system_clock());
// Cmd+V: to the pid for ExactEditable, at the session tap otherwise.
[[nodiscard]] MacResult<void> send_cmd_v_to_target_macos(MacInjectionTarget target,
                                                          MacCommandFocusRequirement requirement,
                                                          time::Clock& clock = time::system_clock());

// Prompts on the first call for `cells` only (the process's: once per run);
// answers the current trust.
[[nodiscard]] bool ensure_ax_trusted(MacOnceCells& cells = process_once_cells());

namespace detail {
// Return held 50 ms, checked by the target's own assurance.
[[nodiscard]] MacResult<void> inject_enter(MacInjectionTarget target, time::Clock& clock);
}  // namespace detail

}  // namespace vk::text_injection::macos
