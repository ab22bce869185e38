// The shell's own IPC commands, called by the pages directly:
//   plugin:window|<op>   args {"label"?: target window, default the caller}
//     show hide minimize unminimize maximize unmaximize toggle_maximize set_focus
//     close destroy → null
//     is_visible is_minimized is_maximized is_fullscreen is_focused → bool
//     outer_position → {x, y}; inner_size → {width, height}; scale_factor → number
//     set_position {x, y}; set_size {width, height} (logical);
//     set_min_size {size: {width, height} | null}; set_fullscreen {fullscreen};
//     set_ignore_cursor_events {ignore}
//     current_monitor primary_monitor → monitor | null; available_monitors → [monitor]
//     label → the caller's window label
//   plugin:opener|open_url {url, with?}; plugin:opener|open_path {path, with?} → null
//   plugin:dialog|open {options?} → path | [path] (multiple) | null
//   plugin:dialog|save {options?} → path | null
//   plugin:dialog|answer {id, paths: [path] | null} → null
//   plugin:event|emit_to {label, event, payload} → null: the main page's live
//     text, errors and edit mode to the overlay page ("overlay-live-text",
//     "overlay-error", "edit-mode-changed" from "main" to "waveform" only)
// A monitor is {name, scaleFactor, position {x, y}, size {width, height},
// workArea {position, size}}.
#include "base/log/log.hpp"
#include "shell/app_impl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace vk::shell {

namespace {

using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json rect_json(const PhysicalRect& r) {
    return {{"position", {{"x", r.position.x}, {"y", r.position.y}}},
            {"size", {{"width", r.size.width}, {"height", r.size.height}}}};
}

json monitor_json(const std::optional<Monitor>& m) {
    if (!m) return nullptr;
    json out = rect_json(m->frame);
    out["name"] = m->name ? json(*m->name) : json();
    out["scaleFactor"] = m->scale_factor;
    out["workArea"] = rect_json(m->work_area);
    return out;
}

// Reads the arguments; the first failure is answered with the shell's
// argument error and leaves the reader failed.
class Args {
public:
    Args(Invoke& invoke) : m_invoke(invoke), m_json(json::parse(invoke.args, nullptr, false)) {
        if (!m_json.is_object()) m_json = json::object();
    }

    [[nodiscard]] bool failed() const { return m_failed; }

    template <class T>
    std::optional<T> optional(std::string_view key) {
        if (m_failed) return std::nullopt;
        auto it = m_json.find(key);
        if (it == m_json.end() || it->is_null()) return std::nullopt;
        if (!matches<T>(*it)) {
            refuse(key, "invalid type");
            return std::nullopt;
        }
        return it->get<T>();
    }

    template <class T>
    std::optional<T> required(std::string_view key) {
        if (m_failed) return std::nullopt;
        auto it = m_json.find(key);
        if (it == m_json.end()) {
            refuse(key, std::string("command ") + m_invoke.command + " missing required key " + std::string(key));
            return std::nullopt;
        }
        if (!matches<T>(*it)) {
            refuse(key, "invalid type");
            return std::nullopt;
        }
        return it->get<T>();
    }

    const json* raw(std::string_view key) const {
        auto it = m_json.find(key);
        return it == m_json.end() ? nullptr : &*it;
    }

    void refuse(std::string_view key, std::string_view detail) {
        if (m_failed) return;
        m_failed = true;
        m_invoke.reply.err_text(invalid_args_message(m_invoke.command, key, detail));
    }

private:
    template <class T>
    static bool matches(const json& v) {
        if constexpr (std::is_same_v<T, bool>) return v.is_boolean();
        else if constexpr (std::is_same_v<T, std::string>) return v.is_string();
        else if constexpr (std::is_unsigned_v<T>)
            return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<T>::max();
        else if constexpr (std::is_integral_v<T>)
            return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<T>::min() &&
                   v.get<std::int64_t>() <= std::numeric_limits<T>::max();
        else if constexpr (std::is_floating_point_v<T>) return v.is_number();
        else if constexpr (std::is_same_v<T, json>) return true;
        else return false;
    }

    Invoke& m_invoke;
    json m_json;
    bool m_failed = false;
};

void answer(Invoke& invoke, const Result<void>& r) {
    if (r) invoke.reply.ok_null();
    else invoke.reply.err_text(r.error().text);
}

template <class T, class F>
void answer_value(Invoke& invoke, const Result<T>& r, F&& to_json) {
    if (r) invoke.reply.ok(dump(to_json(*r)));
    else invoke.reply.err_text(r.error().text);
}

std::optional<LogicalSize> read_size(Args& args, const json* value, std::string_view key) {
    if (value == nullptr || !value->is_object() || !value->contains("width") || !value->contains("height") ||
        !(*value)["width"].is_number() || !(*value)["height"].is_number()) {
        args.refuse(key, "expected {width, height}");
        return std::nullopt;
    }
    return LogicalSize{(*value)["width"].get<double>(), (*value)["height"].get<double>()};
}

bool window_command(App& app, std::string_view op, Invoke& invoke) {
    Args args(invoke);
    const std::string label = args.optional<std::string>("label").value_or(invoke.window);
    if (args.failed()) return true;
    if (op == "label") {
        invoke.reply.ok(dump(json(invoke.window)));
        return true;
    }
    Window w(app, label);
    using VoidOp = Result<void> (Window::*)();
    static const std::pair<std::string_view, VoidOp> VOID_OPS[] = {
        {"show", &Window::show},           {"hide", &Window::hide},         {"minimize", &Window::minimize},
        {"unminimize", &Window::unminimize}, {"maximize", &Window::maximize}, {"unmaximize", &Window::unmaximize},
        {"set_focus", &Window::set_focus}, {"close", &Window::close},       {"destroy", &Window::destroy}};
    for (const auto& [name, fn] : VOID_OPS) {
        if (op == name) {
            answer(invoke, (w.*fn)());
            return true;
        }
    }
    using BoolOp = Result<bool> (Window::*)() const;
    static const std::pair<std::string_view, BoolOp> BOOL_OPS[] = {{"is_visible", &Window::is_visible},
                                                                   {"is_minimized", &Window::is_minimized},
                                                                   {"is_maximized", &Window::is_maximized},
                                                                   {"is_fullscreen", &Window::is_fullscreen},
                                                                   {"is_focused", &Window::is_focused}};
    for (const auto& [name, fn] : BOOL_OPS) {
        if (op == name) {
            answer_value(invoke, (w.*fn)(), [](bool b) { return json(b); });
            return true;
        }
    }
    if (op == "toggle_maximize") {
        auto maximized = w.is_maximized();
        if (!maximized) answer(invoke, fail(maximized.error()));
        else answer(invoke, *maximized ? w.unmaximize() : w.maximize());
    } else if (op == "outer_position") {
        answer_value(invoke, w.outer_position(), [](PhysicalPosition p) { return json{{"x", p.x}, {"y", p.y}}; });
    } else if (op == "inner_size") {
        answer_value(invoke, w.inner_size(), [](PhysicalSize s) { return json{{"width", s.width}, {"height", s.height}}; });
    } else if (op == "scale_factor") {
        answer_value(invoke, w.scale_factor(), [](double s) { return json(s); });
    } else if (op == "set_position") {
        auto x = args.required<std::int32_t>("x");
        auto y = args.required<std::int32_t>("y");
        if (!args.failed()) answer(invoke, w.set_position(PhysicalPosition{*x, *y}));
    } else if (op == "set_size") {
        auto width = args.required<double>("width");
        auto height = args.required<double>("height");
        if (!args.failed()) answer(invoke, w.set_size(LogicalSize{*width, *height}));
    } else if (op == "set_min_size") {
        const json* size = args.raw("size");
        std::optional<LogicalSize> min;
        if (size != nullptr && !size->is_null()) min = read_size(args, size, "size");
        if (!args.failed()) answer(invoke, w.set_min_size(min));
    } else if (op == "set_fullscreen") {
        auto on = args.required<bool>("fullscreen");
        if (!args.failed()) answer(invoke, w.set_fullscreen(*on));
    } else if (op == "set_ignore_cursor_events") {
        auto ignore = args.required<bool>("ignore");
        if (!args.failed()) answer(invoke, w.set_ignore_cursor_events(*ignore));
    } else if (op == "current_monitor") {
        answer_value(invoke, w.current_monitor(), monitor_json);
    } else if (op == "primary_monitor") {
        answer_value(invoke, app.primary_monitor(), monitor_json);
    } else if (op == "available_monitors") {
        answer_value(invoke, app.available_monitors(), [](const std::vector<Monitor>& ms) {
            json out = json::array();
            for (const auto& m : ms) out.push_back(monitor_json(m));
            return out;
        });
    } else {
        return false;
    }
    return true;
}

// The events one page may send to another: (from, to, event).
constexpr std::array<std::array<std::string_view, 3>, 3> PAGE_EVENTS{{
    {MAIN_WINDOW_LABEL, OVERLAY_WINDOW_LABEL, "overlay-live-text"},
    {MAIN_WINDOW_LABEL, OVERLAY_WINDOW_LABEL, "overlay-error"},
    {MAIN_WINDOW_LABEL, OVERLAY_WINDOW_LABEL, "edit-mode-changed"},
}};

bool event_command(App& app, std::string_view op, Invoke& invoke) {
    if (op != "emit_to") return false;
    Args args(invoke);
    auto label = args.required<std::string>("label");
    auto event = args.required<std::string>("event");
    const json* payload = args.raw("payload");
    if (args.failed()) return true;
    const bool allowed = std::any_of(PAGE_EVENTS.begin(), PAGE_EVENTS.end(), [&](const auto& row) {
        return row[0] == invoke.window && row[1] == *label && row[2] == *event;
    });
    if (!allowed) {
        invoke.reply.err_text("event " + *event + " may not be sent from window " + invoke.window + " to window " + *label);
        return true;
    }
    answer(invoke, app.emit_to(*label, *event, payload == nullptr ? std::string("null") : dump(*payload)));
    return true;
}

bool opener_command(App& app, std::string_view op, Invoke& invoke) {
    Opener* opener = app.opener();
    if (opener == nullptr || (op != "open_url" && op != "open_path")) return false;
    Args args(invoke);
    auto target = args.required<std::string>(op == "open_url" ? "url" : "path");
    auto with = args.optional<std::string>("with");
    if (args.failed()) return true;
    answer(invoke, op == "open_url" ? opener->open_url(*target, with) : opener->open_path(*target, with));
    return true;
}

std::optional<FileDialogOptions> read_dialog_options(Args& args) {
    FileDialogOptions options;
    const json* raw = args.raw("options");
    if (raw == nullptr || raw->is_null()) return options;
    try {
        if (!raw->is_object()) throw std::invalid_argument("not an object");
        if (auto it = raw->find("title"); it != raw->end() && !it->is_null()) options.title = it->get<std::string>();
        if (auto it = raw->find("defaultPath"); it != raw->end() && !it->is_null())
            options.default_path = it->get<std::string>();
        if (auto it = raw->find("multiple"); it != raw->end() && !it->is_null()) options.multiple = it->get<bool>();
        if (auto it = raw->find("directory"); it != raw->end() && !it->is_null()) options.directory = it->get<bool>();
        if (auto it = raw->find("filters"); it != raw->end() && !it->is_null()) {
            for (const auto& f : *it)
                options.filters.push_back(
                    DialogFilter{f.at("name").get<std::string>(), f.at("extensions").get<std::vector<std::string>>()});
        }
    } catch (const std::exception& e) {
        args.refuse("options", e.what());
        return std::nullopt;
    }
    return options;
}

bool dialog_command(App& app, std::string_view op, Invoke& invoke) {
    Dialog* dialog = app.dialog();
    if (dialog == nullptr) return false;
    Args args(invoke);
    if (op == "answer") {
        auto id = args.required<std::uint64_t>("id");
        if (args.failed()) return true;
        DialogAnswer paths;
        const json* raw = args.raw("paths");
        if (raw != nullptr && !raw->is_null()) {
            if (!raw->is_array()) {
                args.refuse("paths", "expected a list of paths or null");
                return true;
            }
            paths.emplace();
            for (const auto& p : *raw) {
                if (!p.is_string()) {
                    args.refuse("paths", "expected a list of paths or null");
                    return true;
                }
                paths->push_back(p.get<std::string>());
            }
        }
        answer(invoke, dialog->answer(*id, std::move(paths)));
        return true;
    }
    if (op != "open" && op != "save") return false;
    auto options = read_dialog_options(args);
    if (!options) return true;
    const bool multiple = options->multiple && op == "open";
    auto done = [reply = invoke.reply, multiple](Result<DialogAnswer> result) mutable {
        if (!result) {
            reply.err_text(result.error().text);
        } else if (!*result || (*result)->empty()) {
            reply.ok_null();
        } else if (multiple) {
            reply.ok(dump(json(**result)));
        } else {
            reply.ok(dump(json((**result).front())));
        }
    };
    if (op == "open") dialog->open_file(invoke.window, std::move(*options), std::move(done));
    else dialog->save_file(invoke.window, std::move(*options), std::move(done));
    return true;
}

}  // namespace

bool App::Impl::dispatch_shell_command(Invoke& invoke) {
    std::string_view name = invoke.command;
    name.remove_prefix(std::string_view("plugin:").size());
    const std::size_t bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view plugin = name.substr(0, bar);
    const std::string_view op = name.substr(bar + 1);
    if (plugin == "window") return window_command(*self, op, invoke);
    if (plugin == "opener") return opener_command(*self, op, invoke);
    if (plugin == "event") return event_command(*self, op, invoke);
    if (plugin == "dialog") return dialog_command(*self, op, invoke);
    return false;
}

}  // namespace vk::shell
