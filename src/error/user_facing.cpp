/*
 * Holds the one table behind every code: each row pairs a code with its snake-case text,
 * upper-camel debug name and fixed user message. Lookups by code index the table directly by
 * stored value, and the lookup by text scans it. A compile-time check keeps each row's index equal
 * to its code's stored value. The file also renders the diagnostic forms of UserFacingError and
 * ReportableError through debug_quote, and it publishes the list of texts that the JSON codec
 * quotes when it rejects an unknown one.
 */
#include "error/user_facing.hpp"

#include "error/json.hpp"

#include <array>

namespace vk::error {
namespace {

// One row of the table. All its texts are string literals, so the views the lookups return never
// dangle.
struct CodeEntry {
    UserFacingErrorCode code;
    std::string_view text;
    std::string_view debug_name;
    std::string_view message;
};

// Indexed by the stored value.
constexpr std::array<CodeEntry, USER_FACING_ERROR_CODE_COUNT> CODES{{
    {UserFacingErrorCode::mic_not_found, "mic_not_found", "MicNotFound",
     "未检测到可用麦克风。请连接或启用麦克风后重试。"},
    {UserFacingErrorCode::mic_permission_denied, "mic_permission_denied", "MicPermissionDenied",
     "没有麦克风权限。请在系统设置中允许 Vellumkey 使用麦克风。"},
    {UserFacingErrorCode::mic_unavailable, "mic_unavailable", "MicUnavailable",
     "麦克风暂时不可用。请检查设备连接和系统输入设置后重试。"},
    {UserFacingErrorCode::mic_config_unsupported, "mic_config_unsupported", "MicConfigUnsupported",
     "当前麦克风不受支持。请在系统声音设置中切换输入设备。"},
    {UserFacingErrorCode::keyboard_mic_unavailable, "keyboard_mic_unavailable", "KeyboardMicUnavailable",
     "键盘和电脑麦克风均不可用，请检查设备连接。"},
    {UserFacingErrorCode::auth_failed, "auth_failed", "AuthFailed", "登录操作未能完成。请检查输入后重试。"},
    {UserFacingErrorCode::network_unavailable, "network_unavailable", "NetworkUnavailable",
     "网络服务暂时不可用。请检查网络后重试。"},
    {UserFacingErrorCode::audio_unavailable, "audio_unavailable", "AudioUnavailable",
     "音频功能暂时不可用。请检查设备连接后重试。"},
    {UserFacingErrorCode::operation_failed, "operation_failed", "OperationFailed", "操作暂时未能完成。请稍后重试。"},
    {UserFacingErrorCode::service_unavailable, "service_unavailable", "ServiceUnavailable",
     "语音服务暂未连接。请检查网络，等待连接恢复后重试。"},
    {UserFacingErrorCode::service_timeout, "service_timeout", "ServiceTimeout", "连接语音服务超时。请检查网络后重试。"},
    {UserFacingErrorCode::clipboard_unavailable, "clipboard_unavailable", "ClipboardUnavailable",
     "系统剪贴板暂时不可用。本次未能读取或提交文字，请稍后重试。"},
    {UserFacingErrorCode::keyboard_state_not_neutral, "keyboard_state_not_neutral", "KeyboardStateNotNeutral",
     "键盘按键状态未恢复，文字未提交。请松开所有按键后重试；如仍失败，请重新连接键盘。"},
    {UserFacingErrorCode::edit_source_required, "edit_source_required", "EditSourceRequired",
     "无法安全判断当前选区。本次未处理，请重新点击输入位置后重试。"},
    {UserFacingErrorCode::edit_source_unavailable, "edit_source_unavailable", "EditSourceUnavailable",
     "未能读取选中的文字。本次未处理，请重新选择后重试。"},
    {UserFacingErrorCode::edit_source_timeout, "edit_source_timeout", "EditSourceTimeout",
     "读取选中文字超时。本次未处理，请重新选择后重试。"},
    {UserFacingErrorCode::edit_hold_source_unavailable, "edit_hold_source_unavailable", "EditHoldSourceUnavailable",
     "当前输入框需要使用点按模式进行语音编辑。"},
    {UserFacingErrorCode::assistant_unavailable, "assistant_unavailable", "AssistantUnavailable",
     "AI 助手暂时不可用，本次不会写入语音原文。请稍后重试。"},
    {UserFacingErrorCode::paste_history_empty, "paste_history_empty", "PasteHistoryEmpty",
     "当前没有可粘贴的识别结果。"},
    {UserFacingErrorCode::history_unavailable, "history_unavailable", "HistoryUnavailable",
     "暂时无法读取历史记录。请稍后重试。"},
    {UserFacingErrorCode::text_delivery_failed, "text_delivery_failed", "TextDeliveryFailed",
     "文字未能填入当前位置。请先点击要输入的位置，然后重试。"},
    {UserFacingErrorCode::text_target_unavailable, "text_target_unavailable", "TextTargetUnavailable",
     "无法确定文字写入位置。请先点击要输入的位置，然后重试。"},
    {UserFacingErrorCode::text_delivery_ambiguous, "text_delivery_ambiguous", "TextDeliveryAmbiguous",
     "系统无法确认文字是否已写入。请先检查目标位置，不要立即重试。"},
    {UserFacingErrorCode::text_delivery_committed, "text_delivery_committed", "TextDeliveryCommitted",
     "文字已提交，但后续操作未能完成。请先检查目标位置，不要重复提交。"},
    {UserFacingErrorCode::text_delivery_stale, "text_delivery_stale", "TextDeliveryStale",
     "这次文字交付已过期或已处理，不会重复写入。"},
    {UserFacingErrorCode::recognition_failed, "recognition_failed", "RecognitionFailed",
     "没有识别出有效内容。请重新说一遍。"},
    {UserFacingErrorCode::recognition_timeout, "recognition_timeout", "RecognitionTimeout", "识别等待超时。请重新录音。"},
    {UserFacingErrorCode::recording_timeout, "recording_timeout", "RecordingTimeout",
     "录音未能在允许时间内结束。请重新录音。"},
    {UserFacingErrorCode::recording_internal, "recording_internal", "RecordingInternal",
     "语音输入暂时无法使用。请重新尝试。"},
    {UserFacingErrorCode::hotkey_failed, "hotkey_failed", "HotkeyFailed",
     "快捷键暂时无法使用。请检查系统权限或按键冲突后重试。"},
    {UserFacingErrorCode::speaker_carrier_unavailable, "speaker_carrier_unavailable", "SpeakerCarrierUnavailable",
     "未检测到可用的 USB 或 Wi-Fi 音效通道。请连接 USB，或重新同步键盘网络设置后重试。"},
    {UserFacingErrorCode::speaker_wifi_busy, "speaker_wifi_busy", "SpeakerWifiBusy",
     "键盘在线，但 Wi-Fi 音效通道仍未就绪。请保持键盘唤醒后重试，或连接 USB 数据线同步。"},
    {UserFacingErrorCode::speaker_wifi_open_failed, "speaker_wifi_open_failed", "SpeakerWifiOpenFailed",
     "键盘音效服务已被发现，但数据通道未能建立。请检查局域网连接或重新同步键盘网络设置。"},
    {UserFacingErrorCode::speaker_wifi_recovery_failed, "speaker_wifi_recovery_failed", "SpeakerWifiRecoveryFailed",
     "Wi-Fi 音效数据通道未能在恢复期限内重新建立。请保持键盘唤醒后重试。"},
    {UserFacingErrorCode::speaker_firmware_unsupported, "speaker_firmware_unsupported", "SpeakerFirmwareUnsupported",
     "当前键盘固件不支持完整音效同步。请先升级键盘固件。"},
    {UserFacingErrorCode::speaker_transfer_failed, "speaker_transfer_failed", "SpeakerTransferFailed",
     "键盘音效数据通道已中断。请保持连接后重试；如果中断发生在完成阶段，请先重启键盘检查当前音效。"},
    {UserFacingErrorCode::speaker_commit_outcome_unknown, "speaker_commit_outcome_unknown",
     "SpeakerCommitOutcomeUnknown",
     "键盘可能已经切换到新音效，但 App 暂时无法确认。请先完整重启键盘检查音效，不要立即重复同步。"},
}};

// Evaluated at compile time: a row moved or skipped would make CODES[i] answer for the wrong code,
// so the build fails instead.
constexpr bool table_is_in_order() {
    for (std::size_t i = 0; i < CODES.size(); ++i) {
        if (static_cast<std::size_t>(CODES[i].code) != i) return false;
    }
    return true;
}
static_assert(table_is_in_order(), "the code table is indexed by the stored value");

// Converts a code into its row. Values of 37 or more fall back to the row for recording_internal,
// so the text, debug name and message lookups always return something.
const CodeEntry& entry(UserFacingErrorCode code) {
    const auto index = static_cast<std::size_t>(code);
    // An out-of-range value can only come from a cast; answer the generic code.
    return index < CODES.size() ? CODES[index] : CODES[static_cast<std::size_t>(UserFacingErrorCode::recording_internal)];
}

}  // namespace

std::string_view code_text(UserFacingErrorCode code) { return entry(code).text; }
std::string_view code_debug_name(UserFacingErrorCode code) { return entry(code).debug_name; }
std::string_view user_message(UserFacingErrorCode code) { return entry(code).message; }

// A linear scan over the rows. The match is exact and case-sensitive, so "MicNotFound" and the
// empty text both give none.
std::optional<UserFacingErrorCode> code_from_text(std::string_view text) {
    for (const CodeEntry& e : CODES) {
        if (e.text == text) return e.code;
    }
    return std::nullopt;
}

std::optional<UserFacingErrorCode> code_from_value(std::uint8_t value) {
    // 36 is the last value accepted; 37 and above give none, without any cast to the enum.
    if (value >= CODES.size()) return std::nullopt;
    return CODES[value].code;
}

// Wraps the text in double quotes and escapes the quote mark, backslash, newline, carriage return,
// tab and NUL. Every other byte is copied raw, including the UTF-8 of the Chinese messages. For
// example, say "hi" followed by a newline becomes "say \"hi\"\n", quotes included.
std::string debug_quote(std::string_view text) {
    std::string out;
    // Reserves room for the text and the two quotes. Each escape adds one more byte, and the
    // string grows past the reservation if it needs to.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: out.push_back(c); break;
        }
    }
    out.push_back('"');
    return out;
}

std::string UserFacingError::debug_text() const {
    // Gives, for example, UserFacingError { code: MicNotFound, message: "…" }, with the message
    // always the code's fixed text.
    return "UserFacingError { code: " + std::string(code_debug_name(m_code)) + ", message: " + debug_quote(message()) +
           " }";
}

std::string ReportableError::debug_text() const {
    // Nests the public part's rendering and quotes the detail, so an empty detail appears as a
    // pair of quote marks.
    return "ReportableError { public: " + m_public.debug_text() +
           ", technical_detail: " + debug_quote(m_technical_detail) + " }";
}

}  // namespace vk::error

namespace vk::error {

std::span<const std::string_view> code_texts() {
    // Copied from CODES in code order on the first call. The static array keeps the returned span
    // valid for the rest of the program.
    static const std::array<std::string_view, USER_FACING_ERROR_CODE_COUNT> TEXTS = [] {
        std::array<std::string_view, USER_FACING_ERROR_CODE_COUNT> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = CODES[i].text;
        return out;
    }();
    return TEXTS;
}

}  // namespace vk::error
