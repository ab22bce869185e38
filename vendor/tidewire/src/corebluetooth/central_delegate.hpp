#pragma once
// The central delegate: the one object that is both the central manager's
// delegate and every connected peripheral's. Each callback copies what the
// worker needs out of the system's objects into a CentralDelegateEvent and
// hands it over on the delegate-event channel, blocking the dispatch queue
// until the channel takes it: a slow worker stalls the queue, nothing is
// dropped. A fault inside a callback ends the process (it never unwinds into
// the platform layer).

#include "tidewire/api.hpp"

#include "base/async/channel.hpp"
#include "platform/bluetooth.hpp"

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

namespace bt = vk::platform::bt;

inline constexpr std::size_t DELEGATE_EVENT_CHANNEL_CAPACITY = 256;
inline constexpr std::string_view CENTRAL_DELEGATE_TARGET = "tidewire::corebluetooth::central_delegate";
// The delegate-event channel's send-error text (its receiver is gone).
inline constexpr std::string_view DELEGATE_SEND_ERROR = "channel closed";
inline constexpr std::string_view MISSING_DESCRIPTOR_PARENT = "descriptor callback did not include a parent service";

using PeripheralRef = std::shared_ptr<bt::Peripheral>;
using ErrorText = std::optional<std::string>;

namespace event {
struct Fence {
    std::uint64_t generation;
};
struct ManagerStateChanged {
    std::int64_t state;  // raw
};
struct DiscoveredPeripheral {
    PeripheralRef peripheral;
    std::optional<std::string> name;  // the advertised local name
};
struct DiscoveredServices {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    std::unordered_map<Uuid, std::shared_ptr<bt::Service>> services;
    ErrorText error;
};
struct ManufacturerData {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    std::uint16_t manufacturer_id;
    api::Bytes data;
    std::int16_t rssi;
};
struct ServiceData {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    std::unordered_map<Uuid, api::Bytes> service_data;
    std::int16_t rssi;
};
struct ServicesAdvertisement {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    std::vector<Uuid> services;
    std::int16_t rssi;
};
struct DiscoveredCharacteristics {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    std::unordered_map<Uuid, std::shared_ptr<bt::Characteristic>> characteristics;
    ErrorText error;
};
struct DiscoveredDescriptors {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    Uuid characteristic_uuid;
    std::unordered_map<Uuid, std::shared_ptr<bt::Descriptor>> descriptors;
    ErrorText error;
};
struct Connected {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
};
struct DiscoveryFailed {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    std::string_view target_kind;  // "descriptor"
    std::string message;
};
struct ConnectionFailed {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    ErrorText error;
};
struct Disconnected {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
};
struct NotificationStateUpdated {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    Uuid characteristic_uuid;
    bool is_notifying;
    ErrorText error;
};
struct CharacteristicValueUpdated {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    Uuid characteristic_uuid;
    api::Bytes value;
    ErrorText error;
};
struct CharacteristicWritten {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    Uuid characteristic_uuid;
    ErrorText error;
};
struct DescriptorValueUpdated {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    Uuid characteristic_uuid;
    Uuid descriptor_uuid;
    api::Bytes value;
    ErrorText error;
};
struct DescriptorWritten {
    Uuid peripheral_uuid;
    PeripheralRef peripheral;
    Uuid service_uuid;
    Uuid characteristic_uuid;
    Uuid descriptor_uuid;
    ErrorText error;
};
}  // namespace event

// Kinds in this order (the index is the kind number).
using CentralDelegateEvent =
    std::variant<event::Fence, event::ManagerStateChanged, event::DiscoveredPeripheral, event::DiscoveredServices,
                 event::ManufacturerData, event::ServiceData, event::ServicesAdvertisement,
                 event::DiscoveredCharacteristics, event::DiscoveredDescriptors, event::Connected,
                 event::DiscoveryFailed, event::ConnectionFailed, event::Disconnected,
                 event::NotificationStateUpdated, event::CharacteristicValueUpdated, event::CharacteristicWritten,
                 event::DescriptorValueUpdated, event::DescriptorWritten>;

using DelegateEventSender = vk::async::BoundedSender<CentralDelegateEvent>;
using DelegateEventReceiver = vk::async::BoundedReceiver<CentralDelegateEvent>;

// A service, characteristic or descriptor UUID text of the system (4, 8 or
// 36 characters) as a 128-bit UUID, short forms on the Bluetooth base UUID. A
// text that does not parse is a fault (std::logic_error).
[[nodiscard]] Uuid cbuuid_to_uuid(std::string_view uuid_string);
// The system's UUID object for a UUID, made from its 36-character text.
[[nodiscard]] std::string uuid_to_cbuuid(const Uuid& uuid);

// Debug texts of the trace lines.
[[nodiscard]] std::string peripheral_debug(const bt::Peripheral& peripheral);
[[nodiscard]] std::string service_debug(const bt::Service& service);
[[nodiscard]] std::string characteristic_debug(const bt::Characteristic& characteristic);
[[nodiscard]] std::string descriptor_debug(const bt::Descriptor& descriptor);
[[nodiscard]] std::string localized_description(const ErrorText& error);

class TidewireCentralManagerDelegate final : public bt::CentralManagerDelegate,
                                             public bt::PeripheralDelegate,
                                             public std::enable_shared_from_this<TidewireCentralManagerDelegate> {
public:
    // Fills the slot with `sender` and sets the flag.
    explicit TidewireCentralManagerDelegate(DelegateEventSender sender);
    // Releases the stored sender when the flag is set: the worker has one producer less.
    ~TidewireCentralManagerDelegate() override;
    TidewireCentralManagerDelegate(const TidewireCentralManagerDelegate&) = delete;
    TidewireCentralManagerDelegate& operator=(const TidewireCentralManagerDelegate&) = delete;

    // Blocks the calling thread until the channel takes the event; logs and
    // drops it when the receiver is gone.
    void send_event(CentralDelegateEvent event);

    void did_update_state(bt::CentralManager& central) override;
    void did_connect(bt::CentralManager& central, const PeripheralRef& peripheral) override;
    void did_disconnect(bt::CentralManager& central, const PeripheralRef& peripheral, const ErrorText& error) override;
    void did_fail_to_connect(bt::CentralManager& central, const PeripheralRef& peripheral,
                             const ErrorText& error) override;
    void did_discover(bt::CentralManager& central, const PeripheralRef& peripheral,
                      const bt::AdvertisementData& advertisement, std::int64_t rssi) override;

    void did_discover_services(const PeripheralRef& peripheral, const ErrorText& error) override;
    void did_discover_included_services(const PeripheralRef& peripheral, const std::shared_ptr<bt::Service>& service,
                                        const ErrorText& error) override;
    void did_discover_characteristics(const PeripheralRef& peripheral, const std::shared_ptr<bt::Service>& service,
                                      const ErrorText& error) override;
    void did_discover_descriptors(const PeripheralRef& peripheral,
                                  const std::shared_ptr<bt::Characteristic>& characteristic,
                                  const ErrorText& error) override;
    void did_update_value(const PeripheralRef& peripheral, const std::shared_ptr<bt::Characteristic>& characteristic,
                          const ErrorText& error) override;
    void did_write_value(const PeripheralRef& peripheral, const std::shared_ptr<bt::Characteristic>& characteristic,
                         const ErrorText& error) override;
    void did_update_notification_state(const PeripheralRef& peripheral,
                                       const std::shared_ptr<bt::Characteristic>& characteristic,
                                       const ErrorText& error) override;
    void did_read_rssi(const PeripheralRef& peripheral, std::int64_t rssi, const ErrorText& error) override;
    void did_update_value(const PeripheralRef& peripheral, const std::shared_ptr<bt::Descriptor>& descriptor,
                          const ErrorText& error) override;
    void did_write_value(const PeripheralRef& peripheral, const std::shared_ptr<bt::Descriptor>& descriptor,
                         const ErrorText& error) override;

private:
    std::optional<DelegateEventSender> m_slot;
    bool m_flag = false;
};

// The library's handle to a delegate instance (shared).
class CentralDelegate {
public:
    // A new instance holding `sender`.
    [[nodiscard]] static CentralDelegate create(DelegateEventSender sender);

    [[nodiscard]] std::weak_ptr<bt::CentralManagerDelegate> as_central_delegate() const { return m_object; }
    [[nodiscard]] TidewireCentralManagerDelegate& object() const { return *m_object; }

private:
    explicit CentralDelegate(std::shared_ptr<TidewireCentralManagerDelegate> object) : m_object(std::move(object)) {}
    std::shared_ptr<TidewireCentralManagerDelegate> m_object;
};

}  // namespace tidewire::corebluetooth
