#pragma once
// A simulated peripheral's own answers for one characteristic: a read first
// asks `on_read` for the value it answers with (none: the value stays), a
// write hands its bytes to `on_write`. Both run on the caller's thread,
// outside the simulation's locks. Registered for the process under the
// peripheral's and the characteristic's UUIDs (any case), whatever object
// currently holds them; tests clear what they set.

#include "platform/bluetooth.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace vk::platform::sim {

struct BleGattHandlers {
    std::function<std::optional<bt::Bytes>()> on_read{};
    std::function<void(const bt::Bytes&, bool with_response)> on_write{};
};

// Empty handlers remove the entry.
void set_ble_gatt_handlers(std::string_view peripheral, std::string_view characteristic, BleGattHandlers handlers);

}  // namespace vk::platform::sim
