/*
 * Runs the keyboard's two management commands, pushing a configuration and reading its status,
 * over whichever physical link a presence probe reports. The public entry points first take the
 * app state's keyboard device I/O admission. They then wrap the per-command routine in a deadline
 * and turn a timeout into a typed error. The per-command routines send USB work to a blocking job
 * on the shared runtime, and Bluetooth work through a session acquired from the device manager. A
 * class 0 Bluetooth status failure falls back to the system's Bluetooth record, and command
 * failures leave as AiKeyboardCommandError values. A separate helper launches the system Bluetooth
 * settings.
 */
#include "ai_keyboard_management/commands.hpp"

#include "ai_keyboard_connection/connection.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_device/gatt.hpp"
#include "ai_keyboard_hid/listener/listener.hpp"
#include "ai_keyboard_hid/reports.hpp"
#include "ai_keyboard_identity/identity.hpp"
#include "ai_keyboard_management/ble.hpp"
#include "ai_keyboard_management/rules.hpp"
#include "ai_keyboard_management/usb.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/text.hpp"
#include "platform/platform.hpp"
#include "platform/system_tools.hpp"

#include <fmt/format.h>

namespace vk::ai_keyboard_management {

namespace {

using ai_keyboard_connection::AiKeyboardConnectionTransport;
using ai_keyboard_error::AiKeyboardCommandError;
using ai_keyboard_error::AiKeyboardEffectState;
using ai_keyboard_error::AiKeyboardErrorCode;
using ai_keyboard_error::AiKeyboardOperation;
using ai_keyboard_error::AiKeyboardRecoveryAction;
using ai_keyboard_error::AiKeyboardTransport;
using error::AppError;

// Builds a typed error. When effect is not given, a status read reports None because it changes
// nothing, and any other operation reports NotStarted. The safe argument becomes safe_to_retry.
AiKeyboardCommandError command_error(AiKeyboardOperation operation, AiKeyboardErrorCode code,
                                     AiKeyboardRecoveryAction recovery, bool safe,
                                     std::optional<AiKeyboardTransport> transport, std::string_view message,
                                     std::string diagnostic,
                                     std::optional<AiKeyboardEffectState> effect = std::nullopt) {
    AiKeyboardCommandError e;
    e.diagnostic = std::move(diagnostic);
    e.message = message;
    e.operation = operation;
    e.safe_to_retry = safe;
    e.transport = transport;
    e.effect = effect.value_or(operation == AiKeyboardOperation::ReadStatus ? AiKeyboardEffectState::None
                                                                            : AiKeyboardEffectState::NotStarted);
    e.recovery = recovery;
    e.code = code;
    return e;
}

// Used when the presence probe itself errs. The probe's text becomes the diagnostic, no transport
// is named and a retry is allowed.
AiKeyboardCommandError probe_failed(AiKeyboardOperation operation, std::string text) {
    return command_error(operation, AiKeyboardErrorCode::PresenceProbeFailed, AiKeyboardRecoveryAction::Retry, true,
                         std::nullopt, "暂时无法确认键盘连接状态。", std::move(text));
}

// Used when the probe succeeds but finds no physical link. The recovery is to reconnect the
// device, and retrying is allowed.
AiKeyboardCommandError not_connected(AiKeyboardOperation operation) {
    return command_error(operation, AiKeyboardErrorCode::DeviceNotConnected, AiKeyboardRecoveryAction::ReconnectDevice,
                         true, std::nullopt, "当前没有检测到已连接的 Vellumkey AI。",
                         "presence probe returned no connected physical transport");
}

tidewire::Uuid keyboard_characteristic(std::uint8_t nn) { return ai_keyboard_device::keyboard_uuid(nn); }

// The system record is read within the time the command has left and a little
// more, so that the command's own deadline always answers first.
constexpr time::Duration SYSTEM_RECORD_MARGIN = std::chrono::milliseconds(50);

// Wraps the failure's display text so that the class 0 error rebuilt after a failed fallback still
// carries the original cause.
std::string bluetooth_fallback_text(const ConfigStatusReadFailure& failure) {
    return fmt::format("Vellumkey AI 蓝牙状态通道操作失败：{}", failure.display_text());
}

}  // namespace

// Pairs the shared device manager with the system clock for production callers.
ManagementContext program_management() {
    return ManagementContext{ai_keyboard_device::ai_keyboard_device_manager(), &time::system_clock()};
}

// Probes which link is present, then pushes over USB or Bluetooth. It has no deadline of its own;
// push_ai_keyboard_config supplies one.
async::Task<PushOutcome> push_config_for_command(std::string preferred_device_name, std::string config_json,
                                                 ManagementContext context) {
    constexpr auto op = AiKeyboardOperation::PushConfig;
    time::Clock& clock = *context.clock;
    // The probe yields an expected holding an optional transport. An error means the probe failed,
    // and an empty optional means nothing is connected.
    auto transport = co_await ai_keyboard_connection::query_present_ai_keyboard_transport(*context.tools_clock);
    if (!transport) co_return std::unexpected(probe_failed(op, std::move(transport.error())));
    if (!*transport) co_return std::unexpected(not_connected(op));

    if (**transport == AiKeyboardConnectionTransport::Usb) {
        // The name and config are copied into the job so the blocking hidapi call owns its inputs.
        // Only the clock is borrowed, and the job is joined before this coroutine continues.
        auto job = async::shared_runtime().spawn_blocking([name = preferred_device_name, config = config_json, &clock] {
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(config.data()), config.size());
            return push_config_via_hidapi_typed(name, bytes, clock);
        });
        auto joined = co_await job.join();
        // A failed join says nothing about whether bytes reached the device, so the effect is
        // Unknown and no retry is offered.
        if (!joined) {
            co_return std::unexpected(command_error(op, AiKeyboardErrorCode::Internal, AiKeyboardRecoveryAction::None,
                                                    false, AiKeyboardTransport::Usb, "键盘配置任务暂时无法完成。",
                                                    joined.error().text, AiKeyboardEffectState::Unknown));
        }
        // The job result nests three outcomes. An error from the push passes through unchanged, an
        // empty optional means no management collection was enumerated, and a value is the push
        // result.
        UsbPushResult pushed = std::move(*joined);
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        if (!*pushed) {
            co_return std::unexpected(command_error(op, AiKeyboardErrorCode::ManagementChannelMissing,
                                                    AiKeyboardRecoveryAction::ReconnectDevice, true,
                                                    AiKeyboardTransport::Usb, "键盘管理通道暂时不可用。",
                                                    "no trusted USB vendor management HID collection was enumerated"));
        }
        co_return std::move(**pushed);
    }

    // Bluetooth pushes acquire a session for the characteristic from keyboard_characteristic(2),
    // waiting up to BLE_READINESS for it.
    auto acquired = co_await context.devices->acquire(BLE_READINESS, preferred_device_name, std::string(PUSH_PURPOSE),
                                                      keyboard_characteristic(2));
    if (!acquired) co_return std::unexpected(map_ble_acquire_failure(op, acquired.error()));
    ai_keyboard_device::AiKeyboardBleSession session = std::move(*acquired);
    // Filled in by the inner push and handed to the mapper, so that a failure before writing can
    // be told apart from one after it.
    bool write_started = false;
    auto pushed = co_await push_config_json_inner(preferred_device_name, std::string(PUSH_PURPOSE), config_json, session,
                                                  &write_started, clock);
    if (!pushed) {
        // The error is mapped before the session is invalidated. Invalidation takes the session by
        // move, so it is not reused after a failed push.
        AiKeyboardCommandError mapped = map_ble_config_failure(pushed.error(), write_started);
        co_await std::move(session).invalidate_after_operation_error(pushed.error());
        co_return std::unexpected(std::move(mapped));
    }
    // A status reply without content is checked against the bytes sent. For a 120-byte config, the
    // status is passed with 120 and the CRC-16/CCITT-FALSE of those 120 bytes, and any rejection
    // it yields becomes the error.
    if (pushed->status && !pushed->content) {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(config_json.data()), config_json.size());
        if (auto rejection = config_status_rejection(*pushed->status, config_json.size(),
                                                     ai_keyboard_hid::crc16_ccitt_false(bytes),
                                                     AiKeyboardTransport::Bluetooth)) {
            co_return std::unexpected(std::move(*rejection));
        }
    }
    co_return std::move(*pushed);
}

// Reads status over the present link. started is taken before the probe so that the system-record
// fallback is budgeted against all the time already spent.
async::Task<ReadOutcome> read_config_status_for_command(std::string preferred_device_name, ManagementContext context) {
    constexpr auto op = AiKeyboardOperation::ReadStatus;
    time::Clock& clock = *context.clock;
    const time::Instant started = clock.now();
    VK_LOG_INFO("🔎 开始只读 Vellumkey AI 状态: preferred='{}'", preferred_device_name);
    auto transport = co_await ai_keyboard_connection::query_present_ai_keyboard_transport(*context.tools_clock);
    if (!transport) co_return std::unexpected(probe_failed(op, std::move(transport.error())));
    if (!*transport) co_return std::unexpected(not_connected(op));

    if (**transport == AiKeyboardConnectionTransport::Usb) {
        // Only the name is copied into the job. The clock is borrowed, and the job is joined
        // before this coroutine continues.
        auto job = async::shared_runtime().spawn_blocking([name = preferred_device_name, &clock] {
            return read_config_status_via_usb_hid_typed(name, clock);
        });
        auto joined = co_await job.join();
        // Unlike the push, a failed read job is offered a retry, and its effect stays None because
        // a read changes nothing.
        if (!joined) {
            co_return std::unexpected(command_error(op, AiKeyboardErrorCode::Internal, AiKeyboardRecoveryAction::Retry,
                                                    true, AiKeyboardTransport::Usb, "键盘状态读取任务暂时无法完成。",
                                                    joined.error().text));
        }
        co_return std::move(*joined);
    }

    // The readiness counts from here at the latest (the manager starts it once
    // it has its operation lock): a recovery stays within it.
    const time::Instant readiness_deadline = clock.now() + BLE_READINESS;
    auto acquired = co_await context.devices->acquire(BLE_READINESS, preferred_device_name, std::string(READ_PURPOSE),
                                                      keyboard_characteristic(3));
    if (!acquired) co_return std::unexpected(map_ble_acquire_failure(op, acquired.error()));
    // The session is handed over by move, and the readiness deadline computed above bounds any
    // recovery inside the read.
    auto read = co_await read_config_status_json_inner(preferred_device_name, std::move(*acquired), readiness_deadline,
                                                       clock);
    if (read) co_return std::move(*read);
    ConfigStatusReadFailure failure = std::move(read.error());
    // Only class 0 failures try the system record; any other class is mapped and returned
    // directly.
    if (failure.failure_class != 0) co_return std::unexpected(map_ble_status_read_failure(failure));

    // The status channel failed: the system's own record may still say whether it is connected.
    const time::Duration left = READ_DEADLINE - (clock.now() - started) + SYSTEM_RECORD_MARGIN;
    auto record = co_await read_macos_bluetooth_status(preferred_device_name, left, *context.tools_clock);
    if (record) co_return std::move(*record);
    // When the record gives nothing usable, the failure is rebuilt in class 0 with the original
    // display text and mapped as before.
    failure = ConfigStatusReadFailure{0, AppError::config(bluetooth_fallback_text(failure))};
    co_return std::unexpected(map_ble_status_read_failure(failure));
}

// Looks under list_key for an array of objects whose keys are device names. It returns the first
// key that equals wanted_name or is a known keyboard name; a missing or non-array list gives
// nullopt, and elements that are not objects are skipped.
std::optional<std::string> find_macos_bluetooth_named_device(const json::Value& controller, std::string_view list_key,
                                                             std::string_view wanted_name) {
    const json::Value* list = controller.find(list_key);
    const json::Array* devices = list != nullptr ? list->if_array() : nullptr;
    if (devices == nullptr) return std::nullopt;
    for (const json::Value& element : *devices) {
        const json::Object* object = element.if_object();
        if (object == nullptr) continue;
        for (const json::Member& member : *object) {
            // An empty wanted_name matches nothing, so only known names count. Within one object,
            // a known name listed before the wanted one wins.
            const bool named = !wanted_name.empty() && member.key == wanted_name;
            if (named || ai_keyboard_identity::is_known_ai_keyboard_name(member.key)) return member.key;
        }
    }
    return std::nullopt;
}

// Returns a summary only when some controller lists a matching device. status is left empty
// because the GATT channel was not read.
async::Task<std::optional<AiKeyboardStatusSummary>> read_macos_bluetooth_status(std::string preferred_device_name,
                                                                                time::Duration limit,
                                                                                time::Clock& clock) {
    auto record = co_await ai_keyboard_connection::read_system_bluetooth_record(limit, clock);
    // A failed read of the record yields no summary rather than an error.
    if (!record) co_return std::nullopt;
    const json::Value* root = record->find("SPBluetoothDataType");
    const json::Array* controllers = root != nullptr ? root->if_array() : nullptr;
    if (controllers == nullptr) co_return std::nullopt;
    // Surrounding whitespace is dropped, so " Desk KB " looks for "Desk KB". A blank name leaves
    // only known names to match.
    const std::string wanted(text::trim(preferred_device_name));
    for (const json::Value& controller : *controllers) {
        // Each controller's connected list is checked before its not-connected list, and the first
        // controller with a match decides the answer.
        if (auto name = find_macos_bluetooth_named_device(controller, "device_connected", wanted)) {
            co_return AiKeyboardStatusSummary{
                .device_name = std::move(*name),
                .transport = AiKeyboardTransport::Bluetooth,
                .status = std::nullopt,
                .system_connected = true,
                .message = "固件 GATT 状态通道当前不可用，暂时无法读取 mV/BLE 参数。请保持键盘唤醒后重试。"};
        }
        if (auto name = find_macos_bluetooth_named_device(controller, "device_not_connected", wanted)) {
            co_return AiKeyboardStatusSummary{.device_name = std::move(*name),
                                              .transport = AiKeyboardTransport::Bluetooth,
                                              .status = std::nullopt,
                                              .system_connected = false,
                                              .message = "系统蓝牙记录存在，但当前未连接；请先在系统蓝牙中连上键盘。"};
        }
    }
    co_return std::nullopt;
}

// Serialises keyboard device I/O through the app state's admission and gives the whole push
// PUSH_DEADLINE.
async::Task<PushOutcome> push_ai_keyboard_config(std::string config_json, std::string preferred_device_name,
                                                 std::shared_ptr<state::AppState> state, ManagementContext context) {
    constexpr auto op = AiKeyboardOperation::PushConfig;
    // A placeholder; every path that reaches the end of the block below overwrites it.
    PushOutcome outcome = std::unexpected(AiKeyboardCommandError{});
    {
        // The admission is held until the closing brace, covering the push and the log. It is
        // released before the outcome is returned.
        auto admitted = co_await state->keyboard_device_io_admission().acquire();
        if (!admitted) co_return std::unexpected(ai_keyboard_hid::keyboard_device_io_blocked(op, admitted.error()));
        auto timed = co_await async::timeout(*context.clock, PUSH_DEADLINE,
                                             push_config_for_command(preferred_device_name, std::move(config_json), context));
        if (timed) {
            outcome = std::move(*timed);
        } else {
            // After a timeout the write may or may not have landed, so the effect is Unknown and
            // no retry is offered.
            outcome = std::unexpected(command_error(
                op, AiKeyboardErrorCode::OperationTimeout, AiKeyboardRecoveryAction::None, false, std::nullopt,
                "键盘操作响应超时。", fmt::format("push_config exceeded the {} second command deadline", PUSH_DEADLINE.count()),
                AiKeyboardEffectState::Unknown));
        }
        if (!outcome) {
            VK_LOG_WARN("RE Dedizoda push failed code={} effect={}: {}",
                        ai_keyboard_error::code_log_name(outcome.error().code),
                        ai_keyboard_error::effect_log_name(outcome.error().effect), outcome.error().diagnostic);
        }
    }
    co_return outcome;
}

async::Task<ReadOutcome> read_ai_keyboard_status(std::string preferred_device_name, std::shared_ptr<state::AppState> state,
                                                 ManagementContext context) {
    constexpr auto op = AiKeyboardOperation::ReadStatus;
    // A placeholder; every path that reaches the end of the block below overwrites it.
    ReadOutcome outcome = std::unexpected(AiKeyboardCommandError{});
    {
        auto admitted = co_await state->keyboard_device_io_admission().acquire();
        if (!admitted) co_return std::unexpected(ai_keyboard_hid::keyboard_device_io_blocked(op, admitted.error()));
        auto timed = co_await async::timeout(*context.clock, READ_DEADLINE,
                                             read_config_status_for_command(preferred_device_name, context));
        if (timed) {
            outcome = std::move(*timed);
        } else {
            // A timed-out read is safe to retry and, by command_error's default, reports effect
            // None.
            outcome = std::unexpected(command_error(
                op, AiKeyboardErrorCode::OperationTimeout, AiKeyboardRecoveryAction::Retry, true, std::nullopt,
                "键盘操作响应超时。", fmt::format("read_status exceeded the {} second command deadline", READ_DEADLINE.count())));
        }
        if (!outcome) {
            // Unlike the push warning, this log leaves out the diagnostic.
            VK_LOG_WARN("RE Dedizoda status read failed code={} effect={}",
                        ai_keyboard_error::code_log_name(outcome.error().code),
                        ai_keyboard_error::effect_log_name(outcome.error().effect));
        }
    }
    co_return outcome;
}

// Launches the system open tool with the Bluetooth settings URL. It returns as soon as the tool is
// spawned, not when the settings appear.
async::Task<Result<void, AppError>> open_bluetooth_settings() {
    process::Command command;
    command.program = platform::system_tools().path(platform::Tool::open);
    command.args = {std::string(BLUETOOTH_SETTINGS_URL)};
    command.stdin_mode = process::StdinMode::null;
    // Nobody reads it: its output goes nowhere rather than into a closed pipe.
    command.stdout_to = process::OutputTo::null();
    command.stderr_to = process::OutputTo::null();
    auto spawned = process::Child::spawn(command);
    if (!spawned) {
        // Only a spawn failure is reported; the tool's exit status is never seen.
        co_return std::unexpected(AppError::config(fmt::format("打开 macOS 蓝牙设置失败: {}", spawned.error().text)));
    }
    // Not waited for: the background reaper collects it when it exits, unsignalled.
    (void)spawned->release_to_reaper(0);
    co_return Result<void, AppError>{};
}

}  // namespace vk::ai_keyboard_management
