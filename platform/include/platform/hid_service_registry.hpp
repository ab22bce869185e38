#pragma once
// The registry of HID services: what the HID enumeration mode walks, without
// opening any device (matching dictionaries, iterators, typed properties,
// registry entry ids). The input-monitoring side of the HID registry is
// platform/hid_registry.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vk::platform {


// A registry object (service, iterator); 0 is none. Every object a call hands
// out is the caller's to release.
using RegistryObject = std::uint32_t;
// The system's result codes (kern_return_t); 0 is success.
using RegistryResult = std::int32_t;
inline constexpr RegistryResult REGISTRY_SUCCESS = 0;

// One property value, typed as the system's value objects are.
struct RegistryNumber {
    // The value read as a signed 64-bit integer; none when it cannot be read so.
    std::optional<std::int64_t> as_i64;
};
struct RegistryString {
    // Length in UTF-16 code units, and the UTF-8 form.
    std::size_t utf16_length = 0;
    std::string utf8;
};
struct RegistryOtherValue {
    std::string type_name;  // "CFBoolean", "CFData", "CFArray", …
};
using RegistryValue = std::variant<RegistryNumber, RegistryString, RegistryOtherValue>;

// A copied property dictionary (owned by the caller once copied).
struct RegistryProperties {
    std::vector<std::pair<std::string, RegistryValue>> entries;

    // The value under `key`, if present.
    [[nodiscard]] const RegistryValue* find(std::string_view key) const {
        for (const auto& [name, value] : entries) {
            if (name == key) return &value;
        }
        return nullptr;
    }
};

// A matching dictionary for one service class with its property-match list: a
// service matches when its properties hold every pair of any one entry.
struct RegistryMatching {
    std::string class_name;
    std::vector<std::vector<std::pair<std::string, std::int32_t>>> property_match;
};

class HidRegistry {
public:
    virtual ~HidRegistry() = default;
    // The matching dictionary for a service class; none when it cannot be made.
    virtual std::optional<RegistryMatching> service_matching(std::string_view class_name) = 0;
    // The matching services (the call takes the dictionary): a result code and
    // an iterator (0 when none was made).
    virtual std::pair<RegistryResult, RegistryObject> matching_services(RegistryMatching matching) = 0;
    // The iterator's next service, 0 at the end.
    virtual RegistryObject iterator_next(RegistryObject iterator) = 0;
    // False once the registry changed under the iterator.
    virtual bool iterator_is_valid(RegistryObject iterator) = 0;
    // The service's properties: a result code and the dictionary (none: null).
    virtual std::pair<RegistryResult, std::optional<RegistryProperties>> copy_properties(RegistryObject service) = 0;
    // The service's registry entry id: a result code and the id.
    virtual std::pair<RegistryResult, std::uint64_t> registry_entry_id(RegistryObject service) = 0;
    virtual void release(RegistryObject object) = 0;
    // Variables a child process needs to reach the same registry.
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> child_environment() = 0;
};

// The process's registry (the simulated world's while it is installed).
[[nodiscard]] HidRegistry& hid_registry();

}  // namespace vk::platform
