#pragma once
// The entry object of macOS text delivery. It keeps no state of its own (the
// clock paces the key holds); each operation consumes the target it is given.

#include "base/time/clock.hpp"
#include "text_injection/injection_strategy.hpp"
#include "text_injection/macos/errors.hpp"
#include "text_injection/macos/selection.hpp"
#include "text_injection/macos/target.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::text_injection::macos {

class TextInjector {
public:
    explicit TextInjector(time::Clock& clock = time::system_clock()) : m_clock(&clock) {}

    // SimulatedTyping types the text (the delay is not used); Paste pastes it
    // after the settle delay's window, replacing a clipboard that cannot be
    // copied exactly only under OverwriteAndPaste.
    [[nodiscard]] MacResult<void> inject_with_strategy_to_target_macos(std::string_view text,
                                                                       const ResolvedInjectionStrategy& strategy,
                                                                       std::uint64_t settle_delay_ms,
                                                                       MacInjectionTarget target) const;

    // Return, to the pid with control-level checks for an ExactEditable
    // target, at the session tap with application-level checks otherwise.
    [[nodiscard]] MacResult<void> inject_enter_to_target_macos(MacInjectionTarget target) const;

    // The selection of the target's exact control, re-verified before and after.
    [[nodiscard]] MacResult<AxSelectionProbe> ax_probe_selected_text_to_target_macos(MacInjectionTarget target) const;
    // Refuses a terminal in front; both no-selection answers are none.
    [[nodiscard]] MacResult<std::optional<std::string>> ax_get_selected_text_to_target_macos(
        MacInjectionTarget target) const;

private:
    time::Clock* m_clock;
};

}  // namespace vk::text_injection::macos
