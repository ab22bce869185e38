/*
 * Reads and writes 16- and 32-bit integers as little-endian bytes at a raw pointer. The caller
 * must make sure 2 or 4 bytes are available there.
 */
#pragma once
// Little-endian fields of the keyboard's reports.

#include <cstdint>

namespace vk::ai_keyboard_hid::detail {

// Low byte first: 0x1234 is written as 0x34 then 0x12.
inline void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Both bytes are promoted to int before shifting, so the high byte is not lost before the cast.
inline std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace vk::ai_keyboard_hid::detail
