// What a session offers while its holder talks to the keyboard, and the ways
// it ends. Every operation runs under the operation lock the session holds.

#include "ai_keyboard_device/internal.hpp"

#include "base/log/log.hpp"

#include <algorithm>
#include <stdexcept>

namespace vk::ai_keyboard_device {

namespace {

// Each caller here begins its text with LIFECYCLE_STALE_MARKER, so every error built here reads as
// a stale-lifecycle error rather than a configuration one.
AppError stale(std::string text) { return lifecycle_error(text); }

}  // namespace

// A linear scan of the characteristics the peripheral lists now. It returns a copy of the first
// one whose UUID matches, or nullopt when none does.
std::optional<Characteristic> AiKeyboardBleSession::characteristic(const Uuid& uuid) const {
    for (const auto& c : m_peripheral.characteristics()) {
        if (c.uuid == uuid) return c;
    }
    return std::nullopt;
}

// A characteristic that is gone after the session was acquired is reported as stale, not as a
// missing channel. The text names the device, the role and the UUID, so the caller can try to
// acquire again.
Result<Characteristic, AppError> AiKeyboardBleSession::required_characteristic_after_acquire(const Uuid& uuid,
                                                                                           std::string_view role) const {
    if (auto c = characteristic(uuid)) return *c;
    return std::unexpected(stale(fmt::format("{}: RE Dedizoda '{}' 已取得 GATT 会话，但当前连接中的{}特征 {} 已不可用；连接可能刚刚切换",
                                             LIFECYCLE_STALE_MARKER, m_device_name, role, uuid.to_string())));
}

// Both values must still match what the session captured. A new lifecycle token or a different
// peripheral id makes every later step of this session stale.
bool AiKeyboardBleSession::is_current() const {
    return m_peripheral.lifecycle_token() == m_lifecycle_token && m_peripheral.id() == m_peripheral_id;
}

Result<void, AppError> AiKeyboardBleSession::require_current_generation() const {
    if (is_current()) return {};
    return std::unexpected(stale(fmt::format("{}: 键盘连接已切换，停止本次内容事务", LIFECYCLE_STALE_MARKER)));
}

// Subscribes at most once for each (peripheral id, characteristic UUID, lifecycle token). Id,
// token, peripheral and manager are copied into locals before the first suspension, so the rest of
// the coroutine works on the values that passed the check above.
async::Task<Result<void, AppError>> AiKeyboardBleSession::ensure_notification_subscription(Characteristic characteristic,
                                                                                          std::string purpose) const {
    if (!is_current()) {
        co_return std::unexpected(stale(fmt::format("{}: RE Dedizoda peripheral lifecycle changed before subscribing to {}",
                                                    LIFECYCLE_STALE_MARKER, purpose)));
    }
    const PeripheralId id = m_peripheral_id;
    const std::uint64_t token = m_lifecycle_token;
    const tidewire::Peripheral peripheral = m_peripheral;
    auto manager = m_manager;
    // The lock on the manager's shared set is held until this coroutine ends. A second caller for
    // the same member waits, then finds it present at the contains check.
    auto subscriptions = co_await manager->subscriptions.lock();
    // Entries for this peripheral from older lifecycle tokens are pruned, so a subscription made
    // on an earlier connection cannot make the new one look subscribed.
    std::erase_if(*subscriptions, [&](const NotificationSubscriptionGeneration& s) {
        return s.peripheral_id == id && s.lifecycle_token != token;
    });
    const NotificationSubscriptionGeneration member{id, characteristic.uuid, token};
    if (subscriptions->contains(member)) co_return Result<void, AppError>{};

    auto subscribe = peripheral.subscribe(characteristic);
    // The subscribe is bounded by BLE_STEP_TIMEOUT. A time-out and a library failure both come
    // back as config errors, and the failure carries the library's display text.
    auto subscribed = co_await async::timeout(manager->clock(), BLE_STEP_TIMEOUT, std::move(subscribe));
    if (!subscribed) co_return std::unexpected(AppError::config(fmt::format("订阅{}超时", purpose)));
    auto outcome = std::move(*subscribed);
    if (!outcome) {
        co_return std::unexpected(AppError::config(fmt::format("订阅{}失败: {}", purpose, outcome.error().display())));
    }
    // The lifecycle may change while the subscribe is awaited. In that case the member is not
    // recorded, so the next lifecycle subscribes afresh.
    if (!is_current()) {
        co_return std::unexpected(stale(fmt::format("{}: RE Dedizoda peripheral lifecycle changed while subscribing to {}",
                                                    LIFECYCLE_STALE_MARKER, purpose)));
    }
    subscriptions->insert(member);
    VK_LOG_INFO("RE Dedizoda notification subscription established once for lifecycle_token={} purpose={}", token, purpose);
    co_return Result<void, AppError>{};
}

// Returns false when every needed UUID is already present and nothing was done. Returns true after
// the session was prepared again and all needed UUIDs appeared. Any other outcome is an error.
async::Task<Result<bool, AppError>> AiKeyboardBleSession::prepare_write_characteristics(std::vector<Uuid> needed,
                                                                                       time::Instant deadline) const {
    auto changed = [] {
        return stale(fmt::format("{}: 内容通道准备期间键盘连接已变化，配置尚未发送", LIFECYCLE_STALE_MARKER));
    };
    if (!is_current()) co_return std::unexpected(changed());
    // Walks `needed` in order and returns the first UUID absent from `present`. An empty `needed`
    // yields nullopt, and the method then returns false.
    auto first_missing = [&](const std::vector<Uuid>& present) -> std::optional<Uuid> {
        for (const auto& u : needed) {
            if (std::find(present.begin(), present.end(), u) == present.end()) return u;
        }
        return std::nullopt;
    };
    auto missing = first_missing(characteristic_uuids(m_peripheral));
    if (!missing) co_return false;

    auto manager = m_manager;
    const tidewire::Peripheral peripheral = m_peripheral;
    // The peripheral's state is cleared before preparing again, with the first missing UUID as the
    // one the preparation requires.
    co_await manager->clear_peripheral_state(peripheral);
    auto prepared = co_await prepare_session(manager, peripheral, deadline, keyboard_uuid(1), *missing, true);
    if (!prepared) co_return std::unexpected(prepared.error().into_app_error());
    if (!is_current()) co_return std::unexpected(changed());
    auto present = characteristic_uuids(peripheral);
    // If preparation succeeded but a needed UUID is still absent, a ChannelMissing error carries
    // that UUID and the full list that was present.
    if (auto still = first_missing(present)) {
        co_return std::unexpected(
            PrepareSessionError{PrepareSessionError::Kind::ChannelMissing, std::nullopt, *still, std::move(present)}
                .into_app_error());
    }
    co_return true;
}

namespace {

// Allows exactly one lifecycle recovery. On a second request it clears the state and fails with a
// retried-stale error, without acquiring again. Otherwise the operation guard is taken out of the
// old session and the session is dropped. A fresh acquire runs until transaction_stop(deadline),
// and the guard moves onto the new session, so the operation lock stays held across the swap.
async::Task<AcquireResult> reacquire(AiKeyboardBleSession session, AiKeyboardBleSession::Reacquire request) {
    auto manager = SessionAccess::manager(session);
    const tidewire::Peripheral peripheral = session.peripheral();
    const StaleEvidence evidence{session.peripheral_id(), session.lifecycle_token()};
    if (request.recoveries_used >= 1) {
        co_await manager->clear_peripheral_state(peripheral);
        const AppError inner = lifecycle_error(
            fmt::format("{}: the read-only BLE transaction already used its one lifecycle recovery", LIFECYCLE_STALE_MARKER));
        co_return std::unexpected(AiKeyboardAcquireError::stale(evidence, retried_stale(inner)));
    }
    auto guard = SessionAccess::take_guard(session);
    // A live session must hold its guard; if it does not, that is a programming error, so this
    // throws instead of returning.
    if (!guard) throw std::logic_error("an active RE Dedizoda BLE session owns one operation guard");
    co_await manager->clear_peripheral_state(peripheral);
    { auto dropped = std::move(session); }

    time::Clock& clock = manager->clock();
    auto core = manager->acquire_prepared(request.deadline, request.preferred_name, request.purpose,
                                          request.required_characteristic, true, evidence);
    // A time-out becomes readiness_timeout for the request's purpose. The guard is then released
    // when this coroutine ends.
    auto timed = co_await async::timeout_at(clock, transaction_stop(request.deadline), std::move(core));
    if (!timed) co_return std::unexpected(readiness_timeout(request.purpose));
    auto result = std::move(*timed);
    // Only a successful acquire receives the guard. On failure the guard goes out of scope with
    // this frame and the lock is freed.
    if (result) SessionAccess::attach(*result, std::move(*guard));
    co_return result;
}

async::Task<void> invalidate_cached(AiKeyboardBleSession session) {
    auto manager = SessionAccess::manager(session);
    co_await manager->clear_cached_session(session.peripheral());
}

async::Task<void> invalidate_instance(AiKeyboardBleSession session) {
    auto manager = SessionAccess::manager(session);
    co_await manager->clear_peripheral_state(session.peripheral());
}

// A stale-lifecycle error clears the whole peripheral state; any other error clears only the
// cached session.
async::Task<void> invalidate_after(AiKeyboardBleSession session, AppError error) {
    if (is_stale_lifecycle_error(error)) {
        co_await invalidate_instance(std::move(session));
    } else {
        co_await invalidate_cached(std::move(session));
    }
}

}  // namespace

// These members consume the session. Passing it by value to a free coroutine puts it in that
// coroutine's frame, so the task does not refer to the caller's object.
async::Task<AcquireResult> AiKeyboardBleSession::reacquire_after_stale_lifecycle(Reacquire request) && {
    return reacquire(std::move(*this), std::move(request));
}

async::Task<void> AiKeyboardBleSession::invalidate() && { return invalidate_cached(std::move(*this)); }

async::Task<void> AiKeyboardBleSession::invalidate_stale_lifecycle() && { return invalidate_instance(std::move(*this)); }

async::Task<void> AiKeyboardBleSession::invalidate_after_operation_error(AppError error) && {
    return invalidate_after(std::move(*this), std::move(error));
}

}  // namespace vk::ai_keyboard_device
