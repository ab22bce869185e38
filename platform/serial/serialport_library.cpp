#include "platform/serial/serialport_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::platform {
namespace {

Result<std::unique_ptr<Serialport>, std::string> load() {
    return dynlib::load_table<Serialport>(SERIALPORT_SONAME, [](dynlib::Binder& bind, Serialport& s) {
        bind(s.sp_list_ports, "sp_list_ports");
        bind(s.sp_free_port_list, "sp_free_port_list");
        bind(s.sp_get_port_by_name, "sp_get_port_by_name");
        bind(s.sp_free_port, "sp_free_port");
        bind(s.sp_get_port_name, "sp_get_port_name");
        bind(s.sp_get_port_transport, "sp_get_port_transport");
        bind(s.sp_get_port_usb_vid_pid, "sp_get_port_usb_vid_pid");
        bind(s.sp_get_port_handle, "sp_get_port_handle");
        bind(s.sp_open, "sp_open");
        bind(s.sp_close, "sp_close");
        bind(s.sp_set_baudrate, "sp_set_baudrate");
        bind(s.sp_set_bits, "sp_set_bits");
        bind(s.sp_set_parity, "sp_set_parity");
        bind(s.sp_set_stopbits, "sp_set_stopbits");
        bind(s.sp_set_flowcontrol, "sp_set_flowcontrol");
        bind(s.sp_blocking_write, "sp_blocking_write");
        bind(s.sp_blocking_read_next, "sp_blocking_read_next");
        bind(s.sp_drain, "sp_drain");
        bind(s.sp_flush, "sp_flush");
        bind(s.sp_last_error_message, "sp_last_error_message");
        bind(s.sp_free_error_message, "sp_free_error_message");
    });
}

}  // namespace

Result<const Serialport*, std::string> open_serialport() {
    static dynlib::Loaded<Serialport> serialport(&load);
    return serialport.get();
}

}  // namespace vk::platform
