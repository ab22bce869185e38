/*
 * Tests the simulated Bluetooth LE world as a World exposes it. The cases cover UUID texts,
 * retrieval and scanning, scripted behaviours and fault rules, notifications and drops, queue
 * holds, objects that outlive the world, and the control socket's ble ops with the event log they
 * feed. Fixture tests give the sim a manual clock, so delays fire and event times move only when
 * the test advances it. They make one manager on a queue and call settle() before reading the
 * Recorder. Each delegate callback becomes one text line, so expectations compare string vectors
 * in arrival order. Lifetime and real-clock tests build their own World inside a block so they can
 * watch what its destruction does.
 */
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

#include "base/thread/thread.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace vk::platform::sim {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace bluetooth_sim_cases {

using namespace std::chrono_literals;
using bt::ErrorText;

// Lowercase on purpose: the sim answers identifiers and service texts uppercased, as the expected
// strings below show.
constexpr std::string_view KBD = "5a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view SVC = "7d2f4d10-6f6b-4a2d-8b01-6d4653320001";
constexpr std::string_view CHR = "7d2f4d10-6f6b-4a2d-8b01-6d4653320002";

// Four or eight hex digits are only uppercased (eight are not shortened). A 128-bit text with the
// standard base suffix shrinks to its four digits, and 32 bare hex digits gain dashes. A wrong
// length, a non-hex digit or a separator in the wrong place gives nullopt.
TEST(BluetoothUuid, FrameworkTextsAndEquality) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    } cases[] = {
        {"2902", "2902"},
        {"180a", "180A"},
        {"0000180a", "0000180A"},
        {"00002902-0000-1000-8000-00805f9b34fb", "2902"},
        {"7d2f4d106f6b4a2d8b016d4653320001", "7D2F4D10-6F6B-4A2D-8B01-6D4653320001"},
        {"7d2f4d10-6f6b-4a2d-8b01-6d4653320001", "7D2F4D10-6F6B-4A2D-8B01-6D4653320001"},
        {"290", std::nullopt},
        {"29g2", std::nullopt},
        {"7d2f4d10_6f6b-4a2d-8b01-6d4653320001", std::nullopt},
    };
    // Streaming the input names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(bt::uuid_string(c.in), c.out) << c.in;
    // Equality compares expanded forms, so a short UUID matches its full spelling in any letter
    // case, and the eight-digit form matches the four-digit one.
    EXPECT_TRUE(bt::same_uuid("180A", "0000180a-0000-1000-8000-00805F9B34FB"));
    EXPECT_TRUE(bt::same_uuid("0000180A", "180a"));
    EXPECT_FALSE(bt::same_uuid("180A", "180B"));
}

// Records every callback as one line.
class Recorder final : public bt::CentralManagerDelegate,
                       public bt::PeripheralDelegate,
                       public std::enable_shared_from_this<Recorder> {
public:
    // Copies under the mutex, because callbacks append on the queue's thread while the test reads
    // from its own.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Empties the log, so each step checks only the lines it caused.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

    // The state as its raw enum number; SetUp requires "state 5" as every manager's first
    // callback.
    void did_update_state(bt::CentralManager& c) override { add("state " + std::to_string(static_cast<int>(c.state()))); }
    void did_connect(bt::CentralManager&, const std::shared_ptr<bt::Peripheral>& p) override {
        // Becomes the peripheral's delegate at connect, so later peripheral callbacks land here
        // too. weak_from_this needs the Recorder owned by a shared_ptr, as every test makes it.
        p->set_delegate(weak_from_this());
        // Carries the peripheral's state number at callback time, which later lines such as
        // disconnect are compared against.
        add("connect " + p->identifier() + " " + state(*p));
    }
    void did_disconnect(bt::CentralManager&, const std::shared_ptr<bt::Peripheral>& p, const ErrorText& e) override {
        // The state at callback time tells a reconnected drop from a cancel in
        // DropsNotificationsAndCancel.
        add("disconnect " + state(*p) + err(e));
    }
    void did_fail_to_connect(bt::CentralManager&, const std::shared_ptr<bt::Peripheral>&, const ErrorText& e) override {
        add("fail" + err(e));
    }
    void did_discover(bt::CentralManager&, const std::shared_ptr<bt::Peripheral>& p, const bt::AdvertisementData& a,
                      std::int64_t rssi) override {
        // Uses the advertised local name, not the peripheral's name, with "-" when it has none,
        // and the RSSI that was delivered.
        add("discover " + p->identifier() + " " + a.local_name.value_or("-") + " " + std::to_string(rssi));
    }
    void did_discover_services(const std::shared_ptr<bt::Peripheral>& p, const ErrorText& e) override {
        std::string s = "services";
        // An undiscovered (nullopt) list gives a bare "services" line.
        for (const auto& svc : p->services().value_or(std::vector<std::shared_ptr<bt::Service>>{})) s += " " + svc->uuid();
        add(s + err(e));
    }
    void did_discover_included_services(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Service>&,
                                        const ErrorText&) override {}
    void did_discover_characteristics(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Service>& s,
                                      const ErrorText& e) override {
        // Counts the characteristics rather than naming them.
        add("characteristics " + std::to_string(s->characteristics().value_or(std::vector<std::shared_ptr<bt::Characteristic>>{}).size()) + err(e));
    }
    void did_discover_descriptors(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Characteristic>&,
                                  const ErrorText& e) override {
        add("descriptors" + err(e));
    }
    void did_update_value(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Characteristic>& c,
                          const ErrorText& e) override {
        // Taken out with exchange before it runs, so it fires once and a nested value callback
        // finds it empty. It runs before the value is read, so EachNotificationIsReadAsItsOwnValue
        // can check that this callback still sees its own value.
        if (auto hook = std::exchange(on_value, {})) hook();
        auto v = c->value().value_or(bt::Bytes{});
        // Bytes are shown as characters; the tests send only printable values here.
        add("value " + std::string(v.begin(), v.end()) + err(e));
    }
    void did_write_value(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Characteristic>&,
                         const ErrorText& e) override {
        add("written" + err(e));
    }
    void did_update_notification_state(const std::shared_ptr<bt::Peripheral>&,
                                       const std::shared_ptr<bt::Characteristic>& c, const ErrorText& e) override {
        add(std::string("notifying ") + (c->is_notifying() ? "true" : "false") + err(e));
    }
    // Callbacks the tests never expect add no line.
    void did_read_rssi(const std::shared_ptr<bt::Peripheral>&, std::int64_t, const ErrorText&) override {}
    void did_update_value(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Descriptor>&,
                          const ErrorText& e) override {
        add("descriptor value" + err(e));
    }
    void did_write_value(const std::shared_ptr<bt::Peripheral>&, const std::shared_ptr<bt::Descriptor>&,
                         const ErrorText& e) override {
        add("descriptor written" + err(e));
    }

    // Runs once, inside the next value callback, before the value is read.
    std::function<void()> on_value;

private:
    // Success lines have no suffix; an error appends " error=" and its text.
    static std::string err(const ErrorText& e) { return e ? " error=" + *e : ""; }
    static std::string state(const bt::Peripheral& p) { return std::to_string(static_cast<int>(p.state())); }
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Connected to the system, so retrieval finds it. SVC holds one characteristic whose value "hi"
// every plain read reports, and 180A holds none. The standing advertisement lists only SVC. The
// name parameter lets a second spec replace this one and stay distinguishable.
BlePeripheralSpec keyboard(std::string name = "Kbd") {
    return BlePeripheralSpec{
        .uuid = std::string(KBD),
        .name = std::move(name),
        .connected = true,
        .services = {{.uuid = std::string(SVC),
                      .characteristics = {{.uuid = std::string(CHR), .properties = 0x112, .value = bt::Bytes{'h', 'i'}}}},
                     {.uuid = "180A"}},
        .advertisement = bt::AdvertisementData{.local_name = "Kbd-adv", .service_uuids = {{std::string(SVC)}}},
    };
}

struct BluetoothSimTest : ::testing::Test {
    // Each World builds its own BluetoothSim; the fixture reaches it through this reference.
    World world{World::Options{.home = "/tmp/vk-world-test-home"}};
    BluetoothSim& ble = world.bluetooth_sim();
    time::ManualClock clock;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<bt::CentralManager> manager;

    void SetUp() override {
        // Must come before anything is logged, so event times start at zero on the manual clock.
        ble.set_clock(clock);
        // The label "CBqueue" is the subject that the create_queue fault rule in
        // DiscoveryFiltersAndFaultRules matches.
        manager = ble.create_central_manager(recorder, ble.create_queue("CBqueue"));
        ASSERT_TRUE(manager);
        // Drains the manager's first callback, so each test starts with an empty log.
        ble.settle();
        ASSERT_EQ(recorder->take(), std::vector<std::string>{"state 5"});
    }
    // The connect call still stays in ble.events(), which is why events[0] in
    // OperationsAnswerAsScripted is connect.
    std::shared_ptr<bt::Peripheral> connected() {
        auto p = ble.add_peripheral(keyboard());
        manager->connect(p);
        ble.settle();
        recorder->take();
        return p;
    }
};

TEST_F(BluetoothSimTest, RetrievesScansAndReplacesPeripherals) {
    auto first = ble.add_peripheral(keyboard());
    EXPECT_EQ(first->identifier(), "5A1B2C3D-0000-4000-8000-00000000000A");
    // Retrieval matches on the peripheral's services: 180A is in the spec, 180F is not.
    EXPECT_EQ(manager->retrieve_connected_peripherals({"180A"}).size(), 1u);
    EXPECT_TRUE(manager->retrieve_connected_peripherals({"180F"}).empty());

    // The advertisement lists only SVC, so a scan filtered on 180F reports nothing.
    manager->scan_for_peripherals(std::vector<std::string>{"180F"}, {});
    ble.advertise(KBD);
    ble.settle();
    EXPECT_TRUE(recorder->take().empty()) << "the filter names another service";

    // The unfiltered scan gets the standing advertisement at start with the spec's RSSI of -50.
    // The explicit advertise at -70 is then a duplicate and dropped, so one line with -50 remains.
    manager->scan_for_peripherals(std::nullopt, {.allow_duplicates = false});
    ble.advertise(KBD, std::nullopt, -70);
    ble.settle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"discover 5A1B2C3D-0000-4000-8000-00000000000A Kbd-adv -50"})
        << "the standing advertisement when the scan starts; the repeat is a duplicate";

    // Same UUID: the sim keeps the new object under it and answers that from peripheral().
    auto second = ble.add_peripheral(keyboard("Kbd-2"));
    EXPECT_NE(first, second);
    EXPECT_EQ(ble.peripheral(KBD), second);
    EXPECT_EQ(first->name(), "Kbd") << "the old object lives on";
    // stop_scan from the only scanning manager leaves the sim not scanning.
    manager->stop_scan();
    EXPECT_FALSE(ble.scanning());
}

TEST_F(BluetoothSimTest, OperationsAnswerAsScripted) {
    auto p = connected();
    auto c = ble.characteristic(KBD, CHR);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->properties(), 0x112u) << "bits from 0x80 up are kept";

    // Default behaviour: the read answers at once with the stored value.
    p->read_value(c);
    // The write rule covers both writes that follow, but the one without response has no callback,
    // so only one "written error=Busy" line appears.
    ble.set_behaviour(KBD, BleOperation::write, {.mode = BleBehaviour::Mode::fail, .error = "Busy"});
    p->write_value({1}, c, bt::WriteType::with_response);
    p->write_value({2}, c, bt::WriteType::without_response);
    // Two callbacks come, each reporting false although the request asks for true.
    ble.set_behaviour(KBD, BleOperation::set_notify, {.repeat = 2, .is_notifying = false});
    p->set_notify_value(true, c);
    ble.settle();
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"value hi", "written error=Busy", "notifying false",
                                                          "notifying false"}));

    // The held read and the two-second write produce nothing on settle. Advancing the clock
    // delivers only the write; release sends the read and answers how many were held.
    ble.set_behaviour(KBD, BleOperation::read, {.mode = BleBehaviour::Mode::hold});
    p->read_value(c);
    ble.set_behaviour(KBD, BleOperation::write, {.mode = BleBehaviour::Mode::delay, .delay = 2s});
    p->write_value({3}, c, bt::WriteType::with_response);
    ble.settle();
    EXPECT_TRUE(recorder->take().empty());
    clock.advance(2s);
    ble.settle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"written"});
    EXPECT_EQ(ble.release(KBD, BleOperation::read), 1u);
    ble.settle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"value hi"});

    auto events = ble.events();
    ASSERT_EQ(events.size(), 7u);  // connect, read, write ×3, set_notify, read
    EXPECT_EQ(events[0].op, BleOperation::connect);
    // Index 3 is the write without response: its bytes, its with_response flag, and the service
    // text uppercased.
    EXPECT_EQ(events[3].value, bt::Bytes{2});
    EXPECT_FALSE(events[3].with_response);
    EXPECT_EQ(events[3].service, "7D2F4D10-6F6B-4A2D-8B01-6D4653320001");
    // The set_notify event logs the request's true, not the false the scripted answer reported.
    EXPECT_TRUE(events[4].enabled);
    EXPECT_EQ(events[5].op, BleOperation::read);
    EXPECT_EQ(events[6].op, BleOperation::write);
    // Logged at call time, before the clock advanced, so the delayed write still carries t_ms 0.
    EXPECT_EQ(events[6].t_ms, 0);
}

TEST_F(BluetoothSimTest, DiscoveryFiltersAndFaultRules) {
    auto p = connected();
    // Only filter UUIDs the peripheral has come back: 180F is absent, so the list holds just 180A.
    p->discover_services(std::vector<std::string>{"180A", "180F"});
    ble.settle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"services 180A"}) << "a partial list";
    p->discover_characteristics(std::nullopt, ble.service(KBD, SVC));
    // The subject is the identifier as the sim writes it, uppercased; the rule's text "no" arrives
    // as the descriptors callback's error.
    world.faults().fail("bluetooth.discover_descriptors", "5A1B2C3D-0000-4000-8000-00000000000A", "no", 1);
    p->discover_descriptors(ble.characteristic(KBD, CHR));
    ble.settle();
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"characteristics 1", "descriptors error=no"}));

    // A failing connect goes to did_fail_to_connect with the rule's text and leaves the peripheral
    // disconnected.
    world.faults().fail("bluetooth.connect", "", "refused");
    manager->connect(p);
    ble.settle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"fail error=refused"});
    EXPECT_EQ(p->state(), bt::PeripheralState::disconnected);
    // The subject is the queue label; a failing create_queue answers nullptr.
    world.faults().fail("bluetooth.create_queue", "CBqueue", "no threads");
    EXPECT_EQ(ble.create_queue("CBqueue"), nullptr);
}

TEST_F(BluetoothSimTest, DropsNotificationsAndCancel) {
    auto p = connected();
    auto c = ble.characteristic(KBD, CHR);
    // Nothing is sent until set_notify has been confirmed.
    EXPECT_FALSE(ble.notify(KBD, CHR, {'a'})) << "not notifying";
    p->set_notify_value(true, c);
    ble.settle();  // notifying from the confirmation on
    EXPECT_TRUE(ble.notify(KBD, CHR, {'b'}));
    // The reconnected drop's disconnect line shows the same state number the connect line did,
    // with the sim's standard drop error.
    ble.drop(KBD, /*reconnected=*/true);
    ble.settle();
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"notifying true", "value b",
                                                          "disconnect 2 error=The peripheral dropped the connection."}));
    // A cancel disconnects with no error, and the state number changes from the reconnected
    // drop's.
    manager->cancel_connection(p);
    ble.settle();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"disconnect 0"});
}

TEST_F(BluetoothSimTest, EachNotificationIsReadAsItsOwnValue) {
    auto p = connected();
    auto c = ble.characteristic(KBD, CHR);
    p->set_notify_value(true, c);
    ble.settle();
    (void)recorder->take();
    // The next value is sent while the delegate is inside the first one's callback.
    recorder->on_value = [this] { EXPECT_TRUE(ble.notify(KBD, CHR, {'d'})); };
    // Sent from the test thread; its callback, on the queue's thread, sends 'd' through the hook.
    EXPECT_TRUE(ble.notify(KBD, CHR, {'c'}));
    ble.settle();
    ble.settle();  // the one sent from inside the callback
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"value c", "value d"}));
    // After both callbacks the stored value is the later one, though the first callback reported
    // 'c'.
    EXPECT_EQ(c->value(), (bt::Bytes{'d'}));
}

TEST_F(BluetoothSimTest, AHeldQueueRunsNothingUntilReleased) {
    auto queue = ble.create_queue("held");
    // Blocks the queue's thread inside an item, so anything posted after waits.
    auto hold = BluetoothSim::hold(*queue);
    hold.wait_held();
    bool ran = false;
    // The heap context is owned and freed by the item itself, matching the raw-pointer async_f
    // convention.
    auto* flag = new bool*(&ran);
    queue->async_f(flag, [](void* c) {
        std::unique_ptr<bool*> owned(static_cast<bool**>(c));
        **owned = true;
    });
    // Still false: the held thread has not reached the item.
    EXPECT_FALSE(ran);
    hold.release();
    queue.reset();  // runs what is queued, then ends
    EXPECT_TRUE(ran);
}

// The last reference to a queue is dropped on that queue's own thread, which cannot join itself.
// The BluetoothSim's joiner must join it when the world goes.
TEST(BluetoothSimLifetime, AQueueLetGoInsideItsOwnItemIsJoinedWhenTheWorldGoes) {
    struct Item {
        std::shared_ptr<bt::DispatchQueue> queue;
        std::atomic<bool> let_go{false};
        std::atomic<bool> returned{false};
    } item;
    {
        World world{World::Options{.home = "/tmp/vk-world-test-home"}};
        item.queue = world.bluetooth_sim().create_queue("CBqueue");
        ASSERT_TRUE(item.queue);
        auto* raw = item.queue.get();
        raw->async_f(&item, [](void* c) {
            auto* i = static_cast<Item*>(c);
            i->queue.reset();  // the last holder, on the queue's own thread
            i->let_go = true;
            std::this_thread::sleep_for(20ms);
            i->returned = true;
        });
        // The world goes while the let-go thread is still inside the item.
        while (!item.let_go.load()) std::this_thread::sleep_for(1ms);
    }
    // True only if the world's destruction waited out the item's 20 ms sleep before returning.
    EXPECT_TRUE(item.returned.load());
}

TEST(BluetoothSimRealClock, DelayedAnswersComeInDueOrderAndTheTimerEndsWithTheWorld) {
    auto recorder = std::make_shared<Recorder>();
    // The delayed answers run on a thread with this name; its presence and absence show the
    // timer's lifetime.
    auto has_timer = [] {
        const auto names = thread::process_thread_names();
        return std::find(names.begin(), names.end(), "bluetooth-sim-t") != names.end();
    };
    {
        World world{World::Options{.home = "/tmp/vk-world-test-home"}};
        auto& ble = world.bluetooth_sim();
        auto manager = ble.create_central_manager(recorder, ble.create_queue("CBqueue"));
        ASSERT_TRUE(manager);
        auto p = ble.add_peripheral(keyboard());
        manager->connect(p);
        ble.settle();
        auto c = ble.characteristic(KBD, CHR);
        ASSERT_TRUE(c);
        // Far apart, so that a busy machine between the two calls cannot swap their due times.
        ble.set_behaviour(KBD, BleOperation::write, {.mode = BleBehaviour::Mode::delay, .delay = 1s});
        p->write_value({1}, c, bt::WriteType::with_response);
        ble.set_behaviour(KBD, BleOperation::read, {.mode = BleBehaviour::Mode::delay, .delay = 10ms});
        p->read_value(c);
        EXPECT_TRUE(has_timer());
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        // Polls with a ten-second cap, because the real clock sets when the two answers arrive.
        while (recorder->lines().size() < 4 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        const auto lines = recorder->lines();
        ASSERT_EQ(lines.size(), 4u);  // state, connect, then the shorter delay first
        EXPECT_EQ(lines[2], "value hi");
        EXPECT_EQ(lines[3], "written");

        // One more waits while the world goes: it is dropped with the timer.
        ble.set_behaviour(KBD, BleOperation::read, {.mode = BleBehaviour::Mode::delay, .delay = 1h});
        p->read_value(c);
    }
    // No timer thread is left and no fifth line came: the pending read died with the world.
    EXPECT_EQ(thread::listed_threads_once("bluetooth-sim-t", 0), 0u);
    EXPECT_EQ(recorder->lines().size(), 4u);
}

TEST(BluetoothSimLifetime, ObjectsOutliveTheWorld) {
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<bt::CentralManager> manager;
    std::shared_ptr<bt::Peripheral> p;
    std::shared_ptr<bt::DispatchQueue> queue;
    {
        World world{World::Options{.home = "/tmp/vk-world-test-home"}};
        queue = world.bluetooth_sim().create_queue("CBqueue");
        manager = world.bluetooth_sim().create_central_manager(recorder, queue);
        p = world.bluetooth_sim().add_peripheral(keyboard());
    }
    // The world is gone, but the shared-owned manager, queue and peripheral still connect and
    // discover.
    manager->connect(p);
    p->discover_services(std::nullopt);
    manager.reset();
    // Once the hold is in place, every item queued before it has run, so the lines are complete.
    auto hold = BluetoothSim::hold(*queue);
    hold.wait_held();  // everything queued before has run
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"state 5", "connect 5A1B2C3D-0000-4000-8000-00000000000A 2",
                                                           "services 7D2F4D10-6F6B-4A2D-8B01-6D4653320001 180A"}));
}

TEST_F(BluetoothSimTest, ControlOpsDriveTheSimulationAndCallsAppearAsEvents) {
    const std::string k = "5A1B2C3D-0000-4000-8000-00000000000A";
    // Sends one JSON request line through the control table and answers the reply line.
    auto ask = [&](const std::string& line) { return answer_request(world, control_table(), line); };
    // A drop for a peripheral not yet added is an error naming the UUID.
    EXPECT_EQ(ask(R"({"op":"ble_drop","uuid":")" + k + R"("})"), R"({"ok":false,"error":"unknown peripheral: )" + k + R"("})");
    EXPECT_EQ(ask(R"({"op":"ble_peripheral","uuid":")" + k +
                  R"(","name":"Kbd","services":[{"uuid":"180A","characteristics":[{"uuid":"2A29","properties":16}]}]})"),
              R"({"ok":true})");
    // The peripheral op checks the UUID text and rejects one that is not a UUID.
    EXPECT_EQ(ask(R"({"op":"ble_peripheral","uuid":"nope"})"), R"({"ok":false,"error":"bad request: bad UUID: nope"})");
    EXPECT_EQ(ask(R"({"op":"ble_behaviour","uuid":")" + k + R"(","operation":"spin","mode":"hold"})"),
              R"({"ok":false,"error":"bad request: unknown operation: spin"})");
    // Setting a behaviour answers how many held callbacks it released; none are held yet.
    EXPECT_EQ(ask(R"({"op":"ble_behaviour","uuid":")" + k + R"(","operation":"connect","mode":"hold"})"),
              R"({"ok":true,"released":0})");
    // The characteristic must exist on the peripheral.
    EXPECT_EQ(ask(R"({"op":"ble_notify","uuid":")" + k + R"(","characteristic":"2A30","value":"00"})"),
              R"({"ok":false,"error":"unknown characteristic: 2A30"})");

    auto kbd = ble.peripheral(k);
    // Moves the manual clock, so the connect event carries t_ms 1500.
    clock.advance(1500ms);
    manager->connect(kbd);
    ble.settle();
    EXPECT_EQ(kbd->state(), bt::PeripheralState::connecting) << "held";
    // Moving off hold releases the held connect, so the answer reports 1.
    EXPECT_EQ(ask(R"({"op":"ble_behaviour","uuid":")" + k + R"(","operation":"connect","mode":"answer"})"),
              R"({"ok":true,"released":1})");
    ble.settle();
    EXPECT_EQ(kbd->state(), bt::PeripheralState::connected);
    kbd->discover_services(std::nullopt);
    ble.settle();
    kbd->discover_characteristics(std::nullopt, (*kbd->services())[0]);
    ble.settle();
    auto c = ble.characteristic(k, "2A29");
    // The write and set_notify both get t_ms 1520.
    clock.advance(20ms);
    kbd->write_value({0xab, 0x01}, c, bt::WriteType::without_response);
    kbd->set_notify_value(true, c);
    ble.settle();
    // The characteristic is matched in any case, and the hex value becomes bytes 1 and 2.
    EXPECT_EQ(ask(R"({"op":"ble_notify","uuid":")" + k + R"(","characteristic":"2a29","value":"0102"})"),
              R"({"ok":true,"notified":true})");
    ble.settle();  // the value is set with its callback, on the delegate's queue
    EXPECT_EQ(c->value(), (bt::Bytes{1, 2}));
    // Without reconnection the peripheral ends disconnected.
    EXPECT_EQ(ask(R"({"op":"ble_drop","uuid":")" + k + R"(","reconnected":false})"), R"({"ok":true})");
    ble.settle();
    EXPECT_EQ(kbd->state(), bt::PeripheralState::disconnected);

    // Members come in byte order.
    EXPECT_EQ(ask(R"({"op":"events","since":0})"),
              R"({"ok":true,"events":[)"
              R"({"kind":"ble","op":"connect","t_ms":1500,"uuid":")" + k + R"("},)"
              R"({"characteristic":"2A29","kind":"ble","op":"write","service":"180A","t_ms":1520,"uuid":")" + k +
                  R"(","value":"ab01","with_response":false},)"
              R"({"characteristic":"2A29","enabled":true,"kind":"ble","op":"set_notify","service":"180A","t_ms":1520,)"
              R"("uuid":")" + k + R"("}],"next":3})");
    // Discovery calls and the drop are not in the log; only connect, write and set_notify are. A
    // since equal to next answers no events and the same next.
    EXPECT_EQ(ask(R"({"op":"events","since":3})"), R"({"ok":true,"events":[],"next":3})");
}

}  // namespace bluetooth_sim_cases
}  // namespace
}  // namespace vk::platform::sim
