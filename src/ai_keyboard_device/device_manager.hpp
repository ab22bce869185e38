#pragma once
// The process-wide keyboard GATT device manager. Every GATT transaction of the
// program (keyboard management, keyboard audio, the agent status light) gets
// its session here: connected by this program, the management service
// discovered under the peripheral's current lifecycle, the required
// characteristic present, and the process-wide operation lock held until the
// session goes. Background work (the platform's initialisation, one connect,
// one connected-peripheral publication) outlives a transaction that timed out
// and is taken over by the next.

#include "ai_keyboard_device/gatt.hpp"

#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "tidewire/tidewire.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vk::ai_keyboard_device {

using error::AppError;
using tidewire::Uuid;
using tidewire::api::Characteristic;
using tidewire::api::PeripheralId;

// The peripheral instance that went stale: its id and the token it had.
using StaleEvidence = std::pair<PeripheralId, std::uint64_t>;

enum class AiKeyboardAcquireErrorKind : std::uint8_t { Unavailable, ChannelMissing, StaleLifecycle, Timeout, Other };
[[nodiscard]] std::string_view debug(AiKeyboardAcquireErrorKind kind);

struct AiKeyboardAcquireError {
    std::optional<StaleEvidence> stale_evidence;
    AppError error;
    bool transient = false;
    bool channel_absent = false;
    AiKeyboardAcquireErrorKind kind = AiKeyboardAcquireErrorKind::Other;

    [[nodiscard]] static AiKeyboardAcquireError other(AppError e);
    [[nodiscard]] static AiKeyboardAcquireError timeout(AppError e);
    // Both flags set.
    [[nodiscard]] static AiKeyboardAcquireError unavailable(AppError e);
    [[nodiscard]] static AiKeyboardAcquireError channel_missing(AppError e);
    [[nodiscard]] static AiKeyboardAcquireError stale(StaleEvidence evidence, AppError e);
};

// The failure of preparing one peripheral.
struct PrepareSessionError {
    enum class Kind : std::uint8_t {
        Failed,          // cannot be made ready: the transaction ends
        Retry,           // not usable now: the search goes on
        StaleLifecycle,  // the lifecycle changed during preparation
        Pending,         // a step or the connect is still running at the deadline
        ChannelMissing,  // the required characteristic is absent
    };
    Kind kind = Kind::Failed;
    std::optional<AppError> error;  // every kind but ChannelMissing
    Uuid required{};                // ChannelMissing
    std::vector<Uuid> discovered;   // ChannelMissing: sorted, distinct

    [[nodiscard]] static PrepareSessionError of(Kind kind, AppError e);
    // StaleLifecycle when the text carries a lifecycle marker, else Failed.
    [[nodiscard]] static PrepareSessionError from_app_error(AppError e);
    [[nodiscard]] std::string display() const;
    [[nodiscard]] AppError into_app_error() const;
};

// Whether an error says the keyboard's Bluetooth lifecycle moved on.
[[nodiscard]] bool is_stale_lifecycle_error(const AppError& error);

enum class ConnectFailureDisposition : std::uint8_t { RetryWithinAcquisition, StaleLifecycle, StillPending, Terminal };
[[nodiscard]] std::string_view debug(ConnectFailureDisposition disposition);

struct PendingConnectFailure {
    AppError error;
    ConnectFailureDisposition disposition = ConnectFailureDisposition::Terminal;
};
[[nodiscard]] std::pair<ConnectFailureDisposition, AppError> classify_connect_failure(const tidewire::Error& error);

// A task's outcome once it is in a slot: still running, or how it ended.
template <class T, class Failure>
struct PendingTask {
    struct Running {
        async::JoinHandle<Result<void, Failure>> handle;
    };
    struct Aborted {
        std::string join_error;
    };
    struct Succeeded {};
    struct Failed {
        Failure failure;
    };
    using State = std::variant<Running, Aborted, Succeeded, Failed>;
};

using ConnectTask = PendingTask<void, PendingConnectFailure>;
struct PendingConnection {
    ConnectTask::State state;
    PeripheralId peripheral_id;
    std::uint64_t lifecycle_token = 0;
};

using PublicationTask = PendingTask<void, AppError>;
struct PendingScanPublication {
    PublicationTask::State state;
    std::size_t adapter_index = 0;
    Uuid service{};
};

struct NotificationSubscriptionGeneration {
    PeripheralId peripheral_id;
    Uuid characteristic{};
    std::uint64_t lifecycle_token = 0;
    [[nodiscard]] bool operator==(const NotificationSubscriptionGeneration&) const = default;
};
struct SubscriptionHash {
    [[nodiscard]] std::size_t operator()(const NotificationSubscriptionGeneration& s) const noexcept;
};
struct IdHash {
    [[nodiscard]] std::size_t operator()(const PeripheralId& id) const noexcept { return std::hash<Uuid>{}(id.uuid); }
};

struct CachedSession {
    std::string device_name;
    tidewire::Peripheral peripheral;
    PeripheralId peripheral_id;
    std::uint64_t lifecycle_token = 0;
};

struct PlatformState {
    std::vector<tidewire::Adapter> adapters;
};

namespace platform_owner {
struct Uninitialized {};
struct Initializing {
    async::JoinHandle<Result<PlatformState, AppError>> task;
};
struct Ready {
    std::vector<tidewire::Adapter> adapters;
};
}  // namespace platform_owner
using PlatformOwnerState = std::variant<platform_owner::Uninitialized, platform_owner::Initializing, platform_owner::Ready>;

// The library's adapter read: it starts the library's worker thread, which
// lives until the process ends.
using AdapterStep = async::JoinHandle<tidewire::Result<std::vector<tidewire::Adapter>>>;

using OperationGuard = async::Mutex<>::Guard;

class AiKeyboardDeviceManager;

// What a caller holds while it talks to the keyboard over GATT. Move-only;
// dropping it releases the process-wide operation lock.
class AiKeyboardBleSession {
public:
    AiKeyboardBleSession(AiKeyboardBleSession&&) noexcept = default;
    AiKeyboardBleSession& operator=(AiKeyboardBleSession&&) noexcept = default;

    [[nodiscard]] const std::string& device_name() const { return m_device_name; }
    [[nodiscard]] const tidewire::Peripheral& peripheral() const { return m_peripheral; }
    [[nodiscard]] const PeripheralId& peripheral_id() const { return m_peripheral_id; }
    [[nodiscard]] std::uint64_t lifecycle_token() const { return m_lifecycle_token; }
    [[nodiscard]] bool holds_operation_guard() const { return m_operation_guard.has_value(); }

    // The published characteristic with this UUID.
    [[nodiscard]] std::optional<Characteristic> characteristic(const Uuid& uuid) const;
    // The same, or a lifecycle-stale error naming the role ("BLE 音频控制", ...).
    [[nodiscard]] Result<Characteristic, AppError> required_characteristic_after_acquire(const Uuid& uuid,
                                                                                        std::string_view role) const;
    // Whether the peripheral is still the instance the session was prepared on.
    [[nodiscard]] bool is_current() const;
    [[nodiscard]] Result<void, AppError> require_current_generation() const;
    // Enables notifications once per lifecycle instance (at most 5 s).
    [[nodiscard]] async::Task<Result<void, AppError>> ensure_notification_subscription(Characteristic characteristic,
                                                                                      std::string purpose) const;
    // Makes sure the characteristics a write transaction needs are there,
    // preparing the peripheral again once (before `deadline`) when one is
    // missing; true when it was prepared again.
    [[nodiscard]] async::Task<Result<bool, AppError>> prepare_write_characteristics(std::vector<Uuid> needed,
                                                                                   time::Instant deadline) const;

    struct Reacquire {
        time::Instant deadline;
        std::string preferred_name;
        std::string purpose;
        Uuid required_characteristic{};
        // Recoveries the caller's transaction has used already (it has one).
        std::uint32_t recoveries_used = 0;
    };
    // Consumes the session: one recovery after a lifecycle change, keeping
    // the operation lock held across it.
    [[nodiscard]] async::Task<Result<AiKeyboardBleSession, AiKeyboardAcquireError>> reacquire_after_stale_lifecycle(
        Reacquire request) &&;
    // Consumes the session, forgetting the cached session only.
    [[nodiscard]] async::Task<void> invalidate() &&;
    // Consumes the session, forgetting everything known of the instance.
    [[nodiscard]] async::Task<void> invalidate_stale_lifecycle() &&;
    // One of the two above, by whether `error` is lifecycle-stale.
    [[nodiscard]] async::Task<void> invalidate_after_operation_error(AppError error) &&;

private:
    friend class AiKeyboardDeviceManager;
    friend struct SessionAccess;
    AiKeyboardBleSession(std::string device_name, std::shared_ptr<AiKeyboardDeviceManager> manager,
                         tidewire::Peripheral peripheral, PeripheralId id, std::uint64_t token)
        : m_device_name(std::move(device_name)),
          m_manager(std::move(manager)),
          m_peripheral(std::move(peripheral)),
          m_peripheral_id(id),
          m_lifecycle_token(token) {}

    std::string m_device_name;
    std::shared_ptr<AiKeyboardDeviceManager> m_manager;
    tidewire::Peripheral m_peripheral;
    std::optional<OperationGuard> m_operation_guard;
    PeripheralId m_peripheral_id;
    std::uint64_t m_lifecycle_token = 0;
};

using AcquireResult = Result<AiKeyboardBleSession, AiKeyboardAcquireError>;

struct DeviceManagerOptions {
    // Deadlines, step limits and polls; the system clock when none is given.
    time::Clock* clock = nullptr;
    // The platform's initialisation (the library's manager and its adapters
    // when empty). It must return a task that owns what it uses.
    std::function<async::Task<Result<PlatformState, AppError>>()> initialize{};
    // Where initialisation runs (the shared runtime when none is given).
    async::BoxedExecutor initialize_executor{};
    // The headless bridge mode, the running executable and the check of its
    // application bundle (the process's own when empty).
    std::function<bool()> bridge_mode{};
    std::function<Result<std::filesystem::path>()> current_executable{};
    std::function<Result<void, std::string>(const std::filesystem::path&)> bundle_check{};
};

class AiKeyboardDeviceManager : public std::enable_shared_from_this<AiKeyboardDeviceManager> {
public:
    // Tests make their own; the program uses ai_keyboard_device_manager().
    [[nodiscard]] static std::shared_ptr<AiKeyboardDeviceManager> create(DeviceManagerOptions options = {});

    // One GATT transaction: waits for the operation lock, then for at most
    // `readiness` from then. `purpose` appears in every message.
    [[nodiscard]] async::Task<AcquireResult> acquire(time::Duration readiness, std::string preferred_name,
                                                     std::string purpose, Uuid required_characteristic);

    [[nodiscard]] async::Task<void> clear_cached_session(tidewire::Peripheral peripheral);
    [[nodiscard]] async::Task<void> clear_peripheral_state(tidewire::Peripheral peripheral);

    [[nodiscard]] time::Clock& clock() const { return *m_clock; }

    // The manager's state, in lock order: the operation lock is outermost;
    // below it one at a time, with pending_connection before attachments.
    const std::shared_ptr<async::Mutex<>> operation_lock = std::make_shared<async::Mutex<>>();
    async::Mutex<PlatformOwnerState> platform{platform_owner::Uninitialized{}};
    async::Mutex<std::optional<CachedSession>> cached_session;
    async::Mutex<std::unordered_map<PeripheralId, std::uint64_t, IdHash>> attachments;
    async::Mutex<std::optional<PendingScanPublication>> pending_scan_publication;
    async::Mutex<std::optional<PendingConnection>> pending_connection;
    async::Mutex<std::unordered_set<NotificationSubscriptionGeneration, SubscriptionHash>> subscriptions;
    // The adapter read of the platform's initialisation while it runs. An
    // initialisation that stops waiting for it leaves it here for the next
    // one, so a silent adapter costs one worker, not one per attempt. Taken
    // only by the initialisation task, under nothing else.
    const std::shared_ptr<async::Mutex<std::optional<AdapterStep>>> adapter_step =
        std::make_shared<async::Mutex<std::optional<AdapterStep>>>();

    // The acquisition core, under the caller's operation guard and timer.
    [[nodiscard]] async::Task<AcquireResult> acquire_prepared(time::Instant deadline, std::string preferred_name,
                                                              std::string purpose, Uuid required_characteristic,
                                                              bool force_fresh_retrieval,
                                                              std::optional<StaleEvidence> stale_evidence);
    [[nodiscard]] Result<void, AppError> ensure_active_bluetooth_runtime() const;
    // A session of this manager without an operation guard.
    [[nodiscard]] AiKeyboardBleSession make_session(const CachedSession& cached);
    [[nodiscard]] const DeviceManagerOptions& options() const { return m_options; }

private:
    explicit AiKeyboardDeviceManager(DeviceManagerOptions options);
    DeviceManagerOptions m_options;
    time::Clock* m_clock;
};

// The one manager of the process (created on first use, never destroyed),
// which the application hands to its GATT users. A test that builds its own
// simulated world makes a manager of its own and hands that in: a manager
// keeps the adapters and the cached session of the world it first met.
[[nodiscard]] std::shared_ptr<AiKeyboardDeviceManager> ai_keyboard_device_manager();

// "{label} 超时（5 秒）" / "{label} 失败: {error}" around one library step.
inline constexpr time::Duration BLE_STEP_TIMEOUT = std::chrono::seconds(5);

}  // namespace vk::ai_keyboard_device
