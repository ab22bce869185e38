#pragma once
// How a delivery reaches the foreground application: simulated Unicode typing
// or a clipboard paste, the paste's clipboard fallback and its settle delay.
// Everything here is pure but detect_foreground_app_info, which asks the
// workspace; the caller supplies the input mode it read and the foreground
// application's name and bundle identifier.

#include "text_injection/input_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::text_injection {

// What is being delivered.
enum class InputActionKind : std::uint8_t {
    Insert,       // the final text of a session
    SimpleInsert, // inject_text_simple and the keyboard's fixed text
    ReplaceAll,   // the protected deletion of an edit selection
    PasteLast,    // paste_last_transcription
};

enum class AppClass : std::uint8_t { Ide, Terminal, Browser, Chat, Generic };

// The ordinal is part of the paste surcharge.
enum class PasteShortcut : std::uint8_t { Standard = 0, CtrlShiftV = 1, ShiftInsert = 2 };

// What a paste does when the clipboard cannot be snapshotted first (and when
// restoring it afterwards fails).
enum class ClipboardPreflightFallback : std::uint8_t {
    Reject,            // refuse the paste; report a failed restore
    OverwriteAndPaste, // paste without a backup; tolerate a failed restore
};

// The verdict of the edit-source Copy probe.
enum class ClipboardCopyEffectState : std::uint8_t { SentinelOwned, ClipboardChanged, Unverifiable };

struct SimulatedTypingStrategy {
    [[nodiscard]] bool operator==(const SimulatedTypingStrategy&) const = default;
};

struct PasteStrategy {
    PasteShortcut shortcut = PasteShortcut::Standard;
    ClipboardPreflightFallback clipboard_preflight_fallback = ClipboardPreflightFallback::Reject;

    [[nodiscard]] bool operator==(const PasteStrategy&) const = default;
};

using ResolvedInjectionStrategy = std::variant<SimulatedTypingStrategy, PasteStrategy>;

struct StrategyDecision {
    ResolvedInjectionStrategy strategy;
    std::uint64_t delay_ms = 0;

    [[nodiscard]] bool operator==(const StrategyDecision&) const = default;
};

// The foreground application as the workspace reports it; either field may be
// missing.
struct ForegroundAppInfo {
    std::optional<std::string> name;
    std::optional<std::string> bundle_id;

    [[nodiscard]] bool operator==(const ForegroundAppInfo&) const = default;
};

// Names as log lines print them.
[[nodiscard]] std::string_view action_kind_name(InputActionKind kind);
[[nodiscard]] std::string_view app_class_name(AppClass app_class);
[[nodiscard]] std::string_view paste_shortcut_name(PasteShortcut shortcut);
[[nodiscard]] std::string_view clipboard_preflight_fallback_name(ClipboardPreflightFallback fallback);
// "strict" or "overwrite_and_paste", as diagnostic records write it.
[[nodiscard]] std::string_view clipboard_preflight_fallback_diagnostic(ClipboardPreflightFallback fallback);
// "SimulatedTyping" or "Paste { shortcut: Standard, clipboard_preflight_fallback: Reject }".
[[nodiscard]] std::string strategy_description(const ResolvedInjectionStrategy& strategy);

[[nodiscard]] inline bool is_paste(const ResolvedInjectionStrategy& strategy) {
    return std::holds_alternative<PasteStrategy>(strategy);
}

// Trimmed of White_Space and lower-cased; empty for a blank field.
[[nodiscard]] std::string normalize_field(std::string_view field);
// The non-empty normalised fields, name first, then bundle identifier.
[[nodiscard]] std::vector<std::string> normalized_identity_fields(const ForegroundAppInfo& info);

// The workspace's frontmost application (none when nothing is in front), its
// localized name and bundle identifier.
[[nodiscard]] std::optional<ForegroundAppInfo> detect_foreground_app_info();

// Terminal, then Ide, Chat and Browser: the first whose words occur (as plain
// substrings) in any identity field wins; Generic when none does or nothing is
// known.
[[nodiscard]] AppClass classify_foreground_app(const std::optional<ForegroundAppInfo>& info);

// Typing cannot carry line breaks, so text holding a line feed or a carriage
// return is pasted instead (overwriting an unsaveable clipboard).
[[nodiscard]] ResolvedInjectionStrategy enforce_multiline_safe_strategy(std::string_view text,
                                                                         ResolvedInjectionStrategy strategy);

[[nodiscard]] std::uint64_t app_class_delay_ms(AppClass app_class);
[[nodiscard]] std::uint64_t action_delay_ms(InputActionKind kind);
// 120 ms plus 20 ms per shortcut ordinal for a paste; nothing for typing.
[[nodiscard]] std::uint64_t strategy_surcharge_ms(const ResolvedInjectionStrategy& strategy);

// The strategy before the multi-line rule.
[[nodiscard]] ResolvedInjectionStrategy strategy_candidate(InputMode mode, InputActionKind kind, AppClass app_class);

// The whole decision for one delivery, given the input mode the caller read:
// classify, choose, apply the multi-line rule, add up the delay, and log it.
[[nodiscard]] StrategyDecision resolve_strategy(InputMode mode, InputActionKind kind, std::string_view text,
                                                const std::optional<ForegroundAppInfo>& info);

}  // namespace vk::text_injection
