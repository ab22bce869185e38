#pragma once
// The acquisition's steps, shared by the manager, the selection, the
// publication and the session.

#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_device/step.hpp"

#include "base/async/time.hpp"

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::ai_keyboard_device {

// The session's field access for the acquisition.
struct SessionAccess {
    static void attach(AiKeyboardBleSession& s, OperationGuard guard) { s.m_operation_guard.emplace(std::move(guard)); }
    static std::optional<OperationGuard> take_guard(AiKeyboardBleSession& s) {
        auto g = std::move(s.m_operation_guard);
        s.m_operation_guard.reset();
        return g;
    }
    static const std::shared_ptr<AiKeyboardDeviceManager>& manager(const AiKeyboardBleSession& s) { return s.m_manager; }
};

// Where a transaction's timer ends: just after its deadline, so that the
// core's own deadline checks answer first with their own texts; the timer
// catches a step that has none (the platform's initialisation).
[[nodiscard]] inline time::Instant transaction_stop(time::Instant deadline) {
    return deadline + std::chrono::milliseconds(1);
}

// "RE Dedizoda {purpose}管理通道在当前就绪期限内仍未完成；..."
[[nodiscard]] AiKeyboardAcquireError readiness_timeout(std::string_view purpose);
// The retried-stale message around the inner error.
[[nodiscard]] AppError retried_stale(const AppError& inner);
[[nodiscard]] AppError lifecycle_error(std::string_view text);

// Why find_session stopped: a session, nothing found, or the transaction's failure.
using FindResult = Result<std::optional<AiKeyboardBleSession>, AiKeyboardAcquireError>;

struct FindRequest {
    time::Instant deadline;
    std::string preferred_name;  // trimmed
    std::string purpose;
    Uuid service{};
    Uuid required{};
    bool allow_connect = false;
    std::optional<StaleEvidence> stale_evidence;
};

async::Task<FindResult> find_session(std::shared_ptr<AiKeyboardDeviceManager> manager, FindRequest request,
                                     std::vector<tidewire::Peripheral> peripherals,
                                     std::optional<AppError>* channel_missing);

async::Task<Result<void, PrepareSessionError>> prepare_session(std::shared_ptr<AiKeyboardDeviceManager> manager,
                                                               tidewire::Peripheral peripheral, time::Instant deadline,
                                                               Uuid service, Uuid required, bool allow_connect);

[[nodiscard]] bool has_characteristic(const tidewire::Peripheral& peripheral, const Uuid& uuid);
// Sorted, distinct.
[[nodiscard]] std::vector<Uuid> characteristic_uuids(const tidewire::Peripheral& peripheral);

async::Task<Result<void, AiKeyboardAcquireError>> await_scan_publication(std::shared_ptr<AiKeyboardDeviceManager> manager,
                                                                         time::Instant deadline, std::size_t adapter_index,
                                                                         tidewire::Adapter adapter, Uuid service);

// Waits at most `wait` for a running task in `state`; true when it has ended
// (the state then holds its outcome). For the connect and the publication
// tasks (device_manager.cpp).
template <class Failure>
async::Task<bool> await_pending_task(time::Clock& clock, typename PendingTask<void, Failure>::State& state,
                                     time::Duration wait);

// A duration as a decimal number of seconds: "15", "3.5".
[[nodiscard]] std::string seconds_text(time::Duration d);

}  // namespace vk::ai_keyboard_device
