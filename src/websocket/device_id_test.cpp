/*
 * Tests the UUID parser on literal outputs, and get_device_id against fake system_profiler shell
 * scripts. Each test runs in a fresh temporary directory, with a simulated platform world
 * installed so the tool table points at the fake script. The deadline test drives a manual clock
 * from the test thread while a second thread waits in get_device_id.
 */
#include "websocket/device_id.hpp"

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vk::websocket {
namespace {

namespace fs = std::filesystem;

class DeviceIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in the buffer in place, which is why `pattern` then holds
        // the directory's real name.
        std::string pattern = (fs::temp_directory_path() / "vk-device-id-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_world = std::make_unique<platform::sim::World>(platform::sim::World::Options{.home = m_root / "home"});
        // While this is installed, the platform's tool table resolves through the simulated world.
        m_install = std::make_unique<platform::ScopedInstall>(*m_world);
    }
    void TearDown() override {
        // The install is undone before its directory is removed.
        m_install.reset();
        fs::remove_all(m_root);
    }

    // Installs a fake system_profiler whose body is the given shell script.
    void fake_tool(const std::string& body) {
        const fs::path path = m_root / "system_profiler";
        // The script exits 9 unless its first argument is SPHardwareDataType, so a call with the
        // wrong argument would produce no UUID line.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "[ \"$1\" = SPHardwareDataType ] || exit 9\n"
                            << body << "\n";
        // owner_all includes execute permission, so the script can be started.
        fs::permissions(path, fs::perms::owner_all);
        m_world->system_tools_sim().set_path(platform::Tool::system_profiler, path);
    }

    fs::path m_root;
    std::unique_ptr<platform::sim::World> m_world;
    std::unique_ptr<platform::ScopedInstall> m_install;
};

TEST(ParseHardwareUuid, ReadsTheFirstLabelledLine) {
    struct Case {
        std::string output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Hardware:\n\n    Hardware Overview:\n\n      Model Name: Mac\n"
         "      Hardware UUID: 8E1F3C2A-0B6D-4E55-9A77-1C2D3E4F5A6B\n      Provisioning UDID: x\n",
         "8E1F3C2A-0B6D-4E55-9A77-1C2D3E4F5A6B"},
        {"Hardware UUID: a:b:c  \r\n", "a:b:c"},                       // colons stay, CR is white space
        {"x Hardware UUID: first\nHardware UUID: second\n", "first"},  // first match anywhere in a line
        {"      Hardware UUID:\n", ""},                                // nothing after the colon: empty
        {"Hardware UUID:\t \xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // invalid bytes are replaced
        {"Model Name: Mac\nhardware uuid: 1\n", std::nullopt},         // label is case-sensitive
        {"", std::nullopt},
    };
    // On a failure, the output is streamed so the failing case shows.
    for (const auto& c : cases) EXPECT_EQ(parse_hardware_uuid(c.output), c.expected) << c.output;
}

TEST_F(DeviceIdTest, RunsTheToolFromThePlatformTable) {
    log::ScopedCapture capture;
    fake_tool("printf 'Hardware:\\n      Hardware UUID: 1234-ABCD\\n'");
    EXPECT_EQ(get_device_id(), "1234-ABCD");
    EXPECT_TRUE(capture.sink().contains("🆔 macOS Hardware UUID: 1234-ABCD"));
}

TEST_F(DeviceIdTest, NoLabelledLineWarnsOnce) {
    log::ScopedCapture capture;
    fake_tool("echo 'Model Name: Mac'");
    EXPECT_EQ(get_device_id(), std::nullopt);
    std::size_t warnings = 0;
    for (const auto& line : capture.sink().lines()) {
        if (line.level == log::Level::warn && line.text == "⚠️ 无法获取 macOS 硬件 UUID") ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

// The path names no file, so the spawn fails. That case must return none and write no log line.
TEST_F(DeviceIdTest, MissingToolGivesNoneSilently) {
    log::ScopedCapture capture;
    m_world->system_tools_sim().set_path(platform::Tool::system_profiler, m_root / "absent");
    EXPECT_EQ(get_device_id(), std::nullopt);
    EXPECT_TRUE(capture.sink().lines().empty());
}

// The script prints the line and then exits 3, yet the value is still returned.
TEST_F(DeviceIdTest, ExitStatusIsNotExamined) {
    fake_tool("echo 'Hardware UUID: U-1'; exit 3");
    EXPECT_EQ(get_device_id(), "U-1");
}

TEST_F(DeviceIdTest, OversizedOutputGivesNone) {
    // The script sends 1,100,000 zero bytes, more than the 1,048,576-byte cap. The whole result is
    // then none, even though the UUID line came first.
    fake_tool("echo 'Hardware UUID: U-1'; head -c 1100000 /dev/zero");
    EXPECT_EQ(get_device_id(), std::nullopt);
}

TEST_F(DeviceIdTest, HungToolIsAbandonedAtTheDeadline) {
    // The tool leaves a mark once it runs: by then the call has set its deadline.
    const fs::path started = m_root / "started";
    fake_tool("echo 'Hardware UUID: late'; : > '" + started.string() + "'; exec sleep 60");
    time::ManualClock clock;
    std::atomic<bool> done{false};
    // The result starts as "unset" so that a call that never finished can be told apart from one
    // that returned none.
    std::optional<std::string> result = std::string("unset");
    std::thread caller([&] {
        result = get_device_id(clock);
        done = true;
    });
    // This waits on real time for the marker, for up to 20 seconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(fs::exists(started)) << "the tool never ran";
    // Just short of the deadline the call still waits (a short real sleep
    // gives an early end its chance to show).
    clock.advance(DEVICE_ID_TOOL_DEADLINE - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    // The last millisecond reaches the 3-second deadline. The call abandons the tool and returns
    // none, even though the tool had already printed a UUID line.
    clock.advance(std::chrono::milliseconds(1));
    caller.join();
    EXPECT_EQ(result, std::nullopt);
}

}  // namespace
}  // namespace vk::websocket
