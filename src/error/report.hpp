#pragma once
// Turns any failure of a recording into a ReportableError: a ReportableError
// already in the chain comes back unchanged; otherwise known phrases in the
// rendered chain choose the public code, and the rendered text becomes the
// technical detail.

#include "error/context_error.hpp"
#include "error/user_facing.hpp"

#include <span>
#include <string_view>

namespace vk::error {

// Never fails.
[[nodiscard]] ReportableError report_recording_error(const ContextError& error);

// The code the phrase rules give for a probe text (already trimmed and
// lower-cased); recording_internal when no rule matches.
[[nodiscard]] UserFacingErrorCode classify_recording_probe(std::string_view probe);

}  // namespace vk::error
