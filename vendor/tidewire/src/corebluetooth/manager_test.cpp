// The roles over the real worker and the simulated Bluetooth world.

#include "tidewire/tidewire.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tidewire::corebluetooth {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace manager_cases {

using namespace std::chrono_literals;
using vk::platform::sim::BleBehaviour;
using vk::platform::sim::BleOperation;
using vk::platform::sim::BlePeripheralSpec;

// Fixed identifiers for the simulated keyboard, its one service, and a service the keyboard does
// not offer.
constexpr std::string_view KBD = "5a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view SVC = "7d2f4d10-6f6b-4a2d-8b01-6d4653320001";
constexpr std::string_view FOREIGN_SVC = "0000180f-0000-1000-8000-00805f9b34fb";

// Dereferences the parse result unchecked, so it is meant only for constant text that parses.
Uuid U(std::string_view text) { return *Uuid::parse(text); }
// The number fills the last two digits, zero-padded: chr(6) ends in "06" and chr(12) ends in "12".
std::string chr(int n) { return fmt::format("7d2f4d10-6f6b-4a2d-8b01-6d46533200{:02}", n); }

// One service with seven characteristics, connected to the system already.
BlePeripheralSpec keyboard() {
    BlePeripheralSpec spec{.uuid = std::string(KBD), .name = "Vellumkey AI", .connected = true};
    vk::platform::sim::BleServiceSpec service{.uuid = std::string(SVC)};
    // Entry n-2 belongs to characteristic n, so characteristic 2 takes the first entry and
    // characteristic 6 the fifth. Each initial value is one byte equal to the characteristic's
    // number, which the read of characteristic 3 below expects.
    const vk::platform::bt::Properties props[] = {0x0c, 0x02, 0x08, 0x08, 0x10, 0x08, 0x02};
    for (int n = 2; n <= 8; ++n) {
        service.characteristics.push_back(
            {.uuid = chr(n), .properties = props[n - 2], .value = vk::platform::bt::Bytes{static_cast<std::uint8_t>(n)}});
    }
    spec.services.push_back(std::move(service));
    return spec;
}

class ManagerTest : public ::testing::Test {
protected:
    // Every case starts powered on; a case that needs another state changes it before asking for
    // adapters.
    void SetUp() override { ble.set_state(vk::platform::bt::ManagerState::powered_on); }
    // The runtime is shut down in the destructor body, before any member is destroyed, so no task
    // is still running when the simulated world goes away.
    ~ManagerTest() override { rt->shutdown(); }

    template <class T>
    T run(vk::async::Task<T> task) {
        // A failure of block_on itself becomes an exception, so a case only ever inspects the
        // task's own Result.
        auto r = rt->block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().text);
        return std::move(*r);
    }
    Adapter adapter() {
        auto adapters = run(Manager().adapters());
        if (!adapters) throw std::runtime_error(adapters.error().display());
        EXPECT_EQ(adapters->size(), 1u);
        return std::move(adapters->at(0));
    }
    static Peripheral only(const Adapter& a) {
        auto all = a.peripherals();
        if (all.size() != 1) throw std::runtime_error("peripherals: " + std::to_string(all.size()));
        return all[0];
    }
    static api::Characteristic find(const Peripheral& p, int n) {
        for (const auto& c : p.characteristics()) {
            if (c.uuid == U(chr(n))) return c;
        }
        throw std::runtime_error("no characteristic " + chr(n));
    }

    // Records log lines from trace upward, so cases can check what was logged.
    vk::log::ScopedCapture capture{vk::log::Level::trace};
    // Member order matters: the world is built before it is installed as the platform, and the
    // Bluetooth simulator reference is taken from the installed world.
    vk::platform::sim::World world{vk::platform::sim::World::Options{.home = "/tmp/vk-tidewire-manager-home"}};
    vk::platform::ScopedInstall installed{world};
    vk::platform::sim::BluetoothSim& ble = world.bluetooth_sim();
    std::unique_ptr<vk::async::Runtime> rt = vk::async::Runtime::driven();
};

TEST_F(ManagerTest, AdaptersAnswerOnceTheManagerReportedAnyState) {
    // Powered off still counts as a first state report, so the adapter is answered, and no
    // StateUpdate line is logged for it.
    ble.set_state(vk::platform::bt::ManagerState::powered_off);
    Adapter a = adapter();
    EXPECT_TRUE(a.peripherals().empty());
    EXPECT_TRUE(capture.sink().contains("Adapter connected"));
    EXPECT_FALSE(capture.sink().contains("StateUpdate"));

    // With authorization refused, adapters() itself fails, before any adapter exists.
    ble.set_authorization(vk::platform::bt::Authorization::denied);
    auto refused = run(Manager().adapters());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::PermissionDenied);
    EXPECT_EQ(refused.error().display(), "Permission denied");
}

TEST_F(ManagerTest, RetrievalsBackToBackArePublishedInOrder) {
    Adapter a = adapter();
    ble.add_peripheral(keyboard());
    // Both retrievals are spawned before either is joined, so the second is already queued while
    // the first is in flight.
    auto first = rt->spawn(a.retrieve_connected_peripherals_with_publication({U(SVC)}));
    auto second = rt->spawn(a.retrieve_connected_peripherals_with_publication({U(FOREIGN_SVC)}));
    auto one = run(first.join());
    ASSERT_TRUE(one.value()) << one.value().error().display();
    // Already true right after the first join: the peripheral, its name and its retrieved services
    // are published before the retrieval returns.
    EXPECT_EQ(only(a).properties().local_name, "Vellumkey AI") << "listed when the retrieval returns";
    EXPECT_EQ(only(a).properties().services, std::vector<Uuid>{U(SVC)});
    auto two = run(second.join());
    ASSERT_TRUE(two.value());
    const auto p1 = *one.value();
    const auto p2 = *two.value();
    // Each retrieval advances the retrieval generation by exactly one; the public generation may
    // only stay or grow.
    EXPECT_EQ(p2.retrieval_generation, p1.retrieval_generation + 1);
    EXPECT_GE(p2.public_generation, p1.public_generation);
    EXPECT_EQ(p1.public_generation, 2u) << "the announcement and the retrieved services";
}

TEST_F(ManagerTest, AKeyboardFromRetrievalToItsNextInstance) {
    Adapter a = adapter();
    ble.add_peripheral(keyboard());
    ASSERT_TRUE(run(a.retrieve_connected_peripherals_with_publication({U(SVC)})));
    Peripheral kbd = only(a);
    const std::uint64_t t1 = kbd.lifecycle_token();
    // Connecting with a service list discovers that service and its seven characteristics before
    // the call returns.
    ASSERT_TRUE(run(kbd.connect_with_services({U(SVC)})));
    EXPECT_TRUE(kbd.discover_services());
    EXPECT_EQ(run(kbd.is_connected()), true);
    ASSERT_EQ(kbd.services().size(), 1u);
    EXPECT_EQ(kbd.characteristics().size(), 7u);
    EXPECT_EQ(find(kbd, 6).properties.bits, api::CharPropFlags::NOTIFY);

    auto stream = kbd.notifications();
    // The stream is created before subscribing, so it receives every value pushed after the
    // subscribe.
    ASSERT_TRUE(run(kbd.subscribe(find(kbd, 6))));
    // The system's callback reads the characteristic's value when it runs, so
    // each value is awaited before the next is pushed.
    for (std::uint8_t v = 1; v <= 5; ++v) {
        ASSERT_TRUE(ble.notify(KBD, chr(6), {v}));
        auto n = run(stream.next());
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, (api::ValueNotification{U(chr(6)), {v}}));
    }

    auto written = run(kbd.write(find(kbd, 4), {0xaa, 0xbb}, api::WriteType::WithResponse));
    ASSERT_TRUE(written) << written.error().display();
    auto read = run(kbd.read(find(kbd, 3)));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, api::Bytes{3});
    // Without response: no callback is waited for.
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    ASSERT_TRUE(run(kbd.write(find(kbd, 2), {1}, api::WriteType::WithoutResponse)));

    const auto c3 = find(kbd, 3);
    const auto c6 = find(kbd, 6);
    // Dropping the link retires the instance asynchronously. The loop polls for a token change
    // every 1 ms for up to 20 s.
    ble.drop(KBD);
    auto retired = [&] { return kbd.lifecycle_token() != t1; };
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!retired() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(retired());
    EXPECT_EQ(run(kbd.is_connected()), false);
    EXPECT_TRUE(kbd.services().empty());
    // Requests stamped with the retired instance's token fail with this runtime error text.
    const std::string stale = "Runtime Error: Peripheral lifecycle or GATT target is no longer available";
    EXPECT_EQ(run(kbd.read(c3)).error().display(), stale);
    EXPECT_EQ(run(kbd.subscribe(c6)).error().display(), stale);

    // After the system reconnects, a new retrieval yields a new Peripheral with a higher token and
    // no services until it connects.
    ble.set_system_connected(KBD, true);
    ASSERT_TRUE(run(a.retrieve_connected_peripherals_with_publication({U(SVC)})));
    Peripheral next = only(a);
    EXPECT_GT(next.lifecycle_token(), kbd.lifecycle_token());
    EXPECT_TRUE(next.services().empty());
    ASSERT_TRUE(run(next.connect_with_services({U(SVC)})));
    EXPECT_EQ(next.characteristics().size(), 7u);
    EXPECT_TRUE(kbd.services().empty()) << "the old handle stays retired";
}

}  // namespace manager_cases
}  // namespace
}  // namespace tidewire::corebluetooth
