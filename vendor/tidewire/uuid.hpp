#pragma once
// 128-bit UUIDs as 16 bytes in the standard byte order. Order compares the
// bytes from the first, unsigned; the text form is hyphenated lower case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tidewire {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The hyphenated 36-character form, any case; nullopt for anything else.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    // "0000180a-0000-1000-8000-00805f9b34fb".
    [[nodiscard]] std::string to_string() const;

    [[nodiscard]] auto operator<=>(const Uuid&) const = default;
    [[nodiscard]] bool operator==(const Uuid&) const = default;
};

}  // namespace tidewire

template <>
struct std::hash<tidewire::Uuid> {
    std::size_t operator()(const tidewire::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (std::uint8_t b : u.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
