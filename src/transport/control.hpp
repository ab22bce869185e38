#pragma once
// The speech transport's part of the shared application state: the published
// connection snapshot and the slots of the current connection. Every member is
// a shared handle, so copies of the control reach the same connection.

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/json/json.hpp"
#include "base/sync/mutex.hpp"
#include "error/json.hpp"
#include "transport/protocol_client.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vk::transport {

enum class TransportStatus : std::uint8_t { disconnected, connecting, connected };

inline auto describe(json::tag<TransportStatus>) {
    return json::enumeration<TransportStatus>({{"disconnected", TransportStatus::disconnected},
                                               {"connecting", TransportStatus::connecting},
                                               {"connected", TransportStatus::connected}});
}

// The speech connection's published state.
struct TransportSnapshot {
    TransportStatus status = TransportStatus::disconnected;
    std::optional<error::UserFacingErrorCode> error_code;
    std::optional<std::string> last_error;
    bool operator==(const TransportSnapshot&) const = default;
};

inline auto describe(json::tag<TransportSnapshot>) {
    using S = TransportSnapshot;
    return json::record<S>("TransportSnapshot", json::field("status", &S::status),
                           json::field("error_code", &S::error_code), json::field("last_error", &S::last_error));
}

// The outcome of a "stream_prepare" or "assistant_prepare" handshake: ready
// with the service's capability names, or unavailable with an optional reason.
struct PreparationReady {
    std::vector<std::string> capabilities;
};
struct PreparationUnavailable {
    std::optional<std::string> reason;
};
struct RealtimePreparationResult {
    std::variant<PreparationReady, PreparationUnavailable> outcome;
};
struct AssistantPreparationResult {
    std::variant<PreparationReady, PreparationUnavailable> outcome;
};

// A pending handshake: which session and request it answers, and where to.
template <class R>
struct PreparationWaiter {
    std::uint64_t session_id = 0;
    std::uint64_t request_id = 0;
    async::OneshotSender<R> reply;
};

struct TransportControl {
    TransportControl() {
        auto [sender, initial_receiver] = async::watch<TransportSnapshot>(TransportSnapshot{});
        snapshot_publisher = std::make_shared<async::WatchSender<TransportSnapshot>>(std::move(sender));
    }

    std::shared_ptr<sync::Mutex<>> transport_lock = std::make_shared<sync::Mutex<>>();
    std::shared_ptr<sync::Mutex<TransportSnapshot>> snapshot = std::make_shared<sync::Mutex<TransportSnapshot>>();
    std::shared_ptr<async::WatchSender<TransportSnapshot>> snapshot_publisher;
    std::shared_ptr<sync::Mutex<std::optional<async::UnboundedSender<protocol::WsOutMessage>>>> outgoing =
        std::make_shared<sync::Mutex<std::optional<async::UnboundedSender<protocol::WsOutMessage>>>>();
    std::shared_ptr<sync::Mutex<std::optional<std::shared_ptr<std::atomic<bool>>>>> liveness =
        std::make_shared<sync::Mutex<std::optional<std::shared_ptr<std::atomic<bool>>>>>();
    std::shared_ptr<std::atomic<std::uint64_t>> connection_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<async::Mutex<>> connect_lock = std::make_shared<async::Mutex<>>();
    std::shared_ptr<sync::Mutex<std::optional<async::AbortHandle>>> first_task =
        std::make_shared<sync::Mutex<std::optional<async::AbortHandle>>>();
    std::shared_ptr<sync::Mutex<std::optional<async::AbortHandle>>> second_task =
        std::make_shared<sync::Mutex<std::optional<async::AbortHandle>>>();
    std::shared_ptr<sync::Mutex<std::optional<PreparationWaiter<RealtimePreparationResult>>>> realtime_preparation =
        std::make_shared<sync::Mutex<std::optional<PreparationWaiter<RealtimePreparationResult>>>>();
    std::shared_ptr<sync::Mutex<std::optional<PreparationWaiter<AssistantPreparationResult>>>> assistant_preparation =
        std::make_shared<sync::Mutex<std::optional<PreparationWaiter<AssistantPreparationResult>>>>();
};

}  // namespace vk::transport
