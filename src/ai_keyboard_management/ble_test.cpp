// The push and the status read over GATT against the keyboard's management
// face in the simulated Bluetooth world, on a driven runtime with the manual
// clock.
#include "ai_keyboard_management/ble.hpp"

#include "ai_keyboard_device/gatt.hpp"
#include "ai_keyboard_device/threads_testing.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/ble_gatt_handlers.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/gatt_management_face.hpp"
#include "tests/peers/keyboard/management_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

namespace vk::ai_keyboard_management {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace ble_cases {

using namespace std::chrono_literals;
using ai_keyboard_device::AcquireResult;
using ai_keyboard_device::AiKeyboardDeviceManager;
using ai_keyboard_error::AiKeyboardEffectState;
using ai_keyboard_error::AiKeyboardErrorCode;
using ai_keyboard_error::AiKeyboardOperation;
using ai_keyboard_error::AiKeyboardRecoveryAction;
using platform::sim::BleBehaviour;
using platform::sim::BleOperation;
namespace kb = peers::keyboard;

// The simulated keyboard's identifier, kept as a std::string because the simulated Bluetooth calls
// and the face take it by that name.
const std::string KBD(kb::KEYBOARD_BLE_UUID);
// A configuration with one key binding; the content and stale-reply tests push it over the content
// frames once the status announces content_v1.
constexpr std::string_view ABC = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{"K1":{"press":{"text":"abc"}}}}]})";
// The smallest configuration in use, 52 bytes long; the 'bytes=52' expected in the
// unconfirmed-push log is this length.
constexpr std::string_view LEGACY = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{}}]})";


// Builds a configuration of exactly `size` bytes by padding a Wi-Fi name with 'w'. The 65-byte
// prefix plus the closing quote and brace leave size - 67 filler bytes, so 300 gives 233 of them.
std::string config_of_size(std::size_t size) {
    std::string config = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{}}],"wifi_ssid":")";
    config += std::string(size - config.size() - 2, 'w') + "\"}";
    return config;
}

// Member order matters here: the clock is built before the world that takes its address, the world
// before the install and the Bluetooth reference, and the runtime and clock before the manager
// that make() builds from them.
class BleManagementTest : public ::testing::Test {
protected:
    BleManagementTest() {
        // The simulated Bluetooth manager starts every test powered on.
        ble.set_state(platform::bt::ManagerState::powered_on);
    }
    ~BleManagementTest() override {
        // The face goes first and the runtime is shut down before the members it drives are
        // destroyed.
        face.reset();
        rt->shutdown();
    }

    // With `config_properties`, the first characteristic of the first service gets those
    // properties instead of the defaults; the spacing test uses this to choose between write with
    // and without response.
    void plug(std::optional<platform::bt::Properties> config_properties = std::nullopt) {
        auto spec = kb::keyboard_gatt_peripheral();
        // Each call adds the peripheral again and builds a new face on the shared model, so loops
        // call face.reset() before the next plug.
        if (config_properties) spec.services[0].characteristics[0].properties = *config_properties;
        ble.add_peripheral(std::move(spec));
        face = std::make_unique<kb::GattManagementFace>(ble, KBD, model);
    }

    // Each call gives a manager that has not seen the keyboard yet, timed by the manual clock,
    // initialised on the driven runtime and with bridge mode always off.
    std::shared_ptr<AiKeyboardDeviceManager> make() {
        ai_keyboard_device::DeviceManagerOptions options;
        options.clock = &clock;
        options.initialize_executor = rt->executor();
        options.bridge_mode = [] { return false; };
        return AiKeyboardDeviceManager::create(std::move(options));
    }

    // Runs the runtime and the simulated system's queues until nothing is left
    // to do and the threads of the test (the Bluetooth library's worker among
    // them) have come to rest.
    void settle() {
        // The step passed in reports true while the runtime still ran something after the
        // simulated queues were drained.
        threads.settle([this] {
            ble.settle();
            return rt->run_until_idle() != 0;
        });
    }

    // Runs `task` to its end, moving the clock to the next deadline whenever
    // nothing else is left to do: once everything has come to rest no answer
    // is still on its way, so a step limit is not reached ahead of one.
    // `before_advance`, when given, sees each of these moments with the time
    // left to the next deadline; when it changes the world (true) the loop
    // settles again before it looks at the clock.
    template <class T>
    T run(async::Task<T> task, const std::function<bool(time::Duration)>& before_advance = {}) {
        auto h = rt->spawn(std::move(task));
        // A wall-clock guard, not simulated time: a task that never finishes throws instead of
        // hanging the suite.
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (true) {
            settle();
            if (h.is_finished()) break;
            if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("task still running");
            const auto next = clock.next_deadline();
            // With no deadline pending, the loop only settles again until the task ends or the
            // wall limit passes.
            if (!next) continue;
            // When the hook changed the world, the loop settles and looks again instead of
            // advancing, since the next deadline may have moved.
            if (before_advance && before_advance(*next - clock.now())) continue;
            // Settles at each intermediate step, so work due at earlier moments runs before the
            // clock moves further.
            clock.advance_to(*next, [this] { settle(); });
        }
        auto r = h.try_join();
        // An empty join or a failed task means the coroutine itself did not finish normally. The
        // Result it returns, error or not, is what reaches the caller.
        if (!r || !*r) throw std::runtime_error("task failed");
        return std::move(r->value());
    }

    // Without moving the clock: the acquisition needs no time of its own here.
    template <class T>
    T run_still(async::Task<T> task) {
        auto h = rt->spawn(std::move(task));
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!h.is_finished()) {
            if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("task still running");
            // Sleeping when nothing ran lets the Bluetooth library's own threads make progress
            // without moving the manual clock.
            if (rt->run_until_idle() == 0) std::this_thread::sleep_for(1ms);
        }
        // Settles once after the task ends, so the events it started are recorded before the test
        // inspects them.
        settle();
        auto r = h.try_join();
        if (!r || !*r) throw std::runtime_error("task failed");
        return std::move(r->value());
    }

    // `required` selects the characteristic the session must offer. The tests acquire 2, the
    // characteristic config reports go to (face->writes(2)), for a push, and 3, the one status is
    // read from (face->reads(3)), for a read.
    ai_keyboard_device::AiKeyboardBleSession acquire(std::uint8_t required) {
        auto session = run_still(manager->acquire(15s, "Vellumkey AI", "配置", ai_keyboard_device::keyboard_uuid(required)));
        // A failed acquisition ends the test with the error's text, since every case here expects
        // the session to open.
        if (!session) throw std::runtime_error(session.error().error.display_text());
        return std::move(*session);
    }

    struct Pushed {
        Result<AiKeyboardPushSummary, error::AppError> result;
        bool write_started = false;
    };
    Pushed push(std::string config) {
        auto session = acquire(2);
        // The placeholder error is always overwritten by run; write_started is filled in by the
        // push through the pointer.
        Pushed out{std::unexpected(error::AppError::internal("not run")), false};
        out.result = run(push_config_json_inner("Vellumkey AI", "配置", std::move(config), session, &out.write_started, clock));
        return out;
    }
    Result<AiKeyboardStatusSummary, ConfigStatusReadFailure> read() {
        auto session = acquire(3);
        // The readiness deadline is 15 s after the acquisition, measured on the manual clock.
        return run(read_config_status_json_inner("Vellumkey AI", std::move(session), clock.now() + 15s, clock));
    }

    // The library's current handle of the keyboard (the manager has met it).
    tidewire::Peripheral keyboard_handle() {
        auto adapters = run_still(adapters_of(manager));
        for (const auto& adapter : adapters) {
            for (auto& p : adapter.peripherals()) {
                // UUIDs are compared case-insensitively, because the library's textual form and
                // KBD may differ in case.
                if (text::to_lower(p.id().uuid.to_string()) == text::to_lower(KBD)) return p;
            }
        }
        throw std::runtime_error("the keyboard is not among the library's peripherals");
    }

    // The keyboard drops and is connected again before the system reports it:
    // the library retires the instance it knew and announces a new one. Waits
    // until the old handle reads as stale and the new instance is there.
    void replace_lifecycle() {
        // The handle is kept so its token can be watched. A retired instance changes the token
        // this old handle reports.
        const tidewire::Peripheral before = keyboard_handle();
        const std::uint64_t token = before.lifecycle_token();
        ble.drop(KBD, true);
        const auto limit = std::chrono::steady_clock::now() + 10s;
        auto replaced = [&] {
            // Replacement counts only once the old handle reads as stale and a peripheral with the
            // same id but a different token is listed.
            if (before.lifecycle_token() == token) return false;
            auto adapters = run_still(adapters_of(manager));
            for (const auto& adapter : adapters) {
                for (auto& p : adapter.peripherals()) {
                    if (p.id() == before.id() && p.lifecycle_token() != before.lifecycle_token()) return true;
                }
            }
            return false;
        };
        while (!replaced()) {
            if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the lifecycle was not replaced");
            settle();
        }
        // Counted so the tests can assert how many reconnects their hook actually caused.
        ++replacements;
    }

    static async::Task<std::vector<tidewire::Adapter>> adapters_of(std::shared_ptr<AiKeyboardDeviceManager> manager) {
        // Holds the manager's platform lock while copying. Adapters are returned only when the
        // platform state is Ready, otherwise the vector is empty.
        auto state = co_await manager->platform.lock();
        std::vector<tidewire::Adapter> out;
        if (const auto* ready = std::get_if<ai_keyboard_device::platform_owner::Ready>(&*state)) out = ready->adapters;
        co_return out;
    }

    std::size_t connects() const {
        std::size_t n = 0;
        // Counts every connect event the simulated Bluetooth has logged, so callers take
        // differences against an earlier count.
        for (const auto& e : ble.events()) n += e.op == BleOperation::connect;
        return n;
    }

    int replacements = 0;

    std::vector<std::int64_t> write_times(std::string_view characteristic) const {
        std::vector<std::int64_t> out;
        for (const auto& e : ble.events()) {
            // Only the event side is lowered, so `characteristic` must already be in lower case.
            // The results are event times in milliseconds, in log order.
            if (e.op == BleOperation::write && text::to_lower(e.characteristic) == characteristic) out.push_back(e.t_ms);
        }
        return out;
    }

    ai_keyboard_device::testing::ThreadsAtRest threads;
    // Captures log output from info up, so tests can look for the warnings the push and the read
    // emit.
    log::ScopedCapture capture{log::Level::info};
    time::ManualClock clock;
    platform::sim::World world{platform::sim::World::Options{.home = "/tmp/vk-keyboard-ble-home", .clock = &clock}};
    platform::ScopedInstall installed{world};
    platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    // A driven runtime runs tasks only when the test calls run_until_idle, directly or through
    // settle.
    std::unique_ptr<async::Runtime> rt = async::Runtime::driven();
    std::shared_ptr<AiKeyboardDeviceManager> manager = make();
    std::shared_ptr<kb::ManagementModel> model = std::make_shared<kb::ManagementModel>();
    std::unique_ptr<kb::GattManagementFace> face;
};

TEST_F(BleManagementTest, LegacyReportsAreSpacedByTheirWriteType) {
    // The existing comment's count of 6 is also the expected chunk count below.
    const std::string config = config_of_size(300);  // 6 reports
    struct Case {
        platform::bt::Properties properties;
        bool with_response;
        std::int64_t gap_ms;
    };
    // The first case offers write without response and expects unacknowledged reports 45 ms apart.
    // The second offers only acknowledged writes and expects them 20 ms apart.
    for (const Case& c : {Case{0x08 | 0x04, false, 45}, Case{0x08, true, 20}}) {
        plug(c.properties);
        manager = make();  // a manager that has not met the keyboard yet
        // The simulated event log spans both cases, so the writes of earlier cases are subtracted.
        const auto before = write_times(ai_keyboard_device::CONFIG_WRITE_UUID).size();
        auto pushed = push(config);
        ASSERT_TRUE(pushed.result) << pushed.result.error().display_text();
        EXPECT_TRUE(pushed.write_started);
        EXPECT_TRUE(pushed.result->confirmed);
        EXPECT_EQ(pushed.result->chunks, 6u);
        EXPECT_EQ(pushed.result->transport, ai_keyboard_error::AiKeyboardTransport::Bluetooth);
        const auto times = write_times(ai_keyboard_device::CONFIG_WRITE_UUID);
        ASSERT_EQ(times.size() - before, 6u);
        for (std::size_t i = before + 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], c.gap_ms);
        // Every report write carries 126 hex digits, 63 bytes, whatever the write type.
        for (const auto& w : face->writes(2)) EXPECT_EQ(w.hex.size(), 126u);
        EXPECT_EQ(face->writes(2).back().with_response, c.with_response);
        // The model reassembles the reports into exactly the bytes that were pushed.
        EXPECT_EQ(model->config(), std::vector<std::uint8_t>(config.begin(), config.end()));
        face.reset();
    }
}


TEST_F(BleManagementTest, ASaveFailureShowsInTheReadBack) {
    plug();
    // A save failure does not fail the push. It comes back as an unconfirmed summary with the
    // keyboard's status, phase 'push'.
    model->set_push_outcome("save_failed");
    auto pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed.result) << pushed.result.error().display_text();
    EXPECT_FALSE(pushed.result->confirmed);
    ASSERT_TRUE(pushed.result->status);
    EXPECT_EQ(pushed.result->status->status, "save_failed");
    EXPECT_EQ(pushed.result->status->phase, "push");
    // 40 polls of a status that never confirms.
    EXPECT_EQ(face->reads(3), 2u + 40u);
}


TEST_F(BleManagementTest, ThePushOfTheAbcBundleOverTheContentCharacteristics) {
    plug();
    // content_v1 in the status sends the push over the content frames (characteristic 7) instead
    // of the config reports (characteristic 2).
    kb::StatusFields s;
    s.content_v1 = true;
    model->set_status(s);
    // The store starts at generation 6; the summary reports 7 after this push.
    model->set_content_store(6, 0, 10);
    auto pushed = push(std::string(ABC));
    ASSERT_TRUE(pushed.result) << pushed.result.error().display_text();
    EXPECT_TRUE(pushed.result->confirmed);
    EXPECT_EQ(pushed.result->chunks, 8u);
    ASSERT_TRUE(pushed.result->content);
    EXPECT_EQ(pushed.result->content->generation, 7u);
    EXPECT_EQ(pushed.result->content->bundle_sha256, "3fda671ced8249c5fd67ac29a5acb34227a9202ccf267daed69a6879d4eba615");
    EXPECT_TRUE(pushed.result->status);
    const auto frames = face->writes(7);
    ASSERT_EQ(frames.size(), 8u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.hex.size(), 126u);
        EXPECT_TRUE(f.with_response);
        EXPECT_EQ(f.hex.substr(0, 6), "564301");  // "VC", version 1
    }
    EXPECT_TRUE(face->writes(2).empty());
}

TEST_F(BleManagementTest, UnparsablePollsLeaveThePushUnconfirmed) {
    plug();
    kb::GattManagementScript script;
    // Two readable status texts come first, then 40 unparsable ones, so every confirmation poll
    // fails to parse.
    script.status_texts = {model->status_json(), model->status_json()};
    for (int i = 0; i < 40; ++i) script.status_texts.push_back("  not json  ");
    face->set_script(script);
    auto pushed = push(std::string(LEGACY));
    ASSERT_TRUE(pushed.result) << pushed.result.error().display_text();
    EXPECT_FALSE(pushed.result->confirmed);
    // Unparsable polls leave no status at all, rather than an error; the warning below records the
    // expected size and the last text.
    EXPECT_FALSE(pushed.result->status);
    EXPECT_TRUE(capture.sink().contains("⚠️ RE Dedizoda 未确认配置：期望 bytes=52 crc16=39933，最后状态=not json (config: "
                                        "解析 RE Dedizoda 配置状态失败: "));
}

TEST_F(BleManagementTest, SilentAcknowledgementsSendEachFrameTwice) {
    plug();
    kb::StatusFields s;
    s.content_v1 = true;
    model->set_status(s);
    // With stale replies, no acknowledgement matches a frame. Each frame is sent, resent once, and
    // the push then fails; two frames are seen in all.
    face->set_script({.stale_replies = true});
    auto pushed = push(std::string(ABC));
    ASSERT_FALSE(pushed.result);
    EXPECT_EQ(pushed.result.error().display_text(), "config: 内容保存回执超时，未切换设备或载体重发");
    EXPECT_EQ(face->writes(7).size(), 2u);
    // Once a frame has gone out the effect is unknown, so the mapping forbids a blind retry.
    const auto mapped = map_ble_config_failure(pushed.result.error(), pushed.write_started);
    EXPECT_EQ(mapped.code, AiKeyboardErrorCode::ManagementIoFailed);
    EXPECT_EQ(mapped.effect, AiKeyboardEffectState::Unknown);
    EXPECT_EQ(mapped.recovery, AiKeyboardRecoveryAction::None);
    EXPECT_FALSE(mapped.safe_to_retry);
}

TEST_F(BleManagementTest, AHangingWriteEndsAtTheStepLimit) {
    plug(0x08);
    // Every write to the keyboard is held without an answer, so only the step timeout can end it.
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    const auto start = clock.now();
    auto pushed = push(std::string(LEGACY));
    ASSERT_FALSE(pushed.result);
    EXPECT_EQ(pushed.result.error().display_text(), "config: 写入 RE Dedizoda GATT 配置 超时（5 秒）");
    // At least the 5 s step limit passes on the manual clock before the failure.
    EXPECT_GE(clock.now() - start, 5s);
    // The hanging write had already started, so the effect is unknown.
    EXPECT_EQ(map_ble_config_failure(pushed.result.error(), pushed.write_started).effect, AiKeyboardEffectState::Unknown);
}

TEST_F(BleManagementTest, FailuresBeforeTheFirstWriteAreNotStarted) {
    plug();
    // This configuration is rejected before any report is written.
    auto pushed = push(R"({"schema":"ai_keyboard.v1","sleep_after_minutes":15,"profiles":[{}]})");
    ASSERT_FALSE(pushed.result);
    EXPECT_FALSE(pushed.write_started);
    const auto mapped = map_ble_config_failure(pushed.result.error(), pushed.write_started);
    EXPECT_EQ(mapped.code, AiKeyboardErrorCode::ManagementIoFailed);
    EXPECT_EQ(mapped.effect, AiKeyboardEffectState::NotStarted);
    // Nothing reached the keyboard, so a retry is allowed.
    EXPECT_TRUE(mapped.safe_to_retry);
    EXPECT_EQ(mapped.message, "键盘配置尚未发送，请核对连接和设置后重试。");
    EXPECT_TRUE(face->writes(2).empty());
}

TEST_F(BleManagementTest, AKeyboardWithoutItsStatusCharacteristicIsNotWritten) {
    // The keyboard lacks characteristic 3, so the capability read fails and the push stops before
    // writing.
    ble.add_peripheral(kb::keyboard_gatt_peripheral({.missing = 3}));
    face = std::make_unique<kb::GattManagementFace>(ble, KBD, model);
    auto pushed = push(std::string(LEGACY));
    ASSERT_FALSE(pushed.result);
    EXPECT_EQ(pushed.result.error().display_text(), "config: 无法读取键盘当前能力，配置尚未发送");
    EXPECT_FALSE(pushed.write_started);
    const auto mapped = map_ble_config_failure(pushed.result.error(), pushed.write_started);
    EXPECT_EQ(mapped.code, AiKeyboardErrorCode::ManagementIoFailed);
    EXPECT_EQ(mapped.effect, AiKeyboardEffectState::NotStarted);
    // Not even a read was recorded by the face.
    EXPECT_TRUE(face->records().empty());
}

TEST_F(BleManagementTest, ABatteryOnlyRefreshIsMergedIntoTheSavedStatus) {
    plug();
    kb::StatusFields s;
    s.bytes = 120;
    s.crc16 = 7;
    // The saved status carries its own battery reading, which the refresh must replace.
    s.extra = R"("battery_mv":3900)";
    model->set_status(s);
    face->set_script({.battery_report =
                          R"({"schema":"ai_keyboard.config_status.v1","phase":"battery","status":"fresh","battery_mv":3700,)"
                          R"("battery_percent":55})"});
    auto summary = read();
    ASSERT_TRUE(summary) << summary.error().display_text();
    ASSERT_TRUE(summary->status);
    // Size and phase come from the saved status, while both battery fields come from the
    // battery-phase report.
    EXPECT_EQ(summary->status->bytes, 120u);
    EXPECT_EQ(summary->status->phase, "boot");
    EXPECT_EQ(summary->status->battery_mv, 3700);
    EXPECT_EQ(summary->status->battery_percent, 55);
    // The summary also records the system connection and the preferred name passed to the read.
    EXPECT_EQ(summary->system_connected, true);
    EXPECT_EQ(summary->device_name, "Vellumkey AI");
}

TEST_F(BleManagementTest, TheMappingsOfAcquireAndStatusFailures) {
    using ai_keyboard_device::AiKeyboardAcquireError;
    const error::AppError e = error::AppError::config("detail");
    struct Case {
        AiKeyboardAcquireError failure;
        AiKeyboardErrorCode code;
        AiKeyboardRecoveryAction recovery;
        bool safe;
    };
    // Each acquire failure maps to the same code, recovery and retry flag for both operations.
    // Only the effect depends on the operation.
    const std::vector<Case> cases = {
        {AiKeyboardAcquireError::unavailable(e), AiKeyboardErrorCode::ManagementChannelMissing,
         AiKeyboardRecoveryAction::ReconnectDevice, true},
        {AiKeyboardAcquireError::channel_missing(e), AiKeyboardErrorCode::BluetoothPairingRepairRequired,
         AiKeyboardRecoveryAction::RepairBluetoothPairing, false},
        {AiKeyboardAcquireError::stale({}, e), AiKeyboardErrorCode::TransportRecovering, AiKeyboardRecoveryAction::Retry,
         true},
        {AiKeyboardAcquireError::timeout(e), AiKeyboardErrorCode::OperationTimeout,
         AiKeyboardRecoveryAction::ReconnectDevice, true},
        {AiKeyboardAcquireError::other(e), AiKeyboardErrorCode::ManagementOpenFailed,
         AiKeyboardRecoveryAction::ReconnectDevice, true},
    };
    for (const auto& c : cases) {
        for (auto op : {AiKeyboardOperation::ReadStatus, AiKeyboardOperation::PushConfig}) {
            const auto mapped = map_ble_acquire_failure(op, c.failure);
            EXPECT_EQ(mapped.code, c.code);
            EXPECT_EQ(mapped.recovery, c.recovery);
            EXPECT_EQ(mapped.safe_to_retry, c.safe);
            EXPECT_EQ(mapped.effect, op == AiKeyboardOperation::ReadStatus ? AiKeyboardEffectState::None
                                                                           : AiKeyboardEffectState::NotStarted);
            // The diagnostic is the error's display text, which the config kind prefixes with
            // 'config: '.
            EXPECT_EQ(mapped.diagnostic, "config: detail");
        }
    }
    // Failure classes 1 and 2 both map to an invalid protocol response.
    EXPECT_EQ(map_ble_status_read_failure({1, e}).code, AiKeyboardErrorCode::ProtocolInvalidResponse);
    EXPECT_EQ(map_ble_status_read_failure({2, e}).code, AiKeyboardErrorCode::ProtocolInvalidResponse);
    EXPECT_EQ(map_ble_status_read_failure({0, e}).message, "蓝牙键盘状态读取失败。");
    // With class 0, the lifecycle-stale marker at the front of the text still selects the
    // recovering transport code.
    EXPECT_EQ(map_ble_status_read_failure({0, error::AppError::config("BLE_GATT_LIFECYCLE_STALE: x")}).code,
              AiKeyboardErrorCode::TransportRecovering);
}

// The keyboard reconnects during the refresh delay, so the refreshed read
// meets the retired instance; the read is replayed once on a new session
// within the first acquisition's readiness time.
TEST_F(BleManagementTest, AStatusReadReplaysOnceAfterAStaleLifecycle) {
    const std::string recovering = "config: BLE_GATT_LIFECYCLE_STALE: 蓝牙外设刚刚重新连接，App 已自动重新获取当前 GATT 会话一次，但连接仍在恢复中。"
                                   "底层错误: config: BLE_GATT_LIFECYCLE_STALE: the read-only BLE transaction already used "
                                   "its one lifecycle recovery";
    const std::string no_time = "config: RE Dedizoda 状态读取恢复管理通道在当前就绪期限内仍未完成；后续显式操作会接管仍在运行的底层任务";
    struct Case {
        std::string_view what;
        // The hook reconnects the keyboard at each listed count of status reads.
        std::set<std::size_t> replace_after_reads;  // status reads seen when the keyboard reconnects
        time::Duration readiness;
        std::string error;  // empty: the replay answers
        std::size_t status_reads;
        std::size_t connects;
    };
    const std::vector<Case> cases = {
        {"once", {1}, 15s, "", 3, 2},
        {"twice", {1, 2}, 15s, recovering, 2, 2},
        {"no readiness time left", {1}, 100ms, no_time, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        kb::StatusFields s;
        s.bytes = 120;
        s.crc16 = 7;
        model->set_status(s);
        plug();
        manager = make();
        replacements = 0;
        const auto connects_before = connects();
        auto session = acquire(3);
        // The readiness window is measured from after the acquisition, as the read's own caller
        // would measure it.
        const time::Instant readiness_deadline = clock.now() + c.readiness;
        std::set<std::size_t> left = c.replace_after_reads;
        auto result = run(read_config_status_json_inner("Vellumkey AI", std::move(session), readiness_deadline, clock),
                          [&](time::Duration to_next) {
                              // Only in the refresh delay right after the transaction's first read.
                              if (to_next != 250ms || !left.contains(face->reads(3))) return false;
                              // Each listed count fires once, so a later pause at the same count
                              // does not reconnect again.
                              left.erase(face->reads(3));
                              replace_lifecycle();
                              return true;
                          });
        EXPECT_EQ(replacements, static_cast<int>(c.replace_after_reads.size()));
        EXPECT_EQ(face->reads(3), c.status_reads);
        EXPECT_EQ(connects() - connects_before, c.connects);
        // The replay notice is logged in every case, including the one that runs out of readiness
        // time.
        EXPECT_TRUE(capture.sink().contains("RE Dedizoda BLE status read crossed a stale peripheral lifecycle; "
                                            "reacquiring once and replaying only the read-only status transaction"));
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().display_text();
            ASSERT_TRUE(result->status);
            EXPECT_EQ(result->status->bytes, 120u);
            EXPECT_EQ(result->system_connected, true);
        } else {
            ASSERT_FALSE(result);
            // Each failure case here ends in failure class 3, which maps to a recovering transport
            // that is safe to retry.
            EXPECT_EQ(result.error().failure_class, 3u);
            EXPECT_EQ(result.error().error.display_text(), c.error);
            const auto mapped = map_ble_status_read_failure(result.error());
            EXPECT_EQ(mapped.code, AiKeyboardErrorCode::TransportRecovering);
            EXPECT_EQ(mapped.recovery, AiKeyboardRecoveryAction::Retry);
            EXPECT_EQ(mapped.effect, AiKeyboardEffectState::None);
            EXPECT_TRUE(mapped.safe_to_retry);
            EXPECT_EQ(mapped.message, "蓝牙键盘管理连接正在恢复，请稍后再试。");
        }
        face.reset();
    }
}

// A reconnect before the first write leaves the keyboard untouched; one
// between content frames stops the transaction before the next frame, with
// what was written already unknown.
TEST_F(BleManagementTest, ALifecycleChangeDuringAPush) {
    struct Case {
        std::string_view what;
        bool content;
        time::Duration wait;  // the pause the keyboard reconnects in
        std::size_t frames_before;
        std::string error;
        AiKeyboardErrorCode code;
        AiKeyboardEffectState effect;
        bool write_started;
    };
    const std::vector<Case> cases = {
        {"during the capability read", false, 250ms, 0,
         "config: 读取 RE Dedizoda 最新状态 失败: Runtime Error: Peripheral lifecycle or GATT target is no longer available",
         AiKeyboardErrorCode::TransportRecovering, AiKeyboardEffectState::NotStarted, false},
        {"between content frames", true, 50ms, 1, "config: BLE_GATT_LIFECYCLE_STALE: 键盘连接已切换，停止本次内容事务",
         AiKeyboardErrorCode::ManagementIoFailed, AiKeyboardEffectState::Unknown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        // A fresh model per case, so the content status and busy script of one case do not carry
        // into the next.
        model = std::make_shared<kb::ManagementModel>();
        plug();
        manager = make();
        replacements = 0;
        if (c.content) {
            kb::StatusFields s;
            s.content_v1 = true;
            model->set_status(s);
            // The keyboard's first busy answer puts the 50 ms pause between frames, which the hook
            // waits for.
            model->set_content_script({.busy = 1});  // the first request asks to wait
        }
        auto session = acquire(2);
        bool write_started = false;
        auto result = run(push_config_json_inner("Vellumkey AI", "配置", std::string(c.content ? ABC : LEGACY), session,
                                                 &write_started, clock),
                          [&](time::Duration to_next) {
                              // Fires at most once, in the first pause of the given length after
                              // exactly `frames_before` content frames.
                              if (replacements > 0 || to_next != c.wait || face->writes(7).size() != c.frames_before) {
                                  return false;
                              }
                              replace_lifecycle();
                              return true;
                          });
        EXPECT_EQ(replacements, 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display_text(), c.error);
        EXPECT_EQ(write_started, c.write_started);
        EXPECT_EQ(face->writes(7).size(), c.frames_before);
        // Neither case writes any legacy config report.
        EXPECT_TRUE(face->writes(2).empty());
        const auto mapped = map_ble_config_failure(result.error(), write_started);
        EXPECT_EQ(mapped.code, c.code);
        EXPECT_EQ(mapped.effect, c.effect);
        // A retry is allowed exactly when no write had started.
        EXPECT_EQ(mapped.safe_to_retry, !c.write_started);
        face.reset();
    }
}

}  // namespace ble_cases
}  // namespace
}  // namespace vk::ai_keyboard_management
