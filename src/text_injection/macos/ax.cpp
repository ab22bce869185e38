/*
 * Decides which accessibility element of a target process should receive text, and whether that
 * element is provably editable. A once cell sets the messaging timeout on the system-wide element
 * a single time; the focus reads that start from an application or from the system-wide element
 * are skipped when that setup failed. Editability is judged by gathering role, enabled, editable
 * and settable-attribute evidence into MacEditableEvidence and applying is_provably_editable.
 * resolve_exact_editable_element_macos tries the anchor itself, then the system-wide focus when it
 * lies beneath the anchor, then the anchor's nested AXFocusedUIElement chain, then a search for
 * exactly one focused editable descendant, each walk bounded by a step or node limit.
 */
#include "text_injection/macos/ax.hpp"

#include "base/log/log.hpp"
#include "platform/app.hpp"
#include "platform/platform.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

namespace vk::text_injection::macos {

using platform::AxErrorCode;
using platform::AxValue;

namespace {

// Linear search by element equality. The walks stay within their 32-step and 256-node limits, so
// this quadratic cost stays small.
bool contains(const std::vector<AxElement>& list, const AxElement& element) {
    return std::any_of(list.begin(), list.end(), [&](const AxElement& e) { return e == element; });
}

bool contains(const std::deque<AxElement>& list, const AxElement& element) {
    return std::any_of(list.begin(), list.end(), [&](const AxElement& e) { return e == element; });
}

// Used to ignore a system-wide focus that sits in this program's own windows.
std::int32_t own_pid() { return platform::workspace().own_pid(); }

// The element of a read, or the code that stands for its absence.
Result<AxElement, AxErrorCode> read_element(const AxElement& element, std::string_view attribute) {
    // A null element is refused before any read, with the illegal-argument code.
    if (!element) return fail(platform::AX_ERROR_ILLEGAL_ARGUMENT);
    auto value = platform::accessibility().copy_attribute_value(element, attribute);
    if (!value) return fail(value.error());
    const AxElement* found = value->if_element();
    // A successful read whose value is not an element, or is a null element, is reported as no
    // value, so callers treat it like an absent attribute.
    if (found == nullptr || !*found) return fail(platform::AX_ERROR_NO_VALUE);
    return *found;
}

bool belongs_to(const AxElement& element, std::int32_t pid) {
    auto owner = platform::accessibility().element_pid(element);
    return owner && *owner == pid;
}

// Prints an optional as None, Some(true) or Some(false) for the evidence log text.
std::string_view optional_bool_text(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

}  // namespace

const Result<void, std::string>& MacOnceCells::ax_messaging_deadline() {
    // The closure runs once for this cells object, even under concurrent callers. On success
    // m_deadline is left as constructed. A failure is cached too and never retried, so every later
    // call returns the same error.
    std::call_once(m_deadline_once, [this] {
        platform::Accessibility& ax = platform::accessibility();
        AxElement system_wide = ax.system_wide_element();
        if (!system_wide) {
            m_deadline = fail(std::string("AXUIElementCreateSystemWide returned null"));
            return;
        }
        // The timeout is set on the system-wide element, so it is meant to bound every later AX
        // message this process sends, not only messages to one application.
        if (auto set = ax.set_messaging_timeout(system_wide, AX_MESSAGING_TIMEOUT_SECONDS); !set) {
            m_deadline = fail(fmt::format("AXUIElementSetMessagingTimeout failed with AXError={}", set.error()));
        }
    });
    return m_deadline;
}

// exchange returns the previous flag, so only the call that flips false to true gets true; every
// later caller, on any thread, gets false.
bool MacOnceCells::take_ax_prompt() { return !m_prompted.exchange(true); }

MacOnceCells& process_once_cells() {
    // A function-local static, built on first use with thread-safe initialization, so all default
    // arguments share one deadline and one prompt flag.
    static MacOnceCells cells;
    return cells;
}

Result<void, std::string> ensure_ax_messaging_timeout_macos(MacOnceCells& cells) {
    return cells.ax_messaging_deadline();
}

// ---------------------------------------------------------------- readers

std::optional<bool> copy_ax_bool_attribute(const AxElement& element, std::string_view attribute) {
    // A null element, a failed read, and a value that is not a boolean all become nullopt, so
    // callers cannot tell "false" from "unknown" unless they compare the optional with true or
    // false.
    if (!element) return std::nullopt;
    auto value = platform::accessibility().copy_attribute_value(element, attribute);
    if (!value) return std::nullopt;
    const bool* b = value->if_bool();
    return b != nullptr ? std::optional<bool>(*b) : std::nullopt;
}

std::optional<AxElement> copy_ax_element_attribute(const AxElement& element, std::string_view attribute) {
    auto found = read_element(element, attribute);
    return found ? std::optional<AxElement>(std::move(*found)) : std::nullopt;
}

Result<std::string, std::string> ax_string_attribute_from_element(const AxElement& element,
                                                                  std::string_view attribute) {
    // Every failure names the attribute. A missing value is reported with the success code,
    // because the read itself did not fail.
    if (!element) return fail(fmt::format("{} 读取失败 (err={})", attribute, platform::AX_ERROR_ILLEGAL_ARGUMENT));
    auto value = platform::accessibility().copy_attribute_value(element, attribute);
    if (!value) return fail(fmt::format("{} 读取失败 (err={})", attribute, value.error()));
    // The read succeeded but produced nothing, so the code logged is success rather than an AX
    // error.
    if (value->is_none()) return fail(fmt::format("{} 读取失败 (err={})", attribute, platform::AX_SUCCESS));
    const std::string* s = value->if_string();
    if (s == nullptr) return fail(fmt::format("{} 不是字符串属性", attribute));
    return *s;
}

// ---------------------------------------------------------------- editability

MacEditableRole editable_role(std::string_view ax_role) {
    if (ax_role == "AXTextField") return MacEditableRole::TextField;
    if (ax_role == "AXTextArea") return MacEditableRole::TextArea;
    if (ax_role == "AXComboBox") return MacEditableRole::ComboBox;
    return MacEditableRole::Other;
}

std::string_view role_name(MacEditableRole role) {
    switch (role) {
        case MacEditableRole::TextField: return "TextField";
        case MacEditableRole::TextArea: return "TextArea";
        case MacEditableRole::ComboBox: return "ComboBox";
        case MacEditableRole::Other: return "Other";
    }
    return "Other";
}

std::string debug_text(const MacEditableEvidence& e) {
    return fmt::format("MacEditableEvidence {{ role: {}, enabled: {}, explicitly_editable: {}, value_settable: {}, "
                       "selected_text_settable: {}, selected_text_range_settable: {} }}",
                       role_name(e.role), optional_bool_text(e.enabled), optional_bool_text(e.explicitly_editable),
                       e.value_settable, e.selected_text_settable, e.selected_text_range_settable);
}

bool is_provably_editable(const MacEditableEvidence& e) {
    // Only an explicit false blocks here; an unreported enabled state (nullopt) lets the check
    // continue.
    if (e.enabled == false) return false;
    // A reported AXEditable decides on its own, overriding role and settable flags: false refuses
    // even a text field whose value is settable.
    if (e.explicitly_editable) return *e.explicitly_editable;
    // A non-text role counts only with a settable selection range. For example, a group with only
    // AXValue settable is refused, while an AXTextField with only AXValue settable is accepted on
    // the next line.
    if (e.role == MacEditableRole::Other) return e.selected_text_range_settable;
    return e.value_settable || e.selected_text_settable || e.selected_text_range_settable;
}

MacResult<void> check_element_owner(const AxElement* element, std::int32_t pid, std::string_view stage) {
    if (element == nullptr || !*element) return mac_fail(fmt::format("No focused macOS accessibility element before {}", stage));
    auto owner = platform::accessibility().element_pid(*element);
    // A failed pid read and a pid mismatch are refused alike. The message prints actual pid 0 and
    // the read's AX error when the read failed, and the success code when the pid was simply
    // different.
    if (!owner || *owner != pid) {
        return mac_fail(fmt::format("Focused macOS accessibility element belongs to another process before {} "
                                    "(expected pid {}, actual pid {}, AXError={})",
                                    stage, pid, owner ? *owner : 0, owner ? platform::AX_SUCCESS : owner.error()));
    }
    return {};
}

MacResult<void> validate_editable_focused_element_macos(const AxElement& element, std::int32_t pid,
                                                        std::string_view stage) {
    // Ownership is checked first, so an element of another process is refused before any of its
    // attributes are read.
    VK_TRY(check_element_owner(&element, pid, stage));
    platform::Accessibility& ax = platform::accessibility();
    MacEditableEvidence evidence;
    std::string role_text = "<unavailable>";
    // An unreadable or non-string role leaves the evidence role at Other and logs "<unavailable>",
    // which then requires a settable selection range.
    if (auto role = ax.copy_attribute_value(element, "AXRole"); role && role->if_string() != nullptr) {
        role_text = *role->if_string();
        evidence.role = editable_role(role_text);
    }
    evidence.enabled = copy_ax_bool_attribute(element, "AXEnabled");
    evidence.explicitly_editable = copy_ax_bool_attribute(element, "AXEditable");
    // A failed settable query counts as not settable rather than aborting the check.
    auto settable = [&](std::string_view attribute) {
        auto r = ax.is_attribute_settable(element, attribute);
        return r && *r;
    };
    evidence.value_settable = settable("AXValue");
    evidence.selected_text_settable = settable("AXSelectedText");
    evidence.selected_text_range_settable = settable("AXSelectedTextRange");
    if (is_provably_editable(evidence)) {
        VK_LOG_INFO("✅ Mac editable focus verified before {}: pid={}, role={}, evidence={}", stage, pid, role_text,
                    debug_text(evidence));
        return {};
    }
    return mac_fail(fmt::format("Focused Mac control is not provably editable before {} (pid={}, role={}, evidence={})",
                                stage, pid, role_text, debug_text(evidence)));
}

// ---------------------------------------------------------------- focus

std::optional<AxElement> get_focused_element_from_pid(std::int32_t pid, MacOnceCells& cells) {
    // Without the messaging deadline, no application read is attempted, so an unresponsive target
    // cannot block this thread beyond the default timeout.
    if (const auto& deadline = cells.ax_messaging_deadline(); !deadline) {
        VK_LOG_WARN("macOS AX provider deadline is unavailable; skipping AX focus read for pid={}: {}", pid,
                    deadline.error());
        return std::nullopt;
    }
    AxElement application = platform::accessibility().application_element(pid);
    // A null application element is refused by read_element with the illegal-argument code, so
    // this call does not need a separate check for it.
    auto focused = read_element(application, "AXFocusedUIElement");
    if (!focused) {
        VK_LOG_DEBUG("get_focused_element_from_pid: 获取焦点失败 pid={}, err={}", pid, focused.error());
        return std::nullopt;
    }
    return std::move(*focused);
}

std::optional<AxElement> resolve_ax_focused_element_chain_macos(const AxElement& start, std::int32_t pid,
                                                                std::string_view stage) {
    AxElement current = start;
    std::vector<AxElement> seen;
    // At most FOCUS_CHAIN_MAX_STEPS (32) elements are validated, so a chain that never ends ends
    // here with no result.
    for (int step = 0; step < FOCUS_CHAIN_MAX_STEPS; ++step) {
        // Each element is tested before following it, so the nearest editable element along the
        // chain wins.
        if (validate_editable_focused_element_macos(current, pid, stage)) return current;
        // An element reached a second time means the chain loops; the walk stops rather than
        // cycling until the step limit.
        if (contains(seen, current)) return std::nullopt;
        seen.push_back(current);
        auto next = copy_ax_element_attribute(current, "AXFocusedUIElement");
        // The chain ends when there is no next element, when the element names itself as focused,
        // or when the next element belongs to another process.
        if (!next || *next == current || !belongs_to(*next, pid)) return std::nullopt;
        current = std::move(*next);
    }
    return std::nullopt;
}

namespace {

// Whether `element` is the anchor or lies beneath it on its "AXParent" chain.
bool lies_beneath(const AxElement& element, const AxElement& anchor, std::int32_t pid) {
    if (element == anchor) return true;
    std::vector<AxElement> seen{element};
    AxElement current = element;
    // A parent walk of at most PARENT_WALK_MAX_STEPS (32) steps; an anchor further up than that is
    // treated as not an ancestor.
    for (int step = 0; step < PARENT_WALK_MAX_STEPS; ++step) {
        auto parent = copy_ax_element_attribute(current, "AXParent");
        // The walk gives up when the parent is missing, belongs to another process, or was already
        // seen, since a loop can never reach the anchor.
        if (!parent || !belongs_to(*parent, pid) || contains(seen, *parent)) return false;
        if (*parent == anchor) return true;
        seen.push_back(*parent);
        current = std::move(*parent);
    }
    return false;
}

std::optional<AxElement> through_system_wide_focus(const AxElement& anchor, std::int32_t pid, std::string_view stage,
                                                   MacOnceCells& cells) {
    if (const auto& deadline = cells.ax_messaging_deadline(); !deadline) {
        VK_LOG_WARN("macOS AX provider deadline is unavailable; skipping AX focus read: {}", deadline.error());
        return std::nullopt;
    }
    platform::Accessibility& ax = platform::accessibility();
    AxElement system_wide = ax.system_wide_element();
    bool via_application = false;
    // The system-wide focused element is tried first. When it cannot be read, the focused
    // application's own focused element is used, and via_application records which path was taken
    // for the log.
    auto focused = read_element(system_wide, "AXFocusedUIElement");
    if (!focused) {
        VK_LOG_DEBUG("📐 systemwide AXFocusedUIElement err={}", focused.error());
        auto application = read_element(system_wide, "AXFocusedApplication");
        if (!application) {
            VK_LOG_DEBUG("📐 systemwide AXFocusedApplication err={}", application.error());
            return std::nullopt;
        }
        focused = read_element(*application, "AXFocusedUIElement");
        if (!focused) {
            VK_LOG_DEBUG("📐 systemwide app→AXFocusedUIElement err={}", focused.error());
            return std::nullopt;
        }
        via_application = true;
    }
    auto owner = ax.element_pid(*focused);
    if (!owner) return std::nullopt;
    // Focus inside this program's own windows is discarded, so the caller falls back to the
    // pid-based paths.
    if (*owner == own_pid()) {
        if (via_application) {
            VK_LOG_DEBUG("📐 focused application 焦点是本应用，忽略并回退 pid 链路");
        } else {
            VK_LOG_DEBUG("📐 systemwide 焦点是本应用，忽略并回退 pid 链路");
        }
        return std::nullopt;
    }
    // The focus is used only when it belongs to the target pid and is the anchor or lies beneath
    // it; focus elsewhere in the same application is ignored.
    if (*owner != pid || !lies_beneath(*focused, anchor, pid)) return std::nullopt;
    // The found focus may itself be a container, so its own nested focus chain is followed to an
    // editable element.
    auto resolved = resolve_ax_focused_element_chain_macos(*focused, pid, stage);
    if (resolved) VK_LOG_INFO("✅ Mac focus anchor resolved through system-wide AX focus before {} (pid={})", stage, pid);
    return resolved;
}

MacResult<AxElement> unique_focused_descendant(const AxElement& anchor, std::int32_t pid, std::string_view stage) {
    auto safety_limit = [&] {
        return mac_fail(fmt::format(
            "Mac accessibility focus traversal exceeded its safety limit before {} (pid={}, max_nodes={})", stage, pid,
            DESCENDANT_SEARCH_MAX_NODES));
    };
    platform::Accessibility& ax = platform::accessibility();
    // A breadth-first search that starts at the anchor; visited holds expanded nodes and
    // candidates holds the focused editable ones.
    std::deque<AxElement> queue{anchor};
    std::vector<AxElement> visited;
    std::vector<AxElement> candidates;
    while (!queue.empty()) {
        AxElement current = std::move(queue.front());
        queue.pop_front();
        // A node queued twice is expanded only once.
        if (contains(visited, current)) continue;
        // At most DESCENDANT_SEARCH_MAX_NODES (256) nodes are expanded; reaching the cap fails the
        // whole resolution instead of returning a partial answer.
        if (visited.size() >= DESCENDANT_SEARCH_MAX_NODES) return safety_limit();
        visited.push_back(current);
        // A candidate must report AXFocused true (nullopt and false both fail) and pass the full
        // editability check, which logs each pass.
        if (copy_ax_bool_attribute(current, "AXFocused") == true &&
            validate_editable_focused_element_macos(current, pid, stage) && !contains(candidates, current)) {
            candidates.push_back(current);
        }
        // Both ordinary children and shared focus elements are followed, so focus exposed through
        // either kind of link is found.
        for (std::string_view attribute : {std::string_view("AXChildren"), std::string_view("AXSharedFocusElements")}) {
            auto value = ax.copy_attribute_value(current, attribute);
            if (!value || value->if_array() == nullptr) continue;
            for (const AxValue& entry : *value->if_array()) {
                const AxElement* child = entry.if_element();
                // Only non-null elements of the target process are queued, so the search never
                // leaves that process.
                if (child == nullptr || !*child || !belongs_to(*child, pid)) continue;
                if (contains(visited, *child) || contains(queue, *child)) continue;
                // Visited plus queued nodes may not exceed 256 after this push. For example, with
                // 200 visited and 56 queued, the sum 256 is greater than 255, so the search fails
                // before queuing a 257th node.
                if (visited.size() + queue.size() > DESCENDANT_SEARCH_MAX_NODES - 1) return safety_limit();
                queue.push_back(*child);
            }
        }
    }
    // Exactly one candidate is required; zero and several both fail, so an ambiguous focus never
    // receives text.
    if (candidates.size() == 1) {
        VK_LOG_INFO("✅ Mac focus anchor resolved through a unique focused editable descendant before {} (pid={})",
                    stage, pid);
        return std::move(candidates.front());
    }
    if (candidates.empty()) {
        return mac_fail(fmt::format(
            "No unique focused editable Mac descendant beneath the captured focus anchor before {} (pid={})", stage, pid));
    }
    return mac_fail(fmt::format("Multiple focused editable Mac descendants were exposed beneath the captured focus "
                                "anchor before {} (pid={}, candidates={})",
                                stage, pid, candidates.size()));
}

}  // namespace

MacResult<AxElement> resolve_exact_editable_element_macos(const AxElement& anchor, std::int32_t pid,
                                                          std::string_view stage, MacOnceCells& cells) {
    // The anchor must exist and belong to pid before any path is tried.
    VK_TRY(check_element_owner(&anchor, pid, stage));
    // The cheapest path comes first: the anchor itself is editable.
    if (validate_editable_focused_element_macos(anchor, pid, stage)) return anchor;
    // The system-wide focus is tried before the anchor's own chain. It is only accepted from
    // beneath the anchor, so it refines the anchor and never replaces it.
    if (auto found = through_system_wide_focus(anchor, pid, stage, cells)) return std::move(*found);
    // The nested focus chain revalidates the anchor as its first step before following
    // AXFocusedUIElement.
    if (auto nested = resolve_ax_focused_element_chain_macos(anchor, pid, stage)) {
        VK_LOG_INFO("✅ Mac focus anchor resolved through nested AXFocusedUIElement before {} (pid={})", stage, pid);
        return std::move(*nested);
    }
    // The last resort is the node-limited search; its failure message becomes the result.
    return unique_focused_descendant(anchor, pid, stage);
}

}  // namespace vk::text_injection::macos
