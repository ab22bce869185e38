#pragma once
// The simulated HID registry, one for the process. Its services are the HID
// devices of the installed world (plug order; a USB device's "Transport" is
// "USB", a Bluetooth one's "Bluetooth Low Energy"), each with a script of its
// own by device path: its registry entry id, property overrides, a failing or
// hanging call, an iterator invalidated once it was handed out. A child process
// reaches the same services through child_environment(): a snapshot file named
// by VELLUMKEY_SIM_HID_REGISTRY, which the child's registry serves instead of
// its own world's devices.
//
// Fault rules of the installed world: hid_registry.matching (no matching
// dictionary), hid_registry.services (the matching call fails with
// kIOReturnError). It counts the objects it handed out and the ones released.

#include "base/json/value.hpp"
#include "platform/hid.hpp"
#include "platform/hid_service_registry.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::platform::sim {

inline constexpr const char* SIM_HID_REGISTRY_VARIABLE = "VELLUMKEY_SIM_HID_REGISTRY";
inline constexpr RegistryResult REGISTRY_ERROR = static_cast<RegistryResult>(0xe00002bc);  // kIOReturnError

enum class RegistryCall : std::uint8_t { properties, properties_missing, registry_id };

// How one device behaves in the registry.
struct RegistryScript {
    std::optional<std::uint64_t> registry_id = std::nullopt;
    // Over the properties taken from the device; none removes the property.
    std::vector<std::pair<std::string, std::optional<RegistryValue>>> properties = {};
    // properties: the copy fails (kIOReturnError); properties_missing: it
    // succeeds without a dictionary; registry_id: the id read fails.
    std::optional<RegistryCall> fail = std::nullopt;
    // The call never returns (properties or registry_id).
    std::optional<RegistryCall> hang = std::nullopt;
    // The iterator reports the registry changed once this service was handed out.
    bool invalidate_iterator_after = false;
};

class HidRegistrySim final : public HidRegistry {
public:
    explicit HidRegistrySim(std::optional<std::filesystem::path> snapshot_file);
    ~HidRegistrySim() override;
    HidRegistrySim(const HidRegistrySim&) = delete;
    HidRegistrySim& operator=(const HidRegistrySim&) = delete;

    std::optional<RegistryMatching> service_matching(std::string_view class_name) override;
    std::pair<RegistryResult, RegistryObject> matching_services(RegistryMatching matching) override;
    RegistryObject iterator_next(RegistryObject iterator) override;
    bool iterator_is_valid(RegistryObject iterator) override;
    std::pair<RegistryResult, std::optional<RegistryProperties>> copy_properties(RegistryObject service) override;
    std::pair<RegistryResult, std::uint64_t> registry_entry_id(RegistryObject service) override;
    void release(RegistryObject object) override;
    std::vector<std::pair<std::string, std::string>> child_environment() override;

    // Scripting, by device path.
    void script(std::string path, RegistryScript script);
    // Objects handed out, and released, since the world began.
    [[nodiscard]] std::size_t objects_taken() const;
    [[nodiscard]] std::size_t objects_released() const;
    // Forgets every script, object and count (a test's fresh start).
    void reset();

    struct Entry {
        std::uint64_t registry_id = 0;
        RegistryProperties properties;
        std::optional<RegistryCall> fail;
        std::optional<RegistryCall> hang;
        bool invalidate_iterator_after = false;
    };

private:
    struct Iterator {
        std::vector<std::size_t> services;  // indexes into the snapshot
        std::size_t next = 0;
        bool valid = true;
    };
    [[nodiscard]] std::vector<Entry> entries_locked() const;
    RegistryObject take_locked();

    std::optional<std::filesystem::path> m_snapshot_file;
    mutable std::mutex m_mutex;
    std::map<std::string, RegistryScript, std::less<>> m_scripts;
    std::vector<Entry> m_served;  // the entries of the latest matching call
    std::map<RegistryObject, Iterator> m_iterators;
    std::map<RegistryObject, std::size_t> m_services;  // object → index into m_served
    RegistryObject m_next_object = 0x1000;
    std::size_t m_taken = 0;
    std::size_t m_released = 0;
    std::optional<std::filesystem::path> m_private_folder;
};

// The process's simulated registry (its snapshot file from the environment).
[[nodiscard]] HidRegistrySim& simulated_hid_registry();

// The properties a plugged device shows in the registry before its script.
[[nodiscard]] RegistryProperties registry_properties_of(const HidDeviceInfo& info);
// A world-file property value: an integer is a number (unreadable as signed
// 64-bit above its range), a float a number that cannot be read as an integer,
// a string a string; null removes it; anything else is another type.
[[nodiscard]] std::optional<RegistryValue> registry_value_from_json(const json::Value& value);

}  // namespace vk::platform::sim
