#pragma once
// Serial ports: enumeration (name and, for USB ports, the vendor id) and one
// port opened for this process alone. A port is owned by its handle: dropping
// the handle closes it and lets the next opener in. Reads wait at most the
// slice given (callers keep their own deadlines and read again); writes send
// every byte or fail.
//
// Exclusive means the terminal's exclusive mode (TIOCEXCL) and a non-blocking
// exclusive lock on the open device, so another process (or another handle of
// this one) holding the port makes an open fail.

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

struct SerialPortInfo {
    std::string name;
    // Absent for a port that is not on USB.
    std::optional<std::uint16_t> usb_vendor_id;

    [[nodiscard]] bool operator==(const SerialPortInfo&) const = default;
};

struct SerialError {
    std::string text;
    // Set when libserialport itself cannot be opened: the program is missing
    // a part, which no reconnecting mends.
    bool library_missing = false;
};

template <class T>
using SerialResult = Result<T, SerialError>;

// Always 8 data bits, no parity, one stop bit, no flow control, raw bytes.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    // Every byte of `bytes`, or an error.
    virtual SerialResult<void> write(std::span<const std::uint8_t> bytes) = 0;
    // What has arrived, at most `buffer.size()` bytes, waiting at most `wait`
    // for the first; 0 when nothing came in time.
    virtual SerialResult<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
    virtual SerialResult<void> set_baud(std::uint32_t baud) = 0;
    // Drops what was received and not yet read.
    virtual SerialResult<void> discard_input() = 0;
};

class Serial {
public:
    virtual ~Serial() = default;
    virtual SerialResult<std::vector<SerialPortInfo>> list_ports() = 0;
    virtual SerialResult<std::unique_ptr<SerialPort>> open_exclusive(std::string_view name, std::uint32_t baud) = 0;
};

}  // namespace vk::platform
