/*
 * Binds every symbol named in VK_SERIALPORT_FUNCTIONS from SERIALPORT_SONAME into one Serialport
 * table, which a function-local Loaded holds and open_serialport returns.
 */
#include "platform/serial/serialport_library.hpp"

#include <memory>

namespace vk::platform {
namespace {

Result<std::unique_ptr<Serialport>, std::string> load() {
    return dynlib::load_table<Serialport>(SERIALPORT_SONAME, VK_DYNLIB_BIND_ALL(VK_SERIALPORT_FUNCTIONS));
}

}  // namespace

Result<const Serialport*, std::string> open_serialport() {
    static dynlib::Loaded<Serialport> serialport(&load);
    return serialport.get();
}

}  // namespace vk::platform
