// The keyboard page's push, read and Bluetooth-settings commands over the page
// path, against the keyboard peer, fake system tools and the manual clock.
#include "ai_keyboard_management/commands.hpp"

#include "ai_keyboard_connection/connection.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/time/manual_clock.hpp"
#include "base/time/slow_clock.hpp"
#include "firmware_recovery/control.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/gatt_management_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/management_model.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

namespace vk::ai_keyboard_management {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace commands_cases {

using namespace std::chrono_literals;
using shell::testing::IpcReply;
namespace kb = peers::keyboard;

// The exact bytes the keyboard model should hold after a push: the configJson string of PUSH_ARGS
// with its escapes removed. It is 52 bytes long, which is why the USB push reply reports
// "bytes":52 in one chunk.
constexpr std::string_view LEGACY = R"({"schema":"ai_keyboard.v1","profiles":[{"keys":{}}]})";
// configJson is a JSON string that holds JSON text, so its inner quotes are escaped.
// preferredDeviceName matches the Product of both listings below.
const std::string PUSH_ARGS =
    R"({"configJson":"{\"schema\":\"ai_keyboard.v1\",\"profiles\":[{\"keys\":{}}]}","preferredDeviceName":"Vellumkey AI"})";
const std::string READ_ARGS = R"({"preferredDeviceName":"Vellumkey AI"})";
// The body of a hidutil stub that prints one device record with Transport "USB", which sends the
// commands down the USB path.
const std::string USB_LISTING =
    R"(echo '{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}')";
// The same kind of record with Transport "Bluetooth Low Energy", which makes the commands take the
// GATT path.
const std::string BLUETOOTH_LISTING =
    R"(echo '{"type":"device","VendorID":14850,"ProductID":1584,"Transport":"Bluetooth Low Energy","Product":"Vellumkey AI","IORegistryEntryID":43}')";

// Bound as the application binds them, with the test's context (read at each call).
bool bind(ipc::CommandTable& table, const ManagementContext* context) {
    // Each lambda dereferences `context` at call time, not at bind time. That lets a test swap
    // management.devices or tools_clock after the environment is built. Because `&&`
    // short-circuits, a failed bind skips the bindings after it, and the result is true only when
    // all three succeed.
    return table.bind<ipc::Command::push_ai_keyboard_config>(
               [context](const ipc::CommandContext&, std::string config, std::string name,
                         std::shared_ptr<state::AppState> s) {
                   return push_ai_keyboard_config(std::move(config), std::move(name), std::move(s), *context);
               },
               ipc::arg<std::string>("configJson"), ipc::arg<std::string>("preferredDeviceName"),
               ipc::state<state::AppState>()) &&
           table.bind<ipc::Command::read_ai_keyboard_status>(
               [context](const ipc::CommandContext&, std::string name, std::shared_ptr<state::AppState> s) {
                   return read_ai_keyboard_status(std::move(name), std::move(s), *context);
               },
               ipc::arg<std::string>("preferredDeviceName"), ipc::state<state::AppState>()) &&
           table.bind<ipc::Command::open_bluetooth_settings>(
               [](const ipc::CommandContext&) { return open_bluetooth_settings(); });
}

// Runs the commands through the page's IPC path in a simulated world whose tools are shell scripts
// written into a temporary directory.
class KeyboardCommandsTest : public ::testing::Test {
protected:
    // The connection and probe states are reset so that a keyboard observed by an earlier test
    // does not answer this one. By default hidutil exits with no listing, so no device is present,
    // and system_profiler fails, so there is no system record.
    KeyboardCommandsTest() {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        env.world().hid_sim().set_clock(clock);
        tool(platform::Tool::hidutil, "hidutil", "exit 0");
        tool(platform::Tool::system_profiler, "system_profiler", "exit 1");
    }
    // Reset again, so the process-wide state this test left behind does not reach the next test.
    ~KeyboardCommandsTest() override {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
    }
    // Writes `body` as a /bin/sh script, marks it executable and points the simulated tool at it.
    // Calling it again with the same name overwrites the script, which is how a test changes a
    // tool's behaviour partway through.
    void tool(platform::Tool which, const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        platform::sim::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        env.world().system_tools_sim().set_path(which, path);
    }
    // The page's call; the manual clock moves to the next deadline whenever
    // `ready_to_advance` holds and something waits for one. By default that is
    // when something waits besides the command's own deadline (the presence
    // probe runs in real time before it).
    IpcReply invoke(std::string_view command, std::string args, std::function<bool()> ready_to_advance = {}) {
        // Two waiters on the manual clock means the command's own deadline plus one other, for
        // example the BLE readiness wait.
        if (!ready_to_advance) ready_to_advance = [this] { return clock.pending() >= 2; };
        // The command runs on another thread with a 60 s real-time cap on the reply, so this
        // thread stays free to drive the manual clock. The by-reference captures stay valid
        // because the reply is taken with get() before invoke returns.
        auto pending = std::async(std::launch::async, [&, command, args] { return env.page().invoke(command, args, 60s); });
        while (pending.wait_for(0ms) != std::future_status::ready) {
            // The clock moves only when the predicate holds and a waiter appears within 5 ms. It
            // then jumps straight to the earliest deadline, so a 300 s deadline passes in a single
            // step.
            if (ready_to_advance() && clock.wait_for_pending(1, 5ms)) {
                if (auto next = clock.next_deadline()) clock.advance_to(*next);
            } else {
                // Otherwise the loop polls again after 1 ms of real time.
                std::this_thread::sleep_for(1ms);
            }
        }
        return pending.get();
    }

    // Members are built in declaration order. The directory and both clocks therefore exist before
    // `management` takes their addresses, and `env`, whose binder points at `management`, comes
    // last.
    platform::sim::testing::TempDir dir;
    time::ManualClock clock;
    // The system tools' budgets run on the real clock slowed down, as a loaded
    // machine can take longer than their 2 s to start and reap a child.
    time::SlowClock tools;
    // The commands' GATT manager (a test over the simulated keyboard gives its
    // own), the manual clock and the tools' clock.
    ManagementContext management{ai_keyboard_device::AiKeyboardDeviceManager::create(), &clock, &tools};
    // The binder passes the address of `management`, so later edits to that member reach every
    // command invoked afterwards.
    settings::testing::SettingsEnv env{[this](ipc::CommandTable& table) { return bind(table, &management); }};
};

// A recovery in its writing phase blocks the push before any keyboard I/O takes place.
TEST_F(KeyboardCommandsTest, APushDuringARecoveryIsRefusedUntouched) {
    tool(platform::Tool::hidutil, "hidutil", USB_LISTING);
    auto model = std::make_shared<kb::ManagementModel>();
    kb::HidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), clock);
    face.attach_model(model);
    // Sets the recovery phase directly under its lock, as a running recovery would.
    env.state()->firmware_recovery->state.lock_ignoring_poison()->snapshot.phase =
        firmware_recovery::FirmwareRecoveryPhase::writing;
    const IpcReply refused = invoke("push_ai_keyboard_config", PUSH_ARGS);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              R"({"contract_version":1,"domain":"ai_keyboard","code":"management_busy","operation":"push_config",)"
              R"("transport":null,"safe_to_retry":true,"recovery":"retry","effect":"not_started",)"
              R"("message":"键盘正在进行一次性升级，请等待升级完成后再试。"})");
    // An empty list of feature reports shows that nothing reached the USB device: the refusal came
    // before the carrier was used.
    EXPECT_TRUE(face.device().feature_reports().empty());
}

// The fixture's empty hidutil listing leaves no carrier. A push then reports effect not_started
// and a read reports effect none.
TEST_F(KeyboardCommandsTest, NoCarrierIsNotConnected) {
    log::ScopedCapture capture(log::Level::info);
    const IpcReply push = invoke("push_ai_keyboard_config", PUSH_ARGS);
    ASSERT_FALSE(push.ok);
    EXPECT_NE(push.value.find(R"("code":"device_not_connected")"), std::string::npos) << push.value;
    EXPECT_NE(push.value.find(R"("effect":"not_started")"), std::string::npos) << push.value;
    // The log line carries the internal code names and the probe's diagnostic, which the page's
    // JSON leaves out.
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda push failed code=DeviceNotConnected effect=NotStarted: presence probe "
                                        "returned no connected physical transport"));
    const IpcReply read = invoke("read_ai_keyboard_status", READ_ARGS);
    ASSERT_FALSE(read.ok);
    EXPECT_NE(read.value.find(R"("code":"device_not_connected")"), std::string::npos) << read.value;
    EXPECT_NE(read.value.find(R"("effect":"none")"), std::string::npos) << read.value;
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda status read failed code=DeviceNotConnected effect=None"));
}

// The probe's output is not JSON, so the presence probe itself fails. The transport stays null
// because no carrier was chosen.
TEST_F(KeyboardCommandsTest, AFailedProbeAndAMissingUsbCollection) {
    log::ScopedCapture capture(log::Level::info);
    tool(platform::Tool::hidutil, "hidutil", "echo 'not json'");
    const IpcReply push = invoke("push_ai_keyboard_config", PUSH_ARGS);
    ASSERT_FALSE(push.ok);
    EXPECT_EQ(push.value,
              R"({"contract_version":1,"domain":"ai_keyboard","code":"presence_probe_failed","operation":"push_config",)"
              R"("transport":null,"safe_to_retry":true,"recovery":"retry","effect":"not_started",)"
              R"("message":"暂时无法确认键盘连接状态。"})");
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda push failed code=PresenceProbeFailed effect=NotStarted: "
                                        "[MAC_HID_RECORD_PARSE] 解析 macOS HID 状态第 1 行失败: "));
    const IpcReply read = invoke("read_ai_keyboard_status", READ_ARGS);
    ASSERT_FALSE(read.ok);
    EXPECT_EQ(read.value,
              R"({"contract_version":1,"domain":"ai_keyboard","code":"presence_probe_failed","operation":"read_status",)"
              R"("transport":null,"safe_to_retry":true,"recovery":"retry","effect":"none",)"
              R"("message":"暂时无法确认键盘连接状态。"})");

    // Listed on USB, but no vendor collection to open.
    ai_keyboard_connection::testing::reset_connection_state();
    // Both states are reset so that the probe failure from the two calls above is not reused and
    // the new listing is probed.
    macos_hid_probe::testing::reset_probe_state();
    tool(platform::Tool::hidutil, "hidutil", USB_LISTING);
    // No HidFace is attached here. The keyboard is listed on USB, but there is no collection to
    // open, so the error names usb and asks for a reconnect.
    const IpcReply missing = invoke("push_ai_keyboard_config", PUSH_ARGS);
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              R"({"contract_version":1,"domain":"ai_keyboard","code":"management_channel_missing","operation":"push_config",)"
              R"("transport":"usb","safe_to_retry":true,"recovery":"reconnect_device","effect":"not_started",)"
              R"("message":"键盘管理通道暂时不可用。"})");
    EXPECT_TRUE(capture.sink().contains("RE Dedizoda push failed code=ManagementChannelMissing effect=NotStarted: no trusted "
                                        "USB vendor management HID collection was enumerated"));
}

// The simulated USB device with a management model answers both commands.
TEST_F(KeyboardCommandsTest, AKeyboardOnUsbIsPushedAndRead) {
    tool(platform::Tool::hidutil, "hidutil", USB_LISTING);
    auto model = std::make_shared<kb::ManagementModel>();
    kb::HidFace face(env.world().hid_sim(), kb::keyboard_usb_info(), clock);
    face.attach_model(model);
    const IpcReply push = invoke("push_ai_keyboard_config", PUSH_ARGS);
    ASSERT_TRUE(push.ok) << push.value;
    EXPECT_TRUE(push.value.starts_with(
        R"({"device_name":"Vellumkey AI","bytes":52,"chunks":1,"transport":"usb","confirmed":true,"status":{)"))
        << push.value;
    EXPECT_TRUE(push.value.ends_with(R"(,"content":null})")) << push.value;
    // The model holds exactly LEGACY, byte for byte.
    EXPECT_EQ(model->config(), std::vector<std::uint8_t>(LEGACY.begin(), LEGACY.end()));

    const IpcReply read = invoke("read_ai_keyboard_status", READ_ARGS);
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_TRUE(read.value.starts_with(R"({"device_name":"Vellumkey AI","transport":"usb","status":{"schema":)"))
        << read.value;
    EXPECT_TRUE(read.value.ends_with(R"(,"system_connected":true,"message":null})")) << read.value;
}

// hidutil first creates the "probed" file, and the predicate waits for it. The clock therefore
// moves only after the real-time presence probe has run, while the push is waiting on the held
// lock.
TEST_F(KeyboardCommandsTest, APushWaitingForTheGattLockEndsAtItsDeadline) {
    tool(platform::Tool::hidutil, "hidutil", "touch " + (dir.path() / "probed").string() + "\n" + BLUETOOTH_LISTING);
    ai_keyboard_device::DeviceManagerOptions options;
    options.clock = &clock;
    options.bridge_mode = [] { return false; };
    auto manager = ai_keyboard_device::AiKeyboardDeviceManager::create(std::move(options));
    management.devices = manager;
    // The lock stays held until the end of the test, so the push can never acquire it and can only
    // time out.
    auto held = manager->operation_lock->try_lock();
    ASSERT_TRUE(held);
    const auto start = clock.now();
    const IpcReply push = invoke("push_ai_keyboard_config", PUSH_ARGS,
                                 [&] { return std::filesystem::exists(dir.path() / "probed"); });
    ASSERT_FALSE(push.ok);
    EXPECT_EQ(push.value,
              R"({"contract_version":1,"domain":"ai_keyboard","code":"operation_timeout","operation":"push_config",)"
              R"("transport":null,"safe_to_retry":false,"recovery":"none","effect":"unknown",)"
              R"("message":"键盘操作响应超时。"})");
    // Exactly PUSH_DEADLINE has passed on the manual clock. The push's effect is unknown, so it is
    // not marked as safe to retry.
    EXPECT_EQ(clock.now() - start, 300s);
}

// The GATT status read fails and the command falls back to system_profiler, which hangs. The read
// deadline has to end the command and take the hung child down with it.
TEST_F(KeyboardCommandsTest, AReadFallingBackToAHungSystemRecordEndsAtItsDeadline) {
    tool(platform::Tool::hidutil, "hidutil", BLUETOOTH_LISTING);
    const auto pid_file = dir.path() / "profiler.pid";
    // `exec` replaces the shell with sleep, so the pid written by `$$` is the sleeping process
    // itself.
    tool(platform::Tool::system_profiler, "system_profiler", "echo $$ > " + pid_file.string() + "\nexec sleep 1000");
    auto& ble = env.world().bluetooth_sim();
    management.tools_clock = &clock;  // the hung record's limit passes on the test's clock
    ble.set_clock(clock);
    ble.set_state(platform::bt::ManagerState::powered_on);
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto model = std::make_shared<kb::ManagementModel>();
    kb::GattManagementFace face(ble, std::string(kb::KEYBOARD_BLE_UUID), model);
    // The simulated GATT read fails with this message, which forces the fallback to the system
    // record.
    env.world().faults().fail("bluetooth.read", "", "The connection has timed out unexpectedly.");
    ai_keyboard_device::DeviceManagerOptions options;
    options.clock = &clock;
    options.bridge_mode = [] { return false; };
    management.devices = ai_keyboard_device::AiKeyboardDeviceManager::create(std::move(options));

    const auto start = clock.now();
    const IpcReply read = invoke("read_ai_keyboard_status", READ_ARGS,
                                 [&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; });
    ASSERT_FALSE(read.ok);
    EXPECT_NE(read.value.find(R"("code":"operation_timeout")"), std::string::npos) << read.value;
    EXPECT_NE(read.value.find(R"("recovery":"retry")"), std::string::npos) << read.value;
    EXPECT_NE(read.value.find(R"("transport":null)"), std::string::npos) << read.value;
    // Exactly READ_DEADLINE has passed. The reply carries a null transport and a retry recovery.
    EXPECT_EQ(clock.now() - start, 30s);

    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Killed and reaped: no process under that id is left, not even a zombie.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    // `kill` with signal 0 fails once no process with that id exists. A zombie would still make it
    // succeed, so this shows that the child was reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0);
}

// The simulated BLE keyboard takes a push and answers reads. The system record lists it under
// device_not_connected.
TEST_F(KeyboardCommandsTest, AKeyboardOnBluetoothIsPushedAndRead) {
    tool(platform::Tool::hidutil, "hidutil", BLUETOOTH_LISTING);
    tool(platform::Tool::system_profiler, "system_profiler",
         R"(echo '{"SPBluetoothDataType":[{"device_not_connected":[{"Vellumkey AI":{"device_address":"AA"}}]}]}')");
    auto& ble = env.world().bluetooth_sim();
    ble.set_clock(clock);
    ble.set_state(platform::bt::ManagerState::powered_on);
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto model = std::make_shared<kb::ManagementModel>();
    kb::GattManagementFace face(ble, std::string(kb::KEYBOARD_BLE_UUID), model);
    ai_keyboard_device::DeviceManagerOptions options;
    options.clock = &clock;
    options.bridge_mode = [] { return false; };
    management.devices = ai_keyboard_device::AiKeyboardDeviceManager::create(std::move(options));

    // Only the keyboard's own pauses pass on the clock, never a time limit:
    // the session manager and the simulated keyboard answer in real time.
    auto short_wait = [&] {
        const auto next = clock.next_deadline();
        // Only a deadline less than 1 s ahead counts. The 15 s readiness wait and the 30 s and 300
        // s command deadlines therefore never expire here.
        if (!next || *next - clock.now() >= 1s) return false;
        // A pause of 2 ms of real time comes before each jump, so jumps are spaced while the
        // simulated peers answer in real time.
        std::this_thread::sleep_for(2ms);
        return true;
    };

    // The keyboard takes the reports but reports the save as failed.
    model->set_push_outcome("save_failed");
    const IpcReply push = invoke("push_ai_keyboard_config", PUSH_ARGS, short_wait);
    ASSERT_FALSE(push.ok);
    EXPECT_EQ(push.value,
              R"({"contract_version":1,"domain":"ai_keyboard","code":"config_not_saved","operation":"push_config",)"
              R"("transport":"bluetooth","safe_to_retry":true,"recovery":"retry","effect":"not_committed",)"
              R"("message":"键盘接收了配置，但保存失败。"})");
    // The model received exactly one configuration, and face.writes(2) recorded exactly one write,
    // so nothing was resent after the rejection.
    EXPECT_EQ(model->configs_received(), 1u);
    EXPECT_EQ(face.writes(2).size(), 1u);

    const IpcReply read = invoke("read_ai_keyboard_status", READ_ARGS, short_wait);
    ASSERT_TRUE(read.ok) << read.value;
    EXPECT_TRUE(read.value.starts_with(R"({"device_name":"Vellumkey AI","transport":"bluetooth","status":{"schema":)"))
        << read.value;
    EXPECT_TRUE(read.value.ends_with(R"(,"system_connected":true,"message":null})")) << read.value;

    // With the status channel failing the system's record stands in.
    env.world().faults().fail("bluetooth.read", "", "The connection has timed out unexpectedly.");
    // The status read fails again. The reply now comes from the system record: the status is null,
    // and system_connected is false because the record lists the keyboard under
    // device_not_connected.
    const IpcReply fallback = invoke("read_ai_keyboard_status", READ_ARGS, short_wait);
    ASSERT_TRUE(fallback.ok) << fallback.value;
    EXPECT_EQ(fallback.value, R"({"device_name":"Vellumkey AI","transport":"bluetooth","status":null,)"
                              R"("system_connected":false,"message":"系统蓝牙记录存在，但当前未连接；请先在系统蓝牙中连上键盘。"})");
}

// Calls read_macos_bluetooth_status directly on its own one-thread runtime. Every failure of the
// tool gives an empty optional rather than an error.
TEST_F(KeyboardCommandsTest, TheSystemBluetoothRecordFailsSoft) {
    auto rt = std::move(*async::Runtime::create({.name = "system-record", .threads = 1}));
    // The stub exits 3 unless its first two arguments are "SPBluetoothDataType -json", so a wrong
    // invocation shows up as no summary.
    const std::string args_checked = "[ \"$1 $2\" = 'SPBluetoothDataType -json' ] || exit 3\n";
    const std::string connected_msg = "固件 GATT 状态通道当前不可用，暂时无法读取 mV/BLE 参数。请保持键盘唤醒后重试。";
    const std::string not_connected_msg = "系统蓝牙记录存在，但当前未连接；请先在系统蓝牙中连上键盘。";
    struct Case {
        std::string_view what;
        std::string body;  // empty: no tool there
        std::string preferred;
        std::optional<std::string> json;  // the summary, when there is one
    };
    // The case where SPBluetoothDataType is an object rather than an array of controllers yields
    // nothing. The padded name "  Desk Board " matches after trimming in the second controller.
    // With an empty name, the first controller that lists a known name sets system_connected.
    const std::vector<Case> cases = {
        {"no tool", "", "Vellumkey AI", std::nullopt},
        {"failing", "exit 1", "Vellumkey AI", std::nullopt},
        {"not JSON", "echo 'not json'", "Vellumkey AI", std::nullopt},
        {"no list of controllers", R"(echo '{"SPBluetoothDataType":{"device_connected":[]}}')", "Vellumkey AI",
         std::nullopt},
        {"nobody known", R"(echo '{"SPBluetoothDataType":[{"device_connected":[{"Mouse":{}}]}]}')", "Vellumkey AI",
         std::nullopt},
        {"the exact name in a later controller",
         R"(echo '{"SPBluetoothDataType":[{"device_connected":[{"Mouse":{}}]},{"device_connected":[{"Trackpad":{},"Desk Board":{}}]}]}')",
         "  Desk Board ",
         R"({"device_name":"Desk Board","transport":"bluetooth","status":null,"system_connected":true,"message":")" +
             connected_msg + "\"}"},
        {"an empty name takes a known keyboard; the first controller decides",
         R"(echo '{"SPBluetoothDataType":[{"device_not_connected":[{"Vellumkey AI":{}}]},{"device_connected":[{"Vellumkey AI":{}}]}]}')",
         "",
         R"({"device_name":"Vellumkey AI","transport":"bluetooth","status":null,"system_connected":false,"message":")" +
             not_connected_msg + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what));
        if (c.body.empty()) {
            // A path where no file exists stands for a missing tool.
            env.world().system_tools_sim().set_path(platform::Tool::system_profiler, dir.path() / "missing-profiler");
        } else {
            tool(platform::Tool::system_profiler, "system_profiler", args_checked + c.body);
        }
        // A 10 s limit on the default system clock. The outer result belongs to block_on and the
        // inner optional is the summary.
        auto joined = rt->block_on(read_macos_bluetooth_status(c.preferred, 10s));
        ASSERT_TRUE(joined);
        if (!c.json) {
            // On failure, the unexpected summary is printed for diagnosis.
            EXPECT_FALSE(*joined) << (*joined ? write_status_summary(**joined) : "");
        } else {
            ASSERT_TRUE(*joined);
            EXPECT_EQ(write_status_summary(**joined), *c.json);
        }
    }
    rt->shutdown();
}

// Twenty calls each reply null at once, while `open` runs in the background. Each run of the stub
// appends its argument count and first argument to a log.
TEST_F(KeyboardCommandsTest, TheBluetoothSettingsOpenInTheBackground) {
    const auto log_file = dir.path() / "open.log";
    tool(platform::Tool::open, "open", "printf '%s|%s\\n' \"$#\" \"$1\" >> " + log_file.string());
    for (int i = 0; i < 20; ++i) {
        const IpcReply opened = env.page().invoke("open_bluetooth_settings", "{}");
        ASSERT_TRUE(opened.ok) << opened.value;
        EXPECT_EQ(opened.value, "null");
    }
    const auto limit = std::chrono::steady_clock::now() + 10s;
    auto lines = [&] {
        std::ifstream in(log_file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // Waits up to 10 s of real time until all 20 runs have logged and the background reaper has no
    // child left.
    while ((lines().size() < 20 || process::background_reaper_pending() > 0) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
    }
    const auto seen = lines();
    ASSERT_EQ(seen.size(), 20u);
    // Every run got exactly one argument, the settings URL.
    for (const auto& line : seen) EXPECT_EQ(line, "1|x-apple.systempreferences:com.apple.BluetoothSettings");
    EXPECT_EQ(process::background_reaper_pending(), 0u);

    // Without an `open` tool, the command fails with the generic application error shape, not the
    // keyboard command error shape.
    env.world().system_tools_sim().set_path(platform::Tool::open, dir.path() / "missing-open");
    const IpcReply missing = env.page().invoke("open_bluetooth_settings", "{}");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, R"({"kind":"Config","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})");
}

}  // namespace commands_cases
}  // namespace
}  // namespace vk::ai_keyboard_management
