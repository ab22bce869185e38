#pragma once
// The captured delivery target: the frontmost application that is not this
// process and, where Accessibility allows, its exact editable control. Every
// side effect is preceded by a re-verification of the target.
//
//   auto target = capture_frontmost_injection_target_macos("edit source capture");
//   if (target) VK_TRY(target->ensure_exact_editable_focus("edit source capture"));

#include "platform/app.hpp"
#include "text_injection/injection_strategy.hpp"
#include "text_injection/macos/ax.hpp"
#include "text_injection/macos/errors.hpp"

#include <cstdint>
#include <string_view>
#include <variant>

namespace vk::text_injection::macos {

// Only the application is known; whatever control has its focus at dispatch
// time receives the input.
struct ApplicationResponder {};

// `anchor` is the application's focused element at capture time, `element` the
// provably editable element resolved from it (perhaps the anchor itself).
struct ExactEditable {
    RetainedAxElement anchor;
    RetainedAxElement element;
};

using MacFocusAssurance = std::variant<ApplicationResponder, ExactEditable>;

class MacInjectionTarget {
public:
    // Validates and assembles a target: an external pid with a still valid
    // identity and, for ExactEditable, both elements of that pid, the element
    // provably editable. Its re-verifications read the focus with `cells`.
    [[nodiscard]] static MacResult<MacInjectionTarget> from_application_and_assurance(
        platform::RunningApplicationHandle application, MacFocusAssurance assurance, std::string_view stage,
        MacOnceCells& cells = process_once_cells());

    // The application-level re-verification.
    [[nodiscard]] MacResult<void> ensure_frontmost(std::string_view stage) const;
    // The control-level re-verification; fails at once without an exact element.
    [[nodiscard]] MacResult<void> ensure_exact_editable_focus(std::string_view stage) const;
    [[nodiscard]] ForegroundAppInfo foreground_app_info() const;

    [[nodiscard]] const MacFocusAssurance& assurance() const { return m_assurance; }
    [[nodiscard]] const ExactEditable* exact() const { return std::get_if<ExactEditable>(&m_assurance); }
    [[nodiscard]] bool is_exact_editable() const { return exact() != nullptr; }
    [[nodiscard]] const platform::RunningApplicationHandle& application() const { return m_application; }
    [[nodiscard]] std::int32_t pid() const { return m_pid; }

private:
    MacInjectionTarget(MacFocusAssurance assurance, platform::RunningApplicationHandle application, std::int32_t pid,
                       MacOnceCells& cells)
        : m_assurance(std::move(assurance)), m_application(std::move(application)), m_pid(pid), m_cells(&cells) {}
    MacFocusAssurance m_assurance;
    platform::RunningApplicationHandle m_application;
    std::int32_t m_pid;
    MacOnceCells* m_cells;
};

[[nodiscard]] MacResult<platform::RunningApplicationHandle> frontmost_external_application_macos();
[[nodiscard]] MacResult<void> validate_running_application_identity_macos(
    const platform::RunningApplicationHandle& application, std::int32_t pid, std::string_view stage);

// Never fails for want of an exact element: the target then has
// ApplicationResponder assurance. The focus is read with the messaging
// deadline of `cells`, which the target keeps for its re-verifications.
[[nodiscard]] MacResult<MacInjectionTarget> capture_frontmost_injection_target_macos(
    std::string_view stage, MacOnceCells& cells = process_once_cells());
// No AX read at all; failures are current_responder_capture_unavailable errors.
[[nodiscard]] MacResult<MacInjectionTarget> capture_current_responder_target_macos(std::string_view stage);

}  // namespace vk::text_injection::macos
