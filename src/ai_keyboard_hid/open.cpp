/*
 * Recognises the keyboard's vendor HID collection among the enumerated HID devices, scores each
 * match, and opens the candidates in score order in shared mode until one succeeds. A filter
 * passed by the caller picks the candidates. ai_keyboard_hid_open_priority orders them.
 * try_open_ai_keyboard_hid_matching collects one class and one text for each failed open.
 * summarize_hid_open_failures folds those failures into one summary. map_management_open_failure
 * turns that summary and the Input Monitoring state into a command error through the
 * management_row table. Besides its arguments, the code changes only the context's exclusive
 * switch and reads the process's start-up permission record.
 */
#include "ai_keyboard_hid/open.hpp"

#include "ai_keyboard_identity/identity.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "permissions/permissions.hpp"

#include <algorithm>
#include <array>

namespace vk::ai_keyboard_hid {

using platform::HidBusType;
using platform::HidDeviceInfo;
using namespace ai_keyboard_error;
using permissions::PlatformPermissionState;

namespace {

// Both the usage page and the usage must match, so a collection on the right page with another
// usage is not counted.
bool is_vendor_collection(const HidDeviceInfo& d) { return d.usage_page == VENDOR_USAGE_PAGE && d.usage == VENDOR_USAGE; }

// The bus is not checked here, so these USB ids count on any bus; callers add their own bus rules.
bool has_usb_ids(const HidDeviceInfo& d) { return d.vendor_id == USB_VENDOR_ID && d.product_id == USB_PRODUCT_ID; }

bool has_known_ids(const HidDeviceInfo& d) {
    // The USB pair counts on every bus, but the Bluetooth pair counts only on Bluetooth. A device
    // that reports the Bluetooth ids over USB is therefore not "known" and must rely on its vendor
    // collection or its name.
    return has_usb_ids(d) || (d.bus_type == HidBusType::bluetooth && d.vendor_id == BLUETOOTH_VENDOR_ID &&
                              d.product_id == BLUETOOTH_PRODUCT_ID);
}

// Either string is enough, so a device whose product string is absent can still match through its
// manufacturer string.
bool has_known_name(const HidDeviceInfo& d) {
    return ai_keyboard_identity::is_known_ai_keyboard_name(d.product()) ||
           ai_keyboard_identity::is_known_ai_keyboard_name(d.manufacturer());
}

// Only ASCII A–Z are lowered, and every other byte passes through unchanged, so the phrase tables
// below must be written in lowercase ASCII.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// This is a case-sensitive substring search, so the caller lowers the text first; an empty needle
// list yields false.
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// These phrases are searched for only when the error's io_kind did not already decide the class.
constexpr std::array<std::string_view, 5> PERMISSION_TEXTS = {"privilege violation", "permission denied", "access denied",
                                                              "not permitted", "not authorized"};
constexpr std::array<std::string_view, 4> BUSY_TEXTS = {"sharing violation", "resource busy", "device is busy",
                                                        "exclusive access"};

constexpr std::string_view MESSAGE_NEEDS_PERMISSION = "Vellumkey 需要输入监控权限才能打开键盘管理通道。";

// One outcome of the management mapping: the error code, the user's text, the suggested recovery,
// and whether a retry is advised.
struct ManagementRow {
    AiKeyboardErrorCode code;
    std::string_view message;
    AiKeyboardRecoveryAction recovery;
    bool safe_to_retry;
};

// Busy and Other are decided by the failure class alone. For a permission failure the current
// state picks the row, and at_start matters only when the current state is Granted. Example: now
// Granted with at_start Denied gives RestartRequired, the only row with safe_to_retry false.
ManagementRow management_row(HidOpenFailureClass failure_class, PlatformPermissionState now,
                             std::optional<PlatformPermissionState> at_start) {
    switch (failure_class) {
        case HidOpenFailureClass::Busy:
            return {AiKeyboardErrorCode::ManagementBusy, "键盘管理通道正被其他程序占用。",
                    AiKeyboardRecoveryAction::CloseConflictingApp, true};
        case HidOpenFailureClass::Other:
            return {AiKeyboardErrorCode::ManagementOpenFailed, "键盘管理通道打开失败。",
                    AiKeyboardRecoveryAction::ReconnectDevice, true};
        // Falls through to the permission-state switch below.
        case HidOpenFailureClass::PermissionDenied: break;
    }
    constexpr auto settings = AiKeyboardRecoveryAction::OpenInputMonitoringSettings;
    switch (now) {
        case PlatformPermissionState::NotDetermined:
            return {AiKeyboardErrorCode::InputMonitoringNotDetermined, MESSAGE_NEEDS_PERMISSION, settings, true};
        case PlatformPermissionState::NotApplicable:
            // NotApplicable yields DeviceNotConnected but keeps the permission message and the
            // settings recovery.
            return {AiKeyboardErrorCode::DeviceNotConnected, MESSAGE_NEEDS_PERMISSION, settings, true};
        case PlatformPermissionState::Unavailable:
            return {AiKeyboardErrorCode::ManagementOpenDenied, "Vellumkey 无法打开键盘管理通道。", settings, true};
        case PlatformPermissionState::Denied:
            return {AiKeyboardErrorCode::InputMonitoringDenied, "macOS 未允许 Vellumkey 使用输入监控。", settings, true};
        case PlatformPermissionState::Granted: break;
    }
    // An unset at_start compares unequal to both values, so a start-up state that was never
    // recorded falls through to the Inconsistent row.
    if (at_start == PlatformPermissionState::NotDetermined || at_start == PlatformPermissionState::Denied) {
        return {AiKeyboardErrorCode::InputMonitoringRestartRequired,
                "输入监控已在本次运行期间授权，需要完全退出并重新打开 Vellumkey 后生效。",
                AiKeyboardRecoveryAction::RestartApp, false};
    }
    return {AiKeyboardErrorCode::InputMonitoringInconsistent, "macOS 显示输入监控已授权，但键盘管理通道仍被拒绝。",
            settings, true};
}

}  // namespace

// The Other case breaks out of the switch so that the final return also covers values outside the
// enumerators.
std::string_view failure_class_debug(HidOpenFailureClass failure_class) {
    switch (failure_class) {
        case HidOpenFailureClass::PermissionDenied: return "PermissionDenied";
        case HidOpenFailureClass::Busy: return "Busy";
        case HidOpenFailureClass::Other: break;
    }
    return "Other";
}

// Any bus other than USB or Bluetooth, such as i2c or unknown, maps to Other.
AppCommandHidTransport transport_of(HidBusType bus) {
    switch (bus) {
        case HidBusType::usb: return AppCommandHidTransport::Usb;
        case HidBusType::bluetooth: return AppCommandHidTransport::Bluetooth;
        default: return AppCommandHidTransport::Other;
    }
}

std::string_view transport_debug(AppCommandHidTransport transport) {
    switch (transport) {
        case AppCommandHidTransport::Usb: return "Usb";
        case AppCommandHidTransport::Bluetooth: return "Bluetooth";
        case AppCommandHidTransport::Other: break;
    }
    return "Other";
}

// Requires the USB bus and never consults the Bluetooth id pair. Bluetooth ids seen on USB
// therefore pass only when a known name is also present.
bool is_ai_keyboard_usb_vendor_control(const HidDeviceInfo& d) {
    return d.bus_type == HidBusType::usb && is_vendor_collection(d) && (has_usb_ids(d) || has_known_name(d));
}

bool is_ai_keyboard_app_command_control(const HidDeviceInfo& d) {
    return is_vendor_collection(d) && (has_known_ids(d) || has_known_name(d));
}

// Tiers, from highest: known ids with the vendor collection on USB score 13; the vendor collection
// on USB scores 11; known ids with the vendor collection on another bus score 5; known ids alone
// score 4; the vendor collection alone scores 3. Name checks run only for devices that have
// neither known ids nor the vendor collection. Only the order of these numbers matters. Example: a
// Bluetooth keyboard with its Bluetooth ids and the vendor collection scores 5.
std::uint8_t ai_keyboard_hid_open_priority(const HidDeviceInfo& d, std::string_view preferred_name) {
    const bool known = has_known_ids(d);
    const bool vendor = is_vendor_collection(d);
    const bool usb = d.bus_type == HidBusType::usb;
    if (known && vendor && usb) return 13;
    if (vendor && usb) return 11;
    if (known && vendor) return 5;
    if (known) return 4;
    if (vendor) return 3;
    // The preferred name is trimmed but the product string is not. A preferred name that is empty
    // after trimming matches nothing, so such a device can only reach 1 through a known name.
    const std::string_view preferred = text::trim(preferred_name);
    if (!preferred.empty() && d.product() == preferred) return 2;
    if (has_known_name(d)) return 1;
    return 0;
}

std::optional<HidDeviceInfo> preferred_app_command_hid_transport(const std::vector<HidDeviceInfo>& devices,
                                                                 std::string_view preferred_name) {
    const HidDeviceInfo* best = nullptr;
    std::uint8_t best_rank = 0;
    for (const auto& d : devices) {
        if (!is_ai_keyboard_app_command_control(d)) continue;
        const std::uint8_t rank = ai_keyboard_hid_open_priority(d, preferred_name);
        // The >= lets a later device of equal rank replace the earlier one, so among equals the
        // last one in the list wins.
        if (best == nullptr || rank >= best_rank) {
            best = &d;
            best_rank = rank;
        }
    }
    if (best == nullptr) return std::nullopt;
    // Returns a copy, so the result does not depend on the caller's vector staying alive.
    return *best;
}

Result<std::optional<OpenedHid>, HidOpenFailureSummary> try_open_ai_keyboard_hid_matching(
    platform::HidContext& context, HidFilter filter, std::string_view preferred_name, std::string_view label) {
    const std::string_view preferred = text::trim(preferred_name);
    std::vector<std::pair<std::uint8_t, const HidDeviceInfo*>> candidates;
    // The candidates hold pointers into the context's current device list, which this function
    // reads but never refreshes.
    for (const auto& d : context.devices()) {
        if (filter(d)) candidates.emplace_back(ai_keyboard_hid_open_priority(d, preferred), &d);
    }
    // The sort is descending and stable, so devices of equal rank keep their enumeration order and
    // the first of them is tried first; this is the opposite tie-break to
    // preferred_app_command_hid_transport.
    std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) { return a.first > b.first; });
    // No candidate is a success that carries no handle, not a failure summary.
    if (candidates.empty()) return std::optional<OpenedHid>{};

    // Opening in shared mode lets another user of the same collection open it as well.
    context.set_open_exclusive(platform::HidExclusive::off);
    std::vector<std::pair<HidOpenFailureClass, std::string>> failures;
    // Candidates are tried in rank order, and the first success returns at once, so lower-ranked
    // devices are never opened.
    for (const auto& [rank, d] : candidates) {
        auto opened = context.open_path(d->path);
        if (!opened) {
            failures.emplace_back(classify_hid_open_failure(opened.error()),
                                  fmt::format("product='{}' error={}", d->product(), opened.error().text));
            continue;
        }
        VK_LOG_INFO("🎛️ RE Dedizoda {} opened '{}' bus={} usage_page=0x{:04X} usage=0x{:04X}", label, d->product(),
                    platform::hid_bus_type_debug(d->bus_type), d->usage_page, d->usage);
        // A device admitted only by its name gets a warning with its ids, so a wrong match can be
        // spotted in the log.
        if (!has_known_ids(*d)) {
            VK_LOG_WARN(
                "⚠️ RE Dedizoda {} opened a HID device matched by name only: product='{}' manufacturer='{}' "
                "vid=0x{:04X} pid=0x{:04X}",
                label, d->product(), d->manufacturer(), d->vendor_id, d->product_id);
        }
        return std::optional<OpenedHid>(OpenedHid{std::move(*opened), transport_of(d->bus_type)});
    }
    // Reached only when every candidate failed; the summary records how many were tried.
    return fail(summarize_hid_open_failures(candidates.size(), failures));
}

std::optional<OpenedHid> open_ai_keyboard_hid_matching(platform::HidContext& context, HidFilter filter,
                                                       std::string_view preferred_name, std::string_view label) {
    // Collapses an all-failed result into no handle after logging the summary, so callers cannot
    // tell it apart from the no-candidate case.
    auto result = try_open_ai_keyboard_hid_matching(context, filter, preferred_name, label);
    if (result) return std::move(*result);
    const HidOpenFailureSummary& summary = result.error();
    VK_LOG_WARN("RE Dedizoda {} found {} matching HID candidate(s), but all opens failed class={}: {}", label,
                summary.candidate_count, failure_class_debug(summary.failure_class), summary.message);
    return std::nullopt;
}

// The io_kind wins over the text; for example, would_block with the text "permission denied" is
// Busy. The permission phrases are checked before the busy ones, so a text containing both is
// classed as permission.
HidOpenFailureClass classify_hid_open_failure(const platform::HidError& error) {
    if (error.io_kind == platform::HidIoKind::permission_denied) return HidOpenFailureClass::PermissionDenied;
    if (error.io_kind == platform::HidIoKind::would_block) return HidOpenFailureClass::Busy;
    const std::string text = lower_ascii(error.text);
    if (contains_any(text, PERMISSION_TEXTS)) return HidOpenFailureClass::PermissionDenied;
    if (contains_any(text, BUSY_TEXTS)) return HidOpenFailureClass::Busy;
    return HidOpenFailureClass::Other;
}

HidOpenFailureSummary summarize_hid_open_failures(
    std::size_t candidate_count, const std::vector<std::pair<HidOpenFailureClass, std::string>>& failures) {
    HidOpenFailureSummary summary;
    summary.candidate_count = candidate_count;
    // Returns false for an empty list, so no failures or a mix of classes both give Other; for
    // example, PermissionDenied followed by Busy gives Other.
    auto all = [&](HidOpenFailureClass c) {
        return !failures.empty() && std::ranges::all_of(failures, [&](const auto& f) { return f.first == c; });
    };
    if (all(HidOpenFailureClass::PermissionDenied)) summary.failure_class = HidOpenFailureClass::PermissionDenied;
    else if (all(HidOpenFailureClass::Busy)) summary.failure_class = HidOpenFailureClass::Busy;
    else summary.failure_class = HidOpenFailureClass::Other;
    // Texts are joined in the order they were tried, separated by " | ".
    for (const auto& [failure_class, text] : failures) {
        if (!summary.message.empty()) summary.message += " | ";
        summary.message += text;
    }
    return summary;
}

AiKeyboardCommandError map_management_open_failure(AiKeyboardOperation operation,
                                                    const HidOpenFailureSummary& summary) {
    // The system is asked only when the answer matters.
    if (summary.failure_class != HidOpenFailureClass::PermissionDenied) {
        // Busy and Other rows never read the permission state, so fixed placeholders are passed
        // and the system is not queried.
        return map_management_open_failure(operation, summary, PlatformPermissionState::NotApplicable, std::nullopt);
    }
    // The start-up record may be unset, in which case it is passed as nullopt.
    return map_management_open_failure(operation, summary, permissions::check_input_monitoring(),
                                       permissions::STARTUP_INPUT_MONITORING_STATE.get());
}

AiKeyboardCommandError map_management_open_failure(AiKeyboardOperation operation,
                                                    const HidOpenFailureSummary& summary, PlatformPermissionState now,
                                                    std::optional<PlatformPermissionState> at_start) {
    const ManagementRow row = management_row(summary.failure_class, now, at_start);
    AiKeyboardCommandError error;
    // The diagnostic keeps the raw per-candidate texts, while message holds the user's text.
    error.diagnostic = fmt::format("{} HID candidate(s) failed: {}", summary.candidate_count, summary.message);
    error.message = row.message;
    error.operation = operation;
    error.safe_to_retry = row.safe_to_retry;
    // The transport is always Usb, whichever bus the failed candidates used.
    error.transport = AiKeyboardTransport::Usb;
    // A status read has no effect to report, while any other operation is marked as not started.
    error.effect = operation == AiKeyboardOperation::ReadStatus ? AiKeyboardEffectState::None
                                                                : AiKeyboardEffectState::NotStarted;
    error.recovery = row.recovery;
    error.code = row.code;
    return error;
}

std::string map_feature_report_error_message(std::string_view label, const platform::HidError& error) {
    // This is a case-sensitive substring match on the raw text; only this error gets the longer
    // explanation, and every other error gets the generic form.
    if (error.text.find("data was not found") != std::string::npos) {
        return fmt::format(
            "通过 USB HID Feature Report 写入 Vellumkey AI 失败 '{}': macOS 未接受当前 vendor collection "
            "上的管理报文；该事实本身不能区分权限、连接或设备能力问题。原始错误: {}",
            label, error.text);
    }
    return fmt::format("通过 HID Feature Report 写入 Vellumkey AI 失败 '{}': {}", label, error.text);
}

}  // namespace vk::ai_keyboard_hid
