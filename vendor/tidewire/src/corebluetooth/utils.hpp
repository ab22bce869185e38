#pragma once
// Conversions from the system's identifiers and texts.

#include "tidewire/uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tidewire::corebluetooth::utils {

// A peripheral identifier's text as a UUID. The system's identifiers always
// parse; one that does not is a fault (std::logic_error).
[[nodiscard]] Uuid nsuuid_to_uuid(std::string_view uuid_string);
// A system text: none stays none, and so do bytes that are not UTF-8.
[[nodiscard]] std::optional<std::string> nsstring_to_string(const std::optional<std::string>& text);

}  // namespace tidewire::corebluetooth::utils
