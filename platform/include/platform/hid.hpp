#pragma once
// HID devices: enumeration, opening by path, feature reports and timed reads.
// Each user makes its own context (its own device list) and owns the handles it
// opens; nothing is shared between users. The hidapi back end serves real
// devices (platform/hidapi.hpp); the simulated world serves the tests.

#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::platform {

// hidapi's bus numbering.
enum class HidBusType : std::uint8_t { unknown = 0, usb = 1, bluetooth = 2, i2c = 3, spi = 4 };

// "Usb", "Bluetooth", "I2c", "Spi", "Unknown".
[[nodiscard]] std::string_view hid_bus_type_debug(HidBusType bus);

struct HidDeviceInfo {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    // Absent when the device's string could not be converted to text.
    std::optional<std::string> product_string;
    std::optional<std::string> manufacturer_string;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    HidBusType bus_type = HidBusType::unknown;

    // The strings as readers see them: an absent one is "".
    [[nodiscard]] std::string_view product() const { return product_string ? *product_string : std::string_view{}; }
    [[nodiscard]] std::string_view manufacturer() const {
        return manufacturer_string ? *manufacturer_string : std::string_view{};
    }
};

// The kind of the operating-system error under a failure, when there is one.
enum class HidIoKind { permission_denied, would_block, other };

struct HidError {
    std::optional<HidIoKind> io_kind;
    std::string text;
    // Set when hidapi itself cannot be opened: the program is missing a part,
    // which no reconnecting mends.
    bool library_missing = false;
};

class HidDevice {
public:
    virtual ~HidDevice() = default;
    // `report` starts with the report id; answers the bytes written.
    virtual Result<std::size_t, HidError> send_feature_report(std::span<const std::uint8_t> report) = 0;
    // `buffer[0]` holds the report id asked for; answers the bytes read into it.
    virtual Result<std::size_t, HidError> get_feature_report(std::span<std::uint8_t> buffer) = 0;
    // An output report (`report` starts with the report id); answers the bytes written.
    virtual Result<std::size_t, HidError> write(std::span<const std::uint8_t> report) = 0;
    // One input report, waiting at most `timeout`; 0 when none came in time.
    virtual Result<std::size_t, HidError> read_timeout(std::span<std::uint8_t> buffer,
                                                       std::chrono::milliseconds timeout) = 0;
};

enum class HidExclusive { on, off };

class HidContext {
public:
    virtual ~HidContext() = default;
    // The devices as enumerated when the context was made or last refreshed.
    [[nodiscard]] virtual const std::vector<HidDeviceInfo>& devices() const = 0;
    virtual Result<void, HidError> refresh() = 0;
    // Whether later opens take the device for this process alone.
    virtual void set_open_exclusive(HidExclusive exclusive) = 0;
    virtual Result<std::unique_ptr<HidDevice>, HidError> open_path(std::string_view path) = 0;
};

class Hid {
public:
    virtual ~Hid() = default;
    virtual Result<std::unique_ptr<HidContext>, HidError> create_context() = 0;
};

}  // namespace vk::platform
