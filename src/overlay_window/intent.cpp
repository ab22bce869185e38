/*
 * Carries the overlay geometry catalog as embedded JSON and parses it once on first use into a
 * process-wide cached result. size_of maps a size class to its logical size, and same_content
 * compares window intents while ignoring their revision.
 */
#include "overlay_window/intent.hpp"

#include <fmt/format.h>

#include <mutex>

namespace vk::overlay_window {

namespace {

// Each size on one line, two-space indent, final LF.
constexpr std::string_view CATALOG =
    "{\n"
    "  \"compact\": { \"width\": 80, \"height\": 48 },\n"
    "  \"wide-single\": { \"width\": 304, \"height\": 48 },\n"
    "  \"wide-error-2\": { \"width\": 304, \"height\": 49 },\n"
    "  \"wide-error-3\": { \"width\": 304, \"height\": 65 }\n"
    "}\n";

}  // namespace

LogicalSize OverlayGeometryCatalog::size_of(OverlaySizeClass size_class) const {
    switch (size_class) {
        case OverlaySizeClass::compact: return compact;
        case OverlaySizeClass::wide_single: return wide_single;
        case OverlaySizeClass::wide_error_2: return wide_error_2;
        case OverlaySizeClass::wide_error_3: return wide_error_3;
    }
    // Reached only for a value outside the four enumerators, which falls back to the compact size.
    return compact;
}

std::string_view geometry_catalog_text() { return CATALOG; }

Result<OverlayGeometryCatalog, std::string> parse_geometry_catalog(std::string_view text) {
    auto parsed = json::parse<OverlayGeometryCatalog>(text);
    // The parser's error text is wrapped in a fixed prefix, so callers and tests can recognise a
    // catalog failure.
    if (!parsed) return std::unexpected(fmt::format("invalid shared overlay geometry catalog: {}", parsed.error().text));
    return *parsed;
}

Result<OverlayGeometryCatalog, std::string> geometry_catalog() {
    static std::once_flag once;
    static Result<OverlayGeometryCatalog, std::string> catalog = std::unexpected(std::string());
    // call_once runs the parse exactly once, even when first calls race. Each later call returns a
    // copy of the cached success or error.
    std::call_once(once, [] { catalog = parse_geometry_catalog(CATALOG); });
    return catalog;
}

// The revision is left out, so two revisions of the same window state compare equal.
bool same_content(const OverlayWindowIntent& a, const OverlayWindowIntent& b) {
    return a.epoch == b.epoch && a.visible == b.visible && a.size_class == b.size_class &&
           a.anchor_mode == b.anchor_mode && a.position == b.position && a.placement == b.placement;
}

}  // namespace vk::overlay_window
