/*
 * Defines the firmware failure value and the fixed texts around it. It holds a 31-code enum with
 * one-byte ordinals, that enum's JSON mapping by snake_case name, and the
 * FirmwareUpdateCommandError record of code and message. Three text tables follow: user messages
 * for FirmwareUpdateCommandError::make, English catalog rejection reasons, and fmt patterns for
 * log records filed under LOG_TARGET. A new code must be added to the enum, to the count, to the
 * describe list here and to CODE_NAMES in error.cpp, always in ordinal order.
 */
#pragma once
// The one failure value of the keyboard firmware work: a code from a closed
// vocabulary and a user-facing message. It is what a firmware command rejects
// with, what the update and recovery snapshots carry, and what every internal
// step returns. The page keys its own text on the code.

#include "base/json/json.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::firmware_update {

// Ordinals are fixed (stored as one byte); only the snake_case texts leave the process.
enum class FirmwareUpdateErrorCode : std::uint8_t {
    // Ordinals run from 0 to 30 with no gaps. code_text and code_debug_name index CODE_NAMES by
    // this number, so a code's position must match its row there.
    not_configured = 0,
    catalog_unavailable = 1,
    catalog_invalid = 2,
    app_too_old = 3,
    update_changed = 4,
    hardware_busy = 5,
    recording_active = 6,
    device_not_found = 7,
    device_ambiguous = 8,
    bootstrap_required = 9,
    confirmation_required = 10,
    external_power_required = 11,
    release_history_conflict = 12,
    downgrade_rejected = 13,
    device_security_unavailable = 14,
    device_rejected = 15,
    recovery_connection_failed = 16,
    recovery_identity_unavailable = 17,
    recovery_hardware_mismatch = 18,
    recovery_security_incompatible = 19,
    recovery_boot_unconfirmed = 20,
    legacy_recovery_unsupported = 21,
    erase_confirmation_required = 22,
    device_changed = 23,
    preserve_mismatch = 24,
    recovery_blocked = 25,
    unsupported_platform = 26,
    update_channel_unavailable = 27,
    transport = 28,
    cancelled = 29,
    // The last ordinal. It is also the record's default code and the name code_text falls back to
    // for out-of-range values.
    internal = 30,
};

// Sizes the CODE_NAMES table: internal's ordinal plus one, 30 + 1.
inline constexpr std::size_t FIRMWARE_UPDATE_ERROR_CODE_COUNT = 31;

// "catalog_unavailable"
[[nodiscard]] std::string_view code_text(FirmwareUpdateErrorCode code);
// "CatalogUnavailable", for logs.
[[nodiscard]] std::string_view code_debug_name(FirmwareUpdateErrorCode code);

// JSON reading and writing of a code use these names, which repeat the text column of CODE_NAMES.
// If a name changes in only one place, code_text and the serialized code would disagree.
inline auto describe(json::tag<FirmwareUpdateErrorCode>) {
    using C = FirmwareUpdateErrorCode;
    return json::enumeration<C>({
        {"not_configured", C::not_configured},
        {"catalog_unavailable", C::catalog_unavailable},
        {"catalog_invalid", C::catalog_invalid},
        {"app_too_old", C::app_too_old},
        {"update_changed", C::update_changed},
        {"hardware_busy", C::hardware_busy},
        {"recording_active", C::recording_active},
        {"device_not_found", C::device_not_found},
        {"device_ambiguous", C::device_ambiguous},
        {"bootstrap_required", C::bootstrap_required},
        {"confirmation_required", C::confirmation_required},
        {"external_power_required", C::external_power_required},
        {"release_history_conflict", C::release_history_conflict},
        {"downgrade_rejected", C::downgrade_rejected},
        {"device_security_unavailable", C::device_security_unavailable},
        {"device_rejected", C::device_rejected},
        {"recovery_connection_failed", C::recovery_connection_failed},
        {"recovery_identity_unavailable", C::recovery_identity_unavailable},
        {"recovery_hardware_mismatch", C::recovery_hardware_mismatch},
        {"recovery_security_incompatible", C::recovery_security_incompatible},
        {"recovery_boot_unconfirmed", C::recovery_boot_unconfirmed},
        {"legacy_recovery_unsupported", C::legacy_recovery_unsupported},
        {"erase_confirmation_required", C::erase_confirmation_required},
        {"device_changed", C::device_changed},
        {"preserve_mismatch", C::preserve_mismatch},
        {"recovery_blocked", C::recovery_blocked},
        {"unsupported_platform", C::unsupported_platform},
        {"update_channel_unavailable", C::update_channel_unavailable},
        {"transport", C::transport},
        {"cancelled", C::cancelled},
        {"internal", C::internal},
    });
}

// Compared on both fields by the defaulted ==, so tests must match the message text as well as the
// code.
struct FirmwareUpdateCommandError {
    // A value-initialized error reads as internal with an empty message.
    FirmwareUpdateErrorCode code = FirmwareUpdateErrorCode::internal;
    std::string message;

    // Copies the view into an owned string, so a message built in a temporary buffer outlives that
    // buffer.
    [[nodiscard]] static FirmwareUpdateCommandError make(FirmwareUpdateErrorCode code, std::string_view message) {
        return FirmwareUpdateCommandError{code, std::string(message)};
    }
    [[nodiscard]] bool operator==(const FirmwareUpdateCommandError&) const = default;
};

// Exactly {"code","message"}, in that order.
inline auto describe(json::tag<FirmwareUpdateCommandError>) {
    using E = FirmwareUpdateCommandError;
    return json::record<E>("FirmwareUpdateCommandError", json::field("code", &E::code),
                           json::field("message", &E::message))
        .refuse_unknown()
        .object_only();
}

// The JSON a command rejects with: the record's object.
[[nodiscard]] json::Value to_rejection(const FirmwareUpdateCommandError& error);
// FirmwareUpdateCommandError { code: CatalogInvalid, message: "…" }
[[nodiscard]] std::string debug_text(const FirmwareUpdateCommandError& error);

// The messages of the catalog, its fetch and the cache: the texts the user sees.
namespace messages {
// Only APP_TOO_OLD and DEVICE_STATUS_OTHER hold a {} placeholder. Those two need fmt before use;
// every other text here can go straight to FirmwareUpdateCommandError::make.
inline constexpr std::string_view CATALOG_INVALID = "官方固件目录未通过安全校验，已停止更新。";
// The exact text the control test expects, paired with not_configured, when begin is called on a
// control whose key text is blank.
inline constexpr std::string_view KEY_MISSING = "当前 App 尚未配置键盘固件发布公钥，已拒绝检查和写入。";
inline constexpr std::string_view KEY_INVALID = "键盘固件发布公钥配置无效，已拒绝检查和写入。";
inline constexpr std::string_view APP_VERSION_UNKNOWN = "无法确认当前 App 版本，请先更新 Vellumkey。";
// {} is the minimum version as the manifest writes it.
inline constexpr std::string_view APP_TOO_OLD = "此固件需要 Vellumkey {} 或更高版本，请先更新 App。";
inline constexpr std::string_view CLIENT_UNAVAILABLE = "固件更新服务暂时不可用。";
inline constexpr std::string_view CANCELLED = "固件更新已停止；设备会在 5 秒无更新流量后退出维护态，并保留安全检查点供稍后继续。";
inline constexpr std::string_view CANNOT_CONNECT = "暂时无法连接官方固件服务，请检查网络后重试。";
inline constexpr std::string_view SERVICE_UNAVAILABLE = "官方固件服务暂时不可用，请稍后重试。";
inline constexpr std::string_view DOWNLOAD_INTERRUPTED = "固件下载中断，请保持网络连接后重试。";
inline constexpr std::string_view CACHE_NO_PARENT = "无法创建固件缓存目录。";
inline constexpr std::string_view CACHE_SAVE_FAILED = "无法保存固件缓存，请检查磁盘空间。";
inline constexpr std::string_view CACHE_SYNC_FAILED = "无法安全保存固件缓存，请检查磁盘空间。";
inline constexpr std::string_view RESUME_ENCODE_FAILED = "无法保存固件续传状态。";
// The keyboard's firmware channel over USB.
inline constexpr std::string_view FRAME_TOO_LONG = "固件传输帧超过协议上限。";
inline constexpr std::string_view CHANNEL_UNAVAILABLE = "键盘更新通道暂时不可用，请稍后重试。";
inline constexpr std::string_view CHANNEL_SHORT_WRITE = "键盘更新通道没有完整接收请求，请稍后重试。";
inline constexpr std::string_view CHANNEL_SILENT_AWAKE = "键盘更新通道暂时没有响应，请保持键盘唤醒后重试。";
inline constexpr std::string_view CHANNEL_READ_FAILED = "键盘更新通道读取失败，请稍后重试。";
inline constexpr std::string_view CHANNEL_SILENT = "键盘更新通道暂时没有响应，请稍后重试。";
inline constexpr std::string_view CHANNEL_NEEDS_RESTART = "键盘仍已连接，但新版更新通道暂时不可用，请重启键盘后重试。";
inline constexpr std::string_view CHANNEL_MISMATCH = "键盘返回的更新能力与实际通道不一致，已停止更新。";
inline constexpr std::string_view CHANNEL_STATE_INCONSISTENT = "固件更新事务的 USB 通道状态不一致。";
inline constexpr std::string_view CHANNEL_SECURITY_REVOKED = "键盘在更新过程中撤销了已绑定通道的安全能力，已停止更新。";
inline constexpr std::string_view STATUS_INCOMPLETE = "设备未返回完整的 Vellumkey V2 OTA 身份，已拒绝写入固件。";
inline constexpr std::string_view STATUS_CAPABILITY_INVALID = "设备返回的固件更新能力无效，已停止更新。";
inline constexpr std::string_view STATUS_STATE_UNKNOWN = "设备返回了未知的固件更新状态，已停止更新。";
inline constexpr std::string_view STATUS_CONTRADICTORY = "设备固件更新状态自相矛盾，已停止更新。";
inline constexpr std::string_view STATUS_NO_IDENTITY = "无法确认键盘的稳定设备身份，已拒绝写入固件。";
inline constexpr std::string_view STATUS_SEQUENCE_INVALID = "设备返回的运行版本高于防降级下限，已停止更新。";
inline constexpr std::string_view STATUS_CAPABILITY_COMBINATION = "设备返回的固件更新能力组合无效，已停止更新。";
inline constexpr std::string_view DEVICE_BUSY = "键盘正在播放音效或执行其他任务，请结束后重试。";
inline constexpr std::string_view EXTERNAL_POWER = "固件更新必须由 USB 外部供电，请连接数据线后重试。";
inline constexpr std::string_view BOARD_OR_SEQUENCE_REJECTED = "设备拒绝了固件板型或镜像内发布序号，已停止更新。";
inline constexpr std::string_view RELEASE_HISTORY = "键盘的历史更新记录与当前运行版本不一致，普通更新已安全停止。";
inline constexpr std::string_view IMAGE_TOO_LARGE = "固件镜像超过设备 OTA 分区上限。";
inline constexpr std::string_view IMAGE_DIGEST_MISMATCH = "设备校验到固件镜像哈希不一致，已停止更新。";
inline constexpr std::string_view IMAGE_SIGNATURE_REJECTED = "设备拒绝了固件内置签名，已停止更新。";
// {} is the status byte in decimal.
inline constexpr std::string_view DEVICE_STATUS_OTHER = "键盘拒绝固件更新请求（设备状态码 {}）。";
// Opening the keyboard for firmware work.
inline constexpr std::string_view USB_CHANNEL_BUSY = "键盘 USB 管理通道正在执行其他操作，请稍后重试。";
// open_firmware_device pairs this text with transport when no HID context can be made. log_lines
// has a namesake for the log record, so the namespace must be spelled out.
inline constexpr std::string_view HID_INIT_FAILED = "无法初始化键盘 USB 通道，请重新连接数据线。";
// Paired with device_ambiguous when more than one vendor control collection is listed, before any
// device is opened.
inline constexpr std::string_view DEVICE_AMBIGUOUS =
    "检测到多台 Vellumkey USB 键盘。为避免更新错误设备，请只保留目标键盘后重试。";
// Paired with device_not_found when no matching collection could be opened.
inline constexpr std::string_view DEVICE_NOT_FOUND = "没有找到键盘 USB 管理通道，请使用可传输数据的 USB 线连接键盘。";
// The transfer's progress texts.
inline constexpr std::string_view WAITING_FOR_RECONNECT = "等待键盘 USB 重新连接；设备端检查点已保留…";
inline constexpr std::string_view RESUMING_FROM_CHECKPOINT = "连接中断，正在按设备检查点恢复…";
inline constexpr std::string_view DEVICE_BUSY_WAITING = "键盘正在完成当前音效或操作，完成后会自动继续…";
inline constexpr std::string_view COMMITTED_WAITING_REBOOT = "设备已完成镜像提交，正在等待自动重启…";
inline constexpr std::string_view WRITING = "正在通过 USB 写入备用固件分区…";
inline constexpr std::string_view WRITING_RESUMED = "已按设备安全检查点恢复，正在继续写入…";
inline constexpr std::string_view WRITE_INTERRUPTED = "连接中断，正在等待键盘并恢复写入…";
inline constexpr std::string_view FINALIZING = "设备正在校验完整镜像与内置签名…";
inline constexpr std::string_view RESTART_RESUMED = "设备重启后回到安全检查点，正在继续写入…";
inline constexpr std::string_view REBOOTING = "新固件已通过设备签名校验，键盘正在重启并执行自检…";
// The transfer's failures.
inline constexpr std::string_view OTHER_KEYBOARD = "USB 重新连接后检测到另一台键盘，已停止续传。";
inline constexpr std::string_view DOWNGRADE_REJECTED = "键盘已记录更高的发布版本，当前官方版本不能安全安装。";
inline constexpr std::string_view SECURITY_REPAIR_NEEDED = "当前键盘需要先恢复为最新官方版本。";
inline constexpr std::string_view RESUME_POSITION_INVALID = "设备返回的固件续传位置无效，已停止写入。";
inline constexpr std::string_view WRITE_OFFSET_MISMATCH = "设备确认的固件偏移与发送内容不一致，已停止写入。";
inline constexpr std::string_view CHANNEL_NOT_BOUND = "固件更新尚未绑定 USB 通道，无法提交镜像。";
inline constexpr std::string_view COMMIT_TIMEOUT = "无法在限定时间内完成设备端镜像提交；安全检查点仍保留，可重新继续。";
inline constexpr std::string_view COMMIT_OTHER_KEYBOARD = "固件提交阶段检测到另一台键盘，已停止操作。";
inline constexpr std::string_view COMMIT_BOUNDS_INVALID = "设备在提交前返回了不一致的镜像边界，已停止操作。";
inline constexpr std::string_view CONFIRM_TIMEOUT =
    "键盘未在限定时间内确认新固件；请保持 USB 连接并重新检查，设备会自动回滚失败镜像。";
inline constexpr std::string_view REBOOT_OTHER_IDENTITY = "键盘重启后的设备身份与更新目标不一致。";
}  // namespace messages

// The English reasons of a catalog rejection; they reach the log only.
namespace reasons {
// Each reason names the rule a catalog item broke. All are fixed English texts with no
// placeholders.
inline constexpr std::string_view VERSION_NOT_STRICT = "stable release version is not strict x.y.z";
inline constexpr std::string_view VERSION_OUT_OF_RANGE = "version component is out of range";
// Two separate reasons for digests: one for a text that is not in the canonical 64-character
// lower-case form, one for characters that are not hexadecimal.
inline constexpr std::string_view SHA256_NOT_CANONICAL = "SHA-256 is not canonical 64-character lowercase hexadecimal";
inline constexpr std::string_view SHA256_INVALID_HEX = "SHA-256 contains invalid hexadecimal";
inline constexpr std::string_view SIGNATURE_NOT_UTF8 = "signature is not UTF-8 base64";
inline constexpr std::string_view SIGNATURE_NOT_CANONICAL = "signature base64 is not canonical";
inline constexpr std::string_view SIGNATURE_NOT_BASE64 = "signature is not valid base64";
// 64 bytes is the Ed25519 signature size; the public key check in log_lines expects 32 bytes, the
// Ed25519 key size.
inline constexpr std::string_view SIGNATURE_LENGTH = "Ed25519 signature length is not 64 bytes";
inline constexpr std::string_view SIGNATURE_FAILED = "Ed25519 signature verification failed";
inline constexpr std::string_view URL_UNPARSABLE = "URL cannot be parsed";
// The origin must match exactly, not merely share a host, and URL_PATH_MISMATCH below covers the
// path separately.
inline constexpr std::string_view URL_OUTSIDE_ORIGIN = "URL is outside the exact official HTTPS origin";
inline constexpr std::string_view URL_PATH_MISMATCH = "URL path does not match the fixed endpoint";
inline constexpr std::string_view POINTER_IDENTITY = "latest.json identity mismatch";
inline constexpr std::string_view POINTER_SCHEMA = "latest.json schema mismatch";
inline constexpr std::string_view MANIFEST_IDENTITY = "manifest identity or image bounds are invalid";
inline constexpr std::string_view MANIFEST_SCHEMA = "manifest.json schema mismatch";
inline constexpr std::string_view PUBLISHED_AT = "published_at is not RFC3339";
inline constexpr std::string_view DISAGREE = "latest.json and manifest.json disagree";
inline constexpr std::string_view MANIFEST_DIGEST = "manifest SHA-256 does not match latest.json";
inline constexpr std::string_view CONTENT_LENGTH_OVER = "response content-length exceeds policy";
inline constexpr std::string_view BODY_OVER = "response body exceeds policy";
inline constexpr std::string_view IMAGE_LENGTH = "firmware image length differs from manifest";
inline constexpr std::string_view IMAGE_DIGEST = "firmware image SHA-256 differs from manifest";
}  // namespace reasons

// The log lines of the catalog, its fetch and the cache ({} placeholders as fmt fills them).
namespace log_lines {
// The placeholders in log_lines are filled by fmt in the order each pattern lists them.
inline constexpr std::string_view CATALOG_REJECTED = "Firmware catalog rejected: {}";
inline constexpr std::string_view KEY_NOT_BASE64 = "Firmware catalog public key is not valid base64: {}";
inline constexpr std::string_view KEY_LENGTH = "Firmware catalog public key has {} bytes, expected 32";
inline constexpr std::string_view CLIENT_FAILED = "Could not construct firmware catalog HTTP client: {}";
// DOWNLOAD_FAILED takes the url and then the error, while DOWNLOAD_STATUS takes the status and
// then the url. The arguments must follow each pattern's own order.
inline constexpr std::string_view DOWNLOAD_FAILED = "Firmware download failed url={}: {}";
inline constexpr std::string_view DOWNLOAD_STATUS = "Firmware download returned {} url={}";
inline constexpr std::string_view STREAM_FAILED = "Firmware response stream failed url={}: {}";
inline constexpr std::string_view CACHE_CREATE_DIR = "Could not create firmware cache directory: {}";
inline constexpr std::string_view CACHE_CREATE_TEMP = "Could not create firmware cache temporary file: {}";
inline constexpr std::string_view CACHE_WRITE = "Could not write firmware cache: {}";
inline constexpr std::string_view CACHE_SYNC = "Could not sync firmware cache: {}";
inline constexpr std::string_view CACHE_PERSIST = "Could not persist firmware cache: {}";
inline constexpr std::string_view RESUME_ENCODE = "Could not encode firmware resume marker: {}";
inline constexpr std::string_view CACHE_REMOVE = "Could not remove completed firmware cache {}: {}";
inline constexpr std::string_view CACHE_DISCARD = "Discarding invalid cached firmware image";
inline constexpr std::string_view OUT_WRITE_FAILED = "Firmware interrupt OUT write failed: {}";
// The expected size is fixed in the text as 64; only the actual byte count is filled in.
inline constexpr std::string_view OUT_SHORT_WRITE = "Firmware interrupt OUT short write: expected=64 actual={}";
inline constexpr std::string_view IN_READ_FAILED = "Firmware interrupt IN read failed: {}";
inline constexpr std::string_view FEATURE_WRITE_FAILED = "Firmware feature report write failed: {}";
inline constexpr std::string_view FEATURE_READ_RETRY =
    "Firmware feature report read failed; retrying the same idempotent frame (1/1): {}";
inline constexpr std::string_view FEATURE_READ_FAILED = "Firmware feature report read failed: {}";
inline constexpr std::string_view INTERRUPT_PROBE_UNAVAILABLE =
    "Firmware interrupt OTA probe unavailable; trying one legacy Feature query: {}";
// open_firmware_device fills this with the guard error's display text and logs it as a warning.
inline constexpr std::string_view USB_BUSY = "Firmware USB management channel is busy: {}";
// Filled with the HID context error's text and logged as an error; the user sees
// messages::HID_INIT_FAILED instead.
inline constexpr std::string_view HID_INIT_FAILED = "Could not initialize firmware HID inventory: {}";
// Four placeholders, filled in order: operation, running sequence, minimum sequence, candidate
// sequence.
inline constexpr std::string_view PREPARE_HISTORY_CONFLICT =
    "Firmware prepare reported a release history conflict operation={} running_sequence={} minimum_sequence={} "
    "candidate_sequence={}";
// REBOOT_ACK_LOST takes an error text and REBOOT_STATUS takes a status value. Both patterns state
// that the device's fallback reboot stays armed.
inline constexpr std::string_view REBOOT_ACK_LOST =
    "Firmware reboot acknowledgement was lost: {}; device fallback reboot remains armed";
inline constexpr std::string_view REBOOT_STATUS =
    "Firmware reboot command returned status {}; device fallback reboot remains armed";
}  // namespace log_lines

// The module name firmware log records carry.
inline constexpr std::string_view LOG_TARGET = "firmware_update";

}  // namespace vk::firmware_update
