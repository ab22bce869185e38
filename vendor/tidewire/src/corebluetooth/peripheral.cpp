/*
 * Gives each discovered peripheral a cheap handle over shared state and turns its calls into
 * requests to the CoreBluetooth worker. create() builds the Shared state and spawns an event loop
 * that applies advertisement and notification events to it. Each operation coroutine keeps its own
 * reference to Shared, sends a message carrying a TidewireFuture reply handle, and awaits the
 * answer. Reads, writes and subscribes first take the peripheral's GATT operation lock and hand
 * its guard to the reply state; connect and the connected-state query skip it. The lifecycle
 * object supplies the token stamped on requests and holds the discovered services.
 */
#include "tidewire/src/corebluetooth/peripheral.hpp"

#include "tidewire/src/common/adapter_manager.hpp"

#include "base/async/mutex.hpp"
#include "base/log/log.hpp"

#include <fmt/core.h>

#include <mutex>
#include <utility>

namespace tidewire::corebluetooth {

namespace {

using vk::log::Level;

#define TW_LOG(level, ...) VK_LOG_TARGET(level, PERIPHERAL_TARGET, __VA_ARGS__)

// Every value handed to an awaited call is built in a named local first: GCC 12
// can destroy temporaries of a co_await expression twice.

// The connected state of a system peripheral.
constexpr std::int64_t STATE_CONNECTED = 2;

// A worker's failure text as the caller's error. A reply state that lost its
// last answering holder says "Channel closed": the worker is gone or dropped
// the request, as for a request that could not be sent.
Error failure(const reply::Err& err) {
    if (err.text == CHANNEL_CLOSED) return Error::channel_closed();
    return Error::runtime_error(err.text);
}

}  // namespace

// State shared by every copy of a Peripheral and by its event loop. properties is the only field
// read and written under properties_mutex.
struct Peripheral::Shared {
    Shared(Uuid uuid, std::optional<std::string> name, std::weak_ptr<common::AdapterManager> m, RequestSender sender,
           std::shared_ptr<PeripheralLifecycle> l)
        : id{uuid},
          notifications_channel(vk::async::broadcast<api::ValueNotification>(NOTIFICATION_CAPACITY).first),
          manager(std::move(m)),
          lifecycle(std::move(l)),
          message_sender(std::move(sender)) {
        properties.local_name = std::move(name);
    }

    const api::PeripheralId id;
    mutable std::mutex properties_mutex;
    api::PeripheralProperties properties;
    vk::async::BroadcastSender<api::ValueNotification> notifications_channel;
    // Weak, so a peripheral never keeps the adapter's manager alive; once the manager is gone,
    // events are only logged.
    std::weak_ptr<common::AdapterManager> manager;
    const std::shared_ptr<PeripheralLifecycle> lifecycle;
    // Held by shared pointer so that lock_owned can hand out guards that are moved into reply
    // states and outlive the call that took them.
    const std::shared_ptr<vk::async::Mutex<>> gatt_operation_lock = std::make_shared<vk::async::Mutex<>>();
    const RequestSender message_sender;

    void emit_event(api::CentralEvent event) const {
        if (auto m = manager.lock()) {
            m->emit(std::move(event));
            return;
        }
        TW_LOG(Level::trace, "Could not emit an event. AdapterManager has been dropped");
    }

    // A reply state holding this peripheral's GATT-operation guard, with the
    // handle for the request. Waiting for the lock can be given up: nothing
    // has been sent then.
    struct GattOperation {
        TidewireFuture future;
        TidewireReply reply;
    };
    // The future and its reply handle exist before the lock is awaited. If the waiting coroutine
    // is abandoned, both are destroyed with it, and no request has been sent.
    vk::async::Task<GattOperation> begin_gatt_operation() const {
        TidewireFuture future;
        TidewireReply reply = future.reply_handle();
        auto guard = co_await gatt_operation_lock->lock_owned();
        // The guard travels with the reply state, so the next operation waits on this one's reply
        // state rather than on this coroutine's frame.
        reply.attach_completion_guard(std::move(guard));
        co_return GattOperation{std::move(future), std::move(reply)};
    }

    // Stamps the lifecycle token current at send time, so an instance retired while the lock was
    // awaited is not addressed with an older token.
    [[nodiscard]] message::CharacteristicTarget target(const Uuid& service, const Uuid& characteristic) const {
        // Read after the operation lock is held, right before the send.
        return {id.uuid, lifecycle->token(), service, characteristic};
    }

    // Runs on the event loop's task. A notification goes to subscribed streams, and each
    // advertisement kind updates properties and emits an adapter event. Any other kind is ignored
    // here.
    void apply(PeripheralEventInternal event) {
        std::visit(
            [this](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, peripheral_event::Notification>) {
                    // With no stream subscribed the value is dropped.
                    (void)notifications_channel.send(api::ValueNotification{e.uuid, std::move(e.value)});
                } else if constexpr (std::is_same_v<E, peripheral_event::ManufacturerData>) {
                    std::lock_guard lock(properties_mutex);
                    properties.rssi = e.rssi;
                    // Manufacturer entries are merged by id, and the event carries the whole
                    // merged map, emitted while the lock is held. For example, ids 1 and 2 seen
                    // earlier and id 2 seen again give an event listing both.
                    properties.manufacturer_data.insert_or_assign(e.manufacturer_id, std::move(e.data));
                    emit_event(api::ManufacturerDataAdvertisement{id, properties.manufacturer_data});
                } else if constexpr (std::is_same_v<E, peripheral_event::ServiceData>) {
                    // Copied into an ordered map so the event can own it while properties take
                    // per-entry copies. Unlike manufacturer data, the event carries only this
                    // advertisement's entries.
                    std::map<Uuid, api::Bytes> data(e.service_data.begin(), e.service_data.end());
                    std::lock_guard lock(properties_mutex);
                    properties.rssi = e.rssi;
                    for (const auto& [uuid, bytes] : data) properties.service_data.insert_or_assign(uuid, bytes);
                    emit_event(api::ServiceDataAdvertisement{id, std::move(data)});
                } else if constexpr (std::is_same_v<E, peripheral_event::Services>) {
                    std::lock_guard lock(properties_mutex);
                    properties.rssi = e.rssi;
                    // The service list replaces the stored one outright instead of merging with
                    // it.
                    properties.services = e.services;
                    emit_event(api::ServicesAdvertisement{id, std::move(e.services)});
                }
                // Disconnected: the worker retires the instance itself.
            },
            event);
    }
};

namespace {

using Shared = Peripheral::Shared;
using vk::async::Task;

// Every operation holds its own reference to the state, so a caller may drop
// its handle while the operation runs.

Task<void> event_loop(std::shared_ptr<Shared> shared, std::shared_ptr<PeripheralEventReceiver> events) {
    // Ends only when the receiver reports closed. Until then, this loop's reference keeps Shared
    // alive even after every Peripheral handle is dropped.
    while (true) {
        auto event = co_await events->recv();
        if (!event) break;
        shared->apply(std::move(*event));
    }
    TW_LOG(Level::info, "Event receiver died, breaking out of corebluetooth device loop.");
}

Task<Result<void>> do_connect(std::shared_ptr<Shared> shared, std::vector<Uuid> services) {
    // An empty list fails before any message is built. A connect from here always names its
    // services and never discovers descriptors.
    if (services.empty()) co_return std::unexpected(Error::other(std::string(EMPTY_CONNECT_LIST)));
    ConnectionDiscoveryPlan plan;
    plan.services = services;
    plan.discover_descriptors = false;
    TidewireFuture future;
    const std::uint64_t token = shared->lifecycle->token();
    message::ConnectPeripheral request{.peripheral = shared->id.uuid, .lifecycle_token = token, .plan = {},
                                       .future = future.reply_handle()};
    request.plan = std::move(plan);
    CoreBluetoothMessage m(std::move(request));
    auto sent = co_await send_request(shared->message_sender, std::move(m));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await future.wait();
    if (auto* connected = std::get_if<reply::Connected>(&reply)) {
        // commit_services receives the token read before the send, together with the
        // DeviceConnected emission as its callback. A false answer fails the connect as
        // not_connected instead of reporting success.
        const bool committed = shared->lifecycle->commit_services(token, std::move(connected->services), [&] {
            shared->emit_event(api::DeviceConnected{shared->id});
        });
        if (!committed) co_return std::unexpected(Error::not_connected());
        TW_LOG(Level::trace, "Device connected!");
        co_return Result<void>{};
    }
    if (auto* err = std::get_if<reply::Err>(&reply)) co_return std::unexpected(failure(*err));
    // A reply that is neither Connected nor Err is treated as an unexpected callback.
    co_return std::unexpected(Error::unexpected_callback());
}

Task<Result<bool>> do_is_connected(std::shared_ptr<Shared> shared) {
    TidewireFuture future;
    CoreBluetoothMessage m(message::IsConnected{shared->id.uuid, shared->lifecycle->token(), future.reply_handle()});
    auto sent = co_await send_request(shared->message_sender, std::move(m));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await future.wait();
    // True only when the reported state equals STATE_CONNECTED; any other number, for example 0 or
    // 1, gives false.
    if (auto* state = std::get_if<reply::State>(&reply)) co_return state->state == STATE_CONNECTED;
    if (auto* err = std::get_if<reply::Err>(&reply)) co_return std::unexpected(failure(*err));
    co_return std::unexpected(Error::other("Unexpected CoreBluetooth connected-state reply: " + debug(reply)));
}

// Sends a GATT request built under the operation lock and waits for its reply.
Task<Result<CoreBluetoothReply>> send_and_wait(std::shared_ptr<Shared> shared, TidewireFuture future,
                                               CoreBluetoothMessage m) {
    auto sent = co_await send_request(shared->message_sender, std::move(m));
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await future.wait();
    // Worker errors are mapped here, so each caller only checks for its own success kind.
    if (auto* err = std::get_if<reply::Err>(&reply)) co_return std::unexpected(failure(*err));
    co_return reply;
}

Task<Result<api::Bytes>> do_read(std::shared_ptr<Shared> shared, Uuid service, Uuid characteristic) {
    auto op = co_await shared->begin_gatt_operation();
    CoreBluetoothMessage m(message::ReadValue{shared->target(service, characteristic), std::move(op.reply)});
    auto reply = co_await send_and_wait(shared, op.future, std::move(m));
    if (!reply) co_return std::unexpected(reply.error());
    if (auto* value = std::get_if<reply::ReadResult>(&*reply)) co_return std::move(value->value);
    co_return std::unexpected(Error::unexpected_callback());
}

Task<Result<void>> do_write(std::shared_ptr<Shared> shared, Uuid service, Uuid characteristic, api::Bytes data,
                            api::WriteType write_type) {
    auto op = co_await shared->begin_gatt_operation();
    CoreBluetoothMessage m(
        message::WriteValue{shared->target(service, characteristic), std::move(data), write_type, std::move(op.reply)});
    auto reply = co_await send_and_wait(shared, op.future, std::move(m));
    if (!reply) co_return std::unexpected(reply.error());
    // Both write types expect an Ok reply; any other kind is reported as an unexpected callback.
    if (!std::holds_alternative<reply::Ok>(*reply)) co_return std::unexpected(Error::unexpected_callback());
    co_return Result<void>{};
}

Task<Result<void>> do_subscribe(std::shared_ptr<Shared> shared, Uuid service, Uuid characteristic) {
    auto op = co_await shared->begin_gatt_operation();
    CoreBluetoothMessage m(message::Subscribe{shared->target(service, characteristic), std::move(op.reply)});
    auto reply = co_await send_and_wait(shared, op.future, std::move(m));
    if (!reply) co_return std::unexpected(reply.error());
    if (!std::holds_alternative<reply::Ok>(*reply)) co_return std::unexpected(Error::unexpected_callback());
    TW_LOG(Level::trace, "subscribed!");
    co_return Result<void>{};
}

}  // namespace

Task<std::optional<api::ValueNotification>> NotificationStream::next() {
    while (true) {
        // A lagged error means this receiver fell behind the broadcast's capacity; the skip is
        // logged and reading continues. Any other error means the channel closed, and the stream
        // ends with nullopt.
        auto r = co_await m_rx.recv();
        if (r) co_return std::move(*r);
        if (!r.error().is_lagged()) co_return std::nullopt;
        TW_LOG(Level::warn, "BLE notification receiver lagged: channel lagged by {}", r.error().skipped);
    }
}

Peripheral Peripheral::create(const vk::async::Executor& executor, Uuid uuid, std::optional<std::string> name,
                              std::weak_ptr<common::AdapterManager> manager,
                              std::shared_ptr<PeripheralEventReceiver> events, RequestSender sender,
                              std::shared_ptr<PeripheralLifecycle> lifecycle) {
    auto shared =
        std::make_shared<Shared>(uuid, std::move(name), std::move(manager), std::move(sender), std::move(lifecycle));
    // The detached loop holds its own reference to shared, so the returned handle can be dropped
    // while events keep being applied.
    vk::async::spawn_detached(executor, event_loop(shared, std::move(events)));
    return Peripheral(std::move(shared));
}

api::PeripheralId Peripheral::id() const { return m_shared->id; }

api::PeripheralProperties Peripheral::properties() const {
    std::lock_guard lock(m_shared->properties_mutex);
    return m_shared->properties;
}

// Read from the lifecycle object, so a retired instance answers with an empty set.
std::set<api::Service> Peripheral::services() const { return m_shared->lifecycle->services(); }

std::set<api::Characteristic> Peripheral::characteristics() const {
    std::set<api::Characteristic> out;
    // Characteristics of all services are gathered into one set, where equal entries collapse into
    // one.
    for (const auto& s : services()) out.insert(s.characteristics.begin(), s.characteristics.end());
    return out;
}

std::uint64_t Peripheral::lifecycle_token() const { return m_shared->lifecycle->token(); }

const std::shared_ptr<PeripheralLifecycle>& Peripheral::lifecycle() const { return m_shared->lifecycle; }

Task<Result<void>> Peripheral::connect_with_services(std::vector<Uuid> services) const {
    return do_connect(m_shared, std::move(services));
}

Task<Result<bool>> Peripheral::is_connected() const { return do_is_connected(m_shared); }

Task<Result<api::Bytes>> Peripheral::read(const api::Characteristic& characteristic) const {
    return do_read(m_shared, characteristic.service_uuid, characteristic.uuid);
}

Task<Result<void>> Peripheral::write(const api::Characteristic& characteristic, api::Bytes data,
                                     api::WriteType write_type) const {
    return do_write(m_shared, characteristic.service_uuid, characteristic.uuid, std::move(data), write_type);
}

Task<Result<void>> Peripheral::subscribe(const api::Characteristic& characteristic) const {
    return do_subscribe(m_shared, characteristic.service_uuid, characteristic.uuid);
}

NotificationStream Peripheral::notifications() const {
    // Each call subscribes a fresh receiver, which sees only values sent after this point.
    return NotificationStream(m_shared->notifications_channel.subscribe());
}

// Changes only the stored name; no adapter event is emitted.
void Peripheral::update_name(std::string name) const {
    std::lock_guard lock(m_shared->properties_mutex);
    m_shared->properties.local_name = std::move(name);
}

void Peripheral::update_retrieved_services(std::vector<Uuid> services, std::int16_t rssi) const {
    {
        std::lock_guard lock(m_shared->properties_mutex);
        m_shared->properties.rssi = rssi;
        m_shared->properties.services = services;
    }
    m_shared->emit_event(api::ServicesAdvertisement{m_shared->id, std::move(services)});
}

}  // namespace tidewire::corebluetooth

#undef TW_LOG
