#pragma once
// Delivery through the general pasteboard and Cmd+V, with the user's clipboard
// given back afterwards. The target and the pasteboard's ownership are
// re-verified before every step that has an effect, and the outcome says how
// far it got: text_insertion_target_unavailable (nothing written or posted), a
// plain error (a safe failure: nothing reached the target and a backed
// clipboard was restored while still owned), paste_dispatch_ambiguous (Cmd+V
// was posted but the result cannot be trusted; never retried), or success.
// The whole paste runs under CLIPBOARD_TRANSACTION_LOCK and blocks for the
// stability window (at least 50 ms, normally up to 500 ms).

#include "base/time/clock.hpp"
#include "text_injection/injection_strategy.hpp"
#include "text_injection/macos/clipboard.hpp"
#include "text_injection/macos/errors.hpp"
#include "text_injection/macos/target.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

namespace vk::text_injection::macos {

// The pasteboard state of a paste whose clipboard could not be copied exactly
// and may be overwritten: the text replaces the clipboard and stays there.
// Move-only; releasing it only frees the lock.
class UnbackedClipboardTransactionMac {
public:
    UnbackedClipboardTransactionMac(ClipboardLockGuard lock_guard, std::int64_t expected_change_count)
        : m_lock_guard(std::move(lock_guard)), m_expected_change_count(expected_change_count) {}
    UnbackedClipboardTransactionMac(UnbackedClipboardTransactionMac&&) noexcept = default;
    UnbackedClipboardTransactionMac& operator=(UnbackedClipboardTransactionMac&&) = delete;

    [[nodiscard]] std::int64_t expected_change_count() const { return m_expected_change_count; }
    void set_expected_change_count(std::int64_t value) { m_expected_change_count = value; }

private:
    ClipboardLockGuard m_lock_guard;
    std::int64_t m_expected_change_count;
};

using PreparedClipboardPasteMac = std::variant<ClipboardTransactionMac, UnbackedClipboardTransactionMac>;

// The stability window a settle delay gives: at least 50 ms, up to the larger
// of the delay and 500 ms.
struct PasteWindow {
    std::uint64_t minimum_ms = 0;
    std::uint64_t maximum_ms = 0;
};
[[nodiscard]] PasteWindow paste_window(std::uint64_t settle_delay_ms);

// What a paste waits with and where its diagnostic line goes.
struct PasteContext {
    time::Clock* clock = nullptr;
    std::function<void(std::string_view)> diagnostic;
};
// The system clock and the process's diagnostic log.
[[nodiscard]] PasteContext process_paste_context(time::Clock& clock = time::system_clock());

// Paste into whatever control of the target application has the focus.
// OverwriteAndPaste lets an unsnapshottable clipboard be replaced without a
// backup and tolerates a failed restore after a stable paste.
[[nodiscard]] MacResult<void> inject_via_paste_mode_to_target_macos(std::string_view text,
                                                                     std::uint64_t settle_delay_ms,
                                                                     MacInjectionTarget target,
                                                                     ClipboardPreflightFallback fallback,
                                                                     const PasteContext& context);

// Replaces the selection of an exactly known control, only while it is still
// byte for byte the locally captured source token.
[[nodiscard]] MacResult<void> replace_verified_selection_via_paste_mode_to_target_macos(
    std::string_view text, std::string_view source_token, std::uint64_t settle_delay_ms, MacInjectionTarget target,
    const PasteContext& context);

// The closing steps; each consumes the pasteboard state it is given.
[[nodiscard]] MacResult<void> finish_prepared_paste_transaction_macos(PreparedClipboardPasteMac prepared,
                                                                      ClipboardStabilityMac stability,
                                                                      ClipboardPreflightFallback fallback,
                                                                      const PasteContext& context);
enum class RestorePolicy : std::uint8_t { Required, BestEffort };
[[nodiscard]] MacResult<void> finish_dispatched_paste_transaction(ClipboardTransactionMac transaction,
                                                                  ClipboardStabilityMac stability,
                                                                  std::string_view stage, RestorePolicy policy,
                                                                  const PasteContext& context);
// After Cmd+V failed: the error to report, once the pasteboard state is closed.
[[nodiscard]] MacError paste_error_after_prepared_transaction_macos(PreparedClipboardPasteMac prepared,
                                                                    std::uint64_t settle_delay_ms,
                                                                    const MacError& shortcut_error,
                                                                    const PasteContext& context);
[[nodiscard]] MacError paste_error_after_safe_cleanup(ClipboardTransactionMac transaction, std::uint64_t settle_delay_ms,
                                                      const MacError& shortcut_error, const PasteContext& context);

}  // namespace vk::text_injection::macos
