#pragma once
// The enumeration mode's document: the schema name and the matching services
// in registry order, each with its ids, usages, transport, names and registry
// entry id. Written by the mode, read back by the probe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::macos_hid_native {

inline constexpr std::string_view NATIVE_SCHEMA = "vellumkey.hid-enumeration.v1";
inline constexpr std::size_t MAX_DEVICES = 256;
inline constexpr std::size_t MAX_STRING_BYTES = 1024;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 1'048'576;

enum class NativeTransport : std::uint8_t { usb, bluetooth };

struct NativeDevice {
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::uint16_t> usage_page;
    std::optional<std::uint16_t> usage;
    std::optional<NativeTransport> transport;
    std::string product;
    std::string manufacturer;
    std::uint64_t registry_id = 0;

    [[nodiscard]] bool operator==(const NativeDevice&) const = default;
};

struct NativeSnapshot {
    std::string schema{NATIVE_SCHEMA};
    std::vector<NativeDevice> devices;

    [[nodiscard]] bool operator==(const NativeSnapshot&) const = default;
};

// "usb" / "bluetooth".
[[nodiscard]] std::string_view native_transport_text(NativeTransport transport);

// Compact JSON, keys in the document's order, absent values as null, no line
// feed at the end.
[[nodiscard]] std::string write_native_snapshot(const NativeSnapshot& snapshot);

}  // namespace vk::macos_hid_native
