#pragma once
// Taking a session back: the revoke of a failed session (only while it is
// still the current one) and the helpers the stop, reset and watchdog roads
// use to tell session threads and capture workers to stop.

#include "error/user_facing.hpp"
#include "state/app_state.hpp"

#include <cstdint>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

// Every worker of the session thread registry, then of the computer capture registry.
void abort_all_session_tasks(const state::AppState& state);
// The workers of one session in both registries.
void abort_session_tasks_for_session(const state::AppState& state, std::uint64_t session_id);

// The caller holds the lifecycle lock. When the session is still the active
// one: its edit preparation cancelled, Idle, its senders dropped, its workers
// cancelled, the record reset, "recording-error" emitted and the failure sent
// to the runtime coordinator; true. Otherwise nothing is touched; false.
bool revoke_terminal_failed_session_locked(const state::AppState& state, shell::App& app, std::uint64_t session_id,
                                           const error::ReportableError& report);

// The same for a plain thread: takes the lifecycle lock by blocking the caller.
bool revoke_terminal_failed_session_blocking(const state::AppState& state, shell::App& app, std::uint64_t session_id,
                                             const error::ReportableError& report);

}  // namespace vk::recording::session
