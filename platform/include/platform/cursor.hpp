#pragma once
// The mouse cursor as the window server reports it: read from an event made on
// an event source with the HID-system state. Global display coordinates in
// points, origin at the top left of the primary display.

#include "base/result.hpp"

namespace vk::platform {

struct CursorLocation {
    double x = 0;
    double y = 0;
    [[nodiscard]] bool operator==(const CursorLocation&) const = default;
};

class Cursor {
public:
    virtual ~Cursor() = default;
    // Fails when the event source or the event cannot be created.
    virtual Result<CursorLocation> location_from_hid_event() = 0;
};

}  // namespace vk::platform
