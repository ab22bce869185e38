/*
 * Drives an ESP bootloader over a serial port. Connection::connect clears the input, synchronises
 * with the ROM and reads the chip id from the security info. For an ESP32-S3 only, it also uploads
 * a RAM loader, raises the baud rate and attaches SPI flash. Every request goes through command,
 * which SLIP-frames a packet and waits for the reply carrying the same op, skipping any other
 * frame. Flash access needs the loader running and m_params_set, which only detect_flash_size
 * sets, and each read and each written segment is checked against an MD5 computed locally with
 * libcrypto.
 */
#include "esp_flasher/flasher.hpp"

#include "base/openssl/openssl.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

namespace vk::esp_flasher {

namespace {

// SYNC is sent this many times, each with its own timeout, before connect gives up.
constexpr std::size_t SYNC_ATTEMPTS = 7;
// RAM upload block size: 0x1800 is 6144 bytes, and the last block of a segment may be shorter.
constexpr std::uint32_t MEM_BLOCK = 0x1800;
// Flash write block size: 0x4000 is 16384 bytes, and write_block pads a short last block to this
// length.
constexpr std::uint32_t FLASH_BLOCK = 0x4000;
// Flash read packets are this long. A shorter packet is accepted only as the last one.
constexpr std::uint32_t READ_PACKET = 4096;
constexpr std::uint32_t READ_IN_FLIGHT = 64;
// Attempts per flash block, used only while the device keeps reporting a bad checksum.
constexpr unsigned BLOCK_TRIES = 3;
// Caps each serial read, so a single wait never runs past the deadline by more than this slice.
constexpr auto READ_SLICE = std::chrono::milliseconds(10);
// Erasing before a write: the flash needs up to this long per MiB.
constexpr auto ERASE_PER_MIB = std::chrono::seconds(30);

// Registers read by device_info: the first two give the MAC bytes, the other two the revision
// fields.
constexpr std::uint32_t EFUSE_MAC0 = 0x60007044;
constexpr std::uint32_t EFUSE_MAC1 = 0x60007048;
constexpr std::uint32_t EFUSE_WORD3 = 0x60007050;
constexpr std::uint32_t EFUSE_WORD5 = 0x60007058;

// SPI1's user-command registers on the ESP32-S3.
constexpr std::uint32_t SPI1_BASE = 0x60002000;
constexpr std::uint32_t SPI1_CMD = SPI1_BASE + 0x00;
constexpr std::uint32_t SPI1_USR = SPI1_BASE + 0x18;
constexpr std::uint32_t SPI1_USR2 = SPI1_BASE + 0x20;
constexpr std::uint32_t SPI1_MOSI_DLEN = SPI1_BASE + 0x24;
constexpr std::uint32_t SPI1_MISO_DLEN = SPI1_BASE + 0x28;
constexpr std::uint32_t SPI1_W0 = SPI1_BASE + 0x58;
constexpr std::uint32_t SPI_CMD_USR = 1u << 18;
constexpr std::uint32_t SPI_USR_COMMAND = 1u << 31;
constexpr std::uint32_t SPI_USR_MISO = 1u << 28;
constexpr std::uint8_t SPIFLASH_RDID = 0x9F;

// Device error values that make write_block retry a block. Any other device error ends the write
// at once.
constexpr std::uint8_t ROM_BAD_CHECKSUM = 0x07;
constexpr std::uint8_t LOADER_BAD_CHECKSUM = 0xC1;

// Host-side failures leave device_error at 0, which matches neither checksum code, so they are
// never retried.
std::unexpected<FlasherError> failure(std::string text, std::uint8_t device_error = 0) {
    return std::unexpected(FlasherError{std::move(text), device_error});
}

// The digest that checks every flash read and write; without libcrypto there
// is none, and nothing may be written that cannot be checked.
FlasherResult<std::array<std::uint8_t, 16>> md5_of(std::span<const std::uint8_t> bytes) {
    // Fails, rather than skipping the check, when libcrypto cannot be loaded.
    if (auto opened = openssl::loaded(); !opened) return failure("MD5 unavailable: " + opened.error());
    std::array<std::uint8_t, 16> out{};
    unsigned int length = 0;
    // A digest length other than 16 bytes counts as a failure, as does a failed call.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_md5(), nullptr) != 1 || length != out.size())
        return failure("MD5 of the local bytes failed");
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Stretches a per-MiB timeout to a byte count, but never below floor. With 30 s per MiB, 2 MiB
// gives 60 s, while 64 KiB gives about 1.9 s and so takes the floor if that is longer.
time::Duration scaled(time::Duration per_mib, std::uint64_t bytes, time::Duration floor) {
    const auto d = std::chrono::duration_cast<time::Duration>(per_mib * (static_cast<double>(bytes) / (1024.0 * 1024.0)));
    return std::max(d, floor);
}

// Serialises each value with put_u32 in order. Most command payloads here are built this way.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) put_u32(out, v);
    return out;
}

}  // namespace

// Probes the digest on empty input, so a caller can refuse to start before any flash is touched.
FlasherResult<void> md5_available() {
    VK_TRY(md5_of({}));
    return {};
}

// Ids not listed still get a name: 7 becomes "chip id 7".
std::string chip_name(std::uint32_t chip_id) {
    switch (chip_id) {
        case 0: return "ESP32";
        case 2: return "ESP32-S2";
        case 5: return "ESP32-C3";
        case 9: return "ESP32-S3";
        case 12: return "ESP32-C2";
        case 13: return "ESP32-C6";
        case 16: return "ESP32-H2";
        default: return fmt::format("chip id {}", chip_id);
    }
}

Connection::Connection(std::unique_ptr<platform::SerialPort> port, time::Clock& clock, Timeouts timeouts)
    : m_port(std::move(port)), m_clock(clock), m_timeouts(timeouts) {}

Connection::~Connection() = default;

FlasherResult<std::unique_ptr<Connection>> Connection::connect(std::unique_ptr<platform::SerialPort> port,
                                                                const std::optional<Loader>& loader,
                                                                time::Clock& clock, Timeouts timeouts) {
    if (!port) return failure("no serial port");
    std::unique_ptr<Connection> c(new Connection(std::move(port), clock, timeouts));
    // Drops any bytes the port was already holding, so they are not decoded as replies to SYNC.
    if (auto d = c->m_port->discard_input(); !d) return failure("serial port: " + d.error().text);
    VK_TRY(c->synchronise());
    auto info = VK_TRY(c->command(Op::get_security_info, {}, timeouts.reply));
    // The chip id is the 32-bit word at offset 12, so the security info needs at least 16 bytes.
    if (info.data.size() < 16) return failure("the security info is too short to name the chip");
    c->m_chip_id = get_u32(info.data, 12);
    // Any other chip stays on its ROM; the caller refuses it by its id.
    if (c->m_chip_id != ESP32S3_CHIP_ID) return c;
    if (!loader) return failure("RAM loader is not configured");
    VK_TRY(c->start_loader(*loader));
    // This request and its reply travel at the old rate; the local port switches to FAST_BAUD only
    // after the reply arrives.
    VK_TRY(c->command(Op::change_baudrate, words({FAST_BAUD, ROM_BAUD}), timeouts.reply));
    if (auto b = c->m_port->set_baud(FAST_BAUD); !b) return failure("serial port: " + b.error().text);
    c->m_baud = FAST_BAUD;
    // Partial frames and bytes received around the switch are discarded, so decoding restarts
    // cleanly at the new rate.
    c->m_decoder.clear();
    if (auto d = c->m_port->discard_input(); !d) return failure("serial port: " + d.error().text);
    VK_TRY(c->command(Op::spi_attach, words({0}), timeouts.reply));
    return c;
}

FlasherResult<void> Connection::send_frame(std::span<const std::uint8_t> payload) {
    const Bytes frame = slip_encode(payload);
    if (auto w = m_port->write(frame); !w) return failure("serial port: " + w.error().text);
    return {};
}

// A frame already decoded is returned before the deadline is checked, so a buffered frame is never
// lost to a time-out. Each wait is the smaller of READ_SLICE and the time left rounded up to whole
// milliseconds, so it is at least 1 ms while time remains.
FlasherResult<Bytes> Connection::read_frame(time::Instant deadline, std::string_view waiting_for) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        if (auto frame = m_decoder.next()) return std::move(*frame);
        const time::Instant now = m_clock.now();
        if (now >= deadline) return failure(fmt::format("timed out waiting for {}", waiting_for));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto n = m_port->read(buffer, std::min<std::chrono::milliseconds>(READ_SLICE, left));
        if (!n) return failure("serial port: " + n.error().text);
        // A read that returns no bytes simply loops until the deadline.
        m_decoder.feed(std::span<const std::uint8_t>(buffer.data(), *n));
    }
}

FlasherResult<Response> Connection::command(Op op, std::span<const std::uint8_t> data, time::Duration timeout,
                                            std::uint32_t checksum) {
    VK_TRY(send_frame(command_packet(op, data, checksum)));
    // The timeout is counted from after the request has been sent.
    const time::Instant deadline = m_clock.now() + timeout;
    const std::string what = "the reply to " + op_name(op);
    for (;;) {
        auto frame = VK_TRY(read_frame(deadline, what));
        // Replies to earlier requests and stray frames are not this one's answer.
        if (response_op(frame) != op) continue;
        auto response = parse_response(frame, status_bytes());
        if (!response) return failure(fmt::format("{} answered a malformed reply", op_name(op)));
        // The device's error byte travels in FlasherError, and write_block tests it to decide
        // whether a retry can help.
        if (response->status != 0)
            return failure(fmt::format("{} failed: {} (0x{:02x})", op_name(op), status_text(response->error),
                                       response->error),
                           response->error);
        return std::move(*response);
    }
}

FlasherResult<void> Connection::synchronise() {
    const Bytes data = sync_data();
    std::string last = "no reply";
    // A failed attempt only records its error. The last one recorded is reported if every attempt
    // fails.
    for (std::size_t attempt = 0; attempt < SYNC_ATTEMPTS; ++attempt) {
        auto reply = command(Op::sync, data, m_timeouts.sync);
        if (!reply) {
            last = reply.error().text;
            continue;
        }
        // The ROM answers one SYNC several times: let the repeats go by.
        const time::Instant until = m_clock.now() + m_timeouts.sync;
        // Reads until read_frame fails, normally at the time-out, to drain the repeats; the
        // drain's own result is ignored.
        while (read_frame(until, "repeated SYNC replies")) {
        }
        // Clearing the decoder drops any partial repeat, so the next command starts from a clean
        // frame boundary.
        m_decoder.clear();
        return {};
    }
    return failure("the chip did not answer SYNC: " + last);
}

FlasherResult<void> Connection::start_loader(const Loader& loader) {
    for (const LoaderSegment& segment : loader.segments) {
        const auto size = static_cast<std::uint32_t>(segment.data.size());
        // Rounds up to whole blocks: a 10000-byte segment needs (10000 + 6143) / 6144 = 2 blocks,
        // and the second block carries 3856 bytes.
        const std::uint32_t blocks = (size + MEM_BLOCK - 1) / MEM_BLOCK;
        VK_TRY(command(Op::mem_begin, words({size, blocks, MEM_BLOCK, segment.address}), m_timeouts.reply));
        for (std::uint32_t seq = 0; seq < blocks; ++seq) {
            const std::size_t from = static_cast<std::size_t>(seq) * MEM_BLOCK;
            const std::span<const std::uint8_t> block(segment.data.data() + from,
                                                      std::min<std::size_t>(MEM_BLOCK, size - from));
            // Each data packet is a 16-byte header holding the block length, the sequence number
            // and two zero words, followed by the block. The checksum covers the block only.
            Bytes payload = words({static_cast<std::uint32_t>(block.size()), seq, 0, 0});
            payload.insert(payload.end(), block.begin(), block.end());
            VK_TRY(command(Op::mem_data, payload, m_timeouts.reply, data_checksum(block)));
        }
    }
    // The second word passes loader.entry to the device.
    VK_TRY(command(Op::mem_end, words({0, loader.entry}), m_timeouts.reply));
    const time::Instant deadline = m_clock.now() + m_timeouts.loader_start;
    for (;;) {
        auto frame = read_frame(deadline, "the RAM loader to start");
        if (!frame) return std::unexpected(frame.error());
        if (*frame == Bytes{'O', 'H', 'A', 'I'}) break;
    }
    // This flag is what require_loader checks before every flash operation.
    m_loader_running = true;
    return {};
}

FlasherResult<void> Connection::require_loader(std::string_view what) const {
    if (!m_loader_running) return failure(fmt::format("{} needs the RAM loader", what));
    return {};
}

FlasherResult<std::uint32_t> Connection::read_reg(std::uint32_t address) {
    auto r = VK_TRY(command(Op::read_reg, words({address}), m_timeouts.reply));
    return r.value;
}

FlasherResult<void> Connection::write_reg(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
    VK_TRY(command(Op::write_reg, words({address, value, mask, 0}), m_timeouts.reply));
    return {};
}

FlasherResult<DeviceInfo> Connection::device_info() {
    DeviceInfo info{m_chip_id, chip_name(m_chip_id), std::nullopt, std::nullopt};
    if (m_chip_id != ESP32S3_CHIP_ID) return info;
    const std::uint32_t mac1 = VK_TRY(read_reg(EFUSE_MAC1));
    const std::uint32_t mac0 = VK_TRY(read_reg(EFUSE_MAC0));
    // The MAC is taken high byte first: two bytes from the second register read, then four from
    // the first.
    info.mac = std::array<std::uint8_t, 6>{
        static_cast<std::uint8_t>(mac1 >> 8),  static_cast<std::uint8_t>(mac1),
        static_cast<std::uint8_t>(mac0 >> 24), static_cast<std::uint8_t>(mac0 >> 16),
        static_cast<std::uint8_t>(mac0 >> 8),  static_cast<std::uint8_t>(mac0)};
    const std::uint32_t word5 = VK_TRY(read_reg(EFUSE_WORD5));
    const std::uint32_t word3 = VK_TRY(read_reg(EFUSE_WORD3));
    // For example, word5 = 0x01800000 and word3 = 0x000C0000 give a first field of 1 and a second
    // field of (1 << 3) | 3 = 11.
    info.revision = ChipRevision{(word5 >> 24) & 0x3u, ((word5 >> 23) & 0x1u) << 3 | ((word3 >> 18) & 0x7u)};
    return info;
}

FlasherResult<std::optional<std::uint64_t>> Connection::detect_flash_size() {
    VK_TRY(require_loader("detecting the flash size"));
    // RDID through SPI1's user command: 8 command bits, 24 bits read back.
    const std::uint32_t old_usr = VK_TRY(read_reg(SPI1_USR));
    const std::uint32_t old_usr2 = VK_TRY(read_reg(SPI1_USR2));
    VK_TRY(write_reg(SPI1_MOSI_DLEN, 0));
    // The length registers hold a bit count minus one: 0 data bits out, and 23 for 24 bits in.
    VK_TRY(write_reg(SPI1_MISO_DLEN, 24 - 1));
    VK_TRY(write_reg(SPI1_USR, SPI_USR_COMMAND | SPI_USR_MISO));
    // The top four bits hold 7, one less than the 8 command bits, and the low byte holds the RDID
    // opcode.
    VK_TRY(write_reg(SPI1_USR2, (7u << 28) | SPIFLASH_RDID));
    VK_TRY(write_reg(SPI1_W0, 0));
    VK_TRY(write_reg(SPI1_CMD, SPI_CMD_USR));
    bool done = false;
    // Polls up to ten times for the user-command bit to clear. Any register read that fails ends
    // the detection at once.
    for (int i = 0; i < 10 && !done; ++i) done = (VK_TRY(read_reg(SPI1_CMD)) & SPI_CMD_USR) == 0;
    if (!done) return failure("the SPI flash command did not complete");
    // The reply is the low 24 bits of W0, and its top byte is taken as the capacity byte.
    const std::uint32_t id = VK_TRY(read_reg(SPI1_W0)) & 0xFFFFFFu;
    VK_TRY(write_reg(SPI1_USR, old_usr));
    VK_TRY(write_reg(SPI1_USR2, old_usr2));
    const std::uint32_t capacity = (id >> 16) & 0xFFu;
    // Only capacity bytes 0x12 to 0x1A are accepted, which is 256 KiB to 64 MiB. Any other value
    // leaves the size unknown and clears m_params_set, so later reads, hashes, erases and writes
    // refuse.
    if (capacity < 0x12 || capacity > 0x1A) {
        m_params_set = false;
        return std::optional<std::uint64_t>{};
    }
    // For example, a capacity byte of 0x18 gives 1 << 24 bytes, which is 16 MiB.
    const std::uint64_t size = std::uint64_t{1} << capacity;
    VK_TRY(command(Op::spi_set_params,
                   words({0, static_cast<std::uint32_t>(size), 64 * 1024, 4 * 1024, 256, 0xFFFF}), m_timeouts.reply));
    m_params_set = true;
    return std::optional<std::uint64_t>(size);
}

FlasherResult<std::vector<std::uint8_t>> Connection::read_flash(std::uint32_t address, std::uint32_t size) {
    VK_TRY(require_loader("reading flash"));
    if (!m_params_set) return failure("the flash size has not been detected");
    // The device streams packets after this command, and the loop below acknowledges each one.
    VK_TRY(command(Op::read_flash, words({address, size, READ_PACKET, READ_IN_FLIGHT}), m_timeouts.reply));
    std::vector<std::uint8_t> data;
    data.reserve(size);
    while (data.size() < size) {
        auto packet = VK_TRY(read_frame(m_clock.now() + m_timeouts.reply, "flash data"));
        data.insert(data.end(), packet.begin(), packet.end());
        // For example, a read of 10000 bytes arrives as packets of 4096, 4096 and 1808 bytes; a
        // short packet with bytes still owed fails.
        if (data.size() < size && packet.size() < READ_PACKET)
            return failure(fmt::format("short flash data packet: {} bytes", packet.size()));
        Bytes ack;
        // The acknowledgement carries the total received so far, 4096, 8192 and then 10000 in the
        // example, not the size of the packet.
        put_u32(ack, static_cast<std::uint32_t>(data.size()));
        VK_TRY(send_frame(ack));
    }
    if (data.size() != size) return failure(fmt::format("{} flash bytes received, {} asked for", data.size(), size));
    // After the data, the device sends one more frame holding its digest, and it must equal the
    // local MD5 of the bytes received.
    auto digest = VK_TRY(read_frame(m_clock.now() + m_timeouts.reply, "the flash data digest"));
    const auto local = VK_TRY(md5_of(data));
    if (digest.size() != local.size() || !std::equal(local.begin(), local.end(), digest.begin()))
        return failure(fmt::format("flash data MD5 mismatch: device {} local {}", hex(digest), hex(local)));
    return data;
}

FlasherResult<std::array<std::uint8_t, 16>> Connection::flash_md5(std::uint32_t address, std::uint32_t size) {
    VK_TRY(require_loader("hashing flash"));
    if (!m_params_set) return failure("the flash size has not been detected");
    // The time allowed grows with the size hashed, at m_timeouts.md5_per_mib, but is never less
    // than the reply timeout.
    auto r = VK_TRY(command(Op::spi_flash_md5, words({address, size, 0, 0}),
                            scaled(m_timeouts.md5_per_mib, size, m_timeouts.reply)));
    if (r.data.size() != 16) return failure("SPI_FLASH_MD5 answered no digest");
    std::array<std::uint8_t, 16> out{};
    std::copy(r.data.begin(), r.data.end(), out.begin());
    return out;
}

FlasherResult<void> Connection::erase_all() {
    VK_TRY(require_loader("erasing flash"));
    if (!m_params_set) return failure("the flash size has not been detected");
    VK_TRY(command(Op::erase_flash, {}, m_timeouts.erase_all));
    return {};
}

FlasherResult<void> Connection::write_block(std::uint32_t seq, std::span<const std::uint8_t> block) {
    // The header always declares a full FLASH_BLOCK, matching the padding applied below.
    Bytes payload = words({FLASH_BLOCK, seq, 0, 0});
    payload.insert(payload.end(), block.begin(), block.end());
    // Only the last block is short: the flash is programmed with 0xFF (no change) past the segment.
    payload.resize(16 + FLASH_BLOCK, 0xFF);
    // The checksum covers the padded data after the 16-byte header, so the 0xFF filler is part of
    // it.
    const std::uint8_t checksum = data_checksum(std::span<const std::uint8_t>(payload).subspan(16));
    FlasherError last;
    for (unsigned attempt = 0; attempt < BLOCK_TRIES; ++attempt) {
        auto r = command(Op::flash_data, payload, m_timeouts.reply, checksum);
        if (r) return {};
        last = r.error();
        // Timeouts, port failures and other device errors end the retries at once, and the last
        // error is returned.
        if (last.device_error != ROM_BAD_CHECKSUM && last.device_error != LOADER_BAD_CHECKSUM) break;
    }
    return std::unexpected(last);
}

FlasherResult<void> Connection::write_segments(std::span<const FlashSegment> segments, WriteProgress& progress) {
    VK_TRY(require_loader("writing flash"));
    if (!m_params_set) return failure("the flash size has not been detected");
    for (const FlashSegment& segment : segments) {
        const auto size = static_cast<std::uint32_t>(segment.bytes.size());
        // For example, a 40000-byte segment needs 3 blocks, and the last carries 7232 bytes padded
        // to 16384.
        const std::uint32_t blocks = (size + FLASH_BLOCK - 1) / FLASH_BLOCK;
        // Erases exactly the sectors the segment covers.
        VK_TRY(command(Op::flash_begin, words({size, blocks, FLASH_BLOCK, segment.address}),
                       scaled(ERASE_PER_MIB, size, m_timeouts.reply)));
        progress.init(segment.address, blocks);
        for (std::uint32_t seq = 0; seq < blocks; ++seq) {
            const std::size_t from = static_cast<std::size_t>(seq) * FLASH_BLOCK;
            VK_TRY(write_block(seq, segment.bytes.subspan(from, std::min<std::size_t>(FLASH_BLOCK, size - from))));
            progress.update(seq + 1);
        }
        progress.verifying();
        // Each segment is hashed on the device as soon as it is written, and a mismatch stops
        // before the next segment.
        const auto device = VK_TRY(flash_md5(segment.address, size));
        const auto local = VK_TRY(md5_of(segment.bytes));
        if (device != local)
            return failure(fmt::format("written flash MD5 mismatch at 0x{:x}: device {} local {}", segment.address,
                                       hex(device), hex(local)));
        progress.finish();
    }
    return {};
}

}  // namespace vk::esp_flasher
