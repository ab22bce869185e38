#pragma once
// The overlay window's state steps, called by the overlay page in the order of
// its window state transaction: quiesce (click-through, record the state with
// its catalog size), prepare (move and size the window, or record a hidden
// state), present (commit the prepared state), validate (check the committed
// state against the native panel) and activate (let the window take mouse
// input). Each ignores an old epoch or revision, answers a repeated request
// again and refuses one that contradicts an earlier request of the same epoch
// and revision. Errors are plain texts.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "window/geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::window {

enum class OverlayWindowApplyStatus : std::uint8_t { quiesced, prepared, presented, activated, hidden, ignored };

inline auto describe(json::tag<OverlayWindowApplyStatus>) {
    using S = OverlayWindowApplyStatus;
    return json::enumeration<S>({{"quiesced", S::quiesced},
                                 {"prepared", S::prepared},
                                 {"presented", S::presented},
                                 {"activated", S::activated},
                                 {"hidden", S::hidden},
                                 {"ignored", S::ignored}});
}

struct OverlayWindowStateApplied {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    OverlayWindowApplyStatus status = OverlayWindowApplyStatus::ignored;
    std::optional<std::uint32_t> viewport_rounding_tolerance;
    std::uint64_t scale_generation = 0;
    [[nodiscard]] bool operator==(const OverlayWindowStateApplied&) const = default;
};

inline auto describe(json::tag<OverlayWindowStateApplied>) {
    using namespace json;
    using R = OverlayWindowStateApplied;
    return record<R>("OverlayWindowStateApplied", field("epoch", &R::epoch), field("revision", &R::revision),
                     field("status", &R::status), field("viewportRoundingTolerance", &R::viewport_rounding_tolerance),
                     field("scaleGeneration", &R::scale_generation));
}

enum class OverlayWindowPresentationValidationStatus : std::uint8_t {
    valid,
    ignored,
    not_presented,
    native_host_invalid,
    scale_invalid,
    scale_reconciling,
};

inline auto describe(json::tag<OverlayWindowPresentationValidationStatus>) {
    using S = OverlayWindowPresentationValidationStatus;
    return json::enumeration<S>({{"valid", S::valid},
                                 {"ignored", S::ignored},
                                 {"not_presented", S::not_presented},
                                 {"native_host_invalid", S::native_host_invalid},
                                 {"scale_invalid", S::scale_invalid},
                                 {"scale_reconciling", S::scale_reconciling}});
}

// "Valid", "NotPresented", … as the diagnostic line writes them.
[[nodiscard]] std::string_view validation_status_name(OverlayWindowPresentationValidationStatus status);

struct OverlayWindowPresentationValidated {
    std::uint64_t epoch = 0;
    std::uint64_t revision = 0;
    OverlayWindowPresentationValidationStatus status = OverlayWindowPresentationValidationStatus::ignored;
    std::uint64_t scale_generation = 0;
    [[nodiscard]] bool operator==(const OverlayWindowPresentationValidated&) const = default;
};

inline auto describe(json::tag<OverlayWindowPresentationValidated>) {
    using namespace json;
    using R = OverlayWindowPresentationValidated;
    return record<R>("OverlayWindowPresentationValidated", field("epoch", &R::epoch), field("revision", &R::revision),
                     field("status", &R::status), field("scaleGeneration", &R::scale_generation));
}

inline constexpr std::string_view WAVEFORM_WINDOW_NOT_FOUND = "Waveform window not found";

// Quiesce, present, validate and activate run on the main thread; prepare on
// a worker of the shared runtime (it waits for the shell's answers).
Result<OverlayWindowStateApplied, std::string> quiesce_overlay_window_state(const OverlayWindowStateRequest& request,
                                                                            shell::App& app,
                                                                            const state::AppState& state);
Result<OverlayWindowStateApplied, std::string> prepare_overlay_window_state(const OverlayWindowStateRequest& request,
                                                                            shell::App& app,
                                                                            const state::AppState& state);
Result<OverlayWindowStateApplied, std::string> present_overlay_window_state(const OverlayWindowStateRequest& request,
                                                                            const state::AppState& state);
Result<OverlayWindowPresentationValidated, std::string> validate_overlay_window_presentation(
    const OverlayWindowStateRequest& request, shell::App& app, const state::AppState& state);
Result<OverlayWindowStateApplied, std::string> activate_overlay_window_input(const OverlayWindowStateRequest& request,
                                                                             shell::App& app,
                                                                             const state::AppState& state);

// Takes the overlay's input away: raises the revocation mark to the committed
// revision, then forces click-through. Never fails.
void revoke_overlay_input_and_force_click_through(shell::App& app, const state::AppState& state);
// Click-through on the "waveform" window when it exists; a failure is only
// written to the diagnostic log.
void force_overlay_click_through(shell::App& app);

}  // namespace vk::window
