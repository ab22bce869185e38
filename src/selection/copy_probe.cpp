/*
 * Runs one guarded Cmd+C against the edit source on macOS and decides, from the pasteboard change
 * counter, whether the copied text can be attributed to it. A probe owns a clipboard transaction
 * whose restore is disabled. send_prepared_copy posts the key, observe_copy_from_target waits for
 * the counter to move, and settle checks that it then stays still. m_copy_dispatch and m_effect
 * record what the dispatch may have done. The destructor and finish_without_copy consult them,
 * through copy_may_have_written, before writing cleanup text over the sentinel. Either finish or
 * destruction closes the transaction, after which ensure_current fails and the destructor does
 * nothing.
 */
#include "selection/copy_probe.hpp"

#include "base/log/log.hpp"

#include <fmt/core.h>

#include <chrono>
#include <limits>

namespace vk::selection {

namespace {

using namespace std::chrono_literals;
using text_injection::macos::get_clipboard_change_count_macos;
using text_injection::macos::MacErrorKind;
using text_injection::macos::MacKeyEventTransport;

constexpr std::uint16_t KEY_CODE_C = 8;
constexpr std::string_view COPY_LABEL = "edit source capture Cmd+C";
// Delay between two counter reads in every polling loop below.
constexpr time::Duration POLL = 10ms;
// How long a counter that has not moved is watched, both after an ambiguous dispatch and while
// waiting for the Copy to start.
constexpr time::Duration COPY_WINDOW = 350ms;
constexpr time::Duration SETTLE_WINDOW = 80ms;
constexpr time::Duration SETTLE_STILL = 30ms;
constexpr std::string_view CURRENT_STAGE = "reading edit source after Cmd+C";
constexpr std::string_view LINE_PREFIX = "clipboard_preservation.v1 platform=macos operation=edit_source_copy policy=best_effort";

// Turns a label into one token for the space-separated key=value diagnostic lines, e.g. "edit
// source" becomes "edit_source"; only spaces are replaced.
std::string underscored(std::string_view label) {
    std::string out(label);
    for (char& c : out) {
        if (c == ' ') c = '_';
    }
    return out;
}

// Drops the read error, because reject only needs to know whether a counter was read and whether
// it matches.
std::optional<std::int64_t> read_counter() {
    auto counter = get_clipboard_change_count_macos();
    return counter ? std::optional<std::int64_t>(*counter) : std::nullopt;
}

}  // namespace

// The trailing return covers values outside the three enumerators.
std::string_view copy_effect_name(ClipboardCopyEffectState effect) {
    switch (effect) {
        case ClipboardCopyEffectState::SentinelOwned: return "SentinelOwned";
        case ClipboardCopyEffectState::ClipboardChanged: return "ClipboardChanged";
        case ClipboardCopyEffectState::Unverifiable: return "Unverifiable";
    }
    return "Unverifiable";
}

// The requirement chosen here also picks the key transport in send_prepared_copy and the check
// done by verify.
ClipboardCopyTargetMac ClipboardCopyTargetMac::for_target(MacInjectionTarget target, std::int64_t expected) {
    const auto requirement = target.is_exact_editable() ? MacCommandFocusRequirement::ExactEditable
                                                        : MacCommandFocusRequirement::CurrentResponderRead;
    return ClipboardCopyTargetMac{std::move(target), expected, requirement};
}

MacResult<void> ClipboardCopyTargetMac::verify(std::string_view stage) const {
    if (focus_requirement == MacCommandFocusRequirement::ExactEditable) return target.ensure_exact_editable_focus(stage);
    return target.ensure_frontmost(stage);
}

EditSourceCopyProbeMac::EditSourceCopyProbeMac(ClipboardTransactionMac transaction,
                                               std::optional<std::string> cleanup_text, ProbeContext context)
    : m_transaction(std::move(transaction)), m_cleanup_text(std::move(cleanup_text)), m_context(std::move(context)) {
    // With restore disabled, closing never puts a snapshot back, so the sentinel cleanup is the
    // only write back this probe makes.
    m_transaction->disable_restore();
}

EditSourceCopyProbeMac::EditSourceCopyProbeMac(EditSourceCopyProbeMac&& other) noexcept
    : m_transaction(std::move(other.m_transaction)),
      m_cleanup_text(std::move(other.m_cleanup_text)),
      m_copy_dispatch(other.m_copy_dispatch),
      m_effect(other.m_effect),
      m_context(std::move(other.m_context)) {
    // A moved-from optional stays engaged, so the reset is what makes the moved-from destructor
    // return at its first check instead of cleaning up or releasing a second time.
    other.m_transaction.reset();
}

EditSourceCopyProbeMac::~EditSourceCopyProbeMac() {
    if (!m_transaction) return;
    try {
        // Cleanup runs only once the sentinel was written and no Copy can have replaced it, e.g.
        // NotSent, or PossiblySent with the counter still at the sentinel; a plain Sent whose
        // effect is still Unverifiable is left alone.
        if (m_transaction->mutated() && !copy_may_have_written()) {
            if (auto cleaned = m_transaction->set_text(m_cleanup_text.value_or(std::string())); !cleaned) {
                VK_LOG_WARN("macOS edit-source Copy probe aborted before dispatch; best-effort sentinel cleanup failed: {}",
                            cleaned.error().message());
            }
        }
    } catch (...) {
        // A release never throws; the lock is freed below whatever happened.
    }
    close_transaction();
}

bool EditSourceCopyProbeMac::copy_may_have_written() const {
    // True whenever a key may have gone out, unless the counter showed the pasteboard still at the
    // sentinel; a NoCopy observation resets the effect to SentinelOwned and so re-enables cleanup.
    return m_copy_dispatch != CopyDispatch::NotSent && m_effect != ClipboardCopyEffectState::SentinelOwned;
}

void EditSourceCopyProbeMac::close_transaction() {
    if (!m_transaction) return;
    // Restoring is disabled, so this only settles the transaction; its release frees the lock.
    (void)m_transaction->restore_if_owned();
    m_transaction.reset();
}

void EditSourceCopyProbeMac::diagnostic(std::string_view line) const {
    if (m_context.diagnostic) m_context.diagnostic(line);
}

MacResult<ClipboardCopyTargetMac> EditSourceCopyProbeMac::send_prepared_copy(ClipboardCopyTargetMac copy_target) {
    VK_LOG_INFO("⌨️ 向 pid={} 发送 Cmd+C (复制, focus={})", copy_target.target.pid(),
                text_injection::macos::requirement_name(copy_target.focus_requirement));
    // An exactly known control gets the event posted to its process; an application-level read
    // goes through the system responder.
    const auto transport = copy_target.focus_requirement == MacCommandFocusRequirement::ExactEditable
                               ? MacKeyEventTransport::TargetProcess
                               : MacKeyEventTransport::SystemResponder;
    auto sent = text_injection::macos::send_command_key_to_target_macos(
        copy_target.target, KEY_CODE_C, "Cmd+C", copy_target.focus_requirement, transport, *m_context.clock);
    if (sent) {
        VK_LOG_INFO("✅ Cmd+C 已发送");
        // The effect stays Unverifiable until observe_copy_from_target has looked at the counter.
        m_copy_dispatch = CopyDispatch::Sent;
        m_effect = ClipboardCopyEffectState::Unverifiable;
        return copy_target;
    }
    // Any other error means no key went out, so the sentinel is still known to be on the
    // pasteboard and cleanup remains allowed.
    if (sent.error().kind() != MacErrorKind::key_dispatch_ambiguous) {
        m_copy_dispatch = CopyDispatch::NotSent;
        m_effect = ClipboardCopyEffectState::SentinelOwned;
        return std::unexpected(std::move(sent.error()));
    }
    // The key-down went out: whether it copied shows in the counter.
    m_copy_dispatch = CopyDispatch::PossiblySent;
    time::Clock& clock = *m_context.clock;
    const time::Instant start = clock.now();
    bool last_read_failed = false;
    // Stays SentinelOwned only if the counter matched the baseline on every successful read until
    // the window closed.
    m_effect = ClipboardCopyEffectState::SentinelOwned;
    for (;;) {
        auto counter = get_clipboard_change_count_macos();
        if (!counter) {
            VK_LOG_DEBUG("macOS edit-source Copy effect observation could not read changeCount: {}",
                         counter.error().message());
            last_read_failed = true;
        } else {
            last_read_failed = false;
            if (*counter != copy_target.expected_change_count) {
                m_effect = ClipboardCopyEffectState::ClipboardChanged;
                break;
            }
        }
        if (clock.now() - start >= COPY_WINDOW) {
            // A final read that failed leaves no proof that the sentinel survived; an earlier
            // failure followed by a matching read does not count.
            if (last_read_failed) m_effect = ClipboardCopyEffectState::Unverifiable;
            break;
        }
        clock.sleep_for(POLL);
    }
    // The error is returned even when a change was seen; callers learn what happened through
    // copy_dispatch() and effect().
    return std::unexpected(std::move(sent.error()));
}

// Ownership is kept only when the counter was read and still equals the owned value; an unreadable
// or different counter gives it up, so nothing later overwrites a pasteboard the probe no longer
// provably holds.
CopyObservation EditSourceCopyProbeMac::reject(std::optional<std::int64_t> counter, std::int64_t owned,
                                               std::string_view warning) {
    if (!counter || *counter != owned) m_transaction->lose_ownership();
    VK_LOG_WARN("{}", warning);
    return CopyObservation::Rejected;
}

CopyObservation EditSourceCopyProbeMac::observe_copy_from_target(ClipboardCopyTargetMac copy_target) {
    const CopyObservation observed = [&] {
        ClipboardTransactionMac& tx = *m_transaction;
        const std::int64_t expected = copy_target.expected_change_count;
        // A target prepared against another counter cannot be checked against this transaction, so
        // the transaction gives up ownership before any polling.
        if (expected != tx.expected_change_count()) {
            tx.lose_ownership();
            VK_LOG_WARN("📋 {}: copy baseline no longer matches transaction ownership", COPY_LABEL);
            return CopyObservation::Rejected;
        }
        time::Clock& clock = *m_context.clock;
        const time::Instant start = clock.now();
        for (;;) {
            // Identity is rechecked on every poll, before the counter is read, so a focus change
            // is never credited as a Copy.
            if (auto verified = copy_target.verify(COPY_LABEL); !verified) {
                return reject(read_counter(), expected,
                              fmt::format("📋 {}: copy target identity changed: {}", COPY_LABEL,
                                          verified.error().message()));
            }
            auto counter = get_clipboard_change_count_macos();
            // Without a counter the sentinel cannot be shown to be current, so ownership is given
            // up outright.
            if (!counter) {
                tx.lose_ownership();
                VK_LOG_WARN("📋 {}: cannot read changeCount: {}", COPY_LABEL, counter.error().message());
                return CopyObservation::Rejected;
            }
            if (*counter < 0 || expected < 0 || copy_target.target.pid() < 1) {
                return reject(*counter, expected,
                              fmt::format("📋 {}: frontmost target changed while attributing copy", COPY_LABEL));
            }
            // An unmoved counter is polled until the window ends and then reported as NoCopy,
            // which keeps the sentinel cleanable.
            if (*counter == expected) {
                if (clock.now() - start >= COPY_WINDOW) return CopyObservation::NoCopy;
                clock.sleep_for(POLL);
                continue;
            }
            // Only one step counts as the Copy, e.g. expected 41 and read 42; the limit check
            // keeps expected + 1 from overflowing.
            if (expected < std::numeric_limits<std::int64_t>::max() && *counter == expected + 1) {
                tx.adopt_change(*counter);
                return settle(copy_target, *counter);
            }
            // Jumps of two or more, or a counter that went backwards, mean some other writer was
            // involved.
            tx.lose_ownership();
            VK_LOG_WARN("📋 {}: frontmost target changed while attributing copy", COPY_LABEL);
            return CopyObservation::Rejected;
        }
    }();
    // Rejected maps to Unverifiable, so after a sent key no later cleanup overwrites the
    // pasteboard.
    switch (observed) {
        case CopyObservation::Copied: m_effect = ClipboardCopyEffectState::ClipboardChanged; break;
        case CopyObservation::NoCopy: m_effect = ClipboardCopyEffectState::SentinelOwned; break;
        case CopyObservation::Rejected: m_effect = ClipboardCopyEffectState::Unverifiable; break;
    }
    return observed;
}

// Confirms that the single step found by observe_copy_from_target is final: the target must stay
// verified and the counter must stay at `copied` on every poll.
CopyObservation EditSourceCopyProbeMac::settle(const ClipboardCopyTargetMac& copy_target, std::int64_t copied) {
    if (auto verified = copy_target.verify(COPY_LABEL); !verified) {
        return reject(read_counter(), copied,
                      fmt::format("📋 {}: frontmost target changed while attributing copy", COPY_LABEL));
    }
    time::Clock& clock = *m_context.clock;
    const time::Instant opened = clock.now();
    for (;;) {
        // Sleeping first means the first stillness check happens at least one poll after the
        // change was adopted.
        clock.sleep_for(POLL);
        if (auto verified = copy_target.verify(COPY_LABEL); !verified) {
            // Read directly rather than through read_counter, so an unreadable counter gives up
            // ownership with its own warning.
            auto counter = get_clipboard_change_count_macos();
            if (!counter) {
                m_transaction->lose_ownership();
                VK_LOG_WARN("📋 {}: cannot verify copy settle count: {}", COPY_LABEL, counter.error().message());
                return CopyObservation::Rejected;
            }
            return reject(*counter, copied,
                          fmt::format("📋 {}: frontmost target changed while copy was settling", COPY_LABEL));
        }
        auto counter = get_clipboard_change_count_macos();
        if (!counter) {
            m_transaction->lose_ownership();
            VK_LOG_WARN("📋 {}: cannot verify copy settle count: {}", COPY_LABEL, counter.error().message());
            return CopyObservation::Rejected;
        }
        // A second move while settling means another write followed the Copy, so the copied text
        // can't be trusted.
        if (*counter != copied) {
            m_transaction->lose_ownership();
            VK_LOG_WARN("📋 {}: clipboard changed more than once while copy was settling ({} -> {})", COPY_LABEL,
                        copied, *counter);
            return CopyObservation::Rejected;
        }
        const time::Duration still = clock.now() - opened;
        // With 10 ms polls the counter must hold across about three reads, e.g. 10, 20 and 30 ms
        // after adoption, before the text counts as copied.
        if (still >= SETTLE_STILL) return CopyObservation::Copied;
        if (still >= SETTLE_WINDOW) {
            VK_LOG_WARN("📋 {}: clipboard did not settle after the first copy change", COPY_LABEL);
            return CopyObservation::Rejected;
        }
    }
}

MacResult<void> EditSourceCopyProbeMac::ensure_current() const {
    // Every finish closes the transaction, so any check after finishing ends here.
    if (!m_transaction) return text_injection::macos::mac_fail("edit-source Copy probe is already finished");
    return m_transaction->verify_ownership(CURRENT_STAGE);
}

void EditSourceCopyProbeMac::finish_copied(std::string_view outcome_label) {
    // The transaction is closed without a cleanup write, so the copied text stays.
    close_transaction();
    diagnostic(fmt::format("{} stage=finished result=copied_text_left_on_clipboard context={}", LINE_PREFIX,
                           underscored(outcome_label)));
}

void EditSourceCopyProbeMac::finish_without_copy(const MacInjectionTarget& target, std::string_view context_label) {
    if (!m_transaction) return;
    // Any possible write by the Copy is never overwritten; the transaction is only closed and the
    // skip is logged.
    if (copy_may_have_written()) {
        close_transaction();
        VK_LOG_WARN("macOS edit-source Copy sentinel cleanup skipped because clipboard effect is {}",
                    copy_effect_name(m_effect));
        diagnostic(fmt::format("{} stage=cleanup result=skipped_unverifiable_or_changed", LINE_PREFIX));
        return;
    }
    // The transaction is closed whether or not the write succeeded; a failure only degrades the
    // diagnostic.
    auto cleaned = m_transaction->set_text_for_current_responder(m_cleanup_text.value_or(std::string()), target);
    close_transaction();
    if (!cleaned) {
        VK_LOG_WARN("macOS edit-source Copy produced no selection; best-effort sentinel cleanup failed: {}",
                    cleaned.error().message());
        diagnostic(fmt::format("{} stage=cleanup result=degraded", LINE_PREFIX));
        return;
    }
    diagnostic(fmt::format("{} stage=cleanup result=completed context={}", LINE_PREFIX, underscored(context_label)));
}

}  // namespace vk::selection
