/*
 * Checks the public contract of the error layer. It covers the table of user-facing codes, with
 * their stored values, snake-case texts, debug names and fixed messages, and the JSON form of a
 * code. It shows how ReportableError and AppError keep the public message apart from the technical
 * text, and how ContextError chains render and expose a carried ReportableError. It also checks
 * how report_recording_error turns free text into a code. Most tests walk a table of cases in
 * order, so SCOPED_TRACE or the streamed index names the row that fails.
 */
#include "error/app_error.hpp"
#include "error/context_error.hpp"
#include "error/json.hpp"
#include "error/report.hpp"
#include "error/user_facing.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace vk::error {
namespace {

// Builds the expected debug name from a snake-case text. Each underscore is dropped, and the
// letter after it, like the first letter, is upper-cased, so "mic_not_found" becomes
// "MicNotFound". Repeated underscores collapse, and characters with no upper case are copied
// unchanged.
std::string camel_of(std::string_view snake) {
    std::string out;
    bool upper = true;
    for (char c : snake) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F, such as the
        // start of a UTF-8 sequence.
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

// The list below is the contract: position i is the stored value of the code, so reordering or
// inserting a code anywhere but the end breaks this test.
TEST(UserFacingErrorCode, ThirtySevenCodesInStoredOrderWithDistinctFixedMessages) {
    const std::vector<std::string_view> expected_order = {
        "mic_not_found", "mic_permission_denied", "mic_unavailable", "mic_config_unsupported",
        "keyboard_mic_unavailable", "auth_failed", "network_unavailable", "audio_unavailable", "operation_failed",
        "service_unavailable", "service_timeout", "clipboard_unavailable", "keyboard_state_not_neutral",
        "edit_source_required", "edit_source_unavailable", "edit_source_timeout", "edit_hold_source_unavailable",
        "assistant_unavailable", "paste_history_empty", "history_unavailable", "text_delivery_failed",
        "text_target_unavailable", "text_delivery_ambiguous", "text_delivery_committed", "text_delivery_stale",
        "recognition_failed", "recognition_timeout", "recording_timeout", "recording_internal", "hotkey_failed",
        "speaker_carrier_unavailable", "speaker_wifi_busy", "speaker_wifi_open_failed",
        "speaker_wifi_recovery_failed", "speaker_firmware_unsupported", "speaker_transfer_failed",
        "speaker_commit_outcome_unknown"};
    // Tying the list to the enum's count means a code added without extending this list fails
    // here, before any per-code check runs.
    ASSERT_EQ(expected_order.size(), USER_FACING_ERROR_CODE_COUNT);
    std::set<std::string_view> messages;
    for (std::size_t i = 0; i < expected_order.size(); ++i) {
        // Walks every stored value from 0 to 36 and checks that the value, text, parsed text and
        // debug name all land on the same table row.
        auto code = code_from_value(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(code) << i;
        EXPECT_EQ(static_cast<std::size_t>(*code), i);
        EXPECT_EQ(code_text(*code), expected_order[i]);
        EXPECT_EQ(code_from_text(expected_order[i]), code);
        EXPECT_EQ(code_debug_name(*code), camel_of(expected_order[i]));
        EXPECT_FALSE(user_message(*code).empty());
        messages.insert(user_message(*code));
    }
    // The set reaching the full count proves that no two codes share a message.
    EXPECT_EQ(messages.size(), USER_FACING_ERROR_CODE_COUNT);
    // 37 is the first value past the end. The camel-case name and the empty text are both
    // rejected, because only the exact snake-case text parses.
    EXPECT_FALSE(code_from_value(37));
    EXPECT_FALSE(code_from_text("MicNotFound"));
    EXPECT_FALSE(code_from_text(""));

    EXPECT_EQ(user_message(UserFacingErrorCode::mic_not_found), "未检测到可用麦克风。请连接或启用麦克风后重试。");
    EXPECT_EQ(user_message(UserFacingErrorCode::operation_failed), "操作暂时未能完成。请稍后重试。");
    EXPECT_EQ(user_message(UserFacingErrorCode::recording_internal), "语音输入暂时无法使用。请重新尝试。");
    EXPECT_EQ(user_message(UserFacingErrorCode::speaker_wifi_busy),
              "键盘在线，但 Wi-Fi 音效通道仍未就绪。请保持键盘唤醒后重试，或连接 USB 数据线同步。");
    EXPECT_EQ(user_message(UserFacingErrorCode::speaker_commit_outcome_unknown),
              "键盘可能已经切换到新音效，但 App 暂时无法确认。请先完整重启键盘检查音效，不要立即重复同步。");
    // Pins the one-byte storage that the enum declares, since the stored numbers are part of the
    // format.
    EXPECT_EQ(sizeof(UserFacingErrorCode), 1u);
}

TEST(UserFacingErrorCode, JsonFormIsTheSnakeCaseString) {
    // A code is written as a quoted snake-case string, never as its number.
    EXPECT_EQ(json::write(UserFacingErrorCode::text_delivery_stale), R"("text_delivery_stale")");
    auto read = json::parse<UserFacingErrorCode>(R"("hotkey_failed")");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, UserFacingErrorCode::hotkey_failed);
    auto unknown = json::parse<UserFacingErrorCode>(R"("HotkeyFailed")");
    ASSERT_FALSE(unknown);
    // The parse error names the rejected text and lists the accepted texts in code order, starting
    // with mic_not_found.
    EXPECT_TRUE(unknown.error().text.starts_with("unknown variant `HotkeyFailed`, expected one of `mic_not_found`"));
    // A JSON number is rejected even when it equals a stored value (29 is hotkey_failed), because
    // the codec accepts only strings.
    EXPECT_FALSE(json::parse<UserFacingErrorCode>("29"));
}

TEST(ReportableError, PublicPartFollowsTheCodeAndDisplayOmitsTheDetail) {
    // The detail reaches only technical_detail. Both message() and public_part() are derived from
    // the code alone.
    const ReportableError e(UserFacingErrorCode::speaker_wifi_busy, "udp open: EHOSTUNREACH");
    EXPECT_EQ(e.code(), UserFacingErrorCode::speaker_wifi_busy);
    EXPECT_EQ(e.public_part().message(), user_message(UserFacingErrorCode::speaker_wifi_busy));
    EXPECT_EQ(e.message(), user_message(UserFacingErrorCode::speaker_wifi_busy));
    EXPECT_EQ(e.technical_detail(), "udp open: EHOSTUNREACH");
    // An empty detail still renders as an empty quoted string, so the rendering always has the
    // same shape.
    EXPECT_EQ(ReportableError(UserFacingErrorCode::mic_not_found, "").debug_text(),
              "ReportableError { public: UserFacingError { code: MicNotFound, message: "
              "\"未检测到可用麦克风。请连接或启用麦克风后重试。\" }, technical_detail: \"\" }");
}

// One row per AppError kind: the error, its expected kind name, its display text and the public
// code it must map to.
struct KindCase {
    AppError error;
    std::string_view kind;
    std::string_view display;
    UserFacingErrorCode code;
};

TEST(AppError, EveryKindHasItsDisplayTextCodeAndIpcJson) {
    // Config and Internal both map to operation_failed. The UserFacing row displays the carried
    // user message rather than its detail, unlike every other kind, whose display text includes
    // its technical payload.
    const std::vector<KindCase> cases = {
        {AppError::auth("bad password"), "Auth", "auth: bad password", UserFacingErrorCode::auth_failed},
        {AppError::network("refused"), "Network", "network: refused", UserFacingErrorCode::network_unavailable},
        {AppError::audio("no stream"), "Audio", "audio: no stream", UserFacingErrorCode::audio_unavailable},
        {AppError::injection_target_unavailable("no focus"), "InjectionTargetUnavailable",
         "无法确定文本写入目标: no focus", UserFacingErrorCode::text_target_unavailable},
        {AppError::injection("AXError -25204"), "Injection", "injection: AXError -25204",
         UserFacingErrorCode::text_delivery_failed},
        {AppError::injection_ambiguous("paste unconfirmed"), "InjectionAmbiguous",
         "injection_ambiguous: paste unconfirmed", UserFacingErrorCode::text_delivery_ambiguous},
        {AppError::injection_committed("enter failed"), "InjectionCommitted", "injection_committed: enter failed",
         UserFacingErrorCode::text_delivery_committed},
        {AppError::config("schema 2"), "Config", "config: schema 2", UserFacingErrorCode::operation_failed},
        {AppError::internal("poisoned"), "Internal", "internal: poisoned", UserFacingErrorCode::operation_failed},
        {AppError::user_facing(ReportableError(UserFacingErrorCode::speaker_wifi_busy, "socket reset")), "UserFacing",
         user_message(UserFacingErrorCode::speaker_wifi_busy), UserFacingErrorCode::speaker_wifi_busy},
    };
    // Tying the table to the kind count means a new kind without a row fails here.
    ASSERT_EQ(cases.size(), APP_ERROR_KIND_COUNT);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const KindCase& c = cases[i];
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(kind_name(c.error.kind()), c.kind);
        EXPECT_EQ(c.error.display_text(), c.display);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), user_message(c.code));
        // The IPC form holds exactly kind, code and message, in that order, with no other field.
        const std::string json_text = to_ipc_json(c.error);
        EXPECT_EQ(json_text, "{\"kind\":\"" + std::string(c.kind) + "\",\"code\":\"" +
                                 std::string(code_text(c.code)) + "\",\"message\":\"" +
                                 std::string(user_message(c.code)) + "\"}");
        // The technical text never crosses the IPC boundary.
        EXPECT_EQ(json_text.find(c.error.technical_text()), std::string::npos);
    }
    // Declaration order is the kinds' numbering.
    EXPECT_EQ(static_cast<int>(AppErrorKind::user_facing), 0);
    // These two end points pin the numbering, so reordering the kinds breaks this test.
    EXPECT_EQ(static_cast<int>(AppErrorKind::internal), 9);
}

TEST(AppError, ConfigAndInternalShareCodeAndMessageButKeepTheirKinds) {
    const AppError config = AppError::config("x");
    const AppError internal = AppError::internal("x");
    EXPECT_EQ(to_ipc_json(config),
              R"({"kind":"Config","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})");
    EXPECT_EQ(to_ipc_json(internal),
              R"({"kind":"Internal","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})");
    // The two errors compare unequal although their IPC JSON is identical, so equality also looks
    // at the kind or the payload.
    EXPECT_NE(config, internal);
    // The pages' fallback mapping from kind to code.
    EXPECT_EQ(code_for_kind(AppErrorKind::config), UserFacingErrorCode::operation_failed);
    // The user_facing kind has no ReportableError to draw a code from in this mapping, so its
    // fallback is recording_internal.
    EXPECT_EQ(code_for_kind(AppErrorKind::user_facing), UserFacingErrorCode::recording_internal);
    // of_kind cannot build a UserFacing error from bare text, so it yields an Internal one
    // instead. Other kinds match their named constructors.
    EXPECT_EQ(AppError::of_kind(AppErrorKind::user_facing, "t").kind(), AppErrorKind::internal);
    EXPECT_EQ(AppError::of_kind(AppErrorKind::audio, "t"), AppError::audio("t"));
}

TEST(AppError, DebugRenderingNamesTheVariantAndQuotesItsPayload) {
    // The quote marks and the newline in the payload appear escaped inside the quoted rendering.
    EXPECT_EQ(AppError::injection("say \"hi\"\n").debug_text(), R"(Injection("say \"hi\"\n"))");
    EXPECT_EQ(AppError::user_facing(ReportableError(UserFacingErrorCode::paste_history_empty, "none")).debug_text(),
              "UserFacing(ReportableError { public: UserFacingError { code: PasteHistoryEmpty, message: "
              "\"当前没有可粘贴的识别结果。\" }, technical_detail: \"none\" })");
}

TEST(ContextError, ChainRendersOutermostFirstAndFindsAReportableAnywhere) {
    // Each context call wraps the previous error, so the last text added is the outermost: text()
    // returns it, and chain_text lists the texts outward-in, joined by ": ".
    ContextError e = ContextError("connection reset").context("read frame").context("speech session 7");
    EXPECT_EQ(e.text(), "speech session 7");
    EXPECT_EQ(e.chain_text(), "speech session 7: read frame: connection reset");
    EXPECT_EQ(e.find_reportable(), nullptr);

    // A reportable at the root renders as its user message, not its technical detail, inside the
    // chain text.
    ContextError rooted = ContextError(ReportableError(UserFacingErrorCode::edit_source_timeout, "ax 900ms"))
                              .context("capture selection");
    ASSERT_NE(rooted.find_reportable(), nullptr);
    EXPECT_EQ(rooted.chain_text(),
              "capture selection: " + std::string(user_message(UserFacingErrorCode::edit_source_timeout)));

    // With two reportables in the chain, find_reportable returns the outermost one
    // (hotkey_failed), not the inner mic_unavailable.
    ContextError wrapped = ContextError::from(vk::Error{"io", "broken pipe"})
                               .context(ReportableError(UserFacingErrorCode::mic_unavailable, "inner"))
                               .context(ReportableError(UserFacingErrorCode::hotkey_failed, "outer"));
    ASSERT_NE(wrapped.find_reportable(), nullptr);
    EXPECT_EQ(wrapped.find_reportable()->code(), UserFacingErrorCode::hotkey_failed);
}

// One probe text and the code the phrase rules must give it.
struct ProbeCase {
    std::string text;
    UserFacingErrorCode code;
};

TEST(ReportRecordingError, PhraseRulesInOrder) {
    // Several rows name two causes and show which rule wins. The handshake time-out lands on
    // service_timeout because the time-out rule comes first. "clipboard write failed" falls
    // through to text_delivery_failed because it has no snapshot phrase, and "Invalid argument"
    // lower-cases to a mic_config_unsupported phrase.
    const std::vector<ProbeCase> cases = {
        {"  Microphone Permission Denied  ", UserFacingErrorCode::mic_permission_denied},
        {"Unauthorized", UserFacingErrorCode::mic_permission_denied},
        {"用户拒绝麦克风", UserFacingErrorCode::mic_permission_denied},
        {"No Input Device available", UserFacingErrorCode::mic_not_found},
        {"keyboard microphone stopped", UserFacingErrorCode::keyboard_mic_unavailable},
        {"Keyboard Audio link lost", UserFacingErrorCode::keyboard_mic_unavailable},
        {"WebSocket handshake timed out", UserFacingErrorCode::service_timeout},
        {"连接超时", UserFacingErrorCode::service_timeout},
        {"websocket closed by peer", UserFacingErrorCode::service_unavailable},
        {"peer disconnected", UserFacingErrorCode::service_unavailable},
        {"Clipboard snapshot preflight failed", UserFacingErrorCode::clipboard_unavailable},
        {"clipboard: cannot eagerly materialize item", UserFacingErrorCode::clipboard_unavailable},
        {"clipboard write failed", UserFacingErrorCode::text_delivery_failed},
        {"snapshot preflight failed", UserFacingErrorCode::recording_internal},  // no "clipboard"
        {"Paste rejected", UserFacingErrorCode::text_delivery_failed},
        {"unsupported sample format I24", UserFacingErrorCode::mic_config_unsupported},
        {"Invalid argument", UserFacingErrorCode::mic_config_unsupported},
        {"default input config missing", UserFacingErrorCode::mic_unavailable},
        {"The microphone vanished", UserFacingErrorCode::mic_unavailable},
        {"Transcription empty", UserFacingErrorCode::recognition_failed},
        {"first stt result", UserFacingErrorCode::recognition_failed},
        {"lastthing", UserFacingErrorCode::recognition_failed},  // "stt" inside a longer word
        {"Shortcut conflict", UserFacingErrorCode::hotkey_failed},
        {"", UserFacingErrorCode::recording_internal},
        {"something odd", UserFacingErrorCode::recording_internal},
        // Lower-casing is Unicode's: the Kelvin sign becomes "k".
        {"\u212AEYBOARD AUDIO dropped", UserFacingErrorCode::keyboard_mic_unavailable},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is wrapped as a plain ContextError with no reportable, so classification always
        // comes from the phrase rules.
        const ReportableError r = report_recording_error(ContextError(c.text));
        EXPECT_EQ(r.code(), c.code) << code_text(r.code());
        EXPECT_EQ(r.message(), user_message(c.code));
        EXPECT_EQ(r.technical_detail(), c.text);  // unchanged, untrimmed
    }
}

TEST(ReportRecordingError, RendersTheWholeChainAndKeepsAReportableUnchanged) {
    // The code is drawn from the whole rendered chain, and "connection refused" appears only after
    // the context prefix. That same rendering, prefix included, becomes the detail.
    const ReportableError by_chain =
        report_recording_error(ContextError("Connection refused").context("start session"));
    EXPECT_EQ(by_chain.code(), UserFacingErrorCode::service_unavailable);
    EXPECT_EQ(by_chain.technical_detail(), "start session: Connection refused");

    const ReportableError carried(UserFacingErrorCode::speaker_transfer_failed, "frame 12 lost");
    // The carried reportable comes back unchanged, even though the outer text contains "timed
    // out", which would otherwise select service_timeout.
    const ReportableError back =
        report_recording_error(ContextError(carried).context("websocket timed out while committing"));
    EXPECT_EQ(back, carried);
}

}  // namespace
}  // namespace vk::error
