// The Bluetooth world-file key "bluetooth", the socket ops ble_peripheral,
// ble_drop, ble_notify, ble_behaviour (a mode other than "hold" sends the
// callbacks held so far), and "events" (the world's event log,
// where every connect, cancel, read, write and set-notify appears as "ble").
#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/world.hpp"

#include <chrono>

namespace vk::platform::sim {

namespace {

// One descriptor as a world file writes it. The UUID and hex are only checked in peripheral_spec,
// so a JSON read error and a content error get separate messages.
struct WorldDescriptor {
    std::string uuid;
    std::optional<std::string> value;  // hex; none: the descriptor has no value
};

// uuid must be present; an absent value leaves the optional empty. refuse_unknown turns any other
// key into an error, so a misspelt key fails the read instead of being ignored.
auto describe(json::tag<WorldDescriptor>) {
    using namespace json;
    return record<WorldDescriptor>("descriptor", field("uuid", &WorldDescriptor::uuid).required(),
                                   field("value", &WorldDescriptor::value))
        .refuse_unknown();
}

struct WorldCharacteristic {
    std::string uuid;
    // A raw bit set passed through to the spec unchanged; no bit is checked here.
    std::uint64_t properties = 0;
    std::optional<std::string> value;  // hex
    std::vector<WorldDescriptor> descriptors;
};

// properties and descriptors default to 0 and empty when absent. value stays none.
auto describe(json::tag<WorldCharacteristic>) {
    using namespace json;
    return record<WorldCharacteristic>("characteristic", field("uuid", &WorldCharacteristic::uuid).required(),
                                       field("properties", &WorldCharacteristic::properties).defaulted(),
                                       field("value", &WorldCharacteristic::value),
                                       field("descriptors", &WorldCharacteristic::descriptors).defaulted())
        .refuse_unknown();
}

struct WorldService {
    std::string uuid;
    // Keeps true when the key is absent, since the field is defaulted.
    bool primary = true;
    std::vector<WorldCharacteristic> characteristics;
};

auto describe(json::tag<WorldService>) {
    using namespace json;
    return record<WorldService>("service", field("uuid", &WorldService::uuid).required(),
                                field("primary", &WorldService::primary).defaulted(),
                                field("characteristics", &WorldService::characteristics).defaulted())
        .refuse_unknown();
}

struct WorldPeripheral {
    std::string uuid;
    std::optional<std::string> name;
    // The system-level connection flag copied into BlePeripheralSpec.connected; it is not the
    // connection state.
    bool connected = false;
    std::vector<WorldService> services;
};

auto describe(json::tag<WorldPeripheral>) {
    using namespace json;
    return record<WorldPeripheral>("peripheral", field("uuid", &WorldPeripheral::uuid).required(),
                                   field("name", &WorldPeripheral::name),
                                   field("connected", &WorldPeripheral::connected).defaulted(),
                                   field("services", &WorldPeripheral::services).defaulted())
        .refuse_unknown();
}

// authorization and state are plain integers, so apply_bluetooth can report an out-of-range number
// before casting it to the enum.
struct WorldBluetooth {
    std::optional<std::int64_t> authorization;
    std::optional<std::int64_t> state;
    std::vector<WorldPeripheral> peripherals;
};

auto describe(json::tag<WorldBluetooth>) {
    using namespace json;
    return record<WorldBluetooth>("bluetooth", field("authorization", &WorldBluetooth::authorization),
                                  field("state", &WorldBluetooth::state),
                                  field("peripherals", &WorldBluetooth::peripherals).defaulted())
        .refuse_unknown();
}

// op is a field so the whole request, op included, reads without tripping refuse_unknown. The same
// holds for the other request types below.
struct DropRequest {
    std::string op;
    std::string uuid;
    bool reconnected = false;
};

// reconnected defaults to false.
auto describe(json::tag<DropRequest>) {
    using namespace json;
    return record<DropRequest>("ble_drop request", field("op", &DropRequest::op), field("uuid", &DropRequest::uuid),
                               field("reconnected", &DropRequest::reconnected).defaulted())
        .refuse_unknown();
}

struct NotifyRequest {
    std::string op;
    std::string uuid;
    std::string characteristic;
    std::string value;
};

auto describe(json::tag<NotifyRequest>) {
    using namespace json;
    return record<NotifyRequest>("ble_notify request", field("op", &NotifyRequest::op),
                                 field("uuid", &NotifyRequest::uuid),
                                 field("characteristic", &NotifyRequest::characteristic),
                                 field("value", &NotifyRequest::value))
        .refuse_unknown();
}

struct BehaviourRequest {
    std::string op;
    std::string uuid;
    std::string operation;
    std::string mode;
    std::optional<std::string> error;
    // Defaults to 0 when absent.
    std::uint64_t delay_ms = 0;
};

auto describe(json::tag<BehaviourRequest>) {
    using namespace json;
    return record<BehaviourRequest>("ble_behaviour request", field("op", &BehaviourRequest::op),
                                    field("uuid", &BehaviourRequest::uuid),
                                    field("operation", &BehaviourRequest::operation),
                                    field("mode", &BehaviourRequest::mode), field("error", &BehaviourRequest::error),
                                    field("delay_ms", &BehaviourRequest::delay_ms).defaulted())
        .refuse_unknown();
}

struct EventsRequest {
    std::string op;
    // Defaults to 0 when absent.
    std::uint64_t since = 0;
};

auto describe(json::tag<EventsRequest>) {
    using namespace json;
    return record<EventsRequest>("events request", field("op", &EventsRequest::op),
                                 field("since", &EventsRequest::since).defaulted())
        .refuse_unknown();
}

// Returns the canonical form from bt::uuid_string. Example: where "services[0]: " and text "xyz"
// fail with "services[0]: bad UUID: xyz".
Result<std::string, std::string> checked_uuid(const std::string& where, const std::string& text) {
    auto uuid = bt::uuid_string(text);
    if (!uuid) return fail(where + "bad UUID: " + text);
    return *uuid;
}

Result<bt::Bytes, std::string> checked_hex(const std::string& where, const std::string& text) {
    // Upper-case and lower-case hex digits are both accepted.
    auto bytes = crypto::hex_decode(text, crypto::HexCase::any);
    if (!bytes) return fail(where + "bad hex value: " + text);
    return std::move(*bytes);
}

// The peripheral as the simulation takes it; `where` starts each error text.
Result<BlePeripheralSpec, std::string> peripheral_spec(const std::string& where, const WorldPeripheral& in) {
    BlePeripheralSpec out;
    out.uuid = VK_TRY(checked_uuid(where, in.uuid));
    // Takes a 36-character canonical string as the 128-bit form the message names; any shorter
    // canonical UUID is refused.
    if (out.uuid.size() != 36) return fail(where + "a peripheral needs a 128-bit UUID: " + in.uuid);
    out.name = in.name;
    out.connected = in.connected;
    for (std::size_t s = 0; s < in.services.size(); ++s) {
        const WorldService& service = in.services[s];
        // Prefixes nest, so a deep error reads e.g. "bluetooth: peripherals[1]: services[0]:
        // characteristics[2]: descriptors[0]: bad hex value: zz".
        const std::string at_s = where + "services[" + std::to_string(s) + "]: ";
        BleServiceSpec spec{.primary = service.primary};
        spec.uuid = VK_TRY(checked_uuid(at_s, service.uuid));
        for (std::size_t c = 0; c < service.characteristics.size(); ++c) {
            const WorldCharacteristic& ch = service.characteristics[c];
            const std::string at_c = at_s + "characteristics[" + std::to_string(c) + "]: ";
            BleCharacteristicSpec cs{.properties = ch.properties};
            cs.uuid = VK_TRY(checked_uuid(at_c, ch.uuid));
            if (ch.value) cs.value = VK_TRY(checked_hex(at_c, *ch.value));
            for (std::size_t d = 0; d < ch.descriptors.size(); ++d) {
                const std::string at_d = at_c + "descriptors[" + std::to_string(d) + "]: ";
                BleDescriptorSpec ds;
                ds.uuid = VK_TRY(checked_uuid(at_d, ch.descriptors[d].uuid));
                if (ch.descriptors[d].value) ds.value = VK_TRY(checked_hex(at_d, *ch.descriptors[d].value));
                cs.descriptors.push_back(std::move(ds));
            }
            spec.characteristics.push_back(std::move(cs));
        }
        out.services.push_back(std::move(spec));
    }
    return out;
}

// Validates the whole key before touching the simulation: ranges first, then every peripheral. A
// bad peripheral at index 3 leaves the authorization, the state and peripherals 0 to 2 unapplied.
Result<void, std::string> apply_bluetooth(World& world, const json::Value& value) {
    if (!value.is_object()) return fail(std::string("bluetooth: expected an object"));
    auto in = json::read<WorldBluetooth>(value);
    if (!in) return fail("bluetooth: " + in.error().text);
    if (in->authorization && (*in->authorization < 0 || *in->authorization > 3)) {
        return fail("bluetooth: authorization must be 0 to 3: " + std::to_string(*in->authorization));
    }
    if (in->state && (*in->state < 0 || *in->state > 5)) {
        return fail("bluetooth: state must be 0 to 5: " + std::to_string(*in->state));
    }
    std::vector<BlePeripheralSpec> peripherals;
    for (std::size_t i = 0; i < in->peripherals.size(); ++i) {
        auto spec = peripheral_spec("bluetooth: peripherals[" + std::to_string(i) + "]: ", in->peripherals[i]);
        if (!spec) return fail(std::move(spec.error()));
        peripherals.push_back(std::move(*spec));
    }
    BluetoothSim& ble = world.bluetooth_sim();
    // The casts rely on the 0–3 and 0–5 checks above.
    if (in->authorization) ble.set_authorization(static_cast<bt::Authorization>(*in->authorization));
    if (in->state) ble.set_state(static_cast<bt::ManagerState>(*in->state));
    // A UUID already present replaces the earlier peripheral, since BluetoothSim::add_peripheral
    // assigns by key.
    for (auto& spec : peripherals) ble.add_peripheral(std::move(spec));
    return {};
}

std::string unknown_peripheral(std::string_view uuid) { return "unknown peripheral: " + std::string(uuid); }

OpResult add_peripheral(World& world, const json::Object& request) {
    // The request is the peripheral's own fields plus "op". op is removed because WorldPeripheral
    // refuses unknown keys.
    json::Object fields = request;
    fields.erase("op");
    auto in = json::read<WorldPeripheral>(json::Value(std::move(fields)));
    if (!in) return fail(bad_request(in.error().text));
    // An empty prefix, so errors start straight at "bad UUID" or at "services[…]".
    auto spec = peripheral_spec("", *in);
    if (!spec) return fail(bad_request(spec.error()));
    world.bluetooth_sim().add_peripheral(std::move(*spec));
    return json::Object{};
}

OpResult drop_peripheral(World& world, const json::Object& request) {
    auto in = json::read<DropRequest>(json::Value(request));
    if (!in) return fail(bad_request(in.error().text));
    // Checked here because drop() returns silently on an unknown UUID, and the caller should hear
    // of it.
    if (!world.bluetooth_sim().knows(in->uuid)) return fail(unknown_peripheral(in->uuid));
    world.bluetooth_sim().drop(in->uuid, in->reconnected);
    return json::Object{};
}

OpResult notify_value(World& world, const json::Object& request) {
    auto in = json::read<NotifyRequest>(json::Value(request));
    if (!in) return fail(bad_request(in.error().text));
    // The hex is checked before any lookup, so a bad value is a bad request even for an unknown
    // peripheral.
    auto value = checked_hex("", in->value);
    if (!value) return fail(bad_request(value.error()));
    BluetoothSim& ble = world.bluetooth_sim();
    if (!ble.knows(in->uuid)) return fail(unknown_peripheral(in->uuid));
    if (ble.characteristic(in->uuid, in->characteristic) == nullptr) {
        return fail("unknown characteristic: " + in->characteristic);
    }
    const bool sent = ble.notify(in->uuid, in->characteristic, std::move(*value));
    // notified is false when the characteristic is not notifying or has no home manager. The value
    // is stored either way.
    return json::Object{{"notified", sent}};
}

OpResult set_behaviour(World& world, const json::Object& request) {
    auto in = json::read<BehaviourRequest>(json::Value(request));
    if (!in) return fail(bad_request(in.error().text));
    auto op = parse_ble_operation(in->operation);
    // Operation and mode are validated before the peripheral lookup, so a bad mode is reported
    // even for an unknown UUID.
    if (!op) return fail(bad_request("unknown operation: " + in->operation));
    BleBehaviour behaviour;
    if (in->mode == "answer") {
        behaviour.mode = BleBehaviour::Mode::answer;
    } else if (in->mode == "fail") {
        behaviour.mode = BleBehaviour::Mode::fail;
    } else if (in->mode == "hold") {
        behaviour.mode = BleBehaviour::Mode::hold;
    } else if (in->mode == "delay") {
        behaviour.mode = BleBehaviour::Mode::delay;
    } else {
        return fail(bad_request("mode must be \"answer\", \"fail\", \"hold\" or \"delay\": " + in->mode));
    }
    // error and delay are set whatever the mode. Core::answer reads the error only in fail mode
    // and the delay only in delay mode.
    if (in->error) behaviour.error = *in->error;
    behaviour.delay = std::chrono::milliseconds(in->delay_ms);
    BluetoothSim& ble = world.bluetooth_sim();
    if (!ble.knows(in->uuid)) return fail(unknown_peripheral(in->uuid));
    ble.set_behaviour(in->uuid, *op, behaviour);
    // Leaving "hold" sends what was held, so a held operation can be let go from outside.
    const std::size_t released = behaviour.mode == BleBehaviour::Mode::hold ? 0 : ble.release(in->uuid, *op);
    // released counts the held callbacks delivered; it is always 0 for hold. Example: two reads
    // held, then mode "answer" for read gives 2.
    return json::Object{{"released", released}};
}

OpResult world_events(World& world, const json::Object& request) {
    auto in = json::read<EventsRequest>(json::Value(request));
    if (!in) return fail(bad_request(in.error().text));
    // since defaults to 0. The reply carries the page's events and its next value.
    auto page = world.events().since(in->since);
    json::Array events;
    for (auto& event : page.events) events.push_back(json::Value(std::move(event)));
    return json::Object{{"events", std::move(events)}, {"next", page.next}};
}

}  // namespace

// The handlers above are all in an anonymous namespace; this is the only way they are reached.
void add_bluetooth_controls(ControlTable& table) {
    table.add_world_key("bluetooth", apply_bluetooth);
    table.add_op("ble_peripheral", add_peripheral);
    table.add_op("ble_drop", drop_peripheral);
    table.add_op("ble_notify", notify_value);
    table.add_op("ble_behaviour", set_behaviour);
    table.add_op("events", world_events);
}

}  // namespace vk::platform::sim
