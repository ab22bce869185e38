#pragma once
// The keyboard's ESP32-S3 in serial download mode, on the master side of a
// pseudo-terminal pair: the program opens the slave path as its serial port.
//
// It speaks the ROM loader's published serial protocol (SLIP frames; SYNC,
// register reads and writes, security info, RAM upload, speed change, SPI
// attach and parameters, flash begin/data, MD5), and, once the expected RAM
// loader was uploaded and started, the loader's protocol as well ("OHAI",
// two status bytes, READ_FLASH with acknowledged packets, ERASE_FLASH).
// Registers are a model: the MAC and wafer-version eFuses, the security
// eFuses and SPI1's user-command registers, whose RDID answers the flash id.
// The flash is a sparse 16 MB array (0xFF where unset) that erases sectors and
// programs by AND, as NOR flash does.
//
// The line speed is read through the master's termios on every frame: a frame
// that arrives while the program's port runs at another speed than the chip
// expects is garbage to the chip and is dropped. With pacing on, each
// direction moves at most speed / 10 bytes a second.
//
// Every command received is recorded (mode, name, speed, fields); record
// lines are JSON. Scripts make it stall, stay silent, answer wrongly or reset.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vk::peers::keyboard {

using SerialBytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t SIM_FLASH_BYTES = 16u * 1024 * 1024;

class SparseFlash {
public:
    static constexpr std::uint32_t SECTOR = 4096;
    // Bytes beyond the end read as 0xFF and are not stored.
    [[nodiscard]] SerialBytes read(std::uint32_t address, std::uint32_t size) const;
    // Places bytes as they are (a fixture), whatever was there.
    void put(std::uint32_t address, const SerialBytes& bytes);
    // NOR programming: each byte becomes old AND new.
    void program(std::uint32_t address, const SerialBytes& bytes);
    void erase_sector(std::uint32_t sector_index);
    void erase_all();

private:
    std::map<std::uint32_t, std::array<std::uint8_t, SECTOR>> m_sectors;
};

struct SerialChip {
    std::uint32_t chip_id = 9;  // ESP32-S3
    std::array<std::uint8_t, 6> mac{0x7c, 0xdf, 0xa1, 0x0b, 0x2c, 0x5e};
    unsigned wafer_major = 0;
    unsigned wafer_minor = 2;
    // The eFuse read-back words at 0x60007034 and 0x60007038.
    std::uint32_t efuse_word_34 = 0;
    std::uint32_t efuse_word_38 = 0;
    // What RDID leaves in SPI1's W0: manufacturer, memory type, capacity (0x18: 16 MB).
    std::uint32_t flash_id = 0x1840C8;
};

// The RAM loader the chip recognises: the segments' bytes at their addresses
// and the entry point given at MEM_END.
struct ExpectedLoader {
    std::uint32_t entry = 0;
    std::vector<std::pair<std::uint32_t, SerialBytes>> segments;
};

struct SerialScript {
    // SYNCs that get no answer at all before the chip starts answering.
    std::size_t ignored_syncs = 0;
    // Replies to one SYNC (the ROM repeats itself).
    std::size_t sync_replies = 8;
    // Nothing is ever answered.
    bool silent = false;
    // Each direction limited to speed / 10 bytes a second.
    bool pace = false;
    // READ_FLASH: after this many flash bytes sent (over the session) nothing more comes.
    std::optional<std::uint64_t> read_stall_after_bytes;
    // READ_FLASH: the packet with this index (over the session, from 0) is sent 1 byte short.
    std::optional<std::uint64_t> read_short_packet;
    // READ_FLASH: the final digest has one byte changed.
    bool wrong_read_md5 = false;
    // A command with this op is first answered with a reply to READ_REG.
    std::optional<std::uint8_t> foreign_reply_before;
    // A command with this op fails with status 1 and this error byte.
    std::map<std::uint8_t, std::uint8_t> error_for;
    // FLASH_DATA block `block` (over the session, from 0) is answered "bad checksum" this many times.
    std::optional<std::pair<std::uint64_t, std::size_t>> bad_checksum;
    // After this many FLASH_DATA blocks were programmed the chip resets: back
    // in the ROM and silent until a new SYNC, the loader gone.
    std::optional<std::uint64_t> reset_after_blocks;
    // After this many FLASH_DATA blocks nothing is answered any more.
    std::optional<std::uint64_t> stall_after_blocks;
    // Bit 0 of the byte at this address flips once it has been programmed.
    std::optional<std::uint32_t> flip_bit_at;
    // After this many FLASH_DATA blocks, bit 0 of the byte at this address flips
    // (flash that no block writes, changing while the chip is written).
    std::optional<std::pair<std::uint64_t, std::uint32_t>> flip_after_blocks;
};

struct SerialRecord {
    std::string mode;  // "rom" or "loader"
    std::string command;  // "SYNC", "READ_FLASH", … ("GARBLED" for a frame at the wrong speed)
    std::uint32_t baud = 0;
    std::vector<std::pair<std::string, std::uint64_t>> fields;

    [[nodiscard]] std::optional<std::uint64_t> field(std::string_view name) const;
    // {"mode":"loader","cmd":"READ_FLASH","baud":460800,"address":65536,...}
    [[nodiscard]] std::string json_line() const;
};

class SerialFace {
public:
    SerialFace(SerialChip chip, ExpectedLoader loader);
    ~SerialFace();
    SerialFace(const SerialFace&) = delete;
    SerialFace& operator=(const SerialFace&) = delete;

    // Opens the pair (master raw and non-blocking) and starts answering; false with errno kept on failure.
    [[nodiscard]] bool start();
    void stop();
    [[nodiscard]] const std::string& slave_path() const { return m_slave_path; }

    void set_script(SerialScript script);
    // The user holds BOOT and powers the keyboard on again: the ROM at 115200
    // baud, not yet synchronised, no loader; the flash stays as it is. The
    // scripts' packet and block counts start again from 0.
    void reenter_download_mode();
    // Changes the chip (another keyboard on the same port, as far as the program can tell).
    void set_chip(SerialChip chip);
    void put_flash(std::uint32_t address, const SerialBytes& bytes);
    [[nodiscard]] SerialBytes flash(std::uint32_t address, std::uint32_t size) const;

    [[nodiscard]] std::vector<SerialRecord> records() const;
    [[nodiscard]] bool loader_running() const;
    // Flash bytes sent by READ_FLASH, and all bytes written to the line.
    [[nodiscard]] std::uint64_t read_bytes_sent() const;
    [[nodiscard]] std::uint64_t line_bytes_sent() const;
    [[nodiscard]] std::uint64_t line_bytes_received() const;
    // Called (outside the face's lock) after each record is added.
    void on_record(std::function<void(const SerialRecord&)> observer);

private:
    struct Engine;
    std::unique_ptr<Engine> m_engine;
    std::string m_slave_path;
    std::thread m_thread;
};

// SLIP framing as the ROM loader uses it.
[[nodiscard]] SerialBytes slip_frame(const SerialBytes& payload);

}  // namespace vk::peers::keyboard
