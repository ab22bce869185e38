#pragma once
// The single adapter: the peripherals the worker announced, and retrievals of
// peripherals already connected to the computer. Its event task is the only
// consumer of the worker's events and applies them one at a time, in order.

#include "tidewire/api.hpp"
#include "tidewire/error.hpp"
#include "tidewire/src/common/adapter_manager.hpp"
#include "tidewire/src/corebluetooth/internal.hpp"
#include "tidewire/src/corebluetooth/peripheral.hpp"
#include "tidewire/src/corebluetooth/worker.hpp"

#include "base/async/task.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tidewire::corebluetooth {

inline constexpr std::string_view ADAPTER_TARGET = "tidewire::corebluetooth::adapter";

// Numbers retrievals so a caller knows when its own has been published.
struct PublicationTracker {
    // The last number handed to a retrieval (the first gets 1).
    std::atomic<std::uint64_t> retrieval_generation{0};
    // Changes applied to the public peripheral set: announcements, accepted
    // disconnects and accepted retrieved-service reports.
    std::atomic<std::uint64_t> public_generation{0};
};

class Adapter {
public:
    Adapter(std::shared_ptr<common::AdapterManager> manager, std::shared_ptr<PublicationTracker> publication,
            RequestSender sender);

    // Handles to every peripheral known now, in no particular order; never
    // fails (the last map, once the worker is gone).
    [[nodiscard]] std::vector<Peripheral> peripherals() const;
    // Has the worker retrieve the peripherals already connected that carry
    // any of `services`, announce them and publish them here; answers once
    // every one of them is in peripherals(). `scan` also starts a scan.
    [[nodiscard]] vk::async::Task<Result<api::ScanPublication>> request_publication(std::vector<Uuid> services,
                                                                                      bool scan) const;
    [[nodiscard]] vk::async::Task<Result<api::ScanPublication>> retrieve_connected_peripherals_with_publication(
        std::vector<Uuid> services) const;

private:
    std::shared_ptr<common::AdapterManager> m_manager;
    std::shared_ptr<PublicationTracker> m_publication;
    RequestSender m_sender;
};

// Applies one worker event to the public view; handles it creates start their
// event tasks on `executor`.
void apply_corebluetooth_event(const vk::async::Executor& executor, const std::shared_ptr<common::AdapterManager>& manager,
                               PublicationTracker& publication, const RequestSender& sender, CoreBluetoothEvent event);

// The adapter's event task: until the worker's event channel ends. Handles
// start their event tasks on `executor`.
vk::async::Task<void> run_adapter_events(vk::async::Executor executor, EventReceiver events, std::shared_ptr<common::AdapterManager> manager,
                                         std::shared_ptr<PublicationTracker> publication, RequestSender sender);

}  // namespace tidewire::corebluetooth
