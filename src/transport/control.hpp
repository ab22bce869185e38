#pragma once
// The speech transport's part of the shared application state (reached through
// sync::Shared<TransportControl>): the published connection snapshot and the
// slots of the current connection, each under its own lock.

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_fwd.hpp"
#include "base/async/watch.hpp"
#include "base/json/json.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "error/json.hpp"
#include "transport/protocol_client.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    [[nodiscard]] static TransportSnapshot connecting() { return {TransportStatus::connecting, {}, {}}; }
    [[nodiscard]] static TransportSnapshot connected() { return {TransportStatus::connected, {}, {}}; }
    [[nodiscard]] static TransportSnapshot disconnected() { return {}; }
    // Disconnected with the code and its fixed user message (auth_failed,
    // service_unavailable, service_timeout).
    [[nodiscard]] static TransportSnapshot failed(error::UserFacingErrorCode code) {
        return {TransportStatus::disconnected, code, std::string(error::user_message(code))};
    }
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
// Capability names are compared byte for byte; an unavailable answer supports nothing.
[[nodiscard]] inline bool preparation_supports(const std::variant<PreparationReady, PreparationUnavailable>& outcome,
                                               std::string_view capability) {
    const auto* ready = std::get_if<PreparationReady>(&outcome);
    if (!ready) return false;
    for (const auto& name : ready->capabilities)
        if (name == capability) return true;
    return false;
}
struct RealtimePreparationResult {
    std::variant<PreparationReady, PreparationUnavailable> outcome;
    [[nodiscard]] bool supports(std::string_view capability) const { return preparation_supports(outcome, capability); }
};
struct AssistantPreparationResult {
    std::variant<PreparationReady, PreparationUnavailable> outcome;
    [[nodiscard]] bool supports(std::string_view capability) const { return preparation_supports(outcome, capability); }
};

// A pending handshake: the connection generation it was sent on, the session
// it answers, and where the answer goes.
template <class R>
struct PreparationWaiter {
    std::uint64_t generation = 0;
    std::uint64_t session_id = 0;
    async::OneshotSender<R> reply;
};

using OutgoingSender = async::UnboundedSender<protocol::WsOutMessage>;
// The installed connection's closed flag: false while installed, true once a
// connect request replaced it or a disconnect ended it.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

// What the installed connection's tasks tell about its link.
class LinkProbe {
public:
    virtual ~LinkProbe() = default;
    // When nothing at all (not even a pong) has come from the peer since
    // `since` on the transport's clock, ends the connection through the
    // failure path, as one gone silent, and answers true once it is handed over.
    [[nodiscard]] virtual async::Task<bool> end_if_silent_since(time::Instant since) = 0;
};

// The reconnect's back-off after lost connections: when the installed one was
// made, and the attempt count of connections lost within a second of being
// made (a service that fails every connection just after it is made is
// reconnected with the growing delays of failed connects, not every 500 ms).
struct LossBackoff {
    std::optional<time::Instant> installed_at;
    std::uint32_t attempt = 0;
};

// The speech connection's record, one part of the shared application state
// (reached through sync::Shared<TransportControl>). Its locks are ranked in
// state/app_state.hpp's lock order (mutation_lock first); plain locks are held
// for a few steps only.
struct TransportControl {
    sync::Mutex<> mutation_lock;
    sync::Mutex<TransportSnapshot> snapshot;
    async::WatchSender<TransportSnapshot> snapshot_watch = async::watch<TransportSnapshot>(TransportSnapshot{}).first;
    sync::Mutex<std::optional<OutgoingSender>> sender;
    sync::Mutex<std::optional<ClosedFlag>> liveness;
    std::atomic<std::uint64_t> generation{0};
    // Held across the connect's waits (shared: owned guards keep it alive).
    std::shared_ptr<async::Mutex<>> connect_lock = std::make_shared<async::Mutex<>>();
    sync::Mutex<std::optional<async::AbortHandle>> writer_task;
    sync::Mutex<std::optional<async::AbortHandle>> reader_task;
    // The installed connection's, emptied with its task handles and when it ends.
    sync::Mutex<std::shared_ptr<LinkProbe>> link_probe;
    sync::Mutex<std::optional<PreparationWaiter<RealtimePreparationResult>>> realtime_preparation;
    sync::Mutex<std::optional<PreparationWaiter<AssistantPreparationResult>>> assistant_preparation;
    sync::Mutex<LossBackoff> loss_backoff;
};

// A claim on the installed connection, tested before each use; it neither keeps
// the connection open nor prevents its replacement.
struct TransportConnectionLease {
    OutgoingSender sender;
    ClosedFlag liveness;
    std::uint64_t generation = 0;
};

}  // namespace vk::transport
