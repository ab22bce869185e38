/*
 * Turns cloud task snapshots into agent signals. Status words and ids are normalised first by
 * task_state_of, task_id_of and snapshot_states. RiviVarizTaskTracker then compares each snapshot
 * with what it remembers, keeping per task a turn, an occurrence counter, the last state and
 * whether anything was published. RiviVarizAgentEvent::make formats the ids the signals carry.
 * reset closes what was lit and drops the baseline, so the next snapshot is silent again.
 */
#include "rivivariz/tracker.hpp"

#include "base/text/text.hpp"

#include <limits>

namespace vk::rivivariz {
namespace {

using State = RiviVarizTaskState;

// Saturates instead of wrapping: a counter at the maximum keeps its value rather than returning to
// 0.
std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// The states that leave a lit signal behind. Completed and idle already ended theirs, so they need
// no closing idle.
bool ends_on_idle(State s) { return s == State::working || s == State::pending || s == State::failed; }

// The event a state announces on its own (None for Other).
std::optional<std::string_view> event_of(State s) {
    switch (s) {
        case State::working: return "user_prompt_submit";
        case State::pending: return "waiting_user";
        case State::completed: return "completed";
        case State::failed: return "failed";
        case State::idle: return "idle";
        case State::other: return std::nullopt;
    }
    return std::nullopt;
}

using text::ascii_lower;

}  // namespace

RiviVarizTaskState task_state_of(std::string_view status) {
    const std::string word = ascii_lower(text::trim(status));
    if (word == "working" || word == "creating" || word == "planning") return State::working;
    if (word == "pending") return State::pending;
    if (word == "completed") return State::completed;
    if (word == "failed") return State::failed;
    if (word == "idle" || word == "deleted" || word == "archived") return State::idle;
    return State::other;
}

std::string task_id_of(std::string_view id) {
    // Cutting in UTF-32 counts characters, not bytes, so a multi-byte character is never split.
    const std::u32string chars = text::to_utf32(text::trim(id));
    return text::from_utf32(std::u32string_view(chars).substr(0, MAX_TASK_ID_CHARS));
}

RiviVarizAgentEvent RiviVarizAgentEvent::make(std::string_view task_id, std::uint64_t turn, std::uint64_t occurrence,
                                              std::string_view event) {
    const std::string id = task_id_of(task_id);
    const std::string turn_text = std::to_string(turn);
    return {.source = std::string(PROVIDER) + ":" + id,
            .occurrence_id = std::string(PROVIDER) + ":" + id + ":" + turn_text + ":" + std::to_string(occurrence),
            .turn_id = id + ":" + turn_text,
            .event = std::string(event)};
}

std::map<std::string, RiviVarizTaskState> snapshot_states(const std::vector<SnapshotTask>& tasks) {
    std::map<std::string, RiviVarizTaskState> out;
    // The limit counts entries, blank and repeated ids included, so fewer than 100 tasks may come
    // out.
    const std::size_t n = std::min(tasks.size(), MAX_SNAPSHOT_TASKS);
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = task_id_of(tasks[i].task_id);
        if (id.empty()) continue;
        // Assignment overwrites, so of two entries with the same cut id, the later one wins.
        out[std::move(id)] = task_state_of(tasks[i].status);
    }
    return out;
}

std::vector<RiviVarizAgentEvent> RiviVarizTaskTracker::apply_snapshot(const std::map<std::string, RiviVarizTaskState>& snapshot) {
    std::vector<RiviVarizAgentEvent> events;
    if (!baseline_taken) {
        tasks.clear();
        // Baseline tasks start unpublished with occurrence 0. Their first change becomes
        // occurrence 1, and a task already working is not refreshed.
        for (const auto& [id, state] : snapshot) tasks[id] = TrackedTask{1, 0, state, false};
        baseline_taken = true;
        return events;
    }
    for (const auto& [id, state] : snapshot) {
        auto found = tasks.find(id);
        if (found == tasks.end()) {
            const std::optional<std::string_view> event = event_of(state);
            // A new task in state other is remembered unpublished and announces nothing.
            tasks[id] = TrackedTask{1, 1, state, event.has_value()};
            if (event) events.push_back(RiviVarizAgentEvent::make(id, 1, 1, *event));
            continue;
        }
        TrackedTask& t = found->second;
        // Other keeps the previous state, so working, other, completed counts as one change from
        // working.
        if (state == State::other) continue;
        if (state == t.state) {
            // Only a published working task is refreshed; pre_tool_use reuses its current turn and
            // occurrence.
            if (state == State::working && t.published) {
                events.push_back(RiviVarizAgentEvent::make(id, t.turn, t.occurrence, "pre_tool_use"));
            }
            continue;
        }
        std::string_view event = *event_of(state);
        if (state == State::working) {
            // Working after a finished state opens a new turn: C at turn 1 going from completed to
            // working becomes C:2. After pending it stays in the same turn, sent as pre_tool_use.
            if (t.state == State::completed || t.state == State::failed || t.state == State::idle) {
                t.turn = plus_one(t.turn);
            } else if (t.state == State::pending) {
                event = "pre_tool_use";
            }
        }
        t.state = state;
        t.occurrence = plus_one(t.occurrence);
        t.published = true;
        events.push_back(RiviVarizAgentEvent::make(id, t.turn, t.occurrence, event));
    }
    // Removals come after all changes, so their idle events follow the others. erase returns the
    // next iterator, which lets the loop remove entries while walking.
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (snapshot.contains(it->first)) {
            ++it;
            continue;
        }
        if (it->second.published && ends_on_idle(it->second.state)) {
            events.push_back(RiviVarizAgentEvent::make(it->first, it->second.turn, it->second.occurrence, "idle"));
        }
        it = tasks.erase(it);
    }
    return events;
}

// The idle events are collected before the map is cleared, and clearing baseline_taken makes the
// next snapshot a silent baseline.
std::vector<RiviVarizAgentEvent> RiviVarizTaskTracker::reset() {
    std::vector<RiviVarizAgentEvent> events;
    for (const auto& [id, t] : tasks) {
        if (t.published && ends_on_idle(t.state)) events.push_back(RiviVarizAgentEvent::make(id, t.turn, t.occurrence, "idle"));
    }
    tasks.clear();
    baseline_taken = false;
    return events;
}

}  // namespace vk::rivivariz
