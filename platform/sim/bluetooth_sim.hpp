#pragma once
// The simulated Bluetooth LE world: peripherals with GATT trees that advertise,
// are connected to the system already, connect, drop and answer every GATT
// call with a scripted behaviour (at once, late on the clock, held until
// released, twice, with an error). Callbacks go to the delegates on the
// manager's queue, one at a time on the queue's thread.
//
// Every object (managers, queues, peripherals, their trees) is shared-owned
// and holds what it needs, so a worker that outlives the test or the world
// touches nothing freed; calls that reach a world that is gone do nothing.
//
// Operation names in the call log and for fault rules (subject in brackets):
//   bluetooth.authorization, bluetooth.create_queue [label], bluetooth.create_manager,
//   bluetooth.retrieve_connected, bluetooth.scan, bluetooth.stop_scan,
//   bluetooth.connect / bluetooth.cancel / bluetooth.discover_services /
//   bluetooth.discover_characteristics / bluetooth.discover_descriptors /
//   bluetooth.read / bluetooth.write / bluetooth.set_notify /
//   bluetooth.read_descriptor / bluetooth.write_descriptor [peripheral uuid]
// A failing create_* answers nullptr, a failing retrieve answers no
// peripheral, a failing scan does not scan; a failing peripheral operation
// answers its callback with the rule's text as the error (a failing connect
// calls did_fail_to_connect), and a failing write without response is lost.

#include "platform/bluetooth.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/late_joiner.hpp"

#include "base/json/value.hpp"
#include "base/time/clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform::sim {

struct BleDescriptorSpec {
    std::string uuid{};
    bt::DescriptorValue value{};
};

struct BleCharacteristicSpec {
    std::string uuid{};
    bt::Properties properties = 0;
    std::optional<bt::Bytes> value{};
    std::vector<BleDescriptorSpec> descriptors{};
};

struct BleServiceSpec {
    std::string uuid{};
    bool primary = true;
    std::vector<BleCharacteristicSpec> characteristics{};
};

struct BlePeripheralSpec {
    std::string uuid{};                 // the identifier, any case
    std::optional<std::string> name{};  // raw bytes
    bool connected = false;           // connected to the system (retrievable)
    std::vector<BleServiceSpec> services{};
    // Sent to scanning managers when a scan starts (and by advertise()).
    std::optional<bt::AdvertisementData> advertisement{};
    std::int64_t rssi = -50;
};

enum class BleOperation {
    connect,
    cancel,
    discover_services,
    discover_characteristics,
    discover_descriptors,
    read,
    write,
    set_notify,
    read_descriptor,
    write_descriptor,
};
[[nodiscard]] std::string_view ble_operation_name(BleOperation op);  // "connect", "set_notify", ...
[[nodiscard]] std::optional<BleOperation> parse_ble_operation(std::string_view name);

struct BleBehaviour {
    enum class Mode {
        answer,  // the callback at once
        fail,    // the callback at once, with `error`
        hold,    // kept until release()
        delay,   // after `delay` on the world's clock
    };
    Mode mode = Mode::answer;
    std::string error = "The operation failed.";
    time::Duration delay{};
    int repeat = 1;  // how many times the callback comes
    // set_notify: the notification state the callback reports (the request's by default).
    std::optional<bool> is_notifying{};
};

// One call the program made, for the control socket's "ble" events.
struct BleEvent {
    BleOperation op = BleOperation::connect;  // connect, cancel, read, write or set_notify
    std::string uuid{};
    std::string service{};
    std::string characteristic{};
    bt::Bytes value{};          // write
    bool with_response = true;  // write
    bool enabled = false;       // set_notify
    std::int64_t t_ms = 0;      // since the world began, on its clock
};

// The event as the world's event log keeps it: {"op", "uuid", "t_ms"}, with
// "service" and "characteristic" for read, write and set_notify, "value" (hex)
// and "with_response" for write, "enabled" for set_notify.
[[nodiscard]] json::Object ble_event_fields(const BleEvent& event);

// Holds a queue's thread inside one item until released (or destroyed).
class QueueHold {
public:
    QueueHold(QueueHold&&) noexcept = default;
    QueueHold& operator=(QueueHold&&) noexcept = default;
    ~QueueHold();
    // Blocks until the queue's thread is inside the hold.
    void wait_held();
    void release();

    struct State;
    explicit QueueHold(std::shared_ptr<State> state) : m_state(std::move(state)) {}

private:
    std::shared_ptr<State> m_state;
};

class BluetoothSim final : public bt::Bluetooth {
public:
    BluetoothSim(std::shared_ptr<Faults> faults, time::Clock& clock = time::system_clock());
    ~BluetoothSim() override;
    BluetoothSim(const BluetoothSim&) = delete;
    BluetoothSim& operator=(const BluetoothSim&) = delete;

    bt::Authorization authorization() override;
    std::shared_ptr<bt::DispatchQueue> create_queue(std::string_view label) override;
    std::shared_ptr<bt::CentralManager> create_central_manager(std::weak_ptr<bt::CentralManagerDelegate> delegate,
                                                               std::shared_ptr<bt::DispatchQueue> queue) override;

    // Scripting. Clock for delays and event times; it must outlive their use.
    void set_clock(time::Clock& clock);
    void set_authorization(bt::Authorization authorization);
    // Every manager takes the state and reports it through did_update_state.
    void set_state(bt::ManagerState state);
    [[nodiscard]] bt::ManagerState state() const;

    // Adds a peripheral; a known UUID gets a new object in place of the old
    // one, which lives on for whoever holds it. Answers the new object.
    std::shared_ptr<bt::Peripheral> add_peripheral(BlePeripheralSpec spec);
    // The current object under a UUID (any case).
    [[nodiscard]] std::shared_ptr<bt::Peripheral> peripheral(std::string_view uuid) const;
    [[nodiscard]] bool knows(std::string_view uuid) const;
    // Sets a peripheral's "connected to the system" mark.
    void set_system_connected(std::string_view uuid, bool connected);

    // Sends an advertisement of the peripheral to every manager scanning for it
    // (its standing advertisement when `advertisement` is absent).
    void advertise(std::string_view uuid, std::optional<bt::AdvertisementData> advertisement = std::nullopt,
                   std::optional<std::int64_t> rssi = std::nullopt);
    // The peripheral loses its connection: did_disconnect with an error. With
    // `reconnected` it is connected again before the callback is handled.
    void drop(std::string_view uuid, bool reconnected = false);
    // A value pushed by the peripheral: the characteristic's value becomes
    // `value` and, when it is notifying, did_update_value follows. Answers
    // whether a callback was sent.
    bool notify(std::string_view uuid, std::string_view characteristic, bt::Bytes value);
    // How the peripheral answers one operation from now on.
    void set_behaviour(std::string_view uuid, BleOperation op, BleBehaviour behaviour);
    // Sends every callback held for (uuid, op); answers how many.
    std::size_t release(std::string_view uuid, BleOperation op);

    // The current peripheral's GATT objects (nullptr when absent).
    [[nodiscard]] std::shared_ptr<bt::Service> service(std::string_view uuid, std::string_view service) const;
    [[nodiscard]] std::shared_ptr<bt::Characteristic> characteristic(std::string_view uuid,
                                                                     std::string_view characteristic) const;
    [[nodiscard]] std::shared_ptr<bt::Descriptor> descriptor(std::string_view uuid, std::string_view characteristic,
                                                             std::string_view descriptor) const;
    // Cuts an attribute from its parent (a characteristic from its service, a
    // descriptor from its characteristic), as when the parent went away.
    static void detach(const std::shared_ptr<bt::Characteristic>& characteristic);
    static void detach(const std::shared_ptr<bt::Descriptor>& descriptor);
    static void set_descriptor_value(const std::shared_ptr<bt::Descriptor>& descriptor, bt::DescriptorValue value);

    // Runs `callback` on every live manager's queue with its delegate: any
    // callback, with any object (a stale one, one without a parent).
    void fire(std::function<void(bt::CentralManager&, bt::CentralManagerDelegate&)> callback);
    // The same for a peripheral's own delegate, on the queue of the manager
    // that last connected it.
    void fire(const std::shared_ptr<bt::Peripheral>& peripheral, std::function<void(bt::PeripheralDelegate&)> callback);

    // Holds the queue's thread (the next item waits until release).
    [[nodiscard]] static QueueHold hold(bt::DispatchQueue& queue);
    // Blocks until everything queued on every live manager's queue so far has run.
    void settle();
    [[nodiscard]] std::vector<std::shared_ptr<bt::CentralManager>> managers() const;
    [[nodiscard]] bool scanning() const;

    [[nodiscard]] std::vector<BleEvent> events() const;
    // Also hands each call to `sink` (under the simulation's lock: it must not
    // call back). Cleared when this object goes, so late calls reach nothing.
    void set_event_sink(std::function<void(const BleEvent&)> sink);
    // Further observers of every call, after the sink and under the same
    // rule; the id removes one again.
    std::size_t add_event_observer(std::function<void(const BleEvent&)> observer);
    void remove_event_observer(std::size_t id);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
    // Joins the threads of queues let go inside their own items (closed when
    // this goes; a queue may outlive it).
    std::shared_ptr<LateJoiner> m_joiner = std::make_shared<LateJoiner>();
};

}  // namespace vk::platform::sim
