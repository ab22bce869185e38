/*
 * Turns each platform Bluetooth callback into a CentralDelegateEvent and pushes it onto the
 * delegate-event channel. Every callback body runs under contain, so any exception, such as a UUID
 * text that does not parse, ends the process instead of returning to the platform. The delegate
 * holds an optional sender. send_event copies it and blocks until the channel accepts the event,
 * and logs an error when the slot is empty or the receiver is gone. Attribute callbacks first
 * climb from descriptor to characteristic to service. Without a parent they warn and send nothing,
 * except descriptor discovery, which sends a DiscoveryFailed event.
 */
#include "tidewire/src/corebluetooth/central_delegate.hpp"

#include "tidewire/src/corebluetooth/utils.hpp"

#include "base/log/log.hpp"

#include <cctype>
#include <exception>
#include <stdexcept>

namespace tidewire::corebluetooth {

using vk::log::Level;

namespace {

// Builds the text only when trace is on.
template <class F>
void trace(F&& make) {
    // The lambda runs only when trace logging is on, so the string building done through
    // peripheral_debug and the other debug helpers is skipped otherwise.
    if (vk::log::enabled(Level::trace)) vk::log::write(Level::trace, CENTRAL_DELEGATE_TARGET, make());
}

// Takes text that is already built, so there is nothing to defer and no enabled() check is made
// here.
void trace_text(std::string_view text) { vk::log::write(Level::trace, CENTRAL_DELEGATE_TARGET, text); }

// Used when a characteristic or descriptor callback has no parent service. The callback then logs
// at warn level under this file's target and sends no event, and the selector names the platform
// callback in the message.
void warn_parentless(std::string_view selector) {
    VK_LOG_TARGET(Level::warn, CENTRAL_DELEGATE_TARGET, "Ignoring {} callback for an attribute without a parent",
                  selector);
}

// A fault inside a callback must not unwind into the platform layer: it ends
// the process through the terminate handler, with the exception in hand.
template <class F>
void contain(F&& body) noexcept {
    // Every callback runs its whole body through this. A std::logic_error from cbuuid_to_uuid, or
    // from a service-data entry without a value, therefore never leaves the callback.
    try {
        body();
    } catch (...) {
        std::terminate();
    }
}

// Gives "None" when the value is absent. Otherwise it gives "Some(", then api::debug_bytes of the
// bytes, then ")".
std::string optional_bytes_debug(const std::optional<api::Bytes>& value) {
    return value ? "Some(" + api::debug_bytes(*value) + ")" : std::string("None");
}

// Keys the attribute objects by their converted 128-bit UUID, and an absent list gives an empty
// map. Each key goes through cbuuid_to_uuid, so an unparsable UUID text throws from here.
template <class Map, class Objects>
Map map_by_uuid(const std::optional<Objects>& objects) {
    Map out;
    if (!objects) return out;
    // A later object with the same UUID replaces the earlier one.
    for (const auto& object : *objects) out[cbuuid_to_uuid(object->uuid())] = object;
    return out;
}

// Copies each char of the text as one byte, with no terminator added.
api::Bytes utf8_bytes(std::string_view text) { return api::Bytes(text.begin(), text.end()); }

}  // namespace

// Examples: "2902" becomes "00002902-0000-1000-8000-00805f9b34fb". "0000180A" gains only the tail
// and is then lower-cased to "0000180a-0000-1000-8000-00805f9b34fb". Text of any other length goes
// to Uuid::parse as it is, after lower-casing.
Uuid cbuuid_to_uuid(std::string_view uuid_string) {
    std::string text;
    if (uuid_string.size() == 4) {
        text = "0000" + std::string(uuid_string) + "-0000-1000-8000-00805f9b34fb";
    } else if (uuid_string.size() == 8) {
        text = std::string(uuid_string) + "-0000-1000-8000-00805f9b34fb";
    } else {
        text = std::string(uuid_string);
    }
    // Lower-casing runs over the whole text after padding. The cast to unsigned char keeps
    // std::tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto uuid = Uuid::parse(text);
    // Inside a callback this throw ends the process through contain. The message keeps the
    // original text.
    if (!uuid) throw std::logic_error("CoreBluetooth UUID text did not parse: " + std::string(uuid_string));
    return *uuid;
}

// Returns what bt::uuid_string gives for the lowercase 36-character text, or that text itself when
// it gives nothing. Converting an upper-case 36-character UUID in and back out gives the
// upper-case text again.
std::string uuid_to_cbuuid(const Uuid& uuid) {
    const std::string text = uuid.to_string();
    return bt::uuid_string(text).value_or(text);
}

std::string peripheral_debug(const bt::Peripheral& peripheral) {
    auto name = utils::nsstring_to_string(peripheral.name());
    // Without a name, the debug text shows only the identifier.
    if (!name) return "CBPeripheral(" + peripheral.identifier() + ")";
    return "CBPeripheral(" + *name + ", " + peripheral.identifier() + ")";
}
std::string service_debug(const bt::Service& service) { return "CBService(" + service.uuid() + ")"; }
std::string characteristic_debug(const bt::Characteristic& characteristic) {
    return "CBCharacteristic(" + characteristic.uuid() + ")";
}
std::string descriptor_debug(const bt::Descriptor& descriptor) { return "CBDescriptor(" + descriptor.uuid() + ")"; }
// An absent error gives an empty string, so the trace lines that append it end in a bare space.
std::string localized_description(const ErrorText& error) { return error.value_or(std::string()); }

// ---------------------------------------------------------------- the instance

TidewireCentralManagerDelegate::TidewireCentralManagerDelegate(DelegateEventSender sender)
    : m_slot(std::move(sender)), m_flag(true) {}

// Clears the slot only when the flag is set, and the constructor sets it. A delegate built there
// therefore drops its copy of the sender here, and the channel can close once every other sender
// is gone too.
TidewireCentralManagerDelegate::~TidewireCentralManagerDelegate() {
    if (m_flag) m_slot.reset();
}

// The instance is owned by a shared_ptr, which did_connect relies on: shared_from_this there hands
// each peripheral a weak reference to this same object.
CentralDelegate CentralDelegate::create(DelegateEventSender sender) {
    return CentralDelegate(std::make_shared<TidewireCentralManagerDelegate>(std::move(sender)));
}

// An empty slot and a failed blocking_send both end in the same error log carrying
// DELEGATE_SEND_ERROR. The event is then dropped and the callback carries on.
void TidewireCentralManagerDelegate::send_event(CentralDelegateEvent event) {
    if (m_slot) {
        // The send goes through a copy of the stored sender and leaves the slot as it is.
        DelegateEventSender tx = *m_slot;
        if (tx.blocking_send(std::move(event))) return;
    }
    VK_LOG_TARGET(Level::error, CENTRAL_DELEGATE_TARGET, "Error sending delegate event: {}", DELEGATE_SEND_ERROR);
}

void TidewireCentralManagerDelegate::did_update_state(bt::CentralManager& central) {
    contain([&] {
        trace_text("delegate_centralmanagerdidupdatestate");
        // The state is sent as the raw integer of central.state(), with no mapping.
        send_event(event::ManagerStateChanged{static_cast<std::int64_t>(central.state())});
    });
}

void TidewireCentralManagerDelegate::did_connect(bt::CentralManager&, const PeripheralRef& peripheral) {
    contain([&] {
        trace([&] { return "delegate_centralmanager_didconnectperipheral " + peripheral_debug(*peripheral); });
        // This object becomes the peripheral's delegate before Connected is sent. That way every
        // later service, characteristic and descriptor callback for the peripheral reaches the
        // same channel. The reference is weak, so the peripheral does not keep the delegate alive.
        peripheral->set_delegate(std::weak_ptr<bt::PeripheralDelegate>(shared_from_this()));
        send_event(event::Connected{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral});
    });
}

// The platform's error text is ignored, so a disconnect event carries only the identifier and the
// peripheral.
void TidewireCentralManagerDelegate::did_disconnect(bt::CentralManager&, const PeripheralRef& peripheral,
                                                    const ErrorText&) {
    contain([&] {
        trace([&] { return "delegate_centralmanager_diddisconnectperipheral_error " + peripheral_debug(*peripheral); });
        send_event(event::Disconnected{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral});
    });
}

void TidewireCentralManagerDelegate::did_fail_to_connect(bt::CentralManager&, const PeripheralRef& peripheral,
                                                         const ErrorText& error) {
    contain([&] {
        trace_text("delegate_centralmanager_didfailtoconnectperipheral_error");
        // Unlike a disconnect, a failed connection forwards its error text.
        send_event(event::ConnectionFailed{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral, error});
    });
}

// Sends up to four events in this order: DiscoveredPeripheral always, then ManufacturerData,
// ServiceData and ServicesAdvertisement, each only when that part of the advertisement is present.
void TidewireCentralManagerDelegate::did_discover(bt::CentralManager&, const PeripheralRef& peripheral,
                                                  const bt::AdvertisementData& advertisement, std::int64_t rssi) {
    contain([&] {
        trace([&] {
            return "delegate_centralmanager_diddiscoverperipheral_advertisementdata_rssi " + peripheral_debug(*peripheral);
        });
        send_event(event::DiscoveredPeripheral{peripheral, utils::nsstring_to_string(advertisement.local_name)});

        // The number's short value.
        const auto rssi16 = static_cast<std::int16_t>(rssi);
        const Uuid uuid = utils::nsuuid_to_uuid(peripheral->identifier());

        // The first two bytes are the company identifier, little-endian, and they are cut from the
        // payload. For example, {0x4c, 0x00, 9, 9} gives company 0x004c and data {9, 9}. Exactly
        // two bytes give an empty payload, and a single byte gives no event at all.
        if (const auto& data = advertisement.manufacturer_data; data && data->size() >= 2) {
            const auto company = static_cast<std::uint16_t>((*data)[0] | ((*data)[1] << 8));
            send_event(event::ManufacturerData{uuid, peripheral, company, api::Bytes(data->begin() + 2, data->end()),
                                               rssi16});
        }
        if (const auto& entries = advertisement.service_data) {
            std::unordered_map<Uuid, api::Bytes> service_data;
            for (const auto& [key, value] : *entries) {
                // An entry without a value throws, which ends the process through contain. Keys
                // that convert to the same UUID keep the last value.
                if (!value) throw std::logic_error("service data entry without a value: " + key);
                service_data[cbuuid_to_uuid(key)] = *value;
            }
            send_event(event::ServiceData{uuid, peripheral, std::move(service_data), rssi16});
        }
        if (const auto& advertised = advertisement.service_uuids) {
            std::vector<Uuid> services;
            services.reserve(advertised->size());
            // The advertised order is kept, and so are any repeated UUIDs.
            for (const auto& s : *advertised) services.push_back(cbuuid_to_uuid(s));
            send_event(event::ServicesAdvertisement{uuid, peripheral, std::move(services), rssi16});
        }
    });
}

void TidewireCentralManagerDelegate::did_discover_services(const PeripheralRef& peripheral, const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_diddiscoverservices " + peripheral_debug(*peripheral) + " " +
                   localized_description(error);
        });
        using Map = std::unordered_map<Uuid, std::shared_ptr<bt::Service>>;
        // With an error the map is empty even if the peripheral already lists services, so an
        // error event never carries service objects.
        Map services = error ? Map{} : map_by_uuid<Map>(peripheral->services());
        send_event(event::DiscoveredServices{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                             std::move(services), error});
    });
}

// Only traces; included services produce no event.
void TidewireCentralManagerDelegate::did_discover_included_services(const PeripheralRef& peripheral,
                                                                    const std::shared_ptr<bt::Service>& service,
                                                                    const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_diddiscoverincludedservicesforservice_error " + peripheral_debug(*peripheral) +
                   " " + service_debug(*service) + " " + localized_description(error);
        });
    });
}

void TidewireCentralManagerDelegate::did_discover_characteristics(const PeripheralRef& peripheral,
                                                                  const std::shared_ptr<bt::Service>& service,
                                                                  const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_diddiscovercharacteristicsforservice_error " + peripheral_debug(*peripheral) +
                   " " + service_debug(*service) + " " + localized_description(error);
        });
        using Map = std::unordered_map<Uuid, std::shared_ptr<bt::Characteristic>>;
        // As with services, an error gives an empty map. The service UUID is still converted from
        // the callback's service object.
        Map characteristics = error ? Map{} : map_by_uuid<Map>(service->characteristics());
        send_event(event::DiscoveredCharacteristics{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                                    cbuuid_to_uuid(service->uuid()), std::move(characteristics),
                                                    error});
    });
}

void TidewireCentralManagerDelegate::did_discover_descriptors(const PeripheralRef& peripheral,
                                                              const std::shared_ptr<bt::Characteristic>& characteristic,
                                                              const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_diddiscoverdescriptorsforcharacteristic_error " + peripheral_debug(*peripheral) +
                   " " + characteristic_debug(*characteristic) + " " + localized_description(error);
        });
        using Map = std::unordered_map<Uuid, std::shared_ptr<bt::Descriptor>>;
        Map descriptors = error ? Map{} : map_by_uuid<Map>(characteristic->descriptors());
        const Uuid uuid = utils::nsuuid_to_uuid(peripheral->identifier());
        // The descriptor event carries the service UUID, so the characteristic's parent service
        // must be looked up.
        auto service = characteristic->service();
        // Without a parent service, the discovered descriptors are dropped and a DiscoveryFailed
        // event is sent instead. Its message is the callback's error text when there is one, and
        // MISSING_DESCRIPTOR_PARENT otherwise.
        if (!service) {
            descriptors.clear();
            send_event(event::DiscoveryFailed{uuid, peripheral, "descriptor",
                                              error ? *error : std::string(MISSING_DESCRIPTOR_PARENT)});
            return;
        }
        send_event(event::DiscoveredDescriptors{uuid, peripheral, cbuuid_to_uuid(service->uuid()),
                                                cbuuid_to_uuid(characteristic->uuid()), std::move(descriptors), error});
    });
}

void TidewireCentralManagerDelegate::did_update_value(const PeripheralRef& peripheral,
                                                      const std::shared_ptr<bt::Characteristic>& characteristic,
                                                      const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_didupdatevalueforcharacteristic_error " + peripheral_debug(*peripheral) + " " +
                   characteristic_debug(*characteristic) + " " + localized_description(error);
        });
        auto service = characteristic->service();
        // A characteristic without a parent service only logs a warning, and no event is sent for
        // the read.
        if (!service) return warn_parentless("peripheral:didUpdateValueForCharacteristic:error:");
        api::Bytes value;
        // On error the value stays empty. Without an error, an absent value also becomes empty
        // bytes, so the event alone cannot tell an absent value from an empty one; only the trace
        // line shows the difference.
        if (!error) {
            trace_text("Getting data!");
            auto current = characteristic->value();
            value = current.value_or(api::Bytes{});
            trace([&] { return "BluetoothGATTCharacteristic::get_value -> " + optional_bytes_debug(current); });
        }
        send_event(event::CharacteristicValueUpdated{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                                     cbuuid_to_uuid(service->uuid()),
                                                     cbuuid_to_uuid(characteristic->uuid()), std::move(value), error});
    });
}

void TidewireCentralManagerDelegate::did_write_value(const PeripheralRef& peripheral,
                                                     const std::shared_ptr<bt::Characteristic>& characteristic,
                                                     const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_didwritevalueforcharacteristic_error " + peripheral_debug(*peripheral) + " " +
                   characteristic_debug(*characteristic) + " " + localized_description(error);
        });
        auto service = characteristic->service();
        if (!service) return warn_parentless("peripheral:didWriteValueForCharacteristic:error:");
        send_event(event::CharacteristicWritten{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                                cbuuid_to_uuid(service->uuid()), cbuuid_to_uuid(characteristic->uuid()),
                                                error});
    });
}

void TidewireCentralManagerDelegate::did_update_notification_state(
    const PeripheralRef& peripheral, const std::shared_ptr<bt::Characteristic>& characteristic, const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_didupdatenotificationstateforcharacteristic_error " +
                   peripheral_debug(*peripheral) + " " + characteristic_debug(*characteristic) + " " +
                   localized_description(error);
        });
        auto service = characteristic->service();
        if (!service) return warn_parentless("peripheral:didUpdateNotificationStateForCharacteristic:error:");
        // is_notifying is read from the characteristic when the callback runs, even when the
        // callback carries an error.
        send_event(event::NotificationStateUpdated{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                                   cbuuid_to_uuid(service->uuid()),
                                                   cbuuid_to_uuid(characteristic->uuid()),
                                                   characteristic->is_notifying(), error});
    });
}

void TidewireCentralManagerDelegate::did_read_rssi(const PeripheralRef& peripheral, std::int64_t, const ErrorText&) {
    // Only traces; neither the RSSI nor its error is forwarded.
    contain([&] { trace([&] { return "delegate_peripheral_didreadrssi_error " + peripheral_debug(*peripheral); }); });
}

void TidewireCentralManagerDelegate::did_update_value(const PeripheralRef& peripheral,
                                                      const std::shared_ptr<bt::Descriptor>& descriptor,
                                                      const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_didupdatevaluefordescriptor_error " + peripheral_debug(*peripheral) + " " +
                   descriptor_debug(*descriptor) + " " + localized_description(error);
        });
        auto characteristic = descriptor->characteristic();
        // A descriptor needs both a characteristic and that characteristic's service. If either is
        // missing, the callback is dropped with a warning.
        auto service = characteristic ? characteristic->service() : nullptr;
        if (!service) return warn_parentless("peripheral:didUpdateValueForDescriptor:error:");
        api::Bytes value;
        if (!error) {
            trace_text("Getting data!");
            // The value is converted by its alternative. Bytes are copied, and text or a number's
            // string form becomes its UTF-8 bytes, so the number 1 gives {0x31}. Another class is
            // logged at error level and gives no bytes. Any other alternative, such as no value,
            // leaves the bytes empty without a log.
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, bt::Bytes>) {
                        value = v;
                    } else if constexpr (std::is_same_v<V, bt::DescriptorText>) {
                        value = utf8_bytes(v.text);
                    } else if constexpr (std::is_same_v<V, bt::DescriptorNumber>) {
                        value = utf8_bytes(v.string_value);
                    } else if constexpr (std::is_same_v<V, bt::DescriptorOtherClass>) {
                        VK_LOG_TARGET(Level::error, CENTRAL_DELEGATE_TARGET, "Unknown descriptor value class: {}",
                                      v.class_name);
                    }
                },
                descriptor->value());
            trace([&] { return "BluetoothGATTDescriptor::get_value -> " + api::debug_bytes(value); });
        }
        send_event(event::DescriptorValueUpdated{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                                 cbuuid_to_uuid(service->uuid()), cbuuid_to_uuid(characteristic->uuid()),
                                                 cbuuid_to_uuid(descriptor->uuid()), std::move(value), error});
    });
}

void TidewireCentralManagerDelegate::did_write_value(const PeripheralRef& peripheral,
                                                     const std::shared_ptr<bt::Descriptor>& descriptor,
                                                     const ErrorText& error) {
    contain([&] {
        trace([&] {
            return "delegate_peripheral_didwritevaluefordescriptor_error " + peripheral_debug(*peripheral) + " " +
                   descriptor_debug(*descriptor) + " " + localized_description(error);
        });
        auto characteristic = descriptor->characteristic();
        // Uses the same parent chain as a descriptor read. A missing link warns and sends nothing.
        auto service = characteristic ? characteristic->service() : nullptr;
        if (!service) return warn_parentless("peripheral:didWriteValueForDescriptor:error:");
        send_event(event::DescriptorWritten{utils::nsuuid_to_uuid(peripheral->identifier()), peripheral,
                                            cbuuid_to_uuid(service->uuid()), cbuuid_to_uuid(characteristic->uuid()),
                                            cbuuid_to_uuid(descriptor->uuid()), error});
    });
}

}  // namespace tidewire::corebluetooth
