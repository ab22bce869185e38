/*
 * Posts synthetic keyboard events through platform::key_events(). create_pair builds a fresh
 * private source plus a key-down and key-up with shared flags, and each sender re-checks the
 * target before creating the events, before the key-down and before the key-up. The key-up is
 * posted even when that last check fails, so a key is never left pressed. That failure becomes an
 * ambiguous error, because the key-down has already reached the event stream. Unicode typing goes
 * to the session tap; shortcuts and Enter go to the target's pid or the session according to
 * focus. ensure_ax_trusted prompts for Accessibility only when the once-cell allows it.
 */
#include "text_injection/macos/keys.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "platform/accessibility.hpp"
#include "platform/key_events.hpp"
#include "platform/platform.hpp"

#include <fmt/core.h>

#include <functional>
#include <memory>

namespace vk::text_injection::macos {

namespace {

// Keeps the source alongside the events built from it. Members are destroyed in reverse order, so
// both events are released before the source.
struct EventPair {
    std::unique_ptr<platform::EventSource> source;
    std::unique_ptr<platform::KeyboardEvent> down;
    std::unique_ptr<platform::KeyboardEvent> up;
};

// The error messages for the two creation steps, so each caller reports which of its events
// failed.
struct CreationTexts {
    std::string_view down;
    std::string_view up;
};

// A fresh private source and the two events for the key, both with `flags`.
MacResult<EventPair> create_pair(std::uint16_t key_code, std::uint64_t flags, CreationTexts texts) {
    platform::KeyEvents& keys = platform::key_events();
    EventPair pair;
    pair.source = keys.create_source(platform::EventSourceState::private_state);
    // Each failure returns a plain error before anything is posted; whatever the partly filled
    // pair already holds is released with it.
    if (!pair.source) return mac_fail("Failed to create CGEventSource");
    pair.down = keys.create_keyboard_event(pair.source.get(), key_code, true);
    if (!pair.down) return mac_fail(std::string(texts.down));
    pair.up = keys.create_keyboard_event(pair.source.get(), key_code, false);
    if (!pair.up) return mac_fail(std::string(texts.up));
    // Flags are applied only once both events exist: 0 for typing and Enter, the Command mask for
    // shortcuts.
    pair.down->set_flags(flags);
    pair.up->set_flags(flags);
    return pair;
}

// pid is used only for TargetProcess; SystemResponder ignores it.
void post(const platform::KeyboardEvent& event, MacKeyEventTransport transport, std::int32_t pid) {
    if (transport == MacKeyEventTransport::TargetProcess) {
        platform::key_events().post_to_pid(pid, event);
    } else {
        platform::key_events().post_to_session(event);
    }
}

// Either character alone counts, so "one\r\ntwo" and a bare "\n" are both refused.
bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

}  // namespace

std::string_view transport_name(MacKeyEventTransport transport) {
    return transport == MacKeyEventTransport::TargetProcess ? "TargetProcess" : "SystemResponder";
}

std::string_view requirement_name(MacCommandFocusRequirement requirement) {
    switch (requirement) {
        case MacCommandFocusRequirement::ExactEditable: return "ExactEditable";
        case MacCommandFocusRequirement::CurrentResponderRead: return "CurrentResponderRead";
        case MacCommandFocusRequirement::CurrentResponderWrite: return "CurrentResponderWrite";
    }
    return "ExactEditable";
}

MacResult<void> inject_unicode_text_to_current_responder_macos(std::string_view raw, MacInjectionTarget target) {
    // Cleaning runs before the line-break check, so a carriage return that deliverable_text drops
    // no longer causes a refusal.
    const TypedText cleaned = deliverable_text(raw, "typing");
    const std::string_view text = cleaned.text;
    if (has_line_break(text)) {
        return mac_fail("Clipboard-free macOS simulated typing refuses multiline text because newline events can "
                        "submit instead of inserting in some applications; callers must choose paste before dispatch");
    }
    // A setup failure is reported as text_insertion_target_unavailable because nothing has been
    // created or posted, so the caller may retry.
    if (auto setup = target.ensure_frontmost("current-responder Unicode typing setup"); !setup) {
        return fail(mac_text_insertion_target_unavailable(setup.error()));
    }
    // The empty check comes after the setup check, so an empty payload still fails when the target
    // is already gone.
    if (text.empty()) {
        VK_LOG_DEBUG("⌨️ 跳过空的 macOS write-only Unicode payload (pid={})", target.pid());
        return {};
    }
    // units counts UTF-16 code units and chars counts code points. For example, "😀" is 2 units and
    // 1 char, while "héllo" is 5 of each.
    const std::u16string units = text::to_utf16(text);
    const std::size_t chars = text::code_point_count(text);
    VK_LOG_INFO("⌨️ macOS current-responder Unicode 批量发送: chars={}, utf16_units={}, pid={}", chars, units.size(),
                target.pid());
    // The whole text travels in the Unicode string set on both events, so one pair carries any
    // length.
    auto pair = VK_TRY(create_pair(platform::KEY_CODE_A, 0,
                                   {"Failed to create Unicode batch key-down event",
                                    "Failed to create Unicode batch key-up event"}));
    pair.down->set_unicode_string(units);
    pair.up->set_unicode_string(units);
    // A failure here still precedes the key-down, so it is reported the same retryable way.
    if (auto before = target.ensure_frontmost("current-responder Unicode batch key down"); !before) {
        return fail(mac_text_insertion_target_unavailable(before.error()));
    }
    // Typing always goes to the session tap, whatever element has focus, and never to the pid.
    platform::key_events().post_to_session(*pair.down);
    // The check runs before the key-up, but its result is examined only after the key-up has been
    // posted.
    auto before_up = target.ensure_frontmost("current-responder Unicode batch key up");
    // A key-down is never left without its key-up.
    platform::key_events().post_to_session(*pair.up);
    // Once the key-down is out, some or all of the text may already be in the field, hence the
    // ambiguous kind.
    if (!before_up) {
        return fail(MacError::unicode_dispatch_ambiguous(
            fmt::format("the single batched payload ({} UTF-16 units) was already posted before foreground identity "
                        "became unverifiable: {}",
                        units.size(), before_up.error().message())));
    }
    VK_LOG_INFO("✅ macOS current-responder Unicode payload 已发送: chars={}, utf16_units={}", chars, units.size());
    return {};
}

MacResult<void> send_command_key_to_target_macos(MacInjectionTarget target, std::uint16_t key_code,
                                                  std::string_view label, MacCommandFocusRequirement requirement,
                                                  MacKeyEventTransport transport, time::Clock& clock) {
    // ExactEditable re-checks the focused control; both current-responder requirements check only
    // the frontmost application.
    auto verify = [&] {
        return requirement == MacCommandFocusRequirement::ExactEditable ? target.ensure_exact_editable_focus(label)
                                                                        : target.ensure_frontmost(label);
    };
    // The first check runs before any event source is created, so a stale target costs no platform
    // objects.
    VK_TRY(verify());
    auto pair = VK_TRY(create_pair(key_code, platform::EVENT_FLAG_MASK_COMMAND,
                                   {"Failed to create key down event", "Failed to create key up event"}));
    // Rechecked right before the key-down; any failure up to here means nothing was posted.
    VK_TRY(verify());
    post(*pair.down, transport, target.pid());
    // SHORTCUT_HOLD separates down and up on the injected clock, so tests see exactly 10 ms.
    clock.sleep_for(SHORTCUT_HOLD);
    // Checked before the key-up, but the key-up is posted regardless and the result is acted on
    // afterwards.
    auto before_up = verify();
    post(*pair.up, transport, target.pid());
    if (!before_up) return fail(MacError::key_dispatch_ambiguous(fmt::format("{}: {}", label, before_up.error().message())));
    return {};
}

MacResult<void> send_cmd_v_to_target_macos(MacInjectionTarget target, MacCommandFocusRequirement requirement,
                                            time::Clock& clock) {
    // ExactEditable is paired with pid delivery. CurrentResponderRead and CurrentResponderWrite
    // both post at the session tap.
    const MacKeyEventTransport transport = requirement == MacCommandFocusRequirement::ExactEditable
                                               ? MacKeyEventTransport::TargetProcess
                                               : MacKeyEventTransport::SystemResponder;
    // Logged before target is moved into the call below.
    VK_LOG_INFO("⌨️ 发送 Cmd+V (目标 pid={}, focus={}, transport={})", target.pid(), requirement_name(requirement),
                transport_name(transport));
    VK_TRY(send_command_key_to_target_macos(std::move(target), platform::KEY_CODE_V, "Cmd+V", requirement, transport,
                                            clock));
    VK_LOG_INFO("✅ Cmd+V 已发送");
    return {};
}

MacResult<void> detail::inject_enter(MacInjectionTarget target, time::Clock& clock) {
    // Enter takes its check and transport from the target itself. An exact editable target gets
    // control-level checks and pid delivery; any other gets application-level checks and the
    // session tap.
    const bool exact = target.is_exact_editable();
    auto verify = [&](std::string_view stage) {
        return exact ? target.ensure_exact_editable_focus(stage) : target.ensure_frontmost(stage);
    };
    const MacKeyEventTransport transport = exact ? MacKeyEventTransport::TargetProcess : MacKeyEventTransport::SystemResponder;
    VK_TRY(verify("Enter shortcut"));
    VK_LOG_INFO("⌨️ 发送 Enter（目标 pid={}，exact_editable={}）", target.pid(), exact);
    auto pair = VK_TRY(create_pair(platform::KEY_CODE_RETURN, 0,
                                   {"Failed to create Enter KeyDown event", "Failed to create Enter KeyUp event"}));
    VK_TRY(verify("Enter event posting"));
    post(*pair.down, transport, target.pid());
    VK_LOG_INFO("  ✓ Enter KeyDown 发送");
    // Enter is held for ENTER_HOLD (50 ms), longer than a shortcut.
    clock.sleep_for(ENTER_HOLD);
    auto before_up = verify("Enter key up posting");
    post(*pair.up, transport, target.pid());
    if (!before_up) return fail(MacError::key_dispatch_ambiguous(fmt::format("Enter: {}", before_up.error().message())));
    VK_LOG_INFO("  ✓ Enter KeyUp 发送");
    VK_LOG_INFO("✅ Enter 键已发送");
    return {};
}

bool ensure_ax_trusted(MacOnceCells& cells) {
    platform::Accessibility& ax = platform::accessibility();
    // The prompt fires only when cells hands out its one-time token. The prompt call's answer is
    // ignored, and trust is read afresh on every call.
    if (cells.take_ax_prompt()) {
        (void)ax.is_process_trusted_with_prompt(true);
        VK_LOG_INFO("🔐 AX 授权弹窗已触发（仅此一次）");
    }
    const bool trusted = ax.is_process_trusted();
    if (trusted) {
        VK_LOG_INFO("✅ AXIsProcessTrusted = true");
    } else {
        VK_LOG_WARN("⚠️ AXIsProcessTrusted = false — 请在系统设置 > 隐私与安全 > 辅助功能中添加 Vellumkey，并重新开始一次录音");
    }
    return trusted;
}

}  // namespace vk::text_injection::macos
