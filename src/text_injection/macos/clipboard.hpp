#pragma once
// Borrowing the general pasteboard for a moment without losing what the user
// had there: a byte-exact snapshot of every item and type, one process-wide
// lock over every borrowing, temporary contents marked so that clipboard
// history tools skip them, ownership followed through the change counter, and
// a restore only while the pasteboard still holds exactly what this process
// wrote. Whatever someone else wrote in between stays. Everything here blocks
// the calling thread (the stability wait up to its maximum).
//
//   auto guard = VK_TRY(lock_clipboard_transaction());
//   auto snapshot = capture_clipboard_snapshot_macos();   // under the lock
//   ClipboardTransactionMac tx(std::move(*snapshot), std::move(guard));
//   VK_TRY(tx.set_text("…"));
//   … paste …
//   auto outcome = finish_paste_clipboard_transaction(std::move(tx), wait_clipboard_stability_macos(…));

#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "platform/pasteboard.hpp"
#include "text_injection/macos/errors.hpp"
#include "text_injection/macos/target.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vk::text_injection::macos {

// The previous contents: every item with its types in the order the item
// reports them, and the counter at which they were read and proved writable.
struct ClipboardSnapshotMac {
    std::vector<platform::PasteboardItem> items;
    std::int64_t change_count = 0;
};

enum class ClipboardStabilityMac : std::uint8_t { Stable, Changed, Unverifiable };

enum class ClipboardRestoreOutcomeMac : std::uint8_t {
    Restored,             // the previous items are back
    NotModified,          // nothing to put back
    SkippedChanged,       // someone else wrote; their contents stay
    SkippedUnverifiable,  // ownership was lost or never established; nothing written
};

[[nodiscard]] std::string_view stability_name(ClipboardStabilityMac stability);
[[nodiscard]] std::string_view restore_outcome_name(ClipboardRestoreOutcomeMac outcome);

// Serialises every temporary use of the pasteboard in this process; held for a
// whole transaction, its stability wait included.
extern sync::Mutex<> CLIPBOARD_TRANSACTION_LOCK;
using ClipboardLockGuard = sync::Mutex<>::Guard;
// Fails with "Clipboard transaction lock is poisoned" after a holder failed.
[[nodiscard]] MacResult<ClipboardLockGuard> lock_clipboard_transaction();

// A negative counter is an error.
[[nodiscard]] MacResult<std::int64_t> get_clipboard_change_count_macos();
// Takes no lock: callers hold CLIPBOARD_TRANSACTION_LOCK or confirm the
// counter once they hold it. An empty pasteboard is a snapshot of no items.
[[nodiscard]] Result<ClipboardSnapshotMac, MacClipboardSnapshotFailure> capture_clipboard_snapshot_macos();
// Fresh items with the same types and bytes, built the way a write needs them.
[[nodiscard]] MacResult<std::vector<platform::PasteboardItem>> build_materialized_pasteboard_items(
    std::span<const platform::PasteboardItem> items);
// One item: the text as UTF-8 plain text, then the transient and concealed markers.
[[nodiscard]] std::vector<platform::PasteboardItem> temporary_text_pasteboard_items_macos(std::string_view text);

// The counter must prove that the pasteboard still holds what the caller last
// wrote (or saw): `subject` is "Clipboard" or "Unbacked clipboard", `stage`
// completes "… before <stage>".
[[nodiscard]] MacResult<void> verify_clipboard_ownership(std::string_view subject, std::int64_t expected,
                                                         std::string_view stage);

// One borrowing of the pasteboard with a backup. Move-only; destroying it is
// the release: while it has cleared the pasteboard and no restore decision was
// taken, it restores the snapshot if still owned, then frees the lock.
class ClipboardTransactionMac {
public:
    // `snapshot` must have been taken or confirmed while `lock_guard` was held.
    ClipboardTransactionMac(ClipboardSnapshotMac snapshot, ClipboardLockGuard lock_guard);
    ClipboardTransactionMac(ClipboardTransactionMac&& other) noexcept;
    ClipboardTransactionMac& operator=(ClipboardTransactionMac&&) = delete;
    ClipboardTransactionMac(const ClipboardTransactionMac&) = delete;
    ClipboardTransactionMac& operator=(const ClipboardTransactionMac&) = delete;
    ~ClipboardTransactionMac();

    // Writes `items` as the new contents; with a target, its front status is
    // verified immediately before the clear (a failure there is
    // text_insertion_target_unavailable, the pasteboard untouched).
    [[nodiscard]] MacResult<void> replace_contents(std::span<const platform::PasteboardItem> items,
                                                   const MacInjectionTarget* target);
    [[nodiscard]] MacResult<void> set_text(std::string_view text);
    [[nodiscard]] MacResult<void> set_text_for_current_responder(std::string_view text, const MacInjectionTarget& target);
    [[nodiscard]] MacResult<ClipboardRestoreOutcomeMac> restore_if_owned();
    // Ownership against the counter this transaction expects.
    [[nodiscard]] MacResult<void> verify_ownership(std::string_view stage) const;
    // Every later restore does nothing.
    void disable_restore() { m_restore_enabled = false; }
    // A change this transaction answers for though another party wrote it
    // (a Copy it asked an application for): the counter it expects from now on.
    void adopt_change(std::int64_t change_count) {
        m_expected_change_count = change_count;
        m_mutated = true;
    }
    // What is on the pasteboard can no longer be attributed to this transaction.
    void lose_ownership() { m_ownership_intact = false; }

    [[nodiscard]] const ClipboardSnapshotMac& snapshot() const { return m_snapshot; }
    [[nodiscard]] std::int64_t expected_change_count() const { return m_expected_change_count; }
    [[nodiscard]] bool mutated() const { return m_mutated; }
    [[nodiscard]] bool ownership_intact() const { return m_ownership_intact; }
    [[nodiscard]] bool resolved() const { return m_resolved; }

private:
    friend MacResult<ClipboardRestoreOutcomeMac> finish_paste_clipboard_transaction(ClipboardTransactionMac,
                                                                                     ClipboardStabilityMac);
    [[nodiscard]] MacResult<ClipboardRestoreOutcomeMac> restore_attempt();
    // Gives up ownership after a paste: nothing will be restored.
    ClipboardRestoreOutcomeMac skip(ClipboardRestoreOutcomeMac outcome, std::string_view reason);
    void release() noexcept;

    ClipboardSnapshotMac m_snapshot;
    ClipboardLockGuard m_lock_guard;
    std::int64_t m_expected_change_count;
    bool m_mutated = false;
    bool m_ownership_intact = true;
    bool m_restore_enabled = true;
    bool m_resolved = false;
    bool m_live = true;  // false once moved from
};

// The paste restore window: sleeps the smaller of the two waits, then polls
// the counter every 20 ms until the maximum. A change ends it early.
[[nodiscard]] ClipboardStabilityMac wait_clipboard_stability_macos(std::int64_t expected, std::uint64_t minimum_ms,
                                                                   std::uint64_t maximum_ms,
                                                                   time::Clock& clock = time::system_clock());

// Stable restores when still owned; a change or lost proof keeps whatever is
// on the pasteboard. Consumes (and so releases) the transaction.
[[nodiscard]] MacResult<ClipboardRestoreOutcomeMac> finish_paste_clipboard_transaction(
    ClipboardTransactionMac transaction, ClipboardStabilityMac stability);

}  // namespace vk::text_injection::macos
