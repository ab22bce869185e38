#pragma once
// The worker that owns the central manager and every system object of the
// library. One thread serves the handles' requests and the delegate's events
// one at a time; results go back as one-shot replies and as events to the
// adapter and to each peripheral's handle.

#include "tidewire/api.hpp"
#include "tidewire/error.hpp"
#include "tidewire/src/corebluetooth/future.hpp"
#include "tidewire/src/corebluetooth/internal.hpp"
#include "tidewire/src/corebluetooth/peripheral_lifecycle.hpp"

#include "base/async/channel.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tidewire::corebluetooth {

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t PERIPHERAL_EVENT_CHANNEL_CAPACITY = 256;
inline constexpr std::string_view INTERNAL_TARGET = "tidewire::corebluetooth::internal";
inline constexpr std::string_view UNAVAILABLE = "Peripheral lifecycle or GATT target is no longer available";
inline constexpr std::string_view DEVICE_DISCONNECTED = "Device disconnected";
inline constexpr std::string_view WORKER_THREAD_NAME = "tidewire-worker";

// Worker to one peripheral handle.
namespace peripheral_event {
struct Disconnected {};
struct Notification {
    Uuid uuid;  // the characteristic's
    api::Bytes value;
};
struct ManufacturerData {
    std::uint16_t manufacturer_id;
    api::Bytes data;
    std::int16_t rssi;
};
struct ServiceData {
    std::unordered_map<Uuid, api::Bytes> service_data;
    std::int16_t rssi;
};
struct Services {
    std::vector<Uuid> services;
    std::int16_t rssi;
};
}  // namespace peripheral_event

using PeripheralEventInternal =
    std::variant<peripheral_event::Disconnected, peripheral_event::Notification, peripheral_event::ManufacturerData,
                 peripheral_event::ServiceData, peripheral_event::Services>;
using PeripheralEventSender = vk::async::BoundedSender<PeripheralEventInternal>;
using PeripheralEventReceiver = vk::async::BoundedReceiver<PeripheralEventInternal>;

// Worker to the adapter, applied in order.
namespace adapter_event {
struct AdapterStateChanged {
    std::int64_t state;  // raw manager state
};
struct DeviceDiscovered {
    Uuid uuid;
    std::optional<std::string> name;
    std::shared_ptr<PeripheralEventReceiver> event_receiver;
    std::shared_ptr<PeripheralLifecycle> lifecycle;
};
struct DeviceUpdated {
    Uuid uuid;
    std::string name;
};
struct DeviceDisconnected {
    Uuid uuid;
    std::shared_ptr<PeripheralLifecycle> lifecycle;  // the retired instance's
};
struct RetrievedServices {
    Uuid uuid;
    std::int16_t rssi;
    std::shared_ptr<PeripheralLifecycle> lifecycle;
    std::vector<Uuid> services;
};
struct PublicationComplete {
    std::uint64_t retrieval_generation;
    TidewireReply reply;
};
}  // namespace adapter_event

using CoreBluetoothEvent =
    std::variant<adapter_event::AdapterStateChanged, adapter_event::DeviceDiscovered, adapter_event::DeviceUpdated,
                 adapter_event::DeviceDisconnected, adapter_event::RetrievedServices,
                 adapter_event::PublicationComplete>;
using EventSender = vk::async::BoundedSender<CoreBluetoothEvent>;
using EventReceiver = vk::async::BoundedReceiver<CoreBluetoothEvent>;

struct WorkerOptions {
    // The fence counter's start (tests reach its limit from here).
    std::uint64_t fence_generation = 0;
};

// Checks the authorization, then starts the worker thread (owned for the life
// of the process; it never ends) and answers the request sender. Authorization
// restricted or denied: PermissionDenied, no thread. A thread that cannot be
// started is a fault (std::runtime_error).
[[nodiscard]] Result<RequestSender> run_corebluetooth_thread(EventSender events, WorkerOptions options = {});

}  // namespace tidewire::corebluetooth
