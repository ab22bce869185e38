#pragma once
// The agent pipeline's status as the settings page sees it: whether the
// listener is up, the state the reducer last settled on, what became of the
// last report for the keyboard and which providers were heard from. One
// process-wide record; every change raises its revision and is emitted as
// "agent-runtime-status-changed" (after the lock is let go, so events may
// arrive out of order: the page keeps the highest revision). Also the provider
// runtime switch: the providers whose signals the listener drops.

#include "agent_status/report/state_report.hpp"
#include "base/json/json.hpp"
#include "base/time/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::agent_status {

inline constexpr std::string_view RUNTIME_STATUS_CHANGED_EVENT = "agent-runtime-status-changed";

enum class DeliveryState : std::uint8_t { waiting_event, pending, retrying, delivered, error };
inline auto describe(json::tag<DeliveryState>) {
    return json::enumeration<DeliveryState>({{"waiting_event", DeliveryState::waiting_event},
                                             {"pending", DeliveryState::pending},
                                             {"retrying", DeliveryState::retrying},
                                             {"delivered", DeliveryState::delivered},
                                             {"error", DeliveryState::error}});
}

struct AgentProviderObservation {
    std::string providerId;
    std::uint64_t observedAtMs = 0;
    [[nodiscard]] bool operator==(const AgentProviderObservation&) const = default;
};
inline auto describe(json::tag<AgentProviderObservation>) {
    using O = AgentProviderObservation;
    return json::record<O>("AgentProviderObservation", json::field("providerId", &O::providerId),
                           json::field("observedAtMs", &O::observedAtMs));
}

struct AgentRuntimeStatus {
    std::uint64_t revision = 0;
    bool listenerReady = false;
    std::string lastState = "idle";
    std::string lastSource;
    std::optional<std::uint64_t> lastEventAtMs;
    DeliveryState deliveryState = DeliveryState::waiting_event;
    std::string lastDeliveryTransport;
    std::optional<std::uint64_t> lastDeliveryAtMs;
    std::string lastDeliveryError;
    std::uint32_t lastSequence = 0;
    std::vector<AgentProviderObservation> observedProviders;
    [[nodiscard]] bool operator==(const AgentRuntimeStatus&) const = default;
};
inline auto describe(json::tag<AgentRuntimeStatus>) {
    using S = AgentRuntimeStatus;
    return json::record<S>(
        "AgentRuntimeStatus", json::field("revision", &S::revision), json::field("listenerReady", &S::listenerReady),
        json::field("lastState", &S::lastState), json::field("lastSource", &S::lastSource),
        json::field("lastEventAtMs", &S::lastEventAtMs), json::field("deliveryState", &S::deliveryState),
        json::field("lastDeliveryTransport", &S::lastDeliveryTransport),
        json::field("lastDeliveryAtMs", &S::lastDeliveryAtMs), json::field("lastDeliveryError", &S::lastDeliveryError),
        json::field("lastSequence", &S::lastSequence), json::field("observedProviders", &S::observedProviders));
}

// The application the status is emitted through; the first caller wins.
// Answers whether this call set it.
bool set_runtime_status_app(shell::App& app);
// Lets go of the application when it is still the one set (it is going away).
void release_runtime_status_app(shell::App& app);

// A copy of the record.
[[nodiscard]] AgentRuntimeStatus get_agent_runtime_status();
// Emits the status through the application, when one is set; a failed emit is
// only logged (Debug).
void emit_runtime_status_changed(const AgentRuntimeStatus& status);

// RUNTIME_STATUS's listenerReady.
void set_listener_ready(bool ready);

enum class LogicalProjection : std::uint8_t { keep, project };
// The marks that stamp a time read it from the caller's wall clock (the
// publisher's or the listener's).
//
// A report is queued (or a light test starts): its sequence takes over the
// delivery fields; with `project` the logical state becomes the report's.
void mark_publish_pending_with_logical_projection(const PendingPublish& pending, LogicalProjection projection,
                                                  const time::Clock& clock);
// For the current sequence only.
void mark_publish_retrying(std::uint32_t sequence, std::string message);
// For the current sequence only; emitted even when nothing changed.
void mark_publish_result(std::uint32_t sequence, DeliveryState state, std::string transport, std::string message,
                         const time::Clock& clock);
// The listener decided not to queue a report for `aggregate`; `superseded` is
// the report it dropped, if any.
void sync_runtime_logical_state(const PublishRequest& aggregate, std::optional<std::uint32_t> superseded,
                                const time::Clock& clock);

// An accepted signal's provider: listed with the time it was first heard from
// (providers without a canonical id are not listed).
void observe_agent_provider(std::string_view provider, const time::Clock& clock);
void reset_agent_provider_observation(std::string_view provider);
void reset_agent_provider_observations();

// The provider runtime switch, DISCONNECTED_PROVIDERS (canonical ids; other
// texts change nothing).
void set_agent_provider_runtime_enabled(std::string_view provider, bool enabled);
[[nodiscard]] bool is_agent_provider_disconnected(std::string_view canonical_provider_id);
// The disconnected providers, in byte order.
[[nodiscard]] std::vector<std::string> disconnected_agent_providers();

// Wall-clock ms since the epoch of a wall instant: 0 before the epoch.
[[nodiscard]] std::uint64_t wall_ms_since_epoch(time::WallInstant at);

namespace testing {
// Back to the record, switch and application of a fresh process.
void reset_runtime_status();
// RUNTIME_STATUS's revision, for the wrap at its maximum.
void set_runtime_status_revision(std::uint64_t revision);
}  // namespace testing

}  // namespace vk::agent_status
