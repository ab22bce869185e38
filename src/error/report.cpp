/*
 * Maps the free text of a recording failure onto a public code. report_recording_error first
 * returns any ReportableError carried in the chain. Otherwise it renders the whole chain, trims
 * and lower-cases a copy as the probe, and lets classify_recording_probe test the phrase rules in
 * order, falling back to recording_internal.
 */
#include "error/report.hpp"

#include "base/text/text.hpp"

#include <array>
#include <initializer_list>

namespace vk::error {
namespace {

struct PhraseRule {
    // When set, the probe must also contain this phrase for the rule to match.
    std::string_view also_required;
    // Substrings looked for in the probe. They must be lower-case, or text with no case, because
    // the probe is lower-cased and the search is case-sensitive.
    std::initializer_list<std::string_view> phrases;
    UserFacingErrorCode code;
};

// Tested in order; the first rule with a phrase in the probe decides. The
// order settles texts that name several causes (a time-out of the WebSocket
// handshake is a time-out; "keyboard microphone" beats the bare "microphone").
const std::array<PhraseRule, 11>& rules() {
    // Built once, on first use. The declared size must match the number of rules listed, both here
    // and in the return type.
    static const std::array<PhraseRule, 11> RULES{{
        {{},
         {"permission denied", "access denied", "not authorized", "unauthorized", "麦克风权限", "拒绝麦克风"},
         UserFacingErrorCode::mic_permission_denied},
        {{},
         {"no input device", "no microphone", "microphone not found", "input device not found", "未检测到可用麦克风"},
         UserFacingErrorCode::mic_not_found},
        {{}, {"keyboard microphone", "keyboard audio", "键盘麦克风"}, UserFacingErrorCode::keyboard_mic_unavailable},
        {{}, {"timed out", "timeout", "连接超时"}, UserFacingErrorCode::service_timeout},
        {{},
         {"websocket", "connection refused", "connection closed", "disconnected", "transport", "handshake",
          "服务未连接"},
         UserFacingErrorCode::service_unavailable},
        {"clipboard",
         {"losslessly snapshot", "snapshot preflight", "eagerly materialize", "recoverable idataobject"},
         UserFacingErrorCode::clipboard_unavailable},
        {{},
         {"clipboard", "paste", "injection", "text delivery", "文本注入", "文字未能填入"},
         UserFacingErrorCode::text_delivery_failed},
        {{},
         {"unsupported sample format", "stream config", "stream type is not supported", "invalid argument",
          "麦克风不受支持"},
         UserFacingErrorCode::mic_config_unsupported},
        {{},
         {"backend-specific", "device unavailable", "device is no longer available", "audio stream",
          "default input config", "microphone", "麦克风暂时不可用"},
         UserFacingErrorCode::mic_unavailable},
        {{},
         {"recognition", "transcription", "speech-to-text", "stt", "识别失败"},
         UserFacingErrorCode::recognition_failed},
        {{}, {"hotkey", "shortcut", "快捷键"}, UserFacingErrorCode::hotkey_failed},
    }};
    return RULES;
}

// A plain byte-wise substring search with no word boundaries, so "stt" also matches inside
// "lastthing".
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

UserFacingErrorCode classify_recording_probe(std::string_view probe) {
    for (const PhraseRule& rule : rules()) {
        // A rule with also_required is skipped entirely when that phrase is absent, and its own
        // phrases are then never tried.
        if (!rule.also_required.empty() && !contains(probe, rule.also_required)) continue;
        for (std::string_view phrase : rule.phrases) {
            if (contains(probe, phrase)) return rule.code;
        }
    }
    // Reached by an empty probe and by any text that no rule matches.
    return UserFacingErrorCode::recording_internal;
}

ReportableError report_recording_error(const ContextError& error) {
    // A carried reportable wins over every phrase rule.
    if (const ReportableError* known = error.find_reportable()) return *known;
    std::string rendered = error.chain_text();
    // Only the copy used as the probe is trimmed and lower-cased. The detail keeps the original
    // rendering, spaces included.
    const std::string probe = text::to_lower(text::trim(rendered));
    const UserFacingErrorCode code = classify_recording_probe(probe);
    return ReportableError(code, std::move(rendered));
}

}  // namespace vk::error
