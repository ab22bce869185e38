#pragma once
// One guarded Copy of the edit source: the probe holds the process's clipboard
// transaction (restoring disabled: the user's contents are not put back from a
// snapshot), writes a unique sentinel, sends Cmd+C, and accepts the copied
// text only when the pasteboard moved by exactly one step, from the sentinel,
// and then stayed still. Whatever it cannot attribute it leaves alone. A probe
// released before it finished replaces its own sentinel (while that is still
// provably on the pasteboard) by the earlier plain text, or by an empty text.

#include "text_injection/injection_strategy.hpp"
#include "text_injection/macos/clipboard.hpp"
#include "text_injection/macos/errors.hpp"
#include "text_injection/macos/keys.hpp"
#include "text_injection/macos/target.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::selection {

using text_injection::ClipboardCopyEffectState;
using text_injection::macos::ClipboardTransactionMac;
using text_injection::macos::MacCommandFocusRequirement;
using text_injection::macos::MacInjectionTarget;
using text_injection::macos::MacResult;

[[nodiscard]] std::string_view copy_effect_name(ClipboardCopyEffectState effect);

// The target of the Cmd+C with the counter the sentinel left.
struct ClipboardCopyTargetMac {
    MacInjectionTarget target;
    std::int64_t expected_change_count = 0;
    MacCommandFocusRequirement focus_requirement = MacCommandFocusRequirement::CurrentResponderRead;

    // ExactEditable for an exactly known control, else an application-level read.
    [[nodiscard]] static ClipboardCopyTargetMac for_target(MacInjectionTarget target, std::int64_t expected);
    // The re-verification its requirement asks for.
    [[nodiscard]] MacResult<void> verify(std::string_view stage) const;
};

enum class CopyDispatch : std::uint8_t { NotSent, PossiblySent, Sent };
enum class CopyObservation : std::uint8_t { Copied, NoCopy, Rejected };

// What the probe waits with and where its diagnostic lines go.
struct ProbeContext {
    time::Clock* clock = nullptr;
    std::function<void(std::string_view)> diagnostic;
};

class EditSourceCopyProbeMac {
public:
    // `transaction` holds the lock and was made from an empty snapshot at the
    // prepared counter; restoring is disabled here. `cleanup_text` is the
    // earlier plain text, kept only while provably current.
    EditSourceCopyProbeMac(ClipboardTransactionMac transaction, std::optional<std::string> cleanup_text,
                           ProbeContext context);
    EditSourceCopyProbeMac(EditSourceCopyProbeMac&& other) noexcept;
    EditSourceCopyProbeMac& operator=(EditSourceCopyProbeMac&&) = delete;
    // An unfinished probe cleans up its sentinel (best effort), then frees the lock.
    ~EditSourceCopyProbeMac();

    // The transaction's writes (the sentinel, with its frontmost check).
    [[nodiscard]] ClipboardTransactionMac& transaction() { return *m_transaction; }

    // Posts Cmd+C; an ambiguous dispatch watches the counter for 350 ms to
    // tell what it did. Answers the copy target back.
    [[nodiscard]] MacResult<ClipboardCopyTargetMac> send_prepared_copy(ClipboardCopyTargetMac copy_target);
    // Attributes the pasteboard's movement to the Copy (350 ms to start,
    // then 30 ms of stillness within an 80 ms window).
    [[nodiscard]] CopyObservation observe_copy_from_target(ClipboardCopyTargetMac copy_target);
    // The pasteboard still holds what the Copy put there.
    [[nodiscard]] MacResult<void> ensure_current() const;

    // The copied text stays on the pasteboard.
    void finish_copied(std::string_view outcome_label);
    // Puts the earlier plain text (or an empty text) in place of the
    // sentinel, unless the Copy may have changed the pasteboard.
    void finish_without_copy(const MacInjectionTarget& target, std::string_view context_label);

    [[nodiscard]] CopyDispatch copy_dispatch() const { return m_copy_dispatch; }
    [[nodiscard]] ClipboardCopyEffectState effect() const { return m_effect; }
    [[nodiscard]] bool finished() const { return !m_transaction.has_value(); }

private:
    // The Copy may have changed the pasteboard in a way no cleanup may overwrite.
    [[nodiscard]] bool copy_may_have_written() const;
    CopyObservation reject(std::optional<std::int64_t> counter, std::int64_t owned, std::string_view warning);
    CopyObservation settle(const ClipboardCopyTargetMac& copy_target, std::int64_t copied);
    void close_transaction();
    void diagnostic(std::string_view line) const;

    std::optional<ClipboardTransactionMac> m_transaction;
    std::optional<std::string> m_cleanup_text;
    CopyDispatch m_copy_dispatch = CopyDispatch::NotSent;
    ClipboardCopyEffectState m_effect = ClipboardCopyEffectState::SentinelOwned;
    ProbeContext m_context;
};

}  // namespace vk::selection
