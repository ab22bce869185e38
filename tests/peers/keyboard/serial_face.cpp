/*
 * Emulates a chip's serial download protocol on a pseudo-terminal: start opens the master side and
 * runs Engine::run on a thread, while the program opens m_slave_path. run reads bytes (paced to
 * the current baud when scripted), feed strips SLIP framing, and handle_frame checks the port
 * speed before handle_command records each command. The command is then applied to the ROM/loader
 * mode machine, a SparseFlash and register state, and replies are queued. Replies are written and
 * observers called after the mutex is released, and READ_FLASH data is streamed between reads by
 * send_read_packet, limited by the program's acks. SerialScript injects silences, errors, stalls,
 * resets and bit flips.
 */
#include "serial_face.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace vk::peers::keyboard {

namespace {

// These are the standard SLIP framing bytes: END delimits frames, and ESC followed by ESC_END or
// ESC_ESC stands for an END or ESC inside data.
constexpr std::uint8_t SLIP_END = 0xC0;
constexpr std::uint8_t SLIP_ESC = 0xDB;
constexpr std::uint8_t SLIP_ESC_END = 0xDC;
constexpr std::uint8_t SLIP_ESC_ESC = 0xDD;

// The SPI registers write_register uses to emulate a single user command; other addresses in the
// window are only stored.
constexpr std::uint32_t SPI1_BASE = 0x60002000;
constexpr std::uint32_t SPI1_CMD = SPI1_BASE + 0x00;
constexpr std::uint32_t SPI1_USR2 = SPI1_BASE + 0x20;
constexpr std::uint32_t SPI1_W0 = SPI1_BASE + 0x58;
constexpr std::uint32_t SPI_CMD_USR = 1u << 18;

// The word addresses read_register answers with fixed values built from SerialChip.
constexpr std::uint32_t EFUSE_MAC0 = 0x60007044;
constexpr std::uint32_t EFUSE_MAC1 = 0x60007048;
constexpr std::uint32_t EFUSE_WORD3 = 0x60007050;
constexpr std::uint32_t EFUSE_WORD5 = 0x60007058;
constexpr std::uint32_t EFUSE_34 = 0x60007034;
constexpr std::uint32_t EFUSE_38 = 0x60007038;

// Command codes handle_command dispatches on; records name them through op_name.
enum Op : std::uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    FLASH_END = 0x04,
    MEM_BEGIN = 0x05,
    MEM_END = 0x06,
    MEM_DATA = 0x07,
    SYNC = 0x08,
    WRITE_REG = 0x09,
    READ_REG = 0x0a,
    SPI_SET_PARAMS = 0x0b,
    SPI_ATTACH = 0x0d,
    CHANGE_BAUDRATE = 0x0f,
    SPI_FLASH_MD5 = 0x13,
    GET_SECURITY_INFO = 0x14,
    ERASE_FLASH = 0xd0,
    ERASE_REGION = 0xd1,
    READ_FLASH = 0xd2,
};

// Unknown codes are named "OP_" plus the decimal value, so a 0x20 command is recorded as OP_32.
std::string op_name(std::uint8_t op) {
    switch (op) {
        case FLASH_BEGIN: return "FLASH_BEGIN";
        case FLASH_DATA: return "FLASH_DATA";
        case FLASH_END: return "FLASH_END";
        case MEM_BEGIN: return "MEM_BEGIN";
        case MEM_END: return "MEM_END";
        case MEM_DATA: return "MEM_DATA";
        case SYNC: return "SYNC";
        case WRITE_REG: return "WRITE_REG";
        case READ_REG: return "READ_REG";
        case SPI_SET_PARAMS: return "SPI_SET_PARAMS";
        case SPI_ATTACH: return "SPI_ATTACH";
        case CHANGE_BAUDRATE: return "CHANGE_BAUDRATE";
        case SPI_FLASH_MD5: return "SPI_FLASH_MD5";
        case GET_SECURITY_INFO: return "GET_SECURITY_INFO";
        case ERASE_FLASH: return "ERASE_FLASH";
        case ERASE_REGION: return "ERASE_REGION";
        case READ_FLASH: return "READ_FLASH";
        default: return "OP_" + std::to_string(op);
    }
}

// Returns 0 when fewer than four bytes remain, so reading a word past the end of short command
// data gives 0 rather than failing.
std::uint32_t le32(const SerialBytes& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Appends v least significant byte first.
void put32(SerialBytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Computes the digest with OpenSSL's EVP interface; the returned length is ignored because MD5 is
// always 16 bytes.
std::array<std::uint8_t, 16> md5(const SerialBytes& bytes) {
    std::array<std::uint8_t, 16> out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_md5(), nullptr);
    return out;
}

// Translates a termios speed constant into bits per second. Any other constant gives nullopt,
// which handle_frame turns into speed 0.
std::optional<std::uint32_t> baud_of(speed_t speed) {
    switch (speed) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        case B921600: return 921600;
        case B1500000: return 1500000;
        case B2000000: return 2000000;
        default: return std::nullopt;
    }
}

// One direction's budget of speed / 10 bytes a second.
struct Pacer {
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;

    void reset() {
        origin = std::chrono::steady_clock::now();
        bytes = 0;
    }
    // The instant by which `n` more bytes have crossed the line.
    std::chrono::steady_clock::time_point take(std::size_t n, std::uint32_t baud) {
        // Ten bits per byte, so 115200 baud moves 11520 bytes a second and 64 bytes take about 5.6
        // ms.
        const double rate = baud / 10.0;
        auto at = [&](std::uint64_t count) {
            return origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(count) / rate));
        };
        // A line idle for a while earns no credit; being a little late (a
        // sleep that overslept) is made up by the next chunks.
        const auto now = std::chrono::steady_clock::now();
        // If the bytes already counted should have finished more than 50 ms ago, timing restarts
        // at now so an idle gap cannot be spent as a burst.
        if (at(bytes) + std::chrono::milliseconds(50) < now) {
            origin = now;
            bytes = 0;
        }
        bytes += n;
        // Returns the time by which the new total would have crossed, and the caller sleeps until
        // then.
        return at(bytes);
    }
};

}  // namespace

// Wraps a payload in END bytes and escapes END and ESC inside it: {C0, 01} becomes C0 DB DC 01 C0.
SerialBytes slip_frame(const SerialBytes& payload) {
    SerialBytes out;
    out.reserve(payload.size() + 8);
    out.push_back(SLIP_END);
    for (std::uint8_t b : payload) {
        if (b == SLIP_END) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_END);
        } else if (b == SLIP_ESC) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_ESC);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(SLIP_END);
    return out;
}

// Copies sector by sector and starts from 0xFF, so bytes in sectors never written or erased read
// as 0xFF.
SerialBytes SparseFlash::read(std::uint32_t address, std::uint32_t size) const {
    SerialBytes out(size, 0xFF);
    for (std::uint32_t i = 0; i < size;) {
        const std::uint64_t at = static_cast<std::uint64_t>(address) + i;
        const auto sector = static_cast<std::uint32_t>(at / SECTOR);
        const auto offset = static_cast<std::uint32_t>(at % SECTOR);
        // A read starting 10 bytes before a sector's end takes those 10 bytes from that sector,
        // then continues at the start of the next one.
        const std::uint32_t n = std::min(SECTOR - offset, size - i);
        if (auto it = m_sectors.find(sector); it != m_sectors.end())
            std::copy_n(it->second.begin() + offset, n, out.begin() + i);
        i += n;
    }
    return out;
}

void SparseFlash::put(std::uint32_t address, const SerialBytes& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint64_t at = static_cast<std::uint64_t>(address) + i;
        // Bytes at or past SIM_FLASH_BYTES are dropped along with everything after them.
        if (at >= SIM_FLASH_BYTES) return;
        auto [it, fresh] = m_sectors.try_emplace(static_cast<std::uint32_t>(at / SECTOR));
        // A newly created sector starts fully erased, so the bytes around the write still read as
        // 0xFF.
        if (fresh) it->second.fill(0xFF);
        it->second[at % SECTOR] = bytes[i];
    }
}

// Programming can only clear bits: each new byte is ANDed with what is there, so 0xF0 programmed
// with 0x3C leaves 0x30. Only an erase brings bits back to 1.
void SparseFlash::program(std::uint32_t address, const SerialBytes& bytes) {
    SerialBytes merged = read(address, static_cast<std::uint32_t>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) merged[i] &= bytes[i];
    put(address, merged);
}

// Dropping the sector makes the whole sector read 0xFF again.
void SparseFlash::erase_sector(std::uint32_t sector_index) { m_sectors.erase(sector_index); }

void SparseFlash::erase_all() { m_sectors.clear(); }

// Returns the first field with that name, or nullopt when the record lacks it.
std::optional<std::uint64_t> SerialRecord::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

// Produces one JSON object per record, with fields written as unquoted numbers in the order they
// were added.
std::string SerialRecord::json_line() const {
    std::ostringstream out;
    out << R"({"mode":")" << mode << R"(","cmd":")" << command << R"(","baud":)" << baud;
    for (const auto& [key, value] : fields) out << ",\"" << key << "\":" << value;
    out << '}';
    return out.str();
}

// Every member below is guarded by mutex except master, stopping and the decoder state, which only
// the engine thread touches after start.
struct SerialFace::Engine {
    // rom_unsynced answers nothing but SYNC, rom and loader answer commands, and dead answers
    // nothing until a reset back to rom_unsynced.
    enum class Mode { rom_unsynced, rom, loader, dead };

    struct MemUpload {
        std::uint32_t size = 0;
        std::uint32_t blocks = 0;
        std::uint32_t block_size = 0;
        std::uint32_t offset = 0;
        std::uint32_t next_seq = 0;
    };
    struct FlashWrite {
        std::uint32_t offset = 0;
        std::uint32_t blocks = 0;
        std::uint32_t block_size = 0;
        std::uint32_t next_seq = 0;
    };
    struct FlashRead {
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        std::uint32_t block = 0;
        std::uint32_t in_flight = 0;
        std::uint32_t sent = 0;
        std::uint32_t acked = 0;
        bool digest_sent = false;
    };

    Engine(SerialChip c, ExpectedLoader l) : chip(std::move(c)), loader(std::move(l)) {}

    int master = -1;
    // Set by stop and checked by run and write_all, so a write stuck waiting for room gives up
    // when the face stops.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    SerialChip chip;
    ExpectedLoader loader;
    SerialScript script;
    SparseFlash flash;
    std::map<std::uint32_t, std::uint32_t> spi_regs;
    Mode mode = Mode::rom_unsynced;
    std::uint32_t baud = 115200;
    std::size_t syncs_ignored = 0;
    std::optional<MemUpload> mem;
    // Gets one entry per MEM_BEGIN, holding the load address and the bytes received; at MEM_END
    // the whole list must equal loader.segments.
    std::vector<std::pair<std::uint32_t, SerialBytes>> uploaded;
    std::optional<FlashWrite> flash_write;
    bool spi_attached = false;
    std::optional<std::uint32_t> params_size;
    std::optional<FlashRead> reading;
    std::uint64_t read_bytes_sent = 0;
    std::uint64_t read_packets = 0;
    std::uint64_t blocks_programmed = 0;
    std::uint64_t data_blocks_seen = 0;
    // Counts the scripted checksum rejections already given, so the injected fault stops after the
    // scripted number.
    std::size_t bad_checksums_given = 0;
    // Once set, handle_command records commands but sends no reply until set_script or
    // reenter_download_mode clears it.
    bool write_stalled = false;
    std::uint64_t line_sent = 0;
    std::uint64_t line_received = 0;
    std::vector<SerialRecord> records;
    std::vector<std::function<void(const SerialRecord&)>> observers;

    Pacer out_pacer;
    Pacer in_pacer;

    // Decoder state (thread only).
    SerialBytes frame;
    // Stays false until the first END byte arrives, so bytes before any frame start are discarded.
    bool in_frame = false;
    bool escaped = false;

    // ---- output
    void write_all(const SerialBytes& bytes) {
        // The pacing flag and baud are copied under the lock so the slow write below runs without
        // holding it.
        bool pace = false;
        std::uint32_t line_baud = 0;
        {
            std::lock_guard lock(mutex);
            pace = script.pace;
            line_baud = baud;
            line_sent += bytes.size();
        }
        constexpr std::size_t CHUNK = 64;
        for (std::size_t at = 0; at < bytes.size() && !stopping.load();) {
            // A paced write sends 64-byte chunks, each released at its line-speed time; an unpaced
            // write sends everything in one go.
            const std::size_t n = pace ? std::min(CHUNK, bytes.size() - at) : bytes.size() - at;
            if (pace) std::this_thread::sleep_until(out_pacer.take(n, line_baud));
            std::size_t done = 0;
            while (done < n && !stopping.load()) {
                const ssize_t w = ::write(master, bytes.data() + at + done, n - done);
                if (w > 0) {
                    done += static_cast<std::size_t>(w);
                    continue;
                }
                // The master is non-blocking, so a full buffer returns EAGAIN; the loop then waits
                // up to 10 ms for room and tries again.
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
                    pollfd p{master, POLLOUT, 0};
                    ::poll(&p, 1, 10);
                    if ((p.revents & POLLHUP) != 0) return;  // nobody listens; the bytes are lost
                    continue;
                }
                // Any other error, or a zero-byte write, abandons the rest of the bytes.
                return;
            }
            at += n;
        }
    }

    // Builds a response packet: 0x01, the op, a 16-bit body length, a 32-bit value, then the data
    // followed by status and error bytes.
    SerialBytes reply(std::uint8_t op, std::uint32_t value, const SerialBytes& data, std::uint8_t status,
                      std::uint8_t error) const {
        SerialBytes body = data;
        body.push_back(status);
        body.push_back(error);
        // Loader replies end with two status bytes, while ROM replies add two zero bytes, so a
        // bare ROM reply has body length 4 and a loader one 2. The mode at the time the reply is
        // built decides which.
        if (mode != Mode::loader) {
            body.push_back(0);
            body.push_back(0);
        }
        SerialBytes packet{0x01, op, static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)};
        put32(packet, value);
        packet.insert(packet.end(), body.begin(), body.end());
        return slip_frame(packet);
    }

    // The named eFuse words get fixed bits combined with the chip's MAC and wafer fields. Other
    // addresses come from stored SPI registers, and anything never written reads 0.
    std::uint32_t read_register(std::uint32_t address) const {
        switch (address) {
            case EFUSE_MAC0:
                return static_cast<std::uint32_t>(chip.mac[2]) << 24 | static_cast<std::uint32_t>(chip.mac[3]) << 16 |
                       static_cast<std::uint32_t>(chip.mac[4]) << 8 | chip.mac[5];
            // Bits above the MAC belong to other fields of the same word.
            case EFUSE_MAC1: return 0x5A3C0000u | static_cast<std::uint32_t>(chip.mac[0]) << 8 | chip.mac[1];
            case EFUSE_WORD3: return 0x00012345u | (chip.wafer_minor & 0x7u) << 18;
            case EFUSE_WORD5:
                return 0x00000777u | ((chip.wafer_minor >> 3) & 1u) << 23 | (chip.wafer_major & 0x3u) << 24;
            case EFUSE_34: return chip.efuse_word_34;
            case EFUSE_38: return chip.efuse_word_38;
            default: break;
        }
        if (auto it = spi_regs.find(address); it != spi_regs.end()) return it->second;
        return 0;
    }

    // Applies the masked update; only addresses in the 256-byte SPI1 window are stored, so writes
    // elsewhere are accepted but later reads are unchanged.
    void write_register(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
        const std::uint32_t old = read_register(address);
        const std::uint32_t now = (old & ~mask) | (value & mask);
        if (address >= SPI1_BASE && address < SPI1_BASE + 0x100) spi_regs[address] = now;
        if (address == SPI1_CMD && (now & SPI_CMD_USR) != 0) {
            // A user command runs at once: RDID fills W0 with the flash id.
            const std::uint32_t command = read_register(SPI1_USR2) & 0xFFFFu;
            spi_regs[SPI1_W0] = command == 0x9F ? (chip.flash_id & 0xFFFFFFu) : 0;
            // Clearing the USR bit lets a program polling SPI1_CMD see the command complete at
            // once.
            spi_regs[SPI1_CMD] = now & ~SPI_CMD_USR;
        }
    }

    // Hands back a copy of the record and a snapshot of the observers so the caller can notify
    // them after unlocking.
    void add_record(SerialRecord record, std::vector<std::function<void(const SerialRecord&)>>& notify,
                    SerialRecord& out) {
        out = record;
        records.push_back(std::move(record));
        notify = observers;
    }

    std::string mode_text() const { return mode == Mode::loader ? "loader" : "rom"; }

    // Returns to the pre-SYNC state at 115200 and drops every transfer in progress. Flash
    // contents, records and the fault counters are kept.
    void reset_to_rom() {
        mode = Mode::rom_unsynced;
        baud = 115200;
        mem.reset();
        uploaded.clear();
        flash_write.reset();
        spi_attached = false;
        params_size.reset();
        reading.reset();
        spi_regs.clear();
        syncs_ignored = 0;
        out_pacer.reset();
        in_pacer.reset();
    }

    // ---- one frame from the program
    void handle_frame(const SerialBytes& payload) {
        // The port's current input speed is read from the master side, outside the lock, since
        // only the engine thread uses the descriptor.
        std::uint32_t line_baud = 0;
        {
            termios tio{};
            if (::tcgetattr(master, &tio) == 0) line_baud = baud_of(::cfgetispeed(&tio)).value_or(0);
        }
        std::vector<SerialBytes> out;
        std::vector<std::function<void(const SerialRecord&)>> notify;
        SerialRecord recorded;
        {
            std::lock_guard lock(mutex);
            // A speed mismatch means the program would only see garbage, so the frame is recorded
            // as GARBLED and never answered. A speed that cannot be read counts as 0 and lands
            // here too.
            if (line_baud != baud) {
                add_record(SerialRecord{mode_text(), "GARBLED", line_baud, {{"expected", baud}}}, notify, recorded);
            } else if (reading && payload.size() == 4 && mode == Mode::loader) {
                reading->acked = le32(payload, 0);
            } else {
                handle_command(payload, out, notify, recorded);
            }
        }
        // Observers and writes run after the lock is released. An observer may call SerialFace
        // accessors, which take the same mutex, and pacing sleeps do not block them.
        for (const auto& o : notify) o(recorded);
        for (const auto& bytes : out) write_all(bytes);
    }

    void handle_command(const SerialBytes& p, std::vector<SerialBytes>& out,
                        std::vector<std::function<void(const SerialRecord&)>>& notify, SerialRecord& recorded) {
        // A command must start with direction byte 0x00 and carry the 8-byte header; anything else
        // is recorded as NOISE and gets no reply.
        if (p.size() < 8 || p[0] != 0x00) {
            add_record(SerialRecord{mode_text(), "NOISE", baud, {{"length", p.size()}}}, notify, recorded);
            return;
        }
        const std::uint8_t op = p[1];
        // The declared length is 16-bit little-endian; size_ok compares it with the bytes actually
        // present after the header.
        const std::size_t size = static_cast<std::size_t>(p[2]) | static_cast<std::size_t>(p[3]) << 8;
        const std::uint32_t checksum = le32(p, 4);
        SerialBytes data(p.begin() + 8, p.end());
        SerialRecord record{mode_text(), op_name(op), baud, {}};
        const bool size_ok = data.size() == size;
        // word(i) reads the i-th 32-bit field of the data, giving 0 past its end, so short
        // commands still produce records.
        auto word = [&](std::size_t i) { return le32(data, 4 * i); };
        switch (op) {
            case READ_REG: record.fields = {{"address", word(0)}}; break;
            case WRITE_REG: record.fields = {{"address", word(0)}, {"value", word(1)}, {"mask", word(2)}}; break;
            case MEM_BEGIN:
            case FLASH_BEGIN:
                record.fields = {{"size", word(0)}, {"blocks", word(1)}, {"block_size", word(2)}, {"address", word(3)}};
                break;
            case MEM_DATA:
            case FLASH_DATA: record.fields = {{"length", word(0)}, {"seq", word(1)}}; break;
            case MEM_END: record.fields = {{"no_entry", word(0)}, {"entry", word(1)}}; break;
            case CHANGE_BAUDRATE: record.fields = {{"new", word(0)}, {"old", word(1)}}; break;
            case SPI_SET_PARAMS: record.fields = {{"total", word(1)}}; break;
            case SPI_FLASH_MD5: record.fields = {{"address", word(0)}, {"size", word(1)}}; break;
            case READ_FLASH:
                record.fields = {{"address", word(0)}, {"size", word(1)}, {"block", word(2)}, {"in_flight", word(3)}};
                break;
            default: break;
        }
        add_record(record, notify, recorded);
        // The command is already recorded, so silent, dead or stalled runs keep a full log of what
        // the program sent.
        if (script.silent || mode == Mode::dead || write_stalled) return;
        // Before the first answered SYNC, only SYNC can get a reply.
        if (mode == Mode::rom_unsynced && op != SYNC) return;

        auto ok = [&](std::uint32_t value = 0, const SerialBytes& d = {}) {
            // A scripted foreign reply puts an unrelated READ_REG response ahead of the real one.
            if (script.foreign_reply_before && *script.foreign_reply_before == op)
                out.push_back(reply(READ_REG, 0, {}, 0, 0));
            out.push_back(reply(op, value, d, 0, 0));
        };
        auto error = [&](std::uint8_t code) { out.push_back(reply(op, 0, {}, 1, code)); };
        const bool on_loader = mode == Mode::loader;
        // The codes for a bad length and a bad checksum depend on whether the ROM or the loader is
        // answering.
        const std::uint8_t bad_length = on_loader ? 0xC0 : 0x05;
        const std::uint8_t bad_checksum = on_loader ? 0xC1 : 0x07;

        // A scripted error replaces any op except SYNC before the command changes any state.
        if (auto it = script.error_for.find(op); it != script.error_for.end() && op != SYNC) {
            error(it->second);
            return;
        }
        switch (op) {
            case SYNC: {
                // A SYNC without its 36 data bytes is silently ignored, not answered with an
                // error.
                if (data.size() != 36) return;
                // The first ignored_syncs valid SYNCs after a reset go unanswered, as if the chip
                // were not listening yet.
                if (mode == Mode::rom_unsynced && syncs_ignored < script.ignored_syncs) {
                    ++syncs_ignored;
                    return;
                }
                if (mode == Mode::rom_unsynced) mode = Mode::rom;
                // The ROM answers a SYNC with sync_replies copies (at least one); the loader
                // answers with exactly one.
                const std::size_t n = on_loader ? 1 : std::max<std::size_t>(1, script.sync_replies);
                for (std::size_t i = 0; i < n; ++i) ok();
                return;
            }
            case READ_REG:
                if (!size_ok || size != 4) return error(bad_length);
                return ok(read_register(word(0)));
            case WRITE_REG:
                if (!size_ok || size != 16) return error(bad_length);
                write_register(word(0), word(1), word(2));
                return ok();
            case GET_SECURITY_INFO: {
                SerialBytes info(12, 0);
                put32(info, chip.chip_id);
                put32(info, 0);
                return ok(0, info);
            }
            case MEM_BEGIN:
                if (!size_ok || size != 16) return error(bad_length);
                // Each MEM_BEGIN starts a new segment with its own sequence count from 0.
                mem = MemUpload{word(0), word(1), word(2), word(3), 0};
                uploaded.emplace_back(word(3), SerialBytes{});
                return ok();
            case MEM_DATA: {
                // The data starts with a 16-byte header: length, sequence number, then 8 bytes not
                // read here; the block follows.
                if (!mem || data.size() < 16) return error(0x05);
                const std::uint32_t length = word(0);
                SerialBytes block(data.begin() + 16, data.end());
                if (block.size() != length) return error(bad_length);
                // The checksum is 0xEF XORed with every block byte, so {01, 02} gives 0xEC, and it
                // is compared with the low byte of the header's checksum field.
                std::uint8_t sum = 0xEF;
                for (std::uint8_t b : block) sum ^= b;
                if (sum != (checksum & 0xFF)) return error(bad_checksum);
                // Blocks must arrive in sequence; a repeated or skipped number is refused without
                // being stored.
                if (word(1) != mem->next_seq) return error(0x05);
                ++mem->next_seq;
                uploaded.back().second.insert(uploaded.back().second.end(), block.begin(), block.end());
                return ok();
            }
            case MEM_END: {
                if (!size_ok || size != 8) return error(bad_length);
                // The reply goes out before any mode change, so it still has ROM framing even when
                // the loader then starts.
                ok();
                // A nonzero no_entry only acknowledges; the upload stays open for more segments.
                if (word(0) != 0) return;
                // The uploaded code runs: ours only when it is the loader the chip expects.
                if (uploaded == loader.segments && word(1) == loader.entry) {
                    mode = Mode::loader;
                    out.push_back(slip_frame(SerialBytes{'O', 'H', 'A', 'I'}));
                } else {
                    mode = Mode::dead;
                }
                // After an entry attempt, the uploaded segments are discarded whether the loader
                // started or the chip went dead.
                uploaded.clear();
                mem.reset();
                return;
            }
            case CHANGE_BAUDRATE: {
                if (!size_ok || size != 8) return error(bad_length);
                if (word(0) != 115200 && word(0) != 230400 && word(0) != 460800 && word(0) != 921600)
                    return error(0x05);
                ok();
                // The new speed waits in pending_baud so this reply leaves at the old speed; feed
                // applies it once the replies are written.
                pending_baud = word(0);
                return;
            }
            case SPI_ATTACH:
                // The loader expects 4 bytes of SPI_ATTACH data, the ROM 8.
                if (!size_ok || size != (on_loader ? 4u : 8u)) return error(bad_length);
                spi_attached = true;
                return ok();
            case SPI_SET_PARAMS:
                if (!size_ok || size != 24) return error(bad_length);
                params_size = word(1);
                return ok();
            case SPI_FLASH_MD5: {
                if (!size_ok || size != 16) return error(bad_length);
                // An MD5 request needs both SPI_ATTACH and SPI_SET_PARAMS first.
                if (!spi_attached || !params_size) return error(on_loader ? 0xC6 : 0x06);
                const auto digest = md5(flash.read(word(0), word(1)));
                // The loader returns the 16 raw digest bytes, the ROM the same digest as 32
                // lowercase hex characters.
                if (on_loader) return ok(0, SerialBytes(digest.begin(), digest.end()));
                static constexpr char HEX[] = "0123456789abcdef";
                SerialBytes text;
                for (std::uint8_t b : digest) {
                    text.push_back(static_cast<std::uint8_t>(HEX[b >> 4]));
                    text.push_back(static_cast<std::uint8_t>(HEX[b & 15]));
                }
                return ok(0, text);
            }
            case READ_FLASH: {
                if (!on_loader) return error(0x05);
                if (!size_ok || size != 16) return error(bad_length);
                if (!spi_attached || !params_size) return error(0xC6);
                // A zero block size or zero in-flight count is refused before any reading state is
                // set.
                if (word(2) == 0 || word(3) == 0) return error(0xC2);
                ok();
                // The read itself is streamed by send_read_packet from the run loop; this only
                // acknowledges and sets up its state.
                reading = FlashRead{word(0), word(1), word(2), word(3), 0, 0, false};
                return;
            }
            case FLASH_BEGIN: {
                // The loader expects 16 bytes of FLASH_BEGIN data, the ROM 20.
                if (!size_ok || size != (on_loader ? 16u : 20u)) return error(bad_length);
                if (!spi_attached || !params_size) return error(on_loader ? 0xC6 : 0x06);
                const std::uint32_t erase = word(0);
                const std::uint32_t offset = word(3);
                // The offset must be sector-aligned so that erasing whole sectors covers exactly
                // the target range.
                if (offset % SparseFlash::SECTOR != 0) return error(on_loader ? 0xC4 : 0x05);
                // Whole sectors are erased from the offset until the erase size is covered, so an
                // erase size one byte over a sector erases two sectors. The 64-bit counter keeps
                // the end from wrapping.
                for (std::uint64_t at = offset; at < static_cast<std::uint64_t>(offset) + erase; at += SparseFlash::SECTOR)
                    flash.erase_sector(static_cast<std::uint32_t>(at / SparseFlash::SECTOR));
                flash_write = FlashWrite{offset, word(1), word(2), 0};
                return ok();
            }
            case FLASH_DATA: {
                if (!flash_write || data.size() < 16) return error(0x05);
                const std::uint32_t length = word(0);
                SerialBytes block(data.begin() + 16, data.end());
                if (block.size() != length || length != flash_write->block_size) return error(bad_length);
                std::uint8_t sum = 0xEF;
                for (std::uint8_t b : block) sum ^= b;
                // The index counts accepted data blocks since reenter_download_mode. A scripted
                // bad checksum therefore hits the same block on every retry until the scripted
                // number of rejections has been given.
                const std::uint64_t index = data_blocks_seen;
                if (script.bad_checksum && script.bad_checksum->first == index &&
                    bad_checksums_given < script.bad_checksum->second) {
                    ++bad_checksums_given;
                    return error(bad_checksum);
                }
                if (sum != (checksum & 0xFF)) return error(bad_checksum);
                // The sequence number must be the next expected one and below the announced block
                // count.
                if (word(1) != flash_write->next_seq || word(1) >= flash_write->blocks) return error(on_loader ? 0xC2 : 0x05);
                ++data_blocks_seen;
                ++flash_write->next_seq;
                // Blocks land at offset plus sequence times block size, so offset 0x10000,
                // sequence 2 and block size 0x400 write at 0x10800.
                const std::uint32_t at = flash_write->offset + word(1) * flash_write->block_size;
                flash.program(at, block);
                // The flip uses put, not program, so it can set a bit as well as clear one; the
                // flash then differs from what the program sent.
                if (script.flip_bit_at && *script.flip_bit_at >= at && *script.flip_bit_at < at + length) {
                    SerialBytes b = flash.read(*script.flip_bit_at, 1);
                    b[0] ^= 0x01;
                    flash.put(*script.flip_bit_at, b);
                }
                ++blocks_programmed;
                // After exactly that many programmed blocks, the byte at the scripted address has
                // its low bit flipped.
                if (script.flip_after_blocks && blocks_programmed == script.flip_after_blocks->first) {
                    SerialBytes b = flash.read(script.flip_after_blocks->second, 1);
                    b[0] ^= 0x01;
                    flash.put(script.flip_after_blocks->second, b);
                }
                // The reset sends no reply to this block. blocks_programmed survives reset_to_rom,
                // so every later accepted block also resets until reenter_download_mode clears the
                // count.
                if (script.reset_after_blocks && blocks_programmed >= *script.reset_after_blocks) {
                    reset_to_rom();
                    return;
                }
                // A stall leaves this block programmed but unanswered, and the stall also silences
                // every later command.
                if (script.stall_after_blocks && blocks_programmed >= *script.stall_after_blocks) {
                    write_stalled = true;
                    return;
                }
                return ok();
            }
            case FLASH_END: return ok();
            case ERASE_FLASH:
                if (!on_loader) return error(0x05);
                if (!spi_attached || !params_size) return error(0xC6);
                flash.erase_all();
                return ok();
            default: return error(on_loader ? 0xFF : 0x05);
        }
    }

    // Set by CHANGE_BAUDRATE under the lock and consumed by apply_pending_baud after the reply has
    // been written.
    std::optional<std::uint32_t> pending_baud;

    // ---- READ_FLASH packets, one at a time, while the program keeps up
    bool send_read_packet() {
        SerialBytes packet;
        {
            std::lock_guard lock(mutex);
            // Streaming stops at once if the chip leaves loader mode, for instance through a
            // scripted reset.
            if (!reading || mode != Mode::loader) return false;
            FlashRead& r = *reading;
            if (r.sent >= r.length) {
                // When all data is sent but not yet acknowledged, nothing is sent. The digest
                // follows full acknowledgement exactly once, and the next call clears the reading
                // state.
                if (r.acked < r.length || r.digest_sent) {
                    if (r.digest_sent) reading.reset();
                    return false;
                }
                auto digest = md5(flash.read(r.address, r.length));
                if (script.wrong_read_md5) digest[0] ^= 0xFF;
                r.digest_sent = true;
                packet.assign(digest.begin(), digest.end());
            } else {
                // The window allows block times in_flight unacknowledged bytes: with block 1024
                // and in_flight 4, a fifth packet waits for an ack.
                if (r.sent - std::min(r.acked, r.sent) >= static_cast<std::uint64_t>(r.block) * r.in_flight) return false;
                if (script.read_stall_after_bytes && read_bytes_sent >= *script.read_stall_after_bytes) return false;
                const std::uint32_t n = std::min(r.block, r.length - r.sent);
                packet = flash.read(r.address + r.sent, n);
                r.sent += n;
                read_bytes_sent += n;
                // The data packet with the scripted index loses its last byte after the byte
                // counters have been updated.
                if (script.read_short_packet && *script.read_short_packet == read_packets) packet.pop_back();
                ++read_packets;
            }
        }
        // The packet is written outside the lock, so pacing sleeps never block accessors.
        write_all(slip_frame(packet));
        return true;
    }

    // Decodes SLIP byte by byte and handles each complete frame at once, so its replies go out
    // before the next bytes are decoded.
    void feed(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = bytes[i];
            if (b == SLIP_END) {
                // Back-to-back END bytes produce no empty frames; an END only ends a frame that
                // has bytes.
                if (in_frame && !frame.empty()) {
                    SerialBytes done = std::move(frame);
                    frame.clear();
                    handle_frame(done);
                    // The baud change is applied only after handle_frame has written the replies,
                    // so those replies leave at the old speed.
                    apply_pending_baud();
                }
                in_frame = true;
                escaped = false;
                frame.clear();
                continue;
            }
            // Bytes outside a frame are dropped.
            if (!in_frame) continue;
            if (escaped) {
                // An escape followed by any other byte yields that byte unchanged.
                frame.push_back(b == SLIP_ESC_END ? SLIP_END : b == SLIP_ESC_ESC ? SLIP_ESC : b);
                escaped = false;
            } else if (b == SLIP_ESC) {
                escaped = true;
            } else {
                frame.push_back(b);
            }
        }
    }

    // A baud change also restarts both pacers so timing starts fresh at the new speed.
    void apply_pending_baud() {
        std::lock_guard lock(mutex);
        if (!pending_baud) return;
        baud = *pending_baud;
        pending_baud.reset();
        out_pacer.reset();
        in_pacer.reset();
    }

    // Loops until stop, alternating between streaming read packets and reading input with a 10 ms
    // poll so stopping is noticed quickly.
    void run() {
        std::array<std::uint8_t, 4096> buffer{};
        while (!stopping.load()) {
            // While the read window is open, packets are sent back to back without polling for
            // input.
            if (send_read_packet()) continue;
            pollfd p{master, POLLIN, 0};
            const int ready = ::poll(&p, 1, 10);
            if (ready < 0) continue;
            // Hangup without data means no program has the slave open, so the loop sleeps briefly
            // instead of spinning.
            if ((p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0) {
                // No one has the port open.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if ((p.revents & POLLIN) == 0) continue;
            bool pace = false;
            std::uint32_t line_baud = 0;
            {
                std::lock_guard lock(mutex);
                pace = script.pace;
                line_baud = baud;
            }
            // When paced, at most 64 bytes are read and then the thread sleeps until they would
            // have arrived at the line speed.
            const std::size_t want = pace ? 64 : buffer.size();
            const ssize_t n = ::read(master, buffer.data(), want);
            if (n <= 0) continue;
            {
                std::lock_guard lock(mutex);
                line_received += static_cast<std::size_t>(n);
            }
            if (pace) std::this_thread::sleep_until(in_pacer.take(static_cast<std::size_t>(n), line_baud));
            feed(buffer.data(), static_cast<std::size_t>(n));
        }
    }
};

// Nothing runs until start opens the port.
SerialFace::SerialFace(SerialChip chip, ExpectedLoader loader)
    : m_engine(std::make_unique<Engine>(std::move(chip), std::move(loader))) {}

// Stopping first joins the thread, which holds a raw pointer to the engine, before the engine is
// destroyed.
SerialFace::~SerialFace() { stop(); }

bool SerialFace::start() {
    // The master is non-blocking, so reads and writes return EAGAIN instead of hanging, which run
    // and write_all handle by polling.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return false;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ::close(master);
        return false;
    }
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return false;
    }
    termios tio{};
    // Raw mode at 115200 matches the engine's initial baud, so the first frames are not treated as
    // garbled.
    if (::tcgetattr(master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(master, TCSANOW, &tio);
    }
    m_slave_path = name;
    m_engine->master = master;
    // The thread uses the engine through a raw pointer; stop, also called by the destructor, joins
    // it before m_engine can go away.
    m_thread = std::thread([engine = m_engine.get()] { engine->run(); });
    return true;
}

// Does nothing if start never succeeded. Otherwise it waits for run to see the stop flag, then
// closes the master.
void SerialFace::stop() {
    if (!m_thread.joinable()) return;
    m_engine->stopping.store(true);
    m_thread.join();
    ::close(m_engine->master);
    m_engine->master = -1;
}

// Installing a script also clears a stall left by the previous one.
void SerialFace::set_script(SerialScript script) {
    std::lock_guard lock(m_engine->mutex);
    m_engine->script = std::move(script);
    m_engine->write_stalled = false;
}

// Keeps flash contents, records and observers, but clears the fault counters so scripted block and
// packet indexes count from zero again.
void SerialFace::reenter_download_mode() {
    std::lock_guard lock(m_engine->mutex);
    m_engine->reset_to_rom();
    m_engine->write_stalled = false;
    m_engine->read_packets = 0;
    m_engine->data_blocks_seen = 0;
    m_engine->blocks_programmed = 0;
    m_engine->bad_checksums_given = 0;
}

void SerialFace::set_chip(SerialChip chip) {
    std::lock_guard lock(m_engine->mutex);
    m_engine->chip = std::move(chip);
}

void SerialFace::put_flash(std::uint32_t address, const SerialBytes& bytes) {
    std::lock_guard lock(m_engine->mutex);
    m_engine->flash.put(address, bytes);
}

SerialBytes SerialFace::flash(std::uint32_t address, std::uint32_t size) const {
    std::lock_guard lock(m_engine->mutex);
    return m_engine->flash.read(address, size);
}

std::vector<SerialRecord> SerialFace::records() const {
    std::lock_guard lock(m_engine->mutex);
    return m_engine->records;
}

bool SerialFace::loader_running() const {
    std::lock_guard lock(m_engine->mutex);
    return m_engine->mode == Engine::Mode::loader;
}

std::uint64_t SerialFace::read_bytes_sent() const {
    std::lock_guard lock(m_engine->mutex);
    return m_engine->read_bytes_sent;
}

std::uint64_t SerialFace::line_bytes_sent() const {
    std::lock_guard lock(m_engine->mutex);
    return m_engine->line_sent;
}

std::uint64_t SerialFace::line_bytes_received() const {
    std::lock_guard lock(m_engine->mutex);
    return m_engine->line_received;
}

// Observers are called on the engine thread after each record, without the mutex held.
void SerialFace::on_record(std::function<void(const SerialRecord&)> observer) {
    std::lock_guard lock(m_engine->mutex);
    m_engine->observers.push_back(std::move(observer));
}

}  // namespace vk::peers::keyboard
