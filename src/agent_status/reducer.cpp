/*
 * Folds agent lifecycle events into a single displayed light. apply_event first prunes expired
 * state and records the session and child key in bounded least-recently-used lists. It then routes
 * state-setting events to apply_state and finishing events to apply_outcome, and returns the
 * aggregate of the one visible event. Per-key state is spread over four maps: m_statuses holds
 * each key's current state with its expiry, m_fences holds ended and retired turn ids so late
 * events from old turns are dropped, m_episodes holds each session's root turn and decides when a
 * running light shows, and m_completion_candidates holds delayed completion lights that prune
 * promotes once due. Expiry floors let prune skip full scans until the earliest deadline has
 * passed.
 */
#include "agent_status/reducer.hpp"

#include "base/text/text.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vk::agent_status {

namespace {

// A key is in a session's scope when it is the session key itself or the session key followed by
// ":agent:". For session "s1", "s1:agent:x" matches, but "s1x" and "s1:other" do not.
bool in_session_scope(std::string_view key, std::string_view session) {
    if (key == session) return true;
    constexpr std::string_view CHILD = ":agent:";
    return key.starts_with(session) && key.substr(session.size()).starts_with(CHILD);
}

// An empty turn id acts as a wildcard: "" agrees with "t1", but "t1" and "t2" disagree.
bool turns_agree(std::string_view a, std::string_view b) { return a.empty() || b.empty() || a == b; }

bool is_waiting_or_failed(AgentState s) { return s == AgentState::waiting_user || s == AgentState::failed; }

template <class Map, class Pred>
bool erase_if_any(Map& map, Pred pred) {
    return std::erase_if(map, pred) > 0;
}

}  // namespace

// These are milliseconds: 1,800,000 is 30 minutes, 43,200,000 is 12 hours, and 8,000 is 8 seconds.
// The trailing return covers a value outside the listed enumerators.
std::uint32_t default_status_lifetime_ms(AgentState state) {
    switch (state) {
        case AgentState::running: return 1'800'000;
        case AgentState::waiting_user: return 43'200'000;
        case AgentState::completed_unread: return 8'000;
        case AgentState::failed: return 43'200'000;
        case AgentState::idle: return 0;
    }
    return 0;
}

std::uint32_t effective_ttl_ms(std::uint32_t ttl_ms) {
    // A ttl of 0 becomes 1 ms, so a status is never stored already expired. Larger values are
    // capped at MAX_TTL_MS.
    if (ttl_ms == 0) return 1;
    return std::min(ttl_ms, MAX_TTL_MS);
}

std::string normalize_turn_id(std::string_view turn_id) {
    // Every comparison of turn ids in this file goes through this trimmed and cut form, so "t1 "
    // and "t1" are the same turn.
    return std::string(cut_to_chars(text::trim(turn_id), AGENT_KEY_MAX_CHARS));
}

time::Instant saturating_add(time::Instant at, time::Duration d) {
    using Rep = time::Duration::rep;
    const Rep base = at.time_since_epoch().count();
    const Rep add = d.count();
    Rep sum = 0;
    // On overflow the tick count clamps to the largest value (positive d) or the smallest, so a
    // huge lifetime added to now gives a far-future instant instead of wrapping into the past.
    if (__builtin_add_overflow(base, add, &sum)) {
        sum = add > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    }
    return time::Instant(time::Duration(sum));
}

time::Duration saturating_elapsed(time::Instant from, time::Instant to) {
    using Rep = time::Duration::rep;
    const Rep a = from.time_since_epoch().count();
    const Rep b = to.time_since_epoch().count();
    // A "to" that is not after "from" yields zero; for example, from 10 to 4 gives zero, never a
    // negative duration.
    if (b <= a) return time::Duration::zero();
    Rep diff = 0;
    if (__builtin_sub_overflow(b, a, &diff)) return time::Duration::max();
    return time::Duration(diff);
}

std::uint64_t take_next_number(std::uint64_t& counter) {
    counter += 1;  // unsigned: wraps to 0 after the maximum
    // Zero is skipped, so numbers handed out are never 0. aggregate uses id 0 for the idle result.
    if (counter == 0) counter = 1;
    return counter;
}

ReducerStep AgentReducer::apply_event(AgentLifecycleEvent event, const AgentSignal& signal, std::string status_key,
                                      std::string session_key, time::Instant now) {
    (void)prune(now);
    ReducerStep step;
    using E = AgentLifecycleEvent;
    // An opened session stores nothing until its first real event.
    if (event != E::session_opened) {
        // Touching a session moves it to the newest end of the list. When MAX_TRACKED_SESSIONS are
        // already tracked, the oldest session is evicted and all its state is forgotten.
        track_session(session_key);
        // Child keys are tracked under their session only when they differ from the session key.
        if (status_key != session_key) track_child(session_key, status_key);
    }
    switch (event) {
        case E::session_opened: break;
        case E::root_turn_started:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::running,
                              RunningCause::root_turn_started, now);
            break;
        case E::activity:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::running,
                              RunningCause::activity, now);
            break;
        case E::child_activity:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::running,
                              RunningCause::child_activity, now);
            break;
        case E::running:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::running,
                              RunningCause::running, now);
            break;
        case E::idle: {
            // Only an idle that the reducer accepts clears anything.
            const bool accepted = !is_stale_terminal(status_key, signal.turn_id);
            std::string key = status_key;
            std::string session = session_key;
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::idle, std::nullopt,
                              now);
            if (accepted) {
                // A root idle (no agent named) ends the session's root episode; a child's idle
                // leaves the episode in place.
                if (!names_agent(signal)) m_episodes.erase(session);
                // The cleared scope is this status key alone, flagged false. A root cancel returns
                // the whole session flagged true.
                step.cleared = ClearedScope{std::move(key), false};
            }
            break;
        }
        case E::waiting_user:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::waiting_user,
                              std::nullopt, now);
            break;
        case E::completed_unread:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::completed_unread,
                              std::nullopt, now);
            break;
        case E::failed:
            (void)apply_state(signal, std::move(status_key), std::move(session_key), AgentState::failed,
                              std::nullopt, now);
            break;
        case E::root_turn_finished:
        case E::child_finished:
        case E::session_closed:
        // Finishing events go through apply_outcome, which returns the scope to clear, if there is
        // one.
        case E::cancelled: step.cleared = apply_outcome(event, signal, status_key, session_key, now); break;
    }
    // Every path returns the aggregate computed after all changes.
    step.aggregate = aggregate(now);
    return step;
}

// A turn is retired once a newer turn has replaced it on the same key. An empty turn is never
// retired.
bool AgentReducer::is_retired_turn(const std::string& key, std::string_view turn) const {
    const std::string t = normalize_turn_id(turn);
    if (t.empty()) return false;
    auto it = m_fences.find(key);
    if (it == m_fences.end()) return false;
    const auto& retired = it->second.retired_turn_ids;
    return std::find(retired.begin(), retired.end(), t) != retired.end();
}

// A turn is stale when it is retired, or when the fence holds a terminal turn id that differs.
// With fence turn "t2", an event for "t1" is stale, while "t2" or "" is not.
bool AgentReducer::is_stale_terminal(const std::string& key, std::string_view turn) const {
    const std::string t = normalize_turn_id(turn);
    if (t.empty()) return false;
    auto it = m_fences.find(key);
    if (it == m_fences.end()) return false;
    const TurnFence& fence = it->second;
    if (std::find(fence.retired_turn_ids.begin(), fence.retired_turn_ids.end(), t) != fence.retired_turn_ids.end()) {
        return true;
    }
    if (fence.terminal_turn_id.empty()) return false;
    return fence.terminal_turn_id != t;
}

void AgentReducer::mark_turn_terminal(const std::string& key, std::string_view turn, time::Instant now) {
    std::string t = normalize_turn_id(turn);
    // A new fence takes whatever turn arrives, even an empty one. An existing fence adopts a turn
    // only when it had none, so a later terminal event never overwrites a known terminal id.
    auto [it, created] = m_fences.try_emplace(key);
    TurnFence& fence = it->second;
    if (created) {
        fence.terminal_turn_id = t;
    } else if (fence.terminal_turn_id.empty() && !t.empty()) {
        fence.terminal_turn_id = std::move(t);
    }
    fence.terminal = true;
    fence.updated_at = now;
}

void AgentReducer::clear_matching_visible(std::string_view source, std::string_view turn,
                                          std::optional<AgentState> state) {
    // The visible light is dropped only when its source is this key, the turns agree (empty
    // matches any), and, when a state is given, the light shows that state.
    if (!m_visible) return;
    const std::string t = normalize_turn_id(turn);
    const bool turn_matches = turns_agree(t, m_visible->turn_id);
    const bool state_matches = !state || *state == m_visible->state;
    if (m_visible->source == source && turn_matches && state_matches) m_visible.reset();
}

void AgentReducer::clear_orphaned_visible() {
    if (!m_visible) return;
    const AgentState s = m_visible->state;
    // A running, waiting or failed light must be backed by a status of the same key, in the same
    // state, with an agreeing turn. A completion light stands on its own until it expires.
    if (s != AgentState::running && !is_waiting_or_failed(s)) return;
    auto it = m_statuses.find(m_visible->source);
    const bool backed = it != m_statuses.end() && it->second.state == s &&
                        turns_agree(m_visible->turn_id, it->second.turn_id);
    if (!backed) m_visible.reset();
}

bool AgentReducer::finish_without_completion(const std::string& key, std::string_view turn, bool force) {
    if (is_stale_terminal(key, turn)) return false;
    bool was_running = false;
    // Without force, only a running status is removed and only a running light is cleared, so a
    // waiting or failed status survives. The return value says whether the removed status was
    // running.
    if (auto it = m_statuses.find(key); it != m_statuses.end() && (force || it->second.state == AgentState::running)) {
        was_running = it->second.state == AgentState::running;
        m_statuses.erase(it);
    }
    clear_matching_visible(key, turn, force ? std::nullopt : std::optional(AgentState::running));
    clear_orphaned_visible();
    return was_running;
}

bool AgentReducer::consume_blue_for_running(const AgentSignal& signal, const std::string& key,
                                            const std::string& session, RunningCause cause, time::Instant now) {
    // Child activity and signals naming an agent never touch the root episode. The result is true
    // only the first time an episode earns a running light, so repeated running events for one
    // turn do not re-show it.
    if (cause == RunningCause::child_activity || names_agent(signal)) return false;
    const std::string turn = normalize_turn_id(signal.turn_id);
    if (!turn.empty() && is_retired_turn(key, turn)) return false;

    auto it = m_episodes.find(session);
    RootEpisode* e = it == m_episodes.end() ? nullptr : &it->second;
    // An open synthetic episode was started implicitly under a number rather than an id and is not
    // yet finished. A later real turn id adopts it instead of starting over.
    const bool open_synthetic =
        e != nullptr && std::holds_alternative<SyntheticTurn>(e->turn) && e->implicit_start && !e->terminal;
    // This is a finished episode whose completion is no longer pending.
    const bool terminal_without_candidate =
        e != nullptr && e->terminal && !m_completion_candidates.contains(session);

    const auto fresh = [&](RootTurnKey k, bool implicit_start) {
        // insert_or_assign replaces any earlier episode for the session outright.
        m_episodes.insert_or_assign(session, RootEpisode{std::move(k), now, implicit_start, false, false});
    };
    // Synthetic turn numbers come from m_next_synthetic_turn, starting at 1 and never 0.
    const auto synthetic = [&] { return RootTurnKey(SyntheticTurn{take_next_number(m_next_synthetic_turn)}); };
    const auto same_turn = [&] {
        const auto* id = std::get_if<std::string>(&e->turn);
        return id != nullptr && *id == turn;
    };
    // A running event with a turn id (also tool activity that names one).
    const auto explicit_running = [&] {
        if (e == nullptr) {
            fresh(turn, true);
        } else if (same_turn()) {
            // nothing
        } else if (open_synthetic) {
            e->turn = turn;
            e->implicit_start = true;
            e->updated_at = now;
        } else {
            fresh(turn, true);
        }
    };

    switch (cause) {
        case RunningCause::root_turn_started:
            // A root start without an id always begins a new synthetic episode. The same id only
            // firms up an implicit start. A different id either adopts an open synthetic episode
            // or replaces the episode.
            if (turn.empty()) {
                fresh(synthetic(), false);
            } else if (e == nullptr) {
                fresh(turn, false);
            } else if (same_turn()) {
                if (e->implicit_start) {
                    e->implicit_start = false;
                    e->updated_at = now;
                }
            } else if (open_synthetic) {
                e->turn = turn;
                e->implicit_start = false;
                e->updated_at = now;
            } else {
                fresh(turn, false);
            }
            break;
        case RunningCause::activity:
            if (turn.empty()) {
                // Activity without an id starts an episode only when there is none, or when the
                // last one finished with no completion pending; otherwise it joins the current
                // episode.
                if (e == nullptr || terminal_without_candidate) fresh(synthetic(), true);
            } else {
                explicit_running();
            }
            break;
        case RunningCause::running:
            if (turn.empty()) {
                // A running event without an id starts an episode only when none exists. Even a
                // finished episode is reused and reopened below.
                if (e == nullptr) fresh(synthetic(), true);
            } else {
                explicit_running();
            }
            break;
        case RunningCause::child_activity: break;
    }

    // The episode is looked up again because the first lookup may have found nothing while one now
    // exists.
    auto after = m_episodes.find(session);
    if (after == m_episodes.end()) return false;
    RootEpisode& episode = after->second;
    const bool was_shown = episode.running_shown;
    episode.updated_at = now;
    // Any running event reopens the episode and marks it shown. The result is true only when it
    // had not been shown yet.
    episode.terminal = false;
    episode.running_shown = true;
    return !was_shown;
}

void AgentReducer::show(std::string source, std::string turn, AgentState state, time::Instant now) {
    // Each show gets a new nonzero visible_id, so a fresh light can be told from the same one
    // continuing. The light expires VISIBLE_DURATION after now.
    m_visible = VisibleEvent{std::move(source), std::move(turn), saturating_add(now, VISIBLE_DURATION),
                             take_next_number(m_next_visible_id), state};
}

void AgentReducer::note_update_time(time::Instant now) {
    // Keeps the earliest update time seen, so prune knows when the oldest fence or episode could
    // reach FORGET_AFTER.
    if (!m_updated_floor || now < *m_updated_floor) m_updated_floor = now;
}

PublishRequest AgentReducer::apply_state(const AgentSignal& signal, std::string key, std::string session,
                                         AgentState state, std::optional<RunningCause> cause, time::Instant now) {
    note_update_time(now);
    // An event for a retired turn changes nothing except the update floor recorded above.
    if (is_retired_turn(key, signal.turn_id)) return aggregate(now);
    // A late idle or completion from an older turn is ignored. A running, waiting or failed event
    // for a new turn passes, because it retires the old turn below.
    if (is_stale_terminal(key, signal.turn_id) &&
        (state == AgentState::idle || state == AgentState::completed_unread)) {
        return aggregate(now);
    }
    const bool child = names_agent(signal);
    // A child's completion lights nothing. It only ends the child's running status and marks its
    // turn terminal.
    if (state == AgentState::completed_unread && child) {
        (void)finish_without_completion(key, signal.turn_id, false);
        mark_turn_terminal(key, signal.turn_id, now);
        return aggregate(now);
    }

    std::optional<SourceStatus> prev;
    if (auto it = m_statuses.find(key); it != m_statuses.end()) prev = it->second;
    // A completion never overrides a waiting or failed status of the same key.
    if (state == AgentState::completed_unread && prev && is_waiting_or_failed(prev->state)) return aggregate(now);

    bool show_it = true;
    if (state == AgentState::running) {
        // A running state shows only when the episode first earns it. Waiting, failed and
        // completion states touch the episode as activity but stay eligible to show.
        show_it = consume_blue_for_running(signal, key, session, cause.value_or(RunningCause::running), now);
    } else if (state != AgentState::idle) {
        (void)consume_blue_for_running(signal, key, session, RunningCause::activity, now);
    }

    std::string turn = normalize_turn_id(signal.turn_id);
    // An event without an id keeps the key's previous turn.
    if (turn.empty() && prev) turn = prev->turn_id;
    const std::string occurrence(text::trim(signal.occurrence_id));
    // Repeating the stored occurrence id refreshes the status but does not re-show the light.
    const bool same_occurrence = !occurrence.empty() && prev && prev->occurrence_id == occurrence;

    switch (state) {
        case AgentState::idle:
            m_completion_candidates.erase(session);
            mark_turn_terminal(key, turn, now);
            m_statuses.erase(key);
            clear_matching_visible(key, turn, std::nullopt);
            return aggregate(now);
        case AgentState::running:
        case AgentState::waiting_user:
        case AgentState::failed: {
            m_completion_candidates.erase(session);
            auto [it, created] = m_fences.try_emplace(key);
            TurnFence& fence = it->second;
            if (created) {
                fence.terminal_turn_id = turn;
            } else if (!turn.empty() && !fence.terminal_turn_id.empty() && fence.terminal_turn_id != turn) {
                auto& retired = fence.retired_turn_ids;
                if (std::find(retired.begin(), retired.end(), fence.terminal_turn_id) == retired.end()) {
                    retired.push_back(fence.terminal_turn_id);
                    while (retired.size() > MAX_RETIRED_TURNS) retired.pop_front();
                }
                fence.terminal_turn_id = turn;
            } else if (fence.terminal_turn_id.empty()) {
                fence.terminal_turn_id = turn;
            }
            // Running, waiting and failed reopen the fence, so a later idle or completion for this
            // turn is accepted.
            fence.terminal = false;
            fence.updated_at = now;
            break;
        }
        case AgentState::completed_unread:
            m_completion_candidates.erase(session);
            mark_turn_terminal(key, turn, now);
            if (!child) {
                if (auto e = m_episodes.find(session); e != m_episodes.end()) {
                    e->second.terminal = true;
                    e->second.updated_at = now;
                }
            }
            // When a completion light is already on, pending candidates are dropped, since one
            // completion is already shown.
            if (m_visible && m_visible->state == AgentState::completed_unread) m_completion_candidates.clear();
            break;
    }

    const std::uint32_t lifetime =
        signal.ttl_ms ? effective_ttl_ms(*signal.ttl_ms) : default_status_lifetime_ms(state);
    // An empty occurrence id keeps the previous one, so the repeat check above still works on the
    // next event.
    SourceStatus status{turn, occurrence.empty() ? (prev ? prev->occurrence_id : std::nullopt) : occurrence,
                        saturating_add(now, std::chrono::milliseconds(lifetime)), state};
    // Lowering the floor makes prune scan again once this status could have expired.
    if (!m_status_expiry_floor || status.expires_at < *m_status_expiry_floor) {
        m_status_expiry_floor = status.expires_at;
    }
    m_statuses.insert_or_assign(key, std::move(status));

    if (same_occurrence || !show_it) return aggregate(now);
    // A completion never covers a waiting or failed light.
    if (state == AgentState::completed_unread && m_visible && is_waiting_or_failed(m_visible->state)) {
        return aggregate(now);
    }
    // Only a strictly higher priority replaces the current light. An equal one keeps the existing
    // light and its id.
    if (!m_visible || agent_state_priority(state) > agent_state_priority(m_visible->state)) {
        if (state == AgentState::completed_unread) m_completion_candidates.clear();
        show(std::move(key), std::move(turn), state, now);
    }
    return aggregate(now);
}

std::optional<ClearedScope> AgentReducer::apply_outcome(AgentLifecycleEvent event, const AgentSignal& signal,
                                                        const std::string& key, const std::string& session,
                                                        time::Instant now) {
    note_update_time(now);
    const bool child = names_agent(signal);
    const std::string turn = normalize_turn_id(signal.turn_id);
    using E = AgentLifecycleEvent;
    switch (event) {
        case E::root_turn_finished: {
            if (is_stale_terminal(key, turn)) return std::nullopt;
            auto it = m_statuses.find(key);
            // force is set only when the stored status is running. In that case the key's light is
            // cleared whatever state it shows.
            const bool force = it != m_statuses.end() && it->second.state == AgentState::running;
            const bool was_running = finish_without_completion(key, turn, force);
            mark_turn_terminal(key, turn, now);
            if (!child) {
                if (auto e = m_episodes.find(session); e != m_episodes.end()) {
                    e->second.terminal = true;
                    e->second.updated_at = now;
                }
                // A running root turn that finishes leaves a candidate due COMPLETION_DELAY later
                // instead of lighting completion at once. If a completion light is already on,
                // candidates are dropped instead.
                if (was_running) {
                    if (m_visible && m_visible->state == AgentState::completed_unread) {
                        m_completion_candidates.clear();
                    } else {
                        m_completion_candidates.insert_or_assign(
                            session, CompletionCandidate{session, turn, saturating_add(now, COMPLETION_DELAY),
                                                         take_next_number(m_next_candidate_seq)});
                    }
                }
            }
            return std::nullopt;
        }
        case E::child_finished:
            // child_finished acts only on signals that name an agent and only for a turn that is
            // not stale.
            if (child && !is_stale_terminal(key, turn)) {
                (void)finish_without_completion(key, turn, false);
                mark_turn_terminal(key, turn, now);
            }
            return std::nullopt;
        case E::session_closed: {
            if (is_stale_terminal(key, turn)) return std::nullopt;
            auto cand = m_completion_candidates.find(session);
            // A pending candidate survives the close only when its turn agrees with the closing
            // turn; otherwise it is erased at the end.
            const bool matches = cand != m_completion_candidates.end() && turns_agree(cand->second.turn_id, turn);
            if (auto it = m_statuses.find(key); it != m_statuses.end()) {
                const bool was_running = it->second.state == AgentState::running;
                m_statuses.erase(it);
                // The visible light is touched only when the erased status was running.
                if (was_running) {
                    clear_matching_visible(key, turn, AgentState::running);
                    clear_orphaned_visible();
                }
            }
            mark_turn_terminal(key, turn, now);
            if (!child) {
                if (auto e = m_episodes.find(session); e != m_episodes.end()) {
                    e->second.terminal = true;
                    e->second.updated_at = now;
                }
            }
            if (!matches) m_completion_candidates.erase(session);
            return std::nullopt;
        }
        case E::cancelled:
            if (is_stale_terminal(key, turn)) return std::nullopt;
            if (child) {
                (void)finish_without_completion(key, turn, true);
                mark_turn_terminal(key, turn, now);
                m_completion_candidates.erase(key);
                return ClearedScope{key, false};
            }
            // A root cancel clears every status under the session, its light and its root episode,
            // then drops every candidate in scope. The returned scope is flagged true.
            finish_session_scope(session);
            mark_turn_terminal(key, turn, now);
            std::erase_if(m_completion_candidates,
                          [&](const auto& entry) { return in_session_scope(entry.first, session); });
            return ClearedScope{session, true};
        default: return std::nullopt;
    }
}

// Fences are left in place, so late events from the cancelled turn still count as stale.
void AgentReducer::finish_session_scope(const std::string& session) {
    std::erase_if(m_statuses, [&](const auto& entry) { return in_session_scope(entry.first, session); });
    if (m_visible && in_session_scope(m_visible->source, session)) m_visible.reset();
    m_episodes.erase(session);
}

void AgentReducer::track_session(const std::string& session) {
    if (auto it = m_session_places.find(session); it != m_session_places.end()) {
        // Sessions are kept newest-last in m_session_order, and m_session_places holds each one's
        // list position. splice moves the node without invalidating stored iterators.
        m_session_order.splice(m_session_order.end(), m_session_order, it->second.place);
        return;
    }
    while (m_session_order.size() >= MAX_TRACKED_SESSIONS) {
        const std::string oldest = std::move(m_session_order.front());
        m_session_order.pop_front();
        m_session_places.erase(oldest);
        forget_session(oldest);
    }
    // The stored iterator points at the new list node. The two {} are the session's empty child
    // list and child map.
    m_session_places.emplace(session, TrackedSession{m_session_order.insert(m_session_order.end(), session), {}, {}});
}

void AgentReducer::track_child(const std::string& session, const std::string& key) {
    auto tracked = m_session_places.find(session);
    if (tracked == m_session_places.end()) return;
    TrackedSession& t = tracked->second;
    if (auto it = t.child_places.find(key); it != t.child_places.end()) {
        t.children.splice(t.children.end(), t.children, it->second);
        return;
    }
    // Children per session are capped at MAX_TRACKED_CHILDREN. The oldest child is evicted and its
    // state forgotten.
    while (t.children.size() >= MAX_TRACKED_CHILDREN) {
        const std::string oldest = std::move(t.children.front());
        t.children.pop_front();
        t.child_places.erase(oldest);
        forget_child(oldest);
    }
    t.child_places.emplace(key, t.children.insert(t.children.end(), key));
}

std::vector<std::string> AgentReducer::tracked_children(const std::string& session) const {
    auto it = m_session_places.find(session);
    if (it == m_session_places.end()) return {};
    // Returns the children oldest first; an untracked session gives an empty list.
    return {it->second.children.begin(), it->second.children.end()};
}

void AgentReducer::forget_session(const std::string& session) {
    // Unlike finish_session_scope, this also erases the fences and candidates in scope, so nothing
    // remains of the session.
    const auto in_scope = [&](const auto& entry) { return in_session_scope(entry.first, session); };
    std::erase_if(m_statuses, in_scope);
    std::erase_if(m_fences, in_scope);
    std::erase_if(m_completion_candidates, in_scope);
    m_episodes.erase(session);
    if (m_visible && in_session_scope(m_visible->source, session)) m_visible.reset();
}

void AgentReducer::forget_child(const std::string& key) {
    m_statuses.erase(key);
    m_fences.erase(key);
    m_completion_candidates.erase(key);
    if (m_visible && m_visible->source == key) m_visible.reset();
}

bool AgentReducer::prune(time::Instant now) {
    bool status_expired = false;
    // The full scan runs only once the earliest known expiry has passed. The floor is then rebuilt
    // from the surviving statuses, and stays empty when none remain.
    if (m_status_expiry_floor && *m_status_expiry_floor <= now) {
        status_expired = erase_if_any(m_statuses, [&](const auto& e) { return e.second.expires_at <= now; });
        m_status_expiry_floor.reset();
        for (const auto& [key, st] : m_statuses) {
            if (!m_status_expiry_floor || st.expires_at < *m_status_expiry_floor) m_status_expiry_floor = st.expires_at;
        }
        if (status_expired) clear_orphaned_visible();
    }

    bool visible_expired = false;
    if (m_visible && m_visible->expires_at <= now) {
        m_visible.reset();
        visible_expired = true;
    }

    // The same floor scheme applies to fences and episodes left untouched for FORGET_AFTER.
    if (m_updated_floor && saturating_elapsed(*m_updated_floor, now) >= FORGET_AFTER) {
        const auto forgotten = [&](const auto& e) {
            return saturating_elapsed(e.second.updated_at, now) >= FORGET_AFTER;
        };
        std::erase_if(m_fences, forgotten);
        std::erase_if(m_episodes, forgotten);
        m_updated_floor.reset();
        for (const auto& [key, f] : m_fences) note_update_time(f.updated_at);
        for (const auto& [key, e] : m_episodes) note_update_time(e.updated_at);
    }

    const CompletionCandidate* latest = nullptr;
    for (const auto& [key, c] : m_completion_candidates) {
        // Among due candidates, the highest seq wins. With due candidates of seq 3 and 5, only 5
        // can light, and both are erased.
        if (c.due_at <= now && (latest == nullptr || c.seq > latest->seq)) latest = &c;
    }
    if (latest == nullptr) return status_expired || visible_expired;

    const CompletionCandidate due = *latest;
    std::erase_if(m_completion_candidates, [&](const auto& e) { return e.second.due_at <= now; });
    // A due completion lights only when no completion, waiting or failed light is on, and its
    // source's fence is still terminal on an agreeing turn. A reopened turn drops the candidate
    // silently.
    if (m_visible && m_visible->state == AgentState::completed_unread) {
        m_completion_candidates.clear();
    } else if (m_visible && is_waiting_or_failed(m_visible->state)) {
        // A waiting or failed light is not covered by a completion.
    } else if (auto f = m_fences.find(due.source);
               f != m_fences.end() && f->second.terminal && turns_agree(f->second.terminal_turn_id, due.turn_id)) {
        show(due.source, due.turn_id, AgentState::completed_unread, now);
        m_completion_candidates.clear();
    }
    // The result is true even when the due candidate was dropped without lighting, because the
    // candidates changed.
    return true;
}

PublishRequest AgentReducer::aggregate(time::Instant now) const {
    if (m_visible && m_visible->expires_at > now) {
        // The time left is converted to milliseconds and capped at MAX_DISPLAY_MS. An absent or
        // expired light reports "idle" with id 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            saturating_elapsed(now, m_visible->expires_at));
        const auto ms = static_cast<std::uint64_t>(left.count());
        return {m_visible->source, m_visible->visible_id,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, MAX_DISPLAY_MS)), m_visible->state};
    }
    return {"idle", 0, 0, AgentState::idle};
}

std::optional<time::Instant> AgentReducer::earliest_completion_due() const {
    // The earliest due time of any pending candidate, so a caller can schedule the next prune. It
    // is empty when none are pending.
    std::optional<time::Instant> earliest;
    for (const auto& [key, c] : m_completion_candidates) {
        if (!earliest || c.due_at < *earliest) earliest = c.due_at;
    }
    return earliest;
}

}  // namespace vk::agent_status
