/*
 * Turns hotkey text from the application's settings into the keyboard's hotkey syntax. Each
 * "+"-separated token is matched case-insensitively against alias tables, and the primary and
 * right-alternate modifiers resolve according to the platform. Modifiers are then deduplicated and
 * placed in rank order before the other keys, and any leading double-tap prefixes are rewritten.
 * normalize_ai_keyboard_for_current_host applies this to both push-to-talk hotkeys and stamps the
 * config with the current host platform.
 */
#include "config/ai_keyboard_hotkey.hpp"

#include "base/text/text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vk::config {

namespace {

// The index is the rank: Ctrl (0) sorts first, RightShift (12) last, with Meta at 7 and Shift at
// 10. Only tokens found here count as modifiers in a combination.
constexpr std::array<std::string_view, 13> MODIFIER_RANKS = {
    "Ctrl", "LeftControl", "RightControl", "Alt",   "AltGr",     "RightOption", "Fn",
    "Meta", "LeftMeta",    "RightMeta",    "Shift", "LeftShift", "RightShift",
};

// Placeholders for the two tokens that depend on the target platform.
constexpr std::string_view PRIMARY_MODIFIER = "\x01primary";
constexpr std::string_view RIGHT_ALTERNATE = "\x01right-alternate";

// Names are lower-case and compared after lowercasing the input, and the first match wins. Note
// that "ctrl" follows the platform while "control" always yields Ctrl.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> TOKEN_TABLE = {{
    {"commandorcontrol", PRIMARY_MODIFIER},
    {"cmdorctrl", PRIMARY_MODIFIER},
    {"ctrlorcmd", PRIMARY_MODIFIER},
    {"ctrl", PRIMARY_MODIFIER},
    {"cmd", PRIMARY_MODIFIER},
    {"command", PRIMARY_MODIFIER},
    {"control", "Ctrl"},
    {"leftcontrol", "LeftControl"},
    {"controlleft", "LeftControl"},
    {"leftctrl", "LeftControl"},
    {"rightcontrol", "RightControl"},
    {"controlright", "RightControl"},
    {"rightctrl", "RightControl"},
    {"option", "Alt"},
    {"alt", "Alt"},
    {"leftalt", "Alt"},
    {"altleft", "Alt"},
    {"leftoption", "Alt"},
    {"optionleft", "Alt"},
    {"altgr", RIGHT_ALTERNATE},
    {"rightalt", RIGHT_ALTERNATE},
    {"altright", RIGHT_ALTERNATE},
    {"rightoption", RIGHT_ALTERNATE},
    {"optionright", RIGHT_ALTERNATE},
    {"meta", "Meta"},
    {"gui", "Meta"},
    {"win", "Meta"},
    {"leftmeta", "LeftMeta"},
    {"metaleft", "LeftMeta"},
    {"leftgui", "LeftMeta"},
    {"rightmeta", "RightMeta"},
    {"metaright", "RightMeta"},
    {"rightgui", "RightMeta"},
    {"shift", "Shift"},
    {"leftshift", "LeftShift"},
    {"shiftleft", "LeftShift"},
    {"rightshift", "RightShift"},
    {"shiftright", "RightShift"},
    {"fn", "Fn"},
    {"function", "Fn"},
    {"enter", "Return"},
    {"esc", "Escape"},
    {"spacebar", "Space"},
}};

constexpr std::string_view DOUBLE_TAP_PREFIX = "doubletap";
constexpr std::string_view DOUBLE_TAP_OUTPUT = "DoubleTap:";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

using text::ascii_lower;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// "f" and the decimal digits of 1..12, leading zeros allowed ("f5", "f05", "f012").
bool is_function_key_1_to_12(std::string_view lower) {
    // "f" alone, "f0" and "f13" are rejected, while "f5" and "f012" pass.
    if (lower.size() < 2 || lower[0] != 'f') return false;
    unsigned value = 0;
    for (char c : lower.substr(1)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // The check runs after each digit, so "f99999999999" stops at its second digit.
        if (value > 12) return false;  // also keeps long digit strings from overflowing
    }
    return value >= 1;
}

// The combination part of a hotkey (no double-tap prefix), already trimmed.
std::string combination_to_ai_keyboard(std::string_view combination) {
    // Pieces that come out empty, such as the gaps in "Ctrl++A", are skipped. Repeated modifiers
    // are kept once, while other keys keep their input order and any repeats.
    std::vector<std::string> modifiers;
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = combination.find('+', start);
        const std::string_view piece =
            combination.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        // Tokens resolve for the host platform, not for the config's stored target_platform.
        std::string token = app_hotkey_token_to_ai_keyboard_token(piece, AI_KEYBOARD_CURRENT_HOST_PLATFORM);
        if (!token.empty()) {
            if (ai_keyboard_device_modifier_rank(token)) {
                if (std::find(modifiers.begin(), modifiers.end(), token) == modifiers.end())
                    modifiers.push_back(std::move(token));
            } else {
                keys.push_back(std::move(token));
            }
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Ranks are distinct and every stored modifier has one, so the dereference cannot fail and
    // stability does not matter. Example on a non-Windows host: "shift+cmd+a" gives Shift(10) and
    // Meta(7), then A, and is written out as "Meta+Shift+A".
    std::sort(modifiers.begin(), modifiers.end(), [](const std::string& a, const std::string& b) {
        return *ai_keyboard_device_modifier_rank(a) < *ai_keyboard_device_modifier_rank(b);
    });
    std::string out;
    for (const auto* list : {&modifiers, &keys}) {
        for (const std::string& t : *list) {
            if (!out.empty()) out += '+';
            out += t;
        }
    }
    return out;
}

}  // namespace

std::string app_hotkey_token_to_ai_keyboard_token(std::string_view token, std::string_view target_platform) {
    const std::string_view trimmed = text::trim(token);
    if (trimmed.empty()) return {};
    const std::string lower = ascii_lower(trimmed);
    // Only the exact string "windows" selects the Windows forms; any other value, "" included,
    // gets Meta and RightOption.
    const bool windows = target_platform == "windows";
    for (const auto& [name, keyboard] : TOKEN_TABLE) {
        if (lower != name) continue;
        if (keyboard == PRIMARY_MODIFIER) return windows ? "Ctrl" : "Meta";
        if (keyboard == RIGHT_ALTERNATE) return windows ? "AltGr" : "RightOption";
        return std::string(keyboard);
    }
    // A single ASCII character is uppercased ("a" becomes "A", "1" stays "1"), and a single
    // non-ASCII byte falls through unchanged.
    if (trimmed.size() == 1 && static_cast<unsigned char>(trimmed[0]) < 0x80)
        return std::string(1, ascii_upper(trimmed[0]));
    // Function keys are uppercased with their zeros kept, so "f05" becomes "F05". Any other token
    // is returned trimmed, in its original case.
    if (is_function_key_1_to_12(lower)) {
        std::string upper = lower;
        for (char& c : upper) c = ascii_upper(c);
        return upper;
    }
    return std::string(trimmed);
}

std::optional<std::uint8_t> ai_keyboard_device_modifier_rank(std::string_view token) {
    for (std::size_t i = 0; i < MODIFIER_RANKS.size(); ++i)
        if (MODIFIER_RANKS[i] == token) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

std::string app_hotkey_to_ai_keyboard_hotkey(std::string_view hotkey) {
    // Each "doubletap:" prefix wraps the rest; unwound in a loop rather than by
    // recursion, as the text comes from the pages and may be long.
    std::size_t double_taps = 0;
    std::string_view rest = text::trim(hotkey);
    while (true) {
        if (rest.empty()) return {};
        const std::size_t colon = rest.find(':');
        // Only text before the first colon that equals "doubletap" in any case counts as a prefix.
        // "DoubleTap: doubletap:ctrl+c" yields two prefixes, while "ctrl+:" stops at once because
        // "ctrl+" is not the prefix.
        if (colon == std::string_view::npos || !equals_ignoring_ascii_case(rest.substr(0, colon), DOUBLE_TAP_PREFIX))
            break;
        ++double_taps;
        // A suffix of a trimmed text only needs its start trimmed (and a full
        // trim per prefix would make long chains quadratic).
        rest = text::trim_start(rest.substr(colon + 1));
    }
    std::string combination = combination_to_ai_keyboard(rest);
    // Prefixes with nothing after them, as in "doubletap:" or "doubletap:+", give "" rather than a
    // bare "DoubleTap:".
    if (combination.empty()) return {};
    std::string out;
    out.reserve(double_taps * DOUBLE_TAP_OUTPUT.size() + combination.size());
    for (std::size_t i = 0; i < double_taps; ++i) out += DOUBLE_TAP_OUTPUT;
    out += combination;
    return out;
}

bool normalize_ai_keyboard_for_current_host(AppConfig& config) {
    auto translated = [](const std::string& app_hotkey, std::string fallback) {
        // A blank or whitespace-only app hotkey is replaced by the app default before translation.
        return app_hotkey_to_ai_keyboard_hotkey(text::trim(app_hotkey).empty() ? fallback : app_hotkey);
    };
    std::string voice = translated(config.unified_hotkey, default_unified_hotkey());
    std::string edit = translated(config.edit_hotkey, default_edit_hotkey());
    // The source is platform_default only when the translation equals the keyboard default. For
    // example, "rightgui" becomes "RightMeta" and is marked platform_default, while "ctrl+a" is
    // marked custom.
    std::string voice_source(voice == default_ai_keyboard_ptt_hotkey() ? HOTKEY_SOURCE_PLATFORM_DEFAULT
                                                                       : HOTKEY_SOURCE_CUSTOM);
    std::string edit_source(edit == default_ai_keyboard_edit_ptt_hotkey() ? HOTKEY_SOURCE_PLATFORM_DEFAULT
                                                                          : HOTKEY_SOURCE_CUSTOM);

    AiKeyboardConfig& keyboard = config.ai_keyboard;
    // The comparison is made before the assignments below overwrite the fields, so the return
    // value reports whether any of the five fields actually changed.
    const bool changed = keyboard.target_platform != AI_KEYBOARD_CURRENT_HOST_PLATFORM ||
                         keyboard.ptt_hotkey_source != voice_source || keyboard.edit_ptt_hotkey_source != edit_source ||
                         keyboard.ptt_hotkey != voice || keyboard.edit_ptt_hotkey != edit;
    keyboard.target_platform = std::string(AI_KEYBOARD_CURRENT_HOST_PLATFORM);
    keyboard.ptt_hotkey_source = std::move(voice_source);
    keyboard.edit_ptt_hotkey_source = std::move(edit_source);
    keyboard.ptt_hotkey = std::move(voice);
    keyboard.edit_ptt_hotkey = std::move(edit);
    return changed;
}

}  // namespace vk::config
