#pragma once
// What is selected in the exact editable control of a target, proved through
// Accessibility alone: exactly one range and a selected text of exactly that
// UTF-16 length, a proven empty selection, or no proof. Nothing is written or
// posted.

#include "platform/accessibility.hpp"
#include "text_injection/macos/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::text_injection::macos {

struct SelectedText {
    std::string text;  // never empty
    [[nodiscard]] bool operator==(const SelectedText&) const = default;
};
struct ProvenNoSelection {
    [[nodiscard]] bool operator==(const ProvenNoSelection&) const = default;
};
struct NoSelectionProof {
    [[nodiscard]] bool operator==(const NoSelectionProof&) const = default;
};
using AxSelectionProbe = std::variant<SelectedText, ProvenNoSelection, NoSelectionProof>;

struct SelectionRange {
    std::int64_t location = 0;
    std::int64_t length = 0;  // above 0
    [[nodiscard]] bool operator==(const SelectionRange&) const = default;
};
struct ProvenEmptyRange {
    [[nodiscard]] bool operator==(const ProvenEmptyRange&) const = default;
};
struct RangeNotProvided {
    [[nodiscard]] bool operator==(const RangeNotProvided&) const = default;
};
using AxRangeProbe = std::variant<SelectionRange, ProvenEmptyRange, RangeNotProvided>;

// -25212 (no value) and -25205 (unsupported) are absence; other codes errors.
[[nodiscard]] MacResult<std::optional<platform::AxValue>> copy_optional_ax_selection_attribute(
    const platform::AxElement& element, std::string_view attribute);
[[nodiscard]] MacResult<platform::AxRange> decode_ax_cf_range(const platform::AxValue& value, std::string_view label);
[[nodiscard]] MacResult<void> verify_ax_selected_text_length(std::int64_t range_length, std::string_view text);
// "AXSelectedTextRanges" when present (exactly one range), else "AXSelectedTextRange".
[[nodiscard]] MacResult<AxRangeProbe> probe_single_ax_selection(const platform::AxElement& element);

}  // namespace vk::text_injection::macos
