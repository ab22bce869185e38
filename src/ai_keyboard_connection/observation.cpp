/*
 * Turns the probe's line-per-device JSON listing and the system_profiler Bluetooth record into
 * lists of DeviceObservation, ranks them, and folds the best one into an AiKeyboardConnectionState
 * with its user-facing detail text. A listing line is accepted by its vendor and product identity,
 * or by a vendor-page collection whose product or manufacturer is a known keyboard name; repeats
 * of an accepted line are dropped. Inventory devices are found by walking the whole record for
 * device_connected and device_not_connected keys. summarize_connection_query_results trusts the
 * probe alone while it shows a connected keyboard or the inventory failed, and otherwise ranks
 * both lists together. The snapshot writer turns a state into JSON.
 */
#include "ai_keyboard_connection/observation.hpp"

#include "ai_keyboard_identity/identity.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace vk::ai_keyboard_connection {

namespace {

constexpr std::string_view DEFAULT_NAME = "Vellumkey AI";
constexpr std::string_view DETAIL_NONE = "当前没有检测到 Vellumkey AI。请连接 USB，或在系统蓝牙设置中完成配对与连接。";
constexpr std::string_view DETAIL_USB = "Vellumkey AI 已通过 USB 连接。";
constexpr std::string_view DETAIL_BLUETOOTH = "Vellumkey AI 已通过系统蓝牙连接。";
constexpr std::string_view DETAIL_PAIRED = "系统蓝牙中已配对，但当前未连接。请先在系统蓝牙设置中连接键盘。";
constexpr std::string_view DETAIL_UNPAIRED = "系统蓝牙发现了 Vellumkey AI，但尚未配对。请在系统蓝牙设置中完成配对。";
constexpr std::string_view DETAIL_BOTH_FAILED = "无法检测 Vellumkey AI 连接状态。{}；{}";
constexpr std::string_view DETAIL_PROBE_FAILED = "无法确认 Vellumkey AI 的 USB / 蓝牙连接状态。{}";
constexpr std::string_view DETAIL_TIMEOUT = "检测 Vellumkey AI 连接状态超时（{} 毫秒），请重新检测。";

using text::ascii_lower;

// Only ASCII letters are folded, so any other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Gives an empty string when the member is absent or is not a string, so callers test emptiness
// rather than presence.
std::string trimmed_string_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? std::string(text::trim(*text)) : std::string();
}

// A non-negative JSON integer, if the member is one.
std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    const json::Number* n = value != nullptr ? value->if_number() : nullptr;
    if (n == nullptr || !n->is_integer()) return std::nullopt;
    return n->as_u64();
}

// A missing, non-integer or out-of-range value becomes 0, which matches neither identity below;
// for example 70000 gives 0.
std::uint16_t id_member(const json::Object& object, std::string_view key) {
    auto value = unsigned_member(object, key);
    return value && *value < 65'536 ? static_cast<std::uint16_t>(*value) : 0;
}

// An observation accepted from one listing line, or none when the line is skipped.
std::optional<DeviceObservation> listing_observation(const json::Value& value) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    const json::Value* type = object->find("type");
    if (type == nullptr || type->if_string() == nullptr ||
        !equals_ignoring_ascii_case(text::trim(*type->if_string()), "device")) {
        return std::nullopt;
    }
    const std::string transport_word = ascii_lower(trimmed_string_member(*object, "Transport"));
    AiKeyboardConnectionTransport transport;
    // "usb" is tested first, so a word containing both "usb" and "bluetooth" counts as USB; "ble"
    // also matches "bluetooth low energy".
    if (transport_word.find("usb") != std::string::npos) {
        transport = AiKeyboardConnectionTransport::Usb;
    } else if (transport_word.find("bluetooth") != std::string::npos || transport_word.find("ble") != std::string::npos) {
        transport = AiKeyboardConnectionTransport::Bluetooth;
    } else {
        return std::nullopt;
    }
    const std::string product = trimmed_string_member(*object, "Product");
    const std::string manufacturer = trimmed_string_member(*object, "Manufacturer");
    const std::uint16_t vendor = id_member(*object, "VendorID");
    const std::uint16_t product_id = id_member(*object, "ProductID");
    // A missing member yields nullopt, which compares unequal, so a line lacking either usage is
    // not a collection.
    const bool collection = unsigned_member(*object, "PrimaryUsagePage") == 0xFF00 &&
                            unsigned_member(*object, "PrimaryUsage") == 0x0002;
    // The USB identity is accepted on any transport word, while the Bluetooth identity also
    // requires a Bluetooth transport.
    const bool usb_identity = vendor == 0x303A && product_id == 0x1006;
    const bool bluetooth_identity =
        vendor == 0x3A02 && product_id == 0x0630 && transport == AiKeyboardConnectionTransport::Bluetooth;
    bool accepted = usb_identity || bluetooth_identity;
    // The known-name fallback is tried only for a line that carries the collection usages.
    if (!accepted && collection) {
        accepted = ai_keyboard_identity::is_known_ai_keyboard_name(product) ||
                   ai_keyboard_identity::is_known_ai_keyboard_name(manufacturer);
    }
    if (!accepted) return std::nullopt;
    DeviceObservation observation;
    // The name falls back from product to manufacturer to the default name, so an accepted
    // observation never has an empty name.
    observation.name = !product.empty() ? product : !manufacturer.empty() ? manufacturer : std::string(DEFAULT_NAME);
    // The registry ID is set only when it is a non-negative integer; it becomes the connection
    // generation of a connected state.
    if (auto id = unsigned_member(*object, "IORegistryEntryID")) observation.registry_id = std::to_string(*id);
    observation.connected = true;
    observation.transport = transport;
    observation.hid_collection = true;
    // A Bluetooth line is taken as paired; a USB line leaves paired unset, which scoring counts as
    // not paired.
    if (transport == AiKeyboardConnectionTransport::Bluetooth) observation.paired = true;
    return observation;
}

// A repeat means the same transport, the same name ignoring ASCII case and the same registry ID;
// the first such line is the one kept.
bool is_duplicate(const std::vector<DeviceObservation>& accepted, const DeviceObservation& candidate) {
    return std::ranges::any_of(accepted, [&](const DeviceObservation& earlier) {
        return earlier.transport == candidate.transport && equals_ignoring_ascii_case(earlier.name, candidate.name) &&
               earlier.registry_id == candidate.registry_id;
    });
}

// The members in byte order of their keys, the last of a repeated key only.
std::vector<const json::Member*> sorted_members(const json::Object& object) {
    std::map<std::string_view, const json::Member*> by_key;
    for (const json::Member& member : object) by_key.insert_or_assign(member.key, &member);
    std::vector<const json::Member*> out;
    out.reserve(by_key.size());
    for (const auto& [key, member] : by_key) out.push_back(member);
    return out;
}

// Every key of an object, or of each object in an array, that does not begin with '_' becomes one
// paired Bluetooth device named by the key; the key's value is ignored. PAIRED_INVENTORY yields
// one unconnected "Vellumkey AI".
void contribute_devices(const json::Value& value, bool connected, std::vector<DeviceObservation>& out) {
    if (const json::Array* array = value.if_array()) {
        for (const json::Value& element : *array) contribute_devices(element, connected, out);
        return;
    }
    const json::Object* object = value.if_object();
    if (object == nullptr) return;
    for (const json::Member* member : sorted_members(*object)) {
        if (member->key.starts_with('_')) continue;
        DeviceObservation device;
        device.name = member->key;
        device.connected = connected;
        device.transport = AiKeyboardConnectionTransport::Bluetooth;
        device.hid_collection = false;
        device.paired = true;
        out.push_back(std::move(device));
    }
}

AiKeyboardConnectionState error_state(std::string detail) {
    AiKeyboardConnectionState state;
    state.status = AiKeyboardConnectionStatus::Error;
    state.detail = std::move(detail);
    return state;
}

// Scores 2 when the trimmed name equals the preferred name ignoring ASCII case, 1 for any other
// known keyboard name, and 0 for anything else, including an empty name.
std::uint32_t name_score(const DeviceObservation& observation, std::string_view preferred_name) {
    const std::string_view name = text::trim(observation.name);
    if (name.empty()) return 0;
    if (equals_ignoring_ascii_case(name, text::trim(preferred_name))) return 2;
    return ai_keyboard_identity::is_known_ai_keyboard_name(observation.name) ? 1 : 0;
}

void write_optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) w.string(*value);
    else w.null();
}

}  // namespace

// The return after the switch covers a value outside the three enumerators.
std::string_view status_text(AiKeyboardConnectionStatus status) {
    switch (status) {
        case AiKeyboardConnectionStatus::Connected: return "connected";
        case AiKeyboardConnectionStatus::Disconnected: return "disconnected";
        case AiKeyboardConnectionStatus::Error: return "error";
    }
    return "error";
}

// Every transport other than Usb is written as "bluetooth".
std::string_view transport_text(AiKeyboardConnectionTransport transport) {
    return transport == AiKeyboardConnectionTransport::Usb ? "usb" : "bluetooth";
}

std::string write_connection_snapshot(const AiKeyboardConnectionSnapshot& snapshot) {
    json::Writer w;
    write_connection_snapshot(w, snapshot);
    return w.take();
}

// The keys are written in a fixed order, and an absent optional is written as JSON null rather
// than left out.
void write_connection_snapshot(json::Writer& w, const AiKeyboardConnectionSnapshot& snapshot) {
    const AiKeyboardConnectionState& state = snapshot.state;
    w.begin_object();
    w.key("status");
    w.string(status_text(state.status));
    write_optional_string(w, "device_name", state.device_name);
    w.key("paired");
    if (state.paired) w.boolean(*state.paired);
    else w.null();
    w.key("transport");
    if (state.transport) w.string(transport_text(*state.transport));
    else w.null();
    write_optional_string(w, "connection_generation", state.connection_generation);
    w.key("detail");
    w.string(state.detail);
    w.key("device_io");
    w.begin_object();
    w.key("blocked");
    w.boolean(snapshot.device_io.blocked);
    w.key("generation");
    w.string(snapshot.device_io.generation);
    w.end_object();
    w.end_object();
}

Result<std::vector<DeviceObservation>, std::string> parse_macos_hidutil_observations(std::string_view text) {
    std::vector<DeviceObservation> accepted;
    std::size_t line_number = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find('\n', position);
        std::string_view line = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        position = end == std::string_view::npos ? text.size() : end + 1;
        ++line_number;
        const std::string_view trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        auto value = json::parse(trimmed);
        if (!value) return fail(fmt::format("解析 macOS HID 状态第 {} 行失败: {}", line_number, value.error().text));
        auto observation = listing_observation(*value);
        if (!observation || is_duplicate(accepted, *observation)) continue;
        accepted.push_back(std::move(*observation));
    }
    return accepted;
}

// The input must have an SPBluetoothDataType array holding at least one non-empty object, or a
// failure text is returned. Extraction then walks the entire value, not just that array.
Result<std::vector<DeviceObservation>, std::string> parse_macos_bluetooth_observations(const json::Value& value) {
    const json::Value* controllers = value.find("SPBluetoothDataType");
    if (controllers == nullptr || controllers->if_array() == nullptr) {
        return fail(std::string("macOS 系统蓝牙状态缺少 SPBluetoothDataType"));
    }
    const bool any_controller = std::ranges::any_of(*controllers->if_array(), [](const json::Value& record) {
        return record.if_object() != nullptr && !record.if_object()->empty();
    });
    if (!any_controller) return fail(std::string("macOS 没有返回可用的蓝牙控制器状态"));
    std::vector<DeviceObservation> out;
    extract_macos_bluetooth_observations(value, out);
    return out;
}

// Members are visited in key byte order, so the device order is stable. The two device keys go to
// contribute_devices, and every other member is searched recursively.
void extract_macos_bluetooth_observations(const json::Value& value, std::vector<DeviceObservation>& out) {
    if (const json::Array* array = value.if_array()) {
        for (const json::Value& element : *array) extract_macos_bluetooth_observations(element, out);
        return;
    }
    const json::Object* object = value.if_object();
    if (object == nullptr) return;
    for (const json::Member* member : sorted_members(*object)) {
        if (member->key == "device_connected") contribute_devices(member->value, true, out);
        else if (member->key == "device_not_connected") contribute_devices(member->value, false, out);
        else extract_macos_bluetooth_observations(member->value, out);
    }
}

// A connected device that is not a collection (an inventory device_connected entry) is never
// ranked, so only the probe can report a connection. An inventory entry must carry a known name
// and starts from 200. For example, a connected USB collection with the preferred name scores
// 1302; a matching Bluetooth collection scores 300+5+20+1=326; a matching paired inventory entry
// scores 200+20+1=221.
std::optional<std::uint32_t> observation_score(const DeviceObservation& observation, std::string_view preferred_name) {
    if (observation.connected && !observation.hid_collection) return std::nullopt;
    std::uint32_t base = 300;
    if (!observation.hid_collection) {
        if (!ai_keyboard_identity::is_known_ai_keyboard_name(observation.name)) return std::nullopt;
        base = 200;
    }
    const std::uint32_t names = name_score(observation, preferred_name);
    if (observation.connected && observation.hid_collection && observation.transport == AiKeyboardConnectionTransport::Usb) {
        return 1000 + base + names;
    }
    return base + (observation.connected ? 5 : 0) + 10 * names + (observation.paired == true ? 1 : 0);
}

AiKeyboardConnectionState summarize_observations(const std::vector<DeviceObservation>& observations,
                                                 std::string_view preferred_name) {
    // Every ranked score is at least 200, so the nullptr check alone picks the first candidate.
    const DeviceObservation* best = nullptr;
    std::uint32_t best_score = 0;
    for (const DeviceObservation& observation : observations) {
        auto score = observation_score(observation, preferred_name);
        if (!score) continue;
        // On equal scores the later observation wins.
        if (best == nullptr || *score >= best_score) {
            best = &observation;
            best_score = *score;
        }
    }
    AiKeyboardConnectionState state;
    if (best == nullptr) {
        state.status = AiKeyboardConnectionStatus::Disconnected;
        state.detail = DETAIL_NONE;
        return state;
    }
    state.device_name = best->name;
    if (best->connected) {
        state.status = AiKeyboardConnectionStatus::Connected;
        state.paired = best->paired;
        state.transport = best->transport;
        state.connection_generation = best->registry_id;
        state.detail = best->transport == AiKeyboardConnectionTransport::Usb ? DETAIL_USB : DETAIL_BLUETOOTH;
        return state;
    }
    // Only an inventory entry reaches this point, because every observation from a listing line is
    // connected.
    state.status = AiKeyboardConnectionStatus::Disconnected;
    state.paired = best->paired == true;
    state.detail = best->paired == true ? DETAIL_PAIRED : DETAIL_UNPAIRED;
    return state;
}

// A probe failure always gives an error state, joining both texts when the inventory failed too.
// When the probe succeeds, an inventory failure is dropped silently.
AiKeyboardConnectionState summarize_connection_query_results(
    const Result<std::vector<DeviceObservation>, std::string>& probe,
    const Result<std::vector<DeviceObservation>, std::string>& inventory, std::string_view preferred_name) {
    if (!probe) {
        if (!inventory) return error_state(fmt::format(fmt::runtime(DETAIL_BOTH_FAILED), probe.error(), inventory.error()));
        return error_state(fmt::format(fmt::runtime(DETAIL_PROBE_FAILED), probe.error()));
    }
    AiKeyboardConnectionState own = summarize_observations(*probe, preferred_name);
    if (own.status == AiKeyboardConnectionStatus::Connected || !inventory) return own;
    // The probe's observations come first and the inventory's after them, so on an equal score the
    // inventory entry wins.
    std::vector<DeviceObservation> both = *probe;
    both.insert(both.end(), inventory->begin(), inventory->end());
    return summarize_observations(both, preferred_name);
}

// Trims, then lowercases; for example, " vellumkey ai " and "Vellumkey AI" both give "vellumkey
// ai".
std::string preferred_key(std::string_view preferred_name) { return ascii_lower(text::trim(preferred_name)); }

// The 2200 in the text matches OBSERVATION_LIMIT in milliseconds.
AiKeyboardConnectionState timed_out_state() { return error_state(fmt::format(fmt::runtime(DETAIL_TIMEOUT), 2200)); }

}  // namespace vk::ai_keyboard_connection
