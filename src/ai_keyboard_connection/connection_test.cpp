// Observation, admission and presence against fake hidutil and system_profiler
// tools, on the manual clock.
#include "ai_keyboard_connection/connection.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/time/manual_clock.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace vk::ai_keyboard_connection {
namespace {

using namespace std::chrono_literals;

// VendorID 12346 and ProductID 4102 are 0x303A and 0x1006, the USB identity the listing parser
// accepts without collection usages; registry ID 42 becomes the connection generation "42".
constexpr std::string_view USB_LINE =
    R"({"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42})";
// 14850 and 1584 are 0x3A02 and 0x0630, accepted because the transport word contains "bluetooth".
// It ranks below the USB line whichever comes first in the listing.
constexpr std::string_view BLE_LINE =
    R"({"type":"device","VendorID":14850,"ProductID":1584,"Transport":"Bluetooth Low Energy","Product":"Vellumkey AI","IORegistryEntryID":43})";
// One non-empty controller with the keyboard under device_not_connected, so the inventory reports
// it as paired but not connected.
constexpr std::string_view PAIRED_INVENTORY =
    R"({"SPBluetoothDataType":[{"controller_properties":{"state":"on"},"device_not_connected":[{"Vellumkey AI":{}}]}]})";

// Each test starts with a fresh coordinator, inventory cache, latest observation and probe state,
// a two-thread runtime, a temporary directory of fake tools, and a manual clock that moves only
// when a test advances it.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        runtime = async::Runtime::create({.name = "connection-test", .threads = 2}).value();
    }
    // The runtime is shut down before the shared state is reset, so a task still running cannot
    // write into the cleared state.
    void TearDown() override {
        runtime->shutdown();
        macos_hid_probe::testing::reset_probe_state();
        testing::reset_connection_state();
    }

    // Writes an executable shell script that appends one line to <name>.starts on each launch
    // before running body, then points the simulated system tools at it.
    void tool(platform::Tool which, const std::string& name, const std::string& body) {
        const auto path = dir / name;
        // The launch marker comes before the body, so a tool that hangs or fails is still counted.
        platform::sim::testing::write_file(path, "#!/bin/sh\necho x >> '" + (dir / (name + ".starts")).string() + "'\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        installed.world().system_tools_sim().set_path(which, path);
    }
    // hidutil printing these lines.
    void hidutil(const std::vector<std::string_view>& lines) {
        std::string text;
        for (auto l : lines) text += std::string(l) + "\n";
        platform::sim::testing::write_file(dir / "listing", text);
        tool(platform::Tool::hidutil, "hidutil", "cat '" + (dir / "listing").string() + "'");
    }
    void profiler(std::string_view json) {
        platform::sim::testing::write_file(dir / "inventory", std::string(json));
        tool(platform::Tool::system_profiler, "system_profiler", "cat '" + (dir / "inventory").string() + "'");
    }
    // Counts the lines in the launch file; a tool never launched has no file, the read yields
    // nothing, and the count is 0.
    std::size_t starts(const std::string& name) {
        std::ifstream in(dir / (name + ".starts"));
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
    }
    // Blocks until the observation finishes on the test's manual clock and unwraps the task's
    // result.
    AiKeyboardConnectionState observe(std::string name = "Vellumkey AI") {
        return runtime->block_on(observe_ai_keyboard_connection(std::move(name), clock)).value();
    }

    time::ManualClock clock;
    platform::sim::testing::InstalledWorld installed;
    platform::sim::testing::TempDir dir_holder;
    const std::filesystem::path& dir = dir_holder.path();
    std::unique_ptr<async::Runtime> runtime;
};

// A connected USB collection settles the answer from the probe alone, so system_profiler never
// starts.
TEST_F(ConnectionTest, AUsbKeyboardAnswersWithoutTheInventoryAndIsReusedFor750ms) {
    hidutil({BLE_LINE, USB_LINE});
    profiler(PAIRED_INVENTORY);
    const auto state = observe();
    EXPECT_EQ(state, (AiKeyboardConnectionState{"Vellumkey AI", "42", "Vellumkey AI 已通过 USB 连接。",
                                                AiKeyboardConnectionStatus::Connected, std::nullopt,
                                                AiKeyboardConnectionTransport::Usb}));
    EXPECT_EQ(starts("system_profiler"), 0u);
    clock.advance(500ms);
    // " vellumkey ai " trims and lowercases to the same key, and 500 ms is within the 750 ms reuse
    // window, so hidutil is not launched again.
    EXPECT_EQ(observe(" vellumkey ai "), state) << "the same key within 750 ms";
    EXPECT_EQ(starts("hidutil"), 1u);
    // The state is unchanged because the USB score outranks the Bluetooth one whatever the name;
    // the name only changes the reuse key.
    EXPECT_EQ(observe("Other"), state);
    EXPECT_EQ(starts("hidutil"), 2u) << "another name probes again";
    // The latest observation now belongs to "Other", so an admission question is answered only for
    // a name with that key.
    EXPECT_EQ(bluetooth_microphone_admission("other"), BluetoothMicrophoneAdmission::Admitted);
    EXPECT_EQ(bluetooth_microphone_admission("Vellumkey AI"), BluetoothMicrophoneAdmission::Undetermined)
        << "the latest observation was for another name";
}

// An empty listing leaves nothing connected, so the inventory decides and reports the keyboard as
// paired but not connected.
TEST_F(ConnectionTest, APairedKeyboardFromTheInventoryCachedFor30s) {
    hidutil({});
    profiler(PAIRED_INVENTORY);
    const auto state = observe();
    EXPECT_EQ(state.status, AiKeyboardConnectionStatus::Disconnected);
    EXPECT_EQ(state.paired, true);
    EXPECT_EQ(state.detail, "系统蓝牙中已配对，但当前未连接。请先在系统蓝牙设置中连接键盘。");
    EXPECT_EQ(bluetooth_microphone_admission("vellumkey ai"), BluetoothMicrophoneAdmission::NotConnected);
    // 1 s exceeds the 750 ms reuse window but not the 30 s cache, so hidutil runs again while
    // system_profiler does not; 31 s in total then forces a new inventory read.
    clock.advance(1s);
    EXPECT_EQ(observe(), state);
    EXPECT_EQ(starts("hidutil"), 2u);
    EXPECT_EQ(starts("system_profiler"), 1u) << "the inventory comes from its cache";
    clock.advance(30s);
    (void)observe();
    EXPECT_EQ(starts("system_profiler"), 2u);
}

// Both tools fail; the detail joins the probe's text and the inventory's exit text with a
// full-width semicolon.
TEST_F(ConnectionTest, FailuresOfBothSourcesAndTheirCache) {
    tool(platform::Tool::hidutil, "hidutil", "echo boom >&2; exit 1");
    tool(platform::Tool::system_profiler, "system_profiler", "exit 4");
    const auto state = observe();
    EXPECT_EQ(state.status, AiKeyboardConnectionStatus::Error);
    EXPECT_EQ(state.detail, "无法检测 Vellumkey AI 连接状态。[MAC_HID_NDJSON_EXIT] exit=Some(1); boom；读取 macOS 系统蓝牙状态失败（exit=4）");
    EXPECT_EQ(bluetooth_microphone_admission("Vellumkey AI"), BluetoothMicrophoneAdmission::Undetermined);
    clock.advance(1s);
    (void)observe();
    EXPECT_EQ(starts("system_profiler"), 1u) << "a failed read is cached too";

    // After 32 s in total the cached failure has expired, and the new tool's output fails JSON
    // parsing.
    tool(platform::Tool::system_profiler, "system_profiler", "echo not json");
    clock.advance(31s);
    EXPECT_EQ(observe().detail,
              "无法检测 Vellumkey AI 连接状态。[MAC_HID_NDJSON_EXIT] exit=Some(1); boom；解析 macOS 系统蓝牙状态失败: "
              "expected ident at line 1 column 2");
}

// system_profiler hangs. After it has started in real time, the manual clock advances in 100 ms
// steps only up to 2.1 s, and the observation must end on its own with the probe's view.
TEST_F(ConnectionTest, AHangingInventoryLeavesTheProbesViewWithinTheLimit) {
    hidutil({});
    tool(platform::Tool::system_profiler, "system_profiler", "exec sleep 30");
    auto observed = runtime->spawn(observe_ai_keyboard_connection("Vellumkey AI", clock));
    // The 20 s real-time bounds only keep a broken test from hanging.
    const auto spawned = std::chrono::steady_clock::now() + 20s;
    while (starts("system_profiler") == 0 && std::chrono::steady_clock::now() < spawned) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(starts("system_profiler"), 1u);
    const time::Instant started = clock.now();
    // Time moves to just past the inventory's 2 s and no further: a loaded
    // machine may take a while to end the observation, but needs no more time.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!observed.is_finished() && clock.now() - started < 2100ms && std::chrono::steady_clock::now() < give_up) {
        clock.advance(100ms);
        std::this_thread::sleep_for(5ms);
    }
    const auto settled = std::chrono::steady_clock::now() + 20s;
    while (!observed.is_finished() && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(observed.is_finished()) << "the observation waited past the inventory's 2 s";
    const auto state = observed.wait().value();
    // The observation ended within the overall 2.2 s limit and reports "nothing found" from the
    // probe, not an error.
    EXPECT_LE(clock.now() - started, 2200ms);
    EXPECT_EQ(state.status, AiKeyboardConnectionStatus::Disconnected);
    EXPECT_EQ(state.detail, "当前没有检测到 Vellumkey AI。请连接 USB，或在系统蓝牙设置中完成配对与连接。");
}

// The presence queries use the probe alone: USB wins over Bluetooth, an empty listing gives none,
// and an unparsable line gives the probe's error text.
TEST_F(ConnectionTest, PresencePrefersUsbAndPassesTheProbeError) {
    using T = AiKeyboardConnectionTransport;
    auto transport = [&] { return runtime->block_on(query_present_ai_keyboard_transport(clock)).value(); };
    hidutil({BLE_LINE, USB_LINE});
    EXPECT_EQ(transport().value(), std::optional(T::Usb));
    EXPECT_EQ(runtime->block_on(query_present_ai_keyboard_usb(clock)).value().value(), true);
    hidutil({BLE_LINE});
    EXPECT_EQ(transport().value(), std::optional(T::Bluetooth));
    EXPECT_EQ(runtime->block_on(query_present_ai_keyboard_usb(clock)).value().value(), false);
    hidutil({});
    EXPECT_EQ(transport().value(), std::nullopt);
    hidutil({"not json"});
    EXPECT_EQ(transport().error(), "[MAC_HID_RECORD_PARSE] 解析 macOS HID 状态第 1 行失败: expected ident at line 1 column 2");
}

// A second refresh request while the first is still running starts no second probe, and the
// finished refresh is published for the admission question.
TEST_F(ConnectionTest, OneBackgroundRefreshAtATime) {
    hidutil({USB_LINE});
    // The tool waits for a file, so the first refresh is still running when the second is asked for.
    tool(platform::Tool::hidutil, "hidutil",
         "while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.01; done; cat '" + (dir / "listing").string() + "'");
    refresh_ai_keyboard_connection_state_in_background("Vellumkey AI", clock);
    EXPECT_TRUE(testing::background_refresh_running());
    refresh_ai_keyboard_connection_state_in_background("Vellumkey AI", clock);
    platform::sim::testing::write_file(dir / "go", "");
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (testing::background_refresh_running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(testing::background_refresh_running());
    EXPECT_EQ(starts("hidutil"), 1u);
    EXPECT_EQ(bluetooth_microphone_admission("Vellumkey AI"), BluetoothMicrophoneAdmission::Admitted);
}

}  // namespace
}  // namespace vk::ai_keyboard_connection
