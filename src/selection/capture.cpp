/*
 * Captures the text an edit session will rewrite, from the frontmost application's focused
 * control. When the target is exactly editable, an Accessibility probe runs first: non-empty
 * selected text becomes the source, and a proven empty selection becomes NoSelection. Every other
 * outcome falls through to a Copy route. That route reads the earlier plain text for sentinel
 * cleanup and locks the clipboard transaction while checking that the change count held still.
 * Under the cancellation's side-effect gate it then writes a sentinel, sends Cmd+C, has the probe
 * attribute the change, and reads the copied text through the isolated reader. Cancellation is
 * checked between the steps and once more after either route.
 */
#include "selection/capture.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bounded_log/diagnostic.hpp"
#include "clipboard_reader_helper/reader.hpp"
#include "selection/copy_probe.hpp"
#include "text_injection/macos/clipboard.hpp"
#include "text_injection/macos/selection.hpp"
#include "text_injection/macos/target.hpp"
#include "text_injection/macos/text_injector.hpp"

#include <fmt/core.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

namespace vk::selection {

namespace {

using namespace std::chrono_literals;
using transport::protocol::SelectionMeta;
using transport::protocol::SelectionSource;
using transport::protocol::SelectionWriteMode;
namespace mac = text_injection::macos;

// Bounds each isolated reader call, both the cleanup read and the read of the copied text.
constexpr time::Duration READ_DEADLINE = 1s;
constexpr std::string_view CAPTURE_STAGE = "edit source capture";
// Stage label passed to the ownership check and the copy-target check that run before the
// keystroke.
constexpr std::string_view BEFORE_COPY_STAGE = "edit source capture before Cmd+C";

EditSourceCaptureError cancelled_error() {
    return EditSourceCaptureError{EditSourceCaptureErrorKind::Cancelled, std::string(CANCELLED_MESSAGE)};
}

std::unexpected<EditSourceCaptureError> unavailable(const mac::MacError& error) {
    return std::unexpected(EditSourceCaptureError::unavailable(error.message()));
}

// The process id and wall-clock nanoseconds make the sentinel differ across processes and moments.
// A negative reading is clamped to 0, so pid 100 at -5 ns gives
// __VELLUM_KEY_EDIT_SOURCE_COPY_100_0__.
std::string sentinel_text(const time::Clock& clock) {
    const std::int64_t ns = clock.wall_ns();
    return fmt::format("__VELLUM_KEY_{}_{}_{}__", "EDIT_SOURCE_COPY", ::getpid(), ns < 0 ? 0 : ns);
}

struct CleanupText {
    std::string text;
    std::int64_t change_count = 0;
};

// The pasteboard's earlier plain text, to put back in place of a sentinel
// that nothing replaced; kept only with the counter it was read at.
std::optional<CleanupText> try_capture_clipboard_text_for_sentinel_cleanup_macos(
    const EditPreparationCancellation& cancellation, const clipboard_reader_helper::ReaderProgram& reader) {
    // The change count is read before and after the text read, and the text is kept only if both
    // match. For example, reads of 41 then 42 discard the text, since another writer may have
    // replaced it mid-read. Any failure here only drops the cleanup text; the capture goes on.
    auto first = mac::get_clipboard_change_count_macos();
    if (!first) {
        VK_LOG_INFO("macOS edit-source Copy will continue without prior text for sentinel cleanup: {}",
                    first.error().message());
        return std::nullopt;
    }
    auto text = clipboard_reader_helper::read_optional_clipboard_text_isolated_with_cancel(
        READ_DEADLINE, cancellation.cancelled_flag(), time::system_clock(), reader);
    if (!text) {
        VK_LOG_INFO("macOS edit-source Copy will continue without readable prior text for sentinel cleanup: {}",
                    text.error());
        return std::nullopt;
    }
    // Absent or whitespace-only text gives no cleanup text, and the probe then has nothing to
    // restore.
    if (!*text || text::trim(**text).empty()) return std::nullopt;
    auto second = mac::get_clipboard_change_count_macos();
    if (!second) {
        VK_LOG_INFO(
            "macOS edit-source Copy discarded prior sentinel-cleanup text because its generation could not be verified: {}",
            second.error().message());
        return std::nullopt;
    }
    if (*second != *first) {
        VK_LOG_INFO("macOS edit-source Copy discarded prior sentinel-cleanup text because the generation changed ({} -> {})",
                    *first, *second);
        return std::nullopt;
    }
    // Records the count from before the read, which the caller compares against the count under
    // the transaction lock.
    return CleanupText{std::move(**text), *first};
}

// Steps under the side-effect gate: the sentinel, the Cmd+C, its attribution
// and the read of what it copied. The probe ends here, with the gate still held.
CaptureResult<EditSourcePreparation> copy_under_gate(EditSourceCopyProbeMac probe, const MacInjectionTarget& target,
                                                     const EditPreparationCancellation& cancellation,
                                                     const time::Clock& clock,
                                                     const clipboard_reader_helper::ReaderProgram& reader) {
    const std::string sentinel = sentinel_text(clock);
    if (auto written = probe.transaction().set_text_for_current_responder(sentinel, target); !written) {
        return unavailable(written.error());
    }
    // The count after the sentinel write. Ownership is confirmed against it, so the Cmd+C starts
    // from a pasteboard that still shows this capture's write.
    const std::int64_t expected = probe.transaction().expected_change_count();
    if (auto owned = mac::verify_clipboard_ownership("Clipboard", expected, BEFORE_COPY_STAGE); !owned) {
        return unavailable(owned.error());
    }
    auto copy_target = ClipboardCopyTargetMac::for_target(target, expected);
    if (auto verified = copy_target.verify(BEFORE_COPY_STAGE); !verified) return unavailable(verified.error());
    // The last cancellation check before the keystroke. A cancel after this point is caught by
    // capture_edit_selection's final check.
    VK_TRY(ensure_edit_preparation_active(cancellation));
    auto sent = probe.send_prepared_copy(std::move(copy_target));
    if (!sent) return unavailable(sent.error());

    // NoCopy ends as Required and Rejected as Unavailable. Each first calls finish_without_copy
    // with a reason text that the cleanup diagnostic carries.
    switch (probe.observe_copy_from_target(std::move(*sent))) {
        case CopyObservation::NoCopy:
            probe.finish_without_copy(target, "edit source capture observed no Copy result");
            return std::unexpected(EditSourceCaptureError::required(std::string(NO_COPY_RESULT_MESSAGE)));
        case CopyObservation::Rejected:
            probe.finish_without_copy(target, "edit source capture attribution was rejected");
            return std::unexpected(rejected_macos_copy_error());
        case CopyObservation::Copied: break;
    }
    // A read failure returns Unavailable with the reader's own message, such as a nonzero exit
    // status.
    auto copied = clipboard_reader_helper::read_clipboard_text_isolated_with_cancel(
        READ_DEADLINE, cancellation.cancelled_flag(), time::system_clock(), reader);
    if (!copied) return std::unexpected(EditSourceCaptureError::unavailable(std::move(copied.error())));
    // Checked after the read, so a probe state that changed during the read still fails the
    // capture.
    if (auto current = probe.ensure_current(); !current) return unavailable(current.error());
    // An empty copy is finished as selection_rendered_empty and reported as Required, so
    // CapturedSource never holds empty text.
    if (copied->empty()) {
        probe.finish_copied("selection_rendered_empty");
        return std::unexpected(EditSourceCaptureError::required(std::string(EMPTY_COPY_MESSAGE)));
    }
    // Finishes with the copied text left on the pasteboard, as the finished diagnostic line in the
    // tests records.
    probe.finish_copied("selection_captured");
    VK_LOG_INFO("📝 edit_mode: 通过系统 Cmd+C 冻结编辑原文（{} 字符）", text::code_point_count(*copied));
    return EditSourcePreparation(CapturedSource{std::move(*copied),
                                                SelectionMeta{SelectionSource::clipboard, SelectionWriteMode::replace_selection}});
}

CaptureResult<EditSourcePreparation> capture_selected_text_via_clipboard_macos(
    const MacInjectionTarget& target, EditPreparationCancellation& cancellation, const EditCaptureContext& context) {
    std::optional<CleanupText> cleanup = try_capture_clipboard_text_for_sentinel_cleanup_macos(cancellation, context.reader);
    VK_TRY(ensure_edit_preparation_active(cancellation));
    // The count read before and the count read after taking the lock must match. Otherwise another
    // writer slipped in, and the error names both counts, e.g. "(12 -> 13)".
    auto serial = mac::get_clipboard_change_count_macos();
    if (!serial) return unavailable(serial.error());
    auto lock = mac::lock_clipboard_transaction();
    if (!lock) return unavailable(lock.error());
    auto prepared = mac::get_clipboard_change_count_macos();
    if (!prepared) return unavailable(prepared.error());
    if (*prepared != *serial) {
        return std::unexpected(EditSourceCaptureError::unavailable(
            fmt::format("Clipboard changed before edit-source Copy probe serialization ({} -> {})", *serial, *prepared)));
    }
    // Cleanup text read at count 12 would be stale once the locked pasteboard is at 13, so it is
    // dropped rather than restored later.
    if (cleanup && cleanup->change_count != *prepared) {
        VK_LOG_INFO("macOS edit-source sentinel-cleanup text was discarded because the generation changed (read={}, "
                    "probe={})",
                    cleanup->change_count, *prepared);
        cleanup.reset();
    }
    // The diagnostic callback is optional and is called only when set.
    if (context.diagnostic) {
        context.diagnostic(fmt::format("clipboard_preservation.v1 platform=macos operation=edit_source_copy "
                                       "policy=best_effort stage=prepared change_count={} result=unbacked",
                                       *prepared));
    }
    // The transaction starts from an empty item list at the prepared count and takes ownership of
    // the lock. The cleanup text, if any, moves into the probe.
    EditSourceCopyProbeMac probe(ClipboardTransactionMac(mac::ClipboardSnapshotMac{{}, *prepared}, std::move(*lock)),
                                 cleanup ? std::optional<std::string>(std::move(cleanup->text)) : std::nullopt,
                                 ProbeContext{context.clock, context.diagnostic});

    VK_TRY(ensure_edit_preparation_active(cancellation));
    // A poisoned gate is reported with the Cancelled kind and its own message, not
    // CANCELLED_MESSAGE.
    auto gate = cancellation.side_effect_gate().lock();
    if (!gate) {
        return std::unexpected(EditSourceCaptureError{EditSourceCaptureErrorKind::Cancelled,
                                                      "edit preparation side-effect gate is poisoned"});
    }
    // Checked again because a cancel may have set the flag while this thread waited for the gate.
    VK_TRY(ensure_edit_preparation_active(cancellation));
    // The probe (and with it any cleanup of its sentinel) ends inside while the gate is held.
    return copy_under_gate(std::move(probe), target, cancellation, *context.clock, context.reader);
}

}  // namespace

// Returns an empty success while the flag is unset; it takes no lock.
CaptureResult<> ensure_edit_preparation_active(const EditPreparationCancellation& cancellation) {
    if (cancellation.is_cancelled()) return std::unexpected(cancelled_error());
    return {};
}

EditSourceCaptureError rejected_macos_copy_error() {
    return EditSourceCaptureError::unavailable(std::string(REJECTED_COPY_MESSAGE));
}

// The last member is left out, so once_cells keeps its default, the process's cells, and reader
// stays default-constructed.
EditCaptureContext process_edit_capture_context() {
    return EditCaptureContext{&time::system_clock(),
                              [](std::string_view line) { bounded_log::write_diagnostic_line(line); }, {}};
}

CaptureResult<EditSourcePreparation> capture_edit_selection(std::uint64_t session_id,
                                                            std::shared_ptr<EditPreparationCancellation> cancellation,
                                                            const EditCaptureContext& context) {
    // Checked before anything else, so a preparation cancelled beforehand does not even read the
    // frontmost target.
    VK_TRY(ensure_edit_preparation_active(*cancellation));
    auto target = mac::capture_frontmost_injection_target_macos(CAPTURE_STAGE, *context.once_cells);
    // Every target failure maps to TargetUnavailable with the platform error's message.
    if (!target) {
        return std::unexpected(
            EditSourceCaptureError{EditSourceCaptureErrorKind::TargetUnavailable, target.error().message()});
    }
    CaptureResult<EditSourcePreparation> result = [&]() -> CaptureResult<EditSourcePreparation> {
        // Only an exactly editable target gets the Accessibility probe; any other target goes
        // straight to the Copy route.
        if (target->is_exact_editable()) {
            auto probe = mac::TextInjector(*context.clock).ax_probe_selected_text_to_target_macos(*target);
            if (!probe) {
                VK_LOG_INFO("ℹ️ Mac AX 选区读取不可用，改用系统 Copy 捕获原文: {}", probe.error().message());
            } else if (auto* selected = std::get_if<mac::SelectedText>(&*probe); selected && !selected->text.empty()) {
                VK_LOG_INFO("📝 edit_mode: 通过 AXSelectedText 冻结编辑原文");
                return EditSourcePreparation(CapturedSource{
                    std::move(selected->text), SelectionMeta{SelectionSource::ax, SelectionWriteMode::replace_selection}});
            } else if (std::holds_alternative<mac::ProvenNoSelection>(*probe)) {
                VK_LOG_INFO("📝 edit_mode: AX 已可靠证明当前无选区");
                return EditSourcePreparation(NoSelection{});
            }
            // Reached for an empty SelectedText, or for a probe result that is neither
            // SelectedText nor ProvenNoSelection.
            VK_LOG_INFO("ℹ️ Mac AX provider 不提供选区证明，改用系统 Copy 捕获原文");
        }
        return capture_selected_text_via_clipboard_macos(*target, *cancellation, context);
    }();
    // Whatever was found or failed, a cancelled preparation yields nothing.
    VK_TRY(ensure_edit_preparation_active(*cancellation));
    // Logged only on success; the result is returned unchanged either way.
    if (result) VK_LOG_DEBUG("edit source preparation completed for session={}", session_id);
    return result;
}

}  // namespace vk::selection
