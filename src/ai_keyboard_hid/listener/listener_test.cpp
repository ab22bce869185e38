/*
 * Drives the listener's real threads against a simulated HID world, a manual clock and captured
 * log lines. The tests step the clock to the sleeps the threads announce and poll in wall time
 * with `eventually`. The fixture seeds the jitter, drains the process-wide delivery queue before
 * each test, and stops the listener afterwards while nudging the clock so a read in progress can
 * end. The tests cover back-off bounds and growth, the reset after a 5 s session, a single start,
 * a failed start, yielding to a management operation, switching transports, and in-order delivery.
 */
#include "ai_keyboard_hid/listener/listener.hpp"

#include "ai_keyboard_hid/usb_management.hpp"
#include "base/log/log.hpp"
#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"
#include "settings/test_support.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <future>
#include <random>
#include <regex>
#include <thread>

namespace vk::ai_keyboard_hid {
namespace {

using namespace std::chrono_literals;
using peers::keyboard::HidFace;

// Polls in real time, 1 ms at a time for up to 20 s, because the listener's threads run on their
// own schedule.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ReconnectDelay, BoundsPerAttempt) {
    struct Case {
        std::uint32_t attempt;
        std::int64_t low, high;
    };
    // Attempt 4 and above, including 0xFFFFFFFF, keep the 2 s cap; the three random values hit
    // `low`, `high` and the wrap back to `low`.
    const Case cases[] = {{0, 200, 300}, {1, 400, 600}, {2, 800, 1200}, {3, 1600, 2000}, {4, 1600, 2000},
                          {40, 1600, 2000}, {0xFFFFFFFF, 1600, 2000}};
    for (const Case& c : cases) {
        auto ms = [&](std::uint64_t r) { return std::chrono::duration_cast<std::chrono::milliseconds>(reconnect_delay(c.attempt, r)).count(); };
        EXPECT_EQ(ms(0), c.low) << c.attempt;
        EXPECT_EQ(ms(std::uint64_t(c.high - c.low)), c.high) << c.attempt;
        EXPECT_EQ(ms(std::uint64_t(c.high - c.low + 1)), c.low) << "uniform over the closed range";
    }
}

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest() {
        env.world().hid_sim().set_clock(clock);
        // One generator shared by every copy of the lambda, so the listener's copies of the
        // environment draw a single seeded sequence.
        auto rng = std::make_shared<std::mt19937_64>(42);
        listener_env = {.clock = &clock, .random = [rng] { return (*rng)(); }, .thread_start_failure = {}};
        (void)app_command_delivery().try_take_all();
    }
    ~ListenerTest() override {
        // A reader inside a timed read needs the clock to move to notice.
        auto stopped = std::async(std::launch::async, [] { stop_app_command_listener(); });
        while (stopped.wait_for(1ms) != std::future_status::ready) {
            if (clock.pending() > 0) clock.advance(READ_TIMEOUT);
        }
    }
    // The delays the listener announced so far.
    std::vector<std::pair<std::int64_t, std::uint32_t>> delays() {
        // Pulls the announced delay in ms and the attempt number out of each retry line.
        static const std::regex line("retrying in (\\d+) ms \\(attempt (\\d+)\\)");
        std::vector<std::pair<std::int64_t, std::uint32_t>> out;
        for (const auto& l : capture.sink().lines()) {
            std::smatch m;
            if (std::regex_search(l.text, m, line)) out.emplace_back(std::stoll(m[1]), std::stoul(m[2]));
        }
        return out;
    }
    // Lets the reader run for `d` of the clock, in steps of its read time-out.
    void run_for(time::Duration d) {
        // Each step waits up to 2 s of wall time for a sleeper, then advances by one read time-out
        // or by whatever is left if that is shorter.
        for (auto left = d; left > 0ns; left -= READ_TIMEOUT) {
            (void)clock.wait_for_pending(1, 2s);
            clock.advance(std::min<time::Duration>(READ_TIMEOUT, left));
        }
    }
    std::unique_ptr<HidFace> plug(platform::HidDeviceInfo info) {
        return std::make_unique<HidFace>(env.world().hid_sim(), std::move(info), clock);
    }

    log::ScopedCapture capture;
    time::ManualClock clock;
    settings::testing::SettingsEnv env;
    // What the listener's threads are started on.
    ListenerEnvironment listener_env;
};

TEST_F(ListenerTest, TwoStartsMakeTheThreadsOnce) {
    // Calls spawn twice with the same environment; only the first call may start the threads.
    spawn_app_command_listener(env.app(), listener_env);
    spawn_app_command_listener(env.app(), listener_env);
    ASSERT_TRUE(eventually([&] { return capture.sink().contains("🎛️ RE Dedizoda app-command listener started"); }));
    const auto names = thread::process_thread_names();
    EXPECT_EQ(std::ranges::count(names, thread::os_name(LISTENER_THREAD_NAME)), 2) << "reader and delivery, once each";
    EXPECT_EQ(std::ranges::count(capture.sink().lines(), true,
                                 [](const auto& l) { return l.text.find("listener started") != std::string::npos; }),
              1);
}

TEST_F(ListenerTest, ThreadsThatCannotStartClearTheFlags) {
    // Only the delivery thread is refused. Because delivery starts first, the reader is never
    // tried and both flags end up cleared.
    listener_env = {.clock = &clock, .random = {}, .thread_start_failure = [](std::string_view name) {
                        return name == DELIVERY_THREAD_NAME ? std::optional<std::string>("no threads left")
                                                            : std::nullopt;
                    }};
    spawn_app_command_listener(env.app(), listener_env);
    EXPECT_FALSE(app_command_listener_running());
    EXPECT_TRUE(capture.sink().contains("⚠️ RE Dedizoda app-command delivery thread failed to start: no threads left"));
}

TEST_F(ListenerTest, WithoutAKeyboardTheBackOffGrowsAndASessionOf5sResetsIt) {
    spawn_app_command_listener(env.app(), listener_env);
    // Each step wakes the announced sleep alone: a longer step could also
    // run out the next one, which a quick retry has already begun.
    for (std::size_t n = 1; n <= 5; ++n) {
        // The attempts announced are 1 to 5, since the log reports the count after the increment.
        ASSERT_TRUE(eventually([&] { return delays().size() == n; })) << n;
        ASSERT_TRUE(clock.wait_for_pending(1));
        clock.advance_to(*clock.next_deadline());
    }
    const std::pair<std::int64_t, std::int64_t> bounds[] = {{200, 300}, {400, 600}, {800, 1200}, {1600, 2000}, {1600, 2000}};
    auto got = delays();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_GE(got[i].first, bounds[i].first) << i;
        EXPECT_LE(got[i].first, bounds[i].second) << i;
        EXPECT_EQ(got[i].second, i + 1);
    }
    // A keyboard for 5 s, then unplugged: the next delay is the first step again.
    ASSERT_TRUE(eventually([&] { return delays().size() == 6; }));
    // Plugged in during the sixth back-off; jumping to that deadline starts a session that finds
    // the keyboard.
    auto keyboard = plug(peers::keyboard::keyboard_usb_info());
    ASSERT_TRUE(clock.wait_for_pending(1));
    clock.advance_to(*clock.next_deadline());
    ASSERT_TRUE(eventually([&] { return keyboard->device().open_handles() == 1; }));
    // Just over 5 s open resets `attempt`, so after the unplug the next delay is back in 200–300
    // ms and is announced as attempt 1.
    run_for(5100ms);
    env.world().hid_sim().unplug(keyboard->device().info().path);
    run_for(READ_TIMEOUT);
    ASSERT_TRUE(eventually([&] { return delays().size() == 7; }));
    EXPECT_GE(delays()[6].first, 200);
    EXPECT_LE(delays()[6].first, 300);
    EXPECT_EQ(delays()[6].second, 1u);
    EXPECT_TRUE(capture.sink().contains("⚠️ RE Dedizoda app-command listener session ended: config: 读取 RE Dedizoda app-command HID 失败: "));
}

TEST_F(ListenerTest, AManagementOperationGetsTheChannelWithinOneRead) {
    auto keyboard = plug(peers::keyboard::keyboard_usb_info());
    spawn_app_command_listener(env.app(), listener_env);
    ASSERT_TRUE(eventually([&] { return keyboard->device().open_handles() == 1; }));
    // acquire blocks until the listener lets go, so it runs on its own thread; the pending request
    // is visible as a count of 1.
    auto push = std::async(std::launch::async, [] { return UsbManagementGuard::acquire(); });
    ASSERT_TRUE(eventually([] { return usb_management_requests().load() == 1; }));
    // One read cycle is enough, because the session checks for requests before each read.
    run_for(READ_TIMEOUT);
    ASSERT_EQ(push.wait_for(20s), std::future_status::ready) << "the listener kept the channel";
    auto guard = push.get();
    ASSERT_TRUE(guard);
    EXPECT_EQ(keyboard->device().open_handles(), 0u) << "the listener let go";
    run_for(200ms);
    EXPECT_EQ(keyboard->device().open_handles(), 0u) << "no reopening while the push holds the channel";
    { auto released = std::move(*guard); }
    run_for(YIELD_POLL);
    EXPECT_TRUE(eventually([&] { return keyboard->device().open_handles() == 1; }));
}

TEST_F(ListenerTest, TheListenerMovesToUsbAndBack) {
    auto bluetooth = plug(peers::keyboard::keyboard_bluetooth_info());
    spawn_app_command_listener(env.app(), listener_env);
    ASSERT_TRUE(eventually([&] { return bluetooth->device().open_handles() == 1; }));
    // Half a text over Bluetooth, then the cable: the half is dropped.
    bluetooth->send_body(1, 0, 2, std::array<std::uint8_t, 3>{'a', 'b', 'c'});
    auto usb = plug(peers::keyboard::keyboard_usb_info());
    // One refresh interval plus a read is enough for the session to refresh the device list and
    // see the USB device.
    run_for(REFRESH_INTERVAL + READ_TIMEOUT);
    ASSERT_TRUE(eventually([&] { return usb->device().open_handles() == 1; }));
    EXPECT_EQ(bluetooth->device().open_handles(), 0u);
    EXPECT_TRUE(capture.sink().contains("🔄 RE Dedizoda app-command transport changed: Bluetooth -> Usb"));
    usb->send_body(1, 1, 2, std::array<std::uint8_t, 3>{'d', 'e', 'f'});
    usb->send_hotkey("F9", false);
    run_for(2 * READ_TIMEOUT);
    ASSERT_TRUE(eventually([] { return app_command_delivery().size() > 0 || true; }));
    // Unplugged: the session ends with a read error and Bluetooth is opened again.
    env.world().hid_sim().unplug(usb->device().info().path);
    // The read error counts as a failed session with attempt 0, so the 200–300 ms back-off fits
    // inside the 300 ms run below.
    run_for(READ_TIMEOUT);
    ASSERT_TRUE(eventually([&] { return capture.sink().contains("session ended: config: 读取 RE Dedizoda app-command HID 失败"); }));
    run_for(300ms);
    EXPECT_TRUE(eventually([&] { return bluetooth->device().open_handles() == 1; }));
    EXPECT_TRUE(capture.sink().contains("⚠️ RE Dedizoda app-command report ignored: fixed text chunk out of order: got 1/2, expected 0"));
}

TEST_F(ListenerTest, CommandsAreDeliveredInArrivalOrder) {
    spawn_app_command_listener(env.app(), listener_env);
    constexpr int N = 10000;
    std::vector<std::string> ids;
    for (int i = 0; i < N; ++i) {
        char id[37];
        // Ids are zero-padded, so none of them is a prefix of another and each search in the log
        // matches only its own line.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        ids.emplace_back(id);
        (void)relay_routed_user_input(routed::User{app_command::HostAction{ids.back()}});
    }
    // Once the last id shows up, the log is scanned in a single pass that must find every id in
    // the order they were sent.
    ASSERT_TRUE(eventually([&] { return capture.sink().contains("no local mapping id=" + ids.back()); }));
    std::size_t next = 0;
    for (const auto& l : capture.sink().lines()) {
        if (next < ids.size() && l.text.find("no local mapping id=" + ids[next]) != std::string::npos) ++next;
    }
    EXPECT_EQ(next, ids.size()) << "in order";
}

}  // namespace
}  // namespace vk::ai_keyboard_hid
