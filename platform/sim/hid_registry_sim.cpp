// The simulated HID registry.
#include "platform/sim/hid_registry_sim.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vk::platform::sim {

namespace {

// Counts UTF-16 units without decoding. Continuation bytes (10xxxxxx) are skipped, lead bytes 0xF0
// and above start four-byte sequences and count 2 (a surrogate pair), and every other byte counts
// 1. For "é😀": C3 gives 1, F0 gives 2, so the total is 3.
std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The string keeps its UTF-16 unit count alongside the text.
RegistryValue string_value(std::string text) {
    const std::size_t units = utf16_length(text);
    return RegistryString{units, std::move(text)};
}

RegistryValue number_value(std::int64_t n) { return RegistryNumber{n}; }

// A key that is present is replaced in place, keeping its position, or erased when value is empty.
// An empty value for an absent key does nothing, and new keys are appended.
void set_property(RegistryProperties& properties, const std::string& key, std::optional<RegistryValue> value) {
    auto& entries = properties.entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first == key) {
            if (value) it->second = std::move(*value);
            else entries.erase(it);
            return;
        }
    }
    if (value) entries.emplace_back(key, std::move(*value));
}

// The callers release m_mutex before this, so other threads can still use the registry while one
// call hangs.
[[noreturn]] void hang_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---------------------------------------------------------------- snapshot file

std::string_view call_name(RegistryCall call) {
    switch (call) {
        case RegistryCall::properties: return "properties";
        case RegistryCall::properties_missing: return "properties_missing";
        case RegistryCall::registry_id: return "registry_id";
    }
    // Reached only for a value outside the enumerators.
    return "properties";
}

std::optional<RegistryCall> call_from_name(std::string_view name) {
    if (name == "properties") return RegistryCall::properties;
    if (name == "properties_missing") return RegistryCall::properties_missing;
    if (name == "registry_id") return RegistryCall::registry_id;
    return std::nullopt;
}

// A number with no integer value is written as "number": null. value_from_snapshot reads that back
// as a RegistryNumber with no value.
json::Value value_to_json(const RegistryValue& value) {
    if (const auto* n = std::get_if<RegistryNumber>(&value)) {
        return json::Object{{"number", n->as_i64 ? json::Value(*n->as_i64) : json::Value(nullptr)}};
    }
    if (const auto* s = std::get_if<RegistryString>(&value)) return json::Object{{"string", s->utf8}};
    return json::Object{{"other", std::get<RegistryOtherValue>(value).type_name}};
}

// Any object with a "number" key gives a number, with no value if it is not numeric. Unrecognised
// shapes give nothing, and read_snapshot then drops that property.
std::optional<RegistryValue> value_from_snapshot(const json::Value& value) {
    const json::Object* object = value.if_object();
    if (object == nullptr) return std::nullopt;
    if (const json::Value* n = object->find("number")) {
        const json::Number* number = n->if_number();
        return RegistryNumber{number != nullptr ? number->as_i64() : std::nullopt};
    }
    if (const json::Value* s = object->find("string"); s != nullptr && s->if_string() != nullptr) {
        return string_value(*s->if_string());
    }
    if (const json::Value* o = object->find("other"); o != nullptr && o->if_string() != nullptr) {
        return RegistryOtherValue{*o->if_string()};
    }
    return std::nullopt;
}

// Writes an array with one object per entry. Properties are written as [key, value] pairs so that
// their order survives, and fail and hang are omitted when unset.
std::string snapshot_text(const std::vector<HidRegistrySim::Entry>& entries) {
    json::Array list;
    for (const auto& entry : entries) {
        json::Array properties;
        for (const auto& [key, value] : entry.properties.entries) properties.emplace_back(json::Array{key, value_to_json(value)});
        json::Object record{{"registry_id", entry.registry_id}, {"properties", std::move(properties)},
                            {"invalidate_iterator_after", entry.invalidate_iterator_after}};
        if (entry.fail) record.set("fail", call_name(*entry.fail));
        if (entry.hang) record.set("hang", call_name(*entry.hang));
        list.emplace_back(std::move(record));
    }
    json::Writer writer;
    writer.value(list);
    return writer.take();
}

// A missing or unparseable file gives no entries. Malformed records, pairs and values are skipped
// rather than failing the read. An unknown fail or hang name leaves it unset, and a registry_id
// that is not unsigned becomes 0.
std::vector<HidRegistrySim::Entry> read_snapshot(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    std::vector<HidRegistrySim::Entry> entries;
    if (!parsed || parsed->if_array() == nullptr) return entries;
    for (const json::Value& item : *parsed->if_array()) {
        const json::Object* record = item.if_object();
        if (record == nullptr) continue;
        HidRegistrySim::Entry entry;
        if (const json::Value* id = record->find("registry_id"); id != nullptr && id->if_number() != nullptr) {
            entry.registry_id = id->if_number()->as_u64().value_or(0);
        }
        if (const json::Value* list = record->find("properties"); list != nullptr && list->if_array() != nullptr) {
            for (const json::Value& pair : *list->if_array()) {
                const json::Array* kv = pair.if_array();
                if (kv == nullptr || kv->size() != 2 || (*kv)[0].if_string() == nullptr) continue;
                if (auto value = value_from_snapshot((*kv)[1])) entry.properties.entries.emplace_back(*(*kv)[0].if_string(), std::move(*value));
            }
        }
        if (const json::Value* f = record->find("fail"); f != nullptr && f->if_string() != nullptr) entry.fail = call_from_name(*f->if_string());
        if (const json::Value* h = record->find("hang"); h != nullptr && h->if_string() != nullptr) entry.hang = call_from_name(*h->if_string());
        if (const json::Value* v = record->find("invalidate_iterator_after"); v != nullptr && v->if_bool() != nullptr) {
            entry.invalidate_iterator_after = *v->if_bool();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Each group in property_match is one alternative. A group matches only when it is non-empty and
// every key holds an integer equal to the wanted value; one matching group is enough.
bool matches(const RegistryProperties& properties, const RegistryMatching& matching) {
    for (const auto& pairs : matching.property_match) {
        bool all = !pairs.empty();
        for (const auto& [key, wanted] : pairs) {
            const RegistryValue* value = properties.find(key);
            const auto* number = value != nullptr ? std::get_if<RegistryNumber>(value) : nullptr;
            if (number == nullptr || !number->as_i64 || *number->as_i64 != wanted) all = false;
        }
        if (all) return true;
    }
    return false;
}

}  // namespace

// Built in a fixed order. Transport is present only for USB and Bluetooth, and absent strings are
// left out rather than added empty.
RegistryProperties registry_properties_of(const HidDeviceInfo& info) {
    RegistryProperties properties;
    properties.entries.emplace_back("VendorID", number_value(info.vendor_id));
    properties.entries.emplace_back("ProductID", number_value(info.product_id));
    properties.entries.emplace_back("PrimaryUsagePage", number_value(info.usage_page));
    properties.entries.emplace_back("PrimaryUsage", number_value(info.usage));
    if (info.bus_type == HidBusType::usb) properties.entries.emplace_back("Transport", string_value("USB"));
    if (info.bus_type == HidBusType::bluetooth) {
        properties.entries.emplace_back("Transport", string_value("Bluetooth Low Energy"));
    }
    if (info.product_string) properties.entries.emplace_back("Product", string_value(*info.product_string));
    if (info.manufacturer_string) properties.entries.emplace_back("Manufacturer", string_value(*info.manufacturer_string));
    return properties;
}

// Non-integer numbers become numbers with no value. Booleans, arrays and objects become other
// values named by type, and null gives nothing, which set_property treats as a removal.
std::optional<RegistryValue> registry_value_from_json(const json::Value& value) {
    switch (value.kind()) {
        case json::Value::Kind::null: return std::nullopt;
        case json::Value::Kind::number: {
            const json::Number& n = *value.if_number();
            return RegistryNumber{n.is_integer() ? n.as_i64() : std::nullopt};
        }
        case json::Value::Kind::string: return string_value(*value.if_string());
        case json::Value::Kind::boolean: return RegistryOtherValue{"CFBoolean"};
        case json::Value::Kind::array: return RegistryOtherValue{"CFArray"};
        case json::Value::Kind::object: return RegistryOtherValue{"CFDictionary"};
    }
    return std::nullopt;
}

namespace {

// A fault rule of the installed world, if it is the simulated one.
bool faulted(std::string_view operation, std::string_view subject) {
    // Only an installed World consults faults; any other platform never faults here. check also
    // logs the call and runs its hooks.
    if (!platform::installed()) return false;
    auto* world = dynamic_cast<World*>(&platform::current());
    return world != nullptr && world->faults().check(operation, subject).has_value();
}

std::vector<HidDeviceInfo> installed_devices() {
    // Enumerates through whichever HID backend is installed. If no context can be created, the
    // list is empty.
    if (!platform::installed()) return {};
    auto context = platform::hid().create_context();
    if (!context) return {};
    return (*context)->devices();
}

}  // namespace

HidRegistrySim& simulated_hid_registry() {
    // Initialised once, even with concurrent first calls. A non-empty variable makes this process
    // read the snapshot file that its parent wrote.
    static HidRegistrySim* registry = [] {
        std::optional<std::filesystem::path> file;
        if (const char* path = std::getenv(SIM_HID_REGISTRY_VARIABLE); path != nullptr && *path != '\0') file = path;
        // Never destroyed: a child's enumeration may run while the process exits.
        return new HidRegistrySim(std::move(file));
    }();
    return *registry;
}

HidRegistrySim::HidRegistrySim(std::optional<std::filesystem::path> snapshot_file)
    : m_snapshot_file(std::move(snapshot_file)) {}

HidRegistrySim::~HidRegistrySim() {
    if (m_private_folder) {
        std::error_code ec;
        std::filesystem::remove_all(*m_private_folder, ec);
    }
}

// Runs with m_mutex held. With a snapshot file, entries come only from the file and scripts are
// ignored. Otherwise each device gets id 0x100000000 + its 1-based index (the first is
// 0x100000001) unless scripted, and script properties are applied over the defaults in order.
std::vector<HidRegistrySim::Entry> HidRegistrySim::entries_locked() const {
    if (m_snapshot_file) return read_snapshot(*m_snapshot_file);
    std::vector<Entry> entries;
    std::uint64_t index = 0;
    for (const HidDeviceInfo& info : installed_devices()) {
        ++index;
        Entry entry;
        entry.registry_id = 0x100000000ULL + index;
        entry.properties = registry_properties_of(info);
        if (auto it = m_scripts.find(info.path); it != m_scripts.end()) {
            const RegistryScript& script = it->second;
            if (script.registry_id) entry.registry_id = *script.registry_id;
            for (const auto& [key, value] : script.properties) set_property(entry.properties, key, value);
            entry.fail = script.fail;
            entry.hang = script.hang;
            entry.invalidate_iterator_after = script.invalidate_iterator_after;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Handles are consecutive values of m_next_object. m_taken counts every handle given out, for
// comparison with m_released.
RegistryObject HidRegistrySim::take_locked() {
    ++m_taken;
    return m_next_object++;
}

std::optional<RegistryMatching> HidRegistrySim::service_matching(std::string_view class_name) {
    if (faulted("hid_registry.matching", class_name)) return std::nullopt;
    return RegistryMatching{std::string(class_name), {}};
}

std::pair<RegistryResult, RegistryObject> HidRegistrySim::matching_services(RegistryMatching matching) {
    // The fault check runs before locking because it may run hooks that block or call back in.
    if (faulted("hid_registry.services", matching.class_name)) return {REGISTRY_ERROR, 0};
    std::lock_guard lock(m_mutex);
    // The entry list is read again on every call and kept so that iterator and service handles can
    // index into it.
    m_served = entries_locked();
    Iterator iterator;
    // Only IOHIDDevice yields services. Other classes get an empty iterator, but it is still a
    // handle.
    if (matching.class_name == "IOHIDDevice") {
        for (std::size_t i = 0; i < m_served.size(); ++i) {
            if (matches(m_served[i].properties, matching)) iterator.services.push_back(i);
        }
    }
    const RegistryObject object = take_locked();
    m_iterators.emplace(object, std::move(iterator));
    return {REGISTRY_SUCCESS, object};
}

RegistryObject HidRegistrySim::iterator_next(RegistryObject iterator) {
    std::lock_guard lock(m_mutex);
    auto it = m_iterators.find(iterator);
    // An unknown or exhausted iterator gives 0, which marks the end.
    if (it == m_iterators.end() || it->second.next >= it->second.services.size()) return 0;
    const std::size_t index = it->second.services[it->second.next++];
    // Marks the iterator invalid after this entry is handed out, for iterator_is_valid to report.
    // Iteration itself continues.
    if (m_served[index].invalidate_iterator_after) it->second.valid = false;
    const RegistryObject service = take_locked();
    m_services.emplace(service, index);
    return service;
}

bool HidRegistrySim::iterator_is_valid(RegistryObject iterator) {
    std::lock_guard lock(m_mutex);
    auto it = m_iterators.find(iterator);
    return it != m_iterators.end() && it->second.valid;
}

std::pair<RegistryResult, std::optional<RegistryProperties>> HidRegistrySim::copy_properties(RegistryObject service) {
    std::unique_lock lock(m_mutex);
    auto it = m_services.find(service);
    if (it == m_services.end()) return {REGISTRY_ERROR, std::nullopt};
    const Entry& entry = m_served[it->second];
    // A hang takes precedence over a fail for the same call.
    if (entry.hang == RegistryCall::properties) {
        lock.unlock();
        hang_forever();
    }
    if (entry.fail == RegistryCall::properties) return {REGISTRY_ERROR, std::nullopt};
    // properties_missing answers success with no properties.
    if (entry.fail == RegistryCall::properties_missing) return {REGISTRY_SUCCESS, std::nullopt};
    return {REGISTRY_SUCCESS, entry.properties};
}

std::pair<RegistryResult, std::uint64_t> HidRegistrySim::registry_entry_id(RegistryObject service) {
    std::unique_lock lock(m_mutex);
    auto it = m_services.find(service);
    if (it == m_services.end()) return {REGISTRY_ERROR, 0};
    const Entry& entry = m_served[it->second];
    if (entry.hang == RegistryCall::registry_id) {
        lock.unlock();
        hang_forever();
    }
    if (entry.fail == RegistryCall::registry_id) return {REGISTRY_ERROR, 0};
    return {REGISTRY_SUCCESS, entry.registry_id};
}

void HidRegistrySim::release(RegistryObject object) {
    std::lock_guard lock(m_mutex);
    // Counts only releases of live handles, so releasing an unknown handle or releasing twice adds
    // nothing.
    if (m_iterators.erase(object) + m_services.erase(object) > 0) ++m_released;
}

// Any failure gives an empty environment. The private folder is created once and reused on later
// calls.
std::vector<std::pair<std::string, std::string>> HidRegistrySim::child_environment() {
    std::lock_guard lock(m_mutex);
    if (m_snapshot_file) return {{SIM_HID_REGISTRY_VARIABLE, m_snapshot_file->string()}};
    if (!m_private_folder) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vellumkey-hid-registry-XXXXXX").string();
        // mkdtemp makes the folder 0700.
        if (::mkdtemp(pattern.data()) == nullptr) return {};
        m_private_folder = pattern;
    }
    // Replaced whole, so a child reading it at its start sees one snapshot.
    const std::filesystem::path file = *m_private_folder / "registry.json";
    // The file is written to .tmp and renamed over the target, replacing it in one step.
    const std::filesystem::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << snapshot_text(entries_locked());
        if (!out) return {};
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) return {};
    return {{SIM_HID_REGISTRY_VARIABLE, file.string()}};
}

void HidRegistrySim::script(std::string path, RegistryScript script) {
    std::lock_guard lock(m_mutex);
    // A later script for the same path replaces the earlier one.
    m_scripts.insert_or_assign(std::move(path), std::move(script));
}

std::size_t HidRegistrySim::objects_taken() const {
    std::lock_guard lock(m_mutex);
    return m_taken;
}

std::size_t HidRegistrySim::objects_released() const {
    std::lock_guard lock(m_mutex);
    return m_released;
}

// m_next_object is kept, so handles are not reused after a reset. The snapshot file and the
// private folder are left as they are.
void HidRegistrySim::reset() {
    std::lock_guard lock(m_mutex);
    m_scripts.clear();
    m_served.clear();
    m_iterators.clear();
    m_services.clear();
    m_taken = 0;
    m_released = 0;
}

}  // namespace vk::platform::sim

namespace vk::platform {

// Every caller gets the one process-wide simulated registry.
HidRegistry& hid_registry() { return sim::simulated_hid_registry(); }

}  // namespace vk::platform
