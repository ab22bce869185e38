/*
 * Builds and reads the ROM loader's serial packets. command_packet lays out the header, using
 * put_u32 for little-endian values, and slip_encode frames it for sending. On the way back, a
 * SlipDecoder turns received bytes into frames, and response_op and parse_response split each
 * frame into op, value, data and status. The decoder keeps its partial frame and its queue of
 * finished frames between feed calls, so bytes may arrive in any chunking.
 */
#include "esp_flasher/protocol.hpp"

#include <fmt/format.h>

namespace vk::esp_flasher {

std::string op_name(Op op) {
    switch (op) {
        case Op::flash_begin: return "FLASH_BEGIN";
        case Op::flash_data: return "FLASH_DATA";
        case Op::mem_begin: return "MEM_BEGIN";
        case Op::mem_end: return "MEM_END";
        case Op::mem_data: return "MEM_DATA";
        case Op::sync: return "SYNC";
        case Op::write_reg: return "WRITE_REG";
        case Op::read_reg: return "READ_REG";
        case Op::spi_set_params: return "SPI_SET_PARAMS";
        case Op::spi_attach: return "SPI_ATTACH";
        case Op::change_baudrate: return "CHANGE_BAUDRATE";
        case Op::spi_flash_md5: return "SPI_FLASH_MD5";
        case Op::get_security_info: return "GET_SECURITY_INFO";
        case Op::erase_flash: return "ERASE_FLASH";
        case Op::read_flash: return "READ_FLASH";
    }
    // Reached for op values outside the enum, which a received byte cast by response_op can hold;
    // 0x1f gives "0x1f".
    return fmt::format("0x{:02x}", static_cast<unsigned>(op));
}

Bytes slip_encode(std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(payload.size() + payload.size() / 64 + 2);
    out.push_back(SLIP_END);
    for (std::uint8_t b : payload) {
        // END and ESC each become a two-byte escape: the payload {0x01, 0xC0} goes out as C0 01 DB
        // DC C0.
        if (b == SLIP_END) {
            out.push_back(SLIP_ESC);
            out.push_back(0xDC);
        } else if (b == SLIP_ESC) {
            out.push_back(SLIP_ESC);
            out.push_back(0xDD);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(SLIP_END);
    return out;
}

void SlipDecoder::feed(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        // Every END both closes the current frame and opens a new one, so bytes lying between two
        // frames are also handed on as a frame; the parsers are left to refuse those.
        if (b == SLIP_END) {
            // Two END bytes in a row are an empty frame: nothing to hand on.
            if (m_in_frame && !m_current.empty()) m_frames.push_back(std::move(m_current));
            m_current.clear();
            m_in_frame = true;
            m_escaped = false;
            continue;
        }
        // Bytes before the first END, such as a boot banner, are skipped.
        if (!m_in_frame) continue;
        if (m_escaped) {
            m_current.push_back(b == 0xDC ? SLIP_END : b == 0xDD ? SLIP_ESC : b);
            m_escaped = false;
        } else if (b == SLIP_ESC) {
            m_escaped = true;
        } else {
            m_current.push_back(b);
        }
    }
}

std::optional<Bytes> SlipDecoder::next() {
    // Finished frames are moved out by index; only once all of them are taken is the queue emptied
    // and the index reset.
    if (m_taken >= m_frames.size()) {
        m_frames.clear();
        m_taken = 0;
        return std::nullopt;
    }
    return std::move(m_frames[m_taken++]);
}

void SlipDecoder::clear() {
    m_frames.clear();
    m_taken = 0;
    m_current.clear();
    m_in_frame = false;
    m_escaped = false;
}

std::uint8_t data_checksum(std::span<const std::uint8_t> data) {
    // Starts at 0xEF, so empty data gives 0xEF and {0x01, 0x02} gives 0xEC.
    std::uint8_t sum = 0xEF;
    for (std::uint8_t b : data) sum ^= b;
    return sum;
}

void put_u32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    // Too short a span gives 0, which a caller can't tell from a real zero.
    if (at + 4 > b.size()) return 0;
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

Bytes command_packet(Op op, std::span<const std::uint8_t> data, std::uint32_t checksum) {
    Bytes out;
    out.reserve(8 + data.size());
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(op));
    // The length goes in little-endian order, and only its low 16 bits are kept. The checksum
    // field is written as given: 0 unless the caller passes data_checksum's result.
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    put_u32(out, checksum);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes sync_data() {
    Bytes out{0x07, 0x07, 0x12, 0x20};
    out.insert(out.end(), 32, 0x55);
    return out;
}

std::optional<Op> response_op(std::span<const std::uint8_t> frame) {
    if (frame.size() < 8 || frame[0] != 0x01) return std::nullopt;
    return static_cast<Op>(frame[1]);
}

std::optional<Response> parse_response(std::span<const std::uint8_t> frame, std::size_t status_bytes) {
    if (frame.size() < 8 || frame[0] != 0x01) return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(frame[2]) | static_cast<std::size_t>(frame[3]) << 8;
    // The length field must match the frame exactly. With status_bytes 2 and a 14-byte frame, size
    // is 6, data is bytes 8 to 11, and status and error are bytes 12 and 13. With status_bytes 4,
    // the last two status bytes are not read.
    if (frame.size() != 8 + size || size < status_bytes) return std::nullopt;
    Response r{static_cast<Op>(frame[1]), get_u32(frame, 4), {}, 0, 0};
    const std::size_t data_end = 8 + size - status_bytes;
    r.data.assign(frame.begin() + 8, frame.begin() + static_cast<std::ptrdiff_t>(data_end));
    r.status = frame[data_end];
    r.error = frame[data_end + 1];
    return r;
}

std::string status_text(std::uint8_t error) {
    switch (error) {
        case 0x05: return "received message is invalid";
        case 0x06: return "failed to act on received message";
        case 0x07: return "invalid CRC in message";
        case 0x08: return "flash write error";
        case 0x09: return "flash read error";
        case 0x0A: return "flash read length error";
        case 0x0B: return "deflate error";
        case 0xC0: return "bad data length";
        case 0xC1: return "bad data checksum";
        case 0xC2: return "bad block size";
        case 0xC3: return "invalid command";
        case 0xC4: return "failed SPI operation";
        case 0xC5: return "failed SPI unlock";
        case 0xC6: return "not in flash mode";
        case 0xC7: return "inflate error";
        case 0xC8: return "not enough data";
        case 0xC9: return "too much data";
        case 0xFF: return "command not implemented";
        default: return "unknown error";
    }
}

}  // namespace vk::esp_flasher
