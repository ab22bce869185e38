#pragma once
// The serial back ends that talk to real devices: libserialport (the
// machine's serial ports, which the simulated world serves instead of its own
// when the world file says "serial_backend": "libserialport"), and a terminal
// device opened by path with the project's own termios code (what the
// simulated ports open: a pseudo-terminal has no entry libserialport can read).

#include "platform/serial.hpp"

#include <filesystem>

namespace vk::platform {

// The one libserialport back end of the process.
[[nodiscard]] Serial& libserialport_serial();

// Opens the terminal device at `path` raw, 8N1, without flow control, at
// `baud`, for this process alone (TIOCEXCL and an exclusive flock, neither
// waiting).
[[nodiscard]] SerialResult<std::unique_ptr<SerialPort>> open_terminal_exclusive(const std::filesystem::path& path,
                                                                                 std::uint32_t baud);

}  // namespace vk::platform
