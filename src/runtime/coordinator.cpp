/*
 * Serializes every write to the runtime snapshot. candidate_for computes the next snapshot for
 * each event alternative, and apply_runtime_event_to_snapshot commits it under the snapshot mutex,
 * bumping the revision only when the content differs. apply_and_publish then updates the busy bit
 * and emits the snapshot as JSON. RuntimeCoordinatorHandle wraps a SerialWorker that runs
 * apply_and_publish for each queued RuntimeCommand and answers through a oneshot.
 * apply_runtime_event uses the handle stored in runtime->coordinator and falls back to inline
 * application when no handle is stored or the queue refuses the command; stop_runtime_coordinator
 * empties that slot before joining, so later events go inline.
 */
#include "runtime/coordinator.hpp"

#include "runtime/messages.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/serial_worker.hpp"
#include "base/log/log.hpp"
#include "runtime/queue.hpp"

#include <limits>

namespace vk::runtime {

namespace {

// Merges several lambdas into one visitor for std::visit; overload resolution picks the call
// operator whose parameter matches the active alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The event names a session, the snapshot shows another one.
bool is_stale(const RuntimeSnapshot& current, const std::optional<std::uint64_t>& id) {
    // Both ids must be present: an event without a session id, or a snapshot showing no session,
    // is never stale. For example, event 9 against snapshot 7 is stale, while nullopt against 7 is
    // not.
    return id && current.session_id && *id != *current.session_id;
}

// The current snapshot with every field but the revision replaced.
RuntimeSnapshot replaced(const RuntimeSnapshot& current, RuntimePhase phase, std::optional<std::uint64_t> session,
                         std::optional<RuntimeMode> mode, std::optional<std::string> last_error) {
    // Starting from a copy keeps the revision, which apply_runtime_event_to_snapshot sets
    // afterwards. The three microphone fields are always cleared, so entering idle or starting a
    // session drops the previous session's routing.
    RuntimeSnapshot s = current;
    s.phase = phase;
    s.mode = mode;
    s.session_id = session;
    s.preferred_microphone_source.reset();
    s.effective_microphone_source.reset();
    s.microphone_fallback_reason.reset();
    s.last_error = std::move(last_error);
    return s;
}

// Clears session and mode; only the error passed in survives.
RuntimeSnapshot idle_snapshot(const RuntimeSnapshot& current, std::optional<std::string> last_error) {
    return replaced(current, RuntimePhase::idle, std::nullopt, std::nullopt, std::move(last_error));
}

// A fresh start always clears last_error.
RuntimeSnapshot started(const RuntimeSnapshot& current, RuntimePhase phase, std::uint64_t session,
                        RuntimeMode mode) {
    return replaced(current, phase, session, mode, std::nullopt);
}

// GCC 12 reports a reset optional text that is copied on as "maybe
// uninitialized" (a false positive of its optional<string> analysis).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
RuntimeSnapshot candidate_for(const RuntimeSnapshot& current, const RuntimeEvent& event) {
    // Each branch returns a whole snapshot; returning `current` unchanged makes same_content true,
    // so no revision bump and no emit follow.
    return std::visit(
        Overloaded{
            [&](const EditPreparing& e) {
                return started(current, RuntimePhase::preparing_edit, e.session_id, RuntimeMode::edit);
            },
            [&](const SessionStarting& e) { return started(current, RuntimePhase::starting, e.session_id, e.mode); },
            [&](const DrainRequested& e) {
                // A non-stale drain clears last_error even when the phase stays, so an idle
                // snapshot holding only an error still counts as changed.
                if (is_stale(current, e.session_id)) return current;
                RuntimeSnapshot s = current;
                s.last_error.reset();
                // Only an active session with a known mode moves to draining; idle with no mode
                // stays idle.
                if (s.mode && s.phase != RuntimePhase::idle) s.phase = RuntimePhase::draining;
                return s;
            },
            [&](const RecordingStateChanged& e) {
                if (is_stale(current, e.session_id)) return current;
                // Unlike replaced, this keeps the microphone fields, and it keeps the shown
                // session id when the event carries none (Ready with nullopt keeps session 7).
                auto active = [&](RuntimePhase phase, std::optional<RuntimeMode> mode) {
                    RuntimeSnapshot s = current;
                    s.phase = phase;
                    s.mode = mode;
                    if (e.session_id) s.session_id = e.session_id;
                    s.last_error.reset();
                    return s;
                };
                return std::visit(
                    Overloaded{
                        [&](const recording::Idle&) { return idle_snapshot(current, std::nullopt); },
                        [&](const recording::PreparingEdit&) {
                            // PreparingEdit forces edit mode; Ready, Listening and Draining keep
                            // whatever mode is shown, which may be empty.
                            return active(RuntimePhase::preparing_edit, RuntimeMode::edit);
                        },
                        [&](const recording::Ready&) { return active(RuntimePhase::starting, current.mode); },
                        [&](const recording::Listening&) { return active(RuntimePhase::recording, current.mode); },
                        [&](const recording::Draining&) { return active(RuntimePhase::draining, current.mode); },
                        [&](const recording::Error& err) { return idle_snapshot(current, err.message); },
                    },
                    e.state);
            },
            [&](const MicrophoneRouted& e) {
                // Stricter than is_stale: a snapshot that shows no session ignores the event as
                // well.
                if (!current.session_id || *current.session_id != e.session_id) return current;
                RuntimeSnapshot s = current;
                // All three fields are overwritten, so an event without a fallback reason clears
                // an earlier one.
                s.microphone_fallback_reason = e.fallback_reason;
                s.preferred_microphone_source = e.preferred;
                s.effective_microphone_source = e.effective;
                return s;
            },
            [&](const SessionFailed& e) { return idle_snapshot(current, e.message); },
            [&](const Reset&) { return idle_snapshot(current, std::nullopt); },
            [&](const SessionModeResolved& e) {
                // Same session rule as routing; only the mode changes, while phase, microphone
                // fields and error stay.
                if (!current.session_id || *current.session_id != e.session_id) return current;
                RuntimeSnapshot s = current;
                s.mode = e.mode;
                return s;
            },
        },
        event);
}
#pragma GCC diagnostic pop

void emit_snapshot(shell::App& app, const RuntimeSnapshot& snapshot) {
    // A failed emit is only logged; the snapshot is already committed at this point.
    auto r = app.emit(RUNTIME_STATE_CHANGED_EVENT, json::write(snapshot));
    if (!r) VK_LOG_WARN(LOG_EMIT_FAILED, r.error().text);
}

RuntimeSnapshot apply_and_publish(shell::App& app, sync::Mutex<RuntimeSnapshot>& snapshot,
                                  std::atomic<std::uint8_t>& policy, const RuntimeEvent& event) {
    // The snapshot lock is held only inside this call; the busy bit and the emit happen
    // afterwards, and only for a real change.
    auto [next, changed] = apply_runtime_event_to_snapshot(snapshot, event);
    if (changed) {
        update_runtime_busy_bit(policy, next.phase);
        emit_snapshot(app, next);
    }
    return next;
}

// One queue item: the event and, for a waiting submitter, where to reply.
struct RuntimeCommand {
    RuntimeEvent event;
    // When empty, the resulting snapshot is simply dropped; submit always fills it.
    std::optional<async::OneshotSender<RuntimeSnapshot>> reply;
};

}  // namespace

std::pair<RuntimeSnapshot, bool> apply_runtime_event_to_snapshot(sync::Mutex<RuntimeSnapshot>& snapshot,
                                                                 const RuntimeEvent& event) {
    // When the lock reports poison, the error is logged and the poison cleared, and the guard is
    // then taken with lock_ignoring_poison, so the stored value is used either way.
    auto locked = snapshot.lock();
    if (!locked) {
        VK_LOG_ERROR(LOG_SNAPSHOT_POISONED, locked.error().text());
        snapshot.clear_poison();
    }
    auto guard = locked ? std::move(*locked) : snapshot.lock_ignoring_poison();
    const RuntimeSnapshot& current = *guard;
    RuntimeSnapshot candidate = candidate_for(current, event);
    // No change returns false and leaves the revision untouched, which lets identical repeated
    // events stay silent.
    if (candidate.same_content(current)) return {current, false};
    // Saturates instead of wrapping: max-1 becomes max, and further changes keep max.
    candidate.revision =
        current.revision == std::numeric_limits<std::uint64_t>::max() ? current.revision : current.revision + 1;
    *guard = candidate;
    return {std::move(candidate), true};
}

// fetch_or and fetch_and touch only the busy bit, so the setting bit maintained elsewhere is
// preserved.
void update_runtime_busy_bit(std::atomic<std::uint8_t>& policy, RuntimePhase phase) {
    if (is_busy_phase(phase)) {
        policy.fetch_or(hotkey_engine::ENTER_POLICY_BUSY_BIT, std::memory_order_acq_rel);
    } else {
        policy.fetch_and(static_cast<std::uint8_t>(~hotkey_engine::ENTER_POLICY_BUSY_BIT), std::memory_order_acq_rel);
    }
}

// The same function the worker runs, so the inline path gives identical snapshots, bits and emits.
RuntimeSnapshot apply_runtime_event_inline(shell::App& app, const Runtime& runtime, const RuntimeEvent& event) {
    return apply_and_publish(app, *runtime->snapshot, *runtime->enter_action_policy, event);
}

// The handle holds this through make_shared, so copies of a handle refer to one worker.
struct RuntimeCoordinatorHandle::Worker {
    async::SerialWorker<RuntimeCommand> worker;
};

Result<RuntimeCoordinatorHandle> RuntimeCoordinatorHandle::start(shell::App& app, SnapshotCell snapshot,
                                                                 hotkey_engine::EnterActionPolicyCell policy) {
    auto worker = async::SerialWorker<RuntimeCommand>::start(
        {.name = std::string(RUNTIME_COORDINATOR_THREAD_NAME)},
        [app = &app, snapshot = std::move(snapshot), policy = std::move(policy)](RuntimeCommand command) {
            RuntimeSnapshot next = apply_and_publish(*app, *snapshot, *policy, command.event);
            // The submitter may have stopped waiting; that is not an error.
            if (command.reply) (void)std::move(*command.reply).send(std::move(next));
        });
    if (!worker) return std::unexpected(std::move(worker).error());
    return RuntimeCoordinatorHandle(std::make_shared<Worker>(Worker{std::move(*worker)}));
}

Result<SubmitWait, RuntimeEvent> RuntimeCoordinatorHandle::submit(RuntimeEvent event, time::Clock& clock,
                                                                  time::Instant deadline) const {
    // A fresh reply channel is made for each submission.
    auto [reply, wait] = async::oneshot<RuntimeSnapshot>();
    // try_send does not block; on refusal the command comes back inside the error, and its event
    // is returned so the caller can apply it inline.
    auto sent = m_worker->worker.try_send(RuntimeCommand{std::move(event), std::move(reply)});
    if (!sent) return std::unexpected(std::move(sent.error().value.event));
    auto answer = wait.blocking_recv_until(clock, deadline);
    // Only a timeout is reported as timed_out; any other receive outcome counts as answered.
    if (!answer && answer.error() == async::RecvTimeoutError::timed_out) return SubmitWait::timed_out;
    return SubmitWait::answered;
}

bool RuntimeCoordinatorHandle::stop_and_join() const {
    // Read before stop, so the result shows whether the thread had already ended on its own.
    const bool running = !m_worker->worker.is_stopped();
    m_worker->worker.stop();
    m_worker->worker.join();
    return running;
}

void init_runtime_coordinator(shell::App& app, const Runtime& runtime) {
    // A poisoned slot is logged and no coordinator is started.
    auto slot = runtime->coordinator.lock();
    if (!slot) {
        VK_LOG_ERROR(LOG_EVENTS_POISONED);
        return;
    }
    auto& handle = **slot;
    if (handle) return;
    auto started = RuntimeCoordinatorHandle::start(app, runtime->snapshot, runtime->enter_action_policy);
    if (!started) {
        // Later events take the inline path.
        VK_LOG_ERROR(LOG_START_FAILED, started.error().text);
        return;
    }
    handle = std::move(*started);
    VK_LOG_INFO(LOG_STARTED);
}

void apply_runtime_event(shell::App& app, const Runtime& runtime, RuntimeEvent event, time::Clock& clock) {
    std::optional<RuntimeCoordinatorHandle> handle;
    {
        auto slot = runtime->coordinator.lock();
        if (!slot) {
            VK_LOG_ERROR(LOG_SLOT_POISONED);
            // With a poisoned slot the event is dropped without being applied.
            return;
        }
        // The handle is copied out so the slot lock is released before the wait of up to
        // SUBMISSION_WAIT.
        handle = **slot;
    }
    if (!handle) {
        apply_runtime_event_inline(app, runtime, event);
        return;
    }
    // The deadline is taken from the same clock the wait runs on, so a manual clock controls both.
    auto submitted = handle->submit(std::move(event), clock, clock.now() + SUBMISSION_WAIT);
    if (!submitted) {
        VK_LOG_WARN(LOG_QUEUE_NOT_READY);
        // The error carries the refused event itself.
        apply_runtime_event_inline(app, runtime, submitted.error());
        return;
    }
    if (*submitted == SubmitWait::timed_out) {
        // The event stays queued and is applied when the coordinator catches up.
        VK_LOG_ERROR(LOG_QUEUE_TIMED_OUT);
    }
}

RuntimeSnapshot current_snapshot(const Runtime& runtime) {
    auto guard = runtime->snapshot->lock();
    // A poisoned lock yields a default snapshot: revision 0, idle, every optional empty.
    if (!guard) return {};
    return **guard;
}

Result<RuntimeSnapshot, std::string> get_runtime_snapshot(const Runtime& runtime) {
    auto guard = sync::safe_lock(*runtime->snapshot);
    if (!guard) return std::unexpected(guard.error().text);
    return **guard;
}

bool stop_runtime_coordinator(const Runtime& runtime) {
    std::optional<RuntimeCoordinatorHandle> handle;
    {
        // Ignoring poison lets shutdown proceed anyway; the handle is taken and the slot emptied
        // under the lock, then joined outside it, so concurrent apply_runtime_event calls see no
        // handle and go inline.
        auto slot = runtime->coordinator.lock_ignoring_poison();
        handle = std::move(*slot);
        slot->reset();
    }
    // Nothing was running, which counts as success.
    if (!handle) return true;
    return handle->stop_and_join();
}

}  // namespace vk::runtime
