/*
 * Decides which speech session a server event or terminal response belongs to, and runs the
 * prepare handshakes whose answers arrive on the connection's reader task. Routing checks the
 * shared speech session record under its lock: scoped events pass until a final result is
 * recorded, while a terminal response claims the final outcome once. Each preparation kind keeps
 * at most one waiter in its TransportControl slot, keyed by connection generation and session id;
 * prepare installs it, queues the config and the prepare message, then waits for the answer or the
 * deadline, and completing or clearing takes the waiter out only when both keys still match. The
 * context senders check ownership, enqueue and commit inside one call on the current connection.
 */
#include "transport/routing/routing.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/log/log.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"

#include <utility>

namespace vk::transport {

namespace {

using recording::TerminalOutcome;
using recording::WsSessionState;

// Formats an optional id for the log lines, with "none" when absent.
std::string optional_text(const std::optional<std::uint64_t>& id) { return id ? std::to_string(*id) : "none"; }

// scoped_event only reads the terminal outcome; terminal_response also claims it.
enum class RoutingKind : std::uint8_t { scoped_event, terminal_response };

// Returns the active session id the event is bound to, or none when it must be dropped. Drops when
// there is no app state, the record lock fails, no session or snapshot exists, the snapshot's id
// differs from the active id, or a given response id differs from it; then applies the kind's
// terminal rule. Example: active 7, snapshot 7, response 6 is dropped as late, response 7 or none
// goes on.
std::optional<std::uint64_t> route(shell::App& app, std::string_view event, std::optional<std::uint64_t> response,
                                   RoutingKind kind) {
    auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    auto record = state->recording->speech_session.lock();
    if (!record) {
        VK_LOG_WARN("⏭️ 丢弃 {}：权威会话状态锁不可用", event);
        return std::nullopt;
    }
    WsSessionState& r = **record;
    // Taken before the check below only to put the snapshot's id in the log line.
    const std::optional<std::uint64_t> snapshot_session =
        r.snapshot ? std::optional(r.snapshot->session_id) : std::nullopt;
    if (!r.session_id || !r.snapshot) {
        VK_LOG_WARN("⏭️ 丢弃无活动会话快照的 {}: response_session={}, active_session={}, snapshot_session={}", event,
                    optional_text(response), optional_text(r.session_id), optional_text(snapshot_session));
        return std::nullopt;
    }
    const std::uint64_t active = *r.session_id;
    // A snapshot from another session than the active one means the record is mid-change, so
    // nothing is routed to either.
    if (active != r.snapshot->session_id) {
        VK_LOG_WARN("⏭️ 丢弃代次不一致的 {}: response_session={}, active_session={}, snapshot_session={}", event,
                    optional_text(response), active, r.snapshot->session_id);
        return std::nullopt;
    }
    if (response && *response != active) {
        VK_LOG_WARN("⏭️ 丢弃晚到/乱序 {}: response_session={}, active_session={}", event, *response, active);
        return std::nullopt;
    }
    // Scoped events are refused only after a final result; other terminal outcomes still let them
    // through.
    if (kind == RoutingKind::scoped_event) {
        if (r.terminal_outcome == TerminalOutcome::final_result) {
            VK_LOG_WARN("⏭️ 丢弃 final 之后到达的冲突事件 {}: session={}", event, active);
            return std::nullopt;
        }
    } else {
        // A terminal response is accepted only while no terminal outcome is set, and the write
        // below happens under the same lock, so of two racing terminal responses only the first is
        // bound.
        if (r.terminal_outcome != TerminalOutcome::none) {
            VK_LOG_WARN("⏭️ 丢弃已由其他终态路径仲裁的 {}: session={}", event, active);
            return std::nullopt;
        }
        r.terminal_outcome = TerminalOutcome::final_result;
    }
    // A response without a session id is still bound to the active session once every check has
    // passed; only a warning marks it.
    if (!response) {
        VK_LOG_WARN("⚠️ 接收到无 session_id 的旧版 {}，绑定当前唯一活动快照: session={}", event, active);
    }
    return active;
}

// One slot per preparation kind, holding the single pending waiter.
template <class R>
using WaiterSlot = sync::Mutex<std::optional<PreparationWaiter<R>>>;

// Hands result to the waiting prepare call when the slot's waiter matches generation and session
// id. Returns false with no session id, no state, a failed lock, a mismatched or empty slot, or
// when the receiver is already gone.
template <class R>
bool complete_if_owned(shell::App& app, WaiterSlot<R> TransportControl::*slot, std::uint64_t generation,
                       std::optional<std::uint64_t> session_id, R result) {
    if (!session_id) return false;
    auto state = app.state<state::AppState>();
    if (!state) return false;
    std::optional<PreparationWaiter<R>> waiter;
    {
        auto guard = ((*state->transport).*slot).lock();
        if (!guard) return false;
        auto& held = **guard;
        // The waiter is moved out under the lock, so a second answer for the same keys finds the
        // slot empty and returns false.
        if (held && held->generation == generation && held->session_id == *session_id) waiter = std::exchange(held, std::nullopt);
    }
    if (!waiter) return false;
    // Sending happens after the lock is released, so waking the waiter never runs while the slot
    // is held.
    return std::move(waiter->reply).send(std::move(result)).has_value();
}

template <class R>
void clear_if_owned(shell::App& app, WaiterSlot<R> TransportControl::*slot, std::uint64_t generation,
                    std::uint64_t session_id) {
    auto state = app.state<state::AppState>();
    if (!state) return;
    std::optional<PreparationWaiter<R>> dropped;
    {
        auto guard = ((*state->transport).*slot).lock();
        if (!guard) return;
        auto& held = **guard;
        if (held && held->generation == generation && held->session_id == session_id) dropped = std::exchange(held, std::nullopt);
    }
    // Dropped after the lock: the waiting side wakes to a closed channel.
}

// The failure texts of one preparation kind: no app state, stale lease, answer channel closed,
// deadline passed.
struct PreparationTexts {
    std::string_view no_state;
    std::string_view stale;
    std::string_view channel_closed;
    std::string_view timed_out;
};

constexpr PreparationTexts REALTIME_TEXTS{REALTIME_NO_STATE, REALTIME_STALE, REALTIME_CHANNEL_CLOSED,
                                          REALTIME_TIMED_OUT};
constexpr PreparationTexts ASSISTANT_TEXTS{ASSISTANT_NO_STATE, ASSISTANT_STALE, ASSISTANT_CHANNEL_CLOSED,
                                           ASSISTANT_TIMED_OUT};

// Installs a waiter for (generation, session id), queues the config then the prepare message on
// the leased connection, and waits for the answer or the deadline. The waiter is in place before
// anything is sent, so an answer read back at once finds it. Every failure after installing clears
// the waiter only if it is still this call's.
template <class R>
async::Task<Result<R, std::string>> prepare(shell::App& app, WaiterSlot<R> TransportControl::*slot,
                                            TransportConnectionLease lease, std::uint64_t session_id,
                                            std::string config_text, protocol::ClientMessage message,
                                            std::chrono::milliseconds deadline, const PreparationTexts& texts) {
    auto state = app.state<state::AppState>();
    if (!state) co_return fail(std::string(texts.no_state));
    TransportControl& control = *state->transport;
    time::Clock& clock = transport_clock(app);
    // The deadline is fixed once, before locking and enqueueing, so time spent there counts
    // against it.
    const time::Instant until = clock.now() + deadline;

    auto [reply, answer] = async::oneshot<R>();
    {
        // Declared before the guard, so the earlier waiter's sender is
        // dropped (its requester sees the channel closed) after the unlock.
        std::optional<PreparationWaiter<R>> earlier;
        auto guard = (control.*slot).lock();
        if (!guard) co_return fail(std::string(guard.error().text()));
        // A newer prepare replaces any earlier waiter whatever its keys; the earlier call then
        // ends with the channel-closed text.
        earlier = std::exchange(**guard, PreparationWaiter<R>{lease.generation, session_id, std::move(reply)});
    }

    // Config goes first, so the service has the session's settings before it reads the prepare
    // message; either refusal stops both.
    auto enqueue = [&](OutgoingSender& sender) -> Result<void, std::string> {
        if (!sender.send(protocol::WsOutMessage::config(std::move(config_text)))) return fail(std::string(ENQUEUE_REFUSED));
        if (!sender.send(protocol::WsOutMessage::text(message))) return fail(std::string(ENQUEUE_REFUSED));
        return {};
    };
    // An empty outer result means the lease no longer names the current connection; the inner
    // result carries the enqueue outcome.
    auto sent = with_current_transport_connection(control, lease, enqueue);
    if (!sent) {
        clear_if_owned(app, slot, lease.generation, session_id);
        co_return fail(std::string(texts.stale));
    }
    if (!*sent) {
        clear_if_owned(app, slot, lease.generation, session_id);
        co_return fail(std::move(sent->error()));
    }

    // Biased selection tries the answer first, so an answer that is ready together with the timer
    // still wins.
    auto waiting = async::select(async::SelectOrder::biased, async::recv(answer), async::until(clock, until));
    auto outcome = co_await std::move(waiting);
    // Index 1 is the timer; the waiter is cleared so a late answer finds no owner.
    if (outcome.index() == 1) {
        clear_if_owned(app, slot, lease.generation, session_id);
        co_return fail(std::string(texts.timed_out));
    }
    auto& received = std::get<0>(outcome);
    // An empty receive means the sender was dropped, e.g. by a newer prepare or a clear, without
    // an answer.
    if (!received) co_return fail(std::string(texts.channel_closed));
    co_return std::move(*received);
}

// The failure texts of one context kind: ownership lost, enqueue refused (prefix of the refusal
// text), commit refused.
struct ContextTexts {
    std::string_view owner_changed;
    std::string_view send_failed;
    std::string_view commit_rejected;
};

// Owns(record) decides whether the session still owns its pending context;
// Commit(record) commits it.
template <class Owns, class Commit>
std::optional<Result<void, std::string>> send_context(shell::App& app, const TransportConnectionLease& lease,
                                                      std::uint64_t session_id, const protocol::ClientMessage& message,
                                                      const ContextTexts& texts, Owns owns, Commit commit) {
    // No app state gives none; otherwise the result of the call on the current connection is
    // passed through.
    auto state = app.state<state::AppState>();
    if (!state) return std::nullopt;
    recording::RecordingControl& recording = *state->recording;
    auto step = [&](OutgoingSender& sender) -> Result<void, std::string> {
        // Under the transport locks, so the record comes after them.
        auto record = recording.speech_session.lock();
        if (!record) return fail(std::string(record.error().text()));
        WsSessionState& r = **record;
        // Owned only when the session is active for this id and the snapshot also belongs to it,
        // in addition to the kind's own check.
        const bool owned = r.is_active_for(session_id) && r.snapshot && r.snapshot->session_id == session_id;
        if (!owned || !owns(r)) return fail(std::string(texts.owner_changed));
        // Commit runs only after the enqueue succeeds, so a refused enqueue leaves the record
        // unchanged.
        if (!sender.send(protocol::WsOutMessage::text(message))) {
            return fail(std::string(texts.send_failed) + std::string(ENQUEUE_REFUSED));
        }
        if (!commit(r)) return fail(std::string(texts.commit_rejected));
        return {};
    };
    return with_current_transport_connection(*state->transport, lease, step);
}

}  // namespace

// Sends the committed snapshot's edit context for the session and, once queued, commits the
// pending edit context into the record.
std::optional<Result<void, std::string>> send_edit_context_and_arm_final_action(
    shell::App& app, const TransportConnectionLease& lease, std::uint64_t session_id,
    const recording::WsConfigSnapshot& committed) {
    // A snapshot without original text sends the empty string.
    const protocol::ClientMessage message(protocol::ClientMessage::StreamEditContext{
        session_id, committed.original_text.value_or(""), committed.selection_metadata});
    return send_context(
        app, lease, session_id, message,
        {EDIT_CONTEXT_OWNER_CHANGED, EDIT_CONTEXT_SEND_FAILED, EDIT_CONTEXT_COMMIT_REJECTED},
        [](const WsSessionState& r) { return r.snapshot->edit_context_pending; },
        [&](WsSessionState& r) { return r.commit_pending_edit_context(session_id, committed); });
}

// Sends the assistant context for the session and, once queued, replaces the record's snapshot
// with the committed one.
std::optional<Result<void, std::string>> send_assistant_context_and_arm_final_action(
    shell::App& app, const TransportConnectionLease& lease, std::uint64_t session_id,
    const recording::WsConfigSnapshot& committed) {
    const protocol::ClientMessage message(protocol::ClientMessage::StreamAssistantContext{session_id});
    return send_context(
        app, lease, session_id, message,
        {ASSISTANT_CONTEXT_OWNER_CHANGED, ASSISTANT_CONTEXT_SEND_FAILED, ASSISTANT_CONTEXT_COMMIT_REJECTED},
        [](const WsSessionState& r) { return r.snapshot->mode == protocol::SessionMode::assistant; },
        [&](WsSessionState& r) { return r.replace_snapshot(session_id, committed); });
}

// For events that belong to a session but do not end it; they are dropped after a final result.
std::optional<std::uint64_t> resolve_scoped_transport_event_session(shell::App& app, std::string_view event,
                                                                    std::optional<std::uint64_t> session_id) {
    return route(app, event, session_id, RoutingKind::scoped_event);
}

// For terminal responses; a success marks the session's outcome as final_result, so only one
// terminal response is bound.
std::optional<std::uint64_t> claim_scoped_terminal_response(shell::App& app, std::string_view event,
                                                            std::optional<std::uint64_t> session_id) {
    return route(app, event, session_id, RoutingKind::terminal_response);
}

// Called with the session id read from the server's answer; none never completes a waiter.
bool complete_realtime_preparation_if_owned(shell::App& app, std::uint64_t generation,
                                            std::optional<std::uint64_t> session_id,
                                            RealtimePreparationResult result) {
    return complete_if_owned(app, &TransportControl::realtime_preparation, generation, session_id, std::move(result));
}

bool complete_assistant_preparation_if_owned(shell::App& app, std::uint64_t generation,
                                             std::optional<std::uint64_t> session_id,
                                             AssistantPreparationResult result) {
    return complete_if_owned(app, &TransportControl::assistant_preparation, generation, session_id, std::move(result));
}

// Lets the caller drop its own waiter for these keys without touching a newer one.
void clear_realtime_preparation_if_owned(shell::App& app, std::uint64_t generation, std::uint64_t session_id) {
    clear_if_owned(app, &TransportControl::realtime_preparation, generation, session_id);
}

void clear_assistant_preparation_if_owned(shell::App& app, std::uint64_t generation, std::uint64_t session_id) {
    clear_if_owned(app, &TransportControl::assistant_preparation, generation, session_id);
}

// Realtime form of prepare: sends config then StreamPrepare and waits up to deadline for the
// realtime answer.
async::Task<Result<RealtimePreparationResult, std::string>> prepare_realtime_session(
    shell::App& app, TransportConnectionLease lease, std::uint64_t session_id, std::string config_text,
    std::chrono::milliseconds deadline) {
    return prepare(app, &TransportControl::realtime_preparation, std::move(lease), session_id, std::move(config_text),
                   protocol::ClientMessage(protocol::ClientMessage::StreamPrepare{session_id}), deadline,
                   REALTIME_TEXTS);
}

// Assistant form of prepare: sends config then AssistantPrepare and waits up to deadline for the
// assistant answer.
async::Task<Result<AssistantPreparationResult, std::string>> prepare_assistant_session(
    shell::App& app, TransportConnectionLease lease, std::uint64_t session_id, std::string config_text,
    std::chrono::milliseconds deadline) {
    return prepare(app, &TransportControl::assistant_preparation, std::move(lease), session_id,
                   std::move(config_text), protocol::ClientMessage(protocol::ClientMessage::AssistantPrepare{session_id}),
                   deadline, ASSISTANT_TEXTS);
}

}  // namespace vk::transport
