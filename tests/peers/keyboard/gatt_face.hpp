#pragma once
// The keyboard's GATT face in the simulated Bluetooth world: the peripheral
// "Vellumkey AI" held connected by the system, its management service with
// the eight-member characteristic family, and the neighbours a search meets
// (a foreign name advertising the service, and one with neither). Modes are
// the world's own behaviours (held, late or failing operations, drops,
// replacement under the same identifier).

#include "platform/sim/bluetooth_sim.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::peers::keyboard {

inline constexpr std::string_view KEYBOARD_BLE_UUID = "5a1b2c3d-0000-4000-8000-0000000000a1";
inline constexpr std::string_view KEYBOARD_BLE_NAME = "Vellumkey AI";
inline constexpr std::string_view FOREIGN_WITH_SERVICE_UUID = "5a1b2c3d-0000-4000-8000-0000000000b1";
inline constexpr std::string_view FOREIGN_WITHOUT_SERVICE_UUID = "5a1b2c3d-0000-4000-8000-0000000000c1";

// "7d2f4d10-6f6b-4a2d-8b01-6d46533200NN".
[[nodiscard]] std::string keyboard_gatt_uuid(int nn);

struct GattFaceOptions {
    std::string uuid = std::string(KEYBOARD_BLE_UUID);
    std::optional<std::string> name = std::string(KEYBOARD_BLE_NAME);
    bool connected = true;  // held connected by the system
    // A characteristic of the family (2..8) the firmware lacks.
    std::optional<int> missing{};
    // Whether the retrieval and the properties list the management service.
    bool with_service = true;
};

// The peripheral: service ..01 with ..02 (write, write without response),
// ..03 (read), ..04 (write), ..05 (write), ..06 (notify), ..07 (write),
// ..08 (read).
[[nodiscard]] platform::sim::BlePeripheralSpec keyboard_gatt_peripheral(GattFaceOptions options = {});
// A peripheral under another name that carries the management service.
[[nodiscard]] platform::sim::BlePeripheralSpec foreign_peripheral_with_service();
// A peripheral with neither the name nor the service.
[[nodiscard]] platform::sim::BlePeripheralSpec foreign_peripheral_without_service();

}  // namespace vk::peers::keyboard
