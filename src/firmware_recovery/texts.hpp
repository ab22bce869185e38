/*
 * Holds only constexpr string_view constants, so every text has static storage and no code runs to
 * build it. Many names appear in two namespaces (CONNECT_FAILED, LEGACY_UNSUPPORTED,
 * AUDIO_UNKNOWN, WRITE_FAILED, ERASE_FAILED and others), so each use must be qualified with
 * messages::, reasons:: or log_lines::. A text with {} is a format string whose placeholders take
 * arguments in the order they appear.
 */
#pragma once
// The recovery install's texts, next to the firmware error vocabulary
// (firmware_update/error.hpp) whose codes they go with: the user messages of
// each failure and step, the English reasons of a bootstrap catalog rejection
// (log only) and the log lines ({} as fmt fills them).

#include <string_view>

namespace vk::firmware_recovery {

inline constexpr std::string_view LOG_TARGET = "firmware_recovery";

namespace messages {
// The bootstrap release.
inline constexpr std::string_view TRUST_FLOOR = "官方恢复目录低于最低可信版本，已停止升级。";
inline constexpr std::string_view VERIFYING = "正在确认官方固件…";
inline constexpr std::string_view DOWNLOADING = "正在下载官方固件…";
inline constexpr std::string_view READY = "官方固件已准备好，正在检测下载模式中的键盘…";
// Finding and connecting the keyboard.
inline constexpr std::string_view PORTS_UNREADABLE = "无法检测键盘。请保持 USB 连接，短按并松开一次 BOOT 后重试。";
// Unlike PORTS_UNREADABLE and NO_KEYBOARD, this message does not ask for another BOOT press. It
// says nothing was written and asks for the app to be reinstalled.
inline constexpr std::string_view SERIAL_UNAVAILABLE =
    "这台电脑缺少连接键盘串口所需的组件，无法检测键盘，尚未写入。请重新安装 App 后重试。";
inline constexpr std::string_view NO_KEYBOARD = "未找到下载模式中的键盘。请保持键盘开机，短按并松开一次 BOOT 后重试。";
inline constexpr std::string_view SEVERAL_KEYBOARDS = "检测到多台可升级设备。请只保留目标键盘的 USB 连接后重试。";
inline constexpr std::string_view PORT_BUSY = "无法连接键盘。请关闭其他可能占用键盘的程序后重试。";
inline constexpr std::string_view CONNECT_FAILED =
    "无法与下载模式建立连接。请使用 USB 数据线连接并保持键盘开机，短按并松开一次 BOOT 后重试。";
// The hardware.
inline constexpr std::string_view INFO_UNAVAILABLE = "无法读取下载设备的芯片、存储和 MAC，请检查连接后重试。";
// Covers a chip or flash-size mismatch together; FLASH_SIZE_MISMATCH speaks of the flash size
// alone.
inline constexpr std::string_view CHIP_MISMATCH = "此设备的芯片或存储容量与 Vellumkey V2 不兼容。";
inline constexpr std::string_view MAC_UNAVAILABLE = "无法读取完整的设备 MAC，请重新检测键盘。";
// UNREADABLE asks the user to check the connection, while UNKNOWN below only asks for a new check;
// both state that nothing was written.
inline constexpr std::string_view FLASH_SIZE_UNREADABLE = "无法读取设备存储容量，尚未写入。请检查连接后重新检测。";
inline constexpr std::string_view FLASH_SIZE_UNKNOWN = "无法确认设备存储容量，尚未写入。请重新检测。";
inline constexpr std::string_view FLASH_SIZE_MISMATCH = "此设备的存储容量与 Vellumkey V2 不兼容。";
inline constexpr std::string_view SECURITY_UNAVAILABLE = "无法确认键盘安全状态，已停止升级。";
inline constexpr std::string_view SECURITY_INCOMPATIBLE =
    "这台设备启用了不兼容的安全设置，App 已停止写入。请联系 Vellumkey 支持。";
// Flash reads.
inline constexpr std::string_view READ_INTERRUPTED = "读取键盘状态时 USB 连接中断，请重新进入下载模式后重试。";
inline constexpr std::string_view READ_INCOMPLETE = "键盘返回的数据长度不完整，已停止操作。";
// What is installed.
inline constexpr std::string_view PARTITIONS_INCOMPLETE = "设备分区信息不完整，已停止升级。";
inline constexpr std::string_view PARTITION_LABEL = "设备分区名称无法识别，已停止升级。";
inline constexpr std::string_view PARTITION_FOREIGN = "设备不是受支持的 Vellumkey V2 标准分区。";
inline constexpr std::string_view PARTITIONS_UNTERMINATED = "设备分区信息没有正确结束，已停止升级。";
inline constexpr std::string_view PARTITIONS_UNSUPPORTED = "设备不是受支持的 Vellumkey V2 标准分区，已停止升级。";
inline constexpr std::string_view APP_UNRECOGNISED = "当前程序不是可识别的 ESP32-S3 固件，已停止升级。";
inline constexpr std::string_view APP_VERSION_UNREADABLE = "无法读取当前程序版本，已停止升级。";
inline constexpr std::string_view APP_NAME_UNREADABLE = "无法读取当前程序名称，已停止升级。";
// A program name, not a failure message: it is the text shown for the official firmware among the
// installed-program texts.
inline constexpr std::string_view OFFICIAL_PROGRAM = "Vellumkey 官方固件";
inline constexpr std::string_view LEGACY_UNSUPPORTED =
    "当前恢复包无法保留这台键盘的旧设置。请使用支持清除重装的新版官方恢复包。";
inline constexpr std::string_view ROUTINE_CAPABLE =
    "当前键盘支持普通 App 更新，无需进入一次性升级模式。请正常开机后重试。";
inline constexpr std::string_view AUTHORIZED_OTHER_DEVICE =
    "进入下载模式后的设备与普通更新中确认的键盘不一致，尚未写入。";
inline constexpr std::string_view RELEASE_MOVED_ON = "官方恢复版本已经变化，请正常开机并重新检查更新。";
inline constexpr std::string_view MIGRATION_OUT_OF_RANGE =
    "这台键盘不在已验证的保留迁移范围，尚未写入；请使用普通更新或联系支持。";
inline constexpr std::string_view TAIL_NOT_BLANK = "键盘尾部存在未知内容，保留迁移已停止，尚未写入。";
// Inspection steps.
inline constexpr std::string_view INSPECTING = "正在核对连接设备…";
inline constexpr std::string_view IDENTIFYING = "正在识别键盘上的当前程序…";
inline constexpr std::string_view HASHING_TO_KEEP = "正在核对需要保留的个人设置…";
inline constexpr std::string_view HASHING_KEPT = "正在确认个人设置保持不变…";
// The recovery's operations.
inline constexpr std::string_view ALREADY_RUNNING = "已有键盘固件升级正在进行。";
// Like the other after-write texts, it tells the user not to retry, to keep the keyboard off and
// to contact support.
inline constexpr std::string_view BLOCKED = "上一次写入结果无法安全确认。请不要重试，保持键盘关机并联系 Vellumkey 支持。";
inline constexpr std::string_view NOT_CONFIGURED = "当前 App 尚未配置键盘固件发布公钥，已拒绝升级。";
inline constexpr std::string_view FETCHING = "正在获取官方固件…";
inline constexpr std::string_view INSPECTED = "设备核对完成，尚未写入。请确认设备信息。";
inline constexpr std::string_view REVALIDATING = "写入前正在再次确认同一台键盘…";
// Texts about a possibly changed flash (BLOCKED, this one, KEPT_UNVERIFIABLE, KEPT_MISMATCH,
// WRITE_FAILED, ERASE_FAILED, WRITE_WORKER_ENDED) warn against repeating. Texts from before the
// write instead invite a new check, so a new message belongs on one side of that line.
inline constexpr std::string_view FAILED_AFTER_WRITE = "写入结果无法安全确认，请不要重复操作。";
inline constexpr std::string_view FAILED_BEFORE_WRITE = "设备核对或写入前复核未通过，尚未写入。";
inline constexpr std::string_view NO_BOOT_PENDING = "当前没有等待开机确认的一次性升级。";
inline constexpr std::string_view NO_TARGET_VERSION = "一次性升级缺少目标版本，无法确认开机结果。";
inline constexpr std::string_view BOOT_UNCONFIRMED = "尚未确认本次安装的目标键盘已正常启动，请连接原键盘后重试。";
inline constexpr std::string_view IMPORT_UNCONFIRMED = "固件已启动，原有设置的导入尚未确认，请保持连接后重试。";
// {} is the target version.
inline constexpr std::string_view REBOOT_CONFIRMED = "已确认键盘正在运行官方 {}。";
inline constexpr std::string_view KEYBOARD_BUSY = "键盘正在执行其他操作，请完成后重试。";
inline constexpr std::string_view RECORDING_ACTIVE = "请先结束语音输入，再升级键盘。";
inline constexpr std::string_view AUDIO_UNKNOWN = "暂时无法确认键盘音频状态，请重启 App 后重试。";
inline constexpr std::string_view AUDIO_BUSY = "键盘麦克风或音频任务正在进行，请结束后再升级。";
inline constexpr std::string_view STALE_CONFIRMATION = "设备信息已经变化，请重新检测并确认目标键盘。";
inline constexpr std::string_view ERASE_CONFIRMATION =
    "重新安装会清除原程序、键位、网络、蓝牙配对和音效设置，请先明确确认。";
inline constexpr std::string_view DISCONNECTED = "已断开，未写入固件。";
// The write.
inline constexpr std::string_view REVALIDATION_FAILED = "写入前无法再次确认设备和安全状态，尚未写入。请重新检测。";
inline constexpr std::string_view DIGEST_UNAVAILABLE =
    "这台电脑缺少校验固件所需的系统组件，无法确认写入结果，尚未写入。请重新安装 App 后重试。";
inline constexpr std::string_view OTHER_DEVICE = "写入前检测到另一台设备，尚未写入。请重新检测目标键盘。";
inline constexpr std::string_view PARTITIONS_CHANGED = "写入前设备分区已经变化，尚未写入。请重新检测。";
inline constexpr std::string_view PROGRAM_CHANGED = "写入前键盘上的当前程序已经变化，尚未写入。请重新检测。";
inline constexpr std::string_view KEPT_CHANGED = "写入前检测到原有设置已经变化，尚未写入。请重新检测。";
// ERASING and WRITING warn against unplugging or cutting power; WRITING_SEGMENT, VERIFYING_WRITTEN
// and CONTINUING carry no such warning.
inline constexpr std::string_view ERASING = "正在清除原程序和个人设置，请勿拔出 USB 或关闭电源…";
inline constexpr std::string_view WRITING = "正在写入官方固件，请勿拔出 USB 或关闭电源…";
inline constexpr std::string_view WRITING_SEGMENT = "正在写入官方固件…";
inline constexpr std::string_view VERIFYING_WRITTEN = "正在核对刚写入的固件…";
inline constexpr std::string_view CONTINUING = "正在继续安装官方固件…";
inline constexpr std::string_view KEPT_UNVERIFIABLE =
    "写入完成后暂时无法确认个人设置是否保持不变。请不要反复操作，保持键盘关机并联系 Vellumkey 支持。";
inline constexpr std::string_view KEPT_MISMATCH = "写入后个人设置区域校验不一致。请不要开机，并联系 Vellumkey 支持。";
inline constexpr std::string_view WRITE_FAILED = "官方固件尚未完整写入。请保持键盘关机并联系支持。";
// Unlike WRITE_FAILED, it warns that the original program may already be erased.
inline constexpr std::string_view ERASE_FAILED = "清除旧内容时连接异常，原程序可能已被清除。请保持键盘关机并联系支持。";
// {} is the target version.
inline constexpr std::string_view WRITTEN = "官方 {} 已写入。请关闭键盘电源，再正常开机。";
inline constexpr std::string_view WRITE_WORKER_ENDED =
    "写入任务意外结束。请不要反复操作，保持键盘关机并联系 Vellumkey 支持。";
inline constexpr std::string_view CHECK_WORKER_ENDED = "写入前复核任务意外结束，请重新检测键盘。";
// The commands.
inline constexpr std::string_view UPDATE_ACTIVE = "已有键盘固件更新正在进行。";
inline constexpr std::string_view DEVICE_IO_HELD = "应用更新或键盘维护正在进行，请稍后重试。";
inline constexpr std::string_view PRESERVING_ONLY =
    "当前恢复包仅支持保留设置的旧版迁移，暂不支持清除重装。请使用新版官方恢复包。";
inline constexpr std::string_view INSPECTION_ENDED = "键盘检测任务意外结束，请重新进入下载模式后重试。";
inline constexpr std::string_view CONFIRMATIONS_MISSING = "请先确认目标键盘和 USB、电源连接。";
inline constexpr std::string_view BOOT_CHECK_BUSY = "键盘正在执行其他操作，请稍后重新确认开机状态。";
inline constexpr std::string_view BOOT_CHECK_ENDED = "暂时无法确认键盘开机状态，请稍后重试。";
inline constexpr std::string_view BOOT_QUERY_FAILED = "尚未确认原键盘已正常启动，请连接本次安装的键盘并正常开机后重试。";
// The last of the command messages; it refuses a cancel rather than reporting a failure.
inline constexpr std::string_view CANNOT_CANCEL = "当前升级不能安全取消。";
}  // namespace messages

namespace reasons {
inline constexpr std::string_view POINTER_SCHEMA = "bootstrap latest schema mismatch";
// Fits a pointer whose signed schema belongs to the other channel, such as a schema 3 release
// served at the reinstall paths through publish's migration_location.
inline constexpr std::string_view CHANNEL_SCHEMA = "requested migration/reinstall channel does not match signed schema";
// The compared value is the pointer's manifest_sha256, which the test release computes from the
// exact served manifest text.
inline constexpr std::string_view MANIFEST_DIGEST = "bootstrap manifest digest differs from signed pointer";
inline constexpr std::string_view MANIFEST_SCHEMA = "bootstrap manifest schema mismatch";
inline constexpr std::string_view SEGMENT_BODY = "bootstrap segment length or SHA-256 mismatch";
inline constexpr std::string_view POINTER_IDENTITY = "bootstrap latest identity mismatch";
inline constexpr std::string_view MANIFEST_IDENTITY = "bootstrap manifest identity mismatch";
inline constexpr std::string_view APP_FLOOR = "bootstrap minimum app version is below the reviewed floor";
inline constexpr std::string_view FLASH_CONTRACT = "bootstrap flash contract is unsafe";
inline constexpr std::string_view PRESERVE_CONTRACT = "legacy bootstrap preserve contract changed";
// Goes with the manifest's erase_all flag, which the test release sets true only for schema 2.
inline constexpr std::string_view REPLACE_ALL = "reinstall bootstrap must explicitly replace all flash data";
inline constexpr std::string_view NOTES_EMPTY = "bootstrap release notes are empty";
inline constexpr std::string_view PUBLISHED_AT = "bootstrap published_at is not canonical UTC";
// The test release always carries four segments, one per SEGMENT_TABLE row.
inline constexpr std::string_view SEGMENT_COUNT = "bootstrap manifest does not contain exactly four segments";
inline constexpr std::string_view SEGMENT_IDENTITY = "bootstrap segment identity mismatch";
inline constexpr std::string_view SEGMENT_SIZE = "bootstrap segment size is unsafe";
inline constexpr std::string_view ALLOWLIST_SIZE = "bootstrap legacy allowlist size is invalid";
inline constexpr std::string_view LEGACY_IMAGE = "bootstrap legacy image is invalid";
// Two entries of accepted_legacy_images with the same sha256 trigger this, whatever their
// versions.
inline constexpr std::string_view ALLOWLIST_DUPLICATE = "bootstrap legacy allowlist contains a duplicate digest";
inline constexpr std::string_view OFFLINE_EMPTY = "bootstrap offline package is empty";
inline constexpr std::string_view URL_NOT_CANONICAL = "bootstrap URL is not canonical";
// The only reason about the write rather than the catalog: the segment bytes held in memory no
// longer match before writing.
inline constexpr std::string_view SEGMENT_CHANGED = "recovery segment changed in memory before write";
}  // namespace reasons

namespace log_lines {
inline constexpr std::string_view STATE_POISONED = "Firmware recovery state lock was poisoned; retaining inner state";
inline constexpr std::string_view SESSION_POISONED = "Firmware recovery session lock was poisoned; retaining inner state";
// These texts are not literals known to fmt at compile time, so they must be formatted through
// fmt::runtime. There, too few arguments throw fmt::format_error and extra ones are ignored.
inline constexpr std::string_view PORTS_FAILED = "Could not enumerate recovery serial ports: {}";
// Two arguments: the port name first, then the error.
inline constexpr std::string_view OPEN_FAILED = "Could not open recovery serial port {}: {}";
inline constexpr std::string_view CONNECT_FAILED = "Could not establish ESP32-S3 recovery connection: {}";
inline constexpr std::string_view INFO_FAILED = "Could not read recovery device info: {}";
inline constexpr std::string_view FLASH_SIZE_FAILED = "Could not freshly detect recovery Flash size: {}";
// Both eFuse lines take the read error as their one argument.
inline constexpr std::string_view CRYPT_CNT_FAILED = "Could not read SPI_BOOT_CRYPT_CNT eFuse: {}";
inline constexpr std::string_view SECURE_BOOT_FAILED = "Could not read SECURE_BOOT_EN eFuse: {}";
// {:x} prints lower-case hex with no prefix, hence the literal 0x: address 0x8000 and size 0xC00
// print as "address=0x8000 size=0xc00".
inline constexpr std::string_view READ_FAILED = "Could not read recovery flash range address=0x{:x} size=0x{:x}: {}";
inline constexpr std::string_view LEGACY_UNSUPPORTED = "Legacy preserve recovery cannot inspect prior contents: {} {}";
// Five arguments in order: operation id, phase, write_started, code and the message.
inline constexpr std::string_view REJECTED =
    "Firmware recovery rejected operation_id={} phase={} write_started={} code={}: {}";
inline constexpr std::string_view AUDIO_UNKNOWN = "Could not inspect keyboard audio before recovery: {}";
inline constexpr std::string_view REVALIDATION_FAILED = "Recovery hardware/security revalidation failed: {}";
inline constexpr std::string_view DIGEST_UNAVAILABLE = "Recovery write refused, its checks cannot run: {}";
inline constexpr std::string_view KEPT_UNVERIFIABLE = "Could not verify preserved recovery ranges after write: {}";
// The write and erase lines both report failures after the commit boundary, matching
// messages::WRITE_FAILED and messages::ERASE_FAILED.
inline constexpr std::string_view WRITE_FAILED = "ESP32-S3 recovery write failed after commit boundary: {}";
inline constexpr std::string_view ERASE_FAILED = "ESP32-S3 reinstall erase failed after commit boundary: {}";
// after_write takes a bool, which fmt prints as true or false.
inline constexpr std::string_view RECOVERY_FAILED = "Keyboard firmware recovery failed after_write={}: {}";
inline constexpr std::string_view WRITE_WORKER_ENDED = "Firmware recovery write worker panicked: {}";
inline constexpr std::string_view INSPECTION_ENDED = "Firmware recovery inspection worker panicked: {}";
inline constexpr std::string_view BOOT_CHECK_ENDED = "Recovery boot verification worker failed: {}";
inline constexpr std::string_view BOOT_QUERY_FAILED = "Recovery boot device query did not confirm the target: {}";
}  // namespace log_lines

}  // namespace vk::firmware_recovery
