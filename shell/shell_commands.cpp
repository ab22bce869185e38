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
//   plugin:dialog|answer {id, paths: [path] | null} → null (however a request
//     is answered, its page gets "shell:dialog-closed" {id})
//   The main page's file dialog (main only; each runs off the main thread, a
//   few at once: one beyond is refused "busy: ..."):
//   plugin:dialog|list {path?: absolute, default the home folder} → {path,
//     parent: path | null, home, entries: [{name, folder, hidden, size?}],
//     total, truncated}: one folder, cut after sorting; total counts what it
//     would show
//   plugin:dialog|inspect {path: absolute} → {exists, kind: "file" | "folder" |
//     "fifo" | "socket" | "device" | "broken_link" | "other" | null, link}:
//     what a chosen path names (kind through a link; null when nothing);
//     refused "name too long: <path>"
//   plugin:dialog|create_folder {path: absolute folder, name: one name} → the
//     new folder's path; refused "already exists: <path>", "not allowed:
//     <path>", "name too long: <path>", "not a folder name: <name>"
//   plugin:event|emit_to {label, event, payload} → null: the main page's live
//     text, errors and edit mode to the overlay page ("overlay-live-text",
//     "overlay-error", "edit-mode-changed" from "main" to "waveform" only)
// A monitor is {name, scaleFactor, position {x, y}, size {width, height},
// workArea {position, size}}.
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "shell/app_impl.hpp"
#include "shell/envelope.hpp"
#include "shell/plugins_impl.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vk::shell {

namespace {

std::string dump(const json::Value& value) {
    json::Writer writer;
    writer.value(value);
    return writer.take();
}

json::Value text_json(std::string_view text) { return json::Value(envelope::valid_utf8(text)); }

json::Value rect_json(const PhysicalRect& r) {
    return json::Object{{"position", json::Object{{"x", r.position.x}, {"y", r.position.y}}},
                        {"size", json::Object{{"width", r.size.width}, {"height", r.size.height}}}};
}

json::Value monitor_json(const std::optional<Monitor>& m) {
    if (!m) return nullptr;
    json::Value out = rect_json(m->frame);
    json::Object& o = *out.if_object();
    o.set("name", m->name ? text_json(*m->name) : json::Value());
    o.set("scaleFactor", m->scale_factor);
    o.set("workArea", rect_json(m->work_area));
    return out;
}

// Reads the arguments; the first failure is answered with the shell's
// argument error and leaves the reader failed.
class Args {
public:
    Args(Invoke& invoke) : m_invoke(invoke) {
        if (auto parsed = json::parse(invoke.args); parsed && parsed->is_object()) m_json = std::move(*parsed->if_object());
    }

    [[nodiscard]] bool failed() const { return m_failed; }

    template <class T>
    std::optional<T> optional(std::string_view key) {
        if (m_failed) return std::nullopt;
        const json::Value* v = m_json.find(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        auto got = get<T>(*v);
        if (!got) refuse(key, "invalid type");
        return got;
    }

    template <class T>
    std::optional<T> required(std::string_view key) {
        if (m_failed) return std::nullopt;
        const json::Value* v = m_json.find(key);
        if (v == nullptr) {
            refuse(key, std::string("command ") + m_invoke.command + " missing required key " + std::string(key));
            return std::nullopt;
        }
        auto got = get<T>(*v);
        if (!got) refuse(key, "invalid type");
        return got;
    }

    const json::Value* raw(std::string_view key) const { return m_json.find(key); }

    void refuse(std::string_view key, std::string_view detail) {
        if (m_failed) return;
        m_failed = true;
        m_invoke.reply.err_text(invalid_args_message(m_invoke.command, key, detail));
    }

    // The value as a T when it has that type (an integer within T's range).
    template <class T>
    static std::optional<T> get(const json::Value& v) {
        if constexpr (std::is_same_v<T, bool>) {
            if (const bool* b = v.if_bool()) return *b;
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (const std::string* s = v.if_string()) return *s;
        } else if constexpr (std::is_unsigned_v<T>) {
            const json::Number* n = v.if_number();
            if (n != nullptr && n->kind() == json::Number::Kind::unsigned_integer) {
                if (auto u = n->as_u64(); u && *u <= std::numeric_limits<T>::max()) return static_cast<T>(*u);
            }
        } else if constexpr (std::is_integral_v<T>) {
            const json::Number* n = v.if_number();
            if (n != nullptr && n->is_integer()) {
                if (auto i = n->as_i64(); i && *i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max())
                    return static_cast<T>(*i);
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (const json::Number* n = v.if_number()) return static_cast<T>(n->as_f64());
        }
        return std::nullopt;
    }

private:
    Invoke& m_invoke;
    json::Object m_json;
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

std::optional<LogicalSize> read_size(Args& args, const json::Value* value, std::string_view key) {
    const json::Value* width = value == nullptr ? nullptr : value->find("width");
    const json::Value* height = value == nullptr ? nullptr : value->find("height");
    if (width == nullptr || height == nullptr || !width->is_number() || !height->is_number()) {
        args.refuse(key, "expected {width, height}");
        return std::nullopt;
    }
    return LogicalSize{width->if_number()->as_f64(), height->if_number()->as_f64()};
}

bool window_command(App& app, std::string_view op, Invoke& invoke) {
    Args args(invoke);
    const std::string label = args.optional<std::string>("label").value_or(invoke.window);
    if (args.failed()) return true;
    if (op == "label") {
        invoke.reply.ok(dump(text_json(invoke.window)));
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
            answer_value(invoke, (w.*fn)(), [](bool b) { return json::Value(b); });
            return true;
        }
    }
    if (op == "toggle_maximize") {
        auto maximized = w.is_maximized();
        if (!maximized) answer(invoke, fail(maximized.error()));
        else answer(invoke, *maximized ? w.unmaximize() : w.maximize());
    } else if (op == "outer_position") {
        answer_value(invoke, w.outer_position(), [](PhysicalPosition p) { return json::Value(json::Object{{"x", p.x}, {"y", p.y}}); });
    } else if (op == "inner_size") {
        answer_value(invoke, w.inner_size(),
                     [](PhysicalSize s) { return json::Value(json::Object{{"width", s.width}, {"height", s.height}}); });
    } else if (op == "scale_factor") {
        answer_value(invoke, w.scale_factor(), [](double s) { return json::Value(s); });
    } else if (op == "set_position") {
        auto x = args.required<std::int32_t>("x");
        auto y = args.required<std::int32_t>("y");
        if (!args.failed()) answer(invoke, w.set_position(PhysicalPosition{*x, *y}));
    } else if (op == "set_size") {
        auto width = args.required<double>("width");
        auto height = args.required<double>("height");
        if (!args.failed()) answer(invoke, w.set_size(LogicalSize{*width, *height}));
    } else if (op == "set_min_size") {
        const json::Value* size = args.raw("size");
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
            json::Array out;
            for (const auto& m : ms) out.push_back(monitor_json(m));
            return json::Value(std::move(out));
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
    const json::Value* payload = args.raw("payload");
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
    const json::Value* raw = args.raw("options");
    if (raw == nullptr || raw->is_null()) return options;
    if (!raw->is_object()) {
        args.refuse("options", "expected an object");
        return std::nullopt;
    }
    // A member that is absent or null keeps the default; one of another type
    // refuses the options.
    bool refused = false;
    const auto read_member = [&]<class T>(std::string_view key, std::optional<T>& into) {
        const json::Value* v = raw->find(key);
        if (refused || v == nullptr || v->is_null()) return;
        into = Args::get<T>(*v);
        if (!into) {
            refused = true;
            args.refuse("options", std::string(key) + ": invalid type");
        }
    };
    std::optional<bool> multiple;
    std::optional<bool> directory;
    read_member("title", options.title);
    read_member("defaultPath", options.default_path);
    read_member("multiple", multiple);
    read_member("directory", directory);
    if (refused) return std::nullopt;
    options.multiple = multiple.value_or(false);
    options.directory = directory.value_or(false);
    if (const json::Value* filters = raw->find("filters"); filters != nullptr && !filters->is_null()) {
        const json::Array* list = filters->if_array();
        if (list == nullptr) {
            args.refuse("options", "filters: expected a list of {name, extensions}");
            return std::nullopt;
        }
        for (const json::Value& f : *list) {
            const json::Value* name = f.find("name");
            const json::Value* extensions = f.find("extensions");
            const json::Array* extension_list = extensions == nullptr ? nullptr : extensions->if_array();
            DialogFilter filter;
            bool ok = name != nullptr && name->is_string() && extension_list != nullptr;
            if (ok) filter.name = *name->if_string();
            for (std::size_t i = 0; ok && i < extension_list->size(); ++i) {
                const std::string* e = (*extension_list)[i].if_string();
                ok = e != nullptr;
                if (ok) filter.extensions.push_back(*e);
            }
            if (!ok) {
                args.refuse("options", "filters: expected a list of {name, extensions}");
                return std::nullopt;
            }
            options.filters.push_back(std::move(filter));
        }
    }
    return options;
}

bool dialog_command(App& app, DialogImpl* dialog_impl, std::string_view op, Invoke& invoke) {
    Dialog* dialog = app.dialog();
    if (dialog == nullptr) return false;
    Args args(invoke);
    if (op == "answer") {
        auto id = args.required<std::uint64_t>("id");
        if (args.failed()) return true;
        DialogAnswer paths;
        const json::Value* raw = args.raw("paths");
        if (raw != nullptr && !raw->is_null()) {
            if (!raw->is_array()) {
                args.refuse("paths", "expected a list of paths or null");
                return true;
            }
            paths.emplace();
            for (const json::Value& p : *raw->if_array()) {
                if (!p.is_string()) {
                    args.refuse("paths", "expected a list of paths or null");
                    return true;
                }
                paths->push_back(*p.if_string());
            }
        }
        answer(invoke, dialog->answer(*id, std::move(paths)));
        return true;
    }
    if ((op == "list" || op == "inspect" || op == "create_folder") && dialog_impl != nullptr) {
        // The file dialog's stand-in reads what the user can read, and makes
        // the folder asked for; only the main page shows dialogs.
        if (invoke.window != MAIN_WINDOW_LABEL) {
            invoke.reply.err_text("command `" + invoke.command + "` is not allowed from window `" + invoke.window + "`");
            return true;
        }
        if (op == "list") {
            auto path = args.optional<std::string>("path");
            if (!args.failed()) dialog_impl->list_folder(std::move(path), invoke.reply);
        } else if (op == "inspect") {
            auto path = args.required<std::string>("path");
            if (!args.failed()) dialog_impl->inspect(std::move(*path), invoke.reply);
        } else {
            auto path = args.required<std::string>("path");
            auto name = args.required<std::string>("name");
            if (!args.failed()) dialog_impl->create_folder(std::move(*path), std::move(*name), invoke.reply);
        }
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
            json::Array paths;
            for (const std::string& p : **result) paths.push_back(text_json(p));
            reply.ok(dump(json::Value(std::move(paths))));
        } else {
            reply.ok(dump(text_json((**result).front())));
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
    if (plugin == "dialog") return dialog_command(*self, dialog.get(), op, invoke);
    return false;
}

}  // namespace vk::shell
