/*
 * Decides how a piece of text reaches the foreground application: simulated typing or a clipboard
 * paste, plus how long to wait before acting. The foreground app's name and bundle identifier are
 * trimmed and lower-cased, then matched as substrings against four word tables checked in a fixed
 * order to pick an app class. strategy_candidate picks a carrier from the input mode, the action
 * kind and the class. enforce_multiline_safe_strategy then turns typing into a paste when the text
 * has a line break. resolve_strategy runs these steps in that order and adds a class delay, an
 * action delay and a paste surcharge taken from the final strategy.
 */
#include "text_injection/injection_strategy.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "platform/app.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace vk::text_injection {

namespace {

// Entries are compared against lower-cased fields with a plain substring search, so each entry
// must itself be lower case; an entry with a capital letter could never match. Multi-word entries
// match only with their spaces exactly as written.
constexpr std::array<std::string_view, 25> TERMINAL_WORDS{
    "terminal",  "iterm",      "wezterm",        "warp",           "alacritty",
    "kitty",     "hyper",      "tabby",          "mintty",         "powershell",
    "pwsh",      "command prompt",               "cmd.exe",        "windowsterminal",
    "windows terminal",        "cascadia_hosting_window_class",    "consolewindowclass",
    "openconsole",             "conhost",        "virtualconsoleclass",
    "conemu",    "mobaxterm",  "putty",          "securecrt",      "xshell",
};

// Short entries such as "idea", "zed" or "nova" also match inside longer unrelated names, because
// nothing checks word boundaries.
constexpr std::array<std::string_view, 19> IDE_WORDS{
    "cursor",  "visual studio code", "vscode",  "code - insiders", "com.microsoft.vscode",
    "com.microsoft.vscodeinsiders",  "windsurf", "zed",            "xcode",
    "pycharm", "webstorm",           "goland",  "clion",           "rider",
    "idea",    "intellij",           "fleet",   "nova",            "sublime",
};

// std::string::find compares bytes, so a non-ASCII entry matches only when the field holds the
// same byte sequence.
constexpr std::array<std::string_view, 11> CHAT_WORDS{
    "wechat", "微信", "qq", "telegram", "discord", "slack", "teams", "feishu", "lark", "line", "whatsapp",
};

// Checked last, so a field that also holds a Terminal, Ide or Chat word is never classed as
// Browser.
constexpr std::array<std::string_view, 9> BROWSER_WORDS{
    "chrome", "firefox", "safari", "edge", "msedge", "arc", "brave", "opera", "vivaldi",
};

// A span lets word arrays of different lengths share one element type in CLASS_TESTS.
struct ClassTest {
    AppClass app_class;
    std::span<const std::string_view> words;
};

// Whole tests run in this order over every field, so a Terminal word in the
// bundle identifier beats an Ide word in the name.
constexpr std::array<ClassTest, 4> CLASS_TESTS{{
    {AppClass::Terminal, TERMINAL_WORDS},
    {AppClass::Ide, IDE_WORDS},
    {AppClass::Chat, CHAT_WORDS},
    {AppClass::Browser, BROWSER_WORDS},
}};

// The paste used by every non-ReplaceAll path: the standard shortcut, going ahead without a
// clipboard backup.
constexpr PasteStrategy overwrite_paste() {
    return PasteStrategy{PasteShortcut::Standard, ClipboardPreflightFallback::OverwriteAndPaste};
}

}  // namespace

// The trailing returns in these name functions only run for a value outside the enumerators, such
// as a cast integer.
std::string_view action_kind_name(InputActionKind kind) {
    switch (kind) {
        case InputActionKind::Insert: return "Insert";
        case InputActionKind::SimpleInsert: return "SimpleInsert";
        case InputActionKind::ReplaceAll: return "ReplaceAll";
        case InputActionKind::PasteLast: return "PasteLast";
    }
    return "Insert";
}

std::string_view app_class_name(AppClass app_class) {
    switch (app_class) {
        case AppClass::Ide: return "Ide";
        case AppClass::Terminal: return "Terminal";
        case AppClass::Browser: return "Browser";
        case AppClass::Chat: return "Chat";
        case AppClass::Generic: return "Generic";
    }
    return "Generic";
}

std::string_view paste_shortcut_name(PasteShortcut shortcut) {
    switch (shortcut) {
        case PasteShortcut::Standard: return "Standard";
        case PasteShortcut::CtrlShiftV: return "CtrlShiftV";
        case PasteShortcut::ShiftInsert: return "ShiftInsert";
    }
    return "Standard";
}

std::string_view clipboard_preflight_fallback_name(ClipboardPreflightFallback fallback) {
    // Any value other than Reject is named OverwriteAndPaste, including an out-of-range one.
    return fallback == ClipboardPreflightFallback::Reject ? "Reject" : "OverwriteAndPaste";
}

std::string_view clipboard_preflight_fallback_diagnostic(ClipboardPreflightFallback fallback) {
    return fallback == ClipboardPreflightFallback::Reject ? "strict" : "overwrite_and_paste";
}

std::string strategy_description(const ResolvedInjectionStrategy& strategy) {
    // The doubled braces are fmt escapes that print as literal braces.
    if (const auto* paste = std::get_if<PasteStrategy>(&strategy)) {
        return fmt::format("Paste {{ shortcut: {}, clipboard_preflight_fallback: {} }}",
                           paste_shortcut_name(paste->shortcut),
                           clipboard_preflight_fallback_name(paste->clipboard_preflight_fallback));
    }
    return "SimulatedTyping";
}

std::string normalize_field(std::string_view field) { return text::to_lower(text::trim(field)); }

// The name is pushed before the bundle identifier; a missing field, or one that is blank after
// trimming, is left out, so the result holds zero, one or two strings.
std::vector<std::string> normalized_identity_fields(const ForegroundAppInfo& info) {
    std::vector<std::string> fields;
    for (const std::optional<std::string>* field : {&info.name, &info.bundle_id}) {
        if (!field->has_value()) continue;
        std::string normalised = normalize_field(**field);
        if (!normalised.empty()) fields.push_back(std::move(normalised));
    }
    return fields;
}

std::optional<ForegroundAppInfo> detect_foreground_app_info() {
    platform::RunningApplicationHandle app = platform::workspace().frontmost_application();
    if (!app) return std::nullopt;
    return ForegroundAppInfo{app->localized_name(), app->bundle_identifier()};
}

// The outer loop runs over classes and the inner one over fields, so class priority beats field
// order. With name "cursor" and bundle id "dev.warp.warp-stable", the Terminal pass finds "warp"
// in the second field before the Ide pass is ever tried.
AppClass classify_foreground_app(const std::optional<ForegroundAppInfo>& info) {
    if (!info) return AppClass::Generic;
    const std::vector<std::string> fields = normalized_identity_fields(*info);
    for (const ClassTest& test : CLASS_TESTS) {
        const bool matched = std::any_of(fields.begin(), fields.end(), [&](const std::string& field) {
            return std::any_of(test.words.begin(), test.words.end(),
                               [&](std::string_view word) { return field.find(word) != std::string::npos; });
        });
        if (matched) return test.app_class;
    }
    return AppClass::Generic;
}

// Only typing is rewritten. A paste passes through unchanged, keeping its shortcut and fallback. A
// lone "\r" counts as a line break just like "\n".
ResolvedInjectionStrategy enforce_multiline_safe_strategy(std::string_view text, ResolvedInjectionStrategy strategy) {
    if (!std::holds_alternative<SimulatedTypingStrategy>(strategy)) return strategy;
    if (text.find_first_of("\n\r") == std::string_view::npos) return strategy;
    VK_LOG_INFO("↩️ 检测到多行文本，注入策略从 Unicode 直输切换为系统粘贴");
    return overwrite_paste();
}

// The first of three summed delay terms: Terminal 20, Browser 10, all other classes 0.
std::uint64_t app_class_delay_ms(AppClass app_class) {
    switch (app_class) {
        case AppClass::Terminal: return 20;
        case AppClass::Browser: return 10;
        case AppClass::Ide:
        case AppClass::Chat:
        case AppClass::Generic: return 0;
    }
    return 0;
}

std::uint64_t action_delay_ms(InputActionKind kind) {
    switch (kind) {
        case InputActionKind::Insert: return 0;
        case InputActionKind::SimpleInsert: return 10;
        case InputActionKind::ReplaceAll: return 20;
        case InputActionKind::PasteLast: return 10;
    }
    return 0;
}

// Uses the enum's numeric value. CtrlShiftV (1) gives 120 + 20 = 140 and ShiftInsert (2) gives
// 160.
std::uint64_t strategy_surcharge_ms(const ResolvedInjectionStrategy& strategy) {
    const auto* paste = std::get_if<PasteStrategy>(&strategy);
    if (paste == nullptr) return 0;
    return 120 + 20 * static_cast<std::uint64_t>(paste->shortcut);
}

// ReplaceAll is tested before the mode, so even SimulatedTyping mode yields a strict paste.
// Because that result is already a paste, the multi-line rule leaves it alone.
ResolvedInjectionStrategy strategy_candidate(InputMode mode, InputActionKind kind, AppClass app_class) {
    // A protected deletion replaces a verified selection; only a paste that
    // refuses an unsaveable clipboard may do that.
    if (kind == InputActionKind::ReplaceAll) {
        return PasteStrategy{PasteShortcut::Standard, ClipboardPreflightFallback::Reject};
    }
    switch (mode) {
        case InputMode::SimulatedTyping:
            return SimulatedTypingStrategy{};
        case InputMode::ClipboardPaste:
            return overwrite_paste();
        case InputMode::Auto:
            break;
    }
    // In Auto mode, typing is chosen only for Insert or SimpleInsert into a Terminal; PasteLast
    // and every other class get the overwriting paste.
    const bool typed_kind = kind == InputActionKind::Insert || kind == InputActionKind::SimpleInsert;
    if (typed_kind && app_class == AppClass::Terminal) return SimulatedTypingStrategy{};
    return overwrite_paste();
}

// The surcharge is computed from the strategy after the multi-line rule. Auto Insert of "a\nb"
// into a terminal becomes a paste, so the delay is 20 + 0 + 120 = 140, not 20.
StrategyDecision resolve_strategy(InputMode mode, InputActionKind kind, std::string_view text,
                                  const std::optional<ForegroundAppInfo>& info) {
    const AppClass app_class = classify_foreground_app(info);
    const ResolvedInjectionStrategy strategy =
        enforce_multiline_safe_strategy(text, strategy_candidate(mode, kind, app_class));
    const std::uint64_t delay_ms = app_class_delay_ms(app_class) + action_delay_ms(kind) + strategy_surcharge_ms(strategy);
    VK_LOG_INFO("🧭 注入策略: action={} input_mode={} app_class={} strategy={} delay_ms={}", action_kind_name(kind),
                input_mode_name(mode), app_class_name(app_class), strategy_description(strategy), delay_ms);
    return StrategyDecision{strategy, delay_ms};
}

}  // namespace vk::text_injection
