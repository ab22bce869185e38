#pragma once
// The overlay's lifecycle lines: "overlay lifecycle: app_version={} platform=macos {}"
// in the diagnostic log, and at information level in the application log.

#include <string_view>

namespace vk::window {

// `stage` is key=value fields beginning with "stage=". Never fails.
void overlay_lifecycle_diagnostic(std::string_view stage);

}  // namespace vk::window
