#pragma once
// The caller's handle to one peripheral instance. Clones share one state: the
// properties, the notification broadcast, the lock that keeps one read, write
// or subscribe per peripheral in flight, and the lifecycle the worker retires
// the instance through. A per-peripheral event task feeds the worker's events
// for the instance into that state.

#include "tidewire/api.hpp"
#include "tidewire/error.hpp"
#include "tidewire/src/corebluetooth/internal.hpp"
#include "tidewire/src/corebluetooth/peripheral_lifecycle.hpp"
#include "tidewire/src/corebluetooth/worker.hpp"

#include "base/async/broadcast.hpp"
#include "base/async/task.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidewire::common {
class AdapterManager;
}  // namespace tidewire::common

namespace tidewire::corebluetooth {

inline constexpr std::string_view PERIPHERAL_TARGET = "tidewire::corebluetooth::peripheral";
inline constexpr std::size_t NOTIFICATION_CAPACITY = 128;
inline constexpr std::string_view EMPTY_CONNECT_LIST = "connect_with_services requires at least one service UUID";

// The values a peripheral pushes, from the moment of subscribing. A reader
// that falls more than NOTIFICATION_CAPACITY values behind loses the oldest
// (logged) and goes on; the stream ends only when the peripheral's state is
// gone, never at a disconnect.
class NotificationStream {
public:
    // The next value; nullopt once the stream has ended.
    vk::async::Task<std::optional<api::ValueNotification>> next();

private:
    friend class Peripheral;
    explicit NotificationStream(vk::async::BroadcastReceiver<api::ValueNotification> rx) : m_rx(std::move(rx)) {}
    vk::async::BroadcastReceiver<api::ValueNotification> m_rx;
};

class Peripheral {
public:
    // Starts the instance's event task on `executor`; only the adapter's event
    // task creates handles.
    [[nodiscard]] static Peripheral create(const vk::async::Executor& executor, Uuid uuid,
                                           std::optional<std::string> name,
                                           std::weak_ptr<common::AdapterManager> manager,
                                           std::shared_ptr<PeripheralEventReceiver> events, RequestSender sender,
                                           std::shared_ptr<PeripheralLifecycle> lifecycle);

    [[nodiscard]] api::PeripheralId id() const;
    // A copy of what is known from advertisements and retrievals (never waits).
    [[nodiscard]] api::PeripheralProperties properties() const;
    // The services published for the current lifecycle instance.
    [[nodiscard]] std::set<api::Service> services() const;
    // Every characteristic of every published service.
    [[nodiscard]] std::set<api::Characteristic> characteristics() const;
    // Changes whenever the worker retires this instance; never 0.
    [[nodiscard]] std::uint64_t lifecycle_token() const;

    // Connects and discovers the listed services and their characteristics
    // (no descriptors), publishing them for the instance current when the
    // connect began. NotConnected when that instance was retired meanwhile.
    [[nodiscard]] vk::async::Task<Result<void>> connect_with_services(std::vector<Uuid> services) const;
    // Discovery is part of the connect: always succeeds.
    [[nodiscard]] Result<void> discover_services() const { return {}; }
    // Whether the system reports the peripheral connected, after every
    // callback queued before the question; false for a retired instance.
    [[nodiscard]] vk::async::Task<Result<bool>> is_connected() const;

    // Read, write and subscribe on one peripheral run one at a time: each
    // waits until the worker has answered the previous one, even when its
    // caller stopped waiting. Only the characteristic's uuid and service_uuid
    // are used.
    [[nodiscard]] vk::async::Task<Result<api::Bytes>> read(const api::Characteristic& characteristic) const;
    [[nodiscard]] vk::async::Task<Result<void>> write(const api::Characteristic& characteristic, api::Bytes data,
                                                      api::WriteType write_type) const;
    [[nodiscard]] vk::async::Task<Result<void>> subscribe(const api::Characteristic& characteristic) const;
    // Values from now on.
    [[nodiscard]] NotificationStream notifications() const;

    // The adapter's event task: a new name, and what a retrieval found.
    void update_name(std::string name) const;
    void update_retrieved_services(std::vector<Uuid> services, std::int16_t rssi) const;
    // The instance this handle belongs to (compared by identity).
    [[nodiscard]] const std::shared_ptr<PeripheralLifecycle>& lifecycle() const;

    struct Shared;

private:
    explicit Peripheral(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

}  // namespace tidewire::corebluetooth
