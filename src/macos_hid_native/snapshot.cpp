/*
 * Serialises a NativeSnapshot to compact JSON with json::Writer: the schema, then one object per
 * device with keys in a fixed order. Missing ids, usages and transport are written as null, while
 * product and manufacturer are always strings, possibly empty.
 */
#include "macos_hid_native/snapshot.hpp"

#include "base/json/write.hpp"

namespace vk::macos_hid_native {

std::string_view native_transport_text(NativeTransport transport) {
    // Every value other than usb is written as "bluetooth".
    return transport == NativeTransport::usb ? "usb" : "bluetooth";
}

std::string write_native_snapshot(const NativeSnapshot& snapshot) {
    json::Writer w;
    // Shared by the four optional 16-bit fields: writes the key, then either the number or null.
    auto optional_u16 = [&](std::string_view key, const std::optional<std::uint16_t>& value) {
        w.key(key);
        if (value) w.unsigned_integer(*value);
        else w.null();
    };
    w.begin_object();
    w.key("schema");
    w.string(snapshot.schema);
    w.key("devices");
    w.begin_array();
    for (const NativeDevice& device : snapshot.devices) {
        w.begin_object();
        optional_u16("vendor_id", device.vendor_id);
        optional_u16("product_id", device.product_id);
        optional_u16("usage_page", device.usage_page);
        optional_u16("usage", device.usage);
        w.key("transport");
        if (device.transport) w.string(native_transport_text(*device.transport));
        else w.null();
        w.key("product");
        w.string(device.product);
        w.key("manufacturer");
        w.string(device.manufacturer);
        w.key("registry_id");
        w.unsigned_integer(device.registry_id);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace vk::macos_hid_native
