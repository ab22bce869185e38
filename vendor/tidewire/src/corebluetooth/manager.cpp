/*
 * Starts the CoreBluetooth worker and turns its first report into the one Adapter. adapters()
 * opens the event channel, gives its sending half to the worker thread and gets back the request
 * sender. connect_adapter then waits for the first event and spawns a detached task that keeps
 * draining events into an AdapterManager and a PublicationTracker, both shared with the returned
 * Adapter.
 */
#include "tidewire/src/corebluetooth/manager.hpp"

#include "base/log/log.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

namespace tidewire::corebluetooth {

namespace {

using vk::log::Level;

#define TW_LOG(level, ...) VK_LOG_TARGET(level, MANAGER_TARGET, __VA_ARGS__)

// The runtime's executor under the calling task's strands (a child task's
// strand wraps its parent's), so that the event tasks get strands of their
// own rather than sharing the caller's.
vk::async::Executor runtime_executor(vk::async::Executor ex) {
    // Each strand layer is peeled off until the executor is no longer a strand. A task on a strand
    // of a strand of the runtime takes two passes and ends with the runtime's own executor.
    while (auto* strand = ex.target<boost::asio::strand<vk::async::Executor>>()) {
        vk::async::Executor inner = strand->get_inner_executor();
        ex = std::move(inner);
    }
    return ex;
}

}  // namespace

vk::async::Task<Result<std::vector<Adapter>>> Manager::adapters() const {
    const vk::async::Executor executor = runtime_executor(co_await boost::asio::this_coro::executor);
    auto [tx, rx] = vk::async::bounded<CoreBluetoothEvent>(EVENT_CHANNEL_CAPACITY);
    // A start failure, such as refused authorization, is returned before any event is awaited, and
    // the event receiver is dropped with it.
    auto started = run_corebluetooth_thread(std::move(tx));
    if (!started) co_return std::unexpected(started.error());
    EventReceiver events = std::move(rx);
    RequestSender sender = std::move(*started);
    auto adapters = co_await connect_adapter(executor, std::move(events), std::move(sender));
    co_return adapters;
}

vk::async::Task<Result<std::vector<Adapter>>> connect_adapter(vk::async::Executor executor, EventReceiver events,
                                                              RequestSender sender) {
    TW_LOG(Level::debug, "Waiting on adapter connect");
    auto first = co_await events.recv();
    // A closed event channel, where recv yields nothing, fails the same way as a first event of
    // any other kind.
    if (!first || !std::holds_alternative<adapter_event::AdapterStateChanged>(*first)) {
        co_return std::unexpected(Error::other(std::string(ADAPTER_FAILED)));
    }
    TW_LOG(Level::debug, "Adapter connected");

    auto manager = std::make_shared<common::AdapterManager>();
    auto publication = std::make_shared<PublicationTracker>();
    // The event task holds its own references to the manager, the tracker and a copy of the
    // sender, so it does not depend on the returned Adapter staying alive.
    vk::async::spawn_detached(executor, run_adapter_events(executor, std::move(events), manager, publication, sender));
    std::vector<Adapter> out;
    out.emplace_back(std::move(manager), std::move(publication), std::move(sender));
    co_return out;
}

}  // namespace tidewire::corebluetooth

#undef TW_LOG
