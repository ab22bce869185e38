#include "transport/connection.hpp"

#include "base/log/log.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace vk::transport {

namespace {

template <class T>
std::optional<T> take(sync::Mutex<std::optional<T>>& slot) {
    auto guard = slot.lock();
    if (!guard) return std::nullopt;
    std::optional<T> out = std::move(**guard);
    (*guard)->reset();
    return out;
}

// The lease test, with mutation_lock, sender and liveness held by the caller.
bool lease_matches(const TransportControl& control, const std::optional<OutgoingSender>& sender,
                   const std::optional<ClosedFlag>& flag, const TransportConnectionLease& lease) {
    if (!sender || control.generation->load() != lease.generation) return false;
    if (!flag || !*flag) return false;
    if (!sender->same_channel(lease.sender) || *flag != lease.liveness) return false;
    return !(*flag)->load();
}

}  // namespace

std::string snapshot_json(const TransportSnapshot& snapshot) { return json::write(snapshot); }

void publish_snapshot_locked(shell::App& app, state::AppState& state, const TransportSnapshot& snapshot) {
    TransportControl& control = state.transport;
    bool changed = false;
    {
        auto stored = control.snapshot->lock();
        if (!stored) {
            VK_LOG_ERROR("{}", LOG_SNAPSHOT_LOCK_POISONED);
            return;
        }
        if (**stored != snapshot) {
            **stored = snapshot;
            changed = true;
        }
    }
    // Always: a waiter that subscribes later starts from what is really current.
    control.snapshot_watch->send(snapshot);
    if (changed) (void)app.emit(TRANSPORT_STATE_CHANGED_EVENT, snapshot_json(snapshot));
}

bool publish_snapshot_for_generation(shell::App& app, std::uint64_t generation, const TransportSnapshot& snapshot) {
    auto state = app.state<state::AppState>();
    if (!state) return false;
    auto mutation = state->transport.mutation_lock->lock();
    if (!mutation) {
        VK_LOG_ERROR("{}", LOG_MUTATION_LOCK_POISONED);
        return false;
    }
    if (state->transport.generation->load() != generation) return false;
    publish_snapshot_locked(app, *state, snapshot);
    return true;
}

std::optional<TransportSnapshot> current_transport_snapshot(shell::App& app) {
    auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    auto stored = state->transport.snapshot->lock();
    if (!stored) return std::nullopt;
    return **stored;
}

Result<TransportSnapshot, error::AppError> get_transport_snapshot(const state::AppState& state) {
    auto stored = sync::safe_lock(*state.transport.snapshot);
    if (!stored) return std::unexpected(error::AppError::network(stored.error().text));
    return **stored;
}

void abort_spawned_tasks(state::AppState& state) {
    for (auto* slot : {state.transport.writer_task.get(), state.transport.reader_task.get()})
        if (auto task = take(*slot)) task->abort();
}

std::optional<OutgoingSender> get_transport_sender(shell::App& app) {
    auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    auto sender = state->transport.sender->lock();
    if (!sender) return std::nullopt;
    return **sender;
}

std::optional<TransportConnectionLease> get_transport_connection_lease(shell::App& app) {
    auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    const TransportControl& control = state->transport;
    auto mutation = control.mutation_lock->lock();
    if (!mutation) return std::nullopt;
    const std::uint64_t generation = control.generation->load();
    auto sender = control.sender->lock();
    if (!sender || !**sender) return std::nullopt;
    auto flag = control.liveness->lock();
    if (!flag || !**flag || !***flag) return std::nullopt;
    return TransportConnectionLease{***sender, ***flag, generation};
}

bool transport_connection_lease_is_current(shell::App& app, const TransportConnectionLease& lease) {
    // The same test the send steps run, with nothing to enqueue.
    auto nothing = [](OutgoingSender&) {};
    return detail::run_if_current(app, lease, detail::StepRef(nothing));
}

bool detail::run_if_current(shell::App& app, const TransportConnectionLease& lease, StepRef step) {
    auto state = app.state<state::AppState>();
    if (!state) return false;
    const TransportControl& control = state->transport;
    auto mutation = control.mutation_lock->lock();
    if (!mutation) return false;
    auto sender = control.sender->lock();
    if (!sender) return false;
    auto flag = control.liveness->lock();
    if (!flag || !lease_matches(control, **sender, **flag, lease)) return false;
    // Under all three locks: nothing can replace or clear the connection
    // between the test and the enqueue.
    OutgoingSender sender_of_lease = lease.sender;
    step(sender_of_lease);
    return true;
}

void request_transport_reconnect(shell::App& app, std::string_view reason) {
    auto state = app.state<state::AppState>();
    if (!state) return;
    auto mutation = state->transport.mutation_lock->lock();
    if (!mutation) {
        VK_LOG_ERROR("{}", LOG_MUTATION_LOCK_POISONED);
        return;
    }
    const std::uint64_t generation = state->transport.generation->fetch_add(1) + 1;
    VK_LOG_INFO("transport reconnect requested reason={} generation={}", reason, generation);
}

void disconnect_transport(shell::App& app) {
    auto state = app.state<state::AppState>();
    if (!state) return;
    TransportControl& control = state->transport;
    auto mutation = control.mutation_lock->lock();
    if (!mutation) {
        VK_LOG_ERROR("{}", LOG_MUTATION_LOCK_POISONED);
        return;
    }
    control.generation->fetch_add(1);
    (void)take(*control.sender);
    if (auto flag = take(*control.liveness); flag && *flag) (*flag)->store(true);
    abort_spawned_tasks(*state);
    publish_snapshot_locked(app, *state, TransportSnapshot::disconnected());
}

}  // namespace vk::transport
