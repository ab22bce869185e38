#pragma once
// The enumeration mode's document turned into listing lines of hidutil's
// shape, so that one parser reads both producers.

#include "base/result.hpp"
#include "macos_hid_native/snapshot.hpp"

#include <string>
#include <string_view>

namespace vk::macos_hid_probe {

// Reads the document strictly (unknown keys refused; "product",
// "manufacturer" and "registry_id" required; missing optional keys null).
[[nodiscard]] Result<macos_hid_native::NativeSnapshot, std::string> read_native_snapshot(std::string_view bytes);

// The helper's standard output as NDJSON lines of hidutil's shape, one per
// device with a transport; or the one error text for the whole answer.
[[nodiscard]] Result<std::string, std::string> native_observation_records(std::string_view bytes);

}  // namespace vk::macos_hid_probe
