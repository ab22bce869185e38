/*
 * Decides whether the keyboard is connected, and over which transport, from macOS readings. First
 * comes a HID listing via macos_hid_probe. When that shows no connected keyboard, the
 * system_profiler Bluetooth record is read as well. observe_ai_keyboard_connection bounds a
 * coordinated query by OBSERVATION_LIMIT and publishes its result. bluetooth_microphone_admission
 * later reads that published result without waiting. Queries are serialised on one mutex and
 * reused for the same key within QUERY_REUSE, inventory reads are cached for INVENTORY_CACHE, and
 * at most one background refresh runs at a time.
 */
#include "ai_keyboard_connection/connection.hpp"

#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/sync/mutex.hpp"
#include "macos_hid_probe/kill_switch.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/platform.hpp"
#include "platform/system_tools.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

namespace vk::ai_keyboard_connection {

namespace {

// The last finished query: its preferred key, its result and when it finished, used to decide
// reuse.
struct CompletedQuery {
    std::string key;
    AiKeyboardConnectionState state;
    time::Instant completed;
};

// A cached inventory read. It holds the whole Result, so a failed read is cached just like a
// successful one.
struct InventoryRead {
    Result<std::vector<DeviceObservation>, std::string> result;
    time::Instant at;
};

struct CachedConnectionObservation {
    std::string key;
    AiKeyboardConnectionState state;
};

// The connection observation's process-wide state; each lives until the
// process ends (never destroyed: tasks of the shared runtime may still use
// them at exit). CONNECTION_QUERY_COORDINATOR: the last completed query,
// which concurrent observations queue on. MACOS_BLUETOOTH_INVENTORY_CACHE:
// the last system Bluetooth inventory read. LATEST_CONNECTION_OBSERVATION:
// the latest published observation. BACKGROUND_CONNECTION_REFRESH_RUNNING:
// a background refresh is in progress.
async::Mutex<std::optional<CompletedQuery>>& coordinator() {
    // Allocated on first use and never deleted.
    static auto* const CONNECTION_QUERY_COORDINATOR = new async::Mutex<std::optional<CompletedQuery>>();
    return *CONNECTION_QUERY_COORDINATOR;
}

async::Mutex<std::optional<InventoryRead>>& inventory_cache() {
    static auto* const MACOS_BLUETOOTH_INVENTORY_CACHE = new async::Mutex<std::optional<InventoryRead>>();
    return *MACOS_BLUETOOTH_INVENTORY_CACHE;
}

sync::RwLock<std::optional<CachedConnectionObservation>>& latest_observation() {
    static auto* const LATEST_CONNECTION_OBSERVATION = new sync::RwLock<std::optional<CachedConnectionObservation>>();
    return *LATEST_CONNECTION_OBSERVATION;
}

std::atomic<bool> BACKGROUND_CONNECTION_REFRESH_RUNNING{false};

// Text for the debug log. A value outside the enum also gives "Error".
std::string status_debug(AiKeyboardConnectionStatus status) {
    switch (status) {
        case AiKeyboardConnectionStatus::Connected: return "Connected";
        case AiKeyboardConnectionStatus::Disconnected: return "Disconnected";
        case AiKeyboardConnectionStatus::Error: return "Error";
    }
    return "Error";
}

std::string transport_debug(const std::optional<AiKeyboardConnectionTransport>& transport) {
    if (!transport) return "None";
    return *transport == AiKeyboardConnectionTransport::Usb ? "Some(Usb)" : "Some(Bluetooth)";
}

void publish_connection_observation(std::string key, const AiKeyboardConnectionState& state) {
    auto guard = latest_observation().write();
    // When the lock is poisoned, the new observation is dropped with a warning and the previous
    // one stays published.
    if (!guard) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, "RE Dedizoda connection observation lock is poisoned");
        return;
    }
    **guard = CachedConnectionObservation{std::move(key), state};
}

// The end of one inventory child's run on the blocking pool.
struct InventoryRun {
    Result<process::Captured, process::CollectError> collected;
};

// Collects output up to the caps until the deadline, then kills the child whatever happened,
// ignoring the kill's result. It then waits up to 50 ms past the deadline. The collected result is
// returned even when that wait fails.
InventoryRun run_inventory_child(const std::shared_ptr<process::Child>& child, time::Clock& clock,
                                 time::Instant deadline) {
    InventoryRun run{child->collect(clock, deadline, process::Caps{INVENTORY_STDOUT_LIMIT, INVENTORY_STDERR_LIMIT})};
    (void)child->kill();
    auto waited = child->wait_until(clock, deadline + std::chrono::milliseconds(50));
    // Not confirmed by then: the background reaper takes it.
    if (!waited || !*waited) (void)child->release_to_reaper();
    return run;
}

// Kills the inventory child when its read is abandoned.
class KillOnDrop {
public:
    explicit KillOnDrop(macos_hid_probe::KillSwitch kill_switch) : m_switch(std::move(kill_switch)) {}
    KillOnDrop(const KillOnDrop&) = delete;
    KillOnDrop& operator=(const KillOnDrop&) = delete;
    ~KillOnDrop() {
        if (m_armed) m_switch.kill();
    }
    void disarm() { m_armed = false; }

private:
    macos_hid_probe::KillSwitch m_switch;
    bool m_armed = true;
};

std::string exit_status_text(const process::ExitStatus& status) {
    // The exit code when there is one, otherwise "signal: N", with 0 when no signal is recorded.
    if (status.code) return std::to_string(*status.code);
    return fmt::format("signal: {}", status.signal.value_or(0));
}

}  // namespace

// Runs system_profiler for the Bluetooth data type as JSON, with stdin set to null and one
// deadline fixed at the start. Every failure becomes a text. A timeout shows the limit in whole
// seconds, so 2500 ms shows as 2, and output over the cap is reported as a parse failure.
async::Task<Result<json::Value, std::string>> read_system_bluetooth_record(time::Duration limit, time::Clock& c) {
    const time::Instant deadline = c.now() + limit;
    process::Command command;
    command.program = platform::system_tools().path(platform::Tool::system_profiler);
    command.args = {"SPBluetoothDataType", "-json"};
    command.stdin_mode = process::StdinMode::null;
    auto spawned = process::Child::spawn(command);
    if (!spawned) co_return fail("启动 macOS 系统蓝牙状态读取失败: " + spawned.error().text);
    auto child = std::make_shared<process::Child>(std::move(*spawned));
    KillOnDrop kill_on_drop(macos_hid_probe::KillSwitch(child->pid()));
    auto job = async::shared_runtime().spawn_blocking(
        [child, &c, deadline] { return run_inventory_child(child, c, deadline); });
    // The lambda holds its own pointer, so after this reset the blocking job is the only owner of
    // the child.
    child.reset();
    auto joined = co_await job.join();
    kill_on_drop.disarm();
    if (!joined) co_return fail("读取 macOS 系统蓝牙状态失败: " + joined.error().text);
    if (!joined->collected) {
        const process::CollectError& error = joined->collected.error();
        if (error.kind == process::CollectError::Kind::timed_out) {
            co_return fail(fmt::format("读取 macOS 系统蓝牙状态超时（{} 秒）",
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        if (error.kind == process::CollectError::Kind::over_cap) {
            co_return fail("解析 macOS 系统蓝牙状态失败: " + error.text);
        }
        co_return fail("读取 macOS 系统蓝牙状态失败: " + error.text);
    }
    const process::Captured& captured = *joined->collected;
    // A non-zero exit fails even when stdout holds valid JSON.
    if (!captured.status.success()) {
        co_return fail(fmt::format("读取 macOS 系统蓝牙状态失败（exit={}）", exit_status_text(captured.status)));
    }
    auto value = json::parse(captured.stdout_bytes);
    if (!value) co_return fail("解析 macOS 系统蓝牙状态失败: " + value.error().text);
    co_return std::move(*value);
}

namespace {

async::Task<Result<std::vector<DeviceObservation>, std::string>> read_inventory(time::Clock& clock) {
    auto record = co_await read_system_bluetooth_record(INVENTORY_LIMIT, clock);
    if (!record) co_return fail(std::move(record.error()));
    co_return parse_macos_bluetooth_observations(*record);
}

// The lock is held across the whole query, so concurrent callers queue and can then reuse the
// result just stored. Reuse needs the same key and an age of at most QUERY_REUSE.
async::Task<AiKeyboardConnectionState> coordinated_connection_query(std::string preferred_name, time::Clock& clock) {
    auto guard = co_await coordinator().lock();
    const std::string key = preferred_key(preferred_name);
    if (auto& last = *guard; last && last->key == key && clock.now() - last->completed <= QUERY_REUSE) {
        co_return last->state;
    }
    auto probe = co_await query_connected_hid_observations(clock);
    AiKeyboardConnectionState state;
    // A HID listing that already shows a connected keyboard settles the answer. A failed listing,
    // or one with no connected keyboard, falls through to the Bluetooth inventory, and the two
    // results are summarised together.
    if (probe && summarize_observations(*probe, preferred_name).status == AiKeyboardConnectionStatus::Connected) {
        state = summarize_observations(*probe, preferred_name);
    } else {
        auto inventory = co_await query_platform_bluetooth_devices(clock);
        state = summarize_connection_query_results(probe, inventory, preferred_name);
    }
    *guard = CompletedQuery{key, state, clock.now()};
    co_return state;
}

// Clears the running flag however the refresh ends, dropped tasks included.
class RefreshFlag {
public:
    RefreshFlag() = default;
    RefreshFlag(const RefreshFlag&) = delete;
    RefreshFlag& operator=(const RefreshFlag&) = delete;
    ~RefreshFlag() { BACKGROUND_CONNECTION_REFRESH_RUNNING.store(false, std::memory_order_release); }
};

async::Task<void> background_refresh(std::string preferred_name, time::Clock& clock) {
    RefreshFlag flag;
    auto state = co_await observe_ai_keyboard_connection(std::move(preferred_name), clock);
    VK_LOG_TARGET(log::Level::debug, LOG_TARGET,
                  "RE Dedizoda background connection refresh completed: status={}, transport={}",
                  status_debug(state.status), transport_debug(state.transport));
}

}  // namespace

async::Task<AiKeyboardConnectionState> observe_ai_keyboard_connection(std::string preferred_name, time::Clock& c) {
    // The key is taken before preferred_name is moved into the query.
    std::string key = preferred_key(preferred_name);
    auto limited = co_await async::timeout_at(c, c.now() + OBSERVATION_LIMIT,
                                              coordinated_connection_query(std::move(preferred_name), c));
    // A query that outlasts OBSERVATION_LIMIT is published as timed_out_state.
    AiKeyboardConnectionState state = limited ? std::move(*limited) : timed_out_state();
    publish_connection_observation(std::move(key), state);
    co_return state;
}

void refresh_ai_keyboard_connection_state_in_background(std::string preferred_name, time::Clock& clock) {
    bool expected = false;
    // Only the caller that flips the flag from false to true spawns a refresh. Others return at
    // once while one is running.
    if (!BACKGROUND_CONNECTION_REFRESH_RUNNING.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    async::shared_runtime().spawn_detached(background_refresh(std::move(preferred_name), clock));
}

BluetoothMicrophoneAdmission bluetooth_microphone_admission(std::string_view preferred_name) {
    // try_read never waits: a contended or poisoned lock, nothing published, or a different key
    // all give Undetermined, as does an Error status.
    auto guard = latest_observation().try_read();
    if (!guard || !**guard || (**guard)->key != preferred_key(preferred_name)) {
        return BluetoothMicrophoneAdmission::Undetermined;
    }
    switch ((**guard)->state.status) {
        case AiKeyboardConnectionStatus::Connected: return BluetoothMicrophoneAdmission::Admitted;
        case AiKeyboardConnectionStatus::Disconnected: return BluetoothMicrophoneAdmission::NotConnected;
        case AiKeyboardConnectionStatus::Error: return BluetoothMicrophoneAdmission::Undetermined;
    }
    return BluetoothMicrophoneAdmission::Undetermined;
}

async::Task<Result<std::vector<DeviceObservation>, std::string>> query_connected_hid_observations(time::Clock& clock) {
    auto parsed = std::make_shared<std::vector<DeviceObservation>>();
    // The parser stores its records in the shared vector that this coroutine returns when
    // query_listing reports no error. A parse failure comes back as the error text.
    macos_hid_probe::ListingParser parser = [parsed](const std::string& text) -> std::optional<std::string> {
        auto records = parse_macos_hidutil_observations(text);
        if (!records) return std::move(records.error());
        *parsed = std::move(*records);
        return std::nullopt;
    };
    auto error = co_await macos_hid_probe::query_listing(std::move(parser), clock);
    if (error) co_return fail(std::move(*error));
    co_return std::move(*parsed);
}

async::Task<Result<bool, std::string>> query_present_ai_keyboard_usb(time::Clock& clock) {
    auto transport = co_await query_present_ai_keyboard_transport(clock);
    if (!transport) co_return fail(std::move(transport.error()));
    // Also false when no keyboard is present at all.
    co_return *transport == AiKeyboardConnectionTransport::Usb;
}

async::Task<Result<std::optional<AiKeyboardConnectionTransport>, std::string>> query_present_ai_keyboard_transport(
    time::Clock& clock) {
    auto observations = co_await query_connected_hid_observations(clock);
    if (!observations) co_return fail(std::move(observations.error()));
    // Only observations that are connected and carry a HID collection count.
    auto present = [&](AiKeyboardConnectionTransport transport) {
        for (const DeviceObservation& o : *observations) {
            if (o.connected && o.hid_collection && o.transport == transport) return true;
        }
        return false;
    };
    // USB is preferred when both transports are present. When neither is, an empty optional is
    // returned, not an error.
    if (present(AiKeyboardConnectionTransport::Usb)) co_return std::optional(AiKeyboardConnectionTransport::Usb);
    if (present(AiKeyboardConnectionTransport::Bluetooth)) {
        co_return std::optional(AiKeyboardConnectionTransport::Bluetooth);
    }
    co_return std::optional<AiKeyboardConnectionTransport>{};
}

async::Task<Result<std::vector<DeviceObservation>, std::string>> query_platform_bluetooth_devices(time::Clock& clock) {
    // The lock is held across the read, so concurrent callers share one system_profiler run and
    // its cached result, failures included.
    auto guard = co_await inventory_cache().lock();
    if (auto& cached = *guard; cached && clock.now() - cached->at <= INVENTORY_CACHE) co_return cached->result;
    auto result = co_await read_inventory(clock);
    *guard = InventoryRead{result, clock.now()};
    co_return result;
}

namespace testing {

void reset_connection_state() {
    // try_lock skips a cache whose async lock is held, rather than waiting. The refresh flag is
    // left as it is.
    if (auto guard = coordinator().try_lock()) **guard = std::nullopt;
    if (auto guard = inventory_cache().try_lock()) **guard = std::nullopt;
    if (auto guard = latest_observation().write()) **guard = std::nullopt;
}

bool background_refresh_running() { return BACKGROUND_CONNECTION_REFRESH_RUNNING.load(std::memory_order_acquire); }

}  // namespace testing

}  // namespace vk::ai_keyboard_connection
