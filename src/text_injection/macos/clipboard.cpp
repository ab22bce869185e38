/*
 * Holds the pasteboard as a transaction while the program puts temporary text on it, and puts the
 * original items back when it is still the owner. Ownership is tracked through the pasteboard
 * change counter: a snapshot records the counter, and each clear or write checks that the counter
 * moved exactly as this code's own actions predict. Callers lock the process-wide transaction
 * mutex, capture a snapshot, build a ClipboardTransactionMac from both, replace the contents,
 * paste, wait for the counter to settle, and finish the transaction. Any mismatch means another
 * writer intervened, and restoring is then skipped so newer contents survive. A transaction
 * destroyed while mutated and unresolved tries the restore itself.
 */
#include "text_injection/macos/clipboard.hpp"

#include "base/log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace vk::text_injection::macos {

// One process-wide mutex serializes clipboard transactions; lock_clipboard_transaction turns a
// poisoned lock into an error.
sync::Mutex<> CLIPBOARD_TRANSACTION_LOCK;

namespace {

using platform::PasteboardClear;
using platform::PasteboardItem;
using Failure = MacClipboardSnapshotFailure;

constexpr std::string_view TEMPORARY_TEXT_STAGE = "setting temporary text";
constexpr auto STABILITY_POLL = std::chrono::milliseconds(20);

// Predicts the counter after one clear. For example, 41 becomes 42, and the maximum stays at the
// maximum instead of overflowing.
std::int64_t plus_one_saturating(std::int64_t v) {
    return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1;
}

// The counter as the pasteboard reports it, negative values included.
MacResult<std::int64_t> read_change_count() {
    // Unlike get_clipboard_change_count_macos, negative values pass through here; callers that
    // compare counters treat them as unverifiable.
    auto count = platform::pasteboard().change_count();
    if (!count) return mac_fail(std::move(count.error()));
    return *count;
}

std::string access_text() {
    const std::optional<std::int64_t> behavior = platform::pasteboard().access_behavior();
    // Feeds only the log and error text; an absent behavior is reported as legacy or unavailable,
    // and values outside the mapped four as unknown.
    if (!behavior) return "legacy_or_unavailable";
    switch (*behavior) {
        case 0: return "default";
        case 1: return "ask";
        case 2: return "always_allow";
        case 3: return "always_deny";
        default: return "unknown";
    }
}

// The clear all writes begin with; answers the new counter.
MacResult<std::int64_t> clear_pasteboard() {
    // The counter the clear returns is the basis for every later ownership check in a transaction.
    auto cleared = platform::pasteboard().prepare_for_new_contents(PasteboardClear::current_host_only);
    if (!cleared) return mac_fail(std::move(cleared.error()));
    return *cleared;
}

MacResult<void> write_pasteboard(std::span<const PasteboardItem> items, std::string_view during) {
    // An empty item list writes nothing and succeeds, which leaves the pasteboard cleared.
    if (items.empty()) return {};
    if (!platform::pasteboard().write_items(items)) {
        return mac_fail(fmt::format("NSPasteboard writeObjects returned false while {}", during));
    }
    return {};
}

}  // namespace

std::string_view stability_name(ClipboardStabilityMac stability) {
    switch (stability) {
        case ClipboardStabilityMac::Stable: return "Stable";
        case ClipboardStabilityMac::Changed: return "Changed";
        case ClipboardStabilityMac::Unverifiable: return "Unverifiable";
    }
    return "Unverifiable";
}

std::string_view restore_outcome_name(ClipboardRestoreOutcomeMac outcome) {
    switch (outcome) {
        case ClipboardRestoreOutcomeMac::Restored: return "Restored";
        case ClipboardRestoreOutcomeMac::NotModified: return "NotModified";
        case ClipboardRestoreOutcomeMac::SkippedChanged: return "SkippedChanged";
        case ClipboardRestoreOutcomeMac::SkippedUnverifiable: return "SkippedUnverifiable";
    }
    return "NotModified";
}

MacResult<ClipboardLockGuard> lock_clipboard_transaction() {
    auto guard = CLIPBOARD_TRANSACTION_LOCK.lock();
    // A poisoned lock is reported as an error rather than taken.
    if (!guard) return mac_fail("Clipboard transaction lock is poisoned");
    return std::move(*guard);
}

MacResult<std::int64_t> get_clipboard_change_count_macos() {
    const std::int64_t count = VK_TRY(read_change_count());
    // Public counter reads refuse negative values, so a snapshot never records one.
    if (count < 0) return mac_fail(fmt::format("NSPasteboard returned invalid changeCount {}", count));
    return count;
}

Result<ClipboardSnapshotMac, MacClipboardSnapshotFailure> capture_clipboard_snapshot_macos() {
    platform::Pasteboard& pasteboard = platform::pasteboard();
    // The counter is read before any item is touched, so a change made during the reads can be
    // detected.
    auto before = get_clipboard_change_count_macos();
    if (!before) return fail(Failure(Failure::Infrastructure{"reading changeCount before snapshot", before.error().message()}));
    const std::string access = access_text();

    std::vector<PasteboardItem> items;
    std::optional<Failure> read_failure;
    // Reading stops at the first failure, but the counter is still read afterwards so that a
    // concurrent change is reported in its place.
    if (auto types = pasteboard.item_types(); !types) {
        read_failure = Failure(Failure::Unreadable{*before, fmt::format("NSPasteboard returned no item array (access={})", access)});
    } else {
        for (std::size_t i = 0; i < types->size() && !read_failure; ++i) {
            const std::vector<std::string>& item_types = (*types)[i];
            // An item with no types could not be written back, so the snapshot is refused at once.
            if (item_types.empty()) {
                read_failure = Failure(Failure::Unmaterializable{
                    *before, fmt::format("clipboard item {} declared no materializable types", i)});
                break;
            }
            PasteboardItem& item = items.emplace_back();
            for (const std::string& type : item_types) {
                auto data = pasteboard.data_for_type(i, type);
                if (!data) {
                    read_failure =
                        Failure(Failure::Unreadable{*before, fmt::format("item={}, type='{}', access={}", i, type, access)});
                    break;
                }
                item.data.push_back(platform::PasteboardData{type, std::move(*data)});
            }
        }
    }

    // Counter read after the data reads; it is compared with the first read below.
    auto after = get_clipboard_change_count_macos();
    if (!after) {
        return fail(Failure(Failure::Infrastructure{"reading changeCount after snapshot data access", after.error().message()}));
    }
    // A moving counter explains any read failure, and invites a fresh attempt.
    if (*after != *before) return fail(Failure(Failure::ConcurrentChanged{"reading clipboard items", *before, *after}));
    // A read failure is reported only when the counter did not move during the reads.
    if (read_failure) return fail(std::move(*read_failure));
    VK_LOG_DEBUG("Clipboard captured: {} items at changeCount {}", items.size(), *before);

    // Prove the items can be written back before anything is changed.
    auto materialized = build_materialized_pasteboard_items(items);
    // The restore preflight above may itself touch the pasteboard, so the counter is checked once
    // more. The snapshot keeps this value, which equals the first read.
    auto validated = get_clipboard_change_count_macos();
    if (!validated) {
        return fail(Failure(Failure::Infrastructure{"reading changeCount after restore preflight", validated.error().message()}));
    }
    if (*validated != *before) {
        return fail(Failure(Failure::ConcurrentChanged{"validating the clipboard restore representation", *after, *validated}));
    }
    // Checked after the counter, so a concurrent change is reported ahead of a preflight failure.
    if (!materialized) return fail(Failure(Failure::Unmaterializable{*validated, materialized.error().message()}));
    return ClipboardSnapshotMac{std::move(items), *validated};
}

MacResult<std::vector<PasteboardItem>> build_materialized_pasteboard_items(std::span<const PasteboardItem> items) {
    platform::Pasteboard& pasteboard = platform::pasteboard();
    std::vector<PasteboardItem> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // An item without data would write back as nothing, so it is refused.
        if (items[i].data.empty()) return mac_fail(fmt::format("Clipboard snapshot item {} has no types", i));
        PasteboardItem& item = out.emplace_back();
        for (const platform::PasteboardData& d : items[i].data) {
            // The first type that cannot be set fails the whole list, so no partial restore
            // representation is returned.
            if (!pasteboard.set_data(item, d.type, d.bytes)) {
                return mac_fail(fmt::format("Failed to prepare clipboard item {} type '{}'", i, d.type));
            }
        }
    }
    return out;
}

std::vector<PasteboardItem> temporary_text_pasteboard_items_macos(std::string_view text) {
    // One item carrying the text as UTF-8 plus transient and concealed type markers with empty
    // data.
    return {PasteboardItem{{{std::string(platform::PASTEBOARD_TYPE_UTF8_TEXT), std::string(text)},
                            {std::string(platform::PASTEBOARD_TYPE_TRANSIENT), std::string()},
                            {std::string(platform::PASTEBOARD_TYPE_CONCEALED), std::string()}}}};
}

MacResult<void> verify_clipboard_ownership(std::string_view subject, std::int64_t expected, std::string_view stage) {
    const std::int64_t current = VK_TRY(read_change_count());
    // A negative counter on either side means ownership cannot be judged, which is reported apart
    // from a plain mismatch.
    if (current < 0 || expected < 0) return mac_fail(fmt::format("{} ownership could not be verified before {}", subject, stage));
    if (current != expected) {
        return mac_fail(fmt::format("{} changed before {} (expected {}, current {})", subject, stage, expected, current));
    }
    return {};
}

// ------------------------------------------------------------- transaction

ClipboardTransactionMac::ClipboardTransactionMac(ClipboardSnapshotMac snapshot, ClipboardLockGuard lock_guard)
    : m_snapshot(std::move(snapshot)),
      m_lock_guard(std::move(lock_guard)),
      m_expected_change_count(m_snapshot.change_count) {}

// m_live moves to the new object and is cleared on the old, so only one of the two ever restores
// or logs on release.
ClipboardTransactionMac::ClipboardTransactionMac(ClipboardTransactionMac&& other) noexcept
    : m_snapshot(std::move(other.m_snapshot)),
      m_lock_guard(std::move(other.m_lock_guard)),
      m_expected_change_count(other.m_expected_change_count),
      m_mutated(other.m_mutated),
      m_ownership_intact(other.m_ownership_intact),
      m_restore_enabled(other.m_restore_enabled),
      m_resolved(other.m_resolved),
      m_live(std::exchange(other.m_live, false)) {}

ClipboardTransactionMac::~ClipboardTransactionMac() { release(); }

void ClipboardTransactionMac::release() noexcept {
    // Release acts once; the destructor and any later call become no-ops.
    if (!m_live) return;
    m_live = false;
    try {
        // Restores only contents this transaction changed and has not yet settled. Errors are
        // logged and not returned, because release runs from the destructor.
        if (!m_resolved && m_mutated) {
            auto restored = restore_if_owned();
            if (!restored) {
                VK_LOG_ERROR("Clipboard drop guard restore failed: {}", restored.error().message());
            } else if (*restored == ClipboardRestoreOutcomeMac::Restored) {
                VK_LOG_DEBUG("Clipboard restored by transaction drop guard");
            } else {
                VK_LOG_WARN("Clipboard drop guard did not restore: {}", restore_outcome_name(*restored));
            }
        }
    } catch (...) {
        // A release never throws; the guard frees the lock whatever happened.
    }
}

MacResult<void> ClipboardTransactionMac::verify_ownership(std::string_view stage) const {
    return verify_clipboard_ownership("Clipboard", m_expected_change_count, stage);
}

MacResult<void> ClipboardTransactionMac::replace_contents(std::span<const PasteboardItem> items,
                                                          const MacInjectionTarget* target) {
    const std::string_view stage = TEMPORARY_TEXT_STAGE;
    // Items are prepared before anything changes, so a preparation failure leaves the pasteboard
    // untouched.
    const auto materialized = VK_TRY(build_materialized_pasteboard_items(items));
    VK_TRY(verify_ownership(stage));
    // With a target, the target application is brought to the front right before the clear; if
    // that fails, nothing has been changed yet.
    if (target != nullptr) {
        if (auto front = target->ensure_frontmost("setting backed temporary text immediately before clipboard mutation");
            !front) {
            return fail(mac_text_insertion_target_unavailable(front.error()));
        }
    }
    const std::int64_t previous = m_expected_change_count;
    const std::int64_t cleared = VK_TRY(clear_pasteboard());
    // Marked as mutated right after the clear, even if the checks below fail, so the drop guard
    // still tries to restore the snapshot.
    m_mutated = true;
    m_expected_change_count = cleared;
    // The clear must raise the counter by exactly one. For example, with 41 expected it must
    // return 42; any other value means another writer acted in between.
    if (cleared != plus_one_saturating(previous)) {
        return mac_fail(fmt::format("Clipboard changed concurrently during {} (expected clear count {}, got {})", stage,
                                    plus_one_saturating(previous), cleared));
    }
    // The code expects the write itself to leave the counter at the cleared value, which is
    // checked next.
    VK_TRY(write_pasteboard(materialized, stage));
    const std::int64_t current = VK_TRY(read_change_count());
    if (cleared < 0) return mac_fail(fmt::format("Clipboard changeCount invalid after {}", stage));
    // A moved counter after the write means another writer took over, so ownership is given up and
    // no restore will overwrite their data.
    if (current < 0 || current != cleared) {
        m_ownership_intact = false;
        return mac_fail(fmt::format("Clipboard changed concurrently during {} write (expected final count {}, got {})",
                                    stage, cleared, current));
    }
    m_expected_change_count = cleared;
    return {};
}

MacResult<void> ClipboardTransactionMac::set_text(std::string_view text) {
    return replace_contents(temporary_text_pasteboard_items_macos(text), nullptr);
}

MacResult<void> ClipboardTransactionMac::set_text_for_current_responder(std::string_view text,
                                                                        const MacInjectionTarget& target) {
    return replace_contents(temporary_text_pasteboard_items_macos(text), &target);
}

MacResult<ClipboardRestoreOutcomeMac> ClipboardTransactionMac::restore_if_owned() {
    // With restoring disabled, the transaction is settled as not modified.
    if (!m_restore_enabled) {
        m_resolved = true;
        return ClipboardRestoreOutcomeMac::NotModified;
    }
    // An already settled transaction reports not modified, so repeated calls never restore twice.
    if (m_resolved) return ClipboardRestoreOutcomeMac::NotModified;
    if (!m_mutated) {
        m_resolved = true;
        return ClipboardRestoreOutcomeMac::NotModified;
    }
    // When ownership was lost earlier, the original is not written back; the result says it could
    // not be verified.
    if (!m_ownership_intact) {
        m_resolved = true;
        return ClipboardRestoreOutcomeMac::SkippedUnverifiable;
    }
    std::optional<MacError> last;
    // At most two attempts. Retrying stops early when an attempt settled the transaction or gave
    // up ownership.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto outcome = restore_attempt();
        if (outcome) return outcome;
        VK_LOG_WARN("Clipboard restore attempt {}/2 failed: {}", attempt, outcome.error().message());
        last = std::move(outcome.error());
        if (m_resolved || !m_mutated || !m_ownership_intact) break;
    }
    if (last) return fail(std::move(*last));
    return mac_fail("Clipboard restore failed");
}

MacResult<ClipboardRestoreOutcomeMac> ClipboardTransactionMac::restore_attempt() {
    const std::int64_t current = VK_TRY(read_change_count());
    // Any counter other than the expected one means another writer acted after this transaction's
    // last change, so their contents are kept.
    if (current != m_expected_change_count) {
        m_resolved = true;
        VK_LOG_WARN("Clipboard restore skipped: expected changeCount {}, current {}", m_expected_change_count, current);
        return ClipboardRestoreOutcomeMac::SkippedChanged;
    }
    // Items are prepared before the final counter check, so the gap between that check and the
    // clear stays short.
    const auto materialized = VK_TRY(build_materialized_pasteboard_items(m_snapshot.items));
    const std::int64_t final_check = VK_TRY(read_change_count());
    if (final_check != m_expected_change_count) {
        m_resolved = true;
        VK_LOG_WARN("Clipboard restore skipped after final ownership check changed (expected {}, current {})",
                    m_expected_change_count, final_check);
        return ClipboardRestoreOutcomeMac::SkippedChanged;
    }
    // The expected counter takes the cleared value before it is checked, so a retry compares
    // against the counter this clear produced.
    const std::int64_t cleared = VK_TRY(clear_pasteboard());
    m_expected_change_count = cleared;
    // Same one-step rule as in replace_contents. The transaction stays unresolved here, so
    // restore_if_owned may retry.
    if (cleared != plus_one_saturating(final_check)) {
        return mac_fail(fmt::format("Clipboard changed concurrently during restore (expected clear count {}, got {})",
                                    plus_one_saturating(final_check), cleared));
    }
    VK_TRY(write_pasteboard(materialized, "restoring all clipboard items"));
    const std::int64_t after = VK_TRY(read_change_count());
    if (cleared < 0) return mac_fail("Clipboard changeCount invalid while restoring original data");
    m_resolved = true;
    // The write must leave the counter at the cleared value; otherwise another writer got in
    // during the restore.
    if (after == cleared) {
        VK_LOG_DEBUG("Clipboard restored: {} items (captured changeCount {})", m_snapshot.items.size(),
                     m_snapshot.change_count);
        return ClipboardRestoreOutcomeMac::Restored;
    }
    // The transaction is already settled, and ownership is marked lost so that nothing restores
    // over the newer contents.
    m_ownership_intact = false;
    VK_LOG_WARN("Clipboard changed concurrently during restore write (expected final count {}, got {}); preserving "
                "newer contents",
                cleared, after);
    return ClipboardRestoreOutcomeMac::SkippedChanged;
}

ClipboardRestoreOutcomeMac ClipboardTransactionMac::skip(ClipboardRestoreOutcomeMac outcome, std::string_view reason) {
    // Settles the transaction without restoring, so the drop guard will not try again.
    m_ownership_intact = false;
    m_resolved = true;
    VK_LOG_WARN("Clipboard restore skipped: {}", reason);
    return outcome;
}

// ------------------------------------------------------------- after a paste

ClipboardStabilityMac wait_clipboard_stability_macos(std::int64_t expected, std::uint64_t minimum_ms,
                                                     std::uint64_t maximum_ms, time::Clock& clock) {
    // The minimum wait is capped at the maximum. For example, minimum 50 and maximum 200 sleep 50
    // ms, then poll for up to 150 ms; minimum 300 and maximum 200 sleep 200 ms, then check only
    // once.
    const std::uint64_t first = std::min(minimum_ms, maximum_ms);
    clock.sleep_for(std::chrono::milliseconds(first));
    const time::Instant deadline = clock.now() + std::chrono::milliseconds(maximum_ms - first);
    auto unverifiable = [] {
        VK_LOG_WARN("📋 wait_paste_restore_window: clipboard ownership is unverifiable");
        return ClipboardStabilityMac::Unverifiable;
    };
    // A negative expected counter can never be matched, so it is reported as unverifiable without
    // polling.
    if (expected < 0) return unverifiable();
    for (;;) {
        auto current = read_change_count();
        // A failed or negative read ends the wait as unverifiable rather than guessing.
        if (!current || *current < 0) return unverifiable();
        if (*current != expected) {
            VK_LOG_DEBUG("📋 wait_paste_restore_window: clipboard changed after our write; preserve newer data");
            return ClipboardStabilityMac::Changed;
        }
        if (clock.now() >= deadline) {
            VK_LOG_DEBUG("📋 wait_paste_restore_window: clipboard remained stable");
            return ClipboardStabilityMac::Stable;
        }
        // Polls every 20 ms. A change is seen no later than one poll after it happens, and the
        // deadline can be passed by up to one poll.
        clock.sleep_for(STABILITY_POLL);
    }
}

MacResult<ClipboardRestoreOutcomeMac> finish_paste_clipboard_transaction(ClipboardTransactionMac transaction,
                                                                         ClipboardStabilityMac stability) {
    // The transaction is taken by value and destroyed on return. Its release then restores only if
    // the transaction is still mutated and unresolved, for example after a restore that failed
    // before settling.
    switch (stability) {
        case ClipboardStabilityMac::Stable: return transaction.restore_if_owned();
        case ClipboardStabilityMac::Changed:
            return transaction.skip(ClipboardRestoreOutcomeMac::SkippedChanged,
                                    "clipboard changed after paste; preserving newer external content");
        case ClipboardStabilityMac::Unverifiable:
            return transaction.skip(ClipboardRestoreOutcomeMac::SkippedUnverifiable,
                                    "clipboard ownership became unverifiable after paste");
    }
    // A stability value outside the three variants is handled like Stable.
    return transaction.restore_if_owned();
}

}  // namespace vk::text_injection::macos
