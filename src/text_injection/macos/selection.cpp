/*
 * Reads the selection of a control through the accessibility layer and reduces it to one of three
 * outcomes: a single non-empty range, a proven empty selection, or no range offered.
 * probe_single_ax_selection asks for the plural selected-ranges attribute first. It falls back to
 * the singular attribute only when the plural read reports absence, and passes each candidate
 * value through decode_ax_cf_range. copy_optional_ax_selection_attribute separates the two absence
 * codes from real read errors. verify_ax_selected_text_length lets a caller check fetched text
 * against a proven range length in UTF-16 units.
 */
#include "text_injection/macos/selection.hpp"

#include "base/text/text.hpp"
#include "platform/platform.hpp"

#include <fmt/core.h>

#include <limits>

namespace vk::text_injection::macos {

// Absence comes back as an empty optional so the caller can try another attribute; any other error
// code ends the probe with an error naming the attribute and the code.
MacResult<std::optional<platform::AxValue>> copy_optional_ax_selection_attribute(const platform::AxElement& element,
                                                                                 std::string_view attribute) {
    auto value = platform::accessibility().copy_attribute_value(element, attribute);
    if (!value) {
        if (value.error() == platform::AX_ERROR_NO_VALUE || value.error() == platform::AX_ERROR_ATTRIBUTE_UNSUPPORTED) {
            return std::optional<platform::AxValue>{};
        }
        return mac_fail(fmt::format("{} read failed (AXError={})", attribute, value.error()));
    }
    // A success with an empty payload is an error, not absence, so only the two listed codes can
    // ever mean "not provided".
    if (value->is_none()) return mac_fail(fmt::format("{} returned success without an accessibility value", attribute));
    return std::optional<platform::AxValue>(std::move(*value));
}

MacResult<platform::AxRange> decode_ax_cf_range(const platform::AxValue& value, std::string_view label) {
    const platform::AxBoxedValue* boxed = value.if_boxed();
    if (boxed == nullptr) return mac_fail(fmt::format("{} is not an AXValue", label));
    if (boxed->type != platform::AX_VALUE_TYPE_CF_RANGE) {
        return mac_fail(fmt::format("{} has AXValue type {}, expected CFRange", label, boxed->type));
    }
    if (!boxed->range) return mac_fail(fmt::format("{} CFRange could not be decoded", label));
    const platform::AxRange r = *boxed->range;
    // Negative parts are refused before the overflow test, so both checks together keep location +
    // length a valid non-negative int64.
    if (r.location < 0 || r.length < 0) {
        return mac_fail(fmt::format("{} contains an invalid selection range (location={}, length={})", label, r.location,
                                    r.length));
    }
    std::int64_t end = 0;
    // The sum must fit in int64; for example location INT64_MAX with length 1 passes the sign
    // check but overflows here and fails.
    if (__builtin_add_overflow(r.location, r.length, &end)) {
        return mac_fail(fmt::format("{} contains an overflowing CFRange", label));
    }
    return r;
}

MacResult<void> verify_ax_selected_text_length(std::int64_t range_length, std::string_view text) {
    // Refused up front because the cast below would turn a negative length into a huge unsigned
    // value.
    if (range_length < 0) return mac_fail("AX selected-text range length cannot be represented");
    // Counted in UTF-16 units because the range is; "😀" is four UTF-8 bytes but two units, so it
    // matches a range length of 2 and fails against 1.
    const std::size_t units = text::utf16_length(text);
    if (units != static_cast<std::uint64_t>(range_length)) {
        return mac_fail(fmt::format(
            "AXSelectedText UTF-16 length does not match the proved selection range (text={}, range={})", units,
            range_length));
    }
    return {};
}

namespace {
AxRangeProbe from_range(const platform::AxRange& r) {
    // A zero-length range (a bare caret) is a proven empty selection, which keeps every
    // SelectionRange length above 0.
    if (r.length == 0) return ProvenEmptyRange{};
    return SelectionRange{r.location, r.length};
}
}  // namespace

MacResult<AxRangeProbe> probe_single_ax_selection(const platform::AxElement& element) {
    auto ranges = VK_TRY(copy_optional_ax_selection_attribute(element, "AXSelectedTextRanges"));
    if (ranges) {
        const platform::AxArray* array = ranges->if_array();
        if (array == nullptr) return mac_fail("AXSelectedTextRanges is not a CFArray");
        // An empty array proves nothing is selected; more than one range is refused rather than
        // picking one, so two ranges give an error with count=2.
        if (array->empty()) return AxRangeProbe{ProvenEmptyRange{}};
        if (array->size() != 1) {
            return mac_fail(fmt::format(
                "AXSelectedTextRanges must contain exactly one range for protected editing (count={})", array->size()));
        }
        return from_range(VK_TRY(decode_ax_cf_range(array->front(), "AXSelectedTextRanges[0]")));
    }
    // Reached only when the plural read reported absence; a real read error on the plural
    // attribute returned above and never falls back.
    auto range = VK_TRY(copy_optional_ax_selection_attribute(element, "AXSelectedTextRange"));
    // Absence of both attributes yields RangeNotProvided, not an error, so the caller can tell "no
    // proof" apart from a failure.
    if (!range) return AxRangeProbe{RangeNotProvided{}};
    return from_range(VK_TRY(decode_ax_cf_range(*range, "AXSelectedTextRange")));
}

}  // namespace vk::text_injection::macos
