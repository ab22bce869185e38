#pragma once
// libserialport, reached only through here: opened by soname when the
// libserialport back end is first asked for ports, not linked into the
// program, so that a start does not map it.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <libserialport.h>

#include <string>

namespace vk::platform {

inline constexpr const char* SERIALPORT_SONAME = "libserialport.so.0";

#define VK_SERIALPORT_FUNCTIONS(X) \
    X(sp_list_ports)               \
    X(sp_free_port_list)           \
    X(sp_get_port_by_name)         \
    X(sp_free_port)                \
    X(sp_get_port_name)            \
    X(sp_get_port_transport)       \
    X(sp_get_port_usb_vid_pid)     \
    X(sp_get_port_handle)          \
    X(sp_open)                     \
    X(sp_close)                    \
    X(sp_set_baudrate)             \
    X(sp_set_bits)                 \
    X(sp_set_parity)               \
    X(sp_set_stopbits)             \
    X(sp_set_flowcontrol)          \
    X(sp_blocking_write)           \
    X(sp_blocking_read_next)       \
    X(sp_drain)                    \
    X(sp_flush)                    \
    X(sp_last_error_message)       \
    X(sp_free_error_message)

struct Serialport {
    VK_SERIALPORT_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Serialport*, std::string> open_serialport();

}  // namespace vk::platform
