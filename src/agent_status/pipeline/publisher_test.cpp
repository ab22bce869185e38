/*
 * Runs publish_to_keyboard_with_retry on a one-thread runtime against a scripted FakeLightLink,
 * while the test thread moves a manual clock to each deadline the delivery sleeps for, so retry
 * pauses finish without real waiting. Each test then checks what reached the fake link (USB
 * reports, BLE bytes, labels, attempt times) and what was recorded in the runtime status. Further
 * tests call the two publish decisions directly against the fixture's slot, and check that
 * run_publisher ends promptly when the slot is stopped in the middle of a retry pause.
 */
#include "agent_status/pipeline/publisher.hpp"

#include "agent_status/runtime_status.hpp"
#include "agent_status/pipeline/test_light_link.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vk::agent_status {
namespace {

using namespace std::chrono_literals;
using testing::FakeLightLink;

// Every test starts from a reset runtime status and a fresh runtime, slot and link, so status
// fields and link records come only from that test.
class Publisher : public ::testing::Test {
protected:
    Publisher() {
        agent_status::testing::reset_runtime_status();
        // One worker thread, so the spawned delivery runs beside the test thread that drives the
        // clock.
        runtime = std::move(*async::Runtime::create({.name = "publisher-test", .threads = 1}));
        // Attempt times are then read from the manual clock, which is what lets tests measure them
        // against clock.now() in exact milliseconds.
        link.record_with(clock);
    }
    ~Publisher() override {
        // The runtime is shut down before the slot and link members are destroyed, so no spawned
        // delivery outlives what it refers to.
        runtime->shutdown();
        agent_status::testing::reset_runtime_status();
    }

    // Queues a state and takes it straight back out of the slot, so the test holds a
    // PendingPublish whose sequence is the newest; any later call to queued() makes it stale.
    PendingPublish queued(AgentState state = AgentState::running, std::string source = "my-agent:s1") {
        queue_publish(latest, PublishRequest{source, 1, 8000, state}, clock);
        return *latest.wait_and_take();
    }

    // Runs the delivery while moving time to each deadline it sleeps for.
    void deliver(PendingPublish pending, const LatestPayload* slot) {
        // When no deadline is pending, the delivery is still running on the runtime thread, so the
        // loop sleeps briefly instead of advancing time.
        auto handle = runtime->spawn(publish_to_keyboard_with_retry(link, std::move(pending), slot, clock));
        while (!handle.is_finished()) {
            if (auto next = clock.next_deadline()) {
                clock.advance_to(*next);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        // Fails the test if the spawned task itself did not end normally.
        ASSERT_TRUE(handle.wait());
    }

    time::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime;
    LatestPayload latest;
    FakeLightLink link;
};

TEST_F(Publisher, UsbIsWrittenOnceAndTheResultRecorded) {
    // One observation also shows Bluetooth, yet the connected HID collection without Bluetooth is
    // enough for delivery to go over USB, once, with no BLE write.
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = true},
                     {.connected = true, .hid_collection = true, .bluetooth = false}};
    const PendingPublish p = queued();
    deliver(p, &latest);
    ASSERT_EQ(link.usb_reports.size(), 1u);
    EXPECT_EQ(link.usb_reports[0].sequence, p.sequence);
    EXPECT_TRUE(link.ble_writes.empty());
    const AgentRuntimeStatus s = get_agent_runtime_status();
    EXPECT_EQ(s.deliveryState, DeliveryState::delivered);
    EXPECT_EQ(s.lastDeliveryTransport, "usb_hid");
    EXPECT_EQ(s.lastSequence, p.sequence);
}

TEST_F(Publisher, BleOnlyWritesTheSixteenBytesWithResponse) {
    // No observation is a connected HID collection off Bluetooth, so there is no USB route and
    // delivery goes to BLE.
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = true},
                     {.connected = false, .hid_collection = true, .bluetooth = false},
                     {.connected = true, .hid_collection = false, .bluetooth = false}};
    const PendingPublish p = queued(AgentState::waiting_user);
    deliver(p, &latest);
    ASSERT_EQ(link.ble_writes.size(), 1u);
    const auto report = agent_state_report(p);
    // The BLE write carries exactly the bytes of agent_state_report for the same pending state.
    EXPECT_EQ(link.ble_writes[0], std::vector<std::uint8_t>(report.begin(), report.end()));
    // The label and purpose are BLE_LIGHT_WRITE_LABEL and BLE_LIGHT_PURPOSE as passed to the link.
    EXPECT_EQ(link.ble_labels, (std::vector<std::string>{"写入 Agent 状态 GATT 报文"}));
    EXPECT_EQ(link.acquire_purposes, (std::vector<std::string>{"Agent 状态写入"}));
    EXPECT_EQ(get_agent_runtime_status().lastDeliveryTransport, "ble_gatt");
}

TEST_F(Publisher, RetryableFailuresAreTriedAtZeroThreeHundredFiftyAndThirteenHundredFiftyMilliseconds) {
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
    // A USB write error is retryable, so all three attempts run and each fails.
    link.usb_error = error::AppError::config("写入 Agent 状态 USB HID 报文失败: broken pipe");
    const auto start = clock.now();
    const PendingPublish p = queued();
    deliver(p, &latest);
    std::vector<std::int64_t> at;
    for (auto t : link.attempt_times) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    // RETRY_DELAYS are pauses before each attempt, so the attempt times add up: 0, then 0 + 350 =
    // 350, then 350 + 1000 = 1350.
    EXPECT_EQ(at, (std::vector<std::int64_t>{0, 350, 1350}));
    const AgentRuntimeStatus s = get_agent_runtime_status();
    EXPECT_EQ(s.deliveryState, DeliveryState::error);
    // The recorded error is the last attempt's, prefixed with its kind.
    EXPECT_EQ(s.lastDeliveryError, "config: 写入 Agent 状态 USB HID 报文失败: broken pipe");
}

TEST_F(Publisher, FailuresThatRetryingCannotMendEndTheDeliveryAtOnce) {
    struct Case {
        std::function<void(FakeLightLink&)> setup;
        std::string error;
        int invalidations = 0;
        int invalidations_after_error = 0;
    };
    // Each case ends after one attempt. Where a BLE session was acquired, the counts show how it
    // was dropped: a plain invalidate for an unsupported characteristic, or
    // invalidate_after_operation_error when reading properties or writing fails.
    const std::vector<Case> cases = {
        {[](FakeLightLink& l) { l.observe_error = "probe timed out"; },
         "config: 无法确认 Agent 状态灯的实体键盘连接: probe timed out"},
        {[](FakeLightLink& l) { l.observed = {{.connected = true, .hid_collection = false, .bluetooth = true}}; },
         "config: 当前没有检测到已连接的 Vellumkey AI，已跳过 Agent 状态灯发送。"},
        {[](FakeLightLink& l) {
             l.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
             l.usb_outcome = UsbLightWrite::no_channel;
         },
         "config: 系统检测到 Vellumkey AI USB 连接，但没有可写入的 Agent 状态 HID 通道。"},
        {[](FakeLightLink& l) {
             l.observed = {{.connected = true, .hid_collection = true, .bluetooth = true}};
             // Properties of 0x02 instead of the default GATT_PROPERTY_WRITE.
             l.properties = 0x02;
         },
         "config: RE Dedizoda 'Vellumkey AI' 的 Agent 状态特征不支持带确认写入", 1, 0},
        {[](FakeLightLink& l) {
             l.observed = {{.connected = true, .hid_collection = true, .bluetooth = true}};
             l.properties_error = error::AppError::config("BLE_GATT_LIFECYCLE_STALE: gone");
         },
         "config: BLE_GATT_LIFECYCLE_STALE: gone", 0, 1},
        {[](FakeLightLink& l) {
             l.observed = {{.connected = true, .hid_collection = true, .bluetooth = true}};
             l.write_error = error::AppError::config("写入 Agent 状态 GATT 报文 超时（5 秒）");
         },
         "config: 写入 Agent 状态 GATT 报文 超时（5 秒）", 0, 1},
        {[](FakeLightLink& l) {
             l.observed = {{.connected = true, .hid_collection = true, .bluetooth = true}};
             l.acquire_error = BleAcquireFailure{error::AppError::config("no session"), false};
         },
         "config: no session"},
    };
    for (const Case& c : cases) {
        // The fake's move assignment resets every scripted answer and record but keeps the clock
        // pointer, so attempt times stay on the manual clock across cases.
        link = FakeLightLink{};
        c.setup(link);
        deliver(queued(), &latest);
        // Streaming the expected error names the failing case in the test output.
        EXPECT_EQ(link.attempt_times.size(), 1u) << c.error;
        EXPECT_EQ(get_agent_runtime_status().lastDeliveryError, c.error);
        EXPECT_EQ(link.invalidations, c.invalidations) << c.error;
        EXPECT_EQ(link.invalidations_after_error, c.invalidations_after_error) << c.error;
    }
    // A BLE session failure the link marks retryable is tried again.
    link = FakeLightLink{};
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = true}};
    link.acquire_error = BleAcquireFailure{error::AppError::config("not ready"), true};
    deliver(queued(), &latest);
    // Three attempts, one per entry of RETRY_DELAYS.
    EXPECT_EQ(link.attempt_times.size(), 3u);
}

TEST_F(Publisher, NothingIsWrittenPastTheDeadlineForASupersededStateOrWhileFirmwareOwnsTheKeyboard) {
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
    const PendingPublish late = queued();
    // Exactly 30 s after the decision is already too late: the state is dropped without a write.
    clock.advance(30s);
    deliver(late, &latest);
    EXPECT_TRUE(link.usb_reports.empty());
    // Skipped: the status still says pending.
    EXPECT_EQ(get_agent_runtime_status().deliveryState, DeliveryState::pending);

    const PendingPublish old = queued();
    (void)queued(AgentState::failed);
    deliver(old, &latest);
    EXPECT_TRUE(link.usb_reports.empty());
    // No attempt was even counted, so the still-current check runs before the keyboard is
    // observed.
    EXPECT_TRUE(link.attempt_times.empty());

    // Admission refused with a reason: the delivery is skipped, not failed, so the status stays
    // pending.
    link.admission = Result<DeviceIoHold, std::string>(fail(std::string("firmware_update")));
    deliver(queued(), &latest);
    EXPECT_TRUE(link.usb_reports.empty());
    EXPECT_EQ(get_agent_runtime_status().deliveryState, DeliveryState::pending);

    // A newer state while the first attempt failed ends the retries.
    link.admission.reset();
    // Earlier deliveries in this test already recorded attempt times.
    link.attempt_times.clear();
    link.usb_error = error::AppError::config("busy");
    const PendingPublish first = queued();
    // The hook runs inside the first attempt, so a newer state appears while that attempt fails,
    // and the retry loop stops instead of pausing and trying again.
    link.on_attempt = [&] { (void)queued(AgentState::idle); };
    deliver(first, &latest);
    EXPECT_EQ(link.attempt_times.size(), 1u);
}

TEST_F(Publisher, TheDecisionSendsNewStatesAndAnIdleOnlyWhenWhatShowsWasCleared) {
    PublishRequest last{"idle", 0, 0, AgentState::idle};
    const PublishRequest running{"my-agent:s1", 1, 8000, AgentState::running};
    // The first non-idle state differs from `last`, so it is queued and becomes `last`.
    EXPECT_TRUE(publish_decision_after_signal(latest, running, last, std::nullopt, false, clock));
    EXPECT_EQ(last, running);
    // The same aggregate again is not queued a second time.
    EXPECT_FALSE(publish_decision_after_signal(latest, running, last, std::nullopt, false, clock));

    const PublishRequest idle{"idle", 0, 0, AgentState::idle};
    // Idle reached by itself (expiry, another session) is not sent and `last` stays.
    EXPECT_FALSE(publish_decision_after_signal(latest, idle, last, ClearedScope{"my-agent:s2", false}, false, clock));
    EXPECT_EQ(last, running);
    const std::uint32_t before = latest.newest_sequence();
    // An idle with no cleared scope is still not sent, but it supersedes any queued or running
    // state and sets the status to waiting for an event.
    EXPECT_FALSE(publish_decision_after_signal(latest, idle, last, std::nullopt, false, clock));
    EXPECT_NE(latest.newest_sequence(), before);  // superseded
    EXPECT_EQ(get_agent_runtime_status().deliveryState, DeliveryState::waiting_event);
    // With a completion pending nothing changes.
    const std::uint32_t pending_seq = latest.newest_sequence();
    // Supersession and the status change are skipped while a completion is pending.
    EXPECT_FALSE(publish_decision_after_signal(latest, idle, last, std::nullopt, true, clock));
    EXPECT_EQ(latest.newest_sequence(), pending_seq);

    // Cleared explicitly: the key itself, or the whole session over a child agent.
    EXPECT_TRUE(publish_decision_after_signal(latest, idle, last, ClearedScope{"my-agent:s1", false}, false, clock));
    EXPECT_EQ(last, idle);
    PublishRequest child{"my-agent:s1:agent:a1", 2, 8000, AgentState::running};
    last = child;
    // Clearing the session key without the whole-session flag does not cover a child agent's key.
    EXPECT_FALSE(publish_decision_after_signal(latest, idle, last, ClearedScope{"my-agent:s1", false}, false, clock));
    EXPECT_TRUE(publish_decision_after_signal(latest, idle, last, ClearedScope{"my-agent:s1", true}, false, clock));

    // After a time-out: a changed state is sent, idle never.
    last = running;
    const PublishRequest done{"my-agent:s1", 3, 8000, AgentState::completed_unread};
    // A changed non-idle state after a time-out is queued; the same state again is not, and an
    // idle is never queued this way, leaving `last` unchanged.
    EXPECT_TRUE(publish_decision_after_timeout(latest, done, last, false, clock));
    EXPECT_FALSE(publish_decision_after_timeout(latest, done, last, false, clock));
    EXPECT_FALSE(publish_decision_after_timeout(latest, idle, last, false, clock));
    EXPECT_EQ(last, done);
}

TEST_F(Publisher, ThePublisherThreadDeliversTheNewestStateAndStopsAtOnce) {
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
    link.usb_error = error::AppError::config("busy");  // retries sleep on the manual clock
    time::ManualClock& c = clock;
    std::thread publisher([&] { run_publisher(latest, link, c); });
    queue_publish(latest, PublishRequest{"my-agent:s1", 1, 8000, AgentState::running}, clock);
    // Waits until the delivery is asleep on the manual clock after its failed first attempt; the
    // clock is never advanced past it.
    ASSERT_TRUE(clock.wait_for_pending(1));  // the first retry's pause
    const auto started = std::chrono::steady_clock::now();
    latest.stop();
    publisher.join();
    // stop() runs the stop action and ends the pause well within 5 s of real time, rather than
    // leaving the thread stuck on a clock that no longer moves.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // No second attempt runs after the stop.
    EXPECT_EQ(link.attempt_times.size(), 1u);
}

}  // namespace
}  // namespace vk::agent_status
