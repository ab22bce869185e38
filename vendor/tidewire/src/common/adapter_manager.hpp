#pragma once
// The adapter's public view: the handle of the newest instance of every
// peripheral the worker announced, and the adapter-level events. Only the
// adapter's event task inserts and removes; readers take one shard at a time.

#include "tidewire/api.hpp"
#include "tidewire/src/corebluetooth/peripheral.hpp"

#include "base/async/broadcast.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tidewire::common {

inline constexpr std::string_view ADAPTER_MANAGER_TARGET = "tidewire::common::adapter_manager";
inline constexpr std::size_t CENTRAL_EVENT_CAPACITY = 16;

// Peripheral ids hashed with a seed drawn once per process, so the layout of
// the map cannot be steered from outside.
struct SeededIdHash {
    [[nodiscard]] std::size_t operator()(const api::PeripheralId& id) const noexcept;
};

class AdapterManager {
public:
    AdapterManager();
    AdapterManager(const AdapterManager&) = delete;
    AdapterManager& operator=(const AdapterManager&) = delete;

    // Inserts the handle under its id (the worker announces a disconnect
    // before a replacement, so the id is free; a handle still there is replaced).
    void add_peripheral(corebluetooth::Peripheral peripheral);
    [[nodiscard]] std::optional<corebluetooth::Peripheral> peripheral(const api::PeripheralId& id) const;
    // Every known handle, in no particular order.
    [[nodiscard]] std::vector<corebluetooth::Peripheral> peripherals() const;
    // Publishes one event; DeviceDisconnected first removes its id.
    void emit(api::CentralEvent event);

private:
    static constexpr std::size_t SHARDS = 8;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<api::PeripheralId, corebluetooth::Peripheral, SeededIdHash> map;
    };
    [[nodiscard]] Shard& shard(const api::PeripheralId& id);
    [[nodiscard]] const Shard& shard(const api::PeripheralId& id) const;

    std::array<Shard, SHARDS> m_shards;
    vk::async::BroadcastSender<api::CentralEvent> m_central_events;
};

}  // namespace tidewire::common
