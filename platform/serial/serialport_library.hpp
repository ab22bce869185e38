#pragma once
// libserialport, reached only through here: opened by soname when the
// libserialport back end is first asked for ports, not linked into the
// program, so that a start does not map it.

#include "base/result.hpp"

#include <libserialport.h>

#include <string>

namespace vk::platform {

inline constexpr const char* SERIALPORT_SONAME = "libserialport.so.0";

struct Serialport {
    decltype(&::sp_list_ports) sp_list_ports = nullptr;
    decltype(&::sp_free_port_list) sp_free_port_list = nullptr;
    decltype(&::sp_get_port_by_name) sp_get_port_by_name = nullptr;
    decltype(&::sp_free_port) sp_free_port = nullptr;
    decltype(&::sp_get_port_name) sp_get_port_name = nullptr;
    decltype(&::sp_get_port_transport) sp_get_port_transport = nullptr;
    decltype(&::sp_get_port_usb_vid_pid) sp_get_port_usb_vid_pid = nullptr;
    decltype(&::sp_get_port_handle) sp_get_port_handle = nullptr;
    decltype(&::sp_open) sp_open = nullptr;
    decltype(&::sp_close) sp_close = nullptr;
    decltype(&::sp_set_baudrate) sp_set_baudrate = nullptr;
    decltype(&::sp_set_bits) sp_set_bits = nullptr;
    decltype(&::sp_set_parity) sp_set_parity = nullptr;
    decltype(&::sp_set_stopbits) sp_set_stopbits = nullptr;
    decltype(&::sp_set_flowcontrol) sp_set_flowcontrol = nullptr;
    decltype(&::sp_blocking_write) sp_blocking_write = nullptr;
    decltype(&::sp_blocking_read_next) sp_blocking_read_next = nullptr;
    decltype(&::sp_drain) sp_drain = nullptr;
    decltype(&::sp_flush) sp_flush = nullptr;
    decltype(&::sp_last_error_message) sp_last_error_message = nullptr;
    decltype(&::sp_free_error_message) sp_free_error_message = nullptr;
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Serialport*, std::string> open_serialport();

}  // namespace vk::platform
