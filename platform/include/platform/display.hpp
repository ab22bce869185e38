#pragma once
// Monitors and the geometry types of the window system. Positions and sizes are
// physical pixels; logical points are physical pixels divided by the scale factor.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::platform {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    [[nodiscard]] bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    [[nodiscard]] bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    [[nodiscard]] bool operator==(const LogicalSize&) const = default;
};

struct PhysicalRect {
    PhysicalPosition position;
    PhysicalSize size;
    [[nodiscard]] bool operator==(const PhysicalRect&) const = default;
    [[nodiscard]] bool contains(PhysicalPosition point) const;
};

struct Monitor {
    std::optional<std::string> name;
    double scale_factor = 1.0;
    PhysicalRect frame;
    // The frame without menu bar and Dock.
    PhysicalRect work_area;
    [[nodiscard]] bool operator==(const Monitor&) const = default;
};

class Displays {
public:
    virtual ~Displays() = default;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
};

}  // namespace vk::platform
