// The simulated serial ports from outside: the world-file key "serial_ports"
// (a list of ports present at start), "serial_backend" ("libserialport": the
// machine's own ports instead of the simulated ones; "sim": back to them) and
// the socket ops "serial_attach" {"port": {...}} and "serial_detach" {"name"}.
// A port: {"name", "usb_vid": number or null (not on USB), "device": the
// terminal device's path}.
#include "platform/serial_backends.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

#include <algorithm>
#include <limits>

namespace vk::platform::sim {

namespace {

// Unknown and repeated keys are refused before any value is read. Then all three keys are
// required: name a non-empty string, usb_vid null or an unsigned number no larger than 65535, and
// device a non-empty string. Every message starts with where, for example
// "serial_ports[1].usb_vid: ...".
Result<SimSerialPort, std::string> read_port(const json::Value& value, std::string_view where) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return fail(std::string(where) + ": expected an object");
    static constexpr std::string_view KEYS[] = {"name", "usb_vid", "device"};
    for (const auto& member : *object) {
        if (std::ranges::find(KEYS, member.key) == std::end(KEYS))
            return fail(std::string(where) + ": unknown key: " + member.key);
        if (object->count(member.key) > 1) return fail(std::string(where) + ": duplicate key: " + member.key);
    }
    SimSerialPort port;
    const json::Value* name = object->find("name");
    if (name == nullptr || name->if_string() == nullptr || name->if_string()->empty())
        return fail(std::string(where) + ".name: expected a string");
    port.name = *name->if_string();
    const json::Value* vid = object->find("usb_vid");
    // An absent usb_vid is an error while null is accepted: null means not on USB and leaves
    // usb_vendor_id empty.
    if (vid == nullptr) return fail(std::string(where) + ".usb_vid: expected a number from 0 to 65535 or null");
    if (!vid->is_null()) {
        const json::Number* n = vid->if_number();
        auto number = n != nullptr ? n->as_u64() : std::nullopt;
        // A non-number and anything as_u64 does not give fail with the same message, and so does
        // 70000, because it is above 65535.
        if (!number || *number > std::numeric_limits<std::uint16_t>::max())
            return fail(std::string(where) + ".usb_vid: expected a number from 0 to 65535 or null");
        port.usb_vendor_id = static_cast<std::uint16_t>(*number);
    }
    const json::Value* device = object->find("device");
    if (device == nullptr || device->if_string() == nullptr || device->if_string()->empty())
        return fail(std::string(where) + ".device: expected a path");
    port.device = *device->if_string();
    return port;
}

// Malformed input becomes a bad request, while a name already attached is an ordinary failure. The
// name is copied first because the port is moved into attach.
OpResult attach_serial(World& world, const json::Object& request) {
    const json::Value* value = request.find("port");
    if (value == nullptr) return fail(bad_request("port: missing"));
    auto port = read_port(*value, "port");
    if (!port) return fail(bad_request(port.error()));
    const std::string name = port->name;
    if (!world.serial_sim().attach(std::move(*port))) return fail("serial port already attached: " + name);
    return json::Object{};
}

OpResult detach_serial(World& world, const json::Object& request) {
    const json::Value* name = request.find("name");
    // A non-string name is a bad request; a string naming no attached port is an ordinary failure.
    if (name == nullptr || name->if_string() == nullptr) return fail(bad_request("name: expected a string"));
    if (!world.serial_sim().detach(*name->if_string())) return fail("unknown serial port: " + *name->if_string());
    return json::Object{};
}

}  // namespace

void add_serial_controls(ControlTable& table) {
    // Every entry is parsed before any is attached, so a malformed entry adds nothing. A duplicate
    // name, either within the list or matching an already attached port, fails partway through,
    // and the ports attached before it in the loop remain.
    table.add_world_key("serial_ports", [](World& world, const json::Value& value) -> Result<void, std::string> {
        const json::Array* list = value.if_array();
        if (list == nullptr) return fail(std::string("serial_ports: expected a list"));
        std::vector<SimSerialPort> ports;
        for (std::size_t i = 0; i < list->size(); ++i)
            ports.push_back(VK_TRY(read_port((*list)[i], "serial_ports[" + std::to_string(i) + "]")));
        for (auto& port : ports) {
            const std::string name = port.name;
            if (!world.serial_sim().attach(std::move(port))) return fail("serial_ports: duplicate name: " + name);
        }
        return {};
    });
    // Only two strings are accepted: "libserialport" hands world.serial() to the machine's own
    // ports, and "sim" passes nullptr to go back to the simulated ones. Any other value, or a
    // non-string, fails.
    table.add_world_key("serial_backend", [](World& world, const json::Value& value) -> Result<void, std::string> {
        const std::string* name = value.if_string();
        if (name != nullptr && *name == "libserialport") {
            world.use_serial_backend(&libserialport_serial());
            return {};
        }
        if (name != nullptr && *name == "sim") {
            world.use_serial_backend(nullptr);
            return {};
        }
        return fail(std::string(R"(serial_backend: expected "libserialport" or "sim")"));
    });
    table.add_op("serial_attach", attach_serial);
    table.add_op("serial_detach", detach_serial);
}

}  // namespace vk::platform::sim
