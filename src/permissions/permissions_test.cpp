/*
 * Tests the permission checks against a simulated platform world that is installed for each test's
 * scope. The microphone and input monitoring tests feed each system answer through the simulation.
 * They compare the returned state and also whether the matching warning appeared in a captured
 * log. The last test races four writers on a StartupStateCell to show that exactly one set
 * succeeds and that later sets leave the value unchanged.
 */
#include "permissions/permissions.hpp"

#include "base/log/log.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vk::permissions {
namespace {

TEST(Microphone, SystemAnswersAsTheirTexts) {
    platform::sim::World world({.home = "/nonexistent-home"});
    platform::ScopedInstall install(world);
    using platform::MicrophoneAuthorization;
    // Restricted and denied both map to the denied text, and unavailable maps to granted; only the
    // unavailable case may log the warning.
    const std::pair<MicrophoneAuthorization, std::string_view> answers[] = {
        {MicrophoneAuthorization::not_determined, "not_determined"},
        {MicrophoneAuthorization::restricted, "denied"},
        {MicrophoneAuthorization::denied, "denied"},
        {MicrophoneAuthorization::authorized, "granted"},
        {MicrophoneAuthorization::unavailable, "granted"},
    };
    for (auto [authorization, text] : answers) {
        log::ScopedCapture capture;
        world.audio_devices_sim().set_authorization(authorization);
        EXPECT_EQ(check_microphone(), text);
        EXPECT_EQ(capture.sink().contains("🎤 AVFoundation 麦克风权限接口不可用，按 granted 处理"),
                  authorization == MicrophoneAuthorization::unavailable);
    }
}

TEST(InputMonitoring, RawAnswersAndLoaderFailures) {
    platform::sim::World world({.home = "/nonexistent-home"});
    platform::ScopedInstall install(world);
    auto& access = world.hid_access_sim();
    // Raw answers 0, 1 and 2 map to Granted, Denied and NotDetermined. The values 7 and -1 lie
    // outside those, so they become Unavailable and log the unknown-state warning with the raw
    // number.
    const std::pair<std::int64_t, PlatformPermissionState> answers[] = {
        {0, PlatformPermissionState::Granted},
        {1, PlatformPermissionState::Denied},
        {2, PlatformPermissionState::NotDetermined},
        {7, PlatformPermissionState::Unavailable},
        {-1, PlatformPermissionState::Unavailable},
    };
    for (auto [raw, state] : answers) {
        log::ScopedCapture capture;
        access.set_access(raw);
        EXPECT_EQ(check_input_monitoring(), state) << raw;
        EXPECT_EQ(capture.sink().contains("⌨️ 未知 macOS 输入监控权限状态: " + std::to_string(raw)),
                  state == PlatformPermissionState::Unavailable);
    }

    log::ScopedCapture capture;
    access.set_access(0);
    // With a loader failure set, the raw value 0 no longer counts: the result is Unavailable and
    // the failure text is logged.
    access.set_loader_failure("load IOHID symbol: undefined symbol IOHIDCheckAccess");
    EXPECT_EQ(check_input_monitoring(), PlatformPermissionState::Unavailable);
    EXPECT_TRUE(capture.sink().contains("⌨️ 无法检查 macOS 输入监控权限: load IOHID symbol: undefined symbol IOHIDCheckAccess"));
    // Six checks in all, five in the loop and one after the loader failure, and each one reaches
    // the simulation's hid_access.check point.
    EXPECT_EQ(world.faults().count("hid_access.check"), 6u) << "asked at every call, nothing cached";
}

TEST(InputMonitoring, Names) {
    EXPECT_EQ(state_text(PlatformPermissionState::NotDetermined), "not_determined");
    EXPECT_EQ(state_text(PlatformPermissionState::NotApplicable), "not_applicable");
    EXPECT_EQ(state_log_name(PlatformPermissionState::Unavailable), "Unavailable");
}

TEST(StartupStateCell, FirstWriteWinsAcrossThreads) {
    StartupStateCell cell;
    EXPECT_EQ(cell.get(), std::nullopt);
    std::vector<std::thread> writers;
    std::atomic<int> winners{0};
    for (int i = 0; i < 4; ++i) {
        // Even indices write Denied and odd ones Granted, so which value wins is left open; only
        // the single winner and its persistence are checked.
        writers.emplace_back([&, i] {
            if (cell.set(i % 2 == 0 ? PlatformPermissionState::Denied : PlatformPermissionState::Granted)) ++winners;
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(winners.load(), 1);
    const auto first = cell.get();
    ASSERT_TRUE(first.has_value());
    // A later set with a different state returns false, and get still yields the first value.
    EXPECT_FALSE(cell.set(PlatformPermissionState::NotApplicable));
    EXPECT_EQ(cell.get(), first);
}

}  // namespace
}  // namespace vk::permissions
