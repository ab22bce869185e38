#pragma once
// Finds the platform's Bluetooth adapter: there is always exactly one.

#include "tidewire/error.hpp"
#include "tidewire/src/corebluetooth/adapter.hpp"

#include "base/async/task.hpp"

#include <string_view>
#include <vector>

namespace tidewire::corebluetooth {

inline constexpr std::string_view MANAGER_TARGET = "tidewire::corebluetooth::manager";
inline constexpr std::string_view ADAPTER_FAILED = "Adapter failed to connect.";

class Manager {
public:
    Manager() = default;

    // Starts a worker with its own central manager and answers its one adapter
    // once the manager has reported its first state (whatever it is). Await it
    // on the runtime that is to run the adapter's and the peripherals' event
    // tasks. PermissionDenied when Bluetooth authorization is refused; Other
    // "Adapter failed to connect." when the first event is no state report.
    [[nodiscard]] vk::async::Task<Result<std::vector<Adapter>>> adapters() const;
};

// What adapters() does once the worker runs: waits for its first event, which
// must be a state report, then starts the adapter's event task on `executor`.
[[nodiscard]] vk::async::Task<Result<std::vector<Adapter>>> connect_adapter(vk::async::Executor executor,
                                                                           EventReceiver events, RequestSender sender);

}  // namespace tidewire::corebluetooth
