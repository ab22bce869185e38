/*
 * Pushes a configuration to the keyboard and reads its status over a BLE GATT session, as
 * coroutines on an injected clock. Before a push, the status characteristic is read twice, a
 * refresh apart, and the capabilities it reports choose the path. The content path writes request
 * frames and polls an acknowledgement characteristic for matching replies; the older path writes
 * chunked reports and then polls status until it confirms length and CRC. The read-only status
 * path re-acquires the session after stale lifecycle errors, and the map_ functions turn acquire,
 * push and read failures into command errors with a code, recovery action, effect state and retry
 * flag.
 */
#include "ai_keyboard_management/ble.hpp"

#include "ai_keyboard_content/bundle.hpp"
#include "ai_keyboard_content/transfer.hpp"
#include "ai_keyboard_device/gatt.hpp"
#include "ai_keyboard_device/step.hpp"
#include "ai_keyboard_hid/content.hpp"
#include "ai_keyboard_hid/reports.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vk::ai_keyboard_management {

namespace {

using namespace std::chrono_literals;
using ai_keyboard_device::AiKeyboardAcquireErrorKind;
using ai_keyboard_device::AiKeyboardBleSession;
using ai_keyboard_device::await_ble_step;
using ai_keyboard_device::LIFECYCLE_STALE_MARKER;
using ai_keyboard_device::StepTimeoutText;
using ai_keyboard_error::AiKeyboardCommandError;
using ai_keyboard_error::AiKeyboardEffectState;
using ai_keyboard_error::AiKeyboardErrorCode;
using ai_keyboard_error::AiKeyboardOperation;
using ai_keyboard_error::AiKeyboardRecoveryAction;
using ai_keyboard_error::AiKeyboardTransport;
using error::AppError;
using tidewire::api::CharPropFlags;
using tidewire::api::Characteristic;
using tidewire::api::WriteType;

// A refresh waits 250 ms between its two reads. Chunk gaps depend on the write type. Confirmation
// polls up to 40 times, first after 150 ms and then every 100 ms, so 150 + 39 × 100 = 4050 ms of
// waiting at most, plus read time.
constexpr time::Duration REFRESH_DELAY = 250ms;
constexpr time::Duration GAP_WITH_RESPONSE = 20ms;
constexpr time::Duration GAP_WITHOUT_RESPONSE = 45ms;
constexpr int CONFIRMATION_POLLS = 40;
constexpr time::Duration FIRST_POLL_DELAY = 150ms;
constexpr time::Duration NEXT_POLL_DELAY = 100ms;
// The whole content transfer must finish within 240 s. Each frame gets up to two sends, each
// followed by an 1800 ms window of acknowledgement reads 10 ms apart.
constexpr time::Duration CONTENT_DEADLINE = 240s;
constexpr time::Duration ACK_WINDOW = 1800ms;
constexpr time::Duration ACK_POLL = 10ms;
constexpr time::Duration CONTENT_PAUSE = 50ms;
// Deadline for preparing the two content characteristics, counted from the start of the content
// push.
constexpr time::Duration CONTENT_PREPARE = 15s;

// In this file, 2, 3, 7 and 8 select the config write, status read, content write and content
// acknowledgement characteristics.
tidewire::Uuid uuid(std::uint8_t nn) { return ai_keyboard_device::keyboard_uuid(nn); }

// Views the bytes as text without copying, so the view must not outlive bytes.
std::string_view text_of(const tidewire::api::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

AppError config_error(std::string text) { return AppError::config(std::move(text)); }

// Keyboard management's steps: an adapter step's time-out would carry the
// authorisation hint.
async::Task<Result<tidewire::api::Bytes, AppError>> read_step(time::Clock& clock, const AiKeyboardBleSession& session,
                                                             Characteristic characteristic, std::string_view label) {
    co_return co_await await_ble_step<tidewire::api::Bytes>(clock, label, session.peripheral().read(characteristic),
                                                            StepTimeoutText::with_authorisation_hint);
}

async::Task<Result<void, AppError>> write_step(time::Clock& clock, const AiKeyboardBleSession& session,
                                               Characteristic characteristic, tidewire::api::Bytes bytes, WriteType type,
                                               std::string_view label) {
    co_return co_await await_ble_step<void>(clock, label,
                                            session.peripheral().write(characteristic, std::move(bytes), type),
                                            StepTimeoutText::with_authorisation_hint);
}

// Two reads a refresh apart, combined by the refresh rules.
async::Task<Result<AiKeyboardConfigStatus, ConfigStatusReadFailure>> refresh_status(time::Clock& clock,
                                                                                    const AiKeyboardBleSession& session,
                                                                                    Characteristic status) {
    // If the first read fails, the refresh fails with class 0 and the second read is never made.
    auto first = co_await read_step(clock, session, status, "请求 RE Dedizoda 刷新状态");
    if (!first) co_return std::unexpected(ConfigStatusReadFailure{0, std::move(first.error())});
    co_await async::sleep_for(clock, REFRESH_DELAY);
    auto second = co_await read_step(clock, session, status, "读取 RE Dedizoda 最新状态");
    // A failed second read still reaches resolve_config_status_refresh, as an error beside the
    // first read's text, and that function decides the outcome.
    Result<std::string, AppError> refreshed = second ? Result<std::string, AppError>(std::string(text_of(*second)))
                                                     : Result<std::string, AppError>(std::unexpected(second.error()));
    co_return resolve_config_status_refresh(text_of(*first), refreshed);
}

std::size_t text_limit_of(const AiKeyboardConfigStatus& status) {
    // Only a keyboard that reports exactly the large limit gets it; any other value, larger or
    // smaller, falls back to the default.
    return status.capabilities.fixed_text_max_bytes == ai_keyboard_content::LARGE_TEXT_LIMIT
               ? ai_keyboard_content::LARGE_TEXT_LIMIT
               : ai_keyboard_content::DEFAULT_TEXT_LIMIT;
}

async::Task<Result<AiKeyboardPushSummary, AppError>> push_legacy(time::Clock& clock, const AiKeyboardBleSession& session,
                                                                 std::string_view purpose,
                                                                 const ai_keyboard_content::KeyboardConfig& config,
                                                                 std::optional<std::uint16_t> requested_sleep,
                                                                 Characteristic config_characteristic, WriteType type,
                                                                 bool* write_started) {
    // The older path always validates against the default limit, whatever the keyboard reports.
    auto text_ok = ai_keyboard_content::validate_text_limit(config, ai_keyboard_content::DEFAULT_TEXT_LIMIT);
    if (!text_ok) co_return std::unexpected(config_error(std::move(text_ok.error())));
    const auto payload = config.bytes();
    auto reports = ai_keyboard_hid::encode_config_reports(payload);
    if (!reports) co_return std::unexpected(config_error(std::move(reports.error())));
    // CRC over the whole payload. It is passed with the payload length to both confirmation checks
    // below.
    const std::uint16_t crc = ai_keyboard_hid::crc16_ccitt_false(payload);
    const std::string& name = session.device_name();

    *write_started = true;
    const std::size_t n = reports->size();
    for (std::size_t i = 0; i < n; ++i) {
        VK_LOG_INFO("🧩 写入 RE Dedizoda 配置分片 {}/{} -> '{}'", i + 1, n, name);
        // Each encoded report is written without its first byte.
        tidewire::api::Bytes body((*reports)[i].begin() + 1, (*reports)[i].end());
        auto written = co_await write_step(clock, session, config_characteristic, std::move(body), type, "写入 RE Dedizoda GATT 配置");
        if (!written) co_return std::unexpected(std::move(written.error()));
        co_await async::sleep_for(clock, type == WriteType::WithResponse ? GAP_WITH_RESPONSE : GAP_WITHOUT_RESPONSE);
    }

    AiKeyboardPushSummary summary;
    summary.device_name = name;
    summary.transport = AiKeyboardTransport::Bluetooth;
    summary.bytes = config.text().size();
    summary.chunks = n;
    // Without a status characteristic, the summary is returned after the writes with no
    // confirmation check.
    const auto status_characteristic = session.characteristic(uuid(3));
    if (!status_characteristic) {
        VK_LOG_WARN("⚠️ RE Dedizoda '{}' 没有状态读回特征 {}，无法确认{}", name, ai_keyboard_device::STATUS_READ_UUID,
                    purpose);
        co_return summary;
    }
    std::optional<AiKeyboardConfigStatus> latest;
    std::optional<std::string> unparsable;
    bool confirmed = false;
    // Stops at the first confirming status or after 40 polls. A failed read ends the push with
    // that error.
    for (int attempt = 1; attempt <= CONFIRMATION_POLLS && !confirmed; ++attempt) {
        co_await async::sleep_for(clock, attempt == 1 ? FIRST_POLL_DELAY : NEXT_POLL_DELAY);
        auto read = co_await read_step(clock, session, *status_characteristic, "读取 RE Dedizoda 配置状态");
        if (!read) co_return std::unexpected(std::move(read.error()));
        auto status = parse_config_status(text_of(*read));
        // An unparsable status does not stop polling; its raw text is kept only for the final
        // warning when no status ever parsed.
        if (!status) {
            const std::string raw = format_raw_config_status(text_of(*read));
            VK_LOG_WARN("⚠️ RE Dedizoda 配置状态暂不可解析 attempt={} raw='{}': {}", attempt, raw,
                        status.error().display_text());
            unparsable = fmt::format("{} ({})", raw, status.error().display_text());
            continue;
        }
        VK_LOG_INFO("🔁 RE Dedizoda 配置状态: {}", format_config_status(*status));
        // Confirmation needs both the mode check and the USB push check against payload length,
        // CRC and requested sleep.
        confirmed = config_status_confirms_mode(*status, payload.size(), crc) &&
                    usb_push_confirms(payload.size(), crc, requested_sleep, *status);
        // latest keeps the last parsed status, confirming or not, and it goes into the summary.
        latest = std::move(*status);
    }
    // An unconfirmed push still returns success, with confirmed false and the warning logged.
    if (!confirmed) {
        VK_LOG_WARN("⚠️ RE Dedizoda 未确认{}：期望 bytes={} crc16={}，最后状态={}", purpose, payload.size(), crc,
                    latest ? format_config_status(*latest) : unparsable.value_or("无状态"));
    }
    VK_LOG_INFO("✅ RE Dedizoda GATT {}写入完成: '{}'", purpose, name);
    summary.confirmed = confirmed;
    summary.status = std::move(latest);
    co_return summary;
}

// The reply frame the acknowledgement characteristic holds, when it answers
// `request`: tag "VR", version 1, a result of at most 12, a payload of at most
// 34 bytes with zeros after it.
std::optional<ai_keyboard_hid::ContentReply> reply_for(const tidewire::api::Bytes& value, std::uint32_t request) {
    // Offsets: 0–1 tag, 2 version, 3 result, 4–7 request little-endian, 8–23 transaction, 24–27
    // value little-endian, 28 data length, 29 onward data and then zero padding to 63 bytes.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(value[at]) | (static_cast<std::uint32_t>(value[at + 1]) << 8) |
               (static_cast<std::uint32_t>(value[at + 2]) << 16) | (static_cast<std::uint32_t>(value[at + 3]) << 24);
    };
    // Any other length, tag or version, or a result above 12, means the value is not a reply.
    if (value.size() != 63 || value[0] != 'V' || value[1] != 'R' || value[2] != 1 || value[3] > 12) return std::nullopt;
    // A reply to a different request is ignored, so a value left from an earlier frame is not
    // taken for this one.
    if (u32(4) != request) return std::nullopt;
    const std::size_t length = value[28];
    if (length > ai_keyboard_hid::CONTENT_DATA_MAX) return std::nullopt;
    // Example: length 5 makes bytes 29–33 data, and bytes 34–62 must all be zero; any nonzero byte
    // there rejects the frame.
    if (std::any_of(value.begin() + 29 + static_cast<std::ptrdiff_t>(length), value.end(), [](std::uint8_t b) { return b != 0; })) {
        return std::nullopt;
    }
    ai_keyboard_hid::ContentReply reply;
    reply.result = value[3];
    reply.request = request;
    std::copy_n(value.begin() + 8, 16, reply.transaction.begin());
    reply.value = u32(24);
    reply.data.assign(value.begin() + 29, value.begin() + 29 + static_cast<std::ptrdiff_t>(length));
    return reply;
}

async::Task<Result<AiKeyboardPushSummary, AppError>> push_content_via_ble(time::Clock& clock, AiKeyboardBleSession& session,
                                                                          const ai_keyboard_content::KeyboardConfig& config,
                                                                          std::optional<std::uint16_t> requested_sleep,
                                                                          bool* write_started) {
    std::vector<tidewire::Uuid> content_characteristics;
    content_characteristics.push_back(uuid(7));
    content_characteristics.push_back(uuid(8));
    auto prepared = co_await session.prepare_write_characteristics(std::move(content_characteristics),
                                                                   clock.now() + CONTENT_PREPARE);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto status_characteristic = session.required_characteristic_after_acquire(uuid(3), "配置状态读取");
    if (!status_characteristic) co_return std::unexpected(std::move(status_characteristic.error()));
    // Capabilities are read after preparation, so the text limit and the sleep check use the
    // current status.
    auto refreshed = co_await refresh_status(clock, session, *status_characteristic);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error().error));
    // A keyboard without the content capability fails before anything is written.
    if (!refreshed->capabilities.content_v1) {
        co_return std::unexpected(config_error("当前键盘未就绪于新版内容存储，配置尚未发送"));
    }
    if (requested_sleep) {
        auto capable = require_auto_sleep_capability(refreshed->capabilities);
        if (!capable) co_return std::unexpected(std::move(capable.error()));
    }
    auto bundle = ai_keyboard_content::encode_with_text_limit(config, text_limit_of(*refreshed));
    if (!bundle) co_return std::unexpected(config_error(std::move(bundle.error())));
    auto content_write = session.required_characteristic_after_acquire(uuid(7), "配置写入");
    if (!content_write) co_return std::unexpected(std::move(content_write.error()));
    auto content_ack = session.required_characteristic_after_acquire(uuid(8), "配置写入");
    if (!content_ack) co_return std::unexpected(std::move(content_ack.error()));

    // Each pass sends one frame, until the transfer produces its proof.
    auto transfer = ai_keyboard_content::Transfer::create(std::move(*bundle));
    const time::Instant deadline = clock.now() + CONTENT_DEADLINE;
    while (!transfer.proof()) {
        // The overall deadline is checked only between frames, so one frame's sends and reads can
        // run past it.
        if (clock.now() >= deadline) co_return std::unexpected(config_error("内容保存确认超时"));
        auto frame = transfer.next();
        if (!frame) co_return std::unexpected(config_error(std::move(frame.error())));
        // Checked before every frame, so a change of session generation between frames ends the
        // push with its error.
        auto current = session.require_current_generation();
        if (!current) co_return std::unexpected(std::move(current.error()));
        *write_started = true;
        const auto request = ai_keyboard_hid::encode_content_request(*frame);
        std::optional<ai_keyboard_content::Accepted> accepted;
        // At most two sends of the same frame. After each send, the acknowledgement is read every
        // 10 ms until a matching reply arrives or 1800 ms pass, so up to about 3.6 s of reading
        // per frame.
        for (int send = 0; send < 2 && !accepted; ++send) {
            tidewire::api::Bytes body(request.begin() + 1, request.end());
            auto written = co_await write_step(clock, session, *content_write, std::move(body), WriteType::WithResponse,
                                               "写入键盘内容分片");
            if (!written) co_return std::unexpected(std::move(written.error()));
            const time::Instant window_end = clock.now() + ACK_WINDOW;
            while (!accepted && clock.now() < window_end) {
                auto value = co_await read_step(clock, session, *content_ack, "读取键盘内容回执");
                if (!value) co_return std::unexpected(std::move(value.error()));
                // A value that is not this frame's reply only leads to another read after
                // ACK_POLL.
                if (auto reply = reply_for(*value, frame->request)) {
                    // A matching reply that the transfer rejects ends the push. An accepted one
                    // leaves the read loop, and accepted then stops the send loop.
                    auto taken = transfer.accept(*frame, *reply);
                    if (!taken) co_return std::unexpected(config_error(std::move(taken.error())));
                    accepted = *taken;
                    break;
                }
                co_await async::sleep_for(clock, ACK_POLL);
            }
        }
        // Neither send got a matching reply within its window.
        if (!accepted) co_return std::unexpected(config_error("内容保存回执超时，未切换设备或载体重发"));
        if (*accepted == ai_keyboard_content::Accepted::pause) co_await async::sleep_for(clock, CONTENT_PAUSE);
    }

    AiKeyboardPushSummary summary;
    summary.device_name = session.device_name();
    summary.transport = AiKeyboardTransport::Bluetooth;
    summary.bytes = config.text().size();
    summary.chunks = transfer.frames();
    // confirmed comes from the transfer reaching its proof, not from the status read that follows.
    summary.confirmed = true;
    summary.content = transfer.proof();
    // A failed or unparsable final read leaves status unset but does not fail the push.
    auto saved = co_await read_step(clock, session, *status_characteristic, "读取保存后的键盘状态");
    if (saved) {
        auto status = parse_config_status(text_of(*saved));
        if (status) summary.status = std::move(*status);
    }
    co_return summary;
}

AiKeyboardCommandError ble_error(AiKeyboardOperation operation, AiKeyboardErrorCode code,
                                 AiKeyboardRecoveryAction recovery, AiKeyboardEffectState effect, bool safe,
                                 std::string_view message, const AppError& cause) {
    // diagnostic carries the cause's display text and message the user-facing text; transport is
    // always Bluetooth.
    AiKeyboardCommandError e;
    e.diagnostic = cause.display_text();
    e.message = message;
    e.operation = operation;
    e.safe_to_retry = safe;
    e.transport = AiKeyboardTransport::Bluetooth;
    e.effect = effect;
    e.recovery = recovery;
    e.code = code;
    return e;
}

constexpr std::string_view RECOVERING = "蓝牙键盘管理连接正在恢复，请稍后再试。";

}  // namespace

// The caller passes write_started, which the chosen path sets once writing begins; the caller's
// failure mapping depends on it. The write type is chosen from the config characteristic's
// properties, but only the older path uses it, because the content path always writes with
// response.
async::Task<Result<AiKeyboardPushSummary, AppError>> push_config_json_inner(std::string preferred_name,
                                                                             std::string purpose, std::string config_json,
                                                                             AiKeyboardBleSession& session,
                                                                             bool* write_started, time::Clock& clock) {
    VK_LOG_INFO("🔎 开始查找 RE Dedizoda {}服务: preferred='{}' payload={} bytes", purpose, preferred_name,
                config_json.size());
    VK_LOG_INFO("📻 RE Dedizoda {}通过当前 PRESENT 的 BLE GATT 发送并等待{}确认", purpose, purpose);
    const auto config = ai_keyboard_content::KeyboardConfig::read(std::move(config_json));
    auto requested_sleep = requested_sleep_after_minutes(config);
    // An error fails here. Otherwise the value is an optional, and empty means no sleep was
    // requested.
    if (!requested_sleep) co_return std::unexpected(std::move(requested_sleep.error()));
    auto config_characteristic = session.required_characteristic_after_acquire(uuid(2), "配置写入");
    if (!config_characteristic) co_return std::unexpected(std::move(config_characteristic.error()));
    const bool without_response = config_characteristic->properties.contains(CharPropFlags::WRITE_WITHOUT_RESPONSE);
    const WriteType type = without_response ? WriteType::WithoutResponse : WriteType::WithResponse;
    VK_LOG_INFO("🧩 RE Dedizoda 配置写入特征 properties={} write_type={}", config_characteristic->properties.debug(),
                without_response ? "without-response" : "with-response");
    const auto status_characteristic = session.characteristic(uuid(3));
    // A missing status characteristic fails here, before any write. Later in the older path, the
    // same absence only skips confirmation.
    if (!status_characteristic) co_return std::unexpected(config_error("无法读取键盘当前能力，配置尚未发送"));
    auto before = co_await refresh_status(clock, session, *status_characteristic);
    if (!before) co_return std::unexpected(std::move(before.error().error));
    if (*requested_sleep) {
        auto capable = require_auto_sleep_capability(before->capabilities);
        if (!capable) co_return std::unexpected(std::move(capable.error()));
    }
    // The capabilities from this refresh choose the path; the content path refreshes again after
    // preparing its characteristics.
    if (before->capabilities.content_v1) {
        co_return co_await push_content_via_ble(clock, session, config, *requested_sleep, write_started);
    }
    co_return co_await push_legacy(clock, session, purpose, config, *requested_sleep, *config_characteristic, type,
                                   write_started);
}

async::Task<Result<AiKeyboardStatusSummary, ConfigStatusReadFailure>> read_config_status_json_inner(
    std::string preferred_name, AiKeyboardBleSession session, time::Instant readiness_deadline, time::Clock& clock) {
    Result<AiKeyboardConfigStatus, ConfigStatusReadFailure> result =
        std::unexpected(ConfigStatusReadFailure{0, AppError::internal("no status read")});
    if (const auto status_characteristic = session.characteristic(uuid(3))) {
        result = co_await refresh_status(clock, session, *status_characteristic);
    } else {
        // Without the characteristic, the error comes from the post-acquire lookup and is class 0.
        result = std::unexpected(
            ConfigStatusReadFailure{0, session.required_characteristic_after_acquire(uuid(3), "配置状态读取").error()});
    }
    std::uint32_t recoveries = 0;
    // Only stale lifecycle errors lead to re-acquiring; any other failure goes straight to the
    // failure handling below.
    while (!result && ai_keyboard_device::is_stale_lifecycle_error(result.error().error)) {
        VK_LOG_INFO(
            "RE Dedizoda BLE status read crossed a stale peripheral lifecycle; reacquiring once and replaying only the "
            "read-only status transaction");
        // Checked only before the first re-acquire: a passed readiness deadline ends with class 3
        // after invalidating the stale lifecycle. Later rounds skip this check.
        if (recoveries == 0 && clock.now() >= readiness_deadline) {
            co_await std::move(session).invalidate_stale_lifecycle();
            co_return std::unexpected(ConfigStatusReadFailure{
                3, config_error(fmt::format("RE Dedizoda {}管理通道在当前就绪期限内仍未完成；后续显式操作会接管仍在运行的底层任务",
                                            READ_RECOVERY_PURPOSE))});
        }
        AiKeyboardBleSession::Reacquire request{readiness_deadline, preferred_name, std::string(READ_RECOVERY_PURPOSE),
                                                uuid(3), recoveries};
        // session is moved into the re-acquire; on failure the function returns without using it
        // again.
        auto reacquired = co_await std::move(session).reacquire_after_stale_lifecycle(std::move(request));
        ++recoveries;
        if (!reacquired) {
            const auto& failure = reacquired.error();
            AppError error = failure.error;
            // Missing-channel and timeout failures are rewritten to carry LIFECYCLE_STALE_MARKER.
            // The class is then 3 if is_stale_lifecycle_error accepts the resulting error, and 0
            // otherwise.
            if (failure.kind == AiKeyboardAcquireErrorKind::ChannelMissing ||
                failure.kind == AiKeyboardAcquireErrorKind::Timeout) {
                error = config_error(fmt::format(
                    "{}: 蓝牙外设刚刚重新连接，App 已自动重新获取当前 GATT 会话一次，但连接仍在恢复中。底层错误: {}",
                    LIFECYCLE_STALE_MARKER, failure.error.display_text()));
            }
            const std::uint64_t failure_class = ai_keyboard_device::is_stale_lifecycle_error(error) ? 3 : 0;
            VK_LOG_WARN("⚠️ RE Dedizoda GATT 状态读取不可用: {}", error.display_text());
            co_return std::unexpected(ConfigStatusReadFailure{failure_class, std::move(error)});
        }
        session = std::move(*reacquired);
        const auto again = session.characteristic(uuid(3));
        // A re-acquired session without the status characteristic leaves the loop with class 0.
        if (!again) {
            result = std::unexpected(ConfigStatusReadFailure{
                0, session.required_characteristic_after_acquire(uuid(3), "配置状态读取").error()});
            break;
        }
        result = co_await refresh_status(clock, session, *again);
    }
    if (!result) {
        ConfigStatusReadFailure failure = std::move(result.error());
        VK_LOG_WARN("⚠️ RE Dedizoda GATT 状态读取不可用: {}", failure.display_text());
        // A stale error is forced to class 3 and invalidates only the stale lifecycle. Class 1
        // keeps the session, and any other class invalidates it.
        if (ai_keyboard_device::is_stale_lifecycle_error(failure.error)) {
            failure.failure_class = 3;
            co_await std::move(session).invalidate_stale_lifecycle();
        } else if (failure.failure_class != 1) {
            co_await std::move(session).invalidate();
        }
        co_return std::unexpected(std::move(failure));
    }
    VK_LOG_INFO("🔁 RE Dedizoda 只读状态: {}", format_config_status(*result));
    AiKeyboardStatusSummary summary;
    // Falls back to the preferred name when the session reports an empty device name.
    summary.device_name = session.device_name().empty() ? preferred_name : session.device_name();
    summary.transport = AiKeyboardTransport::Bluetooth;
    summary.status = std::move(*result);
    summary.system_connected = true;
    co_return summary;
}

AiKeyboardCommandError map_ble_acquire_failure(AiKeyboardOperation operation,
                                               const ai_keyboard_device::AiKeyboardAcquireError& failure) {
    VK_LOG_WARN("RE Dedizoda BLE readiness failed operation={} kind={} detail={}",
                ai_keyboard_error::operation_log_name(operation), ai_keyboard_device::debug(failure.kind),
                failure.error.display_text());
    // An acquire failure comes before any effect: none for a status read, not started for any
    // other operation.
    const auto effect = operation == AiKeyboardOperation::ReadStatus ? AiKeyboardEffectState::None
                                                                     : AiKeyboardEffectState::NotStarted;
    // Of these kinds, only ChannelMissing is marked not retryable, and it asks for the Bluetooth
    // pairing to be repaired.
    switch (failure.kind) {
        case AiKeyboardAcquireErrorKind::Unavailable:
            return ble_error(operation, AiKeyboardErrorCode::ManagementChannelMissing,
                             AiKeyboardRecoveryAction::ReconnectDevice, effect, true, "键盘管理通道暂时不可用。",
                             failure.error);
        case AiKeyboardAcquireErrorKind::ChannelMissing:
            return ble_error(operation, AiKeyboardErrorCode::BluetoothPairingRepairRequired,
                             AiKeyboardRecoveryAction::RepairBluetoothPairing, effect, false,
                             "系统蓝牙配对缓存与当前键盘服务不一致，需要重新配对。", failure.error);
        case AiKeyboardAcquireErrorKind::StaleLifecycle:
            return ble_error(operation, AiKeyboardErrorCode::TransportRecovering, AiKeyboardRecoveryAction::Retry,
                             effect, true, RECOVERING, failure.error);
        case AiKeyboardAcquireErrorKind::Timeout:
            return ble_error(operation, AiKeyboardErrorCode::OperationTimeout, AiKeyboardRecoveryAction::ReconnectDevice,
                             effect, true, "蓝牙键盘管理连接响应超时。", failure.error);
        // Other falls through to the generic open failure after the switch.
        case AiKeyboardAcquireErrorKind::Other: break;
    }
    return ble_error(operation, AiKeyboardErrorCode::ManagementOpenFailed, AiKeyboardRecoveryAction::ReconnectDevice,
                     effect, true, "键盘管理通道打开失败。", failure.error);
}

// A failed status read has no effect and can be retried. For any other operation the effect is
// unknown, so it is not retryable and no recovery is offered.
AiKeyboardCommandError map_ble_operation_failure(AiKeyboardOperation operation, const AppError& error) {
    if (operation == AiKeyboardOperation::ReadStatus) {
        return ble_error(operation, AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::Retry,
                         AiKeyboardEffectState::None, true, "蓝牙键盘状态读取失败。", error);
    }
    return ble_error(operation, AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardRecoveryAction::None,
                     AiKeyboardEffectState::Unknown, false, "蓝牙键盘配置结果无法确认。", error);
}

// Once writing has started, the push maps to an unknown effect. Before that, a stale error maps to
// recovering, and anything else to a retryable not-started failure.
AiKeyboardCommandError map_ble_config_failure(const AppError& error, bool write_started) {
    if (write_started) return map_ble_operation_failure(AiKeyboardOperation::PushConfig, error);
    if (ai_keyboard_device::is_stale_lifecycle_error(error)) {
        return ble_error(AiKeyboardOperation::PushConfig, AiKeyboardErrorCode::TransportRecovering,
                         AiKeyboardRecoveryAction::Retry, AiKeyboardEffectState::NotStarted, true, RECOVERING, error);
    }
    return ble_error(AiKeyboardOperation::PushConfig, AiKeyboardErrorCode::ManagementIoFailed,
                     AiKeyboardRecoveryAction::Retry, AiKeyboardEffectState::NotStarted, true,
                     "键盘配置尚未发送，请核对连接和设置后重试。", error);
}

AiKeyboardCommandError map_ble_status_read_failure(const ConfigStatusReadFailure& failure) {
    // Class 3 or a stale error maps to recovering; classes 1 and 2 map to an invalid response;
    // everything else becomes the generic read failure.
    if (failure.failure_class == 3 || ai_keyboard_device::is_stale_lifecycle_error(failure.error)) {
        return ble_error(AiKeyboardOperation::ReadStatus, AiKeyboardErrorCode::TransportRecovering,
                         AiKeyboardRecoveryAction::Retry, AiKeyboardEffectState::None, true, RECOVERING, failure.error);
    }
    if (failure.failure_class == 1 || failure.failure_class == 2) {
        return ble_error(AiKeyboardOperation::ReadStatus, AiKeyboardErrorCode::ProtocolInvalidResponse,
                         AiKeyboardRecoveryAction::Retry, AiKeyboardEffectState::None, true,
                         "键盘返回了无法识别的状态。", failure.error);
    }
    return map_ble_operation_failure(AiKeyboardOperation::ReadStatus, failure.error);
}

}  // namespace vk::ai_keyboard_management
