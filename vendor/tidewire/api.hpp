#pragma once
// The library's value types: identities, GATT attributes, property flags,
// advertisement data and the adapter-level events, with their debug texts.

#include "tidewire/uuid.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidewire::api {

using Bytes = std::vector<std::uint8_t>;

// The identifier UUID the system gives a peripheral object.
struct PeripheralId {
    Uuid uuid;

    // The UUID's text: 36 lower-case characters.
    [[nodiscard]] std::string to_string() const { return uuid.to_string(); }
    // "PeripheralId(<uuid>)".
    [[nodiscard]] std::string debug() const;

    [[nodiscard]] auto operator<=>(const PeripheralId&) const = default;
    [[nodiscard]] bool operator==(const PeripheralId&) const = default;
};

struct CharPropFlags {
    static constexpr std::uint8_t BROADCAST = 0x01;
    static constexpr std::uint8_t READ = 0x02;
    static constexpr std::uint8_t WRITE_WITHOUT_RESPONSE = 0x04;
    static constexpr std::uint8_t WRITE = 0x08;
    static constexpr std::uint8_t NOTIFY = 0x10;
    static constexpr std::uint8_t INDICATE = 0x20;
    static constexpr std::uint8_t AUTHENTICATED_SIGNED_WRITES = 0x40;
    static constexpr std::uint8_t EXTENDED_PROPERTIES = 0x80;

    std::uint8_t bits = 0;

    [[nodiscard]] bool contains(std::uint8_t flags) const { return (bits & flags) == flags; }
    // "CharPropFlags(0x0)", "CharPropFlags(READ | NOTIFY)".
    [[nodiscard]] std::string debug() const;

    [[nodiscard]] auto operator<=>(const CharPropFlags&) const = default;
    [[nodiscard]] bool operator==(const CharPropFlags&) const = default;
};

struct Descriptor {
    Uuid uuid;
    Uuid service_uuid;
    Uuid characteristic_uuid;

    [[nodiscard]] auto operator<=>(const Descriptor&) const = default;
    [[nodiscard]] bool operator==(const Descriptor&) const = default;
};

// Ordered by uuid, service_uuid, the property byte, then the descriptors
// element by element (a proper prefix first).
struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    CharPropFlags properties;
    std::set<Descriptor> descriptors;

    [[nodiscard]] auto operator<=>(const Characteristic&) const = default;
    [[nodiscard]] bool operator==(const Characteristic&) const = default;
};

struct Service {
    Uuid uuid;
    bool primary = false;
    std::set<Characteristic> characteristics;

    [[nodiscard]] auto operator<=>(const Service&) const = default;
    [[nodiscard]] bool operator==(const Service&) const = default;
};

enum class WriteType : std::uint8_t { WithResponse = 0, WithoutResponse = 1 };
[[nodiscard]] std::string_view debug(WriteType type);

struct ValueNotification {
    Uuid uuid;  // the characteristic's
    Bytes value;
    [[nodiscard]] bool operator==(const ValueNotification&) const = default;
};

enum class AddressType : std::uint8_t { Random, Public };

struct PeripheralProperties {
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::map<std::uint16_t, Bytes> manufacturer_data;
    std::map<Uuid, Bytes> service_data;
    std::vector<Uuid> services;
    // Part of the record; never filled on this platform.
    std::optional<std::int16_t> tx_power_level;
    std::array<std::uint8_t, 6> address{};
    std::optional<AddressType> address_type;
    std::optional<std::uint32_t> device_class;
    [[nodiscard]] bool operator==(const PeripheralProperties&) const = default;
};

enum class CentralState : std::uint8_t { Unknown, PoweredOn, PoweredOff };
// 5 is powered on, 4 powered off, anything else unknown.
[[nodiscard]] CentralState central_state_from_manager_state(std::int64_t state);
[[nodiscard]] std::string_view debug(CentralState state);

struct DeviceDiscovered {
    PeripheralId id;
};
struct DeviceUpdated {
    PeripheralId id;
};
struct DeviceConnected {
    PeripheralId id;
};
struct DeviceDisconnected {
    PeripheralId id;
};
struct ManufacturerDataAdvertisement {
    PeripheralId id;
    std::map<std::uint16_t, Bytes> manufacturer_data;
};
struct ServiceDataAdvertisement {
    PeripheralId id;
    std::map<Uuid, Bytes> service_data;
};
struct ServicesAdvertisement {
    PeripheralId id;
    std::vector<Uuid> services;
};
struct StateUpdate {
    CentralState state;
};
using CentralEvent = std::variant<DeviceDiscovered, DeviceUpdated, DeviceConnected, DeviceDisconnected,
                                  ManufacturerDataAdvertisement, ServiceDataAdvertisement, ServicesAdvertisement,
                                  StateUpdate>;
// The variant's name ("DeviceDiscovered", ...).
[[nodiscard]] std::string_view debug_name(const CentralEvent& event);
// The name with the payload: "DeviceConnected(PeripheralId(...))".
[[nodiscard]] std::string debug(const CentralEvent& event);

struct ScanPublication {
    std::uint64_t retrieval_generation = 0;
    std::uint64_t public_generation = 0;
    [[nodiscard]] bool operator==(const ScanPublication&) const = default;
};

namespace bdaddr {

// The error of parsing a Bluetooth address text.
struct ParseBDAddrError {
    enum class Kind { IncorrectByteCount, InvalidDigit };
    Kind kind = Kind::IncorrectByteCount;
    std::string digit_error;  // InvalidDigit: the integer parse's error text

    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] bool operator==(const ParseBDAddrError&) const = default;
};

}  // namespace bdaddr

// "[1, 2, 3]": bytes in the library's debug form.
[[nodiscard]] std::string debug_bytes(const Bytes& bytes);

}  // namespace tidewire::api
