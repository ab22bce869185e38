// Acquisition, selection, publication and the session's operations against
// the keyboard's GATT face in the simulated Bluetooth world, on a driven
// runtime with the manual clock.

#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_device/internal.hpp"
#include "ai_keyboard_device/threads_testing.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vk::ai_keyboard_device {
namespace {

using namespace std::chrono_literals;
using platform::sim::BleBehaviour;
using platform::sim::BleOperation;
namespace kb = peers::keyboard;

// The purpose passed to every acquisition in this file; the expected log lines and error texts
// below contain this same text, so changing it changes what those assertions must match.
constexpr std::string_view PURPOSE = "状态读取";
// The keyboard peripheral's identifier as a string, used as the subject when the simulation holds,
// releases, drops or reconnects the keyboard.
const std::string KBD(kb::KEYBOARD_BLE_UUID);

// Shorthand for keyboard_uuid(n). Tests use nn(3) as the default required characteristic, nn(6)
// for notification subscriptions, and nn(9) as one the keyboard does not expose.
Uuid nn(std::uint8_t n) { return keyboard_uuid(n); }

// Gives each test its own simulated world, manual clock, driven runtime and manager. Members are
// initialised in declaration order, so `manager` comes last because make() needs `clock` and `rt`.
// Tests replace `manager` with another make() call to change options.
class DeviceManagerTest : public ::testing::Test {
protected:
    // Bluetooth is powered on before any test body runs, so initialisation finds adapters unless a
    // test changes authorization or replaces initialisation.
    DeviceManagerTest() { ble.set_state(platform::bt::ManagerState::powered_on); }
    // Runs in the destructor body, before any member is destroyed, so runtime tasks stop while the
    // manager, world and clock they refer to still exist.
    ~DeviceManagerTest() override { rt->shutdown(); }

    // The clock and initialisation executor are always overwritten, so a caller's values for them
    // are ignored. bridge_mode defaults to "off" only when the caller left it empty.
    std::shared_ptr<AiKeyboardDeviceManager> make(DeviceManagerOptions options = {}) {
        options.clock = &clock;
        options.initialize_executor = rt->executor();
        if (!options.bridge_mode) options.bridge_mode = [] { return false; };
        return AiKeyboardDeviceManager::create(std::move(options));
    }

    // Runs the driven runtime until nothing is left to do, the worker's and
    // the simulated system's threads included.
    void settle() {
        // The callback settles the simulated Bluetooth before running the runtime, so callbacks it
        // queued are handled in the same pass, and it reports whether the runtime ran anything.
        threads.settle([this] {
            ble.settle();
            return rt->run_until_idle() != 0;
        });
    }
    // Drives the runtime until `done` holds (at most 10 s of real time).
    bool eventually(const std::function<bool()>& done) {
        // The limit uses real time, not the manual clock: simulated time moves only through
        // advance(), so a simulated deadline could never pass while this loop waits.
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            // Sleeps only when the runtime had nothing to run, so work on other threads can
            // progress without a busy spin.
            if (rt->run_until_idle() == 0) std::this_thread::sleep_for(1ms);
        }
        // Once the condition holds, remaining work is settled so that follow-on effects (log
        // lines, lock releases) are visible to the assertions that follow.
        settle();
        return true;
    }
    void advance(time::Duration d) {
        // settle is handed to the clock's advance so work woken during the step can run, and it
        // runs once more after the step.
        clock.advance(d, [this] { settle(); });
        settle();
    }

    // Spawns the acquisition without waiting for its result and settles once, so it has reached
    // its first wait before the test moves the clock. It requires nn(3) unless told otherwise, and
    // the preferred name defaults to empty.
    async::JoinHandle<AcquireResult> start(time::Duration readiness, Uuid required = nn(3), std::string preferred = "") {
        auto h = rt->spawn(manager->acquire(readiness, std::move(preferred), std::string(PURPOSE), required));
        settle();
        return h;
    }
    AcquireResult finish(async::JoinHandle<AcquireResult>& h) {
        // Waits at most 10 s of real time. If the task is still running, this throws rather than
        // asserting, because the function must return a value.
        eventually([&] { return h.is_finished(); });
        auto r = h.try_join();
        if (!r) throw std::runtime_error("acquisition still running");
        return std::move(r->value());
    }
    // The blocking form of start() and finish(), with a 15 s readiness budget by default.
    AcquireResult acquire(time::Duration readiness = 15s, Uuid required = nn(3), std::string preferred = "") {
        auto h = start(readiness, required, std::move(preferred));
        return finish(h);
    }
    template <class T>
    T run(async::Task<T> task) {
        auto h = rt->spawn(std::move(task));
        eventually([&] { return h.is_finished(); });
        auto r = h.try_join();
        if (!r) throw std::runtime_error("still running");
        return std::move(r->value());
    }
    // The void overload asserts instead of throwing, because there is no value to return and
    // ASSERT_* may be used in a void function.
    void run(async::Task<void> task) {
        auto h = rt->spawn(std::move(task));
        ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    }

    // Counts every call of the named simulated operation recorded since the world was made or
    // since its calls were last cleared, whichever manager made them.
    std::size_t calls(std::string_view op) { return world.faults().calls(std::string(op)).size(); }
    // Counts captured log lines that contain `text` as a substring. One line can match several
    // queries, and lines from every manager made in the test are included.
    std::size_t lines(std::string_view text) {
        std::size_t n = 0;
        for (const auto& l : capture.sink().lines()) n += l.text.find(text) != std::string::npos;
        return n;
    }
    // Error texts are compared by their technical text; display text adds a category prefix, as
    // the platform and connect-failure tests show.
    static std::string text(const AiKeyboardAcquireError& e) { return e.error.technical_text(); }

    ai_keyboard_device::testing::ThreadsAtRest threads;
    // Captures at trace level so that every log line the manager writes can be counted by lines().
    log::ScopedCapture capture{log::Level::trace};
    time::ManualClock clock;
    // The world's simulated time is the fixture's manual clock, so its timers move only when the
    // test advances it.
    platform::sim::World world{platform::sim::World::Options{.home = "/tmp/vk-ai-keyboard-device-home", .clock = &clock}};
    // Installs the world as the active platform for the fixture's lifetime; the silent-adapter
    // test installs another on top of it for its own scope.
    platform::ScopedInstall installed{world};
    platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    // A driven runtime runs tasks only when the test calls run_until_idle(), directly or through
    // settle() and eventually().
    std::unique_ptr<async::Runtime> rt = async::Runtime::driven();
    std::shared_ptr<AiKeyboardDeviceManager> manager = make();
};

// A connect or publication left running by one transaction is waited for by
// the next. A waiter aborted just as the task ends leaves its outcome there.
TEST(PendingTaskWait, AnAbortedWaiterLeavesTheOutcomeForTheNext) {
    // This test drives the runtime and clock by hand, without the fixture, to test
    // await_pending_task on its own.
    auto rt = async::Runtime::driven();
    time::ManualClock clock;
    auto [tx, rx] = async::oneshot<int>();
    async::AbortHandle first_waiter;
    // The pending task aborts the first waiter as soon as it is released and then succeeds. The
    // abort therefore lands at the moment the awaited task ends, which is the race under test.
    auto task = rt->spawn([](async::OneshotReceiver<int> rx, async::AbortHandle& waiter) -> async::Task<Result<void, AppError>> {
        auto got = co_await rx.recv();
        (void)got;
        waiter.abort();
        co_return Result<void, AppError>{};
    }(std::move(rx), first_waiter));
    // The shared state starts as Running with the spawned task. The second waiter can succeed only
    // if the first left the outcome recorded in this state.
    PublicationTask::State state = PublicationTask::Running{std::move(task)};
    auto first = rt->spawn(await_pending_task<AppError>(clock, state, 10s));
    // The abort handle is stored after spawning. The pending task reads it only after the oneshot
    // is sent below, so it is already set by then.
    first_waiter = first.abort_handle();
    // Lets the first waiter start waiting on the pending task before the task is released.
    rt->run_until_idle();
    ASSERT_TRUE(std::move(tx).send(1));
    rt->run_until_idle();
    // The first waiter has ended, aborted by the task it was waiting on.
    ASSERT_TRUE(first.is_finished());
    // A second waiter on the same state finds the recorded outcome and finishes within the same
    // idle run, without any clock advance.
    auto second = rt->spawn(await_pending_task<AppError>(clock, state, 10s));
    rt->run_until_idle();
    ASSERT_TRUE(second.is_finished());
    auto ended = second.try_join();
    // The join result must exist and the waiter must have returned without a join error. The next
    // line checks that the waiter's own result is success.
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE(**ended);
    // The state must now hold Succeeded. If it holds Aborted, the message shows that join error.
    EXPECT_TRUE(std::holds_alternative<PublicationTask::Succeeded>(state))
        << (std::holds_alternative<PublicationTask::Aborted>(state) ? std::get<PublicationTask::Aborted>(state).join_error
                                                                     : std::string("still running or failed"));
}

TEST_F(DeviceManagerTest, AKeyboardHeldConnectedIsPublishedConnectedAndReused) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    {
        auto session = acquire();
        ASSERT_TRUE(session) << text(session.error());
        EXPECT_EQ(session->device_name(), "Vellumkey AI");
        // A session holds the operation guard, and the manager's operation lock stays locked while
        // the session exists.
        EXPECT_TRUE(session->holds_operation_guard());
        EXPECT_TRUE(session->characteristic(nn(3)));
        EXPECT_EQ(session->characteristic(nn(9)), std::nullopt);
        // A fresh session passes the generation check, and its lifecycle token equals its
        // peripheral's token.
        EXPECT_TRUE(session->require_current_generation());
        EXPECT_EQ(session->lifecycle_token(), session->peripheral().lifecycle_token());
        EXPECT_TRUE(manager->operation_lock->is_locked());
    }
    EXPECT_FALSE(manager->operation_lock->is_locked()) << "dropping the session frees the lock";
    // Each log line must appear exactly once: one initialisation, one publication, one connect and
    // one ready session for the first acquisition.
    EXPECT_EQ(lines("RE Dedizoda BLE manager initialization scheduled on the App process runtime"), 1u);
    EXPECT_EQ(lines("Starting one owned RE Dedizoda connected-peripheral publication adapter=1 service=7d2f4d10-6f6b-4a2d-8b01-6d4653320001"), 1u);
    EXPECT_EQ(lines("RE Dedizoda App-local GATT connect completed peripheral=" + KBD), 1u);
    EXPECT_EQ(lines("RE Dedizoda BLE control session ready 'Vellumkey AI' for 状态读取"), 1u);

    // A second acquisition reuses the cached session: no new connect and no new initialisation,
    // and only the reuse line is logged.
    auto again = acquire();
    ASSERT_TRUE(again) << text(again.error());
    EXPECT_EQ(lines("Reusing RE Dedizoda BLE control session 'Vellumkey AI' for 状态读取"), 1u);
    EXPECT_EQ(calls("bluetooth.connect"), 1u);
    EXPECT_EQ(lines("initialization scheduled"), 1u) << "initialisation runs once";
}

TEST_F(DeviceManagerTest, ASecondCallerWaitsForTheFirstSessionAndItsReadinessStartsThen) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto first = acquire();
    ASSERT_TRUE(first);
    // Starts a 4 s acquisition while the first session still holds the operation lock.
    auto second = start(4s);
    // Ten seconds pass, more than the 4 s readiness budget, yet the second caller has not timed
    // out: its budget starts only once it holds the lock.
    advance(10s);
    EXPECT_FALSE(second.is_finished()) << "waiting for the lock does not count against the readiness";
    { auto dropped = std::move(*first); }
    auto r = finish(second);
    ASSERT_TRUE(r) << text(r.error());
}

TEST_F(DeviceManagerTest, PlatformFailures) {
    // No adapter at all.
    manager = make({.initialize = [] {
        return []() -> async::Task<Result<PlatformState, AppError>> { co_return PlatformState{}; }();
    }});
    auto none = acquire();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, AiKeyboardAcquireErrorKind::Unavailable);
    EXPECT_TRUE(none.error().transient);
    EXPECT_TRUE(none.error().channel_absent);
    EXPECT_FALSE(none.error().stale_evidence);
    EXPECT_EQ(none.error().error.display_text(), "config: 没有找到支持状态读取的 Vellumkey AI 蓝牙控制通道");

    // Authorization refused.
    ble.set_authorization(platform::bt::Authorization::denied);
    manager = make();
    auto denied = acquire();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, AiKeyboardAcquireErrorKind::Other);
    EXPECT_FALSE(denied.error().transient);
    EXPECT_EQ(text(denied.error()), "读取蓝牙适配器 失败: Permission denied");
    // A second acquisition on the denied manager fails again rather than reusing the first
    // failure.
    EXPECT_FALSE(acquire());
    // Three initialisations in all: one for the adapter-less manager's acquisition, and one for
    // each of the two denied acquisitions, since a failed initialisation is not kept.
    EXPECT_EQ(lines("initialization scheduled"), 3u) << "a failed initialisation is started again";

    // The bridge mode outside a Bluetooth-capable bundle, before any Bluetooth call.
    world.faults().clear_calls();
    // Bridge mode is on and the executable path is not inside an application bundle, so
    // acquisition is refused before any Bluetooth call and the lock ends up free.
    manager = make({.bridge_mode = [] { return true; },
                    .current_executable = []() -> Result<std::filesystem::path> { return "/opt/vk/bin/vellumkey"; }});
    auto bridge = acquire();
    ASSERT_FALSE(bridge);
    EXPECT_EQ(bridge.error().kind, AiKeyboardAcquireErrorKind::Other);
    EXPECT_TRUE(text(bridge.error()).starts_with(
        "主动蓝牙配置需要从完整的 Vellumkey.app 启动；当前进程没有可靠的 macOS 蓝牙权限身份。"))
        << text(bridge.error());
    EXPECT_EQ(calls("bluetooth.authorization"), 0u);
    EXPECT_FALSE(manager->operation_lock->is_locked());
}

TEST_F(DeviceManagerTest, WithoutAKeyboardTheSearchPollsUntilTheDeadline) {
    // No peripheral is added, so every retrieval finds nothing.
    auto h = start(4s);
    auto retrievals = [&] { return calls("bluetooth.retrieve_connected"); };
    ASSERT_TRUE(eventually([&] { return retrievals() == 1; }));
    // The search found nothing and sleeps; each 250 ms poll publishes again,
    // up to the deadline.
    for (std::size_t n = 2; n <= 16; ++n) {
        advance(250ms);
        ASSERT_TRUE(eventually([&] { return retrievals() == n; })) << retrievals();
    }
    EXPECT_FALSE(h.is_finished());
    // One more 250 ms step reaches 4 s, and the search ends with a transient Timeout instead of a
    // 17th retrieval.
    advance(250ms);
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiKeyboardAcquireErrorKind::Timeout);
    EXPECT_TRUE(r.error().transient);
    EXPECT_EQ(text(r.error()), "RE Dedizoda 状态读取管理通道在当前就绪期限内仍未完成；后续显式操作会接管仍在运行的底层任务");
    EXPECT_FALSE(manager->operation_lock->is_locked());
}

TEST_F(DeviceManagerTest, Selection) {
    // A foreign name carrying the service is a candidate; one with neither is never touched.
    ble.add_peripheral(kb::foreign_peripheral_without_service());
    ble.add_peripheral(kb::foreign_peripheral_with_service());
    auto foreign = acquire();
    ASSERT_TRUE(foreign) << text(foreign.error());
    EXPECT_EQ(foreign->device_name(), "Desk Lamp");
    // No connect call is recorded against the peripheral without the service.
    for (const auto& call : world.faults().calls("bluetooth.connect")) {
        EXPECT_NE(call.subject, kb::FOREIGN_WITHOUT_SERVICE_UUID);
    }
    { auto dropped = std::move(*foreign); }

    // A keyboard without the required characteristic: reported with the sorted, distinct list.
    auto lacking = make();
    manager = lacking;
    // Both candidates lack characteristic 5, which the acquisition below requires.
    ble.add_peripheral(kb::keyboard_gatt_peripheral({.name = "Vellumkey AI", .missing = 5}));
    ble.add_peripheral(kb::keyboard_gatt_peripheral(
        {.uuid = std::string(kb::FOREIGN_WITH_SERVICE_UUID), .name = "Desk Lamp", .missing = 5}));
    auto missing = acquire(15s, nn(5));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, AiKeyboardAcquireErrorKind::ChannelMissing);
    EXPECT_TRUE(missing.error().channel_absent);
    EXPECT_FALSE(missing.error().transient);
    // The discovered characteristics are listed once each in ascending order, even though two
    // candidates report them.
    EXPECT_EQ(text(missing.error()),
              "BLE_GATT_CHANNEL_MISSING: RE Dedizoda 没有控制特征 7d2f4d10-6f6b-4a2d-8b01-6d4653320005；已发现特征: "
              "7d2f4d10-6f6b-4a2d-8b01-6d4653320002, 7d2f4d10-6f6b-4a2d-8b01-6d4653320003, "
              "7d2f4d10-6f6b-4a2d-8b01-6d4653320004, 7d2f4d10-6f6b-4a2d-8b01-6d4653320006, "
              "7d2f4d10-6f6b-4a2d-8b01-6d4653320007, 7d2f4d10-6f6b-4a2d-8b01-6d4653320008");
    EXPECT_FALSE(manager->operation_lock->is_locked());

}

TEST_F(DeviceManagerTest, AConnectThatNeverCompletesIsJoinedNotRepeated) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    // The simulated connect is held, so it never completes until released.
    ble.set_behaviour(KBD, BleOperation::connect, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    // Both rounds time out after a 5 s advance past the 4 s readiness. In the second round the
    // connect count is already 1, so that transaction joins the held connect instead of issuing
    // another.
    for (int i = 0; i < 2; ++i) {
        auto h = start(4s);
        ASSERT_TRUE(eventually([&] { return calls("bluetooth.connect") == 1; }));
        advance(5s);
        auto r = finish(h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AiKeyboardAcquireErrorKind::Timeout);
        EXPECT_TRUE(r.error().transient);
        EXPECT_FALSE(manager->operation_lock->is_locked());
    }
    EXPECT_EQ(calls("bluetooth.connect"), 1u) << "one connect per peripheral and token";
    // Reads whether the manager still has a pending connection registered, under that slot's lock.
    auto registered = [&] {
        return run([](std::shared_ptr<AiKeyboardDeviceManager> m) -> async::Task<bool> {
            auto slot = co_await m->pending_connection.lock();
            co_return slot->has_value();
        }(manager));
    };
    // Reads the adapters from the platform state. std::get throws if initialisation had not
    // reached Ready.
    auto adapters = run([](std::shared_ptr<AiKeyboardDeviceManager> m) -> async::Task<std::vector<tidewire::Adapter>> {
        auto state = co_await m->platform.lock();
        co_return std::get<platform_owner::Ready>(*state).adapters;
    }(manager));
    // Clearing the peripheral's state must not unregister a connect that is still running.
    run(manager->clear_peripheral_state(adapters.at(0).peripherals().at(0)));
    EXPECT_TRUE(registered()) << "a running connect stays registered";

    // Once it completes, the next transaction takes its result over.
    ble.release(KBD, BleOperation::connect);
    settle();
    auto r = acquire(4s);
    ASSERT_TRUE(r) << text(r.error());
    EXPECT_EQ(calls("bluetooth.connect"), 1u);
}

TEST_F(DeviceManagerTest, AConnectAlreadyPendingIsATimeout) {
    // The library's adapter, shared with a caller that connects on its own.
    auto adapters = std::make_shared<std::vector<tidewire::Adapter>>();
    manager = make({.initialize = [adapters] {
        return [](std::shared_ptr<std::vector<tidewire::Adapter>> out) -> async::Task<Result<PlatformState, AppError>> {
            const tidewire::Manager library;
            auto found = co_await library.adapters();
            if (!found) co_return std::unexpected(AppError::config(found.error().display()));
            *out = *found;
            co_return PlatformState{std::move(*found)};
        }(adapters);
    }});
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    ble.set_behaviour(KBD, BleOperation::connect, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    // The platform comes up and the keyboard is published; its search sleeps.
    auto first = start(4s);
    ASSERT_TRUE(eventually([&] { return calls("bluetooth.connect") == 1; }));
    advance(5s);
    ASSERT_FALSE(finish(first));
    // The keyboard reconnects; another caller's connect to the new instance is pending.
    ble.release(KBD, BleOperation::connect);
    ble.drop(KBD);
    ble.set_system_connected(KBD, true);
    settle();
    // The test publishes the new instance itself, through the shared adapter.
    auto published = run(adapters->at(0).retrieve_connected_peripherals_with_publication({nn(1)}));
    ASSERT_TRUE(published);
    auto current = adapters->at(0).peripherals();
    ASSERT_EQ(current.size(), 1u);
    // Another caller's connect to the new instance is issued and stays pending, so the manager's
    // own connect meets "already pending".
    auto other = rt->spawn(current[0].connect_with_services({nn(1)}));
    ASSERT_TRUE(eventually([&] { return calls("bluetooth.connect") == 2; }));

    // That library error is classified as StillPending and reported as a Timeout; the disposition
    // is logged exactly once.
    auto r = acquire(4s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiKeyboardAcquireErrorKind::Timeout);
    EXPECT_EQ(text(r.error()), "建立当前 App 的 RE Dedizoda GATT 连接失败: Runtime Error: Connection request already pending");
    EXPECT_EQ(lines("disposition=StillPending"), 1u);
    // Aborts the other caller's connect so it does not outlive the test.
    other.abort();
}

TEST_F(DeviceManagerTest, APublicationOutlivingItsTransactionIsDrainedByTheNext) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    // The hook blocks each simulated retrieval on this future while `held` is true, so the first
    // publication outlives its transaction.
    std::promise<void> go;
    auto released = go.get_future().share();
    std::atomic<bool> held{true};
    world.faults().before("bluetooth.retrieve_connected", "", [released, &held] {
        if (held.load()) released.wait();
    });
    auto h = start(4s);
    ASSERT_TRUE(eventually([&] { return calls("bluetooth.retrieve_connected") == 1; }));
    // Moving past the 4 s readiness ends the transaction with a Timeout, while the retrieval is
    // still blocked.
    advance(5s);
    auto r = finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiKeyboardAcquireErrorKind::Timeout);
    EXPECT_EQ(text(r.error()),
              "RE Dedizoda 系统连接正在向 App 管理通道发布；当前就绪期限内尚未完成，后续显式操作会继续等待同一任务");
    EXPECT_EQ(lines("retaining it for the next explicit transaction"), 1u);

    // `held` is cleared before the future is set, so later retrievals skip the wait entirely.
    held = false;
    go.set_value();
    settle();
    // The next transaction first drains the inherited publication and then starts a fresh
    // retrieval; both steps are logged once.
    auto next = acquire(4s);
    ASSERT_TRUE(next) << text(next.error());
    EXPECT_EQ(lines("Drained inherited RE Dedizoda connected-peripheral publication adapter=1"), 1u);
    EXPECT_EQ(lines("Starting a fresh RE Dedizoda connected-peripheral retrieval after draining an inherited publication"), 1u);
}

TEST_F(DeviceManagerTest, EachAdapterPublishesInTurn) {
    // Two adapters of their own workers over one world, numbered 1 and 2.
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    manager = make({.initialize = [] {
        return []() -> async::Task<Result<PlatformState, AppError>> {
            PlatformState state;
            // Each pass creates a separate library manager and keeps its first adapter. This gives
            // two adapters over one world, numbered 1 and 2 in the logs.
            for (int i = 0; i < 2; ++i) {
                const tidewire::Manager library;
                auto adapters = co_await library.adapters();
                if (!adapters) co_return std::unexpected(AppError::config(adapters.error().display()));
                state.adapters.push_back(adapters->at(0));
            }
            co_return state;
        }();
    }});
    auto r = acquire();
    ASSERT_TRUE(r) << text(r.error());
    // Both adapters publish, and the second adapter is also searched.
    EXPECT_EQ(lines("Starting one owned RE Dedizoda connected-peripheral publication adapter=1"), 1u);
    EXPECT_EQ(lines("Starting one owned RE Dedizoda connected-peripheral publication adapter=2"), 1u);
    EXPECT_EQ(lines("Scanning BLE adapter #2 for RE Dedizoda 状态读取"), 1u);
}

TEST_F(DeviceManagerTest, APublicationOfAnotherGenerationIsUnavailable) {
    // An adapter whose worker answers every retrieval with generation 99.
    auto [tx, rx] = async::bounded<tidewire::corebluetooth::CoreBluetoothMessage>(8);
    // The fake worker answers only StartDiscovery, always with retrieval generation 99. It ignores
    // every other message and ends when the channel closes.
    auto answering = rt->spawn([](tidewire::corebluetooth::RequestReceiver requests) -> async::Task<void> {
        while (true) {
            auto m = co_await requests.recv();
            if (!m) co_return;
            if (auto* start = std::get_if<tidewire::corebluetooth::message::StartDiscovery>(&*m)) {
                std::move(start->future).set_reply(tidewire::corebluetooth::reply::ScanPublication{{99, 0}});
            }
        }
    }(std::move(rx)));
    // The adapter is built directly on the fake channel, so every retrieval it asks for is
    // answered by the task above.
    tidewire::Adapter adapter(std::make_shared<tidewire::common::AdapterManager>(),
                              std::make_shared<tidewire::corebluetooth::PublicationTracker>(), std::move(tx));
    manager = make({.initialize = [adapter] {
        return [](tidewire::Adapter a) -> async::Task<Result<PlatformState, AppError>> {
            co_return PlatformState{{std::move(a)}};
        }(adapter);
    }});
    // The reply's generation does not match retrieval 1, so the publication is reported as
    // Unavailable, transient and channel-absent, with the reply in the text.
    auto r = acquire();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AiKeyboardAcquireErrorKind::Unavailable);
    EXPECT_TRUE(r.error().transient);
    EXPECT_TRUE(r.error().channel_absent);
    EXPECT_EQ(text(r.error()),
              "检索并发布 RE Dedizoda 蓝牙设备失败: Unexpected CoreBluetooth scan publication reply for retrieval 1: "
              "ScanPublication(ScanPublication { retrieval_generation: 99, public_generation: 0 })");
    // The fake worker loops forever, so it is aborted here.
    answering.abort();
}

TEST_F(DeviceManagerTest, ALifecycleChangeIsRecoveredOnceWithinTheDeadline) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto first = acquire();
    ASSERT_TRUE(first);
    const std::uint64_t t1 = first->lifecycle_token();
    auto audio = first->characteristic(nn(6));
    ASSERT_TRUE(audio);
    // A second subscription in the same lifecycle is a no-op: only one set_notify call is made.
    ASSERT_TRUE(run(first->ensure_notification_subscription(*audio, "BLE 音频通知")));
    ASSERT_TRUE(run(first->ensure_notification_subscription(*audio, "BLE 音频通知")));
    EXPECT_EQ(calls("bluetooth.set_notify"), 1u) << "once per lifecycle";
    { auto dropped = std::move(*first); }

    // The keyboard reconnects: a new lifecycle under the same identifier.
    ble.drop(KBD);
    settle();
    ble.set_system_connected(KBD, true);
    // The cached session's token no longer matches, so it is discarded and one fresh retrieval is
    // forced within the same transaction.
    auto second = acquire();
    ASSERT_TRUE(second) << text(second.error());
    EXPECT_GT(second->lifecycle_token(), t1);
    EXPECT_EQ(lines("Discarding stale RE Dedizoda BLE session before 状态读取 after its peripheral lifecycle changed: acquired_token="), 1u);
    EXPECT_EQ(lines("forcing one fresh connected-peripheral retrieval in the same transaction"), 1u);
    auto audio2 = second->characteristic(nn(6));
    ASSERT_TRUE(run(second->ensure_notification_subscription(*audio2, "BLE 音频通知")));
    // The new lifecycle needs its own set_notify call, and the subscription set ends with one
    // member, not two.
    EXPECT_EQ(calls("bluetooth.set_notify"), 2u) << "subscribed again for the new lifecycle";
    {
        auto subs = run([](std::shared_ptr<AiKeyboardDeviceManager> m) -> async::Task<std::size_t> {
            auto s = co_await m->subscriptions.lock();
            co_return s->size();
        }(manager));
        EXPECT_EQ(subs, 1u) << "the old member is gone";
    }

    // A held session's peripheral goes stale: the session says so.
    ble.drop(KBD);
    settle();
    EXPECT_FALSE(second->is_current());
    EXPECT_EQ(second->require_current_generation().error().technical_text(),
              "BLE_GATT_LIFECYCLE_STALE: 键盘连接已切换，停止本次内容事务");
    auto stale = run(second->ensure_notification_subscription(*audio2, "BLE 音频通知"));
    EXPECT_TRUE(is_stale_lifecycle_error(stale.error()));

    // A second recovery in one transaction fails without Bluetooth traffic and frees the lock.
    const std::size_t before = ble.events().size();
    // recoveries_used = 1 means this transaction has already used its single recovery. Reacquiring
    // is refused with StaleLifecycle, and the consumed session frees the lock.
    auto again = run(std::move(*second).reacquire_after_stale_lifecycle(
        {.deadline = clock.now() + 15s, .preferred_name = "", .purpose = std::string(PURPOSE), .required_characteristic = nn(3), .recoveries_used = 1}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, AiKeyboardAcquireErrorKind::StaleLifecycle);
    EXPECT_EQ(text(again.error()),
              "BLE_GATT_LIFECYCLE_STALE: 蓝牙外设刚刚重新连接，App 已自动重新获取当前 GATT 会话一次，但连接仍在恢复中。"
              "底层错误: config: BLE_GATT_LIFECYCLE_STALE: the read-only BLE transaction already used its one lifecycle "
              "recovery");
    EXPECT_EQ(ble.events().size(), before);
    EXPECT_FALSE(manager->operation_lock->is_locked());
}

TEST_F(DeviceManagerTest, InvalidationAfterAnOperationError) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    // Count of attachments and presence of a cached session, each read under its own lock.
    auto attached = [&] {
        return run([](std::shared_ptr<AiKeyboardDeviceManager> m) -> async::Task<std::size_t> {
            auto a = co_await m->attachments.lock();
            co_return a->size();
        }(manager));
    };
    auto cached = [&] {
        return run([](std::shared_ptr<AiKeyboardDeviceManager> m) -> async::Task<bool> {
            auto c = co_await m->cached_session.lock();
            co_return c->has_value();
        }(manager));
    };
    // A stale-lifecycle connect failure removes the attachment; a generic operation failure keeps
    // it. Both cases clear the cached session and free the lock.
    struct Case {
        AppError error;
        std::size_t attachments_after;
    };
    for (const auto& c : {Case{AppError::config("Runtime Error: Peripheral lifecycle or GATT target is no longer available"), 0},
                          Case{AppError::config("写入配置失败: Runtime Error: The operation failed."), 1}}) {
        // Each round acquires again. After the first case dropped the attachment, this acquisition
        // attaches once more, so the count is 1 at the start of both rounds.
        auto session = acquire();
        ASSERT_TRUE(session) << text(session.error());
        EXPECT_EQ(attached(), 1u);
        EXPECT_TRUE(cached());
        run(std::move(*session).invalidate_after_operation_error(c.error));
        EXPECT_FALSE(cached());
        EXPECT_EQ(attached(), c.attachments_after) << c.error.display_text();
        EXPECT_FALSE(manager->operation_lock->is_locked());
    }
}

TEST_F(DeviceManagerTest, PrepareWriteCharacteristicsPreparesAgainOnceForAMissingOne) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto session = acquire();
    ASSERT_TRUE(session);
    // Both characteristics are present, so preparation returns a value (false here) without a
    // second connect.
    auto present = run(session->prepare_write_characteristics({nn(2), nn(7)}, clock.now() + 15s));
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    EXPECT_EQ(calls("bluetooth.connect"), 1u);

    // nn(9) is absent: preparation connects once more to look again (2 connects), then reports the
    // characteristic as missing.
    auto absent = run(session->prepare_write_characteristics({nn(2), nn(9)}, clock.now() + 15s));
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().technical_text().starts_with(
        "BLE_GATT_CHANNEL_MISSING: RE Dedizoda 没有控制特征 7d2f4d10-6f6b-4a2d-8b01-6d4653320009；已发现特征: "))
        << absent.error().technical_text();
    EXPECT_EQ(calls("bluetooth.connect"), 2u) << "prepared again once";
}

TEST_F(DeviceManagerTest, InitialisationOutlivingATransactionIsAwaitedByTheNext) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    // Initialisation sleeps 6 s of simulated time before it asks for adapters.
    manager = make({.initialize = [this] {
        return [](time::Clock* c) -> async::Task<Result<PlatformState, AppError>> {
            co_await async::sleep_for(*c, 6s);
            const tidewire::Manager library;
            auto adapters = co_await library.adapters();
            if (!adapters) co_return std::unexpected(AppError::config(adapters.error().display()));
            co_return PlatformState{std::move(*adapters)};
        }(&clock);
    }});
    // After a 5 s advance the 4 s transaction has timed out, while initialisation still has 1 s of
    // its sleep left.
    auto first = start(4s);
    advance(5s);
    auto timed_out = finish(first);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, AiKeyboardAcquireErrorKind::Timeout);
    EXPECT_EQ(text(timed_out.error()), "RE Dedizoda 状态读取管理通道在当前就绪期限内仍未完成；后续显式操作会接管仍在运行的底层任务");
    // One more second completes the same initialisation, and the second transaction, which waited
    // on it, succeeds. Only one initialisation is logged.
    auto second = start(4s);
    advance(1s);
    auto r = finish(second);
    ASSERT_TRUE(r) << text(r.error());
    EXPECT_EQ(lines("initialization scheduled"), 1u) << "the second transaction awaited the same task";
}

TEST_F(DeviceManagerTest, ASubscribeThatTimesOutLeavesNoMember) {
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto session = acquire();
    ASSERT_TRUE(session);
    // The simulated set_notify is held, so the subscription cannot complete.
    ble.set_behaviour(KBD, BleOperation::set_notify, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    auto audio = *session->characteristic(nn(6));
    auto h = rt->spawn(session->ensure_notification_subscription(audio, "BLE 音频通知"));
    ASSERT_TRUE(eventually([&] { return calls("bluetooth.set_notify") == 1; }));
    // Advancing 5 s makes the subscription time out.
    advance(5s);
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    auto r = std::move(h.try_join()->value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().technical_text(), "订阅BLE 音频通知超时");
    // The held call is released and normal behaviour restored before subscribing again.
    ble.release(KBD, BleOperation::set_notify);
    ble.set_behaviour(KBD, BleOperation::set_notify, BleBehaviour{});
    settle();
    // The retry makes a second set_notify call, so the timed-out attempt left no member behind.
    ASSERT_TRUE(run(session->ensure_notification_subscription(audio, "BLE 音频通知")));
    EXPECT_EQ(calls("bluetooth.set_notify"), 2u) << "subscribed again: the failed one left no member";
}

// The world's Bluetooth, except that every queue the library makes is held
// from its creation until release(): its manager never reports a first state,
// so the adapter stays silent, as when the system never answers.
class SilentAdapters final : public platform::bt::Bluetooth {
public:
    // Wraps the world's Bluetooth, passing authorization and central-manager creation through
    // unchanged.
    explicit SilentAdapters(platform::sim::BluetoothSim& sim) : m_sim(sim) {}
    platform::bt::Authorization authorization() override { return m_sim.authorization(); }
    // While silent, each queue the simulation creates gets a hold, kept until release(). m_mutex
    // guards m_silent and m_holds between create_queue and release.
    std::shared_ptr<platform::bt::DispatchQueue> create_queue(std::string_view label) override {
        auto queue = m_sim.create_queue(label);
        std::lock_guard lock(m_mutex);
        if (queue && m_silent) m_holds.push_back(platform::sim::BluetoothSim::hold(*queue));
        return queue;
    }
    std::shared_ptr<platform::bt::CentralManager> create_central_manager(
        std::weak_ptr<platform::bt::CentralManagerDelegate> delegate,
        std::shared_ptr<platform::bt::DispatchQueue> queue) override {
        return m_sim.create_central_manager(std::move(delegate), std::move(queue));
    }
    // Ends silence and drops every hold, so the held queues can run and queues created later are
    // not held.
    void release() {
        std::lock_guard lock(m_mutex);
        m_silent = false;
        m_holds.clear();
    }

private:
    platform::sim::BluetoothSim& m_sim;
    std::mutex m_mutex;
    bool m_silent = true;
    std::vector<platform::sim::QueueHold> m_holds;
};

// The world with SilentAdapters for its Bluetooth.
class SilentAdapterWorld final : public platform::Platform {
public:
    // Members are initialised in declaration order: m_world first, then bluetooth_sim from the
    // same world.
    explicit SilentAdapterWorld(platform::sim::World& world) : m_world(world), bluetooth_sim(world.bluetooth_sim()) {}
    platform::Keychain& keychain() override { return m_world.keychain(); }
    platform::Accessibility& accessibility() override { return m_world.accessibility(); }
    platform::HidAccess& hid_access() override { return m_world.hid_access(); }
    platform::Hid& hid() override { return m_world.hid(); }
    platform::Notifications& notifications() override { return m_world.notifications(); }
    platform::SystemTools& system_tools() override { return m_world.system_tools(); }
    platform::UserFolders& user_folders() override { return m_world.user_folders(); }
    platform::Displays& displays() override { return m_world.displays(); }
    platform::AudioDevices& audio_devices() override { return m_world.audio_devices(); }
    // The only override that differs from the world: Bluetooth goes through SilentAdapters.
    platform::bt::Bluetooth& bluetooth() override { return bluetooth_sim; }
    platform::Workspace& workspace() override { return m_world.workspace(); }
    platform::KeyEvents& key_events() override { return m_world.key_events(); }
    platform::EventTaps& event_taps() override { return m_world.event_taps(); }
    platform::Pasteboard& pasteboard() override { return m_world.pasteboard(); }
    platform::Cursor& cursor() override { return m_world.cursor(); }
    platform::ObjectRuntime& object_runtime() override { return m_world.object_runtime(); }
    platform::Serial& serial() override { return m_world.serial(); }

private:
    platform::sim::World& m_world;

public:
    SilentAdapters bluetooth_sim;
};

// The library's worker threads of this process, by thread id.
std::set<std::string> library_workers() {
    std::set<std::string> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        // Skips the "." and ".." entries of the directory.
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        if (name == "tidewire-worker") out.insert(e->d_name);
    }
    ::closedir(dir);
    return out;
}

// An adapter that never reports fails each initialisation at the adapter
// step's time-out, and the next initialisation waits for the same library
// worker again instead of starting one more; once the adapter reports, the
// waiting initialisation gets it.
TEST_F(DeviceManagerTest, ASilentAdapterKeepsOneLibraryWorkerAcrossTimeOuts) {
    SilentAdapterWorld silent(world);
    // The silent platform is installed over the fixture's world for this test's scope only.
    platform::ScopedInstall silenced(silent);
    const std::set<std::string> before = library_workers();
    // Counts library worker threads that did not exist before the test started.
    auto started = [&] {
        std::size_t n = 0;
        for (const auto& tid : library_workers()) n += !before.contains(tid);
        return n;
    };

    // The fixture's settle() waits for the held queues: this part drives the
    // runtime alone, in real time until each condition holds (20 s at most).
    auto drive_until = [&](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            if (rt->run_until_idle() == 0) std::this_thread::sleep_for(1ms);
        }
        return done();
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Counts the clock's pending timers before spawning, so the wait below can see the two new
        // ones arrive.
        const std::size_t idle = clock.pending();
        auto h = rt->spawn(manager->acquire(15s, "", std::string(PURPOSE), nn(3)));
        // The transaction's timer and the adapter step's.
        ASSERT_TRUE(drive_until([&] { return clock.pending() >= idle + 2; })) << "attempt " << attempt;
        // Advancing by BLE_STEP_TIMEOUT fires the adapter step's timer, well before the 15 s
        // readiness. Only the runtime is run here; settle() would wait on the held queues.
        clock.advance(BLE_STEP_TIMEOUT, [&] { rt->run_until_idle(); });
        ASSERT_TRUE(drive_until([&] { return h.is_finished(); })) << "attempt " << attempt;
        auto joined = h.try_join();
        ASSERT_TRUE(joined && *joined);
        auto r = std::move(**joined);
        ASSERT_FALSE(r) << "attempt " << attempt;
        EXPECT_EQ(r.error().kind, AiKeyboardAcquireErrorKind::Other);
        EXPECT_EQ(text(r.error()), "读取蓝牙适配器 超时（5 秒）") << "attempt " << attempt;
        // Across all three attempts only one central manager and one worker thread exist, so each
        // later initialisation waited for the same worker.
        EXPECT_EQ(calls("bluetooth.create_manager"), 1u) << "attempt " << attempt;
        EXPECT_EQ(started(), 1u) << "attempt " << attempt;
    }
    EXPECT_EQ(lines("initialization scheduled"), 3u);

    // Once the queues run, the adapter reports its state. The next acquisition succeeds, still
    // with one manager and one worker.
    silent.bluetooth_sim.release();
    ble.add_peripheral(kb::keyboard_gatt_peripheral());
    auto r = acquire();
    ASSERT_TRUE(r) << text(r.error());
    EXPECT_EQ(calls("bluetooth.create_manager"), 1u);
    EXPECT_EQ(started(), 1u);
}

// The step texts: the device manager names the step only; keyboard
// management adds the authorisation hint to the adapter step's time-out.
TEST(BleStepText, TimeOutTexts) {
    struct Case {
        std::string_view label;
        StepTimeoutText text;
        std::string_view expected;
    };
    // The authorisation hint is appended only for the adapter step; another label asked for the
    // hint still gets the plain text.
    const Case cases[] = {
        {ADAPTER_STEP_LABEL, StepTimeoutText::plain, "读取蓝牙适配器 超时（5 秒）"},
        {ADAPTER_STEP_LABEL, StepTimeoutText::with_authorisation_hint,
         "读取蓝牙适配器 超时（5 秒）；macOS 未完成蓝牙授权。请使用正式签名版，或从终端启动本地调试版后重试。"},
        {"读取已知蓝牙设备", StepTimeoutText::plain, "读取已知蓝牙设备 超时（5 秒）"},
        {"读取 RE Dedizoda 配置状态", StepTimeoutText::with_authorisation_hint, "读取 RE Dedizoda 配置状态 超时（5 秒）"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ble_step_timeout_text(c.label, c.text), c.expected) << c.label;
    }
}

TEST(ConnectFailureTest, Classification) {
    using D = ConnectFailureDisposition;
    struct Case {
        tidewire::Error error;
        D expected;
    };
    // The expected disposition for each library error. Only runtime errors are matched on their
    // text; other kinds decide by kind.
    const std::vector<Case> cases = {
        {tidewire::Error::not_connected(), D::RetryWithinAcquisition},
        {tidewire::Error::other("Channel closed"), D::RetryWithinAcquisition},
        {tidewire::Error::permission_denied(), D::Terminal},
        {tidewire::Error::not_supported("x"), D::Terminal},
        {tidewire::Error::runtime_error("Peripheral lifecycle or GATT target is no longer available"), D::StaleLifecycle},
        {tidewire::Error::runtime_error("Connection request already pending"), D::StillPending},
        {tidewire::Error::runtime_error("Connection failed"), D::RetryWithinAcquisition},
        // The error's own text is searched, not its display.
        {tidewire::Error::other("Peripheral lifecycle or GATT target is no longer available"), D::RetryWithinAcquisition},
    };
    for (const auto& c : cases) {
        // Classification returns both the disposition and the error wrapped for the caller.
        auto [disposition, error] = classify_connect_failure(c.error);
        EXPECT_EQ(disposition, c.expected) << c.error.display();
        // Whatever the disposition, the wrapped error always carries the same prefix followed by
        // the library error's display.
        EXPECT_EQ(error.display_text(), "config: 建立当前 App 的 RE Dedizoda GATT 连接失败: " + c.error.display());
    }
    // The stale-lifecycle marker is found anywhere in the text, even after a prefix, while a
    // different marker is not matched.
    EXPECT_TRUE(is_stale_lifecycle_error(AppError::internal("x: BLE_GATT_LIFECYCLE_STALE")));
    EXPECT_FALSE(is_stale_lifecycle_error(AppError::config("BLE_GATT_CHANNEL_MISSING: y")));
}

}  // namespace
}  // namespace vk::ai_keyboard_device
