// The adapter and peripheral handles against a scripted worker: the test holds
// the worker's ends of both channels and answers each request itself, on a
// driven runtime.

#include "tidewire/src/corebluetooth/adapter.hpp"
#include "tidewire/src/corebluetooth/manager.hpp"
#include "tidewire/src/corebluetooth/peripheral.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tidewire::corebluetooth {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace handle_cases {

using vk::async::JoinHandle;
using vk::async::Runtime;

// Fixed UUID texts used as ids for the scripted peripherals, services and characteristics.
constexpr std::string_view KBD = "5a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view OTHER = "5a1b2c3d-0000-4000-8000-00000000000b";
constexpr std::string_view SVC = "7d2f4d10-6f6b-4a2d-8b01-6d4653320001";
constexpr std::string_view CHR = "7d2f4d10-6f6b-4a2d-8b01-6d4653320002";
constexpr std::string_view CHR2 = "7d2f4d10-6f6b-4a2d-8b01-6d4653320003";

// Dereferences the parse result, so every text passed here must parse.
Uuid U(std::string_view text) { return *Uuid::parse(text); }

// Builds a READ characteristic without descriptors, by default CHR in SVC; the same UUID under
// another service counts as a different characteristic.
api::Characteristic characteristic(std::string_view uuid = CHR, std::string_view service = SVC) {
    return {.uuid = U(uuid), .service_uuid = U(service), .properties = {api::CharPropFlags::READ}, .descriptors = {}};
}

// What discover() returns: the adapter's handle for the instance, the sender feeding that
// instance's event receiver (so the test plays the worker), and the lifecycle object shared with
// the adapter's map.
struct Instance {
    Peripheral handle;
    std::optional<PeripheralEventSender> events;
    std::shared_ptr<PeripheralLifecycle> lifecycle;
};

class HandleTest : public ::testing::Test {
protected:
    // Builds the event and request channels, keeps the worker's ends (event sender and request
    // receiver), and hands the other ends to connect_adapter.
    HandleTest() {
        auto [etx, erx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
        auto [rtx, rrx] = vk::async::bounded<CoreBluetoothMessage>(REQUEST_CHANNEL_CAPACITY);
        events.emplace(std::move(etx));
        requests.emplace(std::move(rrx));
        // The first state report of any value connects the adapter.
        EXPECT_TRUE(events->try_send(adapter_event::AdapterStateChanged{4}));
        // Blocks until connect_adapter returns. The state report queued above is what lets it
        // succeed, and the first adapter of the result is kept.
        auto adapters = rt->block_on(connect_adapter(rt->executor(), std::move(erx), std::move(rtx)));
        adapter.emplace(std::move(adapters->value().at(0)));
    }
    // Runs before the members are destroyed, so the runtime is shut down while the adapter and
    // channel ends still exist.
    ~HandleTest() override { rt->shutdown(); }

    void settle() { rt->run_until_idle(); }
    // Settling after each send means the adapter's tasks have handled the event before the test
    // checks anything.
    void event(CoreBluetoothEvent e) {
        ASSERT_TRUE(events->try_send(std::move(e)));
        settle();
    }

    // Plays a discovery: a fresh event channel and lifecycle token go out in DeviceDiscovered, and
    // the new map entry is looked up by UUID; the dereference requires that the entry was added.
    Instance discover(std::string_view uuid = KBD, std::optional<std::string> name = "Kbd") {
        auto [tx, rx] = vk::async::bounded<PeripheralEventInternal>(PERIPHERAL_EVENT_CHANNEL_CAPACITY);
        auto lifecycle = std::make_shared<PeripheralLifecycle>(next_lifecycle_token());
        event(adapter_event::DeviceDiscovered{U(uuid), std::move(name),
                                              std::make_shared<PeripheralEventReceiver>(std::move(rx)), lifecycle});
        return {*find(uuid), std::move(tx), lifecycle};
    }
    // A linear scan over the adapter's current peripherals, returning the first match.
    std::optional<Peripheral> find(std::string_view uuid) {
        for (auto& p : adapter->peripherals()) {
            if (p.id().uuid == U(uuid)) return p;
        }
        return std::nullopt;
    }
    // Counts entries with this UUID, so a test can tell a replaced instance from a duplicated one.
    std::size_t count(std::string_view uuid) {
        auto all = adapter->peripherals();
        return std::count_if(all.begin(), all.end(), [&](const Peripheral& p) { return p.id().uuid == U(uuid); });
    }
    void peripheral_event(Instance& i, PeripheralEventInternal e) {
        ASSERT_TRUE(i.events->try_send(std::move(e)));
        settle();
    }

    // The public generation, as a publication closed now would report it.
    std::uint64_t public_generation() {
        // The reply handle travels in the event. Once event() has settled the adapter has
        // answered, so try_take finds the publication without waiting.
        TidewireFuture f;
        event(adapter_event::PublicationComplete{0, f.reply_handle()});
        auto r = f.try_take();
        EXPECT_TRUE(r && std::holds_alternative<reply::ScanPublication>(*r));
        return std::get<reply::ScanPublication>(*r).publication.public_generation;
    }

    template <class M>
    M take() {
        // Takes the next queued request without waiting; a missing request or one of a different
        // kind throws, naming the variant index.
        auto m = requests->try_recv();
        if (!m) throw std::runtime_error("no request");
        if (!std::holds_alternative<M>(*m)) throw std::runtime_error("request kind " + std::to_string(m->index()));
        return std::get<M>(std::move(*m));
    }
    // A request that is present is consumed by this check.
    bool no_request() { return !requests->try_recv().has_value(); }

    template <class T>
    JoinHandle<T> run(vk::async::Task<T> task) {
        // Settling right after spawning runs the task until it blocks, for example after sending
        // its request.
        auto h = rt->spawn(std::move(task));
        settle();
        return h;
    }
    template <class T>
    T result(JoinHandle<T>& h) {
        // Settles first so that replies set just before are processed; a task still running fails
        // the expectation and throws.
        settle();
        auto r = h.try_join();
        EXPECT_TRUE(r.has_value()) << "still running";
        if (!r) throw std::runtime_error("still running");
        return std::move(r->value());
    }

    bool logged(std::string_view text) { return capture.sink().contains(text); }

    // Declared first, so it is destroyed last and still collects log lines written while the other
    // members go away.
    vk::log::ScopedCapture capture{vk::log::Level::trace};
    std::unique_ptr<Runtime> rt = Runtime::driven();
    std::optional<EventSender> events;
    std::optional<RequestReceiver> requests;
    std::optional<Adapter> adapter;
};

TEST_F(HandleTest, TheAdapterNeedsAStateReportFirst) {
    // The report sent in the constructor connected the adapter and produced no StateUpdate log
    // line.
    EXPECT_FALSE(logged("StateUpdate")) << "the first report connects and is not published";
    event(adapter_event::AdapterStateChanged{5});
    EXPECT_TRUE(logged("Lost central event, while nothing subscribed: StateUpdate(PoweredOn)"));

    // Connects a fresh adapter over channels whose sender is dropped right after queuing at most
    // one event, and returns the error text.
    auto refused = [&](std::optional<CoreBluetoothEvent> first) {
        auto [tx, rx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
        auto [rtx, rrx] = vk::async::bounded<CoreBluetoothMessage>(REQUEST_CHANNEL_CAPACITY);
        if (first) {
            EXPECT_TRUE(tx.try_send(std::move(*first)));
        }
        { auto gone = std::move(tx); }
        auto r = rt->block_on(connect_adapter(rt->executor(), std::move(rx), std::move(rtx)));
        return r->error().display();
    };
    EXPECT_EQ(refused(std::nullopt), "Adapter failed to connect.");
    // A closed channel with no event, and one whose first event is not a state report, are both
    // refused.
    EXPECT_EQ(refused(adapter_event::DeviceUpdated{U(KBD), "Kbd"}), "Adapter failed to connect.");
}

TEST_F(HandleTest, TheMapFollowsTheWorkersInstances) {
    // Each change to the public map bumps the generation: 0 before discovery, 1 after it.
    EXPECT_EQ(public_generation(), 0u);
    Instance first = discover();
    EXPECT_EQ(public_generation(), 1u);
    EXPECT_TRUE(logged("Lost central event, while nothing subscribed: DeviceDiscovered(PeripheralId(" + std::string(KBD) + "))"));
    EXPECT_EQ(first.handle.properties().local_name, "Kbd");

    // Another lifecycle object, even with the same token value, is not the mapped instance.
    auto lookalike = std::make_shared<PeripheralLifecycle>(first.lifecycle->token());
    // Both disconnects, for the mapped UUID and for an unmapped one, leave the map and the
    // generation unchanged.
    event(adapter_event::DeviceDisconnected{U(KBD), lookalike});
    event(adapter_event::DeviceDisconnected{U(OTHER), lookalike});
    EXPECT_EQ(count(KBD), 1u);
    EXPECT_EQ(public_generation(), 1u);
    EXPECT_TRUE(logged("Ignoring stale same-UUID disconnect event"));
    event(adapter_event::RetrievedServices{U(KBD), 0, lookalike, {U(SVC)}});
    EXPECT_TRUE(logged("Ignoring retrieved service hint for stale public peripheral " + std::string(KBD)));
    EXPECT_TRUE(first.handle.properties().services.empty());
    EXPECT_EQ(public_generation(), 1u);

    // An id not in the map is neither added nor published.
    event(adapter_event::DeviceUpdated{U(OTHER), "Ghost"});
    EXPECT_FALSE(logged("DeviceUpdated")) << "unknown ids change nothing and emit nothing";
    event(adapter_event::DeviceUpdated{U(KBD), "Kbd [Kbd-2]"});
    EXPECT_EQ(first.handle.properties().local_name, "Kbd [Kbd-2]");
    EXPECT_TRUE(logged("DeviceUpdated(PeripheralId("));

    // With the mapped lifecycle, the service hint is applied, the RSSI reads 0, and the generation
    // moves to 2.
    event(adapter_event::RetrievedServices{U(KBD), 0, first.lifecycle, {U(SVC)}});
    EXPECT_EQ(first.handle.properties().services, std::vector<Uuid>{U(SVC)});
    EXPECT_EQ(first.handle.properties().rssi, 0);
    EXPECT_TRUE(logged("ServicesAdvertisement { id: PeripheralId(" + std::string(KBD) + "), services: ["));
    EXPECT_EQ(public_generation(), 2u);

    // Invalidating first lets the disconnect remove the entry (generation 3); the rediscovered
    // instance gets a new lifecycle with a larger token.
    first.lifecycle->invalidate();
    event(adapter_event::DeviceDisconnected{U(KBD), first.lifecycle});
    EXPECT_EQ(count(KBD), 0u);
    EXPECT_EQ(public_generation(), 3u);
    Instance second = discover();
    EXPECT_EQ(count(KBD), 1u);
    EXPECT_EQ(find(KBD)->lifecycle(), second.lifecycle);
    EXPECT_GT(second.handle.lifecycle_token(), first.handle.lifecycle_token());
}

TEST_F(HandleTest, PublicationRepliesAreCheckedAgainstTheirRetrieval) {
    struct Case {
        CoreBluetoothReply reply;
        std::string expected;  // empty: success
    };
    // Only the first case succeeds, so the success check can compare against the fixed publication
    // {1, 7}.
    const std::vector<Case> cases = {
        {reply::ScanPublication{{1, 7}}, ""},
        {reply::ScanPublication{{9, 0}},
         "Unexpected CoreBluetooth scan publication reply for retrieval 2: ScanPublication(ScanPublication { "
         "retrieval_generation: 9, public_generation: 0 })"},
        {reply::Err{"CoreBluetooth retrieve failed"}, "CoreBluetooth retrieve failed"},
        {reply::Ok{}, "Unexpected CoreBluetooth scan publication reply for retrieval 4: Ok"},
    };
    std::uint64_t generation = 0;
    for (const auto& c : cases) {
        auto h = run(adapter->retrieve_connected_peripherals_with_publication({U(SVC)}));
        auto request = take<message::StartDiscovery>();
        // Each call gets the next retrieval generation, 1 to 4, and the error text names its own
        // request's generation; e.g. case two answers for retrieval 9 while its request was 2.
        EXPECT_EQ(request.retrieval_generation, ++generation);
        EXPECT_EQ(request.filter, std::vector<Uuid>{U(SVC)});
        // A retrieval only, without scanning.
        EXPECT_FALSE(request.scan);
        std::move(request.future).set_reply(c.reply);
        auto r = result(h);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, (api::ScanPublication{1, 7}));
        } else {
            ASSERT_FALSE(r);
            // Every failure, including an Err reply passed through unchanged, is of kind Other and
            // has no Runtime Error prefix.
            EXPECT_EQ(r.error().kind(), Error::Kind::Other);
            EXPECT_EQ(r.error().display(), c.expected);
        }
    }
}

TEST_F(HandleTest, WithTheWorkerGoneEveryRequestFailsAtOnce) {
    Instance kbd = discover();
    // Dropping the worker's request receiver closes the channel, so each request below fails at
    // once.
    requests.reset();
    const auto c = characteristic();
    auto publication = run(adapter->request_publication({}, true));
    auto connect = run(kbd.handle.connect_with_services({U(SVC)}));
    auto connected = run(kbd.handle.is_connected());
    auto read = run(kbd.handle.read(c));
    auto write = run(kbd.handle.write(c, {1}, api::WriteType::WithResponse));
    auto subscribe = run(kbd.handle.subscribe(c));
    EXPECT_EQ(result(publication).error().display(), "Channel closed");
    EXPECT_EQ(result(connect).error().display(), "Channel closed");
    EXPECT_EQ(result(connected).error().display(), "Channel closed");
    EXPECT_EQ(result(read).error().display(), "Channel closed");
    EXPECT_EQ(result(write).error().display(), "Channel closed");
    EXPECT_EQ(result(subscribe).error().display(), "Channel closed");
    EXPECT_EQ(count(KBD), 1u) << "the last map stays";
}

TEST_F(HandleTest, ConnectPublishesOnlyForTheInstanceItBeganWith) {
    Instance kbd = discover();
    EXPECT_TRUE(kbd.handle.services().empty());
    EXPECT_TRUE(kbd.handle.characteristics().empty());

    // An empty service list is rejected before any request is sent.
    auto empty = run(kbd.handle.connect_with_services({}));
    EXPECT_EQ(result(empty).error().display(), "connect_with_services requires at least one service UUID");
    // The constant is the displayed message, which is 56 characters long.
    EXPECT_EQ(EMPTY_CONNECT_LIST.size(), 56u);
    EXPECT_TRUE(no_request());

    const api::Service service{U(SVC), true, {characteristic(CHR), characteristic(CHR2)}};
    const api::Service other{U(OTHER), true, {characteristic(CHR, OTHER)}};
    // Two services are requested; the plan keeps their order and skips descriptor discovery.
    auto ok = run(kbd.handle.connect_with_services({U(SVC), U(OTHER)}));
    auto request = take<message::ConnectPeripheral>();
    EXPECT_EQ(request.peripheral, U(KBD));
    EXPECT_EQ(request.lifecycle_token, kbd.lifecycle->token());
    EXPECT_EQ(request.plan.services, (std::vector<Uuid>{U(SVC), U(OTHER)}));
    EXPECT_FALSE(request.plan.discover_descriptors);
    // The reply carries both services; CHR appears under both SVC and OTHER, which counts as two
    // characteristics.
    std::move(request.future).set_reply(reply::Connected{{service, other}});
    ASSERT_TRUE(result(ok));
    EXPECT_EQ(kbd.handle.services(), (std::set<api::Service>{service, other}));
    EXPECT_EQ(kbd.handle.characteristics().size(), 3u) << "CHR of two services, CHR2";
    EXPECT_TRUE(logged("DeviceConnected(PeripheralId(" + std::string(KBD) + "))"));
    EXPECT_TRUE(logged("Device connected!"));

    // The instance is retired while the connect is out: its late result publishes nothing.
    capture.sink().clear();
    // A second connect whose request is taken; its lifecycle is then invalidated before the reply
    // arrives.
    auto late = run(kbd.handle.connect_with_services({U(SVC)}));
    request = take<message::ConnectPeripheral>();
    const std::uint64_t before = next_lifecycle_token();
    // Invalidation clears the services and moves the handle to a token newer than any issued
    // before.
    kbd.lifecycle->invalidate();
    EXPECT_TRUE(kbd.handle.services().empty());
    EXPECT_GT(kbd.handle.lifecycle_token(), before);
    // This reply is for the retired instance: it becomes NotConnected and publishes nothing.
    std::move(request.future).set_reply(reply::Connected{{service}});
    auto r = result(late);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::NotConnected);
    EXPECT_TRUE(kbd.handle.services().empty());
    EXPECT_FALSE(logged("DeviceConnected"));

    auto failed = run(kbd.handle.connect_with_services({U(SVC)}));
    // Worker errors get the "Runtime Error: " prefix in the displayed text.
    take<message::ConnectPeripheral>().future.set_reply(reply::Err{"Connection failed"});
    EXPECT_EQ(result(failed).error().display(), "Runtime Error: Connection failed");
}

TEST_F(HandleTest, RepliesBecomeResults) {
    Instance kbd = discover();
    const auto c = characteristic(CHR2);

    auto read = run(kbd.handle.read(c));
    // The read request names the peripheral, its current token, and the characteristic's service
    // and UUID.
    auto r = take<message::ReadValue>();
    EXPECT_EQ(r.target.peripheral, U(KBD));
    EXPECT_EQ(r.target.lifecycle_token, kbd.lifecycle->token());
    EXPECT_EQ(r.target.service, U(SVC));
    EXPECT_EQ(r.target.characteristic, U(CHR2));
    std::move(r.future).set_reply(reply::ReadResult{{7, 8}});
    EXPECT_EQ(*result(read), (api::Bytes{7, 8}));

    auto failed = run(kbd.handle.read(c));
    take<message::ReadValue>().future.set_reply(reply::Err{std::string(UNAVAILABLE)});
    EXPECT_EQ(result(failed).error().display(), "Runtime Error: Peripheral lifecycle or GATT target is no longer available");

    auto write = run(kbd.handle.write(c, {1, 2}, api::WriteType::WithoutResponse));
    auto w = take<message::WriteValue>();
    EXPECT_EQ(w.data, (api::Bytes{1, 2}));
    EXPECT_EQ(w.write_type, api::WriteType::WithoutResponse);
    std::move(w.future).set_reply(reply::Ok{});
    EXPECT_TRUE(result(write));

    auto subscribe = run(kbd.handle.subscribe(c));
    take<message::Subscribe>().future.set_reply(reply::Ok{});
    EXPECT_TRUE(result(subscribe));
    EXPECT_TRUE(logged("subscribed!"));

    struct Case {
        CoreBluetoothReply reply;
        std::string expected;
    };
    // State 2 reads as connected and 0 and 1 as not; Err becomes a runtime error, and any other
    // reply kind is unexpected.
    for (const auto& [reply, expected] : std::vector<Case>{{reply::State{2}, "true"},
                                                           {reply::State{0}, "false"},
                                                           {reply::State{1}, "false"},
                                                           {reply::Err{"x"}, "Runtime Error: x"},
                                                           {reply::Ok{}, "Unexpected CoreBluetooth connected-state reply: Ok"}}) {
        auto h = run(kbd.handle.is_connected());
        auto m = take<message::IsConnected>();
        // Each check carries the current lifecycle token.
        EXPECT_EQ(m.lifecycle_token, kbd.lifecycle->token());
        std::move(m.future).set_reply(reply);
        auto connected = result(h);
        EXPECT_EQ(connected ? (*connected ? "true" : "false") : connected.error().display(), expected);
    }
}

TEST_F(HandleTest, AnAbandonedOperationHoldsItsPeripheralUntilAnswered) {
    Instance kbd = discover();
    Instance other = discover(OTHER, std::nullopt);
    const auto c = characteristic();

    // The read's request is taken but never answered, and then its task is aborted; the reply
    // handle in the taken request keeps kbd's GATT operation lock held.
    auto read = run(kbd.handle.read(c));
    auto pending = take<message::ReadValue>();
    read.abort();
    settle();
    ASSERT_TRUE(read.is_finished());

    auto write = run(kbd.handle.write(c, {1}, api::WriteType::WithResponse));
    EXPECT_TRUE(no_request()) << "the write waits for the abandoned read";
    // Operations on another peripheral do not queue behind kbd's lock.
    auto elsewhere = run(other.handle.read(c));
    auto other_read = take<message::ReadValue>();
    EXPECT_EQ(other_read.target.peripheral, U(OTHER)) << "another peripheral is not delayed";

    const std::uint64_t token = kbd.lifecycle->token();
    // Retiring the instance and then answering the abandoned read frees the lock; the write, which
    // only now sends, carries the new token.
    kbd.lifecycle->invalidate();
    std::move(pending.future).set_reply(reply::ReadResult{{1}});
    settle();
    auto w = take<message::WriteValue>();
    EXPECT_NE(w.target.lifecycle_token, token) << "the token is read once the lock is held";

    // A request the worker drops unanswered lets the next one go too.
    auto subscribe = run(kbd.handle.subscribe(c));
    // The subscribe waits behind the write the test still holds.
    EXPECT_TRUE(no_request());
    { auto dropped = std::move(w); }
    // The taken write was just destroyed unanswered as the last reply holder. Settling ends the
    // write with Err "Channel closed" and lets the subscribe take the lock.
    settle();
    auto lost = result(write);
    EXPECT_EQ(lost.error().kind(), Error::Kind::Other);
    EXPECT_EQ(lost.error().display(), "Channel closed");
    take<message::Subscribe>().future.set_reply(reply::Ok{});
    EXPECT_TRUE(result(subscribe));
    // The other peripheral's read, outstanding throughout, still completes.
    std::move(other_read.future).set_reply(reply::ReadResult{});
    EXPECT_TRUE(result(elsewhere));
}

TEST_F(HandleTest, NotificationStreams) {
    Instance kbd = discover();
    auto notify = [&](std::uint8_t v) { peripheral_event(kbd, peripheral_event::Notification{U(CHR), {v}}); };
    // Sent before any stream exists, so no stream ever sees it.
    notify(0);  // nobody listens: lost
    auto first = kbd.handle.notifications();
    notify(1);
    auto second = kbd.handle.notifications();
    notify(2);
    // A disconnect does not end the streams: value 3 still reaches both.
    peripheral_event(kbd, peripheral_event::Disconnected{});
    notify(3);

    // Reads n notifications with block_on, checks that each is for CHR, and collects its first
    // byte.
    auto values = [&](NotificationStream& s, std::size_t n) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto v = rt->block_on(s.next());
            const auto& n = v.value();
            out.push_back(n.value().value.at(0));
            EXPECT_EQ(n->uuid, U(CHR));
        }
        return out;
    };
    EXPECT_EQ(values(first, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(values(second, 2), (std::vector<std::uint8_t>{2, 3}));

    // A reader far behind skips the oldest values and goes on.
    for (int i = 0; i < 130; ++i) notify(static_cast<std::uint8_t>(10 + i));
    // 130 values, 10 through 139, arrived while first was behind. With 128 kept, the oldest two
    // are skipped, the next read is 12, and a lag of 2 is logged.
    EXPECT_EQ(values(first, 1), std::vector<std::uint8_t>{12});
    EXPECT_TRUE(logged("BLE notification receiver lagged: channel lagged by 2"));

    // second also starts at 12 and reads through 139, 128 values in all.
    const auto drained = values(second, 128);
    EXPECT_EQ(drained.front(), 12);
    EXPECT_EQ(drained.back(), 139);

    // The worker retires the instance: the task ends, the stream does not while the handle lives.
    kbd.events.reset();
    // With the instance's event sender reset just above, the device loop sees its receiver closed
    // and ends.
    settle();
    EXPECT_TRUE(logged("Event receiver died, breaking out of corebluetooth device loop."));
    auto waiting = run(second.next());
    EXPECT_FALSE(waiting.is_finished());
    // Neither retiring the instance nor removing it from the map ends the pending next().
    kbd.lifecycle->invalidate();
    event(adapter_event::DeviceDisconnected{U(KBD), kbd.lifecycle});
    EXPECT_FALSE(waiting.is_finished());
    { auto dropped = std::move(kbd.handle); }
    EXPECT_FALSE(result(waiting).has_value()) << "ends with the last holder of the state";
}

TEST_F(HandleTest, AdvertisementsUpdateThePropertiesAndEmit) {
    Instance kbd = discover();
    peripheral_event(kbd, peripheral_event::ManufacturerData{0x4c, {1}, -40});
    // A second value for the same key replaces the first, and the RSSI follows the latest
    // advertisement.
    peripheral_event(kbd, peripheral_event::ManufacturerData{0x4c, {2}, -41});
    peripheral_event(kbd, peripheral_event::ServiceData{{{U(SVC), {9}}}, -42});
    peripheral_event(kbd, peripheral_event::Services{{U(SVC), U(OTHER)}, -43});
    const auto p = kbd.handle.properties();
    EXPECT_EQ(p.manufacturer_data, (std::map<std::uint16_t, api::Bytes>{{0x4c, {2}}}));
    EXPECT_EQ(p.service_data, (std::map<Uuid, api::Bytes>{{U(SVC), {9}}}));
    EXPECT_EQ(p.services, (std::vector<Uuid>{U(SVC), U(OTHER)}));
    EXPECT_EQ(p.rssi, -43);
    // The map key 0x4c is logged in decimal as 76.
    EXPECT_TRUE(logged("ManufacturerDataAdvertisement { id: PeripheralId(" + std::string(KBD) + "), manufacturer_data: {76: [2]} }"));
    EXPECT_TRUE(logged("ServiceDataAdvertisement"));

    // Once the adapter and its event task are gone the handle keeps working, without emitting.
    events.reset();
    // Settling after closing the adapter's event channel lets its event task end before the
    // adapter is dropped.
    settle();
    adapter.reset();
    // The handle still applies advertisement updates; only emitting fails, with a log line.
    peripheral_event(kbd, peripheral_event::Services{{U(SVC)}, -44});
    EXPECT_EQ(kbd.handle.properties().rssi, -44);
    EXPECT_TRUE(logged("Could not emit an event. AdapterManager has been dropped"));
}

TEST(PeripheralLifecycleTest, CommitOnlyUnderTheCurrentToken) {
    PeripheralLifecycle lifecycle(next_lifecycle_token());
    const std::uint64_t t1 = lifecycle.token();
    const std::set<api::Service> services{{U(SVC), true, {}}};
    int committed = 0;
    // A commit under the current token stores the services and runs the callback.
    EXPECT_TRUE(lifecycle.commit_services(t1, services, [&] { ++committed; }));
    EXPECT_EQ(lifecycle.services(), services);
    // After invalidation the old token is refused, the callback is not run, and the services are
    // empty.
    lifecycle.invalidate();
    EXPECT_FALSE(lifecycle.commit_services(t1, services, [&] { ++committed; }));
    EXPECT_EQ(committed, 1);
    EXPECT_TRUE(lifecycle.services().empty());
}

}  // namespace handle_cases
}  // namespace
}  // namespace tidewire::corebluetooth
