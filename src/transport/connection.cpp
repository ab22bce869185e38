/*
 * Publishes the speech connection's snapshot and runs send steps only on the connection a lease
 * names. A publication stores the snapshot when it changed, always wakes the watch, and emits an
 * event only on a change; publish_snapshot_for_generation first drops it when the generation has
 * moved on. A lease copies the generation, sender and closed flag under mutation_lock.
 * run_if_current repeats that comparison while holding mutation_lock, sender and liveness, in that
 * order, and runs the step before releasing them.
 */
#include "transport/connection.hpp"

#include "base/log/log.hpp"
#include "shell/shell.hpp"

namespace vk::transport {

namespace {

template <class T>
std::optional<T> take(sync::Mutex<std::optional<T>>& slot) {
    auto guard = slot.lock();
    if (!guard) return std::nullopt;
    // Moving out leaves the slot's optional engaged, so the reset below is what empties it and
    // makes a second take return none.
    std::optional<T> out = std::move(**guard);
    (*guard)->reset();
    return out;
}

// The lease test, with mutation_lock, sender and liveness held by the caller.
bool lease_matches(const TransportControl& control, const std::optional<OutgoingSender>& sender,
                   const std::optional<ClosedFlag>& flag, const TransportConnectionLease& lease) {
    // Cheapest test first: a lease taken at generation 4 is refused as soon as the generation
    // reads 5.
    if (!sender || control.generation.load() != lease.generation) return false;
    if (!flag || !*flag) return false;
    // The flag is compared by pointer, so a fresh open flag installed by a replacement does not
    // match the lease's flag.
    if (!sender->same_channel(lease.sender) || *flag != lease.liveness) return false;
    return !(*flag)->load();
}

}  // namespace

std::string snapshot_json(const TransportSnapshot& snapshot) { return json::write(snapshot); }

void publish_snapshot_locked(shell::App& app, TransportControl& control, const TransportSnapshot& snapshot) {
    bool changed = false;
    {
        auto stored = control.snapshot.lock();
        if (!stored) {
            VK_LOG_ERROR("{}", LOG_SNAPSHOT_LOCK_POISONED);
            // Returning here skips the watch and the event as well, so watchers and pages see
            // nothing of this publication.
            return;
        }
        if (**stored != snapshot) {
            **stored = snapshot;
            changed = true;
        }
    }
    // Always: a waiter that subscribes later starts from what is really current.
    control.snapshot_watch.send(snapshot);
    // The event goes out after the snapshot lock has been released.
    if (changed) (void)app.emit(TRANSPORT_STATE_CHANGED_EVENT, snapshot_json(snapshot));
}

bool publish_snapshot_for_generation(shell::App& app, TransportControl& control, std::uint64_t generation,
                                     const TransportSnapshot& snapshot) {
    auto mutation = control.mutation_lock.lock();
    if (!mutation) {
        VK_LOG_ERROR("{}", LOG_MUTATION_LOCK_POISONED);
        return false;
    }
    // E.g. with the generation at 3, a publication for 2 returns false, and nothing is stored,
    // sent or emitted.
    if (control.generation.load() != generation) return false;
    publish_snapshot_locked(app, control, snapshot);
    return true;
}

std::optional<TransportSnapshot> current_transport_snapshot(TransportControl& control) {
    auto stored = control.snapshot.lock();
    if (!stored) return std::nullopt;
    return **stored;
}

Result<TransportSnapshot, error::AppError> get_transport_snapshot(TransportControl& control) {
    auto stored = sync::safe_lock(control.snapshot);
    if (!stored) return std::unexpected(error::AppError::network(stored.error().text));
    return **stored;
}

void abort_spawned_tasks(TransportControl& control) {
    for (auto* slot : {&control.writer_task, &control.reader_task})
        if (auto task = take(*slot)) task->abort();
    std::shared_ptr<LinkProbe> probe;
    // When the slot held the last reference, the probe is released at return, after the link_probe
    // lock has been dropped.
    if (auto slot = control.link_probe.lock()) probe = std::move(**slot);
}

std::optional<OutgoingSender> get_transport_sender(TransportControl& control) {
    auto sender = control.sender.lock();
    if (!sender) return std::nullopt;
    return **sender;
}

std::optional<TransportConnectionLease> get_transport_connection_lease(TransportControl& control) {
    auto mutation = control.mutation_lock.lock();
    if (!mutation) return std::nullopt;
    const std::uint64_t generation = control.generation.load();
    auto sender = control.sender.lock();
    if (!sender || !**sender) return std::nullopt;
    auto flag = control.liveness.lock();
    // A poisoned lock, an empty slot and a null flag pointer each give none.
    if (!flag || !**flag || !***flag) return std::nullopt;
    return TransportConnectionLease{***sender, ***flag, generation};
}

bool transport_connection_lease_is_current(TransportControl& control, const TransportConnectionLease& lease) {
    // The same test the send steps run, with nothing to enqueue.
    auto nothing = [](OutgoingSender&) {};
    return detail::run_if_current(control, lease, detail::StepRef(nothing));
}

bool detail::run_if_current(TransportControl& control, const TransportConnectionLease& lease, StepRef step) {
    auto mutation = control.mutation_lock.lock();
    if (!mutation) return false;
    auto sender = control.sender.lock();
    if (!sender) return false;
    auto flag = control.liveness.lock();
    if (!flag || !lease_matches(control, **sender, **flag, lease)) return false;
    // Under all three locks: nothing can replace or clear the connection
    // between the test and the enqueue.
    OutgoingSender sender_of_lease = lease.sender;
    // A copy, because the lease is const and the step takes its sender by reference; lease_matches
    // has already shown that it shares the installed sender's channel.
    step(sender_of_lease);
    return true;
}

}  // namespace vk::transport
