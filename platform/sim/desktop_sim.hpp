#pragma once
// The simulated desktop: running applications (instances with pids, one of
// them frontmost), their accessibility trees, and the keyboard events the
// program posts into them. A Unicode key-down inserts its text at the
// selection of the receiving application's focused text control, Cmd+V and
// Cmd+C reach the pasteboard; every post is logged and handed to the post
// observers.
//
// Operation names in the call log and for fault rules (subject in brackets):
//   workspace.frontmost, workspace.app_by_pid [pid]      a failure answers none
//   ax.system_wide, ax.application [pid]                 a failure answers an empty handle
//   ax.set_timeout, ax.copy [attribute], ax.settable [attribute], ax.pid
//                                                        a failure answers the rule's text as
//                                                        the AX error code (AX_ERROR_FAILURE
//                                                        when it is not a number)
//   keys.source, keys.event [key code]                   a failure answers null
//   keys.post [session | pid]                            recorded (and hooked) only
// Per-element read errors, foreign pids and values of the wrong type are set on
// the elements themselves (set_read_error, set_node_pid, set_attribute).

#include "base/time/clock.hpp"
#include "platform/accessibility.hpp"
#include "platform/app.hpp"
#include "platform/key_events.hpp"
#include "platform/sim/event_taps_sim.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/launch_services_sim.hpp"
#include "platform/sim/newest.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vk::platform::sim {

using AxNodeId = std::uint64_t;

struct AppSpec {
    std::optional<std::string> name;
    std::optional<std::string> bundle_id;
    std::int32_t pid = 0;
    [[nodiscard]] bool operator==(const AppSpec&) const = default;
};

// The text of an editable control, in UTF-16 code units as the platform counts.
struct TextControlState {
    std::u16string value;
    std::size_t selection_location = 0;
    std::size_t selection_length = 0;
    // False for a control that reports no selection attributes at all.
    bool selection_attributes = true;
    [[nodiscard]] bool operator==(const TextControlState&) const = default;
};

// One posted keyboard event as the desktop saw it.
struct PostedKey {
    std::uint16_t key_code = 0;
    std::uint64_t flags = 0;
    std::u16string text;
    bool down = false;
    std::optional<std::int32_t> to_pid;  // none: posted at the session tap
    std::optional<AppSpec> app;          // the application that received it
    std::optional<bool> inserted;        // for a key-down carrying text
    std::optional<std::string> pasted;   // what a Cmd+V key-down inserted
    time::Instant at{};
};

// How an application answers Cmd+C.
struct CopyBehaviour {
    bool ignore = false;
    // An empty selection copies the line holding the insertion point (with its
    // line break), as code editors do.
    bool whole_line_on_empty = false;
    // Above zero: the copied text reaches the pasteboard this long after the
    // key-down (what the selection held at the key-down); it lands at the
    // first pasteboard access once the time has come.
    time::Duration delay{0};
    [[nodiscard]] bool operator==(const CopyBehaviour&) const = default;
};

// The desktop's way to the pasteboard: what a paste inserts (the first item's
// plain text) and a copy by an application (its name).
struct ClipboardAccess {
    std::function<std::optional<std::string>()> paste_text;
    std::function<void(std::string text, std::string app)> copy_text;
};

class Desktop {
public:
    Desktop(Faults& faults, time::Clock& clock);
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // ---- applications
    // What becomes of an instance still running under a launched pid.
    enum class Previous : std::uint8_t {
        terminated,  // it quit and the pid was reused
        // its handles still report it running under that pid, while the pid
        // now maps to the new instance
        still_reporting,
    };
    // Starts an instance under spec.pid; not frontmost.
    void launch(AppSpec spec, Previous previous = Previous::terminated);
    // Terminates the instance; it leaves the front.
    void quit(std::int32_t pid);
    // Brings the running instance of `pid` to the front (none: nothing in front).
    void set_frontmost(std::optional<std::int32_t> pid);
    [[nodiscard]] std::optional<AppSpec> frontmost() const;
    [[nodiscard]] std::optional<AppSpec> app(std::int32_t pid) const;
    // This program's pid (getpid() at first); an application with it is this
    // program's own window.
    [[nodiscard]] std::int32_t own_pid() const;
    void set_own_pid(std::int32_t pid);
    // A one-window editor for a new or running pid, brought to the front: an
    // AXWindow holding one control ("AXTextArea", "AXTextField", or none),
    // focused. Answers the control (or the window when there is none).
    AxNodeId open_editor(AppSpec spec, std::string control_role = "AXTextArea", bool selection_attributes = true);

    // ---- accessibility trees
    // The application's own element (made by launch).
    [[nodiscard]] AxNodeId app_node(std::int32_t pid) const;
    [[nodiscard]] AxNodeId system_wide_node() const { return SYSTEM_WIDE; }
    AxNodeId add_node(std::int32_t pid, std::string role);
    // Overrides what the attribute reads (computed attributes included).
    void set_attribute(AxNodeId node, std::string name, AxValue value);
    void remove_attribute(AxNodeId node, const std::string& name);
    void set_settable(AxNodeId node, std::string name, bool settable);
    void set_read_error(AxNodeId node, std::string name, AxErrorCode code);
    void clear_read_error(AxNodeId node, const std::string& name);
    // The pid the element reports (a node of another process inside a tree).
    void set_node_pid(AxNodeId node, std::int32_t pid);
    void set_pid_error(AxNodeId node, std::optional<AxErrorCode> code);
    // "AXChildren" of `parent` and "AXParent" of each child.
    void set_children(AxNodeId parent, const std::vector<AxNodeId>& children);
    // The application's keyboard focus: what its "AXFocusedUIElement" reads,
    // where its key events go, and the one node of the pid whose "AXFocused"
    // is true. None clears it.
    void set_focus(std::int32_t pid, std::optional<AxNodeId> node);
    [[nodiscard]] std::optional<AxNodeId> focus(std::int32_t pid) const;
    // Makes the node a text control: "AXValue", "AXSelectedText",
    // "AXSelectedTextRange", "AXSelectedTextRanges" read from the state, and
    // "AXValue", "AXSelectedText", "AXSelectedTextRange" are settable.
    void make_text_control(AxNodeId node, TextControlState state);
    void set_text(AxNodeId node, TextControlState state);
    [[nodiscard]] std::optional<TextControlState> text(AxNodeId node) const;
    [[nodiscard]] AxElement element(AxNodeId node) const;
    // The node behind a handle this desktop made.
    [[nodiscard]] std::optional<AxNodeId> node_of(const AxElement& element) const;
    [[nodiscard]] std::optional<double> messaging_timeout() const;

    // ---- clipboard shortcuts
    // A Cmd+V key-down inserts the pasteboard's text at the selection of the
    // receiving application's focused text control; a Cmd+C key-down copies
    // its non-empty selection as one plain-text item.
    void set_clipboard_access(ClipboardAccess access);
    void set_copy_behaviour(std::int32_t pid, CopyBehaviour behaviour);
    // Writes the delayed copies whose time has come (the pasteboard calls it
    // before each operation).
    void run_due_copies();

    // ---- posted events
    [[nodiscard]] std::vector<PostedKey> posted() const;
    using PostObserver = std::function<void(const PostedKey&)>;
    // Called after every post, on the posting thread, outside the desktop's lock.
    void add_post_observer(PostObserver observer);
    [[nodiscard]] time::Instant started_at() const { return m_started; }
    [[nodiscard]] time::Clock& clock() const { return m_clock; }

    // ---- the platform's side (called by the capability objects)
    RunningApplicationHandle frontmost_handle();
    RunningApplicationHandle handle_for_pid(std::int32_t pid);
    AxElement system_wide_element();
    AxElement application_element(std::int32_t pid);
    Result<void, AxErrorCode> set_messaging_timeout(const AxElement& element, double seconds);
    Result<AxValue, AxErrorCode> copy_attribute_value(const AxElement& element, std::string_view attribute);
    Result<bool, AxErrorCode> is_attribute_settable(const AxElement& element, std::string_view attribute);
    Result<std::int32_t, AxErrorCode> element_pid(const AxElement& element);
    void post(const KeyboardEvent& event, std::optional<std::int32_t> to_pid);

private:
    static constexpr AxNodeId SYSTEM_WIDE = 1;
    struct Instance;
    struct Node {
        std::int32_t pid = 0;
        std::map<std::string, AxValue, std::less<>> attributes;
        std::map<std::string, bool, std::less<>> settable;
        std::map<std::string, AxErrorCode, std::less<>> read_errors;
        std::optional<AxErrorCode> pid_error;
        std::optional<TextControlState> text;
    };
    Node& node_locked(AxNodeId id);
    const Node* find_node_locked(AxNodeId id) const;
    std::shared_ptr<Instance> running_locked(std::int32_t pid) const;
    std::optional<AxValue> computed_locked(AxNodeId id, const Node& node, std::string_view attribute) const;
    RunningApplicationHandle handle_locked(const std::shared_ptr<Instance>& instance) const;
    AxElement element_locked(AxNodeId node) const;
    void launch_locked(AppSpec spec, Previous previous);

    Faults& m_faults;
    time::Clock& m_clock;
    time::Instant m_started;
    const std::uint64_t m_desktop_id;
    mutable std::mutex m_mutex;
    std::int32_t m_own_pid;
    std::uint64_t m_next_instance = 1;
    AxNodeId m_next_node = SYSTEM_WIDE + 1;
    std::map<std::int32_t, std::shared_ptr<Instance>> m_running;
    std::optional<std::int32_t> m_frontmost;
    std::map<AxNodeId, Node> m_nodes;
    std::optional<double> m_timeout;
    Newest<PostedKey> m_posted{std::size_t{1} << 16};
    std::vector<PostObserver> m_observers;
    ClipboardAccess m_clipboard;
    std::map<std::int32_t, CopyBehaviour> m_copy_behaviour;
    struct DelayedCopy {
        time::Instant due;
        std::string text;
        std::string app;
    };
    std::vector<DelayedCopy> m_delayed_copies;
};

class WorkspaceSim final : public Workspace {
public:
    WorkspaceSim(Desktop& desktop, LaunchServicesSim& launch_services)
        : m_desktop(desktop), m_launch_services(launch_services) {}
    RunningApplicationHandle frontmost_application() override { return m_desktop.frontmost_handle(); }
    RunningApplicationHandle running_application_with_pid(std::int32_t pid) override {
        return m_desktop.handle_for_pid(pid);
    }
    std::int32_t own_pid() override { return m_desktop.own_pid(); }
    std::optional<std::filesystem::path> url_for_application(std::string_view bundle_identifier) override {
        return m_launch_services.url_for_application(bundle_identifier);
    }
    void open_application(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                          OpenApplicationCompletion completion) override {
        m_launch_services.open_application(bundle, configuration, std::move(completion));
    }
    std::optional<std::filesystem::path> system_folder(std::string_view absolute_path) override {
        return m_launch_services.system_folder(absolute_path);
    }

private:
    Desktop& m_desktop;
    LaunchServicesSim& m_launch_services;
};

class KeyEventsSim final : public KeyEvents {
public:
    // A key posted at the session passes the event taps first (as this
    // process's own event); one a tap swallows reaches no application.
    KeyEventsSim(Faults& faults, Desktop& desktop, EventTapsSim& taps)
        : m_faults(faults), m_desktop(desktop), m_taps(taps) {}
    std::unique_ptr<EventSource> create_source(EventSourceState state) override;
    std::unique_ptr<KeyboardEvent> create_keyboard_event(EventSource* source, std::uint16_t key_code,
                                                         bool key_down) override;
    void post_to_session(const KeyboardEvent& event) override;
    void post_to_pid(std::int32_t pid, const KeyboardEvent& event) override;

private:
    Faults& m_faults;
    Desktop& m_desktop;
    EventTapsSim& m_taps;
};

class WorldEvents;
// Appends the post to the world's event log: "key_posted" {keycode, flags,
// shortcut, down, to, app, t_ms}, for a key-down carrying text also "typed"
// {text, app, inserted, t_ms}, and for a paste an application took "pasted"
// {text, app, t_ms}; t_ms counts from `started`.
void record_posted_key(WorldEvents& events, const PostedKey& key, time::Instant started);

// "Unicode" for an event carrying text, "Cmd+V", "Cmd+C", "Return", else "key <code>".
[[nodiscard]] std::string shortcut_name(const PostedKey& key);

}  // namespace vk::platform::sim
