/*
 * Builds the errors that carry a duration or an address payload, and turns each error kind into
 * the fixed text callers match on. Durations are formatted by debug_duration, which uses the
 * largest of s, ms and µs that the value reaches, and falls back to ns.
 */
#include "tidewire/error.hpp"

#include <fmt/core.h>

namespace tidewire {

Error Error::timed_out(std::chrono::nanoseconds after) {
    Error e(Kind::TimedOut);
    e.m_duration = after;
    return e;
}

Error Error::invalid_bluetooth_address(api::bdaddr::ParseBDAddrError error) {
    Error e(Kind::InvalidBluetoothAddress);
    e.m_address = std::move(error);
    return e;
}

std::string Error::display() const {
    switch (m_kind) {
        case Kind::PermissionDenied: return "Permission denied";
        case Kind::DeviceNotFound: return "Device not found";
        case Kind::NotConnected: return "Not connected";
        case Kind::UnexpectedCallback: return "Unexpected callback";
        case Kind::UnexpectedCharacteristic: return "Unexpected characteristic";
        case Kind::NoSuchCharacteristic: return "No such characteristic";
        case Kind::NotSupported: return "The operation is not supported: " + m_text;
        // The only factory that makes a TimedOut error is timed_out, and it sets the duration.
        // value_or only guards the empty case, which would print as 0ns.
        case Kind::TimedOut: return "Timed out after " + debug_duration(m_duration.value_or(std::chrono::nanoseconds{}));
        case Kind::UuidParse: return "Error parsing UUID: " + m_text;
        case Kind::InvalidBluetoothAddress:
            return "Invalid Bluetooth address: " + (m_address ? m_address->to_string() : std::string());
        case Kind::RuntimeError: return "Runtime Error: " + m_text;
        case Kind::Other: return m_text;
    }
    // This is reached only for a Kind value that is not one of the listed enumerators.
    return m_text;
}

std::string debug_duration(std::chrono::nanoseconds d) {
    // The largest unit in which the value is at least one, with the
    // fraction's trailing zeros dropped.
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    struct Unit {
        std::uint64_t size;
        std::string_view name;
        int digits;
    };
    static constexpr Unit UNITS[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
    for (const auto& unit : UNITS) {
        if (ns < unit.size) continue;
        // For 1500ms (1'500'000'000ns) in seconds: the quotient is 1, and the remainder
        // 500'000'000 is padded to 9 digits and trimmed to "5", giving "1.5s". For 250ms the
        // seconds unit is skipped; in ms the remainder "000000" trims to nothing, giving "250ms".
        std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        std::string out = std::to_string(ns / unit.size);
        if (!fraction.empty()) out += "." + fraction;
        return out + std::string(unit.name);
    }
    return std::to_string(ns) + "ns";
}

}  // namespace tidewire
