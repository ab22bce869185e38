/*
 * Table-driven tests for the strategy module: class detection with trimming and case folding, the
 * carrier chosen for each mode, action and line-break combination, the summed delay, and the exact
 * log lines. Each table row is run through the public function, and a label is streamed on failure
 * so the failing row can be identified. The log test captures info-level output and clears the
 * sink between the two calls, so each call's assertions see only that call's lines.
 */
#include "text_injection/injection_strategy.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::text_injection {
namespace {

// Builds an optional app from a name; the bundle id defaults to absent, so most rows give only a
// name.
std::optional<ForegroundAppInfo> app(std::optional<std::string> name, std::optional<std::string> bundle_id = {}) {
    return ForegroundAppInfo{std::move(name), std::move(bundle_id)};
}

// Expected results compared through the variant's operator==, which also compares the shortcut and
// the fallback.
const ResolvedInjectionStrategy TYPING = SimulatedTypingStrategy{};
const ResolvedInjectionStrategy OVERWRITE_PASTE =
    PasteStrategy{PasteShortcut::Standard, ClipboardPreflightFallback::OverwriteAndPaste};
const ResolvedInjectionStrategy STRICT_PASTE = PasteStrategy{PasteShortcut::Standard, ClipboardPreflightFallback::Reject};

TEST(ClassifyForegroundApp, OrderAndSubstrings) {
    struct Case {
        std::optional<ForegroundAppInfo> info;
        AppClass expected;
    };
    // The priority rows put words from two classes in different fields, showing that class order
    // decides rather than which field matched.
    const std::vector<Case> cases = {
        {app("Terminal"), AppClass::Terminal},
        {app(std::nullopt, "com.apple.Terminal"), AppClass::Terminal},
        {app("iTerm2", "com.googlecode.iterm2"), AppClass::Terminal},
        {app("  WezTerm\t"), AppClass::Terminal},
        {app("Visual Studio Code", "com.microsoft.VSCode"), AppClass::Ide},
        {app("Xcode"), AppClass::Ide},
        {app("Google Chrome", "com.google.Chrome"), AppClass::Browser},
        {app("微信"), AppClass::Chat},
        {app("Slack", "com.tinyspeck.slackmacgap"), AppClass::Chat},
        {app("Outline"), AppClass::Chat},                      // "line" anywhere
        {app("Archive Utility"), AppClass::Browser},           // "arc" anywhere
        {app("Cursor", "dev.warp.Warp-Stable"), AppClass::Terminal},  // Terminal beats Ide across fields
        {app("Zed Preview", "com.microsoft.edgemac"), AppClass::Ide},  // Ide beats Browser
        {app("Discord", "com.hnc.Discord.Safari"), AppClass::Chat},    // Chat beats Browser
        {app("TERMİNAL"), AppClass::Generic},                  // full lower-casing gives "i\u0307", no match
        {app("Finder", "com.apple.finder"), AppClass::Generic},
        {app("", "   "), AppClass::Generic},
        {app(std::nullopt, std::nullopt), AppClass::Generic},
        {std::nullopt, AppClass::Generic},
    };
    for (const auto& c : cases) {
        const std::string label = c.info ? c.info->name.value_or("<none>") + " / " + c.info->bundle_id.value_or("<none>")
                                         : std::string("<no app>");
        EXPECT_EQ(classify_foreground_app(c.info), c.expected) << label;
    }
}

TEST(NormalizedIdentityFields, TrimmedLowerCasedNonEmptyNameFirst) {
    // The trailing U+3000 ideographic space is trimmed, so trimming covers Unicode White_Space and
    // not just ASCII.
    EXPECT_EQ(normalized_identity_fields({" Google Chrome\u3000", "com.google.Chrome"}),
              (std::vector<std::string>{"google chrome", "com.google.chrome"}));
    // Sigma lower-cases to "σ" even at the end of the word, so case mapping ignores word context.
    // The tab-only name is dropped as blank.
    EXPECT_EQ(normalized_identity_fields({"\t", "ΟΔΟΣ"}), (std::vector<std::string>{"οδος"}));
    // A missing name and an empty bundle id both give an empty result.
    EXPECT_TRUE(normalized_identity_fields({std::nullopt, ""}).empty());
}

TEST(ResolveStrategy, CarrierPerModeKindClassAndLines) {
    struct Case {
        InputMode mode;
        InputActionKind kind;
        std::optional<ForegroundAppInfo> info;
        std::string text;
        ResolvedInjectionStrategy expected;
    };
    const auto terminal = app("Terminal");
    const auto browser = app("Safari");
    const auto none = std::optional<ForegroundAppInfo>{};
    using K = InputActionKind;
    using M = InputMode;
    // Rows are grouped by mode; the last group checks that ReplaceAll ignores both the mode and
    // line breaks, even for empty text.
    const std::vector<Case> cases = {
        // Auto: typed only for Insert and SimpleInsert into a terminal, and only one line.
        {M::Auto, K::Insert, terminal, "ls -la", TYPING},
        {M::Auto, K::SimpleInsert, terminal, "ls", TYPING},
        {M::Auto, K::Insert, terminal, "line one\nline two", OVERWRITE_PASTE},
        {M::Auto, K::SimpleInsert, terminal, "a\rb", OVERWRITE_PASTE},
        {M::Auto, K::PasteLast, terminal, "ls", OVERWRITE_PASTE},
        {M::Auto, K::Insert, browser, "hello", OVERWRITE_PASTE},
        {M::Auto, K::SimpleInsert, none, "hello", OVERWRITE_PASTE},
        // SimulatedTyping: typed unless the text has a line break.
        {M::SimulatedTyping, K::Insert, browser, "hello", TYPING},
        {M::SimulatedTyping, K::PasteLast, none, "hello", TYPING},
        {M::SimulatedTyping, K::PasteLast, none, "a\nb", OVERWRITE_PASTE},
        {M::SimulatedTyping, K::SimpleInsert, terminal, "x\r\n", OVERWRITE_PASTE},
        // ClipboardPaste: always a paste that may overwrite.
        {M::ClipboardPaste, K::Insert, terminal, "ls", OVERWRITE_PASTE},
        {M::ClipboardPaste, K::PasteLast, browser, "a\nb", OVERWRITE_PASTE},
        // ReplaceAll is a strict paste in every mode, line breaks or not.
        {M::Auto, K::ReplaceAll, terminal, "", STRICT_PASTE},
        {M::SimulatedTyping, K::ReplaceAll, terminal, "a\nb", STRICT_PASTE},
        {M::ClipboardPaste, K::ReplaceAll, none, "", STRICT_PASTE},
    };
    for (const auto& c : cases) {
        const StrategyDecision decision = resolve_strategy(c.mode, c.kind, c.text, c.info);
        EXPECT_EQ(decision.strategy, c.expected)
            << input_mode_name(c.mode) << " " << action_kind_name(c.kind) << " "
            << (c.info ? c.info->name.value_or("") : "<no app>") << " text.size=" << c.text.size();
    }
}

TEST(ResolveStrategy, DelayPerClassActionAndCarrier) {
    struct Case {
        InputMode mode;
        InputActionKind kind;
        std::optional<ForegroundAppInfo> info;
        std::string text;
        std::uint64_t expected_ms;
    };
    using K = InputActionKind;
    using M = InputMode;
    // Each expected value is written as class + action + surcharge so the three terms stay
    // visible. For example, Firefox Insert is 10 + 0 + 120.
    const std::vector<Case> cases = {
        {M::Auto, K::Insert, app("Firefox"), "x", 10 + 0 + 120},
        {M::Auto, K::ReplaceAll, app("iTerm"), "", 20 + 20 + 120},
        {M::Auto, K::PasteLast, std::nullopt, "x", 0 + 10 + 120},
        {M::Auto, K::SimpleInsert, app("WeChat"), "x", 0 + 10 + 120},
        {M::Auto, K::Insert, app("PyCharm"), "x", 0 + 0 + 120},
        {M::Auto, K::SimpleInsert, app("Ghostty", "com.mitchellh.ghostty"), "x", 0 + 10 + 120},  // Generic
        // Typing carries no paste surcharge.
        {M::Auto, K::Insert, app("Terminal"), "x", 20 + 0},
        {M::Auto, K::SimpleInsert, app("Terminal"), "x", 20 + 10},
        {M::SimulatedTyping, K::PasteLast, app("Brave Browser"), "x", 10 + 10},
        // The multi-line switch to a paste brings the surcharge with it.
        {M::Auto, K::Insert, app("Terminal"), "x\ny", 20 + 0 + 120},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_strategy(c.mode, c.kind, c.text, c.info).delay_ms, c.expected_ms)
            << input_mode_name(c.mode) << " " << action_kind_name(c.kind) << " "
            << (c.info ? c.info->name.value_or("") : "<no app>");
    }
    // Other shortcuts cost 20 ms more per ordinal.
    EXPECT_EQ(strategy_surcharge_ms(PasteStrategy{PasteShortcut::CtrlShiftV, ClipboardPreflightFallback::Reject}), 140u);
    // ShiftInsert has ordinal 2, so 120 + 2 × 20 = 160.
    EXPECT_EQ(strategy_surcharge_ms(PasteStrategy{PasteShortcut::ShiftInsert, ClipboardPreflightFallback::Reject}), 160u);
}

TEST(ResolveStrategy, LogsTheDecisionAndTheMultiLineSwitch) {
    // Captures info-level output so both the switch notice and the decision line are recorded.
    log::ScopedCapture capture(log::Level::info);
    (void)resolve_strategy(InputMode::Auto, InputActionKind::Insert, "a\nb", app("Terminal"));
    EXPECT_TRUE(capture.sink().contains("↩️ 检测到多行文本，注入策略从 Unicode 直输切换为系统粘贴"));
    EXPECT_TRUE(capture.sink().contains(
        "🧭 注入策略: action=Insert input_mode=Auto app_class=Terminal "
        "strategy=Paste { shortcut: Standard, clipboard_preflight_fallback: OverwriteAndPaste } delay_ms=140"));
    // Cleared so that the following assertion that the switch marker is absent cannot pick up the
    // first call's line.
    capture.sink().clear();
    (void)resolve_strategy(InputMode::SimulatedTyping, InputActionKind::SimpleInsert, "ok", std::nullopt);
    // Single-line text leaves typing unchanged, so no switch notice is logged. The delay is 0 for
    // Generic plus 10 for SimpleInsert.
    EXPECT_FALSE(capture.sink().contains("↩️"));
    EXPECT_TRUE(capture.sink().contains(
        "🧭 注入策略: action=SimpleInsert input_mode=SimulatedTyping app_class=Generic strategy=SimulatedTyping "
        "delay_ms=10"));
}

// Checks the diagnostic spellings, which differ from the names that log lines use.
TEST(ClipboardPreflightFallback, DiagnosticTexts) {
    EXPECT_EQ(clipboard_preflight_fallback_diagnostic(ClipboardPreflightFallback::Reject), "strict");
    EXPECT_EQ(clipboard_preflight_fallback_diagnostic(ClipboardPreflightFallback::OverwriteAndPaste),
              "overwrite_and_paste");
}

}  // namespace
}  // namespace vk::text_injection
