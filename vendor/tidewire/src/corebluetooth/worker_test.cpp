/*
 * Runs the CoreBluetooth worker against a simulated Bluetooth world and checks its behaviour
 * through the adapter event channel, each peripheral's event channel, one-shot futures, captured
 * log lines and the world's recorded calls. The WorkerTest fixture installs the world and starts
 * the worker, and its helpers build on each other: discovered publishes a filter and takes the
 * DeviceDiscovered event, connected then connects that peripheral, and target builds
 * characteristic addresses from the lifecycle's current token. Many tests hold a simulated
 * operation, or block inside the delegate queue, and send an IsConnected request whose answer
 * shows the worker has taken every earlier request. Only then do they release the operation or
 * fire delegate callbacks by hand, so the order of callbacks and requests is fixed.
 */
#include "tidewire/src/corebluetooth/worker.hpp"

#include "tidewire/src/corebluetooth/central_delegate.hpp"

#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace tidewire::corebluetooth {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace worker_cases {

using namespace std::chrono_literals;
using vk::platform::sim::BleBehaviour;
using vk::platform::sim::BleOperation;
using vk::platform::sim::BlePeripheralSpec;

// Fixed identifiers for the simulated keyboard, three services and two characteristics; U parses
// them without checking the result, so each must be well-formed text.
constexpr std::string_view KBD = "5a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view SVC_A = "7d2f4d10-6f6b-4a2d-8b01-6d4653320001";
constexpr std::string_view SVC_B = "0000180a-0000-1000-8000-00805f9b34fb";
constexpr std::string_view SVC_C = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr std::string_view CHR = "7d2f4d10-6f6b-4a2d-8b01-6d4653320002";
constexpr std::string_view CHR2 = "7d2f4d10-6f6b-4a2d-8b01-6d4653320003";

// Dereferences the parse result unchecked, so it is used only on the well-formed constants and
// test-built UUID text in this file.
Uuid U(std::string_view text) { return *Uuid::parse(text); }

// Bounds every wait of a test; the worker itself has no time-outs.
constexpr auto GUARD = 10s;

// Each listed service gets the same two characteristics: CHR with a value and one descriptor, and
// CHR2 with neither. CHR therefore exists under every service, and only the service part of a
// target tells them apart.
BlePeripheralSpec keyboard(std::vector<std::string_view> services = {SVC_A, SVC_B}) {
    BlePeripheralSpec spec{.uuid = std::string(KBD), .name = "Kbd", .connected = true};
    for (auto s : services) {
        spec.services.push_back({.uuid = std::string(s),
                                 .characteristics = {{.uuid = std::string(CHR),
                                                      .properties = 0x11a,
                                                      .value = vk::platform::bt::Bytes{'h', 'i'},
                                                      .descriptors = {{.uuid = "2902"}}},
                                                     {.uuid = std::string(CHR2), .properties = 0x02}}});
    }
    return spec;
}

// On the wrong alternative it records a failure and returns a default-constructed T, so the test
// goes on to its later checks instead of throwing from std::get.
template <class T>
T expect_kind(CoreBluetoothEvent event) {
    EXPECT_TRUE(std::holds_alternative<T>(event)) << "event kind " << event.index();
    if (!std::holds_alternative<T>(event)) return T{};
    return std::get<T>(std::move(event));
}

// A test's view of one discovered peripheral, taken from its DeviceDiscovered event; token reads
// the lifecycle on each call, so it reflects a later invalidation rather than the value at
// discovery.
struct Peripheral {
    Uuid uuid;
    std::shared_ptr<PeripheralEventReceiver> events;
    std::shared_ptr<PeripheralLifecycle> lifecycle;
    std::uint64_t token() const { return lifecycle->token(); }
};

class WorkerTest : public ::testing::Test {
protected:
    // Set before the worker starts, so the first adapter event is the state that start checks for.
    void SetUp() override { ble.set_state(vk::platform::bt::ManagerState::powered_on); }

    // The first adapter event must be the initial state change; start consumes it, so every test
    // begins with that event already taken.
    void start(WorkerOptions options = {}) {
        auto [tx, rx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
        auto sender = run_corebluetooth_thread(std::move(tx), options);
        ASSERT_TRUE(sender);
        requests.emplace(std::move(*sender));
        events.emplace(std::move(rx));
        EXPECT_EQ(expect_kind<adapter_event::AdapterStateChanged>(next_event()).state, 5);
    }

    CoreBluetoothEvent next_event() {
        // Bounded by GUARD, so a missing event fails the test with an exception instead of hanging
        // it.
        auto e = events->blocking_recv_until(vk::time::system_clock(), vk::time::system_clock().now() + GUARD);
        if (!e) throw std::runtime_error("no adapter event");
        return std::move(*e);
    }
    // A non-blocking check of the moment; callers first wait for a reply the worker sends after
    // the events in question, so an empty channel means nothing more was produced.
    bool no_event_pending() { return !events->try_recv().has_value(); }

    static PeripheralEventInternal next_peripheral_event(Peripheral& p) {
        auto e = p.events->blocking_recv_until(vk::time::system_clock(), vk::time::system_clock().now() + GUARD);
        if (!e) throw std::runtime_error("no peripheral event");
        return std::move(*e);
    }

    // ASSERT_TRUE returns only from this helper on a failed send; the test's next wait then throws
    // once GUARD has passed.
    void send(CoreBluetoothMessage message) { ASSERT_TRUE(requests->blocking_send(std::move(message))); }

    // Polls every millisecond up to GUARD because the worker has no time-outs of its own; try_take
    // hands the reply over once.
    static CoreBluetoothReply wait(const TidewireFuture& f) {
        const auto deadline = std::chrono::steady_clock::now() + GUARD;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto r = f.try_take()) return std::move(*r);
            std::this_thread::sleep_for(1ms);
        }
        throw std::runtime_error("no reply");
    }
    // Returns the error text, or a marked debug string for any other reply, so a comparison
    // against an expected error fails with a readable value.
    static std::string err(const CoreBluetoothReply& r) {
        return std::holds_alternative<reply::Err>(r) ? std::get<reply::Err>(r).text : "not an error: " + debug(r);
    }

    // StartDiscovery with scan off: answers what the worker published.
    CoreBluetoothReply publish(std::vector<Uuid> filter, bool scan = false, std::uint64_t generation = 1) {
        // The generation is sent with the request and comes back in PublicationComplete; with
        // generation 7 and an empty filter the reply is ScanPublication{{7, 0}}.
        TidewireFuture f;
        send(message::StartDiscovery{std::move(filter), f.reply_handle(), generation, scan});
        return wait_publication(f);
    }
    CoreBluetoothReply wait_publication(const TidewireFuture& f) {
        // Every event before PublicationComplete is appended to seen in arrival order; seen is not
        // cleared here, so events from several publications add up.
        while (true) {
            auto e = next_event();
            if (auto* done = std::get_if<adapter_event::PublicationComplete>(&e)) {
                // The test plays the adapter: it completes the publication's reply with the
                // retrieval generation and a zero second field, and f then resolves with that
                // value.
                std::move(done->reply).set_reply(reply::ScanPublication{{done->retrieval_generation, 0}});
                return wait(f);
            }
            seen.push_back(std::move(e));
        }
    }

    // The keyboard, connected to the system, retrieved by the worker.
    Peripheral discovered(BlePeripheralSpec spec = keyboard()) {
        // The first service's UUID is the retrieval filter, so the spec must list at least one
        // service; at throws otherwise.
        const Uuid first = U(spec.services.at(0).uuid);
        ble.add_peripheral(std::move(spec));
        publish({first});
        // Takes the first DeviceDiscovered and clears seen, which also drops any RetrievedServices
        // that followed it.
        for (auto& e : seen) {
            if (auto* d = std::get_if<adapter_event::DeviceDiscovered>(&e)) {
                Peripheral p{d->uuid, d->event_receiver, d->lifecycle};
                seen.clear();
                return p;
            }
        }
        throw std::runtime_error("not discovered");
    }

    // Built member by member: GCC 12 warns wrongly about the plan's optional in one braced form.
    void send_connect(const Peripheral& p, std::uint64_t token, const ConnectionDiscoveryPlan& plan,
                      const TidewireFuture& f) {
        message::ConnectPeripheral m{.peripheral = p.uuid, .lifecycle_token = token, .plan = {}, .future = f.reply_handle()};
        m.plan = plan;
        send(std::move(m));
    }
    CoreBluetoothReply connect(const Peripheral& p, const ConnectionDiscoveryPlan& plan,
                               std::optional<std::uint64_t> token = {}) {
        TidewireFuture f;
        // Without an explicit token the lifecycle's current one is used; tests pass another token
        // to reach the stale-token path.
        send_connect(p, token.value_or(p.token()), plan, f);
        return wait(f);
    }
    // The default plan asks only for SVC_A, so the connection discovers SVC_A and not SVC_B, which
    // the keyboard also offers.
    Peripheral connected(ConnectionDiscoveryPlan plan = {.services = std::vector<Uuid>{U(SVC_A)}}) {
        Peripheral p = discovered();
        auto r = connect(p, std::move(plan));
        EXPECT_TRUE(std::holds_alternative<reply::Connected>(r)) << debug(r);
        return p;
    }
    // Uses the lifecycle's current token, so a target built before a retirement goes stale
    // afterwards.
    message::CharacteristicTarget target(const Peripheral& p, std::string_view chr = CHR) {
        return {p.uuid, p.token(), U(SVC_A), U(chr)};
    }

    // Trace-level capture: several tests check the worker's log texts for paths that leave no
    // event or reply.
    vk::log::ScopedCapture capture{vk::log::Level::trace};
    // Declaration order matters: world and its installation are constructed before ble, which
    // refers into the world.
    vk::platform::sim::World world{vk::platform::sim::World::Options{.home = "/tmp/vk-tidewire-worker-home"}};
    vk::platform::ScopedInstall installed{world};
    vk::platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    // Optional, so a test can drop the request sender and check that the worker still serves
    // delegate events.
    std::optional<RequestSender> requests;
    std::optional<EventReceiver> events;
    std::vector<CoreBluetoothEvent> seen;
};

// Both refused states must leave no thread and no manager: the error is PermissionDenied, the
// moved-in sender is dropped so the receiver reads closed, and no create_manager call is recorded.
// not_determined then starts normally with exactly one manager.
TEST_F(WorkerTest, AuthorizationRestrictedOrDeniedStartsNothing) {
    for (auto a : {vk::platform::bt::Authorization::restricted, vk::platform::bt::Authorization::denied}) {
        ble.set_authorization(a);
        auto [tx, rx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
        auto r = run_corebluetooth_thread(std::move(tx));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Permission denied");
        EXPECT_TRUE(rx.is_closed()) << "the event sender is dropped";
    }
    // The refused status appears in the log by its raw text; only that text is checked.
    EXPECT_TRUE(capture.sink().contains("Authorization status CBManagerAuthorization(2)"));
    EXPECT_TRUE(world.faults().calls("bluetooth.create_manager").empty());
    ble.set_authorization(vk::platform::bt::Authorization::not_determined);
    start();
    EXPECT_EQ(world.faults().calls("bluetooth.create_manager").size(), 1u);
}

// The worker thread outlives its caller (and, in a test, the simulated world):
// the system's Bluetooth is reached only within the starting call.
TEST_F(WorkerTest, TheManagerIsMadeWithinTheStartingCall) {
    // Fails one manager creation; the failure must come back from run_corebluetooth_thread itself,
    // with the event sender dropped.
    world.faults().fail("bluetooth.create_manager", "", "no manager", 1);
    {
        auto [tx, rx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
        auto r = run_corebluetooth_thread(std::move(tx));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "CoreBluetooth central manager creation failed");
        EXPECT_TRUE(rx.is_closed()) << "the event sender is dropped";
    }
    // Clears the recorded calls, so the counts below cover only the successful start.
    world.faults().clear_calls();
    auto [tx, rx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
    auto r = run_corebluetooth_thread(std::move(tx));
    ASSERT_TRUE(r);
    // One queue and one manager are already recorded when the call returns, so both are made
    // within the starting call and not later on the worker thread.
    EXPECT_EQ(world.faults().count("bluetooth.create_queue", "CBqueue"), 1u);
    EXPECT_EQ(world.faults().count("bluetooth.create_manager"), 1u) << "made before the call returned";
    requests.emplace(std::move(*r));
    events.emplace(std::move(rx));
    EXPECT_EQ(expect_kind<adapter_event::AdapterStateChanged>(next_event()).state, 5);
}

// An empty filter with scan off retrieves and scans nothing; scan=true starts one scan; a
// two-service filter then retrieves the keyboard. The RetrievedServices that follows
// DeviceDiscovered lists the filter {SVC_A, SVC_C}, not the keyboard's own {SVC_A, SVC_B}, with
// rssi 0.
TEST_F(WorkerTest, PublicationWithAndWithoutFilterAndScan) {
    start();
    EXPECT_EQ(publish({}, false, 7), CoreBluetoothReply(reply::ScanPublication{{7, 0}}));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(world.faults().calls("bluetooth.retrieve_connected").empty());
    EXPECT_TRUE(world.faults().calls("bluetooth.scan").empty());

    publish({}, true);
    EXPECT_TRUE(ble.scanning());
    EXPECT_EQ(world.faults().calls("bluetooth.scan").size(), 1u);

    ble.add_peripheral(keyboard());
    publish({U(SVC_A), U(SVC_C)});
    ASSERT_EQ(seen.size(), 2u);
    auto d = expect_kind<adapter_event::DeviceDiscovered>(std::move(seen[0]));
    EXPECT_EQ(d.uuid, U(KBD));
    EXPECT_EQ(d.name, "Kbd");
    EXPECT_GT(d.lifecycle->token(), 0u);
    auto rs = expect_kind<adapter_event::RetrievedServices>(std::move(seen[1]));
    EXPECT_EQ(rs.lifecycle, d.lifecycle);
    EXPECT_EQ(rs.services, (std::vector<Uuid>{U(SVC_A), U(SVC_C)}));
    EXPECT_EQ(rs.rssi, 0);
    EXPECT_TRUE(capture.sink().contains("CoreBluetooth retrieved 1 already-connected peripheral(s) for 2 service filter(s)"));
}

// Two objects share KBD, the older one first and then the current one, which the retrieval
// returns, and a third object has its own UUID. The hook fires a discovery of the older object
// just before the retrieval call, so the KBD instance changes between the fences.
TEST_F(WorkerTest, RetrievedObjectReplacedBetweenTheFencesIsSkipped) {
    start();
    auto older = ble.add_peripheral(keyboard());
    ble.add_peripheral(keyboard());  // the current object, which the retrieval returns
    BlePeripheralSpec other = keyboard();
    other.uuid = "5a1b2c3d-0000-4000-8000-00000000000b";
    ble.add_peripheral(other);
    // While the worker retrieves, another object shows up under the first UUID.
    world.faults().before("bluetooth.retrieve_connected", "", [&] {
        ble.fire([older](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
            d.did_discover(m, older, {}, -40);
        });
    });
    publish({U(SVC_A)});
    // Indices follow CoreBluetoothEvent: 1 DeviceDiscovered, 3 DeviceDisconnected, 4
    // RetrievedServices. The KBD hint is skipped as stale, and only the other UUID's
    // RetrievedServices remains.
    std::vector<std::size_t> kinds;
    for (const auto& e : seen) kinds.push_back(e.index());
    // Discovered (both), then the replacement: disconnected + discovered, then one publication.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 1, 3, 1, 4}));
    EXPECT_EQ(std::get<adapter_event::RetrievedServices>(seen[4]).uuid, U("5a1b2c3d-0000-4000-8000-00000000000b"));
    EXPECT_TRUE(capture.sink().contains("Ignoring retrieved service hint for a stale CoreBluetooth peripheral " + std::string(KBD)));
    EXPECT_TRUE(capture.sink().contains("Retrieved CoreBluetooth peripheral changed before service publication; continuing scan"));
}

TEST_F(WorkerTest, AFenceAtTheCounterLimitFailsWithoutQueueingAnything) {
    // The counter starts at the uint64 maximum, so the first fence cannot take a next generation;
    // IsConnected needs a fence and fails with the overflow text.
    start({.fence_generation = std::numeric_limits<std::uint64_t>::max()});
    TidewireFuture f;
    send(message::IsConnected{U(KBD), 1, f.reply_handle()});
    EXPECT_EQ(err(wait(f)), "CoreBluetooth delegate queue fence generation overflow");

}

TEST_F(WorkerTest, AFenceMeetingAnotherGenerationFailsAndDropsWhatItHeld) {
    start();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> inside;
    // The callback blocks inside the delegate queue until released, then sends a state change and
    // a fence with generation 7. Both come ahead of the worker's own fence, which is 1 because the
    // counter starts at 0.
    ble.fire([&, released](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
        inside.set_value();
        released.wait();
        auto& delegate = dynamic_cast<TidewireCentralManagerDelegate&>(d);
        delegate.send_event(event::ManagerStateChanged{4});
        delegate.send_event(event::Fence{7});
        (void)m;
    });
    inside.get_future().wait();
    capture.sink().clear();
    TidewireFuture g;
    send(message::IsConnected{U(KBD), 1, g.reply_handle()});
    while (!capture.sink().contains("Adapter message!")) std::this_thread::sleep_for(1ms);
    // Released only after the worker has logged taking the request, so its fence 1 is already
    // queued behind the blocked callback.
    release.set_value();
    EXPECT_EQ(err(wait(g)), "CoreBluetooth delegate queue fence mismatch: expected 1, got 7");
    // The real fence arrives afterwards, outside any fence.
    while (!capture.sink().contains("Ignoring unexpected CoreBluetooth delegate queue fence 1")) {
        std::this_thread::sleep_for(1ms);
    }
    // The state change held back by the failed fence was not handled; the real fence comes later.
    TidewireFuture h;
    send(message::IsConnected{U(KBD), 1, h.reply_handle()});
    EXPECT_EQ(wait(h), CoreBluetoothReply(reply::State{0})) << "no record: disconnected, not an error";
    EXPECT_TRUE(no_event_pending());
}

TEST_F(WorkerTest, EventsArrivingDuringAFenceAreHandledAfterItInOrder) {
    start();
    Peripheral p = discovered();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> inside;
    auto kbd = ble.peripheral(KBD);
    // Three discoveries of the already-known object are held in the delegate queue until the
    // worker's fence has been queued behind them.
    ble.fire([&, released](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
        inside.set_value();
        released.wait();
        for (int i = 0; i < 3; ++i) d.did_discover(m, kbd, {.local_name = "Kbd-" + std::to_string(i)}, -40);
    });
    inside.get_future().wait();
    capture.sink().clear();
    TidewireFuture f;
    send(message::IsConnected{p.uuid, p.token(), f.reply_handle()});
    while (!capture.sink().contains("Adapter message!")) std::this_thread::sleep_for(1ms);
    release.set_value();
    EXPECT_EQ(wait(f), CoreBluetoothReply(reply::State{0}));
    for (int i = 0; i < 3; ++i) {
        // A local name that differs from the object's name is shown in brackets: object "Kbd"
        // advertising "Kbd-1" gives "Kbd [Kbd-1]".
        EXPECT_EQ(expect_kind<adapter_event::DeviceUpdated>(next_event()).name, "Kbd [Kbd-" + std::to_string(i) + "]");
    }
    EXPECT_TRUE(no_event_pending()) << "the updates came before the answer";
}

TEST_F(WorkerTest, NamesAndGenerations) {
    start();
    Peripheral first = discovered();
    // t1 keeps the value at discovery; first.token() is read again later to show the invalidation
    // moved it.
    const std::uint64_t t1 = first.token();
    auto kbd = ble.peripheral(KBD);
    auto discover = [&](std::shared_ptr<vk::platform::bt::Peripheral> object, std::optional<std::string> name) {
        ble.fire([object, name](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
            d.did_discover(m, object, {.local_name = name}, -40);
        });
    };
    discover(kbd, "Kbd");
    // A local name equal to the object's name yields plain "Kbd", with no brackets.
    EXPECT_EQ(expect_kind<adapter_event::DeviceUpdated>(next_event()).name, "Kbd");

    // A second object under the UUID, without its own name.
    BlePeripheralSpec unnamed = keyboard();
    unnamed.name.reset();
    auto second = ble.add_peripheral(unnamed);
    // A different object under the same UUID retires the old instance: its handle gets
    // Disconnected, and the adapter gets DeviceDisconnected with the old lifecycle and then
    // DeviceDiscovered with a new one. The unnamed object takes the advertised "Kbd-2" as its
    // name.
    discover(second, "Kbd-2");
    EXPECT_TRUE(std::holds_alternative<peripheral_event::Disconnected>(next_peripheral_event(first)));
    auto gone = expect_kind<adapter_event::DeviceDisconnected>(next_event());
    EXPECT_EQ(gone.lifecycle, first.lifecycle);
    auto again = expect_kind<adapter_event::DeviceDiscovered>(next_event());
    EXPECT_EQ(again.name, "Kbd-2");
    // Invalidation raised the old lifecycle's token above t1, and the new lifecycle's token is
    // higher still.
    EXPECT_GT(again.lifecycle->token(), first.token()) << "the invalidation took the value before";
    EXPECT_GT(first.token(), t1);
    EXPECT_TRUE(capture.sink().contains("Replacing a stale same-UUID CoreBluetooth peripheral instance"));
    // The retired instance's channel is closed, so blocking_recv returns empty instead of
    // blocking.
    EXPECT_FALSE(first.events->blocking_recv().has_value()) << "the old channel ends";

    // A disconnect naming the replaced object changes nothing.
    ble.fire([kbd](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
        d.did_disconnect(m, kbd, std::nullopt);
    });
    TidewireFuture f;
    // The reply comes after the disconnect callback has been handled, so an empty adapter channel
    // afterwards shows the callback produced nothing.
    send(message::IsConnected{again.uuid, again.lifecycle->token(), f.reply_handle()});
    wait(f);
    EXPECT_TRUE(no_event_pending());
    EXPECT_TRUE(capture.sink().contains("Ignoring disconnect callback from a stale same-UUID peripheral instance"));
}

TEST_F(WorkerTest, ADisconnectThatFindsTheObjectConnectedAgainReadmitsIt) {
    start();
    Peripheral p = connected();
    // reconnected=true reports a disconnect while the same object is connected again; the worker
    // retires the old lifecycle and re-admits the object with a new, higher token.
    ble.drop(KBD, /*reconnected=*/true);
    EXPECT_EQ(expect_kind<adapter_event::DeviceDisconnected>(next_event()).lifecycle, p.lifecycle);
    auto back = expect_kind<adapter_event::DeviceDiscovered>(next_event());
    EXPECT_EQ(back.name, "Kbd");
    EXPECT_GT(back.lifecycle->token(), p.token());
    EXPECT_TRUE(capture.sink().contains("Re-admitting a same-object peripheral that reconnected before disconnect handling"));
}

TEST_F(WorkerTest, RetirementAnswersEverythingPendingAndRefusesTheOldToken) {
    start();
    Peripheral p = connected();
    const std::uint64_t old = p.token();
    // With reads and cancel held, both reads stay pending and the disconnect cannot finish before
    // the drop.
    ble.set_behaviour(KBD, BleOperation::read, {.mode = BleBehaviour::Mode::hold});
    ble.set_behaviour(KBD, BleOperation::cancel, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture r1, r2, reconnect, disconnect;
    send(message::ReadValue{target(p), r1.reply_handle()});
    send(message::ReadValue{target(p), r2.reply_handle()});
    send(message::DisconnectPeripheral{p.uuid, old, disconnect.reply_handle()});
    ble.set_behaviour(KBD, BleOperation::connect, {.mode = BleBehaviour::Mode::hold});
    send_connect(p, old, {.services = std::vector<Uuid>{U(SVC_A)}}, reconnect);
    // A second disconnect takes the slot; the first is let go.
    TidewireFuture disconnect2;
    send(message::DisconnectPeripheral{p.uuid, old, disconnect2.reply_handle()});
    TidewireFuture fence;
    // Once this answers, every earlier request has been taken; the first disconnect's reply handle
    // was let go, so its future reads "Channel closed".
    send(message::IsConnected{p.uuid, old, fence.reply_handle()});
    EXPECT_EQ(wait(fence), CoreBluetoothReply(reply::State{2}));
    EXPECT_EQ(err(wait(disconnect)), "Channel closed");
    // The actual drop retires the lifecycle: both held reads and the held reconnect fail with the
    // disconnect text, and the disconnect still holding the slot succeeds.
    ble.drop(KBD);
    EXPECT_EQ(err(wait(r1)), "Device disconnected");
    EXPECT_EQ(err(wait(r2)), "Device disconnected");
    EXPECT_EQ(err(wait(reconnect)), "Device disconnected");
    EXPECT_EQ(wait(disconnect2), CoreBluetoothReply(reply::Ok{}));
    // Retirement empties the lifecycle's services and changes its token.
    EXPECT_TRUE(p.lifecycle->services().empty());
    EXPECT_NE(p.token(), old);

    TidewireFuture late, state;
    // The old token is refused before any framework call: the read fails as UNAVAILABLE, the read
    // count stays at the two held reads, and IsConnected answers State{0} rather than an error.
    send(message::ReadValue{{p.uuid, old, U(SVC_A), U(CHR)}, late.reply_handle()});
    EXPECT_EQ(err(wait(late)), UNAVAILABLE);
    send(message::IsConnected{p.uuid, old, state.reply_handle()});
    EXPECT_EQ(wait(state), CoreBluetoothReply(reply::State{0}));
    EXPECT_EQ(world.faults().calls("bluetooth.read").size(), 2u) << "the refused read reached nothing";
}

TEST_F(WorkerTest, ConnectionPlansAndTheirFailures) {
    start();
    // The keyboard offers only SVC_B and SVC_C, so a plan naming SVC_A fails and names SVC_A in
    // the text.
    Peripheral p = discovered(keyboard({SVC_B, SVC_C}));
    const Uuid a = U(SVC_A), b = U(SVC_B), c = U(SVC_C);
    EXPECT_EQ(err(connect(p, {.services = std::vector<Uuid>{a, b}})),
              "CoreBluetooth service discovery failed: requested service " + std::string(SVC_A) + " was not returned");

    auto both = connect(p, {.services = std::vector<Uuid>{b, c}});
    ASSERT_TRUE(std::holds_alternative<reply::Connected>(both)) << debug(both);
    const auto& services = std::get<reply::Connected>(both).services;
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services.begin()->uuid, b);
    const auto& chars = services.begin()->characteristics;
    ASSERT_EQ(chars.size(), 2u);
    // Properties are masked to 0x7f: 0x11a & 0x7f = 0x1a.
    EXPECT_EQ(chars.begin()->properties.bits, 0x1a) << "bits above 0x7f are dropped";
    EXPECT_TRUE(chars.begin()->descriptors.empty()) << "descriptors not asked for";

    auto with_descriptors = connect(p, {.services = std::vector<Uuid>{b}, .discover_descriptors = true});
    ASSERT_TRUE(std::holds_alternative<reply::Connected>(with_descriptors)) << debug(with_descriptors);
    const auto& one = std::get<reply::Connected>(with_descriptors).services;
    ASSERT_EQ(one.size(), 1u) << "C dropped";
    // Asked for, the short "2902" descriptor is reported in full base-UUID form, together with its
    // service and characteristic.
    EXPECT_EQ(one.begin()->characteristics.begin()->descriptors,
              (std::set<api::Descriptor>{{U("00002902-0000-1000-8000-00805f9b34fb"), b, U(CHR)}}));

    // An empty plan discovers every service, here both SVC_B and SVC_C.
    auto all = connect(p, {});
    ASSERT_TRUE(std::holds_alternative<reply::Connected>(all));
    EXPECT_EQ(std::get<reply::Connected>(all).services.size(), 2u);

    // A token 1000 past the current one does not match, so the connect is refused as unavailable.
    EXPECT_EQ(err(connect(p, {}, p.token() + 1000)), UNAVAILABLE);

    // With connect held, the first request stays pending and a second is refused at once;
    // restoring the behaviour and releasing the held call completes the first.
    ble.set_behaviour(KBD, BleOperation::connect, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture first;
    send_connect(p, p.token(), {}, first);
    EXPECT_EQ(err(connect(p, {})), "Connection request already pending");
    ble.set_behaviour(KBD, BleOperation::connect, {});
    ble.release(KBD, BleOperation::connect);
    EXPECT_TRUE(std::holds_alternative<reply::Connected>(wait(first)));

    auto kbd = ble.peripheral(KBD);
    // Fail and connect callbacks with no pending connection only log. The five recorded
    // discover_services calls are the five connects that reached service discovery earlier, so the
    // stray connect added none.
    ble.fire([kbd](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
        d.did_fail_to_connect(m, kbd, std::nullopt);
        d.did_connect(m, kbd);
    });
    TidewireFuture settle;
    send(message::IsConnected{p.uuid, p.token(), settle.reply_handle()});
    wait(settle);
    EXPECT_TRUE(capture.sink().contains("Ignoring connection failure without a pending connection future"));
    EXPECT_TRUE(capture.sink().contains("Ignoring connect callback without a pending connection future"));
    EXPECT_EQ(world.faults().calls("bluetooth.discover_services").size(), 5u) << "nothing discovered for it";

    // The fence makes sure this connect is pending before the failure callback fires, so the
    // callback has a future to fail.
    ble.set_behaviour(KBD, BleOperation::connect, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture failing;
    send_connect(p, p.token(), {}, failing);
    TidewireFuture fence;
    send(message::IsConnected{p.uuid, p.token(), fence.reply_handle()});
    wait(fence);
    ble.fire([kbd](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
        d.did_fail_to_connect(m, kbd, std::nullopt);
    });
    EXPECT_EQ(err(wait(failing)), "Connection failed");
}

TEST_F(WorkerTest, ServiceCallbacksWithoutServicesOrForAForeignServiceEndTheAttempt) {
    start();
    Peripheral p = discovered();
    // Discovery is held and then answered by hand with no services, which ends the attempt with an
    // error.
    ble.set_behaviour(KBD, BleOperation::discover_services, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture f;
    send_connect(p, p.token(), {}, f);
    auto kbd = ble.peripheral(KBD);
    // Answer the discovery ourselves, with no services at all.
    TidewireFuture fence;
    send(message::IsConnected{p.uuid, p.token(), fence.reply_handle()});
    wait(fence);
    ble.fire(kbd, [kbd](vk::platform::bt::PeripheralDelegate& d) { d.did_discover_services(kbd, std::nullopt); });
    EXPECT_EQ(err(wait(f)), "CoreBluetooth service discovery failed: no services were returned");

    ble.set_behaviour(KBD, BleOperation::discover_services, {});
    // Characteristic discovery is held and answered for SVC_B while the attempt asked only for
    // SVC_A, so the attempt fails and names SVC_B.
    ble.set_behaviour(KBD, BleOperation::discover_characteristics, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture g;
    send_connect(p, p.token(), {.services = std::vector<Uuid>{U(SVC_A)}}, g);
    TidewireFuture fence2;
    send(message::IsConnected{p.uuid, p.token(), fence2.reply_handle()});
    wait(fence2);
    auto foreign = ble.service(KBD, SVC_B);
    ble.fire(kbd, [kbd, foreign](vk::platform::bt::PeripheralDelegate& d) {
        d.did_discover_characteristics(kbd, foreign, std::nullopt);
    });
    EXPECT_EQ(err(wait(g)), "CoreBluetooth characteristic discovery failed: callback service " + std::string(SVC_B) +
                                " was not part of the current discovery attempt");
}

TEST_F(WorkerTest, GattOperations) {
    start();
    Peripheral p = connected();
    // Two reads answered in order, by values the peripheral changes in between.
    ble.set_behaviour(KBD, BleOperation::read, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture r1, r2;
    send(message::ReadValue{target(p), r1.reply_handle()});
    send(message::ReadValue{target(p), r2.reply_handle()});
    // The fence ensures both reads reached the simulator and are held before the release answers
    // them in turn.
    TidewireFuture fence;
    send(message::IsConnected{p.uuid, p.token(), fence.reply_handle()});
    wait(fence);
    ble.set_behaviour(KBD, BleOperation::read, {});
    ble.release(KBD, BleOperation::read);
    EXPECT_EQ(wait(r1), CoreBluetoothReply(reply::ReadResult{{'h', 'i'}}));
    EXPECT_EQ(wait(r2), CoreBluetoothReply(reply::ReadResult{{'h', 'i'}}));

    // A value without a read is a notification.
    TidewireFuture sub;
    send(message::Subscribe{target(p), sub.reply_handle()});
    EXPECT_EQ(wait(sub), CoreBluetoothReply(reply::Ok{}));
    ble.notify(KBD, CHR, {7, 8});
    auto n = next_peripheral_event(p);
    ASSERT_TRUE(std::holds_alternative<peripheral_event::Notification>(n));
    EXPECT_EQ(std::get<peripheral_event::Notification>(n).uuid, U(CHR));
    EXPECT_EQ(std::get<peripheral_event::Notification>(n).value, (api::Bytes{7, 8}));

    // A write without response is answered at once; its late callback only warns.
    ble.set_behaviour(KBD, BleOperation::write, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture w;
    send(message::WriteValue{target(p), {1}, api::WriteType::WithoutResponse, w.reply_handle()});
    EXPECT_EQ(wait(w), CoreBluetoothReply(reply::Ok{}));
    auto kbd = ble.peripheral(KBD);
    auto chr = ble.characteristic(KBD, CHR);
    // Late callbacks with nothing pending, a write result and a value error, only log warnings and
    // fail no request.
    ble.fire(kbd, [kbd, chr](vk::platform::bt::PeripheralDelegate& d) {
        d.did_write_value(kbd, chr, std::string("rejected"));
        d.did_update_value(kbd, chr, std::string("read failed"));
    });
    // The late callbacks are handled before the next write is set to fail, so they cannot take its
    // future.
    TidewireFuture fence2;
    send(message::IsConnected{p.uuid, p.token(), fence2.reply_handle()});
    wait(fence2);
    // In fail mode the simulator's error text reaches the reply unchanged.
    ble.set_behaviour(KBD, BleOperation::write, {.mode = BleBehaviour::Mode::fail, .error = "Writing is not permitted."});
    TidewireFuture with;
    send(message::WriteValue{target(p), {2}, api::WriteType::WithResponse, with.reply_handle()});
    EXPECT_EQ(err(wait(with)), "Writing is not permitted.");
    EXPECT_TRUE(capture.sink().contains("Ignoring characteristic write callback without a pending future"));
    EXPECT_TRUE(capture.sink().contains("Ignoring characteristic value callback error without a pending read: read failed"));

    // A subscribe answered not notifying.
    ble.set_behaviour(KBD, BleOperation::set_notify, {.is_notifying = false});
    TidewireFuture s;
    send(message::Subscribe{target(p, CHR2), s.reply_handle()});
    EXPECT_EQ(err(wait(s)), "CoreBluetooth notification state is_notifying=false did not match pending subscribe request");

    // Both queues pending: one of each gets the ambiguous text.
    ble.set_behaviour(KBD, BleOperation::set_notify, {.mode = BleBehaviour::Mode::hold});
    TidewireFuture on, off;
    send(message::Subscribe{target(p), on.reply_handle()});
    send(message::Unsubscribe{target(p), off.reply_handle()});
    TidewireFuture fence3;
    send(message::IsConnected{p.uuid, p.token(), fence3.reply_handle()});
    wait(fence3);
    ble.set_behaviour(KBD, BleOperation::set_notify, {});
    ble.release(KBD, BleOperation::set_notify);
    const std::string ambiguous =
        "Ambiguous CoreBluetooth notification-state callback with both subscribe and unsubscribe pending";
    EXPECT_EQ(err(wait(on)), ambiguous);
    EXPECT_EQ(err(wait(off)), ambiguous);

    // Targets that are gone, before any framework call.
    const auto reads = world.faults().calls("bluetooth.read").size();
    TidewireFuture stale, missing;
    send(message::ReadValue{{p.uuid, p.token() + 1000, U(SVC_A), U(CHR)}, stale.reply_handle()});
    send(message::ReadValue{{p.uuid, p.token(), U(SVC_B), U(CHR)}, missing.reply_handle()});
    EXPECT_EQ(err(wait(stale)), UNAVAILABLE);
    EXPECT_EQ(err(wait(missing)), UNAVAILABLE);
    EXPECT_EQ(world.faults().calls("bluetooth.read").size(), reads);
}

TEST_F(WorkerTest, ManyRequestsBehindABusyWorkerAreAnsweredInOrder) {
    start();
    Peripheral p = connected();
    // The worker stalls on a full adapter channel while requests pile up.
    for (int i = 0; i < 300; ++i) {
        ble.fire([kbd = ble.peripheral(KBD), i](vk::platform::bt::CentralManager& m,
                                                 vk::platform::bt::CentralManagerDelegate& d) {
            d.did_discover(m, kbd, {.local_name = "K" + std::to_string(i)}, -40);
        });
    }
    std::vector<TidewireFuture> futures(300);
    // A separate thread because blocking_send can wait for room, and waiting on the test thread
    // would keep it from draining the events the worker is stuck on.
    std::thread sender([&] {
        for (auto& f : futures) ASSERT_TRUE(requests->blocking_send(message::ReadValue{target(p), f.reply_handle()}));
    });
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(expect_kind<adapter_event::DeviceUpdated>(next_event()).name, "Kbd [K" + std::to_string(i) + "]");
    }
    sender.join();
    for (auto& f : futures) EXPECT_EQ(wait(f), CoreBluetoothReply(reply::ReadResult{{'h', 'i'}}));
    // Exactly 300 framework reads: each queued request reached the simulator once.
    EXPECT_EQ(world.faults().calls("bluetooth.read").size(), 300u);

    // With every request sender gone the worker still takes delegate events.
    requests.reset();
    ble.fire([kbd = ble.peripheral(KBD)](vk::platform::bt::CentralManager& m, vk::platform::bt::CentralManagerDelegate& d) {
        d.did_discover(m, kbd, {.local_name = "last"}, -40);
    });
    EXPECT_EQ(expect_kind<adapter_event::DeviceUpdated>(next_event()).name, "Kbd [last]");
}

}  // namespace worker_cases
}  // namespace
}  // namespace tidewire::corebluetooth
