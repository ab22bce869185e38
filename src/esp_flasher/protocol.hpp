#pragma once
// The ESP32 ROM loader's serial protocol as it is published: SLIP framing,
// command packets (direction 0, op, length, checksum, data) and response
// packets (direction 1, op, length, value, data ending in status bytes), the
// ops the flasher uses and the status bytes' meanings.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::esp_flasher {

using Bytes = std::vector<std::uint8_t>;

enum class Op : std::uint8_t {
    flash_begin = 0x02,
    flash_data = 0x03,
    mem_begin = 0x05,
    mem_end = 0x06,
    mem_data = 0x07,
    sync = 0x08,
    write_reg = 0x09,
    read_reg = 0x0a,
    spi_set_params = 0x0b,
    spi_attach = 0x0d,
    change_baudrate = 0x0f,
    spi_flash_md5 = 0x13,
    get_security_info = 0x14,
    erase_flash = 0xd0,
    read_flash = 0xd2,
};

// "SYNC", "READ_FLASH", …
[[nodiscard]] std::string op_name(Op op);

inline constexpr std::uint8_t SLIP_END = 0xC0;
inline constexpr std::uint8_t SLIP_ESC = 0xDB;

// The payload between two END bytes, with END and ESC escaped.
[[nodiscard]] Bytes slip_encode(std::span<const std::uint8_t> payload);

// Turns received bytes into frames; bytes outside a frame (a boot banner) are skipped.
class SlipDecoder {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The oldest complete frame, if any.
    [[nodiscard]] std::optional<Bytes> next();
    void clear();

private:
    std::vector<Bytes> m_frames;
    std::size_t m_taken = 0;
    Bytes m_current;
    bool m_in_frame = false;
    bool m_escaped = false;
};

// The data checksum of MEM_DATA and FLASH_DATA: 0xEF XOR every byte.
[[nodiscard]] std::uint8_t data_checksum(std::span<const std::uint8_t> data);

// The command packet, not yet framed.
[[nodiscard]] Bytes command_packet(Op op, std::span<const std::uint8_t> data, std::uint32_t checksum = 0);

void put_u32(Bytes& out, std::uint32_t value);
[[nodiscard]] std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at);

// SYNC's fixed data: 07 07 12 20 and 32 × 0x55.
[[nodiscard]] Bytes sync_data();

struct Response {
    Op op;
    std::uint32_t value = 0;
    Bytes data;  // without the status bytes
    std::uint8_t status = 0;
    std::uint8_t error = 0;
};

// A response packet of `op`, or none (another op, a command, a data frame).
// The ROM ends its data in four status bytes, the RAM loader in two.
[[nodiscard]] std::optional<Response> parse_response(std::span<const std::uint8_t> frame, std::size_t status_bytes);
[[nodiscard]] std::optional<Op> response_op(std::span<const std::uint8_t> frame);

// "invalid CRC in message", "bad data checksum", … for an error byte.
[[nodiscard]] std::string status_text(std::uint8_t error);

}  // namespace vk::esp_flasher
