// The desktop's world-file key "frontmost_app", the socket ops "frontmost" and
// "selection", and the "typed" and "key_posted" entries of the world's event
// log (which the "events" op reports).
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

#include <chrono>

namespace vk::platform::sim {

namespace {

// The JSON shape of one application in a request or the world file; name and bundle_id may be left
// out and stay empty optionals, while describe below makes pid required.
struct AppRecord {
    std::optional<std::string> name;
    std::optional<std::string> bundle_id;
    std::int32_t pid = 0;
};

// Unknown keys are refused and pid must be present, so {"name": "X"} with no pid fails in
// json::read and read_app prefixes the reader's message with its own location.
auto describe(json::tag<AppRecord>) {
    using namespace json;
    return record<AppRecord>("app", field("name", &AppRecord::name), field("bundle_id", &AppRecord::bundle_id),
                             field("pid", &AppRecord::pid).required())
        .refuse_unknown();
}

// app is kept as a raw json::Value so that read_app can check it under the location "app" with the
// same messages the world-file key gets; focus takes "text_area", "text_field" or "none".
struct FrontmostRequest {
    std::string op;
    std::optional<json::Value> app;
    std::optional<std::string> focus;
    std::optional<bool> ax_selection;
};

// Unknown keys such as "colour" make the whole request a bad request.
auto describe(json::tag<FrontmostRequest>) {
    using namespace json;
    return record<FrontmostRequest>("frontmost request", field("op", &FrontmostRequest::op),
                                    field("app", &FrontmostRequest::app), field("focus", &FrontmostRequest::focus),
                                    field("ax_selection", &FrontmostRequest::ax_selection))
        .refuse_unknown();
}

struct SelectionRequest {
    std::string op;
    std::string text;
};

// text is required, so {"op":"selection"} with no text is a bad request; an empty string is
// allowed and has its own meaning in selection().
auto describe(json::tag<SelectionRequest>) {
    using namespace json;
    return record<SelectionRequest>("selection request", field("op", &SelectionRequest::op),
                                    field("text", &SelectionRequest::text).required())
        .refuse_unknown();
}

// The object check comes first so a non-object gets a plain "expected an object" instead of a
// reader error; where prefixes every message, e.g. "frontmost_app.pid: must be above 0" for pid 0
// or below.
Result<AppSpec, std::string> read_app(const json::Value& value, std::string_view where) {
    if (!value.is_object()) return fail(std::string(where) + ": expected an object");
    auto app = json::read<AppRecord>(value);
    if (!app) return fail(std::string(where) + ": " + app.error().text);
    if (app->pid <= 0) return fail(std::string(where) + ".pid: must be above 0");
    return AppSpec{app->name, app->bundle_id, app->pid};
}

// No application becomes JSON null, and a missing name or bundle_id is written as null rather than
// left out.
json::Value app_json(const std::optional<AppSpec>& app) {
    if (!app) return nullptr;
    return json::Object{{"name", app->name}, {"bundle_id", app->bundle_id}, {"pid", app->pid}};
}

// The frontmost application and the value and selection of its focused control.
json::Object focused_state(const Desktop& desktop) {
    // Each step depends on the one before: no front app, no focused control for its pid, or a
    // control without text state all leave value and selection null.
    const auto front = desktop.frontmost();
    std::optional<TextControlState> text;
    if (front) {
        if (auto focus = desktop.focus(front->pid)) text = desktop.text(*focus);
    }
    json::Object state{{"app", app_json(front)}, {"value", nullptr}, {"selection", nullptr}};
    if (text) {
        // Location and length are counted in UTF-16 units of the stored value, so an emoji counts
        // as two.
        state.set("value", text::from_utf16_lossy(text->value));
        state.set("selection", json::Object{{"location", static_cast<std::uint64_t>(text->selection_location)},
                                            {"length", static_cast<std::uint64_t>(text->selection_length)}});
    }
    return state;
}

// Without app the op only reports focused_state; with app it checks the request fully before
// touching the desktop, so a refused request changes nothing.
OpResult frontmost(World& world, const json::Object& request) {
    auto r = json::read<FrontmostRequest>(json::Value(request));
    if (!r) return fail(bad_request(r.error().text));
    if (!r->app) {
        // focus and ax_selection only shape a newly opened editor, so they are refused rather than
        // ignored when no app is named.
        if (r->focus || r->ax_selection) return fail(bad_request("focus and ax_selection need app"));
        return focused_state(world.desktop());
    }
    auto spec = read_app(*r->app, "app");
    if (!spec) return fail(bad_request(spec.error()));
    // An absent focus means a text area; "none" clears the role, which leaves the new application
    // with no focused control.
    std::string role = "AXTextArea";
    if (r->focus) {
        if (*r->focus == "text_field") {
            role = "AXTextField";
        } else if (*r->focus == "none") {
            role.clear();
        } else if (*r->focus != "text_area") {
            return fail(bad_request("focus: expected \"text_area\", \"text_field\" or \"none\""));
        }
    }
    Desktop& desktop = world.desktop();
    // A running application of the same identity only comes to the front; a new
    // pid, or another application under a known pid, opens an editor.
    if (!r->focus && !r->ax_selection && desktop.app(spec->pid) == *spec) {
        desktop.set_frontmost(spec->pid);
    } else {
        // ax_selection defaults to true; false gives a control without the AXSelectedTextRange
        // attribute.
        desktop.open_editor(*spec, role, r->ax_selection.value_or(true));
    }
    return json::Object{};
}

OpResult selection(World& world, const json::Object& request) {
    auto r = json::read<SelectionRequest>(json::Value(request));
    if (!r) return fail(bad_request(r.error().text));
    Desktop& desktop = world.desktop();
    const auto front = desktop.frontmost();
    const auto focus = front ? desktop.focus(front->pid) : std::nullopt;
    auto state = focus ? desktop.text(*focus) : std::nullopt;
    // Unlike request errors this message has no "bad request" prefix; it is returned when there is
    // no front app, no focus, or no text state.
    if (!state) return fail(std::string("no focused text control"));
    // Empty text keeps the value and collapses the selection to its end; other text replaces the
    // value and selects all of it.
    if (r->text.empty()) {
        // An empty selection at the end of what is there.
        state->selection_location = state->value.size();
    } else {
        state->value = text::to_utf16(r->text);
        state->selection_location = 0;
    }
    // Length is taken after the value may have been replaced, so "a😀b" gives location 0 and length
    // 4 in UTF-16 units, and a following empty text gives location 4 and length 0.
    state->selection_length = r->text.empty() ? 0 : state->value.size();
    // The edits take effect only when written back here with set_text.
    desktop.set_text(*focus, std::move(*state));
    return json::Object{};
}

}  // namespace

// t_ms is whole milliseconds from started to key.at, so a key posted 1500 ms after started logs
// 1500 on every entry it produces.
void record_posted_key(WorldEvents& events, const PostedKey& key, time::Instant started) {
    const auto t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(key.at - started).count();
    // Every posted key logs key_posted first; typed and pasted entries for the same key follow it
    // in that order. to is "pid" when to_pid is set and "session" otherwise.
    events.append("key_posted", json::Object{{"keycode", key.key_code},
                                             {"flags", key.flags},
                                             {"shortcut", shortcut_name(key)},
                                             {"down", key.down},
                                             {"to", key.to_pid ? "pid" : "session"},
                                             {"app", app_json(key.app)},
                                             {"t_ms", t_ms}});
    // inserted is logged whether true or false, so text typed with nothing in front still appears,
    // with inserted false and app null.
    if (key.inserted) {
        events.append("typed", json::Object{{"text", text::from_utf16_lossy(key.text)},
                                            {"app", app_json(key.app)},
                                            {"inserted", *key.inserted},
                                            {"t_ms", t_ms}});
    }
    if (key.pasted) {
        events.append("pasted", json::Object{{"text", *key.pasted}, {"app", app_json(key.app)}, {"t_ms", t_ms}});
    }
}

void add_desktop_controls(ControlTable& table) {
    // The world-file key opens an editor with open_editor's defaults; its error has no "bad
    // request" prefix, since the world-file loader adds its own.
    table.add_world_key("frontmost_app", [](World& world, const json::Value& value) -> Result<void, std::string> {
        auto spec = read_app(value, "frontmost_app");
        if (!spec) return fail(spec.error());
        world.desktop().open_editor(*spec);
        return {};
    });
    table.add_op("frontmost", frontmost);
    table.add_op("selection", selection);
}

}  // namespace vk::platform::sim
