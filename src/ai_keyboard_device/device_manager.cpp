/*
 * Finds and prepares the keyboard's GATT control session, one transaction at a time. acquire holds
 * the operation lock, checks the app bundle in bridge mode, and repeats acquire_prepared under one
 * absolute deadline, retrying once when a failure carries stale-lifecycle evidence.
 * acquire_prepared tries the cached session first unless a fresh retrieval is forced or a scan
 * publication is pending. It then initialises the platform adapters once per process and searches
 * them. Shared state sits in lock-guarded members, and work that outlives a timed-out wait stays
 * registered there for the next transaction to await.
 */
#include "ai_keyboard_device/device_manager.hpp"

#include "ai_keyboard_device/internal.hpp"

#include "agent_status/launch_gate.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "macos_bundle/macos_bundle.hpp"
#include "platform/process_info.hpp"

#include <algorithm>

namespace vk::ai_keyboard_device {

namespace {

// Pause between rounds of the connecting search, shortened to whatever time is left before the
// deadline.
constexpr time::Duration SEARCH_POLL = std::chrono::milliseconds(250);

// Builds a manager only to read its adapters; the library's result, success or error, is passed
// through.
async::Task<tidewire::Result<std::vector<tidewire::Adapter>>> read_library_adapters() {
    // Creating the library's manager cannot fail or wait.
    const tidewire::Manager manager;
    auto adapters = co_await manager.adapters();
    co_return adapters;
}

// The adapter read runs as a task of its own, not inside this one: when it
// does not answer in time it is left running for the next initialisation to
// wait for again, since starting another would start another library worker.
async::Task<Result<PlatformState, AppError>> initialize_ble_platform(
    time::Clock* clock, async::Executor executor, std::shared_ptr<async::Mutex<std::optional<AdapterStep>>> slot) {
    // The slot lock is held through the wait, so concurrent initialisations queue behind one read
    // instead of spawning another.
    auto step = co_await slot->lock();
    // Spawns only when no earlier read is left in the slot.
    if (!*step) *step = async::spawn(executor, read_library_adapters());
    auto waited = async::select(async::SelectOrder::biased, async::join(**step),
                                async::until(*clock, clock->now() + BLE_STEP_TIMEOUT));
    auto woke = co_await std::move(waited);
    // On timeout the step stays in the slot, still running, and the lock is released on return.
    if (woke.index() == 1) {
        co_return std::unexpected(AppError::config(ble_step_timeout_text(ADAPTER_STEP_LABEL, StepTimeoutText::plain)));
    }
    // Cleared once joined, so a later initialisation after a failure spawns a fresh read.
    step->reset();
    auto outcome = std::move(std::get<0>(woke));
    // The outer result fails when the spawned task itself stopped; the inner one carries the
    // library's error.
    if (!outcome) {
        co_return std::unexpected(AppError::config(ble_step_failure_text(ADAPTER_STEP_LABEL, outcome.error().text)));
    }
    auto adapters = std::move(*outcome);
    if (!adapters) {
        co_return std::unexpected(AppError::config(ble_step_failure_text(ADAPTER_STEP_LABEL, adapters.error().display())));
    }
    co_return PlatformState{std::move(*adapters)};
}

}  // namespace

// The error used wherever the readiness deadline passes, at any stage of the search.
AiKeyboardAcquireError readiness_timeout(std::string_view purpose) {
    return AiKeyboardAcquireError::timeout(AppError::config(
        fmt::format("RE Dedizoda {}管理通道在当前就绪期限内仍未完成；后续显式操作会接管仍在运行的底层任务", purpose)));
}

// Wraps the second stale failure with LIFECYCLE_STALE_MARKER and the inner error's display text.
AppError retried_stale(const AppError& inner) {
    return AppError::config(fmt::format("{}: 蓝牙外设刚刚重新连接，App 已自动重新获取当前 GATT 会话一次，但连接仍在恢复中。底层错误: {}",
                                        LIFECYCLE_STALE_MARKER, inner.display_text()));
}

AppError lifecycle_error(std::string_view text) { return AppError::config(std::string(text)); }

// Waits up to wait for a registered connect or publication task. Returns false on timeout, leaving
// the state Running. Otherwise returns true, moving the state to Aborted, Succeeded or Failed from
// the joined outcome. A state that is not Running returns true at once.
template <class Failure>
async::Task<bool> await_pending_task(time::Clock& clock, typename PendingTask<void, Failure>::State& state,
                                     time::Duration wait) {
    using Task = PendingTask<void, Failure>;
    auto* running = std::get_if<typename Task::Running>(&state);
    if (!running) co_return true;
    // Waited for in this task, not a child: a wait given up (a time-out, or
    // this task aborted) leaves the outcome with the task for the next one.
    auto waited = async::select(async::SelectOrder::biased, async::join(running->handle),
                                async::until(clock, clock.now() + wait));
    auto woke = co_await std::move(waited);
    if (woke.index() == 1) co_return false;
    auto& outcome = std::get<0>(woke);
    if (!outcome) {
        // The outer error means the task itself stopped; its text becomes the Aborted reason.
        state = typename Task::Aborted{outcome.error().text};
    } else if (*outcome) {
        state = typename Task::Succeeded{};
    } else {
        state = typename Task::Failed{std::move(outcome->error())};
    }
    co_return true;
}


// Explicit instantiations for the two task kinds, since the template is defined only in this file.
template async::Task<bool> await_pending_task<PendingConnectFailure>(time::Clock&, ConnectTask::State&, time::Duration);
template async::Task<bool> await_pending_task<AppError>(time::Clock&, PublicationTask::State&, time::Duration);

// Seconds as a decimal number; for example, 1500 ms gives 1.5.
std::string seconds_text(time::Duration d) {
    return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// A clock in the options replaces the system clock.
AiKeyboardDeviceManager::AiKeyboardDeviceManager(DeviceManagerOptions options)
    : m_options(std::move(options)), m_clock(m_options.clock ? m_options.clock : &time::system_clock()) {}

// Returns shared ownership, which shared_from_this in acquire, acquire_prepared and make_session
// requires.
std::shared_ptr<AiKeyboardDeviceManager> AiKeyboardDeviceManager::create(DeviceManagerOptions options) {
    return std::shared_ptr<AiKeyboardDeviceManager>(new AiKeyboardDeviceManager(std::move(options)));
}

namespace {
// Built on first call; function-local static initialisation runs once even with concurrent
// callers.
const std::shared_ptr<AiKeyboardDeviceManager>& process_device_manager() {
    // DEVICE_MANAGER: the process's one keyboard GATT device manager, which
    // every GATT user of the process asks for a session. Never destroyed:
    // sessions and background tasks may outlive static destruction.
    static auto* const DEVICE_MANAGER = new std::shared_ptr<AiKeyboardDeviceManager>(AiKeyboardDeviceManager::create());
    return *DEVICE_MANAGER;
}
}  // namespace

std::shared_ptr<AiKeyboardDeviceManager> ai_keyboard_device_manager() { return process_device_manager(); }

// The session shares ownership of the manager and carries the peripheral and lifecycle token that
// the cache recorded.
AiKeyboardBleSession AiKeyboardDeviceManager::make_session(const CachedSession& cached) {
    return AiKeyboardBleSession(cached.device_name, shared_from_this(), cached.peripheral, cached.peripheral_id,
                                cached.lifecycle_token);
}

// Only bridge mode needs the bundle check. Each probe can be replaced through the options, falling
// back to the process and platform defaults.
Result<void, AppError> AiKeyboardDeviceManager::ensure_active_bluetooth_runtime() const {
    const bool bridge = m_options.bridge_mode ? m_options.bridge_mode() : agent_status::is_agent_bridge_mode();
    if (!bridge) return {};
    auto executable = m_options.current_executable ? m_options.current_executable() : platform::current_executable();
    if (!executable) return std::unexpected(AppError::config("无法确认主动蓝牙功能的 App Bundle: " + executable.error().text));
    auto checked = m_options.bundle_check ? m_options.bundle_check(*executable)
                                          : macos_bundle::ensure_bluetooth_capable_app_bundle(*executable);
    if (!checked) {
        return std::unexpected(AppError::config(
            "主动蓝牙配置需要从完整的 Vellumkey.app 启动；当前进程没有可靠的 macOS 蓝牙权限身份。" + checked.error()));
    }
    return {};
}

// Transactions are serialised by operation_lock. The guard passes to the session on success and is
// released on every failure return, and a single deadline covers all attempts.
async::Task<AcquireResult> AiKeyboardDeviceManager::acquire(time::Duration readiness, std::string preferred_name,
                                                            std::string purpose, Uuid required_characteristic) {
    auto self = shared_from_this();
    auto ensured = ensure_active_bluetooth_runtime();
    if (!ensured) co_return std::unexpected(AiKeyboardAcquireError::other(std::move(ensured.error())));

    auto guard = co_await operation_lock->lock_owned();
    time::Clock& clock = *m_clock;
    const time::Instant deadline = clock.now() + readiness;
    bool retried = false;
    std::optional<StaleEvidence> stale_evidence;
    while (true) {
        if (clock.now() >= deadline) co_return std::unexpected(readiness_timeout(purpose));
        auto core = acquire_prepared(deadline, preferred_name, purpose, required_characteristic, retried, stale_evidence);
        // Each attempt is bounded by transaction_stop(deadline) rather than by the deadline
        // itself.
        auto timed = co_await async::timeout_at(clock, transaction_stop(deadline), std::move(core));
        // The core is abandoned where it stands; the work it registered stays.
        if (!timed) co_return std::unexpected(readiness_timeout(purpose));
        auto result = std::move(*timed);
        if (result) {
            // The session takes the guard, so the operation lock stays held while that guard
            // lives.
            SessionAccess::attach(*result, std::move(guard));
            co_return result;
        }
        // Only failures carrying stale evidence are retried; all others end the transaction as
        // they are.
        if (!result.error().stale_evidence) co_return result;
        // A second stale failure ends the transaction with its evidence and the retried_stale
        // text.
        if (retried) {
            auto& failure = result.error();
            co_return std::unexpected(AiKeyboardAcquireError::stale(*failure.stale_evidence, retried_stale(failure.error)));
        }
        VK_LOG_INFO("RE Dedizoda BLE peripheral lifecycle changed during {}; forcing one fresh connected-peripheral "
                    "retrieval in the same transaction",
                    purpose);
        // The retry forces a fresh retrieval and hands the evidence to the search.
        retried = true;
        stale_evidence = result.error().stale_evidence;
    }
}

namespace {

// The cached session, if it is still the peripheral's current lifecycle and
// prepares again: the transaction's end (the session, or why it fails), or
// none when the search must go on (no cache, or one dropped as invalid).
async::Task<std::optional<AcquireResult>> reuse_cached_ble_session(std::shared_ptr<AiKeyboardDeviceManager> self,
                                                                   time::Instant deadline, const std::string& purpose,
                                                                   Uuid service, Uuid required) {
    // Copies the cache under its lock and releases it, so the awaits below run without holding it.
    std::optional<CachedSession> cached;
    {
        auto slot = co_await self->cached_session.lock();
        cached = *slot;
    }
    if (!cached) co_return std::nullopt;
    const auto current_token = cached->peripheral.lifecycle_token();
    const auto current_id = cached->peripheral.id();
    std::optional<std::uint64_t> attachment;
    {
        auto map = co_await self->attachments.lock();
        if (auto it = map->find(cached->peripheral_id); it != map->end()) attachment = it->second;
    }
    const StaleEvidence evidence{cached->peripheral_id, cached->lifecycle_token};
    // Three values must agree with the cache: the peripheral's current token, its current id, and
    // the attachment recorded for its id. A missing attachment also counts as stale.
    if (current_token != cached->lifecycle_token || current_id != cached->peripheral_id ||
        attachment != cached->lifecycle_token) {
        VK_LOG_INFO("Discarding stale RE Dedizoda BLE session before {} after its peripheral lifecycle changed: "
                    "acquired_token={} current_token={}",
                    purpose, cached->lifecycle_token, current_token);
        co_await self->clear_peripheral_state(cached->peripheral);
        co_return AcquireResult(std::unexpected(AiKeyboardAcquireError::stale(
            evidence, lifecycle_error(fmt::format("{}: cached RE Dedizoda peripheral attachment belongs to an expired "
                                                  "lifecycle",
                                                  LIFECYCLE_STALE_MARKER)))));
    }
    // The token and id are checked again after preparing, since they may change during the await.
    auto prepared = co_await prepare_session(self, cached->peripheral, deadline, service, required, false);
    if (prepared) {
        if (cached->peripheral.lifecycle_token() == cached->lifecycle_token &&
            cached->peripheral.id() == cached->peripheral_id) {
            VK_LOG_DEBUG("Reusing RE Dedizoda BLE control session '{}' for {}", cached->device_name, purpose);
            co_return AcquireResult(self->make_session(*cached));
        }
        co_await self->clear_peripheral_state(cached->peripheral);
        co_return AcquireResult(std::unexpected(AiKeyboardAcquireError::stale(
            evidence, lifecycle_error(fmt::format("{}: cached RE Dedizoda peripheral lifecycle changed while "
                                                  "preparing {}",
                                                  LIFECYCLE_STALE_MARKER, purpose)))));
    }
    const PrepareSessionError& e = prepared.error();
    VK_LOG_INFO("RE Dedizoda BLE control session invalid for {}: {}", purpose, e.display());
    // Failed and StaleLifecycle end the transaction with their error, and Pending ends it as a
    // timeout. Retry and ChannelMissing only drop the cache and let the search go on.
    // StaleLifecycle alone also clears subscriptions, the attachment and a finished pending
    // connection.
    switch (e.kind) {
        case PrepareSessionError::Kind::Failed:
            co_await self->clear_cached_session(cached->peripheral);
            co_return AcquireResult(std::unexpected(AiKeyboardAcquireError::other(*e.error)));
        case PrepareSessionError::Kind::Retry:
        case PrepareSessionError::Kind::ChannelMissing:
            co_await self->clear_cached_session(cached->peripheral);
            break;
        case PrepareSessionError::Kind::StaleLifecycle:
            co_await self->clear_peripheral_state(cached->peripheral);
            co_return AcquireResult(std::unexpected(AiKeyboardAcquireError::stale(evidence, *e.error)));
        case PrepareSessionError::Kind::Pending:
            co_await self->clear_cached_session(cached->peripheral);
            co_return AcquireResult(std::unexpected(AiKeyboardAcquireError::timeout(*e.error)));
    }
    co_return std::nullopt;
}

// The platform's adapters: initialised once, on the shared runtime; a
// transaction abandoned meanwhile leaves the task for the next one to await.
async::Task<Result<std::vector<tidewire::Adapter>, AiKeyboardAcquireError>> ready_ble_adapters(
    std::shared_ptr<AiKeyboardDeviceManager> self) {
    // The platform lock is held across the join, so concurrent transactions wait on one
    // initialisation.
    const DeviceManagerOptions& options = self->options();
    auto state = co_await self->platform.lock();
    // Runs on the configured executor or the shared runtime; the options can also replace the
    // initialising task.
    if (std::holds_alternative<platform_owner::Uninitialized>(*state)) {
        const async::Executor executor =
            options.initialize_executor ? *options.initialize_executor : async::shared_runtime().executor();
        auto task = options.initialize ? options.initialize()
                                       : initialize_ble_platform(&self->clock(), executor, self->adapter_step);
        *state = platform_owner::Initializing{async::spawn(executor, std::move(task))};
        VK_LOG_INFO("RE Dedizoda BLE manager initialization scheduled on the App process runtime");
    }
    if (auto* initializing = std::get_if<platform_owner::Initializing>(&*state)) {
        auto joined = co_await initializing->task.join();
        // On either failure the state returns to Uninitialized, so the next transaction schedules
        // initialisation again.
        if (!joined) {
            *state = platform_owner::Uninitialized{};
            co_return std::unexpected(AiKeyboardAcquireError::other(
                AppError::internal("RE Dedizoda BLE process runtime initialization stopped: " + joined.error().text)));
        }
        auto initialized = std::move(*joined);
        if (!initialized) {
            *state = platform_owner::Uninitialized{};
            co_return std::unexpected(AiKeyboardAcquireError::other(std::move(initialized.error())));
        }
        *state = platform_owner::Ready{std::move(initialized->adapters)};
        VK_LOG_INFO("RE Dedizoda BLE manager initialized on the App process runtime; reusing one platform owner for "
                    "this App process");
    }
    // Every path reaching here has left the state Ready, so std::get does not throw.
    co_return std::get<platform_owner::Ready>(*state).adapters;
}

// The search of the adapters: the peripherals already known (unless a fresh
// retrieval is asked for), then each adapter's scan publication, then
// connecting, polling until the deadline.
async::Task<AcquireResult> search_ble_adapters(std::shared_ptr<AiKeyboardDeviceManager> self, FindRequest request,
                                               std::vector<tidewire::Adapter> adapters, bool refresh) {
    time::Clock& clock = self->clock();
    const std::string& purpose = request.purpose;
    const Uuid service = request.service;
    const time::Instant deadline = request.deadline;
    std::optional<AppError> channel_missing;
    // Known peripherals are tried first, with allow_connect still false; a fresh retrieval skips
    // them.
    if (!refresh) {
        for (const auto& adapter : adapters) {
            auto known = adapter.peripherals();
            auto found = co_await find_session(self, request, std::move(known), &channel_missing);
            if (!found) co_return std::unexpected(std::move(found.error()));
            if (*found) co_return std::move(**found);
        }
    }

    // With no adapters, the known-peripheral pass found nothing and there is nothing to scan.
    if (adapters.empty()) {
        co_return std::unexpected(AiKeyboardAcquireError::unavailable(
            AppError::config(fmt::format("没有找到支持{}的 Vellumkey AI 蓝牙控制通道", purpose))));
    }
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (refresh) {
            VK_LOG_DEBUG("Refreshing BLE adapter #{} to reacquire the current RE Dedizoda lifecycle for {}", i + 1, purpose);
        } else {
            VK_LOG_DEBUG("Scanning BLE adapter #{} for RE Dedizoda {}", i + 1, purpose);
        }
        // Publications are awaited adapter by adapter, and the first failure ends the search.
        auto published = co_await await_scan_publication(self, deadline, i, adapters[i], service);
        if (!published) co_return std::unexpected(std::move(published.error()));
    }

    // From here on, find_session may connect.
    request.allow_connect = true;
    while (true) {
        for (const auto& adapter : adapters) {
            if (clock.now() >= deadline) co_return std::unexpected(readiness_timeout(purpose));
            auto known = adapter.peripherals();
            auto found = co_await find_session(self, request, std::move(known), &channel_missing);
            if (!found) {
                if (found.error().stale_evidence) {
                    VK_LOG_DEBUG("RE Dedizoda lifecycle changed while scanning for {}; handing the remaining absolute "
                                 "deadline to the bounded recovery",
                                 purpose);
                }
                co_return std::unexpected(std::move(found.error()));
            }
            if (*found) co_return std::move(**found);
        }
        // After a full round in which a find_session call reported a missing channel, the search
        // ends instead of polling.
        if (channel_missing) co_return std::unexpected(AiKeyboardAcquireError::channel_missing(*channel_missing));
        const time::Duration left = deadline - clock.now();
        // Never sleeps past the deadline; for example, with 100 ms left it sleeps 100 ms rather
        // than 250.
        const time::Duration poll = std::min<time::Duration>(SEARCH_POLL, left);
        co_await async::sleep_for(clock, poll);
        if (clock.now() >= deadline) co_return std::unexpected(readiness_timeout(purpose));
        // Publications are awaited again before each new round.
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            auto published = co_await await_scan_publication(self, deadline, i, adapters[i], service);
            if (!published) co_return std::unexpected(std::move(published.error()));
        }
    }
}

}  // namespace

async::Task<AcquireResult> AiKeyboardDeviceManager::acquire_prepared(time::Instant deadline, std::string preferred_name,
                                                                     std::string purpose, Uuid required,
                                                                     bool force_fresh_retrieval,
                                                                     std::optional<StaleEvidence> stale_evidence) {
    auto self = shared_from_this();
    const Uuid service = keyboard_uuid(1);
    // Surrounding whitespace is trimmed from the preferred name.
    const std::string preferred(text::trim(preferred_name));

    bool refresh = force_fresh_retrieval;
    if (!refresh) {
        // A pending scan publication also forces the fresh path, skipping both the cache and the
        // known peripherals.
        auto slot = co_await pending_scan_publication.lock();
        refresh = slot->has_value();
    }
    if (!refresh) {
        auto reuse = reuse_cached_ble_session(self, deadline, purpose, service, required);
        std::optional<AcquireResult> reused = co_await std::move(reuse);
        // A cached outcome, success or failure, ends this attempt; nullopt falls through to the
        // search.
        if (reused) co_return std::move(*reused);
    }

    auto ready = ready_ble_adapters(self);
    auto adapters = co_await std::move(ready);
    if (!adapters) co_return std::unexpected(std::move(adapters.error()));
    FindRequest request{deadline, preferred, purpose, service, required, false, stale_evidence};
    auto search = search_ble_adapters(self, std::move(request), std::move(*adapters), refresh);
    co_return co_await std::move(search);
}

// The cache is cleared only when it belongs to this peripheral.
async::Task<void> AiKeyboardDeviceManager::clear_cached_session(tidewire::Peripheral peripheral) {
    auto slot = co_await cached_session.lock();
    if (*slot && (*slot)->peripheral_id == peripheral.id()) slot->reset();
}

// Drops everything recorded for the peripheral: the cache, its subscriptions, its attachment, and
// a pending connection that is no longer running.
async::Task<void> AiKeyboardDeviceManager::clear_peripheral_state(tidewire::Peripheral peripheral) {
    const PeripheralId id = peripheral.id();
    co_await clear_cached_session(peripheral);
    {
        auto subs = co_await subscriptions.lock();
        std::erase_if(*subs, [&](const NotificationSubscriptionGeneration& s) { return s.peripheral_id == id; });
    }
    {
        auto map = co_await attachments.lock();
        map->erase(id);
    }
    auto slot = co_await pending_connection.lock();
    // A running connect stays registered: the next transaction consumes it.
    if (*slot && (*slot)->peripheral_id == id && !std::holds_alternative<ConnectTask::Running>((*slot)->state)) {
        slot->reset();
    }
}

}  // namespace vk::ai_keyboard_device
