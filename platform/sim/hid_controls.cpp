// The simulated HID devices from outside: the world-file key "hid_devices" (a
// list of devices plugged in at start) and the socket ops "hid_attach" (plug
// in), "hid_detach" (unplug), "hid_input" (the device sends these bytes, hex,
// as one input report) and "hid_feature_log" (the feature reports it received
// from the N-th on, hex). A device: {"path", "bus": "usb" | "bluetooth" |
// "other", "vendor_id", "product_id", "usage_page", "usage", "product",
// "manufacturer", "registry_id", "registry"}; a null string is one the system
// could not convert. "bridge" (an absolute Unix socket path) puts the
// device's far side in another process (HidSim::plug_bridged); one that cannot
// connect fails the world file or the op with "hid bridge unavailable: <path>:
// <error>". "registry" scripts the device in the HID registry:
// {"properties": {"<key>": value, …} (null removes one), "fail": "properties" |
// "properties_missing" | "registry_id", "hang": "properties" | "registry_id",
// "invalidate_iterator_after": bool}. The world-file key "hid_backend" chooses
// where the program's HID devices come from: "hidapi" (this machine's hidraw
// devices) or "sim" (the simulated ones).
#include "base/crypto/crypto.hpp"
#include "platform/hidapi.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/hid_registry_sim.hpp"
#include "platform/sim/world.hpp"

#include <algorithm>
#include <limits>

namespace vk::platform::sim {

namespace {

// A missing key gives 0. Anything as_u64 cannot give, or a value above 65535 (for example 70000),
// fails with a message naming where.key.
Result<std::uint16_t, std::string> u16_member(const json::Object& object, std::string_view key, std::string_view where) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return std::uint16_t{0};
    const json::Number* n = value->if_number();
    auto number = n != nullptr ? n->as_u64() : std::nullopt;
    if (!number || *number > std::numeric_limits<std::uint16_t>::max()) {
        return fail(std::string(where) + "." + std::string(key) + ": expected a number from 0 to 65535");
    }
    return static_cast<std::uint16_t>(*number);
}

// A missing key and null both give an empty optional, which is the "could not convert" string. Any
// other non-string fails.
Result<std::optional<std::string>, std::string> string_member(const json::Object& object, std::string_view key,
                                                              std::string_view where) {
    const json::Value* value = object.find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    const std::string* text = value->if_string();
    if (text == nullptr) return fail(std::string(where) + "." + std::string(key) + ": expected a string or null");
    return std::optional<std::string>(*text);
}

// A missing key gives no call. "properties_missing" is accepted only when missing_allowed, so
// "hang": "properties_missing" fails.
Result<std::optional<RegistryCall>, std::string> registry_call(const json::Object& object, std::string_view key,
                                                               std::string_view where, bool missing_allowed) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return std::optional<RegistryCall>{};
    const std::string* text = value->if_string();
    if (text != nullptr && *text == "properties") return std::optional(RegistryCall::properties);
    if (text != nullptr && *text == "registry_id") return std::optional(RegistryCall::registry_id);
    if (text != nullptr && missing_allowed && *text == "properties_missing") {
        return std::optional(RegistryCall::properties_missing);
    }
    return fail(std::string(where) + "." + std::string(key) + ": expected a registry call");
}

// registry_id comes from the device object's own key, not from inside "registry"; either pointer
// may be null.
Result<RegistryScript, std::string> read_registry(const json::Value* device_id, const json::Value* registry,
                                                  std::string_view where) {
    RegistryScript script;
    if (device_id != nullptr) {
        const json::Number* n = device_id->if_number();
        auto id = n != nullptr ? n->as_u64() : std::nullopt;
        if (!id) return fail(std::string(where) + ".registry_id: expected a number");
        script.registry_id = *id;
    }
    if (registry == nullptr) return script;
    const std::string at = std::string(where) + ".registry";
    const json::Object* object = registry->if_object();
    if (object == nullptr) return fail(at + ": expected an object");
    // Unknown keys are rejected before any value is read.
    for (const auto& member : *object) {
        if (member.key != "properties" && member.key != "fail" && member.key != "hang" &&
            member.key != "invalidate_iterator_after") {
            return fail(at + ": unknown key: " + member.key);
        }
    }
    if (const json::Value* properties = object->find("properties")) {
        if (properties->if_object() == nullptr) return fail(at + ".properties: expected an object");
        for (const auto& member : *properties->if_object()) {
            // Properties keep their JSON order. A null value becomes an empty optional, which
            // set_property later treats as a removal.
            script.properties.emplace_back(member.key, registry_value_from_json(member.value));
        }
    }
    script.fail = VK_TRY(registry_call(*object, "fail", at, true));
    script.hang = VK_TRY(registry_call(*object, "hang", at, false));
    if (const json::Value* after = object->find("invalidate_iterator_after")) {
        if (after->if_bool() == nullptr) return fail(at + ".invalidate_iterator_after: expected a boolean");
        script.invalidate_iterator_after = *after->if_bool();
    }
    return script;
}

// Holds one parsed device so that a whole list can be checked before anything is plugged.
struct DeviceRecord {
    HidDeviceInfo info;
    RegistryScript registry;
    std::optional<std::string> bridge;
};

// Checks run in this order and stop at the first failure: unknown keys, path (a non-empty string),
// bus, the numbers, the strings, registry, then bridge. Bus "other" maps to HidBusType::unknown.
Result<DeviceRecord, std::string> read_device(const json::Value& value, std::string_view where) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string(where) + ": expected an object");
    static constexpr std::string_view KEYS[] = {"path", "bus", "vendor_id", "product_id", "usage_page", "usage",
                                                "product", "manufacturer", "registry_id", "registry", "bridge"};
    for (const auto& member : *object) {
        if (std::ranges::find(KEYS, member.key) == std::end(KEYS)) return fail(std::string(where) + ": unknown key: " + member.key);
    }
    HidDeviceInfo info;
    const json::Value* path = object->find("path");
    if (path == nullptr || path->if_string() == nullptr || path->if_string()->empty()) {
        return fail(std::string(where) + ".path: expected a string");
    }
    info.path = *path->if_string();
    const json::Value* bus = object->find("bus");
    const std::string* bus_text = bus != nullptr ? bus->if_string() : nullptr;
    if (bus_text == nullptr || (*bus_text != "usb" && *bus_text != "bluetooth" && *bus_text != "other")) {
        return fail(std::string(where) + R"(.bus: expected "usb", "bluetooth" or "other")");
    }
    info.bus_type = *bus_text == "usb" ? HidBusType::usb : *bus_text == "bluetooth" ? HidBusType::bluetooth : HidBusType::unknown;
    info.vendor_id = VK_TRY(u16_member(*object, "vendor_id", where));
    info.product_id = VK_TRY(u16_member(*object, "product_id", where));
    info.usage_page = VK_TRY(u16_member(*object, "usage_page", where));
    info.usage = VK_TRY(u16_member(*object, "usage", where));
    info.product_string = VK_TRY(string_member(*object, "product", where));
    info.manufacturer_string = VK_TRY(string_member(*object, "manufacturer", where));
    auto registry = VK_TRY(read_registry(object->find("registry_id"), object->find("registry"), where));
    auto bridge = VK_TRY(string_member(*object, "bridge", where));
    return DeviceRecord{std::move(info), std::move(registry), std::move(bridge)};
}

Result<void, std::string> plug(World& world, DeviceRecord record) {
    // The registry script is installed before plugging. It stays installed even when the bridge
    // cannot connect.
    simulated_hid_registry().script(record.info.path, std::move(record.registry));
    if (!record.bridge) {
        (void)world.hid_sim().plug(std::move(record.info));
        return {};
    }
    auto plugged = world.hid_sim().plug_bridged(std::move(record.info), *record.bridge);
    if (!plugged) return fail(std::move(plugged.error()));
    return {};
}

std::string unknown_device(std::string_view path) { return "unknown hid device: " + std::string(path); }

Result<std::string, std::string> path_of(const json::Object& request) {
    const json::Value* path = request.find("path");
    if (path == nullptr || path->if_string() == nullptr) return fail(bad_request("path: expected a string"));
    return *path->if_string();
}

// Parse errors are reported as bad requests, and an already attached path as an ordinary failure.
// The path check comes before plug, so an attached device's registry script is not replaced.
OpResult attach(World& world, const json::Object& request) {
    const json::Value* device = request.find("device");
    if (device == nullptr) return fail(bad_request("device: missing"));
    auto record = read_device(*device, "device");
    if (!record) return fail(bad_request(record.error()));
    if (world.hid_sim().find(record->info.path)) return fail("hid device already attached: " + record->info.path);
    VK_TRY(plug(world, std::move(*record)));
    return json::Object{};
}

OpResult detach(World& world, const json::Object& request) {
    auto path = VK_TRY(path_of(request));
    if (!world.hid_sim().find(path)) return fail(unknown_device(path));
    world.hid_sim().unplug(path);
    return json::Object{};
}

// The report is checked before the device lookup. A bad report on an unknown path therefore
// reports the report error.
OpResult input(World& world, const json::Object& request) {
    auto path = VK_TRY(path_of(request));
    const json::Value* report = request.find("report");
    const std::string* hex = report != nullptr ? report->if_string() : nullptr;
    auto bytes = hex != nullptr ? crypto::hex_decode(*hex, crypto::HexCase::any) : std::nullopt;
    if (!bytes || bytes->empty()) return fail(bad_request("report: expected hex bytes"));
    auto device = world.hid_sim().find(path);
    if (!device) return fail(unknown_device(path));
    device->send_input(HidBytes(bytes->begin(), bytes->end()));
    return json::Object{};
}

// since defaults to 0, from the first report. next comes from the device and is returned as is,
// alongside the reports in lowercase hex.
OpResult feature_log(World& world, const json::Object& request) {
    auto path = VK_TRY(path_of(request));
    std::uint64_t since = 0;
    if (const json::Value* from = request.find("since")) {
        const json::Number* n = from->if_number();
        auto value = n != nullptr ? n->as_u64() : std::nullopt;
        if (!value) return fail(bad_request("since: expected a number"));
        since = *value;
    }
    auto device = world.hid_sim().find(path);
    if (!device) return fail(unknown_device(path));
    const auto [reports, next] = device->feature_reports_from(since);
    json::Array out;
    for (const auto& report : reports) out.emplace_back(crypto::hex_lower(report));
    return json::Object{{"reports", std::move(out)}, {"next", next}};
}

}  // namespace

void add_hid_controls(ControlTable& table) {
    // Every entry is parsed before any is plugged, so a bad hid_devices[2] plugs none of the list.
    table.add_world_key("hid_devices", [](World& world, const json::Value& value) -> Result<void, std::string> {
        const json::Array* list = value.if_array();
        if (list == nullptr) return fail(std::string("hid_devices: expected a list"));
        std::vector<DeviceRecord> devices;
        for (std::size_t i = 0; i < list->size(); ++i) {
            devices.push_back(VK_TRY(read_device((*list)[i], "hid_devices[" + std::to_string(i) + "]")));
        }
        // A plug failure, such as a bridge that cannot connect, stops here. Devices plugged before
        // it stay plugged.
        for (auto& device : devices) VK_TRY(plug(world, std::move(device)));
        return {};
    });
    // "sim" passes no backend to use_hid_backend. Any other value, including a non-string, fails.
    table.add_world_key("hid_backend", [](World& world, const json::Value& value) -> Result<void, std::string> {
        const std::string* name = value.if_string();
        if (name != nullptr && *name == "hidapi") {
            world.use_hid_backend(&hidapi_hid());
            return {};
        }
        if (name != nullptr && *name == "sim") {
            world.use_hid_backend(nullptr);
            return {};
        }
        return fail(std::string(R"(hid_backend: expected "hidapi" or "sim")"));
    });
    table.add_op("hid_attach", attach);
    table.add_op("hid_detach", detach);
    table.add_op("hid_input", input);
    table.add_op("hid_feature_log", feature_log);
}

}  // namespace vk::platform::sim
