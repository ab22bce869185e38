/*
 * Decides what keyboard status reports mean for the management commands. It reads the requested
 * sleep time out of a configuration, checks whether a status confirms a pushed payload, and turns
 * a push-phase refusal into a command error. It also reconciles a first status read with a
 * refreshed one: a battery-phase report carries only part of the state, so it is laid over an
 * earlier report that holds persisted state, or it stands alone only when it is self-contained.
 */
#include "ai_keyboard_management/rules.hpp"

#include "ai_keyboard_device/device_manager.hpp"
#include "base/text/text.hpp"

#include <fmt/format.h>

#include <array>

namespace vk::ai_keyboard_management {

namespace {

using ai_keyboard_error::AiKeyboardCommandError;
using ai_keyboard_error::AiKeyboardEffectState;
using ai_keyboard_error::AiKeyboardErrorCode;
using ai_keyboard_error::AiKeyboardOperation;
using ai_keyboard_error::AiKeyboardRecoveryAction;

constexpr std::string_view SLEEP_VALUES_TEXT = "休眠时长只能是 5、10、15、30、60 分钟或从不（0）。";
// The only accepted number texts. The match is on the raw text, not on the number's value.
constexpr std::array<std::string_view, 6> SLEEP_VALUES = {"0", "5", "10", "15", "30", "60"};

bool valid_target_platform(const AiKeyboardConfigStatus& s) {
    return s.target_platform == "windows" || s.target_platform == "macos";
}

// Pairs a failure class number with its error, for resolve_config_status_refresh.
ConfigStatusReadFailure failure(std::uint64_t failure_class, error::AppError error) {
    return ConfigStatusReadFailure{failure_class, std::move(error)};
}

}  // namespace

// Returns an empty optional when the member is absent and the minutes when its text is one of
// SLEEP_VALUES. It fails for invalid JSON, for a non-object root, or for any other value, for
// example 7, 5.0 or "5".
Result<std::optional<std::uint16_t>, error::AppError> requested_sleep_after_minutes(
    const ai_keyboard_content::KeyboardConfig& config) {
    const auto& value = config.value();
    if (!value) return fail(error::AppError::config(fmt::format("键盘配置 JSON 无效: {}", value.error())));
    const json::Object* object = value->if_object();
    if (object == nullptr) return fail(error::AppError::config("键盘配置必须是 JSON 对象"));
    // The record keeps the last of repeated members, as every reader of the configuration takes it.
    const json::Value* member = object->find("sleep_after_minutes");
    if (member == nullptr) return std::optional<std::uint16_t>{};
    // Only the integer texts themselves: 5.0, 5e0 and -0 (read as the floats
    // 5.0 and -0.0) are not among them.
    const json::Number* number = member->if_number();
    if (number != nullptr) {
        for (std::string_view allowed : SLEEP_VALUES) {
            // The text matched one of the listed digit strings, so as_u64 holds a value and it
            // fits in 16 bits.
            if (number->text() == allowed) return std::optional(static_cast<std::uint16_t>(*number->as_u64()));
        }
    }
    return fail(error::AppError::config(std::string(SLEEP_VALUES_TEXT)));
}

// Parses the text and delegates, so both overloads apply the same rules.
Result<std::optional<std::uint16_t>, error::AppError> requested_sleep_after_minutes(std::string_view config_json) {
    return requested_sleep_after_minutes(ai_keyboard_content::KeyboardConfig::read(std::string(config_json)));
}

Result<void, error::AppError> require_auto_sleep_capability(const AiKeyboardCapabilities& capabilities) {
    if (capabilities.auto_sleep_v1) return {};
    return fail(error::AppError::config("当前键盘版本不支持调整休眠时长，请先完成键盘更新。"));
}

// A status confirms a payload only when the payload is non-empty, the status reads ok, fresh or
// cached, the config is saved, and both the length and the CRC-16 match. For example, a 52-byte
// push with bytes 52 and the same CRC confirms; the same report with saved false does not.
bool config_status_confirms_payload(const AiKeyboardConfigStatus& status, std::uint64_t payload_len,
                                    std::uint16_t payload_crc) {
    const bool accepted_status = status.status == "ok" || status.status == "fresh" || status.status == "cached";
    return payload_len != 0 && accepted_status && status.saved && status.bytes == payload_len &&
           status.crc16 == payload_crc;
}

// Applies exactly the payload test, with nothing added for the mode.
bool config_status_confirms_mode(const AiKeyboardConfigStatus& status, std::uint64_t payload_len,
                                 std::uint16_t payload_crc) {
    return config_status_confirms_payload(status, payload_len, payload_crc);
}

// Over USB, a requested sleep time must also be echoed: auto_sleep_v1 must be set and the minutes
// must be equal. A request for 15 answered with 10 does not confirm.
bool usb_push_confirms(std::uint64_t payload_len, std::uint16_t payload_crc, std::optional<std::uint16_t> requested_sleep,
                       const AiKeyboardConfigStatus& status) {
    if (!config_status_confirms_payload(status, payload_len, payload_crc)) return false;
    if (!requested_sleep) return true;
    return status.capabilities.auto_sleep_v1 && status.sleep_after_minutes == requested_sleep;
}

std::optional<AiKeyboardCommandError> config_status_rejection(const AiKeyboardConfigStatus& status,
                                                              std::uint64_t payload_len, std::uint16_t payload_crc,
                                                              ai_keyboard_error::AiKeyboardTransport carrier) {
    // Only an unsaved push-phase report that describes this very payload (same bytes, same CRC)
    // can be a rejection. An empty result means that no rejection was seen, not that the push
    // succeeded.
    if (status.phase != "push" || status.saved || status.bytes != payload_len || status.crc16 != payload_crc) {
        return std::nullopt;
    }
    // An unsaved "ok" report for this payload is not treated as a refusal.
    if (status.status == "ok") return std::nullopt;
    AiKeyboardCommandError error;
    error.operation = AiKeyboardOperation::PushConfig;
    error.effect = AiKeyboardEffectState::NotCommitted;
    error.transport = carrier;
    error.diagnostic = fmt::format("config rejected phase={} status={} saved={} bytes={} crc16={}", status.phase,
                                   status.status, status.saved, status.bytes, status.crc16);
    // save_failed can be retried as it is. Any other status text is taken as a refusal of the
    // content, which is not retryable and asks for the configuration to be edited.
    if (status.status == "save_failed") {
        error.code = AiKeyboardErrorCode::ConfigNotSaved;
        error.recovery = AiKeyboardRecoveryAction::Retry;
        error.safe_to_retry = true;
        error.message = "键盘接收了配置，但保存失败。";
    } else {
        error.code = AiKeyboardErrorCode::InvalidConfig;
        error.recovery = AiKeyboardRecoveryAction::EditConfiguration;
        error.safe_to_retry = false;
        error.message = "键盘拒绝了这份配置，请检查设置或更新键盘。";
    }
    return error;
}

bool is_battery_report(const AiKeyboardConfigStatus& status) { return status.phase == "battery"; }

// A battery report stands on its own only when it is saved, names windows or macos, has non-blank
// firmware and has typed capabilities.
bool carries_self_contained_battery_state(const AiKeyboardConfigStatus& status) {
    return is_battery_report(status) && status.saved && valid_target_platform(status) &&
           !text::trim(status.firmware).empty() && status.capabilities_typed;
}

// A report of any other phase must be saved and show either stored config bytes or a valid target
// platform.
bool carries_persisted_device_state(const AiKeyboardConfigStatus& status) {
    if (is_battery_report(status)) return carries_self_contained_battery_state(status);
    return status.saved && (status.bytes != 0 || valid_target_platform(status));
}

AiKeyboardConfigStatus merge_refreshed_device_status(const AiKeyboardConfigStatus& previous,
                                                     const AiKeyboardConfigStatus& refreshed) {
    // A refreshed report that is not a battery report, or a previous report without persisted
    // state, is taken as it is.
    if (!is_battery_report(refreshed)) return refreshed;
    if (!carries_persisted_device_state(previous)) return refreshed;
    AiKeyboardConfigStatus merged = previous;
    // Identity fields are copied only from a self-contained battery report, and empty firmware or
    // hotkey texts keep their previous values.
    if (carries_self_contained_battery_state(refreshed)) {
        if (!refreshed.firmware.empty()) merged.firmware = refreshed.firmware;
        if (!refreshed.ptt_hotkey.empty()) merged.ptt_hotkey = refreshed.ptt_hotkey;
        if (!refreshed.edit_ptt_hotkey.empty()) merged.edit_ptt_hotkey = refreshed.edit_ptt_hotkey;
        merged.target_platform = refreshed.target_platform;
        merged.capabilities = refreshed.capabilities;
        merged.sleep_after_minutes = refreshed.sleep_after_minutes;
        merged.saved = refreshed.saved;
        merged.capabilities_typed = refreshed.capabilities_typed;
    }
    // The config length, CRC and sleep time are taken from the refreshed report only when it is
    // saved with a non-zero length.
    if (refreshed.saved && refreshed.bytes != 0) {
        merged.bytes = refreshed.bytes;
        merged.crc16 = refreshed.crc16;
        merged.sleep_after_minutes = refreshed.sleep_after_minutes;
    }
    // Battery, BLE and power readings always come from the refreshed report; spk is replaced only
    // when one is present.
    merged.battery_mv = refreshed.battery_mv;
    merged.battery_raw_mv = refreshed.battery_raw_mv;
    merged.battery_percent = refreshed.battery_percent;
    merged.battery_state = refreshed.battery_state;
    merged.battery_sample_age_ms = refreshed.battery_sample_age_ms;
    merged.battery_full_anchor = refreshed.battery_full_anchor;
    merged.ble = refreshed.ble;
    merged.power = refreshed.power;
    if (refreshed.spk) merged.spk = refreshed.spk;
    return merged;
}

// Failure classes: a failed refresh read gives 0 when the lifecycle is stale or the first report
// parsed but holds no persisted state, and 2 when neither read parsed. A parsed or unparsed
// refresh that cannot be used gives 1.
Result<AiKeyboardConfigStatus, ConfigStatusReadFailure> resolve_config_status_refresh(
    std::string_view first_bytes, const Result<std::string, error::AppError>& refreshed) {
    auto first = parse_config_status(first_bytes);
    const bool first_persisted = first && carries_persisted_device_state(*first);
    if (!refreshed) {
        const error::AppError& read_error = refreshed.error();
        // A stale-lifecycle error fails even when the first report could stand in.
        if (ai_keyboard_device::is_stale_lifecycle_error(read_error)) return fail(failure(0, read_error));
        if (first_persisted) return std::move(*first);
        if (first) return fail(failure(0, read_error));
        return fail(failure(2, error::AppError::config(fmt::format("首次读取状态失败：{}；刷新读取也失败：{}",
                                                                   first.error().display_text(),
                                                                   read_error.display_text()))));
    }
    auto second = parse_config_status(*refreshed);
    if (!second) {
        if (first_persisted) return std::move(*first);
        if (!first) {
            return fail(failure(1, error::AppError::config(fmt::format("首次读取状态失败：{}；刷新后仍失败：{}",
                                                                       first.error().display_text(),
                                                                       second.error().display_text()))));
        }
        // The first report parsed but holds no persisted state, so the refresh's own parse error
        // is returned.
        return fail(failure(1, std::move(second.error())));
    }
    // A refreshed report that is not a battery report wins whatever the first one held.
    if (!is_battery_report(*second)) return std::move(*second);
    if (!first) {
        if (carries_self_contained_battery_state(*second)) return std::move(*second);
        return fail(failure(1, error::AppError::config(fmt::format("{}；刷新后只返回电池/BLE 状态，无法确认键盘系统与配置",
                                                                   first.error().display_text()))));
    }
    // A saved first report with bytes 52 and a refreshed battery report give the first report's
    // config with the refreshed battery, BLE and power readings.
    if (first_persisted) return merge_refreshed_device_status(*first, *second);
    if (carries_self_contained_battery_state(*second)) return std::move(*second);
    return fail(failure(1, error::AppError::config(
                               "RE Dedizoda 刷新后只返回电池/BLE 状态，缺少已保存的平台与配置，无法确认键盘系统与配置")));
}

}  // namespace vk::ai_keyboard_management
