#include "text_injection/macos/text_injector.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "text_injection/injection_strategy.hpp"
#include "text_injection/macos/keys.hpp"
#include "text_injection/macos/paste.hpp"

#include <fmt/core.h>

namespace vk::text_injection::macos {

namespace {
constexpr std::string_view SELECTED_TEXT_STAGE = "AX selected-text read";
}

MacResult<void> TextInjector::inject_with_strategy_to_target_macos(std::string_view text,
                                                                   const ResolvedInjectionStrategy& strategy,
                                                                   std::uint64_t settle_delay_ms,
                                                                   MacInjectionTarget target) const {
    if (const auto* paste = std::get_if<PasteStrategy>(&strategy)) {
        return inject_via_paste_mode_to_target_macos(text, settle_delay_ms, std::move(target),
                                                     paste->clipboard_preflight_fallback, process_paste_context(*m_clock));
    }
    return inject_unicode_text_to_current_responder_macos(text, std::move(target));
}

MacResult<void> TextInjector::inject_enter_to_target_macos(MacInjectionTarget target) const {
    return detail::inject_enter(std::move(target), *m_clock);
}

MacResult<AxSelectionProbe> TextInjector::ax_probe_selected_text_to_target_macos(MacInjectionTarget target) const {
    VK_TRY(target.ensure_exact_editable_focus(SELECTED_TEXT_STAGE));
    const ExactEditable* exact = target.exact();
    if (exact == nullptr) return mac_fail(fmt::format("Mac target for pid={} has no exact editable AX element", target.pid()));
    const auto range = VK_TRY(probe_single_ax_selection(exact->element));
    AxSelectionProbe outcome = NoSelectionProof{};
    if (std::holds_alternative<ProvenEmptyRange>(range)) {
        VK_LOG_INFO("📝 ax_get_selected_text: AX range 证明当前选区为空");
        outcome = ProvenNoSelection{};
    } else if (std::holds_alternative<RangeNotProvided>(range)) {
        VK_LOG_INFO("📝 ax_get_selected_text: 当前 AX provider 不提供选区 range");
    } else {
        const auto& one = std::get<SelectionRange>(range);
        auto selected = ax_string_attribute_from_element(exact->element, "AXSelectedText");
        if (!selected) return mac_fail(std::move(selected.error()));
        VK_TRY(verify_ax_selected_text_length(one.length, *selected));
        VK_LOG_INFO("📝 ax_get_selected_text: 从 pid={} 读取到 {} 字符（已验证 AX 当前选区，UTF-16 长度={}）", target.pid(),
                    text::code_point_count(*selected), one.length);
        outcome = SelectedText{std::move(*selected)};
    }
    // A focus change after the reads discards what they found.
    VK_TRY(target.ensure_exact_editable_focus("after AX selected-text proof"));
    return outcome;
}

MacResult<std::optional<std::string>> TextInjector::ax_get_selected_text_to_target_macos(
    MacInjectionTarget target) const {
    if (classify_foreground_app(detect_foreground_app_info()) == AppClass::Terminal) {
        return mac_fail(fmt::format("macOS terminal selection editing is not supported during {}: a terminal selection "
                                    "can represent output while paste still writes at the shell cursor",
                                    SELECTED_TEXT_STAGE));
    }
    auto probe = VK_TRY(ax_probe_selected_text_to_target_macos(std::move(target)));
    if (auto* selected = std::get_if<SelectedText>(&probe)) return std::optional<std::string>(std::move(selected->text));
    return std::optional<std::string>{};
}

}  // namespace vk::text_injection::macos
