#pragma once
// The lifecycle reducer: the signals of every agent session on the machine
// reduced to at most one state shown on the keyboard's light, with its display
// time. It remembers per session and per child agent the last state, which
// turns have ended and whether the running light was already granted for the
// current root turn, so repeated, late or out-of-order hooks neither flicker
// the light nor bring back a finished turn. A finished root turn becomes a
// completion candidate and shows as completed only when nothing else happens
// to its session within 1.2 s.
//
// A plain value owned by the listener thread: no locks, no clock of its own.
// Every operation takes the caller's monotonic `now`.
//
//   AgentReducer r;
//   ReducerStep step = r.apply_event(AgentLifecycleEvent::root_turn_started, signal,
//                                    status_key, session_key, now);
//   // step.aggregate: what to show; step.cleared: a scope the caller cleared

#include "agent_adapters/adapter.hpp"
#include "agent_status/report/state_report.hpp"
#include "agent_status/signal.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vk::agent_status {

using agent_adapters::AgentLifecycleEvent;

inline constexpr time::Duration VISIBLE_DURATION = std::chrono::seconds(8);
inline constexpr time::Duration COMPLETION_DELAY = std::chrono::milliseconds(1200);
inline constexpr time::Duration FORGET_AFTER = std::chrono::seconds(43'200);
inline constexpr std::uint32_t MAX_DISPLAY_MS = 43'200'000;
inline constexpr std::uint32_t MAX_TTL_MS = 43'200'000;
inline constexpr std::size_t MAX_RETIRED_TURNS = 8;
// Sessions remembered at once: anyone holding the port key could otherwise
// name a new session in every datagram. The one heard from longest ago goes
// first, with everything in its scope.
inline constexpr std::size_t MAX_TRACKED_SESSIONS = 256;
// Child agents remembered per session, for the same reason: one session can
// name a new agent id in every datagram. The child heard from longest ago goes
// first, with its status and fence.
inline constexpr std::size_t MAX_TRACKED_CHILDREN = 32;

// Lifetime of a status whose signal carries no ttl_ms.
[[nodiscard]] std::uint32_t default_status_lifetime_ms(AgentState state);
// A signal's ttl_ms as the reducer uses it: above 12 h counts as 12 h, 0 as 1.
[[nodiscard]] std::uint32_t effective_ttl_ms(std::uint32_t ttl_ms);

// The trimmed turn id cut to 128 characters; empty means "no turn".
[[nodiscard]] std::string normalize_turn_id(std::string_view turn_id);

// Instant arithmetic that stops at the ends instead of overflowing.
[[nodiscard]] time::Instant saturating_add(time::Instant at, time::Duration d);
// to - from, or zero when `to` is not after `from`.
[[nodiscard]] time::Duration saturating_elapsed(time::Instant from, time::Instant to);

// Takes the next number of a counter: old + 1, and 1 when that wraps to 0.
[[nodiscard]] std::uint64_t take_next_number(std::uint64_t& counter);

// Why a running event happened.
enum class RunningCause : std::uint8_t { root_turn_started, activity, child_activity, running };

struct VisibleEvent {
    std::string source;
    std::string turn_id;
    time::Instant expires_at{};
    std::uint64_t visible_id = 0;
    AgentState state = AgentState::idle;
};

struct SourceStatus {
    std::string turn_id;
    std::optional<std::string> occurrence_id;
    time::Instant expires_at{};
    AgentState state = AgentState::idle;
};

struct TurnFence {
    std::string terminal_turn_id;
    // Oldest first; at most MAX_RETIRED_TURNS.
    std::deque<std::string> retired_turn_ids;
    time::Instant updated_at{};
    bool terminal = false;
};

// An explicit turn id, or a number the reducer made up for a turn that named none.
struct SyntheticTurn {
    std::uint64_t number = 0;
    [[nodiscard]] bool operator==(const SyntheticTurn&) const = default;
};
using RootTurnKey = std::variant<std::string, SyntheticTurn>;

struct RootEpisode {
    RootTurnKey turn;
    time::Instant updated_at{};
    // Opened by tool activity or a running state rather than a prompt.
    bool implicit_start = false;
    // The running light was already granted for this episode.
    bool running_shown = false;
    bool terminal = false;
};

struct CompletionCandidate {
    std::string source;
    std::string turn_id;
    time::Instant due_at{};
    std::uint64_t seq = 0;
};

// A scope the event cleared, for the publish decision: the status key alone or
// the whole session.
struct ClearedScope {
    std::string key;
    bool session_wide = false;
    [[nodiscard]] bool operator==(const ClearedScope&) const = default;
};

struct ReducerStep {
    PublishRequest aggregate;
    std::optional<ClearedScope> cleared;
};

class AgentReducer {
public:
    using Map = std::unordered_map<std::string, SourceStatus>;

    // The listener's step for one accepted signal: prune, the event, and the
    // aggregate. `signal` is the normalised signal; the keys are derived from it.
    ReducerStep apply_event(AgentLifecycleEvent event, const AgentSignal& signal, std::string status_key,
                            std::string session_key, time::Instant now);

    // A running event (with its cause) or an explicit state (no cause).
    PublishRequest apply_state(const AgentSignal& signal, std::string key, std::string session, AgentState state,
                               std::optional<RunningCause> cause, time::Instant now);
    // The terminal events: root_turn_finished, child_finished, session_closed,
    // cancelled (others are ignored). Answers the scope a cancel cleared.
    std::optional<ClearedScope> apply_outcome(AgentLifecycleEvent event, const AgentSignal& signal,
                                              const std::string& key, const std::string& session,
                                              time::Instant now);
    // Lets statuses, the visible event, fences and episodes expire and due
    // candidates complete. True when a status or the visible event expired or a
    // candidate came due.
    bool prune(time::Instant now);
    [[nodiscard]] PublishRequest aggregate(time::Instant now) const;

    [[nodiscard]] bool has_completion_candidates() const { return !m_completion_candidates.empty(); }
    [[nodiscard]] std::optional<time::Instant> earliest_completion_due() const;

    [[nodiscard]] const std::optional<VisibleEvent>& visible() const { return m_visible; }
    [[nodiscard]] const Map& statuses() const { return m_statuses; }
    [[nodiscard]] const std::unordered_map<std::string, TurnFence>& fences() const { return m_fences; }
    [[nodiscard]] const std::unordered_map<std::string, RootEpisode>& episodes() const { return m_episodes; }
    [[nodiscard]] const std::unordered_map<std::string, CompletionCandidate>& completion_candidates() const {
        return m_completion_candidates;
    }

    // Sessions in the order they were last heard from, oldest first.
    [[nodiscard]] const std::list<std::string>& tracked_sessions() const { return m_session_order; }
    // The child status keys of `session` in the order they were last heard from, oldest first.
    [[nodiscard]] std::vector<std::string> tracked_children(const std::string& session) const;

    [[nodiscard]] bool is_retired_turn(const std::string& key, std::string_view turn) const;
    [[nodiscard]] bool is_stale_terminal(const std::string& key, std::string_view turn) const;

private:
    void mark_turn_terminal(const std::string& key, std::string_view turn, time::Instant now);
    bool finish_without_completion(const std::string& key, std::string_view turn, bool force);
    void clear_matching_visible(std::string_view source, std::string_view turn, std::optional<AgentState> state);
    void clear_orphaned_visible();
    bool consume_blue_for_running(const AgentSignal& signal, const std::string& key, const std::string& session,
                                  RunningCause cause, time::Instant now);
    void finish_session_scope(const std::string& session);
    void note_update_time(time::Instant now);
    // Moves `session` to the newest end, dropping the oldest beyond the cap.
    void track_session(const std::string& session);
    // The same for the child `key` among the children of `session` (tracked already).
    void track_child(const std::string& session, const std::string& key);
    void forget_session(const std::string& session);
    void forget_child(const std::string& key);
    void show(std::string source, std::string turn, AgentState state, time::Instant now);

    std::optional<VisibleEvent> m_visible;
    Map m_statuses;
    std::unordered_map<std::string, TurnFence> m_fences;
    std::unordered_map<std::string, RootEpisode> m_episodes;
    std::unordered_map<std::string, CompletionCandidate> m_completion_candidates;
    struct TrackedSession {
        std::list<std::string>::iterator place;  // in m_session_order
        std::list<std::string> children;         // child status keys, oldest heard from first
        std::unordered_map<std::string, std::list<std::string>::iterator> child_places;
    };
    std::list<std::string> m_session_order;
    std::unordered_map<std::string, TrackedSession> m_session_places;
    // Lower bounds of the statuses' expiry and of the fences' and episodes'
    // updated_at, so that prune scans a map only when something may be due.
    std::optional<time::Instant> m_status_expiry_floor;
    std::optional<time::Instant> m_updated_floor;
    std::uint64_t m_next_visible_id = 0;
    std::uint64_t m_next_candidate_seq = 0;
    std::uint64_t m_next_synthetic_turn = 0;
};

}  // namespace vk::agent_status
