/*
 * Tests the USB management lock, the relay of keyboard commands while another owner holds the
 * channel, and the agent-light publish against simulated HID devices. The tests check the shared
 * request counter at each step and drive the firmware wait with a manual clock. They finish with
 * the poisoning case because a poisoned process-wide lock stays unusable for the rest of the run.
 */
#include "ai_keyboard_hid/usb_management.hpp"

#include "ai_keyboard_hid/keyboard_fixture_test.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace vk::ai_keyboard_hid {
namespace {

using namespace std::chrono_literals;

// Checks done() every millisecond for up to 20 s of real time. It returns false rather than
// failing, so the caller's assertion can attach its own message.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Reads the process-wide counter. Because it persists across tests, every exact count below
// depends on earlier tests having released their guards.
std::uint64_t requests() { return usb_management_requests().load(); }

TEST(UsbManagementLock, OperationsRunInTurn) {
    auto first = UsbManagementGuard::acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(requests(), 1u);
    std::atomic<bool> second_ran{false};
    std::thread second([&] {
        auto guard = UsbManagementGuard::acquire();
        ASSERT_TRUE(guard);
        second_ran = true;
    });
    // The second thread shows up in the counter while it is still blocked in acquire, which shows
    // it is counted before it holds the lock.
    ASSERT_TRUE(eventually([] { return requests() == 2; })) << "the second waits, counted";
    EXPECT_FALSE(second_ran.load());
    { auto released = std::move(*first); }
    second.join();
    EXPECT_TRUE(second_ran.load());
    // Both guards have been destroyed by now, so the counter is back to zero.
    EXPECT_EQ(requests(), 0u);
}

TEST(UsbManagementLock, FirmwareGivesUpAfterItsWait) {
    time::ManualClock clock;
    auto push = UsbManagementGuard::acquire();
    ASSERT_TRUE(push);
    // Runs on another thread because acquire_for_firmware sleeps on the manual clock until the
    // test advances it.
    auto firmware = std::async(std::launch::async, [&] { return UsbManagementGuard::acquire_for_firmware(1s, clock); });
    // Polled every 5 ms of the clock.
    while (firmware.wait_for(0ms) != std::future_status::ready) {
        // The clock moves only when it reports pending work, 5 ms at a time, until the future is
        // ready; 1 s of such steps reaches the deadline.
        if (clock.pending() > 0) {
            clock.advance(5ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    auto refused = firmware.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(), "config: 键盘 USB 管理通道正在执行其他操作，请稍后重试");
    // The refusal undid its own increment.
    EXPECT_EQ(requests(), 1u) << "only the push's";

    // Free at once: no waiting at all.
    { auto released = std::move(*push); }
    // With the lock free, the first try_lock succeeds, so the manual clock never has to move.
    auto granted = UsbManagementGuard::acquire_for_firmware(1s, clock);
    EXPECT_TRUE(granted);
}

class UsbRelay : public KeyboardFixture {
protected:
    // What the other owner reads and relays.
    void relay_all() {
        std::array<std::uint8_t, 65> buffer{};
        while (true) {
            // A zero timeout makes the read return at once; a zero-length result means every
            // buffered report has been relayed.
            auto n = handle->read_timeout(buffer, 0ms);
            ASSERT_TRUE(n);
            if (*n == 0) return;
            relay_usb_management_background_input(std::span<const std::uint8_t>(buffer.data(), *n));
        }
    }
};

TEST_F(UsbRelay, TheKeyboardsButtonsStillArriveWhileAnotherOwnerHoldsTheChannel) {
    (void)app_command_delivery().try_take_all();
    // This guard plays the other owner, holding the lock while the keyboard's reports are relayed.
    auto owner = UsbManagementGuard::acquire();
    ASSERT_TRUE(owner);
    log::ScopedCapture capture;
    face.send_hotkey("F9", false);
    face.send_fixed_text("三段拼起来的固定文字, typed in three chunks!", 20);
    // This report is expected to route as Invalid: it adds no command and produces the warning
    // checked at the end.
    face.send_body(2, 0, 2, std::array<std::uint8_t, 2>{1, 'a'});
    relay_all();
    auto commands = app_command_delivery().try_take_all();
    // The hotkey and the fixed text arrive in order; the third report contributed nothing.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], AppCommand(app_command::Hotkey{"F9", false}));
    EXPECT_EQ(commands[1], AppCommand(app_command::FixedText{"三段拼起来的固定文字, typed in three chunks!"}));
    EXPECT_TRUE(capture.sink().contains("⚠️ USB 音效同步期间忽略无效键盘指令: "));
}

TEST_F(UsbRelay, TheAgentLightOverUsb) {
    platform::ScopedInstall install(world);
    handle.reset();  // the fixture's own, exclusive one
    // Running, sequence 0x01020304, source "abc" (FNV-1a 0x1A47E90B), shown for 8 s.
    AgentLightReport running;
    running.bytes = {0x12, 0x01, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x40, 0x1F, 0x00, 0x00, 0x0B, 0xE9, 0x47, 0x1A};
    // still_current always answers true and the report has no deadline, so the bytes are sent as
    // they are.
    auto sent = publish_agent_status_via_usb_hid("Vellumkey AI", running, [] { return true; }, clock);
    ASSERT_TRUE(sent) << sent.error().display_text();
    EXPECT_EQ(*sent, AgentUsbPublish::Delivered);
    // The device saw exactly one feature report, byte for byte the one built above.
    const auto reports = face.feature_reports(0x12);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (platform::sim::HidBytes{0x12, 0x01, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x40, 0x1F, 0x00,
                                                   0x00, 0x0B, 0xE9, 0x47, 0x1A}));

    // Superseded while the device was being opened: nothing is written.
    bool superseded = false;
    // The hook runs just before the device is opened and flips still_current to false, in the gap
    // that publish checks after opening.
    world.faults().before("hid.open", face.device().info().path, [&] { superseded = true; });
    EXPECT_EQ(publish_agent_status_via_usb_hid("Vellumkey AI", running, [&] { return !superseded; }, clock).value(),
              AgentUsbPublish::Stale);
    world.faults().clear_rules();
    // Past its deadline.
    AgentLightReport old = running;
    // One millisecond in the past on the same clock, so clock.now() > deadline holds.
    old.deadline = clock.now() - 1ms;
    EXPECT_EQ(publish_agent_status_via_usb_hid("Vellumkey AI", old, {}, clock).value(), AgentUsbPublish::Stale);
    // Neither stale call wrote anything; only the first report is there.
    EXPECT_EQ(face.feature_reports(0x12).size(), 1u);

    // A failed write.
    world.faults().fail("hid.send", face.device().info().path, "device disconnected");
    auto failed = publish_agent_status_via_usb_hid("Vellumkey AI", running, {}, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display_text(), "config: 写入 Agent 状态 USB HID 报文失败: device disconnected");
    world.faults().clear_rules();

    // No keyboard on USB.
    world.hid_sim().unplug(face.device().info().path);
    EXPECT_EQ(publish_agent_status_via_usb_hid("Vellumkey AI", running, {}, clock).value(), AgentUsbPublish::NoDevice);
}

// Last: a poisoned lock stays poisoned for the rest of the process.
TEST(UsbManagementLockPoisoned, AFaultInsideAnOperationPoisonsTheLockForGood) {
    // The exception unwinds through the guard's destructor, which poisons the lock and still
    // lowers the counter.
    try {
        auto guard = UsbManagementGuard::acquire();
        ASSERT_TRUE(guard);
        throw std::runtime_error("the push failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(requests(), 0u);
    // Two tries show that the poison is permanent and that each refusal leaves the counter at
    // zero.
    for (int i = 0; i < 2; ++i) {
        auto next = UsbManagementGuard::acquire();
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().display_text(), "config: Vellumkey AI USB 管理通道锁已损坏，请重启 App");
        EXPECT_EQ(requests(), 0u);
    }
    time::ManualClock clock;
    // The firmware path sees the poison on its first try_lock and fails without sleeping on the
    // clock.
    auto firmware = UsbManagementGuard::acquire_for_firmware(1s, clock);
    ASSERT_FALSE(firmware);
    EXPECT_EQ(firmware.error().display_text(), "config: Vellumkey AI USB 管理通道锁已损坏，请重启 App");
}

}  // namespace
}  // namespace vk::ai_keyboard_hid
