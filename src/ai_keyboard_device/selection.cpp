// Which peripheral is the keyboard, and making it ready: connected by this
// program (one owned connect task per peripheral and lifecycle token, which
// may outlive the transaction), the management service discovered under the
// current token, the required characteristic present.

#include "ai_keyboard_device/internal.hpp"

#include "ai_keyboard_identity/identity.hpp"
#include "base/log/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stdexcept>

namespace vk::ai_keyboard_device {

namespace {

// Upper bound on each wait for a connect task, however far off the transaction's deadline is; the
// task keeps running after the wait ends.
constexpr time::Duration CONNECT_WAIT_CAP = std::chrono::seconds(15);

using Kind = PrepareSessionError::Kind;

// find_session turns Pending into a timeout acquire error after clearing the cached session.
PrepareSessionError pending(std::string text) { return PrepareSessionError::of(Kind::Pending, AppError::config(std::move(text))); }

// A connected-state or discovery step, bounded by the transaction's deadline
// (`label` is a literal).
template <class T>
async::Task<Result<T, PrepareSessionError>> await_prepare_step(time::Clock& clock, std::string_view label,
                                                               time::Instant deadline,
                                                               async::Task<tidewire::Result<T>> step) {
    // A deadline that has already passed yields Pending without awaiting the step, and a step that
    // times out also yields Pending. Only an error returned by the step itself goes through
    // from_app_error, so its text decides between StaleLifecycle and Failed.
    if (clock.now() >= deadline) co_return std::unexpected(pending(fmt::format("{} 尚未开始，当前 RE Dedizoda 就绪期限已经耗尽", label)));
    auto r = co_await async::timeout_at(clock, deadline, std::move(step));
    if (!r) co_return std::unexpected(pending(fmt::format("{} 在当前 RE Dedizoda 就绪期限内未完成", label)));
    auto value = std::move(*r);
    // For example, a discovery that fails with the library's lifecycle text becomes
    // StaleLifecycle. find_session then clears the whole peripheral state instead of just the
    // cached session.
    if (!value) {
        co_return std::unexpected(
            PrepareSessionError::from_app_error(AppError::config(fmt::format("{} 失败: {}", label, value.error().display()))));
    }
    // The void step has no value to return, so an empty success is built instead.
    if constexpr (std::is_void_v<T>) {
        co_return Result<void, PrepareSessionError>{};
    } else {
        co_return std::move(*value);
    }
}

// Wraps the discovery call as a task so it passes through await_prepare_step like the
// connected-state read.
async::Task<tidewire::Result<void>> discover_step(tidewire::Peripheral peripheral) {
    co_return peripheral.discover_services();
}

// The connect task: it touches no manager state; its registration does.
async::Task<Result<void, PendingConnectFailure>> spawn_connect_task(tidewire::Peripheral peripheral, Uuid service) {
    // The id and token are read before connecting, so the logs name the lifecycle the connect
    // started under even if it changes meanwhile.
    const std::uint64_t token = peripheral.lifecycle_token();
    const std::string id = peripheral.id().to_string();
    VK_LOG_INFO("Starting one owned RE Dedizoda App-local GATT connect peripheral={} lifecycle_token={} service={}", id,
                token, service.to_string());
    std::vector<Uuid> services{service};
    auto connected = co_await peripheral.connect_with_services(std::move(services));
    if (connected) {
        VK_LOG_INFO("RE Dedizoda App-local GATT connect completed peripheral={} lifecycle_token={} service={}", id, token,
                    service.to_string());
        co_return Result<void, PendingConnectFailure>{};
    }
    // The disposition travels with the error in PendingConnectFailure. owned_connect turns it into
    // a PrepareSessionError kind only when a waiter consumes the result.
    auto [disposition, error] = classify_connect_failure(connected.error());
    VK_LOG_INFO("RE Dedizoda App-local GATT connect failed peripheral={} lifecycle_token={} disposition={}: {}", id, token,
                debug(disposition), error.display_text());
    co_return std::unexpected(PendingConnectFailure{std::move(error), disposition});
}

time::Duration capped_wait(time::Clock& clock, time::Instant deadline) {
    // For example, 40 s left gives 15 s, and 3.5 s left gives 3.5 s. The callers check the
    // deadline just before, so the remainder is expected to be positive.
    return std::min(CONNECT_WAIT_CAP, deadline - clock.now());
}

// Connects the peripheral through the one registered connect task, under
// the pending-connection lock for the whole run.
async::Task<Result<void, PrepareSessionError>> owned_connect(std::shared_ptr<AiKeyboardDeviceManager> manager,
                                                             tidewire::Peripheral peripheral, time::Instant deadline,
                                                             Uuid service) {
    time::Clock& clock = manager->clock();
    // The lock is held until the result is consumed, so only one waiter at a time drives the
    // registered task. A task left by an earlier transaction for the same peripheral and token is
    // joined rather than restarted.
    auto slot = co_await manager->pending_connection.lock();
    if (clock.now() >= deadline) co_return std::unexpected(pending("RE Dedizoda GATT 连接在开始前已耗尽当前事务的就绪期限"));
    const PeripheralId id = peripheral.id();
    const std::uint64_t token = peripheral.lifecycle_token();

    // A task for another peripheral or for an older lifecycle token must end before a new one is
    // spawned.
    if (*slot && ((*slot)->peripheral_id != id || (*slot)->lifecycle_token != token)) {
        VK_LOG_INFO("Waiting for the prior RE Dedizoda GATT connect task to retire before changing peripheral or lifecycle");
        const time::Duration prior_wait = capped_wait(clock, deadline);
        const bool finished = co_await await_pending_task<PendingConnectFailure>(clock, (*slot)->state, prior_wait);
        if (!finished) co_return std::unexpected(pending("上一连接代次的 RE Dedizoda GATT 请求仍在收尾；当前就绪期限内未完成"));
        // The prior task's outcome is dropped without being read, since it served a different
        // peripheral or lifecycle token.
        slot->reset();
    }
    // An empty slot here means either no task or a prior one that has just retired. Otherwise the
    // registered task matches this id and token and is joined.
    if (!*slot) {
        const async::Executor executor = co_await boost::asio::this_coro::executor;
        auto task = async::spawn(executor, spawn_connect_task(peripheral, service));
        *slot = PendingConnection{ConnectTask::Running{std::move(task)}, id, token};
    }
    // Checked again because waiting for the prior task may have used up the deadline; the new task
    // stays registered for a later call.
    if (clock.now() >= deadline) {
        co_return std::unexpected(pending("RE Dedizoda GATT 连接仍在运行，但当前事务的就绪期限已经耗尽"));
    }
    const time::Duration wait = capped_wait(clock, deadline);
    // For example, with 40 s left the wait stops at 15 s and reports Pending with "15" in the
    // message, while the task keeps running in the slot.
    const bool finished = co_await await_pending_task<PendingConnectFailure>(clock, (*slot)->state, wait);
    if (!finished) {
        co_return std::unexpected(
            pending(fmt::format("建立当前 App 的 RE Dedizoda GATT 连接仍在进行（本次最多等待 {} 秒）", seconds_text(wait))));
    }
    if (!*slot) throw std::logic_error("completed connect must remain registered until its result is consumed");
    // Taken out and the slot cleared, so each outcome is consumed once and a later call spawns a
    // fresh connect.
    PendingConnection done = std::move(**slot);
    slot->reset();

    // On success the attachment map records id → token. prepare_session treats a peripheral as
    // ready only while it is connected and this recorded token equals its current one.
    if (std::holds_alternative<ConnectTask::Succeeded>(done.state)) {
        if (done.peripheral_id != id) {
            co_return std::unexpected(
                PrepareSessionError::from_app_error(AppError::config("RE Dedizoda GATT 连接结果与当前设备不匹配")));
        }
        // The token is read again. If the peripheral entered a new lifecycle while connecting, the
        // old result is stale, and the marker in the text makes from_app_error choose
        // StaleLifecycle.
        if (peripheral.lifecycle_token() != done.lifecycle_token) {
            co_return std::unexpected(PrepareSessionError::from_app_error(lifecycle_error(
                fmt::format("{}: RE Dedizoda GATT 连接完成时设备已进入新的连接代次，忽略旧连接结果", LIFECYCLE_STALE_MARKER))));
        }
        // Still under the pending-connection lock, as the lock order wants.
        auto attachments = co_await manager->attachments.lock();
        (*attachments)[id] = done.lifecycle_token;
        co_return Result<void, PrepareSessionError>{};
    }
    if (auto* aborted = std::get_if<ConnectTask::Aborted>(&done.state)) {
        co_return std::unexpected(PrepareSessionError::from_app_error(
            AppError::config("RE Dedizoda GATT 连接任务异常结束: " + aborted->join_error)));
    }
    if (auto* failed = std::get_if<ConnectTask::Failed>(&done.state)) {
        // Maps each disposition to the kind find_session acts on: retry moves on to the next
        // peripheral, stale clears the peripheral state, still pending becomes a timeout, and
        // terminal ends the search with a failure.
        switch (failed->failure.disposition) {
            case ConnectFailureDisposition::RetryWithinAcquisition:
                co_return std::unexpected(PrepareSessionError::of(Kind::Retry, failed->failure.error));
            case ConnectFailureDisposition::StaleLifecycle:
                co_return std::unexpected(PrepareSessionError::of(Kind::StaleLifecycle, failed->failure.error));
            case ConnectFailureDisposition::StillPending:
                co_return std::unexpected(PrepareSessionError::of(Kind::Pending, failed->failure.error));
            case ConnectFailureDisposition::Terminal:
                break;
        }
        co_return std::unexpected(PrepareSessionError::of(Kind::Failed, failed->failure.error));
    }
    // Reached only if the state is still Running after the wait reported completion.
    throw std::logic_error("await_registered_pending returned before the task completed");
}

// Builds the ChannelMissing error without an AppError. Its required UUID and its sorted discovered
// list feed display and into_app_error.
Result<void, PrepareSessionError> require_characteristic(const tidewire::Peripheral& peripheral, const Uuid& uuid) {
    if (has_characteristic(peripheral, uuid)) return {};
    auto discovered = characteristic_uuids(peripheral);
    std::string list;
    for (const auto& u : discovered) {
        if (!list.empty()) list += ", ";
        list += u.to_string();
    }
    VK_LOG_INFO("RE Dedizoda GATT characteristic missing peripheral={} required={} discovered=[{}]",
                peripheral.id().to_string(), uuid.to_string(), list);
    return std::unexpected(PrepareSessionError{Kind::ChannelMissing, std::nullopt, uuid, std::move(discovered)});
}

bool contains(const std::vector<Uuid>& list, const Uuid& uuid) {
    return std::find(list.begin(), list.end(), uuid) != list.end();
}

}  // namespace

bool has_characteristic(const tidewire::Peripheral& peripheral, const Uuid& uuid) {
    for (const auto& c : peripheral.characteristics()) {
        if (c.uuid == uuid) return true;
    }
    return false;
}

// Sorting comes before std::unique because unique removes only adjacent repeats; a UUID seen twice
// appears once.
std::vector<Uuid> characteristic_uuids(const tidewire::Peripheral& peripheral) {
    std::vector<Uuid> out;
    for (const auto& c : peripheral.characteristics()) out.push_back(c.uuid);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

async::Task<Result<void, PrepareSessionError>> prepare_session(std::shared_ptr<AiKeyboardDeviceManager> manager,
                                                               tidewire::Peripheral peripheral, time::Instant deadline,
                                                               Uuid service, Uuid required, bool allow_connect) {
    time::Clock& clock = manager->clock();
    auto question = peripheral.is_connected();
    // Reading the connected state is the first bounded step; a timeout here is Pending, not a
    // failure.
    auto connected_step = co_await await_prepare_step<bool>(clock, "读取 RE Dedizoda 连接状态", deadline, std::move(question));
    if (!connected_step) co_return std::unexpected(std::move(connected_step.error()));
    const bool connected = *connected_step;
    bool attached = false;
    {
        // A disconnected peripheral loses its attachment record. Any later connection must then go
        // through owned_connect again before the peripheral counts as attached.
        auto attachments = co_await manager->attachments.lock();
        if (!connected) attachments->erase(peripheral.id());
        auto it = attachments->find(peripheral.id());
        // The peripheral counts as attached only when the recorded token equals the current one; a
        // record from an older lifecycle does not count.
        attached = it != attachments->end() && it->second == peripheral.lifecycle_token();
    }
    // Without permission to connect, a dropped peripheral is a Retry, which makes find_session try
    // the next candidate.
    if (!connected && !allow_connect) {
        co_return std::unexpected(PrepareSessionError::of(
            Kind::Retry, AppError::config("已知的 RE Dedizoda GATT 对象已断开，先重新发现当前连接代次")));
    }
    // A peripheral that is connected but not attached, such as one held connected by the system,
    // still goes through owned_connect. A ready peripheral that already has the characteristic
    // skips discovery.
    const bool ready = attached && connected;
    if (ready && has_characteristic(peripheral, required)) co_return Result<void, PrepareSessionError>{};
    if (!ready) {
        auto owned = co_await owned_connect(manager, peripheral, deadline, service);
        if (!owned) co_return std::unexpected(std::move(owned.error()));
    }
    // Discovery runs after every connect under the current token. It also runs when the peripheral
    // is ready but the required characteristic is not yet listed.
    auto discovery = discover_step(peripheral);
    auto discovered = co_await await_prepare_step<void>(clock, "发现 RE Dedizoda GATT 服务", deadline, std::move(discovery));
    if (!discovered) co_return std::unexpected(std::move(discovered.error()));
    // The characteristic check comes last, after discovery has refreshed the peripheral's list.
    co_return require_characteristic(peripheral, required);
}

// Candidates are tried in the given order. The first one prepared wins and is cached as the
// manager's session.
async::Task<FindResult> find_session(std::shared_ptr<AiKeyboardDeviceManager> manager, FindRequest request,
                                     std::vector<tidewire::Peripheral> peripherals,
                                     std::optional<AppError>* channel_missing) {
    for (auto& peripheral : peripherals) {
        const PeripheralId id = peripheral.id();
        const std::uint64_t token = peripheral.lifecycle_token();
        // Matching stale evidence only adds a log line; the peripheral is prepared like any other.
        if (request.stale_evidence && *request.stale_evidence == StaleEvidence{id, token}) {
            VK_LOG_DEBUG("Re-preparing RE Dedizoda peripheral lifecycle token {} after clearing stale App-local attachment "
                         "evidence",
                         token);
        }
        const auto properties = peripheral.properties();
        const std::string name = properties.local_name.value_or("");
        // A candidate qualifies by the preferred name (when it is non-empty and exactly equal), by
        // a known keyboard name, or by advertising the requested service. A match by name alone is
        // logged as a warning.
        const bool by_preferred = !request.preferred_name.empty() && request.preferred_name == name;
        const bool by_known_name = ai_keyboard_identity::is_known_ai_keyboard_name(name);
        const bool by_service = contains(properties.services, request.service);
        if (!by_preferred && !by_known_name && !by_service) continue;
        if (!by_preferred && by_known_name && !by_service) {
            VK_LOG_WARN("⚠️ RE Dedizoda BLE peripheral chosen by name only for {}: name='{}' id={}", request.purpose, name,
                        id.to_string());
        }

        auto prepared = co_await prepare_session(manager, peripheral, request.deadline, request.service,
                                                 request.required, request.allow_connect);
        if (!prepared) {
            PrepareSessionError& e = prepared.error();
            // Only Retry and ChannelMissing continue to the next peripheral; every other kind ends
            // the search. StaleLifecycle clears the whole peripheral state and returns the id and
            // token as evidence, while the rest clear only the cached session.
            switch (e.kind) {
                case Kind::Failed:
                    co_await manager->clear_cached_session(peripheral);
                    co_return std::unexpected(AiKeyboardAcquireError::other(*e.error));
                case Kind::Retry:
                    co_await manager->clear_cached_session(peripheral);
                    continue;
                case Kind::StaleLifecycle:
                    co_await manager->clear_peripheral_state(peripheral);
                    co_return std::unexpected(AiKeyboardAcquireError::stale({id, token}, *e.error));
                case Kind::Pending:
                    co_await manager->clear_cached_session(peripheral);
                    co_return std::unexpected(AiKeyboardAcquireError::timeout(*e.error));
                // The last missing-channel error seen is kept for the caller, which can use it
                // when no peripheral is returned. channel_missing must not be null here.
                case Kind::ChannelMissing:
                    *channel_missing = e.into_app_error();
                    co_await manager->clear_cached_session(peripheral);
                    continue;
            }
        }
        // Compares against the id and token read before preparing. A change during the awaits
        // means the prepared state belongs to a retired lifecycle.
        if (peripheral.lifecycle_token() != token || peripheral.id() != id) {
            co_await manager->clear_peripheral_state(peripheral);
            co_return std::unexpected(AiKeyboardAcquireError::stale(
                {id, token}, lifecycle_error(fmt::format("{}: RE Dedizoda peripheral lifecycle changed while preparing {}",
                                                         LIFECYCLE_STALE_MARKER, request.purpose))));
        }
        // Caches the name, peripheral, id and token, so the session and later calls refer to the
        // lifecycle just prepared.
        CachedSession cached{name, peripheral, id, token};
        {
            auto slot = co_await manager->cached_session.lock();
            *slot = cached;
        }
        VK_LOG_INFO("RE Dedizoda BLE control session ready '{}' for {}", name, request.purpose);
        co_return std::optional<AiKeyboardBleSession>(manager->make_session(cached));
    }
    // Reached when no candidate matched or every match moved on. This is not an error, and
    // *channel_missing may explain why no session was found.
    co_return std::optional<AiKeyboardBleSession>{};
}

}  // namespace vk::ai_keyboard_device
