/*
 * Names, compares and serializes the recording state. Type names and labels come from one table
 * indexed by the variant's alternative. Every JSON form goes through write_state_members, so the
 * plain form, the event payload and the codec write the same members.
 */
#include "recording/state.hpp"

#include "base/json/write.hpp"

#include <fmt/format.h>

namespace vk::recording {

namespace {

struct Names {
    std::string_view type;
    std::string_view label;
};

Names names_of(const RecordingState& state) {
    // Rows are looked up by RecordingState::index(), so their order must match the variant's
    // alternatives, and each new alternative needs a row here.
    static constexpr Names NAMES[] = {
        {"Idle", "空闲"},       {"PreparingEdit", "正在读取编辑原文"}, {"Ready", "就绪"},
        {"Listening", "监听中"}, {"Draining", "处理中"},               {"Error", "错误"},
    };
    return NAMES[state.index()];
}

}  // namespace

void write_state_members(json::Writer& w, const RecordingState& state) {
    w.key("type");
    // Other alternatives write only "type"; Draining adds an object and Error a string under
    // "data".
    w.string(state_type_name(state));
    if (const auto* d = std::get_if<Draining>(&state)) {
        w.key("data");
        w.begin_object();
        w.key("started_at");
        w.unsigned_integer(d->started_at);
        w.key("timeout_secs");
        w.unsigned_integer(d->timeout_secs);
        w.end_object();
    } else if (const auto* e = std::get_if<Error>(&state)) {
        w.key("data");
        w.string(e->message);
    }
}

std::string_view state_type_name(const RecordingState& state) { return names_of(state).type; }
std::string_view state_label(const RecordingState& state) { return names_of(state).label; }

bool same_state(const RecordingState& current, const RecordingState& next) {
    if (current.index() != next.index()) return false;
    // The indices are equal, so std::get<Error> on `next` cannot throw here.
    if (const auto* e = std::get_if<Error>(&current)) return e->message == std::get<Error>(next).message;
    return true;
}

bool is_stoppable(const RecordingState& state) {
    return std::holds_alternative<PreparingEdit>(state) || std::holds_alternative<Ready>(state) ||
           std::holds_alternative<Listening>(state) || std::holds_alternative<Draining>(state);
}

std::string state_json(const RecordingState& state) {
    json::Writer w;
    w.begin_object();
    write_state_members(w, state);
    w.end_object();
    return w.take();
}

std::string state_event_json(const RecordingState& state, std::optional<std::uint64_t> session_id) {
    json::Writer w;
    w.begin_object();
    write_state_members(w, state);
    w.key("session_id");
    // e.g. Idle with session 4 gives {"type":"Idle","session_id":4}; with no session the member is
    // null rather than absent.
    if (session_id) {
        w.unsigned_integer(*session_id);
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

std::string state_debug_text(const RecordingState& state) {
    if (const auto* d = std::get_if<Draining>(&state)) {
        return fmt::format("Draining {{ started_at: {}, timeout_secs: {} }}", d->started_at, d->timeout_secs);
    }
    if (const auto* e = std::get_if<Error>(&state)) {
        std::string quoted;
        // The message is quoted and escaped as a JSON string, so quotes or line breaks in it stay
        // on one log line.
        json::append_string(quoted, e->message);
        return fmt::format("Error({})", quoted);
    }
    return std::string(state_type_name(state));
}

}  // namespace vk::recording
