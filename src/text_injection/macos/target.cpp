/*
 * Captures the frontmost external application as an injection target, then rechecks before each
 * later stage that the same process instance is still in front. Where an exact control was
 * captured, it also rechecks that this control still has focus. A target holds either
 * application-level responder assurance or an exact pair of focus anchor and resolved editable
 * element. Capture falls back to the application level, with a log line, when no owned focused
 * control exists or none resolves. Every failure message names the stage passed by the caller.
 */
#include "text_injection/macos/target.hpp"

#include "base/log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/core.h>

namespace vk::text_injection::macos {

namespace {
// The program's own pid is used to keep it from ever becoming its own target.
std::int32_t program_pid() { return platform::workspace().own_pid(); }
}  // namespace

MacResult<platform::RunningApplicationHandle> frontmost_external_application_macos() {
    platform::RunningApplicationHandle app = platform::workspace().frontmost_application();
    if (!app) return mac_fail("Unable to identify the frontmost application");
    const std::int32_t pid = app->pid();
    // A pid of 0 or below, or this program's own pid, is refused before any further checks.
    if (pid <= 0 || pid == program_pid()) {
        return mac_fail(fmt::format("Frontmost application is not a verifiable external target (pid={})", pid));
    }
    if (app->is_terminated()) return mac_fail(fmt::format("Frontmost application terminated during capture (pid={})", pid));
    return app;
}

MacResult<void> validate_running_application_identity_macos(const platform::RunningApplicationHandle& application,
                                                            std::int32_t pid, std::string_view stage) {
    if (pid < 1 || pid == program_pid()) {
        return mac_fail(fmt::format("Invalid external macOS process identity before {} (pid={})", stage, pid));
    }
    // The saved handle must be present, alive and still report the saved pid.
    if (!application || application->is_terminated() || application->pid() != pid) {
        return mac_fail(fmt::format("Saved macOS process identity is no longer valid before {} (pid={})", stage, pid));
    }
    // A fresh lookup by pid plus is_same_instance catches a pid that now belongs to a different
    // process instance.
    platform::RunningApplicationHandle fresh = platform::workspace().running_application_with_pid(pid);
    if (!fresh) return mac_fail(fmt::format("Saved macOS process is no longer running before {} (pid={})", stage, pid));
    if (!fresh->is_same_instance(*application)) {
        return mac_fail(fmt::format("Saved macOS process identity was replaced before {} (pid={})", stage, pid));
    }
    return {};
}

MacResult<MacInjectionTarget> MacInjectionTarget::from_application_and_assurance(
    platform::RunningApplicationHandle application, MacFocusAssurance assurance, std::string_view stage,
    MacOnceCells& cells) {
    // A null application yields pid 0, which the check on the same line rejects.
    const std::int32_t pid = application ? application->pid() : 0;
    if (pid <= 0 || pid == program_pid()) return mac_fail(fmt::format("Invalid external macOS injection target pid={}", pid));
    VK_TRY(validate_running_application_identity_macos(application, pid, stage));
    // Only exact assurance carries elements: both must belong to the pid and the element must
    // still validate as a focused editable control. Application-level assurance skips straight to
    // construction.
    if (const auto* exact = std::get_if<ExactEditable>(&assurance)) {
        VK_TRY(check_element_owner(&exact->anchor, pid, stage));
        VK_TRY(check_element_owner(&exact->element, pid, stage));
        VK_TRY(validate_editable_focused_element_macos(exact->element, pid, stage));
    }
    return MacInjectionTarget(std::move(assurance), std::move(application), pid, cells);
}

MacResult<void> MacInjectionTarget::ensure_frontmost(std::string_view stage) const {
    VK_TRY(validate_running_application_identity_macos(m_application, m_pid, stage));
    auto front = VK_TRY(frontmost_external_application_macos());
    // Both pid and instance must match, so a relaunched application with the same pid still counts
    // as a lost target.
    if (front->pid() != m_pid || !front->is_same_instance(*m_application)) {
        return mac_fail(fmt::format("macOS injection target lost focus or identity before {} (expected pid {}, current pid {})",
                                    stage, m_pid, front->pid()));
    }
    return {};
}

MacResult<void> MacInjectionTarget::ensure_exact_editable_focus(std::string_view stage) const {
    const ExactEditable* captured = exact();
    // Application-level targets fail here before any focus query, which is the error the
    // replacement-read test expects.
    if (captured == nullptr) {
        return mac_fail(fmt::format("macOS target only has application-level responder assurance before {} (pid={}); "
                                    "exact editable control is unavailable",
                                    stage, m_pid));
    }
    VK_TRY(ensure_frontmost(stage));
    auto focused = get_focused_element_from_pid(m_pid, *m_cells);
    if (!focused) return mac_fail(fmt::format("No focused Mac control for pid={} before {}", m_pid, stage));
    // Two layers are compared: the focused element must equal the captured anchor, then the
    // editable element resolved beneath it must equal the captured one. Either change fails even
    // while the application stays frontmost.
    if (!(*focused == captured->anchor)) {
        return mac_fail(fmt::format("Mac focus anchor changed before {} (pid={}, exact AX element mismatch)", stage, m_pid));
    }
    auto element = VK_TRY(resolve_exact_editable_element_macos(*focused, m_pid, stage, *m_cells));
    if (!(element == captured->element)) {
        return mac_fail(fmt::format(
            "Mac editable focus changed beneath the captured anchor before {} (pid={}, exact AX element mismatch)", stage,
            m_pid));
    }
    return {};
}

ForegroundAppInfo MacInjectionTarget::foreground_app_info() const {
    return ForegroundAppInfo{m_application->localized_name(), m_application->bundle_identifier()};
}

MacResult<MacInjectionTarget> capture_frontmost_injection_target_macos(std::string_view stage, MacOnceCells& cells) {
    auto application = VK_TRY(frontmost_external_application_macos());
    const std::int32_t pid = application->pid();
    // Starts at application level and is upgraded only when the owner check and the editable
    // resolution both succeed.
    MacFocusAssurance assurance = ApplicationResponder{};
    auto anchor = get_focused_element_from_pid(pid, cells);
    MacResult<void> owned = anchor ? check_element_owner(&*anchor, pid, stage)
                                   : mac_fail(fmt::format("No focused Mac control for pid={} before {}", pid, stage));
    // These failures are only logged, so capture still succeeds with application-level assurance.
    if (!owned) {
        VK_LOG_INFO("ℹ️ 当前 Mac 应用没有可用的 AX 焦点控件；仅保留独立 Enter/读取兼容能力: {}", owned.error().message());
    } else if (auto element = resolve_exact_editable_element_macos(*anchor, pid, stage, cells); !element) {
        VK_LOG_INFO("ℹ️ 当前 Mac 目标未解析到精确编辑控件；仅保留独立 Enter/读取兼容能力: {}", element.error().message());
    } else {
        assurance = ExactEditable{std::move(*anchor), std::move(*element)};
    }
    auto target = VK_TRY(
        MacInjectionTarget::from_application_and_assurance(std::move(application), std::move(assurance), stage, cells));
    // A final frontmost check after construction catches focus moving to another application
    // during capture.
    VK_TRY(target.ensure_frontmost(stage));
    return target;
}

MacResult<MacInjectionTarget> capture_current_responder_target_macos(std::string_view stage) {
    using Reason = MacTargetCaptureFailureReason;
    auto application = frontmost_external_application_macos();
    // Each failure is wrapped with a reason naming the step that failed: frontmost lookup,
    // retained identity, or a frontmost change. No exact element is ever sought on this path.
    if (!application) return fail(mac_current_responder_capture_unavailable(Reason::FrontmostApplicationUnavailable, application.error()));
    auto target = MacInjectionTarget::from_application_and_assurance(std::move(*application), ApplicationResponder{}, stage);
    if (!target) {
        return fail(mac_current_responder_capture_unavailable(Reason::RetainedApplicationIdentityUnavailable, target.error()));
    }
    if (auto front = target->ensure_frontmost(stage); !front) {
        return fail(mac_current_responder_capture_unavailable(Reason::FrontmostApplicationChanged, front.error()));
    }
    return target;
}

}  // namespace vk::text_injection::macos
