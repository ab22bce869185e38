#include "text_injection/macos/paste.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bounded_log/diagnostic.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "text_injection/macos/keys.hpp"
#include "text_injection/macos/text_injector.hpp"
#include "text_injection/typed_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace vk::text_injection::macos {

namespace {

constexpr int SNAPSHOT_ATTEMPTS = 3;
constexpr std::string_view PASTE_STAGE = "macOS text injection";
constexpr std::string_view REPLACEMENT_STAGE = "macOS verified selection replacement";
constexpr std::string_view BEFORE_SHORTCUT = "text injection before paste shortcut";
constexpr std::string_view DEGRADED_RESTORE_LINE =
    "clipboard_preservation.v1 platform=macos operation=text_delivery policy=best_effort stage=restore result=degraded";

bool key_down_posted(const MacError& shortcut_error) {
    return shortcut_error.kind() == MacErrorKind::key_dispatch_ambiguous;
}

ClipboardStabilityMac wait_after_paste(std::int64_t expected, std::uint64_t settle_delay_ms, const PasteContext& context) {
    const PasteWindow window = paste_window(settle_delay_ms);
    return wait_clipboard_stability_macos(expected, window.minimum_ms, window.maximum_ms, *context.clock);
}

std::int64_t expected_of(const PreparedClipboardPasteMac& prepared) {
    if (const auto* backed = std::get_if<ClipboardTransactionMac>(&prepared)) return backed->expected_change_count();
    return std::get<UnbackedClipboardTransactionMac>(prepared).expected_change_count();
}

// Up to three snapshots under the lock; a clipboard that cannot be copied
// exactly is given up for an unbacked paste only when overwriting is allowed.
MacResult<PreparedClipboardPasteMac> prepare_clipboard(ClipboardLockGuard guard, ClipboardPreflightFallback fallback) {
    for (int attempt = 1;; ++attempt) {
        auto snapshot = capture_clipboard_snapshot_macos();
        if (snapshot) {
            return PreparedClipboardPasteMac(std::in_place_type<ClipboardTransactionMac>, std::move(*snapshot),
                                             std::move(guard));
        }
        const MacClipboardSnapshotFailure& failure = snapshot.error();
        const bool concurrent =
            std::holds_alternative<MacClipboardSnapshotFailure::ConcurrentChanged>(failure.variant());
        if (concurrent && attempt < SNAPSHOT_ATTEMPTS) {
            VK_LOG_INFO("macOS clipboard changed during snapshot attempt {}/{}; retrying before any mutation: {}", attempt,
                        SNAPSHOT_ATTEMPTS, failure.message());
            continue;
        }
        if (const auto stable = failure.stable_change_count();
            stable && fallback == ClipboardPreflightFallback::OverwriteAndPaste) {
            VK_LOG_WARN("macOS clipboard could not be snapshotted losslessly; ordinary paste will replace it without "
                        "restoration (change_count={}): {}",
                        *stable, failure.message());
            return PreparedClipboardPasteMac(std::in_place_type<UnbackedClipboardTransactionMac>, std::move(guard),
                                             *stable);
        }
        return mac_fail(fmt::format(
            "Cannot perform current-responder paste because the macOS clipboard preflight failed before mutation: {}",
            failure.message()));
    }
}

MacResult<void> write_unbacked_text(UnbackedClipboardTransactionMac& unbacked, std::string_view text,
                                    const MacInjectionTarget& target) {
    VK_LOG_INFO("macOS ordinary injection is using one unbacked system paste (pid={}, chars={})", target.pid(),
                text::code_point_count(text));
    const std::int64_t baseline = unbacked.expected_change_count();
    VK_TRY(verify_clipboard_ownership("Unbacked clipboard", baseline, "setting unbacked temporary text"));
    if (auto front = target.ensure_frontmost("setting unbacked temporary text immediately before clipboard mutation");
        !front) {
        return fail(mac_text_insertion_target_unavailable(front.error()));
    }
    platform::Pasteboard& pasteboard = platform::pasteboard();
    auto cleared = pasteboard.prepare_for_new_contents(platform::PasteboardClear::current_host_only);
    if (!cleared) return mac_fail(std::move(cleared.error()));
    unbacked.set_expected_change_count(*cleared);
    const auto items = temporary_text_pasteboard_items_macos(text);
    if (!pasteboard.write_items(items)) {
        return mac_fail("macOS clipboard was replaced for unbacked paste, but writing the generated text failed; no paste "
                        "shortcut was sent");
    }
    auto current = pasteboard.change_count();
    if (!current) {
        return mac_fail(fmt::format("macOS clipboard was replaced for unbacked paste, but final ownership could not be "
                                    "verified; no paste shortcut was sent: {}",
                                    current.error()));
    }
    const std::int64_t next = baseline == std::numeric_limits<std::int64_t>::max() ? baseline : baseline + 1;
    if (*cleared != next) {
        return mac_fail(fmt::format("Clipboard changed concurrently while beginning unbacked paste (baseline {}, clear "
                                    "generation {}); generated text was written, but no paste shortcut was sent",
                                    baseline, *cleared));
    }
    if (*current != *cleared) {
        return mac_fail(fmt::format("Clipboard changed concurrently during unbacked text write (expected {}, current {}); "
                                    "no paste shortcut was sent",
                                    *cleared, *current));
    }
    unbacked.set_expected_change_count(*current);
    return {};
}

MacResult<void> verify_prepared_ownership(const PreparedClipboardPasteMac& prepared, std::string_view stage) {
    if (const auto* backed = std::get_if<ClipboardTransactionMac>(&prepared)) return backed->verify_ownership(stage);
    return verify_clipboard_ownership("Unbacked clipboard", expected_of(prepared), stage);
}

// The selection of the exact control, read on a copy of the target.
MacResult<std::optional<std::string>> selected_text(const MacInjectionTarget& target, const PasteContext& context) {
    return TextInjector(*context.clock).ax_get_selected_text_to_target_macos(target);
}

}  // namespace

PasteWindow paste_window(std::uint64_t settle_delay_ms) {
    return PasteWindow{std::max<std::uint64_t>(settle_delay_ms, 50), std::max<std::uint64_t>(settle_delay_ms, 500)};
}

PasteContext process_paste_context(time::Clock& clock) {
    return PasteContext{&clock, [](std::string_view line) { bounded_log::write_diagnostic_line(line); }};
}

MacResult<void> inject_via_paste_mode_to_target_macos(std::string_view raw, std::uint64_t settle_delay_ms,
                                                      MacInjectionTarget target, ClipboardPreflightFallback fallback,
                                                      const PasteContext& context) {
    const TypedText cleaned = deliverable_text(raw, "paste");
    const std::string_view text = cleaned.text;
    if (auto setup = target.ensure_frontmost("clipboard paste injection setup"); !setup) {
        return fail(mac_text_insertion_target_unavailable(setup.error()));
    }
    VK_LOG_INFO("📋 macOS 系统粘贴注入: pid={}, length_chars={}", target.pid(), text::code_point_count(text));
    auto guard = VK_TRY(lock_clipboard_transaction());
    PreparedClipboardPasteMac prepared = VK_TRY(prepare_clipboard(std::move(guard), fallback));
    if (auto front = target.ensure_frontmost("text injection before clipboard mutation"); !front) {
        return fail(mac_text_insertion_target_unavailable(front.error()));
    }

    // Every return below hands `prepared` back on the way out: a backed
    // transaction that cleared the pasteboard restores it while still owned.
    auto written = std::visit(
        [&](auto& state) -> MacResult<void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(state)>, ClipboardTransactionMac>) {
                return state.set_text_for_current_responder(text, target);
            } else {
                return write_unbacked_text(state, text, target);
            }
        },
        prepared);
    if (!written) {
        VK_LOG_ERROR("❌ macOS 粘贴注入在写入临时文本时失败: {}", written.error().message());
        return written;
    }
    if (auto owned = verify_prepared_ownership(prepared, BEFORE_SHORTCUT); !owned) {
        VK_LOG_ERROR("❌ macOS 粘贴注入在最终剪贴板校验时失败: {}", owned.error().message());
        return owned;
    }
    if (auto front = target.ensure_frontmost(BEFORE_SHORTCUT); !front) {
        VK_LOG_ERROR("❌ macOS 粘贴注入在最终目标校验时失败: {}", front.error().message());
        return front;
    }
    if (auto sent = send_cmd_v_to_target_macos(std::move(target), MacCommandFocusRequirement::CurrentResponderWrite,
                                               *context.clock);
        !sent) {
        VK_LOG_ERROR("❌ macOS 粘贴注入在发送系统粘贴快捷键时失败: {}", sent.error().message());
        return fail(paste_error_after_prepared_transaction_macos(std::move(prepared), settle_delay_ms, sent.error(),
                                                                 context));
    }
    const ClipboardStabilityMac stability = wait_after_paste(expected_of(prepared), settle_delay_ms, context);
    VK_TRY(finish_prepared_paste_transaction_macos(std::move(prepared), stability, fallback, context));
    VK_LOG_INFO("✅ 粘贴注入完成");
    return {};
}

MacResult<void> replace_verified_selection_via_paste_mode_to_target_macos(std::string_view text,
                                                                          std::string_view source_token,
                                                                          std::uint64_t settle_delay_ms,
                                                                          MacInjectionTarget target,
                                                                          const PasteContext& context) {
    constexpr std::string_view stage = "verified selection replacement";
    if (classify_foreground_app(detect_foreground_app_info()) == AppClass::Terminal) {
        return mac_fail(fmt::format("macOS terminal selection editing is not supported during {}: a terminal selection "
                                    "can represent output while paste still writes at the shell cursor",
                                    stage));
    }
    if (text::trim(source_token).empty()) {
        return mac_fail("Verified selection replacement requires a non-empty local source token");
    }
    if (!target.is_exact_editable()) {
        return mac_fail("Protected macOS edit requires an exact AX control and a provable current selection; "
                        "application-level Copy cannot distinguish an empty selection that copies a whole line");
    }
    VK_TRY(target.ensure_exact_editable_focus("verified selection replacement setup"));
    VK_LOG_INFO("📋 macOS 当前选区系统粘贴替换: pid={}, length_chars={}, exact_editable={}", target.pid(),
                text::code_point_count(text), target.is_exact_editable());

    auto snapshot = capture_clipboard_snapshot_macos();
    if (!snapshot) return fail(MacError::clipboard_snapshot_failure(std::move(snapshot.error())));
    auto guard = VK_TRY(lock_clipboard_transaction());
    const std::int64_t current = VK_TRY(get_clipboard_change_count_macos());
    if (current != snapshot->change_count) {
        return mac_fail(fmt::format("Clipboard changed before strict snapshot serialization (captured {}, current {})",
                                    snapshot->change_count, current));
    }
    ClipboardTransactionMac transaction(std::move(*snapshot), std::move(guard));

    // From here every failure releases the transaction, which restores the
    // previous contents if they were cleared.
    const auto before = VK_TRY(selected_text(target, context));
    if (!before) return mac_fail("Current macOS selection disappeared or cannot be proved immediately before replacement");
    if (*before != source_token) return mac_fail("Current macOS selection no longer matches the locally captured edit source");
    VK_TRY(transaction.set_text(text));
    VK_TRY(transaction.verify_ownership("verified selection replacement before paste shortcut"));
    VK_TRY(target.ensure_exact_editable_focus("verified selection replacement immediately before paste shortcut"));
    const auto again = VK_TRY(selected_text(target, context));
    if (!again || *again != source_token) return mac_fail("Current macOS selection changed immediately before replacement");

    if (auto sent = send_cmd_v_to_target_macos(std::move(target), MacCommandFocusRequirement::ExactEditable,
                                               *context.clock);
        !sent) {
        return fail(paste_error_after_safe_cleanup(std::move(transaction), settle_delay_ms, sent.error(), context));
    }
    const ClipboardStabilityMac stability =
        wait_after_paste(transaction.expected_change_count(), settle_delay_ms, context);
    VK_TRY(finish_dispatched_paste_transaction(std::move(transaction), stability, REPLACEMENT_STAGE,
                                               RestorePolicy::Required, context));
    VK_LOG_INFO("✅ 当前选区粘贴替换完成");
    return {};
}

MacResult<void> finish_prepared_paste_transaction_macos(PreparedClipboardPasteMac prepared,
                                                        ClipboardStabilityMac stability,
                                                        ClipboardPreflightFallback fallback,
                                                        const PasteContext& context) {
    if (auto* backed = std::get_if<ClipboardTransactionMac>(&prepared)) {
        const RestorePolicy policy = fallback == ClipboardPreflightFallback::OverwriteAndPaste ? RestorePolicy::BestEffort
                                                                                              : RestorePolicy::Required;
        return finish_dispatched_paste_transaction(std::move(*backed), stability, PASTE_STAGE, policy, context);
    }
    if (stability == ClipboardStabilityMac::Stable) {
        VK_LOG_INFO("macOS unbacked paste completed; generated text remains on clipboard");
        return {};
    }
    return fail(MacError::paste_dispatch_ambiguous(
        fmt::format("{}: unbacked paste was dispatched, but clipboard ownership became {}; generated text was not "
                    "restored or retried",
                    PASTE_STAGE, stability_name(stability))));
}

MacResult<void> finish_dispatched_paste_transaction(ClipboardTransactionMac transaction,
                                                    ClipboardStabilityMac stability, std::string_view stage,
                                                    RestorePolicy policy, const PasteContext& context) {
    auto closing = finish_paste_clipboard_transaction(std::move(transaction), stability);
    if (closing) {
        if (*closing == ClipboardRestoreOutcomeMac::Restored || *closing == ClipboardRestoreOutcomeMac::NotModified) {
            return {};
        }
        VK_LOG_WARN("{}: clipboard ownership became {} during the paste consumption window", stage,
                    restore_outcome_name(*closing));
        return fail(MacError::paste_dispatch_ambiguous(fmt::format(
            "{}: paste was dispatched, but clipboard ownership changed before delivery could be treated as stable",
            stage)));
    }
    if (policy == RestorePolicy::BestEffort) {
        VK_LOG_WARN("{}: paste completed, but restoring the previous clipboard failed; best-effort delivery remains "
                    "successful: {}",
                    stage, closing.error().message());
        if (context.diagnostic) context.diagnostic(DEGRADED_RESTORE_LINE);
        return {};
    }
    return fail(MacError::paste_dispatch_ambiguous(
        fmt::format("{}: paste was dispatched, but required clipboard restoration failed: {}", stage,
                    closing.error().message())));
}

MacError paste_error_after_prepared_transaction_macos(PreparedClipboardPasteMac prepared, std::uint64_t settle_delay_ms,
                                                      const MacError& shortcut_error, const PasteContext& context) {
    if (auto* backed = std::get_if<ClipboardTransactionMac>(&prepared)) {
        return paste_error_after_safe_cleanup(std::move(*backed), settle_delay_ms, shortcut_error, context);
    }
    if (key_down_posted(shortcut_error)) {
        const ClipboardStabilityMac stability = wait_after_paste(expected_of(prepared), settle_delay_ms, context);
        return MacError::paste_dispatch_ambiguous(
            fmt::format("{}; unbacked clipboard stability after the posted key-down was {}; generated text was not "
                        "restored or retried",
                        shortcut_error.message(), stability_name(stability)));
    }
    return MacError::plain(fmt::format("Paste shortcut failed after the generated text replaced the clipboard; no retry "
                                       "or clipboard restoration was attempted: {}",
                                       shortcut_error.message()));
}

MacError paste_error_after_safe_cleanup(ClipboardTransactionMac transaction, std::uint64_t settle_delay_ms,
                                        const MacError& shortcut_error, const PasteContext& context) {
    const ClipboardStabilityMac stability =
        wait_after_paste(transaction.expected_change_count(), settle_delay_ms, context);
    auto cleanup = finish_paste_clipboard_transaction(std::move(transaction), stability);
    const bool posted = key_down_posted(shortcut_error);
    if (posted) {
        return MacError::paste_dispatch_ambiguous(
            cleanup ? shortcut_error.message()
                    : fmt::format("{}; clipboard cleanup also failed: {}", shortcut_error.message(),
                                  cleanup.error().message()));
    }
    if (cleanup) return MacError::plain(fmt::format("Paste shortcut failed after temporary clipboard write: {}",
                                                    shortcut_error.message()));
    return MacError::plain(fmt::format("Paste shortcut failed after temporary clipboard write: {}; clipboard cleanup also "
                                       "failed: {}",
                                       shortcut_error.message(), cleanup.error().message()));
}

}  // namespace vk::text_injection::macos
