/*
 * The adapter front end, plus the task that applies worker events to the shared AdapterManager.
 * Requests go to the worker as messages carrying a reply future. request_publication tags each
 * request with a fresh retrieval generation and accepts only a ScanPublication reply carrying that
 * same generation. run_adapter_events takes events one at a time and passes each to
 * apply_corebluetooth_event. That function adds, renames or drops peripherals, and bumps the
 * public generation on each change it handles other than a rename. It answers PublicationComplete
 * with the pair of generations. Lifecycle pointers let disconnect and service events from a
 * replaced instance of the same UUID be ignored.
 */
#include "tidewire/src/corebluetooth/adapter.hpp"

#include "base/log/log.hpp"

#include <fmt/core.h>

#include <utility>

namespace tidewire::corebluetooth {

namespace {

using vk::log::Level;

#define TW_LOG(level, ...) VK_LOG_TARGET(level, ADAPTER_TARGET, __VA_ARGS__)

// A handle in the map that belongs to exactly this instance.
std::optional<Peripheral> current_instance(const common::AdapterManager& manager, const Uuid& uuid,
                                           const std::shared_ptr<PeripheralLifecycle>& lifecycle) {
    auto p = manager.peripheral(api::PeripheralId{uuid});
    // Comparing lifecycle pointers separates a handle for this instance from a newer instance
    // registered under the same UUID.
    if (!p || p->lifecycle() != lifecycle) return std::nullopt;
    return p;
}

}  // namespace

Adapter::Adapter(std::shared_ptr<common::AdapterManager> manager, std::shared_ptr<PublicationTracker> publication,
                 RequestSender sender)
    : m_manager(std::move(manager)), m_publication(std::move(publication)), m_sender(std::move(sender)) {}

std::vector<Peripheral> Adapter::peripherals() const { return m_manager->peripherals(); }

vk::async::Task<Result<api::ScanPublication>> Adapter::request_publication(std::vector<Uuid> services,
                                                                            bool scan) const {
    // The copy lives in the coroutine frame, so later steps do not read m_sender through this
    // after a suspension.
    const RequestSender sender = m_sender;
    // fetch_add returns the previous value, and the + 1 makes the tag equal the value now stored.
    // On a fresh counter of 0, the first request gets 1.
    const std::uint64_t generation = m_publication->retrieval_generation.fetch_add(1) + 1;
    TidewireFuture future;
    CoreBluetoothMessage m(message::StartDiscovery{std::move(services), future.reply_handle(), generation, scan});
    auto sent = co_await send_request(sender, std::move(m));
    // When the message could not be sent, the future is never waited on.
    if (!sent) co_return std::unexpected(sent.error());
    auto reply = co_await future.wait();
    if (auto* published = std::get_if<reply::ScanPublication>(&reply)) {
        // A publication carrying another request's generation falls through to the
        // unexpected-reply error below instead of being returned.
        if (published->publication.retrieval_generation == generation) co_return published->publication;
    } else if (auto* err = std::get_if<reply::Err>(&reply)) {
        co_return std::unexpected(Error::other(err->text));
    }
    co_return std::unexpected(Error::other(
        fmt::format("Unexpected CoreBluetooth scan publication reply for retrieval {}: {}", generation, debug(reply))));
}

vk::async::Task<Result<api::ScanPublication>> Adapter::retrieve_connected_peripherals_with_publication(
    std::vector<Uuid> services) const {
    return request_publication(std::move(services), false);
}

void apply_corebluetooth_event(const vk::async::Executor& executor, const std::shared_ptr<common::AdapterManager>& manager,
                               PublicationTracker& publication, const RequestSender& sender, CoreBluetoothEvent event) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, adapter_event::AdapterStateChanged>) {
                manager->emit(api::StateUpdate{api::central_state_from_manager_state(e.state)});
            } else if constexpr (std::is_same_v<E, adapter_event::DeviceDiscovered>) {
                // The handle is inserted, and the public generation bumped, before
                // DeviceDiscovered is emitted. A subscriber reacting to the event can therefore
                // already look the id up.
                auto p = Peripheral::create(executor, e.uuid, std::move(e.name), manager, std::move(e.event_receiver),
                                            sender, std::move(e.lifecycle));
                manager->add_peripheral(std::move(p));
                publication.public_generation.fetch_add(1, std::memory_order_acq_rel);
                manager->emit(api::DeviceDiscovered{api::PeripheralId{e.uuid}});
            } else if constexpr (std::is_same_v<E, adapter_event::DeviceUpdated>) {
                // An update for an id that is not in the map is dropped, and no event is emitted
                // for it.
                if (auto p = manager->peripheral(api::PeripheralId{e.uuid})) {
                    p->update_name(std::move(e.name));
                    manager->emit(api::DeviceUpdated{api::PeripheralId{e.uuid}});
                }
            } else if constexpr (std::is_same_v<E, adapter_event::DeviceDisconnected>) {
                // A disconnect whose lifecycle does not match the stored handle belongs to an
                // instance that has already been replaced. Emitting it would make emit remove the
                // newer handle by id.
                if (!current_instance(*manager, e.uuid, e.lifecycle)) {
                    TW_LOG(Level::debug, "Ignoring stale same-UUID disconnect event");
                    return;
                }
                publication.public_generation.fetch_add(1, std::memory_order_acq_rel);
                manager->emit(api::DeviceDisconnected{api::PeripheralId{e.uuid}});
            } else if constexpr (std::is_same_v<E, adapter_event::RetrievedServices>) {
                auto p = current_instance(*manager, e.uuid, e.lifecycle);
                if (!p) {
                    TW_LOG(Level::debug, "Ignoring retrieved service hint for stale public peripheral {}",
                           e.uuid.to_string());
                    return;
                }
                // A service hint changes what retrieval reports, so it also bumps the public
                // generation, even though no central event is emitted for it.
                p->update_retrieved_services(std::move(e.services), e.rssi);
                publication.public_generation.fetch_add(1, std::memory_order_acq_rel);
            } else if constexpr (std::is_same_v<E, adapter_event::PublicationComplete>) {
                // Events are applied in order on this task, so the value read here includes the
                // bumps from every event handled before this completion. The reply pairs that
                // value with the caller's retrieval tag.
                const std::uint64_t published = publication.public_generation.load(std::memory_order_acquire);
                std::move(e.reply).set_reply(reply::ScanPublication{{e.retrieval_generation, published}});
            }
        },
        event);
}

vk::async::Task<void> run_adapter_events(vk::async::Executor executor, EventReceiver events, std::shared_ptr<common::AdapterManager> manager,
                                         std::shared_ptr<PublicationTracker> publication, RequestSender sender) {
    while (true) {
        auto event = co_await events.recv();
        // recv yields nothing once the event channel has closed, and the task then ends.
        if (!event) co_return;
        apply_corebluetooth_event(executor, manager, *publication, sender, std::move(*event));
    }
}

}  // namespace tidewire::corebluetooth

#undef TW_LOG
