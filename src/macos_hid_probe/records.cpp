/*
 * Parses the native helper's JSON snapshot and rewrites it as newline-separated JSON device lines.
 * The describe overloads tell the json library how to read the transport enum and the two records.
 * read_native_snapshot parses with those descriptions. native_observation_records then checks, in
 * order, byte size, parse result, schema and device count, and each device's properties before it
 * writes anything. Any failure rejects the whole answer with one tagged error text, and no partial
 * output is returned.
 */
#include "macos_hid_probe/records.hpp"

#include "ai_keyboard_identity/identity.hpp"
#include "base/json/json.hpp"

#include <fmt/format.h>

namespace vk::macos_hid_native {

// Only the strings "usb" and "bluetooth" map to a value, so any other transport string fails the
// parse; a null or missing transport leaves the device's optional transport empty.
inline auto describe(json::tag<NativeTransport>) {
    return json::enumeration<NativeTransport>({{"usb", NativeTransport::usb}, {"bluetooth", NativeTransport::bluetooth}});
}

inline auto describe(json::tag<NativeDevice>) {
    using namespace json;
    // Fields without required() may be absent and then read as empty; the tests show a device with
    // no IDs printing null. refuse_unknown turns an extra key into a parse error that names the
    // allowed fields.
    return record<NativeDevice>("NativeDevice", field("vendor_id", &NativeDevice::vendor_id),
                                field("product_id", &NativeDevice::product_id),
                                field("usage_page", &NativeDevice::usage_page), field("usage", &NativeDevice::usage),
                                field("transport", &NativeDevice::transport),
                                field("product", &NativeDevice::product).required(),
                                field("manufacturer", &NativeDevice::manufacturer).required(),
                                field("registry_id", &NativeDevice::registry_id).required())
        .refuse_unknown()
        .object_only();
}

inline auto describe(json::tag<NativeSnapshot>) {
    using namespace json;
    return record<NativeSnapshot>("NativeSnapshot", field("schema", &NativeSnapshot::schema).required(),
                                  field("devices", &NativeSnapshot::devices).required())
        .refuse_unknown()
        .object_only();
}

}  // namespace vk::macos_hid_native

namespace vk::macos_hid_probe {

namespace {

using macos_hid_native::NativeDevice;
using macos_hid_native::NativeTransport;

// Every protocol failure carries this prefix, so a caller can tell it apart from the transport
// error further down.
std::string protocol_error(std::string_view what) { return fmt::format("[MAC_HID_NATIVE_PROTOCOL] {}", what); }

// Absent IDs default to 0, which matches neither exact pair. Such a device can still qualify
// through the second test. That test needs usage page 0xFF00, usage 2 and a product or
// manufacturer name that the identity check accepts.
bool is_candidate(const NativeDevice& device) {
    const std::uint16_t vendor = device.vendor_id.value_or(0);
    const std::uint16_t product = device.product_id.value_or(0);
    if ((vendor == 0x303A && product == 0x1006) || (vendor == 0x3A02 && product == 0x0630)) return true;
    return device.usage_page == 0xFF00 && device.usage == 0x0002 &&
           (ai_keyboard_identity::is_known_ai_keyboard_name(device.product) ||
            ai_keyboard_identity::is_known_ai_keyboard_name(device.manufacturer));
}

// The key is always written, with null when the value is absent, so every output line has the same
// keys.
void optional_number(json::Writer& w, std::string_view key, const std::optional<std::uint16_t>& value) {
    w.key(key);
    if (value) w.unsigned_integer(*value);
    else w.null();
}

}  // namespace

// The parser's own error text is passed through unchanged; native_observation_records adds the
// protocol prefix.
Result<macos_hid_native::NativeSnapshot, std::string> read_native_snapshot(std::string_view bytes) {
    auto snapshot = json::parse<macos_hid_native::NativeSnapshot>(bytes);
    if (!snapshot) return fail(std::move(snapshot.error().text));
    return std::move(*snapshot);
}

Result<std::string, std::string> native_observation_records(std::string_view bytes) {
    // The size is checked before parsing, so an oversized answer is never parsed; a document of
    // exactly the limit passes.
    if (bytes.size() > macos_hid_native::MAX_DOCUMENT_BYTES) {
        return fail(protocol_error("response exceeds byte limit"));
    }
    auto snapshot = read_native_snapshot(bytes);
    if (!snapshot) return fail(protocol_error(fmt::format("invalid response: {}", snapshot.error())));
    // The schema must equal the expected string exactly; a later version such as ".v2" is refused,
    // not read.
    if (snapshot->schema != macos_hid_native::NATIVE_SCHEMA || snapshot->devices.size() > macos_hid_native::MAX_DEVICES) {
        return fail(protocol_error("unsupported schema or device count"));
    }
    std::string out;
    for (const NativeDevice& device : snapshot->devices) {
        // A zero registry ID or an overlong name fails the whole answer, not just this device.
        if (device.registry_id == 0 || device.product.size() > macos_hid_native::MAX_STRING_BYTES ||
            device.manufacturer.size() > macos_hid_native::MAX_STRING_BYTES) {
            return fail(protocol_error("invalid device properties"));
        }
        // A device with no transport is skipped unless it looks like a candidate keyboard. A
        // candidate without a transport fails everything, so it is never silently dropped.
        if (!device.transport) {
            if (is_candidate(device)) {
                return fail(std::string("[MAC_HID_NATIVE_TRANSPORT] cannot determine candidate transport"));
            }
            continue;
        }
        // Each line uses a fresh writer, so keys appear in the fixed order below and take() yields
        // exactly one object.
        json::Writer w;
        w.begin_object();
        w.key("type");
        w.string("device");
        optional_number(w, "VendorID", device.vendor_id);
        optional_number(w, "ProductID", device.product_id);
        optional_number(w, "PrimaryUsagePage", device.usage_page);
        optional_number(w, "PrimaryUsage", device.usage);
        w.key("Transport");
        // Any transport other than usb prints as "Bluetooth", because the enum maps only these two
        // values.
        w.string(*device.transport == NativeTransport::usb ? "USB" : "Bluetooth");
        w.key("Product");
        w.string(device.product);
        w.key("Manufacturer");
        w.string(device.manufacturer);
        w.key("IORegistryEntryID");
        w.unsigned_integer(device.registry_id);
        w.end_object();
        out += w.take();
        out.push_back('\n');
    }
    // If no device had a transport, or the list was empty, the result is an empty string, which
    // counts as success.
    return out;
}

}  // namespace vk::macos_hid_probe
