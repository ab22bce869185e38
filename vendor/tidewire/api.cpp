/*
 * Text conversions for the tidewire API. It parses and prints UUIDs in the 8-4-4-4-12 hex form,
 * maps a numeric manager state to CentralState and builds debug strings for flags, write types,
 * events, address parse errors and byte lists. Event names come from a compile-time table keyed by
 * event type and used through std::visit, so an event type without an entry fails to compile.
 */
#include "tidewire/api.hpp"

#include <fmt/core.h>

#include <cctype>

namespace tidewire {

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Exactly 36 characters: dashes at 8, 13, 18 and 23, and 32 hex digits in between that fill
    // all 16 bytes.
    if (text.size() != 36) return std::nullopt;
    Uuid out;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]);
        // Each byte takes two hex digits, high first, in either case; "Af" gives 10 * 16 + 15 =
        // 175.
        const int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string Uuid::to_string() const {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout; digits are always
        // lowercase.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace tidewire

namespace tidewire::api {

std::string PeripheralId::debug() const { return "PeripheralId(" + uuid.to_string() + ")"; }

std::string CharPropFlags::debug() const {
    static constexpr std::pair<std::uint8_t, std::string_view> NAMES[] = {
        {BROADCAST, "BROADCAST"},
        {READ, "READ"},
        {WRITE_WITHOUT_RESPONSE, "WRITE_WITHOUT_RESPONSE"},
        {WRITE, "WRITE"},
        {NOTIFY, "NOTIFY"},
        {INDICATE, "INDICATE"},
        {AUTHENTICATED_SIGNED_WRITES, "AUTHENTICATED_SIGNED_WRITES"},
        {EXTENDED_PROPERTIES, "EXTENDED_PROPERTIES"},
    };
    // Zero gets its own form; set bits missing from the table are not printed. READ and WRITE
    // together give "CharPropFlags(READ | WRITE)".
    if (bits == 0) return "CharPropFlags(0x0)";
    std::string inner;
    for (const auto& [bit, name] : NAMES) {
        if ((bits & bit) == 0) continue;
        if (!inner.empty()) inner += " | ";
        inner += name;
    }
    return "CharPropFlags(" + inner + ")";
}

std::string_view debug(WriteType type) {
    return type == WriteType::WithResponse ? "WithResponse" : "WithoutResponse";
}

// Only 5 and 4 have a meaning here; every other value, including negative ones, becomes Unknown.
CentralState central_state_from_manager_state(std::int64_t state) {
    if (state == 5) return CentralState::PoweredOn;
    if (state == 4) return CentralState::PoweredOff;
    return CentralState::Unknown;
}

std::string_view debug(CentralState state) {
    switch (state) {
        case CentralState::Unknown: return "Unknown";
        case CentralState::PoweredOn: return "PoweredOn";
        case CentralState::PoweredOff: return "PoweredOff";
    }
    // Reached only by a value outside the enumerators.
    return "Unknown";
}

namespace {

template <class T>
struct NameOf;
// #T turns the type name into the string, so DeviceConnected prints as "DeviceConnected".
#define TIDEWIRE_EVENT_NAME(T) \
    template <>                \
    struct NameOf<T> {         \
        static constexpr std::string_view value = #T; \
    };
TIDEWIRE_EVENT_NAME(DeviceDiscovered)
TIDEWIRE_EVENT_NAME(DeviceUpdated)
TIDEWIRE_EVENT_NAME(DeviceConnected)
TIDEWIRE_EVENT_NAME(DeviceDisconnected)
TIDEWIRE_EVENT_NAME(ManufacturerDataAdvertisement)
TIDEWIRE_EVENT_NAME(ServiceDataAdvertisement)
TIDEWIRE_EVENT_NAME(ServicesAdvertisement)
TIDEWIRE_EVENT_NAME(StateUpdate)
#undef TIDEWIRE_EVENT_NAME

std::string uuid_list(const std::vector<Uuid>& uuids) {
    std::string out = "[";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        if (i > 0) out += ", ";
        out += uuids[i].to_string();
    }
    return out + "]";
}

}  // namespace

std::string_view debug_name(const CentralEvent& event) {
    // The decayed alternative type selects the NameOf specialisation at compile time.
    return std::visit([](const auto& e) { return NameOf<std::decay_t<decltype(e)>>::value; }, event);
}

std::string debug(const CentralEvent& event) {
    const std::string name(debug_name(event));
    return std::visit(
        [&](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StateUpdate>) {
                return name + "(" + std::string(debug(e.state)) + ")";
            } else if constexpr (std::is_same_v<E, ManufacturerDataAdvertisement>) {
                std::string map;
                // Entries appear in the map's own iteration order, each as "key: [bytes]".
                for (const auto& [company, data] : e.manufacturer_data) {
                    if (!map.empty()) map += ", ";
                    map += fmt::format("{}: {}", company, debug_bytes(data));
                }
                return name + " { id: " + e.id.debug() + ", manufacturer_data: {" + map + "} }";
            } else if constexpr (std::is_same_v<E, ServiceDataAdvertisement>) {
                std::string map;
                for (const auto& [uuid, data] : e.service_data) {
                    if (!map.empty()) map += ", ";
                    map += uuid.to_string() + ": " + debug_bytes(data);
                }
                return name + " { id: " + e.id.debug() + ", service_data: {" + map + "} }";
            } else if constexpr (std::is_same_v<E, ServicesAdvertisement>) {
                return name + " { id: " + e.id.debug() + ", services: " + uuid_list(e.services) + " }";
            } else {
                // Every remaining alternative is printed through its id alone, e.g.
                // "DeviceConnected(PeripheralId(...))".
                return name + "(" + e.id.debug() + ")";
            }
        },
        event);
}

std::string bdaddr::ParseBDAddrError::to_string() const {
    if (kind == Kind::IncorrectByteCount) return "Bluetooth address has to be 6 bytes long";
    return "Invalid digit in address: " + digit_error;
}

// Each element goes through std::to_string, so values print as numbers, e.g. "[1, 255]"; an empty
// list gives "[]".
std::string debug_bytes(const Bytes& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

}  // namespace tidewire::api
