/*
 * Drives the central delegate through a simulated Bluetooth world and checks which events reach
 * the delegate-event channel. DelegateTest builds one manager whose delegate holds the channel's
 * sender. start must run first, and it consumes the initial ManagerStateChanged event so each test
 * begins with an empty channel. Helpers settle the simulated queue and then read what it sent:
 * next blocks for one event, drain collects everything queued, and only demands exactly one event
 * of a given kind. Separate cases cover UUID conversion, a full channel stalling the queue, a gone
 * receiver, releasing the sender, and faults that end the process.
 */
#include "tidewire/src/corebluetooth/central_delegate.hpp"

#include "base/log/log.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tidewire::corebluetooth {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace central_delegate_cases {

namespace sim = vk::platform::sim;
using vk::log::Level;

// These identifiers are upper-case. Expected values go through cbuuid_to_uuid, which lower-cases,
// so comparisons are on the converted 128-bit form.
constexpr std::string_view KEYBOARD = "5A1B2C3D-0000-4000-8000-00000000000A";
constexpr std::string_view SERVICE = "7D2F4D10-6F6B-4A2D-8B01-6D4653320001";
constexpr std::string_view STATUS = "7D2F4D10-6F6B-4A2D-8B01-6D4653320002";

// Converts with the code under test, so the expectations follow its padding and lower-casing
// rules.
Uuid uuid(std::string_view text) { return cbuuid_to_uuid(text); }

// A connected peripheral with one service and one characteristic. Its five descriptors each hold a
// different kind of value, one for each branch of the descriptor value conversion.
sim::BlePeripheralSpec keyboard() {
    return sim::BlePeripheralSpec{
        .uuid = std::string(KEYBOARD),
        .name = "Kbd",
        .connected = true,
        .services = {{.uuid = std::string(SERVICE),
                      .characteristics = {{.uuid = std::string(STATUS),
                                           .properties = 0x1a,
                                           .value = bt::Bytes{7, 8},
                                           .descriptors = {{.uuid = "2902", .value = bt::DescriptorNumber{"1"}},
                                                           {.uuid = "2901", .value = bt::DescriptorText{"Status"}},
                                                           {.uuid = "2904", .value = bt::Bytes{4, 2}},
                                                           {.uuid = "2905", .value = bt::DescriptorOtherClass{"NSDate"}},
                                                           {.uuid = "2906", .value = std::monostate{}}}}}}},
    };
}

// One manager over the simulated world with this library's delegate, and the
// receiving end of its delegate-event channel.
struct DelegateTest : ::testing::Test {
    sim::World world{sim::World::Options{.home = "/tmp/vk-tidewire-test-home"}};
    sim::BluetoothSim& ble = world.bluetooth_sim();
    // These are optional so a test can drop the receiver, the extra sender or the delegate at a
    // chosen moment.
    std::optional<DelegateEventReceiver> rx;
    // This extra sender also keeps the channel open, which is why the release test resets it
    // before checking for closed.
    std::optional<DelegateEventSender> spare;  // for probing the channel's room
    std::optional<CentralDelegate> delegate;
    std::shared_ptr<bt::DispatchQueue> queue;
    std::shared_ptr<bt::CentralManager> manager;

    // The channel capacity can be chosen and defaults to DELEGATE_EVENT_CHANNEL_CAPACITY. settle
    // lets the queue deliver the manager's first state callback, which is checked and consumed
    // here.
    void start(std::size_t capacity = DELEGATE_EVENT_CHANNEL_CAPACITY) {
        auto [tx, receiver] = vk::async::bounded<CentralDelegateEvent>(capacity);
        rx.emplace(std::move(receiver));
        spare.emplace(tx);
        delegate.emplace(CentralDelegate::create(std::move(tx)));
        queue = ble.create_queue("CBqueue");
        manager = ble.create_central_manager(delegate->as_central_delegate(), queue);
        ASSERT_TRUE(manager);
        ble.settle();
        ASSERT_TRUE(std::holds_alternative<event::ManagerStateChanged>(next()));
    }

    void TearDown() override {
        // The queue's thread may be parked in a send: let it through.
        rx.reset();
        if (manager) ble.settle();
    }

    CentralDelegateEvent next() {
        auto e = rx->blocking_recv();
        if (!e) throw std::runtime_error("delegate-event channel ended");
        return std::move(*e);
    }
    // Everything queued so far, after the queue has run it.
    std::vector<CentralDelegateEvent> drain() {
        // settle runs the queue first, so every callback fired so far has sent its events.
        // try_recv then empties the channel without blocking.
        ble.settle();
        std::vector<CentralDelegateEvent> out;
        while (auto e = rx->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    template <class E>
    E only() {
        // It throws instead of asserting so it can return the event, and the message reports how
        // many events arrived.
        auto events = drain();
        if (events.size() != 1 || !std::holds_alternative<E>(events[0])) {
            throw std::runtime_error("expected exactly one event of the kind, got " + std::to_string(events.size()));
        }
        return std::get<E>(std::move(events[0]));
    }
    std::shared_ptr<bt::Peripheral> connect() {
        auto p = ble.add_peripheral(keyboard());
        manager->connect(p);
        // The Connected event must carry the very peripheral object that was added, which is then
        // returned for further calls.
        auto connected = only<event::Connected>();
        EXPECT_EQ(connected.peripheral, p);
        return p;
    }
};

TEST_F(DelegateTest, StateChangesAreForwardedRaw) {
    start();
    ble.set_state(bt::ManagerState::powered_off);
    // Checks the raw state integer, since the delegate applies no mapping.
    EXPECT_EQ(only<event::ManagerStateChanged>().state, 4);
}

TEST_F(DelegateTest, AdvertisementsGiveUpToFourEventsInOrder) {
    start();
    auto p = ble.add_peripheral(keyboard());
    manager->scan_for_peripherals(std::nullopt, {.allow_duplicates = true});

    // An rssi of -300 fits in 16 bits, so it survives the cast. Two service-data keys and two
    // advertised services give one ServiceData event and one ServicesAdvertisement event.
    ble.advertise(KEYBOARD,
                  bt::AdvertisementData{.local_name = "Kbd-2",
                                        .manufacturer_data = bt::Bytes{0x4c, 0x00, 9, 9},
                                        .service_data = {{{"180A", bt::Bytes{1}}, {std::string(SERVICE), bt::Bytes{}}}},
                                        .service_uuids = {{"180F", std::string(SERVICE)}}},
                  -300);
    auto events = drain();
    ASSERT_EQ(events.size(), 4u);
    auto discovered = std::get<event::DiscoveredPeripheral>(events[0]);
    EXPECT_EQ(discovered.peripheral, p);
    EXPECT_EQ(discovered.name, "Kbd-2");
    auto manufacturer = std::get<event::ManufacturerData>(events[1]);
    EXPECT_EQ(manufacturer.manufacturer_id, 0x004c) << "little-endian company identifier";
    EXPECT_EQ(manufacturer.data, (api::Bytes{9, 9}));
    EXPECT_EQ(manufacturer.rssi, static_cast<std::int16_t>(-300));
    EXPECT_EQ(manufacturer.peripheral_uuid, *Uuid::parse("5a1b2c3d-0000-4000-8000-00000000000a"));
    auto service_data = std::get<event::ServiceData>(events[2]);
    EXPECT_EQ(service_data.service_data.size(), 2u);
    EXPECT_EQ(service_data.service_data.at(uuid("180A")), (api::Bytes{1}));
    auto services = std::get<event::ServicesAdvertisement>(events[3]);
    EXPECT_EQ(services.services, (std::vector<Uuid>{uuid("180F"), uuid(SERVICE)}));

    // Each case is a new advertisement paired with the number of events it should give. An empty
    // one gives only DiscoveredPeripheral, one manufacturer byte gives no ManufacturerData, and
    // two bytes give an empty payload.
    struct Case {
        bt::AdvertisementData advertisement;
        std::size_t events;
        std::optional<api::Bytes> manufacturer;
    } cases[] = {
        {bt::AdvertisementData{}, 1, std::nullopt},
        {bt::AdvertisementData{.manufacturer_data = bt::Bytes{0x4c}}, 1, std::nullopt},
        {bt::AdvertisementData{.manufacturer_data = bt::Bytes{0x4c, 0x00}}, 2, api::Bytes{}},
        {bt::AdvertisementData{.local_name = std::string("\xff\xfe")}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        ble.advertise(KEYBOARD, c.advertisement);
        auto got = drain();
        ASSERT_EQ(got.size(), c.events);
        EXPECT_FALSE(std::get<event::DiscoveredPeripheral>(got[0]).name) << "absent, or not UTF-8";
        if (c.manufacturer) {
            EXPECT_EQ(std::get<event::ManufacturerData>(got[1]).data, *c.manufacturer);
        }
    }
}

// After connect the delegate is also the peripheral's delegate, so discover_services reaches it. A
// failed discovery must carry the error text and an empty service map.
TEST_F(DelegateTest, ConnectSetsTheDelegateAndDiscoveryErrorsCarryTheirTextAndNoObjects) {
    start();
    auto p = connect();
    // The peripheral's own callbacks reach this delegate from now on.
    p->discover_services(std::nullopt);
    auto found = only<event::DiscoveredServices>();
    EXPECT_FALSE(found.error);
    ASSERT_EQ(found.services.size(), 1u);
    EXPECT_EQ(found.services.at(uuid(SERVICE)), ble.service(KEYBOARD, SERVICE));

    ble.set_behaviour(KEYBOARD, sim::BleOperation::discover_services,
                      {.mode = sim::BleBehaviour::Mode::fail, .error = "Unlikely error"});
    p->discover_services(std::nullopt);
    auto failed = only<event::DiscoveredServices>();
    EXPECT_EQ(failed.error, "Unlikely error");
    EXPECT_TRUE(failed.services.empty()) << "even though the peripheral lists services";

    auto service = ble.service(KEYBOARD, SERVICE);
    p->discover_characteristics(std::nullopt, service);
    auto characteristics = only<event::DiscoveredCharacteristics>();
    EXPECT_EQ(characteristics.service_uuid, uuid(SERVICE));
    EXPECT_EQ(characteristics.characteristics.count(uuid(STATUS)), 1u);
}

// A four-character text gains the 0000 prefix and the base tail, an eight-character text gains
// only the tail, and a long text is only lower-cased. "29G2" has four characters but is not hex,
// so it fails to parse and throws std::logic_error.
TEST(CbUuid, ShortFormsExpandOnTheBaseUuidAndLongOnesAreLowerCased) {
    EXPECT_EQ(cbuuid_to_uuid("2902").to_string(), "00002902-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(cbuuid_to_uuid("0000180A").to_string(), "0000180a-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(cbuuid_to_uuid("7D2F4D10-6F6B-4A2D-8B01-6D4653320001").to_string(),
              "7d2f4d10-6f6b-4a2d-8b01-6d4653320001");
    EXPECT_THROW((void)cbuuid_to_uuid("29G2"), std::logic_error);
    EXPECT_EQ(uuid_to_cbuuid(cbuuid_to_uuid("7D2F4D10-6F6B-4A2D-8B01-6D4653320001")),
              "7D2F4D10-6F6B-4A2D-8B01-6D4653320001");
}

TEST_F(DelegateTest, DescriptorValuesConvertByTheirClass) {
    // Capturing at info level records the error line logged for the unknown descriptor class.
    vk::log::ScopedCapture capture(Level::info);
    start();
    auto p = connect();
    struct Case {
        std::string_view descriptor;
        api::Bytes value;
    } cases[] = {
        {"2902", {0x31}},          // the number 1: its decimal text
        {"2901", {'S', 't', 'a', 't', 'u', 's'}},
        {"2904", {4, 2}},
        {"2905", {}},              // another class: logged, no bytes
        {"2906", {}},              // no value
    };
    // Each descriptor is read in turn. Besides the value, the service, characteristic and
    // descriptor UUIDs must all be converted from the parent chain.
    for (const auto& c : cases) {
        p->read_value(ble.descriptor(KEYBOARD, STATUS, c.descriptor));
        auto read = only<event::DescriptorValueUpdated>();
        EXPECT_EQ(read.value, c.value) << c.descriptor;
        EXPECT_EQ(read.descriptor_uuid, uuid(c.descriptor));
        EXPECT_EQ(read.characteristic_uuid, uuid(STATUS));
        EXPECT_EQ(read.service_uuid, uuid(SERVICE));
    }
    EXPECT_TRUE(capture.sink().contains("Unknown descriptor value class: NSDate"));
}

TEST_F(DelegateTest, AttributesWithoutAParentAreReportedOrDropped) {
    vk::log::ScopedCapture capture(Level::warn);
    start();
    auto p = connect();
    auto status = ble.characteristic(KEYBOARD, STATUS);
    // detach leaves the characteristic without a parent service, which is what steers each later
    // callback down its no-parent branch.
    sim::BluetoothSim::detach(status);

    p->discover_descriptors(status);
    auto failed = only<event::DiscoveryFailed>();
    EXPECT_EQ(failed.target_kind, "descriptor");
    EXPECT_EQ(failed.message, "descriptor callback did not include a parent service");

    // Under a failing behaviour, the DiscoveryFailed message becomes the platform's error text
    // instead of the missing-parent text.
    ble.set_behaviour(KEYBOARD, sim::BleOperation::discover_descriptors,
                      {.mode = sim::BleBehaviour::Mode::fail, .error = "Timeout"});
    p->discover_descriptors(status);
    EXPECT_EQ(only<event::DiscoveryFailed>().message, "Timeout");

    // None of the read, write and notification callbacks sends anything; each only logs a warning.
    p->read_value(status);
    p->write_value({1}, status, bt::WriteType::with_response);
    p->set_notify_value(true, status);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(capture.sink().contains(
        "Ignoring peripheral:didUpdateValueForCharacteristic:error: callback for an attribute without a parent"));
    EXPECT_TRUE(capture.sink().contains(
        "Ignoring peripheral:didWriteValueForCharacteristic:error: callback for an attribute without a parent"));
    // The last warning must be logged under this module's target.
    EXPECT_EQ(capture.sink().lines().back().target, CENTRAL_DELEGATE_TARGET);
}

TEST_F(DelegateTest, ValueCallbacksCarryTheValueOrTheErrorAndNotifyingState) {
    start();
    auto p = connect();
    auto status = ble.characteristic(KEYBOARD, STATUS);
    p->read_value(status);
    auto read = only<event::CharacteristicValueUpdated>();
    EXPECT_EQ(read.value, (api::Bytes{7, 8}));
    EXPECT_FALSE(read.error);

    // A failed read must carry the error with empty bytes.
    ble.set_behaviour(KEYBOARD, sim::BleOperation::read, {.mode = sim::BleBehaviour::Mode::fail, .error = "Busy"});
    p->read_value(status);
    auto failed = only<event::CharacteristicValueUpdated>();
    EXPECT_TRUE(failed.value.empty()) << "no value with an error";
    EXPECT_EQ(failed.error, "Busy");

    p->set_notify_value(true, status);
    auto state = only<event::NotificationStateUpdated>();
    EXPECT_TRUE(state.is_notifying);
    p->write_value({1}, status, bt::WriteType::with_response);
    EXPECT_EQ(only<event::CharacteristicWritten>().characteristic_uuid, uuid(STATUS));
}

TEST_F(DelegateTest, AFullChannelStallsTheQueueAndNothingIsLost) {
    start();
    auto p = ble.add_peripheral(keyboard());
    // 300 callbacks with two bytes of manufacturer data each send two events, 600 in all. That is
    // far more than the 256 the channel holds, so the queue's thread blocks inside send_event.
    constexpr int CALLBACKS = 300;
    for (int i = 0; i < CALLBACKS; ++i) {
        ble.fire([p, i](bt::CentralManager& m, bt::CentralManagerDelegate& d) {
            d.did_discover(m, p, bt::AdvertisementData{.manufacturer_data = bt::Bytes{0, 0}}, i);
        });
    }
    std::atomic<bool> later_ran{false};
    ble.fire([&](bt::CentralManager&, bt::CentralManagerDelegate&) { later_ran = true; });

    // Two events a callback: the queue's thread parks once 256 are waiting.
    while (spare->available() > 0) std::this_thread::yield();
    EXPECT_FALSE(later_ran) << "the queue is stalled behind the full channel";

    // Reading the events frees room for the rest. Each ManufacturerData rssi must equal its loop
    // index, showing the order is kept.
    for (int i = 0; i < CALLBACKS; ++i) {
        ASSERT_TRUE(std::holds_alternative<event::DiscoveredPeripheral>(next()));
        auto manufacturer = next();
        ASSERT_TRUE(std::holds_alternative<event::ManufacturerData>(manufacturer));
        ASSERT_EQ(std::get<event::ManufacturerData>(manufacturer).rssi, i) << "in order";
    }
    ble.settle();
    EXPECT_TRUE(later_ran);
}

TEST_F(DelegateTest, AGoneReceiverIsLoggedAndCallbacksGoOn) {
    vk::log::ScopedCapture capture(Level::error);
    start();
    // With the receiver gone, each state change logs one error and the queue carries on. The two
    // state changes must therefore give exactly two error lines.
    rx.reset();
    ble.set_state(bt::ManagerState::powered_off);
    ble.set_state(bt::ManagerState::powered_on);
    ble.settle();
    auto lines = capture.sink().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Error sending delegate event: channel closed");
    EXPECT_EQ(lines[0].target, CENTRAL_DELEGATE_TARGET);
}

TEST_F(DelegateTest, DroppingTheDelegateReleasesItsSender) {
    start();
    // The spare sender goes first. Once the delegate's destructor releases its own sender, no
    // sender is left, so try_recv must report closed rather than empty.
    spare.reset();
    manager.reset();
    delegate.reset();
    ble.settle();
    EXPECT_EQ(rx->try_recv().error(), vk::async::TryRecvError::closed);
}

TEST(DelegateDeathTest, FaultsInsideACallbackEndTheProcess) {
    // The threadsafe style reruns the test body in a new process. A service-data entry without a
    // value, and an identifier that is not a UUID, each make did_discover throw inside contain and
    // end the process. Each death check matches part of the message of the error raised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](bt::AdvertisementData advertisement, std::string identifier) {
        sim::World world{sim::World::Options{.home = "/tmp/vk-tidewire-test-home"}};
        auto& ble = world.bluetooth_sim();
        auto [tx, rx] = vk::async::bounded<CentralDelegateEvent>(16);
        auto delegate = CentralDelegate::create(std::move(tx));
        auto manager = ble.create_central_manager(delegate.as_central_delegate(), ble.create_queue("CBqueue"));
        auto p = ble.add_peripheral({.uuid = std::move(identifier)});
        ble.fire([p, advertisement](bt::CentralManager& m, bt::CentralManagerDelegate& d) {
            d.did_discover(m, p, advertisement, -40);
        });
        ble.settle();
    };
    EXPECT_DEATH(run(bt::AdvertisementData{.service_data = {{{"180A", std::nullopt}}}}, std::string(KEYBOARD)),
                 "service data entry without a value");
    EXPECT_DEATH(run(bt::AdvertisementData{}, "not-an-identifier"), "did not parse");
}

}  // namespace central_delegate_cases
}  // namespace
}  // namespace tidewire::corebluetooth
