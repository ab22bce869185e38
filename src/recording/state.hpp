#pragma once
// The recording state: what the recording machinery is doing right now. One
// value for the whole process lives in RecordingControl; these are its type,
// its display labels and the JSON forms the pages read.

#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::recording {

// Unit variants compare equal by variant alone; see same_state().
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct PreparingEdit {
    bool operator==(const PreparingEdit&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Listening {
    bool operator==(const Listening&) const = default;
};
// Capture has stopped; the rest of the audio and the result are awaited.
struct Draining {
    // Unix time in whole seconds when draining began (0 before the epoch).
    std::uint64_t started_at = 0;
    std::uint64_t timeout_secs = 0;
    bool operator==(const Draining&) const = default;
};
// Never stored by this program (every failure returns to Idle) but accepted
// wherever a state is read.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
using RecordingState = std::variant<Idle, PreparingEdit, Ready, Listening, Draining, Error>;

// How long a session may stay in Draining before the watchdog recovers it.
inline constexpr std::uint64_t DRAINING_TIMEOUT_SECS = 30;

// "Idle", "PreparingEdit", ... as the JSON "type" member spells them.
[[nodiscard]] std::string_view state_type_name(const RecordingState& state);
// The fixed display label ("空闲", "监听中", ...) used in refusal texts.
[[nodiscard]] std::string_view state_label(const RecordingState& state);

// Whether storing `next` over `current` would change nothing: the same
// variant, whatever the payload, except Error, which must also carry the same
// message.
[[nodiscard]] bool same_state(const RecordingState& current, const RecordingState& next);

// Whether a stop applies to the state (PreparingEdit, Ready, Listening, Draining).
[[nodiscard]] bool is_stoppable(const RecordingState& state);

// The JSON form: {"type":...} plus "data" for Draining ({"started_at","timeout_secs"})
// and Error (the message). Compact, members in that order.
[[nodiscard]] std::string state_json(const RecordingState& state);
// The same members into an object the writer has open.
void write_state_members(json::Writer& w, const RecordingState& state);
// The "recording-state-changed" payload: the state's members, then "session_id".
[[nodiscard]] std::string state_event_json(const RecordingState& state, std::optional<std::uint64_t> session_id);

// For log lines: "Idle", "Draining { started_at: 5, timeout_secs: 30 }", "Error(\"...\")".
[[nodiscard]] std::string state_debug_text(const RecordingState& state);

}  // namespace vk::recording

// The state as a command result; never read from JSON.
template <>
struct vk::json::Codec<vk::recording::RecordingState> {
    static Status read(const Value&, vk::recording::RecordingState&, const ReadOptions&) {
        return detail::failure(vk::Error{"unsupported", "the recording state is not read from JSON"});
    }
    static void write(Writer& w, const vk::recording::RecordingState& state) {
        w.begin_object();
        vk::recording::write_state_members(w, state);
        w.end_object();
    }
};
