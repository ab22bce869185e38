/*
 * Keeps one process-wide runtime status record and one set of switched-off provider ids, each
 * behind its own mutex, and locks both even after a poison. Every record change runs through
 * update, which applies the change under the lock and raises the revision only when the change
 * reports one. It then emits a copy once the lock is released. Delivery marks are keyed by
 * sequence: a pending mark takes over lastSequence, and retrying, result and superseded marks
 * apply only while their sequence is the current one.
 */
#include "agent_status/runtime_status.hpp"

#include "agent_adapters/adapter.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <utility>

namespace vk::agent_status {

namespace {

// Both are used on after a poison: the record has no error results, and every
// change leaves it whole.
sync::Mutex<AgentRuntimeStatus>& runtime_status() {
    static sync::Mutex<AgentRuntimeStatus> RUNTIME_STATUS;
    return RUNTIME_STATUS;
}

sync::Mutex<std::set<std::string>>& disconnected_providers() {
    static sync::Mutex<std::set<std::string>> DISCONNECTED_PROVIDERS;
    return DISCONNECTED_PROVIDERS;
}

// Not owned; it is set and released by compare-exchange and read at each emit.
std::atomic<shell::App*> RUNTIME_STATUS_APP{nullptr};
std::uint64_t now_ms(const time::Clock& clock) { return wall_ms_since_epoch(clock.wall_now()); }

void raise_revision(AgentRuntimeStatus& s) {
    // The revision saturates: at the maximum it stays there, yet the change is still emitted.
    if (s.revision != std::numeric_limits<std::uint64_t>::max()) ++s.revision;
}

// Runs `change` under the lock; when it answers true the revision rises and the
// copy is emitted after unlocking.
template <class F>
void update(F change) {
    std::optional<AgentRuntimeStatus> copy;
    {
        auto locked = runtime_status().lock(sync::Poison::ignore);
        // A failed lock drops the change with no event.
        if (!locked) return;
        AgentRuntimeStatus& s = **locked;
        // A change that answers false leaves the revision as it is and emits nothing.
        if (!change(s)) return;
        raise_revision(s);
        // The copy is taken under the lock, so the emitted record matches the revision it carries.
        copy = s;
    }
    emit_runtime_status_changed(*copy);
}

void clear_delivery(AgentRuntimeStatus& s) {
    // Leaves deliveryState and lastSequence to the caller, which sets them itself.
    s.lastDeliveryTransport.clear();
    s.lastDeliveryAtMs.reset();
    s.lastDeliveryError.clear();
}

std::optional<std::string> canonical(std::string_view provider) {
    // Providers without a canonical id yield none, and the callers below then do nothing.
    auto id = agent_adapters::canonical_provider_id(provider);
    if (!id) return std::nullopt;
    return std::string(*id);
}

}  // namespace

std::uint64_t wall_ms_since_epoch(time::WallInstant at) {
    const std::int64_t ns = at.time_since_epoch().count();
    // For example, 1'999'999 ns is 1 ms after truncation; the epoch itself and anything earlier
    // give 0.
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>(ns) / 1'000'000;
}

bool set_runtime_status_app(shell::App& app) {
    shell::App* expected = nullptr;
    // Succeeds only while no application is set, so a second app is refused and the call answers
    // false.
    return RUNTIME_STATUS_APP.compare_exchange_strong(expected, &app, std::memory_order_acq_rel);
}

void release_runtime_status_app(shell::App& app) {
    shell::App* expected = &app;
    (void)RUNTIME_STATUS_APP.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

AgentRuntimeStatus get_agent_runtime_status() {
    auto locked = runtime_status().lock(sync::Poison::ignore);
    // When the lock fails, a default record (revision 0) is answered.
    if (!locked) return {};
    return **locked;
}

void emit_runtime_status_changed(const AgentRuntimeStatus& status) {
    shell::App* app = RUNTIME_STATUS_APP.load(std::memory_order_acquire);
    // With no application set, the status is sent nowhere.
    if (app == nullptr) return;
    if (auto sent = app->emit(RUNTIME_STATUS_CHANGED_EVENT, json::write(status)); !sent) {
        VK_LOG_DEBUG("Agent runtime status event emit failed: {}", sent.error().text);
    }
}

void set_listener_ready(bool ready) {
    update([&](AgentRuntimeStatus& s) {
        // Setting the same value again emits nothing.
        if (s.listenerReady == ready) return false;
        s.listenerReady = ready;
        return true;
    });
}

void mark_publish_pending_with_logical_projection(const PendingPublish& pending, LogicalProjection projection,
                                                  const time::Clock& clock) {
    // The time is read before the lock is taken.
    const std::uint64_t at = now_ms(clock);
    update([&](AgentRuntimeStatus& s) {
        if (projection == LogicalProjection::project) {
            s.lastState = std::string(agent_state_name(pending.state));
            s.lastSource = pending.source;
            s.lastEventAtMs = at;
        }
        // Always answers true, so every pending mark raises the revision and emits, even when the
        // sequence is unchanged.
        s.deliveryState = DeliveryState::pending;
        clear_delivery(s);
        s.lastSequence = pending.sequence;
        return true;
    });
}

void mark_publish_retrying(std::uint32_t sequence, std::string message) {
    update([&](AgentRuntimeStatus& s) {
        // A mark for an older sequence, one already replaced by a newer pending report, changes
        // nothing.
        if (s.lastSequence != sequence) return false;
        s.deliveryState = DeliveryState::retrying;
        clear_delivery(s);
        s.lastDeliveryError = std::move(message);
        return true;
    });
}

void mark_publish_result(std::uint32_t sequence, DeliveryState state, std::string transport, std::string message,
                         const time::Clock& clock) {
    const std::uint64_t at = now_ms(clock);
    update([&](AgentRuntimeStatus& s) {
        // Past the sequence check it answers true, even when every field is unchanged.
        if (s.lastSequence != sequence) return false;
        s.deliveryState = state;
        s.lastDeliveryTransport = std::move(transport);
        s.lastDeliveryAtMs = at;
        s.lastDeliveryError = std::move(message);
        return true;
    });
}

void sync_runtime_logical_state(const PublishRequest& aggregate, std::optional<std::uint32_t> superseded,
                                const time::Clock& clock) {
    const std::uint64_t at = now_ms(clock);
    update([&](AgentRuntimeStatus& s) {
        bool changed = false;
        const std::string_view state = agent_state_name(aggregate.state);
        // The event time moves only when the state or the source differs from the one shown.
        if (s.lastState != state || s.lastSource != aggregate.source) {
            s.lastState = std::string(state);
            s.lastSource = aggregate.source;
            s.lastEventAtMs = at;
            changed = true;
        }
        // Only a current report still pending or retrying falls back to waiting_event; a delivered
        // or error result for that sequence is kept, and a dropped older sequence changes nothing.
        if (superseded && *superseded == s.lastSequence &&
            (s.deliveryState == DeliveryState::pending || s.deliveryState == DeliveryState::retrying)) {
            s.deliveryState = DeliveryState::waiting_event;
            clear_delivery(s);
            changed = true;
        }
        return changed;
    });
}

void observe_agent_provider(std::string_view provider, const time::Clock& clock) {
    auto id = canonical(provider);
    if (!id) return;
    const std::uint64_t at = now_ms(clock);
    // Only the first sighting is listed, and later ones never move its time.
    update([&](AgentRuntimeStatus& s) {
        const bool known = std::any_of(s.observedProviders.begin(), s.observedProviders.end(),
                                       [&](const AgentProviderObservation& o) { return o.providerId == *id; });
        if (known) return false;
        s.observedProviders.push_back({std::move(*id), at});
        return true;
    });
}

void reset_agent_provider_observation(std::string_view provider) {
    auto id = canonical(provider);
    if (!id) return;
    update([&](AgentRuntimeStatus& s) {
        // Emits only when at least one entry was removed.
        return std::erase_if(s.observedProviders, [&](const AgentProviderObservation& o) { return o.providerId == *id; }) >
               0;
    });
}

void reset_agent_provider_observations() {
    update([&](AgentRuntimeStatus& s) {
        if (s.observedProviders.empty()) return false;
        s.observedProviders.clear();
        return true;
    });
}

void set_agent_provider_runtime_enabled(std::string_view provider, bool enabled) {
    auto id = canonical(provider);
    if (!id) return;
    // The switch has its own lock and no revision, so switching emits no event.
    auto locked = disconnected_providers().lock(sync::Poison::ignore);
    if (!locked) return;
    if (enabled) {
        (*locked)->erase(*id);
    } else {
        (*locked)->insert(std::move(*id));
    }
}

bool is_agent_provider_disconnected(std::string_view canonical_provider_id) {
    auto locked = disconnected_providers().lock(sync::Poison::ignore);
    if (!locked) return false;
    // The id is looked up exactly as given, without canonicalising it.
    return (*locked)->contains(std::string(canonical_provider_id));
}

std::vector<std::string> disconnected_agent_providers() {
    auto locked = disconnected_providers().lock(sync::Poison::ignore);
    if (!locked) return {};
    // std::set keeps its ids sorted, so the list comes out in that order.
    return std::vector<std::string>((*locked)->begin(), (*locked)->end());
}

namespace testing {

void reset_runtime_status() {
    if (auto locked = runtime_status().lock(sync::Poison::ignore)) **locked = AgentRuntimeStatus{};
    if (auto locked = disconnected_providers().lock(sync::Poison::ignore)) (*locked)->clear();
    // A plain store, unlike release, clears any application.
    RUNTIME_STATUS_APP.store(nullptr, std::memory_order_release);
}

void set_runtime_status_revision(std::uint64_t revision) {
    if (auto locked = runtime_status().lock(sync::Poison::ignore)) (*locked)->revision = revision;
}

}  // namespace testing

}  // namespace vk::agent_status
