// The keyboard connection-state command over the page path, against fake
// hidutil and system_profiler tools.
#include "ai_keyboard_management/connection_command.hpp"

#include "ai_keyboard_connection/connection.hpp"
#include "base/json/json.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vk::ai_keyboard_management {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace connection_command_cases {

using shell::testing::IpcReply;

// Bound as the application binds it.
bool bind(ipc::CommandTable& table) {
    // The preferred name is required as a string argument, and the app state is injected.
    return table.bind<ipc::Command::get_ai_keyboard_connection_state>(
        [](const ipc::CommandContext&, std::string preferred_device_name, std::shared_ptr<state::AppState> state) {
            return get_ai_keyboard_connection_state(std::move(preferred_device_name), std::move(state));
        },
        ipc::arg<std::string>("preferredDeviceName"), ipc::state<state::AppState>());
}

// By default hidutil lists the keyboard on USB with registry id 42, and system_profiler fails.
class KeyboardConnectionCommandTest : public ::testing::Test {
protected:
    KeyboardConnectionCommandTest() {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        tool(platform::Tool::hidutil, "hidutil",
             R"(echo '{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42}')");
        tool(platform::Tool::system_profiler, "system_profiler", "exit 1");
    }
    ~KeyboardConnectionCommandTest() override {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
    }
    void tool(platform::Tool which, const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        platform::sim::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        env.world().system_tools_sim().set_path(which, path);
    }
    IpcReply poll(std::string_view args = R"({"preferredDeviceName":"Vellumkey AI"})") {
        return env.page().invoke("get_ai_keyboard_connection_state", args);
    }

    platform::sim::testing::TempDir dir;
    settings::testing::SettingsEnv env{bind};
};

// connection_generation "42" comes from the listing's IORegistryEntryID. An idle device-I/O state
// reads blocked false with generation "0:0:0:0".
TEST_F(KeyboardConnectionCommandTest, TheSnapshotWithTheDeviceIoState) {
    const std::string state = R"({"status":"connected","device_name":"Vellumkey AI","paired":null,"transport":"usb",)"
                              R"("connection_generation":"42","detail":"Vellumkey AI 已通过 USB 连接。",)";
    const IpcReply idle = poll();
    ASSERT_TRUE(idle.ok) << idle.value;
    EXPECT_EQ(idle.value, state + R"("device_io":{"blocked":false,"generation":"0:0:0:0"}})");

    // A firmware transfer holds the keyboard: the command still answers.
    auto& update = *env.state()->firmware_update;
    // After io_generation is set to 12 and the phase to transferring, the generation's first field
    // reads 12 and its second turns from 0 to 1.
    update.io_generation = 12;
    update.state.lock_ignoring_poison()->snapshot.phase = firmware_update::FirmwareUpdatePhase::transferring;
    const IpcReply blocked = poll();
    ASSERT_TRUE(blocked.ok) << blocked.value;
    EXPECT_EQ(blocked.value, state + R"("device_io":{"blocked":true,"generation":"12:1:0:0"}})");
}

// A missing or non-string preferredDeviceName is refused, and the error names the argument.
TEST_F(KeyboardConnectionCommandTest, ThePreferredNameIsRequiredAsText) {
    for (std::string_view args : {"{}", R"({"preferredDeviceName":7})"}) {
        const IpcReply refused = poll(args);
        EXPECT_FALSE(refused.ok) << args;
        EXPECT_NE(refused.value.find("preferredDeviceName"), std::string::npos) << refused.value;
    }
}

// The first poll fills the cache, and the 40 polls after it are timed. Only success is asserted;
// the timing is just recorded.
TEST_F(KeyboardConnectionCommandTest, PollsAnsweredFromTheShortCache) {
    ASSERT_TRUE(poll().ok);
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const IpcReply reply = poll();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(reply.ok);
    }
    std::sort(ms.begin(), ms.end());
    // After sorting, element 20 of the 40 timings is taken as the median, converted from ms to µs
    // for the property.
    RecordProperty("cached_poll_median_us", static_cast<int>(ms[ms.size() / 2] * 1000));
    std::printf("cached poll median: %.3f ms\n", ms[ms.size() / 2]);
}

}  // namespace connection_command_cases
}  // namespace
}  // namespace vk::ai_keyboard_management
