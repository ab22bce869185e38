/*
 * Drives the keyboard's vendor HID management channel over USB to read the status record and to
 * push a configuration. Each entry point first holds the UsbManagementGuard, then opens a
 * non-exclusive HID context. It sends feature-report requests and reads input reports, which
 * route_report sorts into status pieces, config acknowledgements and user input. A push first
 * reads status to learn the capabilities, then either streams content frames through a Transfer or
 * sends legacy config reports, and afterwards reads status again. Typed functions return
 * AiKeyboardCommandError; the untyped wrappers log its code and diagnostic and keep only the user
 * message in an AppError.
 */
#include "ai_keyboard_management/usb.hpp"

#include "ai_keyboard_content/bundle.hpp"
#include "ai_keyboard_content/transfer.hpp"
#include "ai_keyboard_hid/content.hpp"
#include "ai_keyboard_hid/open.hpp"
#include "ai_keyboard_hid/reports.hpp"
#include "ai_keyboard_hid/usb_management.hpp"
#include "ai_keyboard_management/rules.hpp"
#include "base/log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

namespace vk::ai_keyboard_management {

namespace {

using namespace std::chrono_literals;
using ai_keyboard_error::AiKeyboardCommandError;
using ai_keyboard_error::AiKeyboardEffectState;
using ai_keyboard_error::AiKeyboardErrorCode;
using ai_keyboard_error::AiKeyboardOperation;
using ai_keyboard_error::AiKeyboardRecoveryAction;
using ai_keyboard_error::AiKeyboardTransport;
namespace hid = ai_keyboard_hid;

// Each status request gets 1.8 s in total. It is read in slices of at most 100 ms, so the window
// end is rechecked between reads, and each report is read into a 65-byte buffer.
constexpr time::Duration EXCHANGE_WINDOW = 1800ms;
constexpr time::Duration READ_SLICE = 100ms;
constexpr std::size_t READ_BUFFER = 65;
// Wait after each legacy config report before sending the next one.
constexpr time::Duration LEGACY_REPORT_GAP = 20ms;
// Upper bound on a whole content transfer, checked before each frame. The 50 ms pause follows each
// frame the transfer answers with Accepted::pause.
constexpr time::Duration USB_CONTENT_DEADLINE = 240s;
constexpr time::Duration USB_CONTENT_PAUSE = 50ms;

constexpr std::string_view RESTART_SERVICE = "键盘管理服务需要重新启动。";
constexpr std::string_view CONTEXT_FAILED = "暂时无法初始化键盘管理通道。";
constexpr std::string_view HID_LIBRARY_MISSING = "这台电脑缺少连接键盘所需的组件，无法读写键盘设置。请重新安装 App 后重试。";

// Picks the reinstall text when the platform reports the HID library missing, and the generic
// context-failure text otherwise.
std::string_view context_failed(const platform::HidError& error) {
    return error.library_missing ? HID_LIBRARY_MISSING : CONTEXT_FAILED;
}
constexpr std::string_view NOT_SENT = "键盘配置尚未发送，请检查内容及设备状态。";

// One set of error fields. usb_error copies a Row into a command error tagged with the USB
// transport and the given operation.
struct Row {
    AiKeyboardErrorCode code;
    AiKeyboardRecoveryAction recovery;
    AiKeyboardEffectState effect;
    bool safe_to_retry;
    std::string_view message;
};

AiKeyboardCommandError usb_error(AiKeyboardOperation operation, const Row& row, std::string diagnostic) {
    AiKeyboardCommandError e;
    e.diagnostic = std::move(diagnostic);
    e.message = row.message;
    e.operation = operation;
    e.safe_to_retry = row.safe_to_retry;
    e.transport = AiKeyboardTransport::Usb;
    e.effect = row.effect;
    e.recovery = row.recovery;
    e.code = row.code;
    return e;
}

// A status read does not change the device, so every read_error carries the effect None.
AiKeyboardCommandError read_error(AiKeyboardErrorCode code, AiKeyboardRecoveryAction recovery, bool safe,
                                  std::string_view message, std::string diagnostic) {
    return usb_error(AiKeyboardOperation::ReadStatus, {code, recovery, AiKeyboardEffectState::None, safe, message},
                     std::move(diagnostic));
}

AiKeyboardCommandError push_error(AiKeyboardErrorCode code, AiKeyboardRecoveryAction recovery,
                                  AiKeyboardEffectState effect, bool safe, std::string_view message,
                                  std::string diagnostic) {
    return usb_error(AiKeyboardOperation::PushConfig, {code, recovery, effect, safe, message}, std::move(diagnostic));
}

// The push is refused before anything is written: the effect is NotStarted and it is safe to retry
// after editing the configuration.
AiKeyboardCommandError validation_error(std::string diagnostic) {
    return push_error(AiKeyboardErrorCode::InvalidConfig, AiKeyboardRecoveryAction::EditConfiguration,
                      AiKeyboardEffectState::NotStarted, true, NOT_SENT, std::move(diagnostic));
}

AiKeyboardCommandError sleep_preflight_error(const error::AppError& cause) {
    return push_error(AiKeyboardErrorCode::InvalidConfig, AiKeyboardRecoveryAction::EditConfiguration,
                      AiKeyboardEffectState::NotStarted, true,
                      "键盘休眠设置尚未确认，配置未写入。请检查时长并更新键盘后重试。",
                      fmt::format("auto sleep preflight rejected before any config write: {}", cause.display_text()));
}

// A content transfer may stop after some frames were accepted, so the effect is Unknown and the
// error is not marked safe to retry.
AiKeyboardCommandError content_error(std::string diagnostic) {
    return push_error(AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                      AiKeyboardEffectState::Unknown, false, "键盘内容保存未确认，请核对连接后重试。",
                      std::move(diagnostic));
}

// The errors of a read on a collection the caller holds.
AiKeyboardCommandError owned_read_error(AiKeyboardOperation operation, std::string diagnostic) {
    // During a push the device may already hold new data, so the error is Unknown and not safe to
    // retry. For a plain read, it is None and safe to retry.
    const bool push = operation == AiKeyboardOperation::PushConfig;
    return usb_error(operation,
                     {AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                      push ? AiKeyboardEffectState::Unknown : AiKeyboardEffectState::None, !push,
                      "无法读取键盘配置状态。"},
                     std::move(diagnostic));
}

// Reinterprets the bytes as chars without copying. The view is valid only while the span's storage
// lives, which here is the Routed json vector.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the status reader makes of one routed report.
enum class Step { go_on, status, invalid_response };

// go_on means keep reading, status carries an assembled JSON reply, and invalid_response carries
// the validation reason.
struct Routed {
    Step step = Step::go_on;
    std::vector<std::uint8_t> json;  // a complete status response
    std::string reason;              // a failed validation
};

// Routes one report read while a status request is pending; user input goes
// to the delivery queue and acknowledgements are logged (and handed back).
Routed route_report(std::span<const std::uint8_t> report, hid::StatusResponseAssembler& assembler,
                    std::optional<hid::HidConfigAck>* ack = nullptr) {
    // The assembler gathers status fragments for the request id it was built with. A routing error
    // means this report failed validation.
    auto routed = hid::route_live_hid_input(report, &assembler);
    if (!routed) return {Step::invalid_response, {}, std::move(routed.error())};
    // Only the ConfigAck, Invalid and StatusJson variants of the relayed input are acted on below.
    // Every other variant falls through to a default Routed, that is, go_on.
    hid::RoutedHidInput input = hid::relay_routed_user_input(std::move(*routed));
    if (const auto* a = std::get_if<hid::routed::ConfigAck>(&input)) {
        hid::record_hid_config_ack(a->ack);
        if (ack != nullptr) *ack = a->ack;
    } else if (const auto* invalid = std::get_if<hid::routed::Invalid>(&input)) {
        VK_LOG_WARN("⚠️ Vellumkey AI USB 状态读取期间忽略无效用户指令: {}", invalid->error);
    } else if (auto* status = std::get_if<hid::routed::StatusJson>(&input)) {
        return {Step::status, std::move(status->json), {}};
    }
    return {};
}

// Returns the time left until window_end, clamped to [0, 100 ms]. For example, 250 ms left gives
// 100 ms, 30 ms gives 30 ms, and an overrun gives 0.
time::Duration read_slice(time::Clock& clock, time::Instant window_end) {
    const time::Duration left = window_end - clock.now();
    return std::clamp(left, time::Duration::zero(), READ_SLICE);
}

// Rounds up, so a remainder of 0.4 ms becomes a 1 ms read instead of a zero-length wait.
std::chrono::milliseconds as_ms(time::Duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// One attempt of the standalone read on a fresh context.
struct AttemptEnd {
    // Both members empty means the attempt ran out (a timeout, or a read failure on attempt 1) and
    // the caller may try again. result set ends the read. invalid set alone keeps a reason for the
    // final error.
    std::optional<UsbStatusResult> result;  // the read is over
    std::optional<std::string> invalid;     // a validation failure to remember
};

AttemptEnd ended(AiKeyboardCommandError error) { return {UsbStatusResult(std::unexpected(std::move(error))), {}}; }

// Each attempt creates its own context, handle, request id and assembler, so a second attempt
// starts from a freshly opened device.
AttemptEnd status_attempt(int attempt, std::string_view preferred_name, time::Clock& clock) {
    auto context = platform::hid().create_context();
    if (!context) {
        return ended(read_error(AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::Retry, true,
                           context_failed(context.error()), context.error().text));
    }
    (*context)->set_open_exclusive(platform::HidExclusive::off);
    // Opens the vendor-control collection, preferring preferred_name. An error is mapped to an
    // open failure, and an empty result means no matching collection was enumerated.
    auto opened = hid::try_open_ai_keyboard_hid_matching(**context, hid::is_ai_keyboard_usb_vendor_control,
                                                         preferred_name, USB_STATUS_READER_LABEL);
    if (!opened) return ended(hid::map_management_open_failure(AiKeyboardOperation::ReadStatus, opened.error()));
    if (!*opened) {
        // Clears the live fixed-text assembler before this attempt gives up without a device.
        hid::reset_live_fixed_text_assembler();
        return ended(read_error(AiKeyboardErrorCode::ManagementChannelMissing, AiKeyboardRecoveryAction::ReconnectDevice,
                           true, "键盘管理通道暂时不可用。",
                           "no trusted usage_page=0xFF00 / usage=0x0002 HID collection was enumerated"));
    }
    platform::HidDevice& device = *(*opened)->device;

    // Draws a new id for this attempt and keys the assembler to it.
    const std::uint32_t request_id = hid::next_status_request_id();
    auto sent = device.send_feature_report(hid::encode_status_request(request_id));
    if (!sent) {
        hid::reset_live_fixed_text_assembler();
        return ended(read_error(AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice, true,
                           "USB 键盘管理通道写入失败。",
                           fmt::format("status request attempt {} failed: {}", attempt, sent.error().text)));
    }
    hid::StatusResponseAssembler assembler(request_id);
    const time::Instant window_end = clock.now() + EXCHANGE_WINDOW;
    std::array<std::uint8_t, READ_BUFFER> buffer{};
    while (clock.now() < window_end) {
        auto got = device.read_timeout(buffer, as_ms(read_slice(clock, window_end)));
        if (!got) {
            hid::reset_live_fixed_text_assembler();
            std::string text = fmt::format("status response attempt {} failed: {}", attempt, got.error().text);
            // Only a read failure on attempt 1 is retried. The empty end lets the caller reopen
            // once, and the same failure on attempt 2 ends the read.
            if (attempt == 1) {
                VK_LOG_WARN("⚠️ RE Dedizoda USB 状态读取句柄失败，释放后执行一次有界重开: {}", text);
                return {};
            }
            return ended(read_error(AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice, true,
                               "USB 键盘管理通道读取失败。", std::move(text)));
        }
        // Zero bytes means the slice passed without a report, and the loop rechecks the window.
        if (*got == 0) continue;
        Routed routed = route_report(std::span(buffer).first(*got), assembler);
        // An invalid reply ends this attempt without ending the read. If no later attempt
        // succeeds, the reason becomes the final error.
        if (routed.step == Step::invalid_response) {
            VK_LOG_WARN("⚠️ Vellumkey AI USB 状态响应校验失败（第 {} 次）: {}", attempt, routed.reason);
            return {std::nullopt, std::move(routed.reason)};
        }
        if (routed.step != Step::status) continue;
        // A complete reply that the strict parser refuses ends the read at once, without a second
        // attempt.
        auto status = parse_config_status(as_text(routed.json));
        if (!status) {
            return ended(read_error(AiKeyboardErrorCode::ProtocolInvalidResponse, AiKeyboardRecoveryAction::Retry, true,
                               "键盘返回了无法识别的状态。", status.error().display_text()));
        }
        VK_LOG_INFO("🔁 RE Dedizoda USB 只读状态: {}", format_config_status(*status));
        // device_name is the preferred name as passed in, and system_connected is true because a
        // reply arrived over USB.
        return {UsbStatusResult(AiKeyboardStatusSummary{.device_name = std::string(preferred_name),
                                                        .transport = AiKeyboardTransport::Usb,
                                                        .status = std::move(*status),
                                                        .system_connected = true,
                                                        .message = std::nullopt}),
                {}};
    }
    // The window elapsed with no status reply, so an empty end is returned and the caller retries
    // or reports a timeout.
    return {};
}

}  // namespace

// The guard is taken before any context opens and is held through both attempts. Failing to get it
// is internal and not marked safe to retry.
UsbStatusResult read_config_status_via_usb_hid_typed(std::string_view preferred_name, time::Clock& clock) {
    auto guard = hid::UsbManagementGuard::acquire();
    if (!guard) {
        return fail(read_error(AiKeyboardErrorCode::Internal, AiKeyboardRecoveryAction::RestartApp, false,
                               RESTART_SERVICE, guard.error().display_text()));
    }
    std::optional<std::string> remembered;
    // At most two attempts are made. If attempt 1 times out and attempt 2 gets an invalid reply,
    // the result is ProtocolInvalidResponse with that reason. If both time out, the result is
    // ProtocolTimeout.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        AttemptEnd end = status_attempt(attempt, preferred_name, clock);
        if (end.result) return std::move(*end.result);
        if (end.invalid) remembered = std::move(end.invalid);
    }
    if (remembered) {
        return fail(read_error(AiKeyboardErrorCode::ProtocolInvalidResponse, AiKeyboardRecoveryAction::Retry, true,
                               "键盘返回了无法识别的状态。", std::move(*remembered)));
    }
    return fail(read_error(AiKeyboardErrorCode::ProtocolTimeout, AiKeyboardRecoveryAction::ReconnectDevice, true,
                           "等待键盘状态响应超时。",
                           "two bounded status requests completed without a matching request_id response"));
}

Result<AiKeyboardStatusSummary, error::AppError> read_config_status_via_usb_hid(std::string_view preferred_name,
                                                                                time::Clock& clock) {
    auto result = read_config_status_via_usb_hid_typed(preferred_name, clock);
    // Success passes through unchanged. A failure keeps only the user message, and the code and
    // diagnostic go to the log.
    if (result) return std::move(*result);
    const AiKeyboardCommandError& e = result.error();
    VK_LOG_ERROR("RE Dedizoda typed USB status failure code={}: {}", ai_keyboard_error::code_log_name(e.code),
                 e.diagnostic);
    return fail(error::AppError::config(std::string(e.message)));
}

// Works on a device the caller already opened and makes a single request with no reopen. An empty
// optional means the window passed with no status reply, and the caller decides what that means.
OwnedStatusResult read_owned_usb_config_status(platform::HidDevice& device, const UsbStatusExpectation& expectation,
                                               time::Clock& clock) {
    const AiKeyboardOperation operation = expectation.operation;
    const bool push = operation == AiKeyboardOperation::PushConfig;
    const std::uint32_t request_id = hid::next_status_request_id();
    auto sent = device.send_feature_report(hid::encode_status_request(request_id));
    if (!sent) return fail(owned_read_error(operation, std::move(sent.error().text)));

    hid::StatusResponseAssembler assembler(request_id);
    const time::Instant window_end = clock.now() + EXCHANGE_WINDOW;
    std::array<std::uint8_t, READ_BUFFER> buffer{};
    while (clock.now() < window_end) {
        auto got = device.read_timeout(buffer, as_ms(read_slice(clock, window_end)));
        // Any read failure ends this call at once.
        if (!got) return fail(owned_read_error(operation, std::move(got.error().text)));
        if (*got == 0) continue;
        std::optional<hid::HidConfigAck> ack;
        Routed routed = route_report(std::span(buffer).first(*got), assembler, &ack);
        if (routed.step == Step::invalid_response) {
            return fail(owned_read_error(operation, fmt::format("invalid USB config status response: {}", routed.reason)));
        }
        // A phase-1 ack that matches the payload's length and CRC but is not both ok and saved is
        // only logged. The outcome is still decided by the status reply below.
        if (ack && push && ack->phase == 1 && ack->bytes == expectation.payload_len &&
            ack->crc16 == expectation.payload_crc && !(ack->ok && ack->saved)) {
            // ok but not saved counts as ConfigNotSaved, and not ok counts as InvalidConfig, for
            // the log only.
            const auto code = ack->ok ? AiKeyboardErrorCode::ConfigNotSaved : AiKeyboardErrorCode::InvalidConfig;
            VK_LOG_WARN("USB configuration ACK rejected a matching payload (uncorrelated attempt), code={}: {}",
                        ai_keyboard_error::code_log_name(code),
                        fmt::format("config ack phase={} ok={} saved={} bytes={} crc16={}", ack->phase, ack->ok,
                                    ack->saved, ack->bytes, ack->crc16));
        }
        if (routed.step != Step::status) continue;
        auto status = parse_config_status(as_text(routed.json));
        if (!status) return fail(owned_read_error(operation, status.error().display_text()));
        // For a plain read, any parsed status is returned. For a push, a status that confirms the
        // payload length and CRC is returned directly.
        if (!push || config_status_confirms_payload(*status, expectation.payload_len, expectation.payload_crc)) {
            return std::optional(std::move(*status));
        }
        // A status that rejects this payload becomes an error. A status that neither confirms nor
        // rejects is returned for the caller to judge.
        if (auto rejection = config_status_rejection(*status, expectation.payload_len, expectation.payload_crc,
                                                     AiKeyboardTransport::Usb)) {
            return fail(std::move(*rejection));
        }
        return std::optional(std::move(*status));
    }
    // Returns success without a status once the window has passed.
    return std::optional<AiKeyboardConfigStatus>{};
}

// Encodes the config with the text limit chosen from the capabilities. It then loops through next
// frame, USB exchange and accept until the transfer holds a proof. An encoding failure is
// NotStarted; every later failure is Unknown.
Result<AiKeyboardPushSummary, AiKeyboardCommandError> push_content_via_usb(
    platform::HidDevice& device, const ai_keyboard_content::KeyboardConfig& config, std::string_view device_name,
    std::size_t text_limit, time::Clock& clock) {
    auto bundle = ai_keyboard_content::encode_with_text_limit(config, text_limit);
    if (!bundle) return fail(validation_error(std::move(bundle.error())));
    auto transfer = ai_keyboard_content::Transfer::create(std::move(*bundle));
    const time::Instant deadline = clock.now() + USB_CONTENT_DEADLINE;
    while (!transfer.proof()) {
        if (clock.now() >= deadline) return fail(content_error("同步确认超时"));
        auto frame = transfer.next();
        if (!frame) return fail(content_error(std::move(frame.error())));
        auto reply = hid::content_usb_exchange(device, *frame, clock);
        if (!reply) return fail(content_error(std::move(reply.error())));
        auto accepted = transfer.accept(*frame, *reply);
        if (!accepted) return fail(content_error(std::move(accepted.error())));
        if (*accepted == ai_keyboard_content::Accepted::pause) clock.sleep_for(USB_CONTENT_PAUSE);
    }
    // This status read runs after the proof. A failure or silence only leaves summary.status empty
    // and does not clear confirmed.
    auto status = read_owned_usb_config_status(device, {}, clock);
    AiKeyboardPushSummary summary;
    summary.device_name = std::string(device_name);
    summary.transport = AiKeyboardTransport::Usb;
    // bytes counts the config text, not the encoded bundle.
    summary.bytes = config.text().size();
    summary.chunks = transfer.frames();
    summary.confirmed = true;
    if (status && *status) summary.status = std::move(**status);
    summary.content = transfer.proof();
    return summary;
}

UsbPushResult push_config_via_hidapi_typed(std::string_view preferred_name, std::span<const std::uint8_t> config_json,
                                           time::Clock& clock) {
    // Length and CRC are taken over the raw JSON exactly as it will be sent. They are what the
    // post-push status is compared against.
    const std::uint16_t payload_crc = hid::crc16_ccitt_false(config_json);
    const std::uint64_t payload_len = config_json.size();
    const auto config = ai_keyboard_content::KeyboardConfig::read(std::string(as_text(config_json)));
    // The sleep request is checked before the guard or any device is touched, so a bad duration
    // fails with NotStarted.
    auto requested_sleep = requested_sleep_after_minutes(config);
    if (!requested_sleep) return fail(sleep_preflight_error(requested_sleep.error()));

    auto guard = hid::UsbManagementGuard::acquire();
    if (!guard) {
        return fail(push_error(AiKeyboardErrorCode::Internal, AiKeyboardRecoveryAction::RestartApp,
                               AiKeyboardEffectState::NotStarted, false, RESTART_SERVICE,
                               guard.error().display_text()));
    }
    auto context = platform::hid().create_context();
    if (!context) {
        return fail(push_error(AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::Retry,
                               AiKeyboardEffectState::NotStarted, true, context_failed(context.error()),
                               context.error().text));
    }
    (*context)->set_open_exclusive(platform::HidExclusive::off);
    VK_LOG_INFO("🎛️ macOS HID open mode set to non-exclusive: {}", true);

    // Only vendor-control collections are candidates. stable_sort orders them by open priority for
    // preferred_name and keeps enumeration order among equals.
    std::vector<const platform::HidDeviceInfo*> candidates;
    for (const auto& d : (*context)->devices()) {
        if (hid::is_ai_keyboard_usb_vendor_control(d)) candidates.push_back(&d);
    }
    std::ranges::stable_sort(candidates, [&](const platform::HidDeviceInfo* a, const platform::HidDeviceInfo* b) {
        return hid::ai_keyboard_hid_open_priority(*a, preferred_name) >
               hid::ai_keyboard_hid_open_priority(*b, preferred_name);
    });
    VK_LOG_INFO("🎛️ RE Dedizoda USB vendor HID 候选设备数量: {}", candidates.size());
    // Having no candidate is not an error: the push returns success with an empty optional, and
    // nothing has been sent.
    if (candidates.empty()) {
        hid::reset_live_fixed_text_assembler();
        return std::optional<AiKeyboardPushSummary>{};
    }

    std::unique_ptr<platform::HidDevice> device;
    const platform::HidDeviceInfo* opened_info = nullptr;
    std::vector<std::pair<hid::HidOpenFailureClass, std::string>> failures;
    // The first candidate that opens is used. Each refusal is logged and classified, so the
    // summary can explain why every candidate failed.
    for (const platform::HidDeviceInfo* d : candidates) {
        VK_LOG_INFO("🎛️ 尝试 RE Dedizoda USB vendor HID Feature Report: manufacturer='{}' product='{}' path='{}'",
                    d->manufacturer(), d->product(), d->path);
        auto opened = (*context)->open_path(d->path);
        if (opened) {
            device = std::move(*opened);
            opened_info = d;
            break;
        }
        // An OS error text containing "privilege violation" gets a message about input-monitoring
        // permission. Any other failure quotes the raw error text.
        std::string described =
            opened.error().text.find("privilege violation") != std::string::npos
                ? fmt::format("macOS 拒绝打开 HID 设备 '{}': 系统仍然不允许当前这份 Vellumkey 打开键盘类 HID。"
                              "请在“系统设置 > 隐私与安全性 > 输入监控”中重新授权当前 app 后重试。",
                              d->product())
                : fmt::format("打开 RE Dedizoda HID 设备失败 '{}': {}", d->product(), opened.error().text);
        VK_LOG_WARN("⚠️ {}", described);
        failures.emplace_back(hid::classify_hid_open_failure(opened.error()), std::move(described));
    }
    if (!device) {
        hid::reset_live_fixed_text_assembler();
        if (failures.empty()) {
            return fail(push_error(AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                                   AiKeyboardEffectState::NotStarted, true, "没有找到可写入的键盘管理通道。",
                                   "all HID candidates were exhausted without an open or I/O diagnostic"));
        }
        // The collected failures for all candidates are summarized into one open failure for the
        // push.
        return fail(hid::map_management_open_failure(AiKeyboardOperation::PushConfig,
                                                     hid::summarize_hid_open_failures(candidates.size(), failures)));
    }
    const std::string product(opened_info->product());
    // Uses the product string as the device name when it is non-empty, and preferred_name
    // otherwise.
    const std::string device_name = product.empty() ? std::string(preferred_name) : product;

    // The pre-read is required because the capabilities decide the path. A read error fails the
    // push, and silence fails it as InvalidConfig with nothing sent.
    auto pre = read_owned_usb_config_status(*device, {}, clock);
    if (!pre) return fail(std::move(pre.error()));
    if (!*pre) {
        return fail(push_error(AiKeyboardErrorCode::InvalidConfig, AiKeyboardRecoveryAction::EditConfiguration,
                               AiKeyboardEffectState::NotStarted, true, NOT_SENT, "无法读取键盘当前能力，配置尚未发送"));
    }
    const AiKeyboardConfigStatus& before = **pre;
    // Only a non-empty sleep request needs the auto-sleep capability.
    if (*requested_sleep) {
        auto capable = require_auto_sleep_capability(before.capabilities);
        if (!capable) return fail(sleep_preflight_error(capable.error()));
    }
    // content_v1 devices take the framed content path and are never sent the legacy reports.
    if (before.capabilities.content_v1) {
        // The large limit applies only when the device reports exactly LARGE_TEXT_LIMIT. Any other
        // value, including an absent one, gives DEFAULT_TEXT_LIMIT.
        const std::size_t limit = before.capabilities.fixed_text_max_bytes == ai_keyboard_content::LARGE_TEXT_LIMIT
                                      ? ai_keyboard_content::LARGE_TEXT_LIMIT
                                      : ai_keyboard_content::DEFAULT_TEXT_LIMIT;
        auto pushed = push_content_via_usb(*device, config, device_name, limit, clock);
        if (!pushed) return fail(std::move(pushed.error()));
        return std::optional(std::move(*pushed));
    }

    // The legacy path always checks the text against the default limit before encoding.
    auto text_ok = ai_keyboard_content::validate_text_limit(config, ai_keyboard_content::DEFAULT_TEXT_LIMIT);
    if (!text_ok) return fail(validation_error(std::move(text_ok.error())));
    auto reports = hid::encode_config_reports(config_json);
    if (!reports) return fail(validation_error(std::move(reports.error())));
    const std::size_t n = reports->size();
    // Reports are sent one at a time with a 20 ms gap after each. A failed send reports the effect
    // Unknown and is not marked safe to retry.
    for (std::size_t i = 0; i < n; ++i) {
        VK_LOG_INFO("🧩 通过 HID 发送 RE Dedizoda 配置分片 {}/{} -> '{}'", i + 1, n, product);
        auto sent = device->send_feature_report((*reports)[i]);
        if (!sent) {
            VK_LOG_WARN("⚠️ {}", hid::map_feature_report_error_message(product, sent.error()));
            return fail(push_error(AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                                   AiKeyboardEffectState::Unknown, false, "USB 键盘配置写入失败。",
                                   fmt::format("feature report {}/{} failed for product '{}': {}", i + 1, n, product,
                                               sent.error().text)));
        }
        clock.sleep_for(LEGACY_REPORT_GAP);
    }
    // This read carries the payload length and CRC, so a status that rejects the payload becomes
    // an error here.
    auto post = read_owned_usb_config_status(
        *device, {AiKeyboardOperation::PushConfig, payload_len, payload_crc}, clock);
    if (!post) return fail(std::move(post.error()));

    AiKeyboardPushSummary summary;
    summary.device_name = device_name;
    summary.transport = AiKeyboardTransport::Usb;
    summary.bytes = payload_len;
    summary.chunks = n;
    // confirmed needs both a status reply and usb_push_confirms over length, CRC and the sleep
    // request. A silent device yields an unconfirmed success with no status.
    summary.confirmed = *post && usb_push_confirms(payload_len, payload_crc, *requested_sleep, **post);
    summary.status = std::move(*post);
    VK_LOG_INFO("RE Dedizoda USB configuration completed confirmed={} bytes={} crc16={} status={}", summary.confirmed,
                payload_len, payload_crc, summary.status ? format_config_status(*summary.status) : "unavailable");
    return std::optional(std::move(summary));
}

Result<std::optional<AiKeyboardPushSummary>, error::AppError> push_config_via_hidapi(
    std::string_view preferred_name, std::span<const std::uint8_t> config_json, time::Clock& clock) {
    auto result = push_config_via_hidapi_typed(preferred_name, config_json, clock);
    // As with the status wrapper, success passes through, and a failure is logged with its code
    // and reduced to its user message.
    if (result) return std::move(*result);
    const AiKeyboardCommandError& e = result.error();
    VK_LOG_ERROR("RE Dedizoda typed USB config failure code={}: {}", ai_keyboard_error::code_log_name(e.code),
                 e.diagnostic);
    return fail(error::AppError::config(std::string(e.message)));
}

}  // namespace vk::ai_keyboard_management
