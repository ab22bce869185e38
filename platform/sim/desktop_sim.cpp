/*
 * Simulates a desktop of running applications, their accessibility trees and the keyboard events
 * posted into them, all kept in one Desktop behind a single non-recursive mutex. Each public
 * method takes the lock itself, and the *_locked helpers expect the caller to hold it.
 * Applications live as shared Instance records keyed by pid, and nodes live in a map keyed by a
 * growing id. Reads through the platform-side methods check fault rules first, then resolve the
 * element back to a node, then answer from stored attributes or from values computed out of focus
 * and text state. Posted keys edit the focused text control, reach the pasteboard through
 * ClipboardAccess callbacks that run outside the lock, and are logged and passed to the observers.
 */
#include "platform/sim/desktop_sim.hpp"

#include "base/text/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>

namespace vk::platform::sim {

namespace {

// Process-wide counter that gives each Desktop a distinct id, so node_of rejects elements that a
// different Desktop made even when their node numbers match.
std::atomic<std::uint64_t> g_next_desktop{1};

// Parses a fault rule's text as a whole decimal AxErrorCode. Text with trailing characters such as
// "12x", text that does not parse, or a parse that yields AX_SUCCESS all answer AX_ERROR_FAILURE,
// so a fault never reads as success.
AxErrorCode code_of(const std::string& text) {
    AxErrorCode code = AX_ERROR_FAILURE;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (ec != std::errc{} || end != text.data() + text.size() || code == AX_SUCCESS) return AX_ERROR_FAILURE;
    return code;
}

// An element's identity is the pair (desktop id, node id). element_locked makes a fresh object on
// every call, so handles compare through equals and not by pointer.
class SimElement final : public AxElement::Object {
public:
    SimElement(std::uint64_t desktop, AxNodeId node) : desktop(desktop), node(node) {}
    bool equals(const Object& other) const override {
        const auto* o = dynamic_cast<const SimElement*>(&other);
        return o != nullptr && o->desktop == desktop && o->node == node;
    }
    const std::uint64_t desktop;
    const AxNodeId node;
};

// Only keeps the state; create_keyboard_event never reads the source.
class SimEventSource final : public EventSource {
public:
    explicit SimEventSource(EventSourceState state) : state(state) {}
    const EventSourceState state;
};

// post and post_to_session downcast to this type, so any event posted to the simulation must come
// from KeyEventsSim::create_keyboard_event.
class SimKeyEvent final : public KeyboardEvent {
public:
    SimKeyEvent(std::uint16_t key_code, bool down) : key_code(key_code), down(down) {}
    void set_flags(std::uint64_t f) override { flags = f; }
    void set_unicode_string(std::u16string_view t) override { text.assign(t); }
    std::uint16_t key_code;
    bool down;
    std::uint64_t flags = 0;
    std::u16string text;
};

// Casts the unsigned UTF-16 offsets to the signed 64-bit fields of AxRange.
AxValue range_value(std::size_t location, std::size_t length) {
    return AxBoxedValue{AX_VALUE_TYPE_CF_RANGE,
                        AxRange{static_cast<std::int64_t>(location), static_cast<std::int64_t>(length)}};
}

std::string utf8_of(std::u16string_view units) { return text::from_utf16_lossy(units); }

}  // namespace

// One record per launch of a pid, shared with the handles it gives out. The atomic flag lets
// handles read termination without the desktop's lock.
struct Desktop::Instance {
    AppSpec spec;
    std::uint64_t id = 0;
    AxNodeId app_node = 0;
    std::optional<AxNodeId> focus;
    std::atomic<bool> terminated{false};
};

namespace {
// Holds the Instance alive through a type-erased shared_ptr, so m_terminated stays valid after the
// instance leaves m_running. The spec is copied when the handle is made.
class SimRunningApplication final : public RunningApplication {
public:
    explicit SimRunningApplication(std::shared_ptr<const void> keep, const AppSpec& spec, std::uint64_t id,
                                   const std::atomic<bool>* terminated)
        : m_keep(std::move(keep)), m_spec(spec), m_id(id), m_terminated(terminated) {}
    std::int32_t pid() const override { return m_spec.pid; }
    bool is_terminated() const override { return m_terminated->load(); }
    std::optional<std::string> localized_name() const override { return m_spec.name; }
    std::optional<std::string> bundle_identifier() const override { return m_spec.bundle_id; }
    // Compares instance ids, not pids, so handles from before and after a relaunch of the same pid
    // are different instances.
    bool is_same_instance(const RunningApplication& other) const override {
        const auto* o = dynamic_cast<const SimRunningApplication*>(&other);
        return o != nullptr && o->m_id == m_id;
    }

private:
    std::shared_ptr<const void> m_keep;  // the instance record outlives every handle
    AppSpec m_spec;
    std::uint64_t m_id;
    const std::atomic<bool>* m_terminated;
};

// Typed or pasted text replaces the selection; the insertion point follows it.
void insert_at_selection(TextControlState& t, const std::u16string& text) {
    // Requires selection_location no greater than the text's size, or std::u16string::replace
    // throws. For value "abcd" with location 1 and length 2, typing "X" gives "aXd" with location
    // 2 and length 0.
    t.value.replace(t.selection_location, t.selection_length, text);
    t.selection_location += text.size();
    t.selection_length = 0;
}

// The line around the insertion point, its line break included.
std::u16string line_at(const TextControlState& t) {
    // Clamps the insertion point so that a location past the end behaves as the end.
    const std::size_t at = std::min(t.selection_location, t.value.size());
    // Searches backward from the unit before the insertion point, so a break just before it still
    // ends the previous line. When at is 0, this search result is ignored by the next line.
    const std::size_t before = t.value.rfind(u'\n', at == 0 ? std::u16string::npos : at - 1);
    const std::size_t start = (at == 0 || before == std::u16string::npos) ? 0 : before + 1;
    const std::size_t after = t.value.find(u'\n', at);
    // Trace for "ab\ncd": at 3 finds no later break and gives "cd"; at 2 gives start 0, end 3,
    // "ab\n".
    const std::size_t end = after == std::u16string::npos ? t.value.size() : after + 1;
    return t.value.substr(start, end - start);
}
}  // namespace

// The start instant feeds started_at(), and the own pid starts as the real process id until
// set_own_pid replaces it.
Desktop::Desktop(Faults& faults, time::Clock& clock)
    : m_faults(faults),
      m_clock(clock),
      m_started(clock.now()),
      m_desktop_id(g_next_desktop.fetch_add(1)),
      m_own_pid(static_cast<std::int32_t>(::getpid())) {
    // Node 1 is the system-wide element; m_next_node starts after it, so no application node takes
    // that id.
    m_nodes[SYSTEM_WIDE].attributes.emplace("AXRole", AxValue("AXSystemWide"));
}

// ---------------------------------------------------------------- applications

void Desktop::launch(AppSpec spec, Previous previous) {
    std::lock_guard lock(m_mutex);
    launch_locked(std::move(spec), previous);
}

// Caller must hold m_mutex. m_frontmost is left alone, so a pid that was in front now resolves to
// the new instance.
void Desktop::launch_locked(AppSpec spec, Previous previous) {
    if (auto old = m_running.find(spec.pid); old != m_running.end()) {
        // With Previous::still_reporting, the old instance's flag stays false, so its handles keep
        // reporting it running.
        if (previous == Previous::terminated) old->second->terminated = true;
        m_running.erase(old);
    }
    auto instance = std::make_shared<Instance>();
    instance->spec = spec;
    instance->id = m_next_instance++;
    // Every launch gets a new application node. The nodes of an earlier instance stay in m_nodes
    // under the same pid.
    instance->app_node = m_next_node++;
    Node& app = m_nodes[instance->app_node];
    app.pid = spec.pid;
    app.attributes.emplace("AXRole", AxValue("AXApplication"));
    // AXTitle exists only when the spec has a name; otherwise reading it falls through to the
    // computed path and fails.
    if (spec.name) app.attributes.emplace("AXTitle", AxValue(*spec.name));
    m_running[spec.pid] = std::move(instance);
}

// An unknown pid is ignored. The quitting instance's nodes remain, but reads of them fail with
// AX_ERROR_INVALID_UI_ELEMENT because their pid no longer runs.
void Desktop::quit(std::int32_t pid) {
    std::lock_guard lock(m_mutex);
    auto it = m_running.find(pid);
    if (it == m_running.end()) return;
    it->second->terminated = true;
    m_running.erase(it);
    if (m_frontmost == pid) m_frontmost.reset();
}

void Desktop::set_frontmost(std::optional<std::int32_t> pid) {
    std::lock_guard lock(m_mutex);
    // Setting a pid that is not running throws; nullopt clears the front.
    if (pid && !m_running.contains(*pid)) throw std::logic_error("no running application with that pid");
    m_frontmost = pid;
}

std::optional<AppSpec> Desktop::frontmost() const {
    std::lock_guard lock(m_mutex);
    if (!m_frontmost) return std::nullopt;
    return m_running.at(*m_frontmost)->spec;
}

std::optional<AppSpec> Desktop::app(std::int32_t pid) const {
    std::lock_guard lock(m_mutex);
    auto instance = running_locked(pid);
    if (!instance) return std::nullopt;
    return instance->spec;
}

std::int32_t Desktop::own_pid() const {
    std::lock_guard lock(m_mutex);
    return m_own_pid;
}

void Desktop::set_own_pid(std::int32_t pid) {
    std::lock_guard lock(m_mutex);
    m_own_pid = pid;
}

// The lock is released before the helper calls below, because each of them takes the same
// non-recursive mutex.
AxNodeId Desktop::open_editor(AppSpec spec, std::string control_role, bool selection_attributes) {
    const std::int32_t pid = spec.pid;
    {
        std::lock_guard lock(m_mutex);
        auto running = running_locked(pid);
        // A running instance with an identical spec is reused. A missing instance or any
        // difference in name, bundle id or pid relaunches it, terminating the old one.
        if (!running || running->spec != spec) launch_locked(spec, Previous::terminated);
    }
    const AxNodeId window = add_node(pid, "AXWindow");
    // Replaces the application node's children with just the new window; earlier windows keep
    // their AXParent.
    set_children(app_node(pid), {window});
    AxNodeId focused = window;
    // An empty role leaves the window itself as the focused node, with no text state.
    if (!control_role.empty()) {
        focused = add_node(pid, std::move(control_role));
        set_children(window, {focused});
        TextControlState state;
        state.selection_attributes = selection_attributes;
        make_text_control(focused, std::move(state));
    }
    set_focus(pid, focused);
    set_frontmost(pid);
    return focused;
}

std::shared_ptr<Desktop::Instance> Desktop::running_locked(std::int32_t pid) const {
    auto it = m_running.find(pid);
    return it == m_running.end() ? nullptr : it->second;
}

// Passes the instance twice: once as the keep-alive owner and once for the address of its
// terminated flag.
RunningApplicationHandle Desktop::handle_locked(const std::shared_ptr<Instance>& instance) const {
    if (!instance) return nullptr;
    return std::make_shared<SimRunningApplication>(instance, instance->spec, instance->id, &instance->terminated);
}

RunningApplicationHandle Desktop::frontmost_handle() {
    // The fault check runs before the lock, and a failure answers a null handle.
    if (m_faults.check("workspace.frontmost")) return nullptr;
    std::lock_guard lock(m_mutex);
    return m_frontmost ? handle_locked(running_locked(*m_frontmost)) : nullptr;
}

RunningApplicationHandle Desktop::handle_for_pid(std::int32_t pid) {
    if (m_faults.check("workspace.app_by_pid", std::to_string(pid))) return nullptr;
    std::lock_guard lock(m_mutex);
    return handle_locked(running_locked(pid));
}

// ---------------------------------------------------------------- trees

AxNodeId Desktop::app_node(std::int32_t pid) const {
    std::lock_guard lock(m_mutex);
    auto instance = running_locked(pid);
    if (!instance) throw std::logic_error("no running application with that pid");
    return instance->app_node;
}

AxNodeId Desktop::add_node(std::int32_t pid, std::string role) {
    std::lock_guard lock(m_mutex);
    const AxNodeId id = m_next_node++;
    Node& node = m_nodes[id];
    node.pid = pid;
    node.attributes.emplace("AXRole", AxValue(std::move(role)));
    return id;
}

// Throws for an unknown id. The read paths use find_node_locked instead, so they can answer an
// error code.
Desktop::Node& Desktop::node_locked(AxNodeId id) {
    auto it = m_nodes.find(id);
    if (it == m_nodes.end()) throw std::logic_error("no such accessibility node");
    return it->second;
}

const Desktop::Node* Desktop::find_node_locked(AxNodeId id) const {
    auto it = m_nodes.find(id);
    return it == m_nodes.end() ? nullptr : &it->second;
}

void Desktop::set_attribute(AxNodeId node, std::string name, AxValue value) {
    std::lock_guard lock(m_mutex);
    // Stored attributes are consulted before computed ones in copy_attribute_value, so this
    // overrides focus and text values too.
    node_locked(node).attributes.insert_or_assign(std::move(name), std::move(value));
}

void Desktop::remove_attribute(AxNodeId node, const std::string& name) {
    std::lock_guard lock(m_mutex);
    node_locked(node).attributes.erase(name);
}

void Desktop::set_settable(AxNodeId node, std::string name, bool settable) {
    std::lock_guard lock(m_mutex);
    node_locked(node).settable.insert_or_assign(std::move(name), settable);
}

void Desktop::set_read_error(AxNodeId node, std::string name, AxErrorCode code) {
    std::lock_guard lock(m_mutex);
    node_locked(node).read_errors.insert_or_assign(std::move(name), code);
}

void Desktop::clear_read_error(AxNodeId node, const std::string& name) {
    std::lock_guard lock(m_mutex);
    node_locked(node).read_errors.erase(name);
}

void Desktop::set_node_pid(AxNodeId node, std::int32_t pid) {
    std::lock_guard lock(m_mutex);
    node_locked(node).pid = pid;
}

void Desktop::set_pid_error(AxNodeId node, std::optional<AxErrorCode> code) {
    std::lock_guard lock(m_mutex);
    node_locked(node).pid_error = code;
}

// Each child gets its own AXParent. Children missing from a later call keep their old AXParent.
void Desktop::set_children(AxNodeId parent, const std::vector<AxNodeId>& children) {
    std::lock_guard lock(m_mutex);
    AxArray array;
    array.reserve(children.size());
    for (AxNodeId child : children) {
        array.emplace_back(element_locked(child));
        node_locked(child).attributes.insert_or_assign("AXParent", AxValue(element_locked(parent)));
    }
    node_locked(parent).attributes.insert_or_assign("AXChildren", AxValue(std::move(array)));
}

void Desktop::set_focus(std::int32_t pid, std::optional<AxNodeId> node) {
    std::lock_guard lock(m_mutex);
    auto instance = running_locked(pid);
    if (!instance) throw std::logic_error("no running application with that pid");
    // Only checks that the node exists, throwing if not; it does not check which pid the node
    // belongs to.
    if (node) (void)node_locked(*node);
    instance->focus = node;
}

std::optional<AxNodeId> Desktop::focus(std::int32_t pid) const {
    std::lock_guard lock(m_mutex);
    auto instance = running_locked(pid);
    return instance ? instance->focus : std::nullopt;
}

void Desktop::make_text_control(AxNodeId node, TextControlState state) {
    std::lock_guard lock(m_mutex);
    Node& n = node_locked(node);
    n.text = std::move(state);
    // Only these three become settable; "AXSelectedTextRanges" stays readable only.
    for (const char* name : {"AXValue", "AXSelectedText", "AXSelectedTextRange"}) n.settable.insert_or_assign(name, true);
}

void Desktop::set_text(AxNodeId node, TextControlState state) {
    std::lock_guard lock(m_mutex);
    Node& n = node_locked(node);
    // set_text needs an earlier make_text_control on the node.
    if (!n.text) throw std::logic_error("not a text control");
    n.text = std::move(state);
}

std::optional<TextControlState> Desktop::text(AxNodeId node) const {
    std::lock_guard lock(m_mutex);
    const Node* n = find_node_locked(node);
    // An unknown node answers nullopt instead of throwing.
    return n != nullptr ? n->text : std::nullopt;
}

AxElement Desktop::element_locked(AxNodeId node) const {
    return AxElement(std::make_shared<SimElement>(m_desktop_id, node));
}

AxElement Desktop::element(AxNodeId node) const {
    std::lock_guard lock(m_mutex);
    return element_locked(node);
}

std::optional<AxNodeId> Desktop::node_of(const AxElement& element) const {
    // Needs no lock, since it reads only the constant desktop id. Handles of another type or
    // another Desktop answer nullopt.
    const auto* e = dynamic_cast<const SimElement*>(element.object());
    if (e == nullptr || e->desktop != m_desktop_id) return std::nullopt;
    return e->node;
}

std::optional<double> Desktop::messaging_timeout() const {
    std::lock_guard lock(m_mutex);
    return m_timeout;
}

// ---------------------------------------------------------------- the platform's side

AxElement Desktop::system_wide_element() {
    // A fault answers an empty AxElement.
    if (m_faults.check("ax.system_wide")) return {};
    return element(SYSTEM_WIDE);
}

AxElement Desktop::application_element(std::int32_t pid) {
    if (m_faults.check("ax.application", std::to_string(pid))) return {};
    std::lock_guard lock(m_mutex);
    // As on the real system, an element can be made for any pid; reads of a pid
    // that runs nothing fail.
    auto instance = running_locked(pid);
    if (instance) return element_locked(instance->app_node);
    // Each call for a pid that runs nothing makes a fresh node. Its pid query fails,
    // AXFocusedUIElement fails through its read error, and every other read fails because the pid
    // is not running.
    const AxNodeId id = m_next_node++;
    m_nodes[id].pid = pid;
    m_nodes[id].pid_error = AX_ERROR_INVALID_UI_ELEMENT;
    m_nodes[id].read_errors.emplace("AXFocusedUIElement", AX_ERROR_INVALID_UI_ELEMENT);
    return element_locked(id);
}

Result<void, AxErrorCode> Desktop::set_messaging_timeout(const AxElement& element, double seconds) {
    if (auto failure = m_faults.check("ax.set_timeout")) return fail(code_of(*failure));
    // Only checks that the handle came from this desktop. The timeout is stored once for the whole
    // desktop, not per element.
    if (!node_of(element)) return fail(AX_ERROR_ILLEGAL_ARGUMENT);
    std::lock_guard lock(m_mutex);
    m_timeout = seconds;
    return {};
}

std::optional<AxValue> Desktop::computed_locked(AxNodeId id, const Node& node, std::string_view attribute) const {
    // The system-wide node answers from the frontmost instance; with nothing in front every
    // computed read is empty, so copy_attribute_value answers AX_ERROR_NO_VALUE.
    if (id == SYSTEM_WIDE) {
        auto front = m_frontmost ? running_locked(*m_frontmost) : nullptr;
        if (!front) return std::nullopt;
        if (attribute == "AXFocusedApplication") return AxValue(element_locked(front->app_node));
        if (attribute == "AXFocusedUIElement" && front->focus) return AxValue(element_locked(*front->focus));
        return std::nullopt;
    }
    auto owner = running_locked(node.pid);
    // The focused element is computed only on the instance's current application node.
    if (owner && owner->app_node == id && attribute == "AXFocusedUIElement" && owner->focus) {
        return AxValue(element_locked(*owner->focus));
    }
    // Compares against the focus of the pid the node reports, so set_node_pid changes which
    // application's focus decides AXFocused.
    if (attribute == "AXFocused" && owner && owner->app_node != id) return AxValue(owner->focus == id);
    if (!node.text) return std::nullopt;
    const TextControlState& t = *node.text;
    if (attribute == "AXValue") return AxValue(utf8_of(t.value));
    // Answers an opaque CFNumber marker, not the character count.
    if (attribute == "AXNumberOfCharacters") return AxValue(AxOtherValue{"CFNumber"});
    // AXValue and AXNumberOfCharacters are answered before this check; the selection attributes
    // exist only when selection_attributes is true.
    if (!t.selection_attributes) return std::nullopt;
    if (attribute == "AXSelectedText") {
        return AxValue(utf8_of(std::u16string_view(t.value).substr(t.selection_location, t.selection_length)));
    }
    if (attribute == "AXSelectedTextRange") return range_value(t.selection_location, t.selection_length);
    if (attribute == "AXSelectedTextRanges") {
        return AxValue(AxArray{range_value(t.selection_location, t.selection_length)});
    }
    return std::nullopt;
}

Result<AxValue, AxErrorCode> Desktop::copy_attribute_value(const AxElement& element, std::string_view attribute) {
    // Checks run in a fixed order: fault rule, foreign handle, unknown node, per-attribute read
    // error, owner not running, stored value, computed value. A read error therefore wins even
    // after the application quits.
    if (auto failure = m_faults.check("ax.copy", attribute)) return fail(code_of(*failure));
    auto id = node_of(element);
    if (!id) return fail(AX_ERROR_ILLEGAL_ARGUMENT);
    std::lock_guard lock(m_mutex);
    const Node* node = find_node_locked(*id);
    if (node == nullptr) return fail(AX_ERROR_INVALID_UI_ELEMENT);
    if (auto e = node->read_errors.find(attribute); e != node->read_errors.end()) return fail(e->second);
    if (*id != SYSTEM_WIDE && !running_locked(node->pid)) return fail(AX_ERROR_INVALID_UI_ELEMENT);
    if (auto a = node->attributes.find(attribute); a != node->attributes.end()) return a->second;
    if (auto v = computed_locked(*id, *node, attribute)) return std::move(*v);
    // A missing value on the system-wide element is AX_ERROR_NO_VALUE; on any other element it is
    // unsupported.
    return fail(*id == SYSTEM_WIDE ? AX_ERROR_NO_VALUE : AX_ERROR_ATTRIBUTE_UNSUPPORTED);
}

Result<bool, AxErrorCode> Desktop::is_attribute_settable(const AxElement& element, std::string_view attribute) {
    if (auto failure = m_faults.check("ax.settable", attribute)) return fail(code_of(*failure));
    auto id = node_of(element);
    if (!id) return fail(AX_ERROR_ILLEGAL_ARGUMENT);
    std::lock_guard lock(m_mutex);
    const Node* node = find_node_locked(*id);
    if (node == nullptr) return fail(AX_ERROR_INVALID_UI_ELEMENT);
    auto s = node->settable.find(attribute);
    // An attribute with no entry answers false, not an error, and the owner's running state is not
    // checked.
    return s != node->settable.end() && s->second;
}

Result<std::int32_t, AxErrorCode> Desktop::element_pid(const AxElement& element) {
    if (auto failure = m_faults.check("ax.pid")) return fail(code_of(*failure));
    auto id = node_of(element);
    if (!id) return fail(AX_ERROR_ILLEGAL_ARGUMENT);
    std::lock_guard lock(m_mutex);
    const Node* node = find_node_locked(*id);
    if (node == nullptr) return fail(AX_ERROR_INVALID_UI_ELEMENT);
    // A pid error comes first; without one, the system-wide element has no pid and answers
    // AX_ERROR_ILLEGAL_ARGUMENT.
    if (node->pid_error) return fail(*node->pid_error);
    if (*id == SYSTEM_WIDE) return fail(AX_ERROR_ILLEGAL_ARGUMENT);
    return node->pid;
}

void Desktop::post(const KeyboardEvent& event, std::optional<std::int32_t> to_pid) {
    (void)m_faults.check("keys.post", to_pid ? std::to_string(*to_pid) : std::string("session"));
    // A reference dynamic_cast throws std::bad_cast for events not made by KeyEventsSim.
    const auto& e = dynamic_cast<const SimKeyEvent&>(event);
    PostedKey key{e.key_code, e.flags, e.text, e.down, to_pid, std::nullopt, std::nullopt, std::nullopt, m_clock.now()};
    // A shortcut needs a key-down carrying no text whose flags equal the Command mask exactly.
    // Command with Shift and V is neither a paste nor a copy.
    const bool command = e.down && e.text.empty() && e.flags == EVENT_FLAG_MASK_COMMAND;
    const bool paste = command && e.key_code == KEY_CODE_V;
    const bool copy = command && e.key_code == KEY_CODE_C;
    ClipboardAccess clipboard;
    {
        std::lock_guard lock(m_mutex);
        // Only the callbacks are copied under the lock. paste_text runs outside it because the
        // pasteboard calls run_due_copies, which takes this mutex.
        clipboard = m_clipboard;
    }
    // The pasteboard is read before the desktop's lock is taken, never under it.
    const std::optional<std::string> paste_text =
        paste && clipboard.paste_text ? clipboard.paste_text() : std::optional<std::string>{};
    std::optional<std::pair<std::string, std::string>> copied;  // text, application
    std::vector<PostObserver> observers;
    {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<Instance> receiver;
        // An explicit pid targets that instance even when it is not in front. An unknown pid
        // leaves no receiver, and key.app stays empty.
        if (to_pid) {
            receiver = running_locked(*to_pid);
        } else if (m_frontmost) {
            receiver = running_locked(*m_frontmost);
        }
        if (receiver) key.app = receiver->spec;
        // This program's own window does not take its own synthetic input.
        TextControlState* control = nullptr;
        // The key reaches a control only when the receiver's focused node holds text state.
        if (receiver && receiver->spec.pid != m_own_pid && receiver->focus) {
            Node& target = node_locked(*receiver->focus);
            if (target.text) control = &*target.text;
        }
        if (e.down && !e.text.empty()) {
            // inserted is set only for text key-downs; a key-up carrying text changes nothing.
            key.inserted = control != nullptr;
            if (control != nullptr) insert_at_selection(*control, e.text);
        } else if (paste && control != nullptr && paste_text) {
            insert_at_selection(*control, text::to_utf16(*paste_text));
            key.pasted = *paste_text;
        } else if (copy && control != nullptr) {
            const auto found = m_copy_behaviour.find(receiver->spec.pid);
            // A pid with no entry uses the default behaviour: copy the selection at once, with no
            // whole-line fallback.
            const CopyBehaviour behaviour = found != m_copy_behaviour.end() ? found->second : CopyBehaviour{};
            std::u16string selected = control->value.substr(control->selection_location, control->selection_length);
            if (selected.empty() && behaviour.whole_line_on_empty) selected = line_at(*control);
            if (!behaviour.ignore && !selected.empty()) {
                if (behaviour.delay > time::Duration::zero()) {
                    // The text is taken now but written by run_due_copies once the clock reaches
                    // key time plus delay.
                    m_delayed_copies.push_back(DelayedCopy{key.at + behaviour.delay, text::from_utf16_lossy(selected),
                                                           receiver->spec.name.value_or("")});
                } else {
                    copied.emplace(text::from_utf16_lossy(selected), receiver->spec.name.value_or(""));
                }
            }
        }
        // Logged and observers copied under the lock, so the observers run after it is released
        // and may call back into the desktop.
        m_posted.push(key);
        observers = m_observers;
    }
    // Without a copy_text callback, an immediate copy is dropped.
    if (copied && clipboard.copy_text) clipboard.copy_text(std::move(copied->first), std::move(copied->second));
    for (const auto& observer : observers) observer(key);
}

void Desktop::set_clipboard_access(ClipboardAccess access) {
    std::lock_guard lock(m_mutex);
    m_clipboard = std::move(access);
}

void Desktop::set_copy_behaviour(std::int32_t pid, CopyBehaviour behaviour) {
    std::lock_guard lock(m_mutex);
    m_copy_behaviour[pid] = behaviour;
}

void Desktop::run_due_copies() {
    std::vector<DelayedCopy> due;
    ClipboardAccess clipboard;
    {
        std::lock_guard lock(m_mutex);
        if (m_delayed_copies.empty()) return;
        const time::Instant now = m_clock.now();
        // The stable partition keeps not-yet-due copies in front, in order, and moves the due ones
        // to the tail. A copy due at 100 is due when now is 100.
        auto split = std::stable_partition(m_delayed_copies.begin(), m_delayed_copies.end(),
                                           [now](const DelayedCopy& copy) { return copy.due > now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(m_delayed_copies.end()));
        m_delayed_copies.erase(split, m_delayed_copies.end());
        clipboard = m_clipboard;
    }
    // The due copies were already removed, so without a copy_text callback they are discarded.
    if (!clipboard.copy_text) return;
    for (DelayedCopy& copy : due) clipboard.copy_text(std::move(copy.text), std::move(copy.app));
}

std::vector<PostedKey> Desktop::posted() const {
    std::lock_guard lock(m_mutex);
    return m_posted.kept();
}

void Desktop::add_post_observer(PostObserver observer) {
    std::lock_guard lock(m_mutex);
    // Observers added later see only later posts, since post copies the list per call.
    m_observers.push_back(std::move(observer));
}

// ---------------------------------------------------------------- key events

std::unique_ptr<EventSource> KeyEventsSim::create_source(EventSourceState state) {
    if (m_faults.check("keys.source")) return nullptr;
    return std::make_unique<SimEventSource>(state);
}

std::unique_ptr<KeyboardEvent> KeyEventsSim::create_keyboard_event(EventSource* source, std::uint16_t key_code,
                                                                   bool key_down) {
    if (m_faults.check("keys.event", std::to_string(key_code))) return nullptr;
    (void)source;
    return std::make_unique<SimKeyEvent>(key_code, key_down);
}

void KeyEventsSim::post_to_session(const KeyboardEvent& event) {
    const auto& e = dynamic_cast<const SimKeyEvent&>(event);
    // Modifier keys map to a flags-changed event whatever their direction; other keys map to
    // key-down or key-up.
    const EventType type = modifier_group_flag(e.key_code) != 0 ? EVENT_FLAGS_CHANGED
                           : e.down                           ? EVENT_KEY_DOWN
                                                              : EVENT_KEY_UP;
    // A tap that swallows the event stops it here; it is neither logged nor delivered.
    if (m_taps.inject(EventTapsSim::Injected{type, e.key_code, e.flags, m_desktop.own_pid()})) return;
    // No pid means post routes the key to the frontmost application.
    m_desktop.post(event, std::nullopt);
}

// Posting to a pid skips the event taps entirely.
void KeyEventsSim::post_to_pid(std::int32_t pid, const KeyboardEvent& event) { m_desktop.post(event, pid); }

std::string shortcut_name(const PostedKey& key) {
    // Text takes precedence over the key code, and flags must match exactly; Command+Shift+V gives
    // "key" followed by its code.
    if (!key.text.empty()) return "Unicode";
    if (key.flags == EVENT_FLAG_MASK_COMMAND && key.key_code == KEY_CODE_V) return "Cmd+V";
    if (key.flags == EVENT_FLAG_MASK_COMMAND && key.key_code == KEY_CODE_C) return "Cmd+C";
    if (key.flags == 0 && key.key_code == KEY_CODE_RETURN) return "Return";
    return "key " + std::to_string(key.key_code);
}

}  // namespace vk::platform::sim
