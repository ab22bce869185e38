#pragma once
// Accessibility reads for delivery: the process-wide AX messaging deadline,
// the small attribute readers, the rule that decides whether an element is
// provably editable, and the search for the exact editable element beneath an
// application's focused element. Every call runs on the caller's thread.

#include "platform/accessibility.hpp"
#include "text_injection/macos/errors.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vk::text_injection::macos {

using platform::AxElement;
// An owned element reference; two are the same element when `==` says so.
using RetainedAxElement = platform::AxElement;

inline constexpr double AX_MESSAGING_TIMEOUT_SECONDS = 0.5;
inline constexpr int FOCUS_CHAIN_MAX_STEPS = 32;
inline constexpr int PARENT_WALK_MAX_STEPS = 32;
inline constexpr std::size_t DESCENDANT_SEARCH_MAX_NODES = 256;

// The once cells of macOS delivery: the AX messaging deadline's outcome and
// the Accessibility prompt's flag. The program uses the process's own
// (process_once_cells()); a test that needs a first time makes its own.
class MacOnceCells {
public:
    MacOnceCells() = default;
    MacOnceCells(const MacOnceCells&) = delete;
    MacOnceCells& operator=(const MacOnceCells&) = delete;

    // The deadline's outcome, computed on the first call only.
    [[nodiscard]] const Result<void, std::string>& ax_messaging_deadline();
    // True for the first caller only.
    [[nodiscard]] bool take_ax_prompt();

private:
    std::once_flag m_deadline_once;
    Result<void, std::string> m_deadline;
    std::atomic<bool> m_prompted{false};
};

// The process's cells: the AX messaging deadline and AX_PROMPT_ONCE.
[[nodiscard]] MacOnceCells& process_once_cells();

// Sets the 0.5 s messaging timeout on the system-wide element, once for
// `cells`; later calls answer the first outcome.
[[nodiscard]] Result<void, std::string> ensure_ax_messaging_timeout_macos(MacOnceCells& cells = process_once_cells());

// ---- attribute readers

// Absent when the read fails, yields nothing, or yields no boolean.
[[nodiscard]] std::optional<bool> copy_ax_bool_attribute(const AxElement& element, std::string_view attribute);
// Absent when the read fails or yields no element.
[[nodiscard]] std::optional<AxElement> copy_ax_element_attribute(const AxElement& element, std::string_view attribute);
// "{} 读取失败 (err={})" or "{} 不是字符串属性".
[[nodiscard]] Result<std::string, std::string> ax_string_attribute_from_element(const AxElement& element,
                                                                               std::string_view attribute);

// ---- editability

enum class MacEditableRole : std::uint8_t { TextField, TextArea, ComboBox, Other };

struct MacEditableEvidence {
    MacEditableRole role = MacEditableRole::Other;
    std::optional<bool> enabled;
    std::optional<bool> explicitly_editable;
    bool value_settable = false;
    bool selected_text_settable = false;
    bool selected_text_range_settable = false;
    [[nodiscard]] bool operator==(const MacEditableEvidence&) const = default;
};

[[nodiscard]] MacEditableRole editable_role(std::string_view ax_role);
[[nodiscard]] std::string_view role_name(MacEditableRole role);
// "MacEditableEvidence { role: TextField, enabled: Some(true), explicitly_editable: None, ... }".
[[nodiscard]] std::string debug_text(const MacEditableEvidence& evidence);
// Enabled unless reported false; "AXEditable" decides when reported; otherwise a
// text role needs one settable attribute and any other role a settable
// "AXSelectedTextRange".
[[nodiscard]] bool is_provably_editable(const MacEditableEvidence& evidence);

// The element must exist and belong to `pid`.
[[nodiscard]] MacResult<void> check_element_owner(const AxElement* element, std::int32_t pid, std::string_view stage);
[[nodiscard]] MacResult<void> validate_editable_focused_element_macos(const AxElement& element, std::int32_t pid,
                                                                      std::string_view stage);

// ---- focus

// The application's "AXFocusedUIElement"; absent on any failure, and without
// any read when the messaging deadline of `cells` could not be set.
[[nodiscard]] std::optional<AxElement> get_focused_element_from_pid(std::int32_t pid,
                                                                    MacOnceCells& cells = process_once_cells());
// Follows "AXFocusedUIElement" from `start` (at most 32 steps) to the first
// provably editable element of `pid`.
[[nodiscard]] std::optional<AxElement> resolve_ax_focused_element_chain_macos(const AxElement& start, std::int32_t pid,
                                                                              std::string_view stage);
// The anchor itself, the system-wide focus beneath it (read only with the
// messaging deadline of `cells`), the nested focus chain, or the one focused
// editable descendant.
[[nodiscard]] MacResult<AxElement> resolve_exact_editable_element_macos(const AxElement& anchor, std::int32_t pid,
                                                                        std::string_view stage,
                                                                        MacOnceCells& cells = process_once_cells());

}  // namespace vk::text_injection::macos
