/*
 * Builds the simulated Bluetooth peripherals for the keyboard and its neighbours, all through one
 * builder. The builder makes a single service holding characteristics 02 to 08 of the UUID family,
 * minus an optional missing one. Each characteristic's properties follow from its number, and its
 * initial value is one byte equal to that number. The two foreign peripherals differ only in
 * identifier, name and, for one, the service UUID.
 */
#include "tests/peers/keyboard/gatt_face.hpp"

#include <fmt/core.h>

namespace vk::peers::keyboard {

namespace {

// Property bits of the GATT characteristic declaration.
constexpr platform::bt::Properties READ = 0x02;
constexpr platform::bt::Properties WRITE_WITHOUT_RESPONSE = 0x04;
constexpr platform::bt::Properties WRITE = 0x08;
constexpr platform::bt::Properties NOTIFY = 0x10;

// Members 4, 5 and 7 fall to the default and are write-only. Members 3 and 8 are read-only, so a
// read on 8 never sees write bits.
platform::bt::Properties properties_of(int nn) {
    switch (nn) {
        case 2: return WRITE | WRITE_WITHOUT_RESPONSE;
        case 3:
        case 8: return READ;
        case 6: return NOTIFY;
        default: return WRITE;
    }
}

}  // namespace

// The number is printed as two lowercase hex digits, so 8 ends the UUID in "0008", and 10 would
// end it in "000a", not "0010".
std::string keyboard_gatt_uuid(int nn) { return fmt::format("7d2f4d10-6f6b-4a2d-8b01-6d46533200{:02x}", nn); }

platform::sim::BlePeripheralSpec keyboard_gatt_peripheral(GattFaceOptions options) {
    platform::sim::BlePeripheralSpec spec{.uuid = options.uuid, .name = options.name, .connected = options.connected};
    // Without the service, the same characteristics are still built, but under the standard
    // Battery Service UUID instead of member 01.
    platform::sim::BleServiceSpec service{.uuid = options.with_service ? keyboard_gatt_uuid(1)
                                                                       : "0000180f-0000-1000-8000-00805f9b34fb"};
    for (int nn = 2; nn <= 8; ++nn) {
        // A `missing` value outside 2..8 matches no iteration, so nothing is dropped.
        if (options.missing == nn) continue;
        service.characteristics.push_back({.uuid = keyboard_gatt_uuid(nn),
                                           .properties = properties_of(nn),
                                           .value = platform::bt::Bytes{static_cast<std::uint8_t>(nn)}});
    }
    spec.services.push_back(std::move(service));
    return spec;
}

platform::sim::BlePeripheralSpec foreign_peripheral_with_service() {
    return keyboard_gatt_peripheral({.uuid = std::string(FOREIGN_WITH_SERVICE_UUID), .name = "Desk Lamp"});
}

platform::sim::BlePeripheralSpec foreign_peripheral_without_service() {
    return keyboard_gatt_peripheral(
        {.uuid = std::string(FOREIGN_WITHOUT_SERVICE_UUID), .name = "Heart Monitor", .with_service = false});
}

}  // namespace vk::peers::keyboard
