/*
 * Binds the hidapi function table once per process through a function-local static loader, so
 * every caller of open_hidapi shares one table.
 */
#include "platform/hidapi/hidapi_library.hpp"

#include <memory>

namespace vk::platform::hidapi {
namespace {

Result<std::unique_ptr<Hidapi>, std::string> load() {
    return dynlib::load_table<Hidapi>(HIDAPI_SONAME, VK_DYNLIB_BIND_ALL(VK_HIDAPI_FUNCTIONS));
}

}  // namespace

Result<const Hidapi*, std::string> open_hidapi() {
    static dynlib::Loaded<Hidapi> hidapi(&load);
    return hidapi.get();
}

}  // namespace vk::platform::hidapi
