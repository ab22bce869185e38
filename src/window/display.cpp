/*
 * Carries an overlay display request, either for a runtime session or a preview, to a confirmed
 * paint on the overlay page. A request may first announce a runtime demand. It then takes the
 * shared request lock, waits for the renderer to be ready, creates a display demand in the
 * controller, emits it, and waits for a painted or cancelled outcome through lifecycle signals or
 * terminal records. A first attempt that fails with kind failed leads to one renderer recovery,
 * which recreates the native host, and then a second attempt. Scope and deadline are rechecked
 * between waits, so a request whose session is no longer current ends as superseded and a preview
 * past its deadline ends as expired. The runtime snapshot lock is always taken before the
 * controller lock.
 */
#include "window/display.hpp"

#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "config/load.hpp"
#include "overlay_window/state.hpp"
#include "runtime/snapshot.hpp"
#include "window/lifecycle.hpp"
#include "window/native_host.hpp"
#include "window/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace vk::window {

namespace {

using overlay_window::CONTROLLER_LOCK_POISONED;
using overlay_window::OverlayDisplayKind;
using overlay_window::OverlayDisplayTerminalRecord;
using overlay_window::OverlayLifecycleSignal;
using overlay_window::OverlayWindowController;
using RequestError = OverlayDisplayRequestError;
using Receiver = async::BroadcastReceiver<OverlayLifecycleSignal>;
using RequestGuard = async::Mutex<>::Guard;

constexpr std::string_view STATE_UNAVAILABLE = "OVERLAY_STATE_UNAVAILABLE";
constexpr std::string_view RUNTIME_LOCK_POISONED = "Runtime state lock poisoned";
constexpr std::string_view PREVIEW_DEADLINE_PASSED = "overlay preview exceeded its end-to-end deadline";
constexpr std::string_view CHANNEL_CLOSED_CODE = "OVERLAY_LIFECYCLE_CHANNEL_CLOSED";
constexpr std::string_view CHANNEL_CLOSED = "overlay lifecycle notification channel closed";

std::unexpected<RequestError> failure(RequestError e) { return std::unexpected(std::move(e)); }
RequestError state_unavailable(std::string_view message) {
    return RequestError::failed(std::string(STATE_UNAVAILABLE), std::string(message));
}

template <class T>
std::string optional_text(const std::optional<T>& v) {
    // For example, an optional holding 7 prints as "Some(7)" and an empty one as "None"; these
    // forms appear in the error texts.
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string_view phase_name(runtime::RuntimePhase phase) {
    using P = runtime::RuntimePhase;
    switch (phase) {
        case P::idle: return "idle";
        case P::preparing_edit: return "preparing_edit";
        case P::starting: return "starting";
        case P::recording: return "recording";
        case P::draining: return "draining";
        case P::processing: return "processing";
        case P::displaying: return "displaying";
    }
    // Reached only for a value outside the enumerators.
    return "idle";
}

std::string_view kind_name(const OverlayDisplayScope& scope) { return overlay_window::display_kind_name(scope.kind()); }

// A preview (no session id) is wanted only while the runtime is idle. A runtime scope is wanted
// while the phase is not idle and the snapshot's session is the scope's. For example, scope 7
// against "recording, session 7" is wanted, and against "idle" it is not.
bool scope_wanted(const runtime::RuntimeSnapshot& snapshot, const OverlayDisplayScope& scope) {
    if (!scope.session_id) return snapshot.phase == runtime::RuntimePhase::idle;
    return snapshot.phase != runtime::RuntimePhase::idle && snapshot.session_id == scope.session_id;
}

std::string ms_text(time::Duration d) {
    // Negative durations print as 0.
    return std::to_string(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

// The preview's end-to-end deadline; runtime requests have none.
struct Deadline {
    std::optional<time::Instant> at;
    // A deadline counts as passed once `now` reaches it exactly, not only after.
    [[nodiscard]] bool passed(time::Clock& clock) const { return at && clock.now() >= *at; }
    // `limit`, or the time left to the deadline when that is shorter.
    [[nodiscard]] time::Duration bound(time::Clock& clock, time::Duration limit) const {
        if (!at) return limit;
        // With a limit of 500 ms and 200 ms left, the bound is 200 ms. Past the deadline it is 0,
        // and with no deadline it is the limit.
        return std::min<time::Duration>(limit, std::max<time::Duration>(*at - clock.now(), time::Duration::zero()));
    }
};

Result<void, RequestError> deadline_test(time::Clock& clock, const Deadline& deadline,
                                  std::string_view message = PREVIEW_DEADLINE_PASSED) {
    if (deadline.passed(clock)) return failure(RequestError::expired(std::string(message)));
    return {};
}

Result<void, RequestError> ensure_overlay_display_scope(const state::AppState& state, const OverlayDisplayScope& scope) {
    auto snapshot = state.runtime->snapshot->lock();
    // A poisoned lock yields the state-unavailable code, not superseded.
    if (!snapshot) return failure(state_unavailable(RUNTIME_LOCK_POISONED));
    if (scope_wanted(**snapshot, scope)) return {};
    return failure(RequestError::superseded(fmt::format("overlay {} request was superseded by runtime phase {} session {}",
                                                 scope.text(), phase_name((*snapshot)->phase),
                                                 optional_text((*snapshot)->session_id))));
}

Result<void, RequestError> checks(const state::AppState& state, const OverlayDisplayScope& scope, time::Clock& clock,
                           const Deadline& deadline) {
    // The scope is checked first, so a request that is both superseded and past its deadline
    // reports superseded.
    VK_TRY(ensure_overlay_display_scope(state, scope));
    return deadline_test(clock, deadline);
}

void emit_overlay_display_cancelled(shell::App& app, const state::AppState& state, const OverlayDisplayDemand& demand,
                                    OverlayDisplayCancelReason reason) {
    (void)state.overlay->lifecycle.send(OverlayLifecycleSignal::cancelled(demand.request_id, demand.epoch, reason));
    const OverlayDisplayCancelled payload{demand.request_id, demand.epoch, demand.kind, demand.session_id, reason};
    // A failed emit is only written to the lifecycle diagnostic; the cancel has already taken
    // effect in the controller.
    if (auto r = app.emit_to(OVERLAY_WINDOW_LABEL, DISPLAY_CANCELLED_EVENT, json::write(payload)); !r) {
        overlay_lifecycle_diagnostic(fmt::format("stage=cancel_emit_failed request_id={} epoch={} reason={} error={}",
                                                 demand.request_id, demand.epoch,
                                                 overlay_window::cancel_reason_name(reason), r.error().text));
    }
}

Result<void, RequestError> announce_runtime_overlay_demand(shell::App& app, const state::AppState& state,
                                                    std::uint64_t session_id) {
    // The demands the controller cancels are collected while both locks are held. They are emitted
    // only after the locks are released, so no event goes out under the snapshot or controller
    // lock.
    std::vector<OverlayDisplayDemand> cancelled;
    {
        auto snapshot = state.runtime->snapshot->lock();
        if (!snapshot) return failure(state_unavailable(RUNTIME_LOCK_POISONED));
        if (!scope_wanted(**snapshot, OverlayDisplayScope::runtime(session_id))) {
            return failure(RequestError::superseded(
                fmt::format("overlay runtime request for session {} is no longer current", session_id)));
        }
        auto c = state.overlay->controller.lock();
        if (!c) return failure(state_unavailable(CONTROLLER_LOCK_POISONED));
        // This runs under the snapshot lock, so no phase change can slip in between the scope
        // check and the announcement.
        cancelled = (*c)->announce_runtime_demand(session_id);
    }
    for (const auto& demand : cancelled) emit_overlay_display_cancelled(app, state, demand, OverlayDisplayCancelReason::superseded);
    return {};
}

async::Task<Result<RequestGuard, RequestError>> acquire_overlay_request_lock(const state::AppState& state,
                                                                     const OverlayDisplayScope& scope,
                                                                     time::Clock& clock, const Deadline& deadline) {
    // The loop waits for the lock one bounded slice at a time and runs the checks between slices,
    // so a request that becomes superseded or expired stops waiting. It checks again after getting
    // the lock, because the state may have changed while it waited.
    for (;;) {
        if (auto c = checks(state, scope, clock, deadline); !c) co_return failure(std::move(c.error()));
        const time::Instant until = clock.now() + deadline.bound(clock, POLLING_SLICE);
        // This yields none when `until` passes without the lock.
        std::optional<RequestGuard> guard = co_await state.overlay->request_lock->lock_owned_until(clock, until);
        if (!guard) continue;
        if (auto c = checks(state, scope, clock, deadline); !c) co_return failure(std::move(c.error()));
        co_return std::move(*guard);
    }
}

struct ReadyRenderer {
    std::string token;
    std::uint64_t epoch = 0;
};

Result<std::optional<ReadyRenderer>, RequestError> current_ready_renderer(const state::AppState& state) {
    auto c = state.overlay->controller.lock();
    if (!c) return failure(RequestError::failed("OVERLAY_TRANSACTION_FAILED", std::string(CONTROLLER_LOCK_POISONED)));
    // The renderer counts as ready only when both the ready flag and a token are set.
    if (!(*c)->renderer_ready || !(*c)->renderer_token) return std::optional<ReadyRenderer>{};
    return std::optional<ReadyRenderer>(ReadyRenderer{*(*c)->renderer_token, (*c)->epoch});
}

// The next signal within `slice`: none when the slice ran out or a lag was
// reported; an error once the channel is closed.
async::Task<Result<std::optional<OverlayLifecycleSignal>, RequestError>> next_signal(Receiver& rx, time::Clock& clock,
                                                                             time::Duration slice) {
    // A timeout yields none. A closed channel is an error. Any other receive error, such as a lag,
    // yields none, so the caller reads the controller again instead of relying on lost signals.
    auto r = co_await async::timeout(clock, slice, rx.recv());
    if (!r) co_return std::optional<OverlayLifecycleSignal>{};
    if (*r) co_return std::optional<OverlayLifecycleSignal>(**r);
    if (r->error().is_closed()) co_return failure(RequestError::failed(std::string(CHANNEL_CLOSED_CODE), std::string(CHANNEL_CLOSED)));
    co_return std::optional<OverlayLifecycleSignal>{};
}

async::Task<Result<ReadyRenderer, RequestError>> wait_for_renderer_ready_from(Receiver& rx, const state::AppState& state,
                                                                       const OverlayDisplayScope& scope,
                                                                       time::Clock& clock, const Deadline& deadline,
                                                                       time::Duration limit) {
    // Fast path: a renderer that is already ready returns at once, without reading the channel.
    if (auto c = checks(state, scope, clock, deadline); !c) co_return failure(std::move(c.error()));
    {
        auto ready = current_ready_renderer(state);
        if (!ready) co_return failure(std::move(ready.error()));
        if (*ready) co_return std::move(**ready);
    }
    // The waiting window is fixed once here: the shorter of `limit` and the time left to the
    // deadline.
    const time::Duration effective = deadline.bound(clock, limit);
    const time::Instant end = clock.now() + effective;
    for (;;) {
        if (auto c = checks(state, scope, clock, deadline); !c) co_return failure(std::move(c.error()));
        auto ready = current_ready_renderer(state);
        if (!ready) co_return failure(std::move(ready.error()));
        if (*ready) co_return std::move(**ready);
        const time::Duration left = end - clock.now();
        if (left <= time::Duration::zero()) {
            // When the window ran out because the deadline passed, the error is expired; otherwise
            // the renderer missed its own limit.
            if (deadline.passed(clock)) co_return failure(RequestError::expired(std::string(PREVIEW_DEADLINE_PASSED)));
            co_return failure(RequestError::failed("OVERLAY_RENDERER_NOT_READY",
                                            fmt::format("overlay renderer did not become ready within {}ms",
                                                        ms_text(effective))));
        }
        // Each wait is at most one polling slice. After it the loop reads the controller again, so
        // a ready state reached without a signal on `rx` is still seen.
        auto signal = co_await next_signal(rx, clock, std::min<time::Duration>(left, POLLING_SLICE));
        if (!signal) co_return failure(std::move(signal.error()));
        if (*signal && (*signal)->kind == OverlayLifecycleSignal::Kind::renderer_ready) {
            auto now_ready = current_ready_renderer(state);
            if (!now_ready) co_return failure(std::move(now_ready.error()));
            // A ready signal counts only if its epoch is the controller's current epoch; a signal
            // from an earlier renderer is ignored.
            if (*now_ready && (*now_ready)->epoch == (*signal)->epoch) co_return std::move(**now_ready);
        }
    }
}

Result<std::optional<OverlayDisplayTerminalRecord>, RequestError> display_terminal_result(const state::AppState& state,
                                                                                  const OverlayDisplayDemand& demand) {
    auto c = state.overlay->controller.lock();
    if (!c) return failure(state_unavailable(CONTROLLER_LOCK_POISONED));
    auto it = (*c)->terminal_records.find(demand.request_id);
    // A record from another epoch is treated as no record.
    if (it == (*c)->terminal_records.end() || it->second.epoch != demand.epoch)
        return std::optional<OverlayDisplayTerminalRecord>{};
    return std::optional<OverlayDisplayTerminalRecord>(it->second);
}

RequestError cancelled_overlay_display_error(const state::AppState& state, const OverlayDisplayDemand& demand,
                                      const OverlayDisplayScope& scope, OverlayDisplayCancelReason reason) {
    // Expired and failed map directly onto errors. For superseded, a scope no longer wanted gives
    // the superseded error, and a scope still wanted means the renderer went away.
    switch (reason) {
        case OverlayDisplayCancelReason::expired:
            return RequestError::expired(fmt::format("overlay display request {} expired", demand.request_id));
        case OverlayDisplayCancelReason::failed:
            return RequestError::failed("OVERLAY_DISPLAY_CANCELLED", fmt::format("overlay display request {} failed", demand.request_id));
        case OverlayDisplayCancelReason::superseded: break;
    }
    if (auto wanted = ensure_overlay_display_scope(state, scope); !wanted) return std::move(wanted.error());
    return RequestError::failed("OVERLAY_RENDERER_LOST",
                         fmt::format("overlay display request {} lost its renderer while still current", demand.request_id));
}

async::Task<Result<std::uint64_t, RequestError>> wait_for_display_painted(const OverlayDisplayDemand& demand, Receiver& rx,
                                                                   const state::AppState& state,
                                                                   const OverlayDisplayScope& scope,
                                                                   time::Clock& clock, const Deadline& deadline) {
    if (deadline.passed(clock)) co_return failure(RequestError::expired(std::string(PREVIEW_DEADLINE_PASSED)));
    const time::Duration limit = deadline.bound(clock, PAINT_CONFIRMATION_WAIT);
    const time::Instant end = clock.now() + limit;
    for (;;) {
        // Terminal records are read before each wait, so an outcome whose signal never reached
        // `rx`, for example after a lag, is still found.
        auto record = display_terminal_result(state, demand);
        if (!record) co_return failure(std::move(record.error()));
        if (*record) {
            if ((*record)->kind == OverlayDisplayTerminalRecord::Kind::painted) co_return (*record)->revision;
            co_return failure(cancelled_overlay_display_error(state, demand, scope, (*record)->reason));
        }
        if (auto wanted = ensure_overlay_display_scope(state, scope); !wanted) co_return failure(std::move(wanted.error()));
        const time::Duration left = end - clock.now();
        if (left <= time::Duration::zero()) {
            if (deadline.passed(clock)) {
                co_return failure(RequestError::expired(
                    fmt::format("overlay display request {} exceeded the preview deadline", demand.request_id)));
            }
            co_return failure(RequestError::failed("OVERLAY_PAINT_NOT_CONFIRMED",
                                            fmt::format("overlay display request {} was not painted within {}ms",
                                                        demand.request_id, ms_text(limit))));
        }
        auto signal = co_await next_signal(rx, clock, std::min<time::Duration>(left, POLLING_SLICE));
        if (!signal) co_return failure(std::move(signal.error()));
        if (!*signal) continue;
        const OverlayLifecycleSignal& s = **signal;
        // Signals for other requests or other epochs are skipped.
        if (s.request_id != demand.request_id || s.epoch != demand.epoch) continue;
        if (s.kind == OverlayLifecycleSignal::Kind::painted) co_return s.revision;
        if (s.kind == OverlayLifecycleSignal::Kind::cancelled)
            co_return failure(cancelled_overlay_display_error(state, demand, scope, s.reason));
    }
}

async::Task<Result<void, RequestError>> recover_overlay_renderer(shell::App& app, const state::AppState& state,
                                                          const OverlayDisplayScope& scope, time::Clock& clock,
                                                          const Deadline& deadline, std::string reason) {
    if (auto c = checks(state, scope, clock, deadline); !c) co_return failure(std::move(c.error()));
    // Before the reset, so that the new renderer's ready signal cannot be missed.
    Receiver rx = state.overlay->lifecycle.subscribe();
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        auto snapshot = state.runtime->snapshot->lock();
        if (!snapshot) co_return failure(state_unavailable(RUNTIME_LOCK_POISONED));
        if (!scope_wanted(**snapshot, scope)) {
            co_return failure(
                RequestError::superseded(fmt::format("overlay {} recovery was superseded before reload", scope.text())));
        }
        auto c = state.overlay->controller.lock();
        if (!c) co_return failure(state_unavailable(CONTROLLER_LOCK_POISONED));
        // The controller refuses a recovery inside RECOVERY_COOLDOWN of the last one; otherwise it
        // starts one and returns its generation.
        auto begun = (*c)->begin_recovery(clock.now(), RECOVERY_COOLDOWN);
        if (!begun) co_return failure(RequestError::failed("OVERLAY_TRANSACTION_FAILED", std::move(begun.error())));
        if (const auto* cooling = std::get_if<overlay_window::RecoveryCoolingDown>(&*begun)) {
            co_return failure(RequestError::failed("OVERLAY_RECOVERY_COOLDOWN",
                                            fmt::format("overlay recovery is cooling down for {}ms", cooling->remaining_ms)));
        }
        generation = std::get<overlay_window::RecoveryStarted>(*begun).generation;
        // This is the epoch the recovery invalidates; it appears in the diagnostic.
        epoch = (*c)->epoch;
    }
    overlay_lifecycle_diagnostic(
        fmt::format("stage=recovering generation={} invalidated_epoch={} reason={}", generation, epoch, reason));
    // Input is taken away from the overlay before its native host is recreated.
    force_overlay_click_through(app);
    auto host = recreate_macos_overlay_native_host(app);
    if (!host) co_return failure(RequestError::failed("NATIVE_HOST_RECREATE_FAILED", std::move(host.error())));
    overlay_lifecycle_diagnostic(fmt::format("stage=native_host_recreated generation={} {}", generation,
                                             format_macos_overlay_native_host_snapshot(*host)));
    // After a reload the wait uses RENDERER_READY_WAIT_AFTER_RELOAD instead of
    // RENDERER_READY_WAIT, and reads the channel subscribed before the reset.
    auto ready = co_await wait_for_renderer_ready_from(rx, state, scope, clock, deadline, RENDERER_READY_WAIT_AFTER_RELOAD);
    if (!ready) co_return failure(std::move(ready.error()));
    overlay_lifecycle_diagnostic(fmt::format("stage=recovered generation={} ready_epoch={}", generation, ready->epoch));
    co_return Result<void, RequestError>{};
}

// Leaving a request any way but through a confirmed paint (the task aborted
// included) takes the overlay's input away; the request lock goes last.
class ExitGuard {
public:
    ExitGuard(shell::App& app, state::AppState state, RequestGuard lock)
        : m_app(app), m_state(std::move(state)), m_lock(std::move(lock)) {}
    ~ExitGuard() {
        // The revoke runs in the destructor body, before the members are destroyed; it runs on
        // every exit from the request unless disarm was called.
        if (m_armed) revoke_overlay_input_and_force_click_through(m_app, m_state);
    }
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;
    void disarm() { m_armed = false; }

private:
    shell::App& m_app;
    state::AppState m_state;
    RequestGuard m_lock;
    bool m_armed = true;
};

// What one attempt leads to: the request's end, or a recovery with its reason.
struct AttemptOutcome {
    // When `end` is set, the request finishes with it. When it is empty, a recovery follows, and
    // `recover_reason` says why.
    std::optional<Result<OverlayDisplayCompleted, RequestError>> end;
    std::string recover_reason;
};

AttemptOutcome end_with(RequestError e) { return {Result<OverlayDisplayCompleted, RequestError>(failure(std::move(e))), {}}; }
AttemptOutcome recover_or_end(std::uint8_t attempt, RequestError e, std::string reason) {
    // Only attempt 0 with kind failed leads to a recovery. Superseded and expired always end the
    // request, and so does any error on attempt 1.
    if (attempt == 0 && e.kind == RequestError::Kind::failed) return {std::nullopt, std::move(reason)};
    return end_with(std::move(e));
}

async::Task<AttemptOutcome> one_attempt(shell::App& app, const state::AppState& state, const OverlayDisplayScope& scope,
                                        time::Clock& clock, const Deadline& deadline, std::uint64_t ttl_ms,
                                        std::uint8_t attempt) {
    if (auto host = bootstrap_overlay_native_host(app); !host) {
        RequestError e = RequestError::failed("NATIVE_HOST_INVALID", host.error());
        co_return recover_or_end(attempt, std::move(e), fmt::format("native_host_invalid error={}", host.error()));
    }
    // The subscription comes before the ready check inside the wait, so a ready signal sent in
    // between is not lost.
    Receiver ready_rx = state.overlay->lifecycle.subscribe();
    auto ready = co_await wait_for_renderer_ready_from(ready_rx, state, scope, clock, deadline, RENDERER_READY_WAIT);
    if (!ready) {
        std::string reason = fmt::format("ready_timeout error={}", ready.error().message);
        co_return recover_or_end(attempt, std::move(ready.error()), std::move(reason));
    }

    OverlayDisplayDemand demand;
    bool renderer_changed = false;
    {
        auto snapshot = state.runtime->snapshot->lock();
        // The snapshot lock is taken first, then the controller lock, as in the other functions
        // here.
        if (!snapshot) co_return end_with(state_unavailable(RUNTIME_LOCK_POISONED));
        if (!scope_wanted(**snapshot, scope)) {
            co_return end_with(
                RequestError::superseded(fmt::format("overlay {} request was superseded before emission", scope.text())));
        }
        // The deadline is tested both before and after waiting for the controller lock, because
        // that wait takes time.
        if (auto d = deadline_test(clock, deadline); !d) co_return end_with(std::move(d.error()));
        auto c = state.overlay->controller.lock();
        if (!c) co_return end_with(state_unavailable(CONTROLLER_LOCK_POISONED));
        if (auto d = deadline_test(clock, deadline); !d) co_return end_with(std::move(d.error()));
        OverlayWindowController& ctl = **c;
        // The snapshot has just shown that no recording runs.
        if (!scope.session_id) ctl.latest_runtime_session.reset();
        // The renderer seen ready above must still be the current one, with the same epoch and
        // token, when the demand is created.
        if (ctl.renderer_ready && ctl.renderer_token && ctl.epoch == ready->epoch && *ctl.renderer_token == ready->token) {
            auto created = ctl.create_display_demand(scope.kind(), ttl_ms, attempt, scope.session_id);
            if (!created) co_return end_with(RequestError::failed("OVERLAY_TRANSACTION_FAILED", std::move(created.error())));
            demand = *created;
        } else {
            renderer_changed = true;
        }
    }
    if (renderer_changed) {
        // On attempt 0 a changed renderer leads to a recovery. On attempt 1 the overlay's input is
        // revoked and the request ends.
        if (attempt == 0) co_return AttemptOutcome{std::nullopt, "renderer_changed_before_emit"};
        revoke_overlay_input_and_force_click_through(app, state);
        co_return end_with(RequestError::failed("OVERLAY_RENDERER_LOST", "overlay renderer changed before display request"));
    }
    // If a check fails once the demand exists, the demand is cancelled, with the reason mapped
    // from the error's kind, before the request ends.
    if (auto c = checks(state, scope, clock, deadline); !c) {
        cancel_overlay_display_demand(app, state, demand, c.error().cancel_reason());
        co_return end_with(std::move(c.error()));
    }
    // The paint channel is subscribed before the emit, so the paint signal cannot arrive unseen.
    Receiver paint_rx = state.overlay->lifecycle.subscribe();
    overlay_lifecycle_diagnostic(fmt::format("stage=requested request_id={} epoch={} kind={} recovery_count={}",
                                             demand.request_id, demand.epoch, kind_name(scope), attempt));
    if (auto c = checks(state, scope, clock, deadline); !c) {
        cancel_overlay_display_demand(app, state, demand, c.error().cancel_reason());
        co_return end_with(std::move(c.error()));
    }

    std::optional<RequestError> paint_error;
    // If the emit fails, the demand never reaches the page and is cancelled below like an
    // unconfirmed paint.
    if (auto emitted = app.emit_to(OVERLAY_WINDOW_LABEL, DISPLAY_REQUEST_EVENT, json::write(demand)); !emitted) {
        paint_error = RequestError::failed("OVERLAY_EVENT_EMIT_FAILED",
                                    fmt::format("failed to emit overlay display request: {}", emitted.error().text));
    } else {
        auto painted = co_await wait_for_display_painted(demand, paint_rx, state, scope, clock, deadline);
        if (painted) {
            overlay_lifecycle_diagnostic(fmt::format("stage=painted request_id={} epoch={} revision={} recovery_count={}",
                                                     demand.request_id, demand.epoch, *painted, attempt));
            co_return AttemptOutcome{
                Result<OverlayDisplayCompleted, RequestError>(OverlayDisplayCompleted{demand.request_id, demand.epoch, *painted, attempt}),
                {}};
        }
        paint_error = std::move(painted.error());
    }
    revoke_overlay_input_and_force_click_through(app, state);
    cancel_overlay_display_demand(app, state, demand, paint_error->cancel_reason());
    overlay_lifecycle_diagnostic(fmt::format("stage=request_failed request_id={} epoch={} recovery_count={} error={}",
                                             demand.request_id, demand.epoch, attempt, paint_error->message));
    // The message is copied before the error is moved into recover_or_end.
    std::string reason = paint_error->message;
    co_return recover_or_end(attempt, std::move(*paint_error), std::move(reason));
}

async::Task<Result<OverlayDisplayCompleted, RequestError>> request_overlay_display_inner(OverlayDisplayScope scope,
                                                                                  shell::App& app,
                                                                                  state::AppState state,
                                                                                  std::uint64_t ttl_ms) {
    // Every wait and deadline in the request is measured on this clock.
    time::Clock& clock = state.overlay->time_source();
    Deadline deadline;
    // Only previews get an end-to-end deadline.
    if (!scope.session_id) deadline.at = clock.now() + PREVIEW_DEADLINE;
    if (scope.session_id) {
        // A runtime request announces itself before queueing for the lock. The controller's older
        // demands it cancels are reported to the page as superseded.
        if (auto a = announce_runtime_overlay_demand(app, state, *scope.session_id); !a) co_return failure(std::move(a.error()));
    }
    auto lock = co_await acquire_overlay_request_lock(state, scope, clock, deadline);
    if (!lock) co_return failure(std::move(lock.error()));
    // From here, any exit revokes the overlay's input unless disarmed, and the request lock is
    // released with the guard.
    ExitGuard exit(app, state, std::move(*lock));
    for (std::uint8_t attempt = 0; attempt < 2; ++attempt) {
        // A recovery runs between attempt 0 and attempt 1; a failed recovery ends the request with
        // its own error.
        AttemptOutcome outcome = co_await one_attempt(app, state, scope, clock, deadline, ttl_ms, attempt);
        if (outcome.end) {
            // The guard is disarmed only on a confirmed paint.
            if (*outcome.end) exit.disarm();
            co_return std::move(*outcome.end);
        }
        auto recovered = co_await recover_overlay_renderer(app, state, scope, clock, deadline, outcome.recover_reason);
        if (!recovered) co_return failure(std::move(recovered.error()));
    }
    co_return failure(RequestError::failed("OVERLAY_TRANSACTION_FAILED", "overlay display request ran out of attempts"));
}

async::Task<void> run_runtime_demand(shell::App& app, state::AppState state, std::uint64_t session_id) {
    // The configuration is loaded for each demand; with the overlay disabled nothing is shown and
    // nothing is logged.
    if (!config::load_config().overlay_enabled) co_return;
    auto result = co_await request_overlay_display(OverlayDisplayScope::runtime(session_id), app, state, 0);
    if (result) co_return;
    // For a runtime request, superseded is only written to the diagnostic. Other failures also
    // warn, but the result goes no further, so the recording goes on.
    if (result.error().kind == RequestError::Kind::superseded) {
        overlay_lifecycle_diagnostic(
            fmt::format("stage=runtime_superseded session={} error={}", session_id, result.error().message));
        co_return;
    }
    overlay_lifecycle_diagnostic(fmt::format("stage=runtime_failed session={} error={}", session_id, result.error().message));
    VK_LOG_WARN("Overlay runtime display failed without blocking recording (session={}): {}", session_id,
                result.error().message);
}

}  // namespace

OverlayDisplayCancelReason OverlayDisplayRequestError::cancel_reason() const {
    // Maps an error's kind onto the cancel reason sent with the cancelled demand.
    switch (kind) {
        case Kind::superseded: return OverlayDisplayCancelReason::superseded;
        case Kind::expired: return OverlayDisplayCancelReason::expired;
        case Kind::failed: return OverlayDisplayCancelReason::failed;
    }
    return OverlayDisplayCancelReason::failed;
}

// A demand still active is removed and announced with `reason`. One already cancelled in the same
// epoch is announced again with its recorded reason. A painted or unknown request, or a poisoned
// controller lock, sends nothing. The emit happens after the lock is released.
void cancel_overlay_display_demand(shell::App& app, const state::AppState& state, const OverlayDisplayDemand& demand,
                                   OverlayDisplayCancelReason reason) {
    std::optional<std::pair<OverlayDisplayDemand, OverlayDisplayCancelReason>> to_send;
    {
        auto c = state.overlay->controller.lock();
        if (!c) return;
        if (auto removed = (*c)->cancel_display_demand(demand.request_id, reason)) {
            to_send.emplace(*removed, reason);
        } else if (auto it = (*c)->terminal_records.find(demand.request_id);
                   it != (*c)->terminal_records.end() && it->second.epoch == demand.epoch &&
                   it->second.kind == OverlayDisplayTerminalRecord::Kind::cancelled) {
            // The page is told again.
            to_send.emplace(demand, it->second.reason);
        }
    }
    if (to_send) emit_overlay_display_cancelled(app, state, to_send->first, to_send->second);
}

async::Task<Result<OverlayDisplayCompleted, OverlayDisplayRequestError>> request_overlay_display(
    OverlayDisplayScope scope, shell::App& app, state::AppState state, std::uint64_t ttl_ms) {
    // The kind and session are captured before the request runs, so the begin and terminal lines
    // name the same request.
    const std::string_view kind = kind_name(scope);
    const std::string session = optional_text(scope.session_id);
    overlay_lifecycle_diagnostic(fmt::format("stage=request_begin kind={} session={}", kind, session));
    auto result = co_await request_overlay_display_inner(scope, app, state, ttl_ms);
    if (result) {
        overlay_lifecycle_diagnostic(fmt::format(
            "stage=request_terminal terminal=completed kind={} session={} request_id={} epoch={} revision={} recovery_count={}",
            kind, session, result->request_id, result->epoch, result->revision, result->recovery_count));
    } else {
        const RequestError& e = result.error();
        switch (e.kind) {
            case RequestError::Kind::superseded:
                overlay_lifecycle_diagnostic(fmt::format("stage=request_terminal terminal=superseded kind={} session={} error={}",
                                                         kind, session, e.message));
                break;
            case RequestError::Kind::expired:
                overlay_lifecycle_diagnostic(fmt::format("stage=request_terminal terminal=expired kind={} session={} error={}",
                                                         kind, session, e.message));
                break;
            case RequestError::Kind::failed:
                overlay_lifecycle_diagnostic(fmt::format(
                    "stage=request_terminal terminal=failed kind={} session={} code={} error={}", kind, session, e.code,
                    e.message));
                break;
        }
    }
    co_return result;
}

async::Task<Result<OverlayDisplayCompleted, OverlayPreviewFailure>> request_overlay_preview(
    shell::App& app, state::AppState state, std::optional<std::uint64_t> ttl_ms) {
    if (!config::load_config().overlay_enabled) {
        overlay_lifecycle_diagnostic("stage=request_terminal terminal=rejected kind=Preview session=None reason=disabled");
        co_return std::unexpected(
            OverlayPreviewFailure{"OVERLAY_DISABLED", "overlay preview requires the overlay to be enabled"});
    }
    // A missing TTL takes the default, and any value outside the range is clamped to the nearer
    // bound.
    const std::uint64_t ttl = std::clamp(ttl_ms.value_or(PREVIEW_TTL_DEFAULT_MS), PREVIEW_TTL_MIN_MS, PREVIEW_TTL_MAX_MS);
    auto result = co_await request_overlay_display(OverlayDisplayScope::preview(), app, std::move(state), ttl);
    if (!result) co_return std::unexpected(OverlayPreviewFailure{result.error().code, result.error().message});
    co_return *result;
}

void spawn_overlay_runtime_demand(shell::App& app, const state::AppState& state, std::uint64_t session_id) {
    // An executor stored in the overlay state replaces the shared runtime's executor.
    async::Executor executor = async::shared_runtime().executor();
    {
        auto chosen = state.overlay->executor.lock_ignoring_poison();
        if (*chosen) executor = **chosen;
    }
    async::spawn_detached(executor, run_runtime_demand(app, state, session_id));
}

}  // namespace vk::window
