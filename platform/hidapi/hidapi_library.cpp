#include "platform/hidapi/hidapi_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::platform::hidapi {
namespace {

Result<std::unique_ptr<Hidapi>, std::string> load() {
    return dynlib::load_table<Hidapi>(HIDAPI_SONAME, [](dynlib::Binder& bind, Hidapi& h) {
        bind(h.hid_init, "hid_init");
        bind(h.hid_enumerate, "hid_enumerate");
        bind(h.hid_free_enumeration, "hid_free_enumeration");
        bind(h.hid_open_path, "hid_open_path");
        bind(h.hid_close, "hid_close");
        bind(h.hid_error, "hid_error");
        bind(h.hid_write, "hid_write");
        bind(h.hid_read_timeout, "hid_read_timeout");
        bind(h.hid_send_feature_report, "hid_send_feature_report");
        bind(h.hid_get_feature_report, "hid_get_feature_report");
    });
}

}  // namespace

Result<const Hidapi*, std::string> open_hidapi() {
    static dynlib::Loaded<Hidapi> hidapi(&load);
    return hidapi.get();
}

}  // namespace vk::platform::hidapi
