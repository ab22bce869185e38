#pragma once
// An ESP32 serial-bootloader connection: synchronised with the chip's ROM in
// download mode, and for an ESP32-S3 with the RAM loader running at 460,800
// baud and the SPI flash attached. No reset is ever sent and the loader keeps
// running after each operation. Writes are verified with the flash's MD5 and
// no region is skipped because it looks unchanged.
//
// A chip other than the ESP32-S3 is reported after the security-info query
// and left on its ROM: only device_info() is answered for it, without its
// eFuses, so that the caller can refuse it before anything else.
//
// Every wait reads the port in slices of at most 10 ms against a deadline on
// the connection's clock. Blocking; one thread at a time.

#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "esp_flasher/loader.hpp"
#include "esp_flasher/protocol.hpp"
#include "platform/serial.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vk::esp_flasher {

struct FlasherError {
    std::string text;
    // The chip's error byte when it answered with a failure status, else 0.
    std::uint8_t device_error = 0;
};

template <class T>
using FlasherResult = Result<T, FlasherError>;

inline constexpr std::uint32_t ESP32S3_CHIP_ID = 9;
inline constexpr std::uint32_t ROM_BAUD = 115200;
inline constexpr std::uint32_t FAST_BAUD = 460800;

// The deadlines of one exchange.
struct Timeouts {
    time::Duration reply = std::chrono::seconds(3);
    time::Duration sync = std::chrono::milliseconds(100);
    time::Duration loader_start = std::chrono::seconds(3);
    // SPI_FLASH_MD5: this much per MiB hashed, never less than `reply`.
    time::Duration md5_per_mib = std::chrono::seconds(8);
    time::Duration erase_all = std::chrono::seconds(120);
};

struct ChipRevision {
    unsigned major = 0;
    unsigned minor = 0;
};

struct DeviceInfo {
    std::uint32_t chip_id = 0;
    // "ESP32-S3", "ESP32-C3", … or "chip id N".
    std::string chip;
    std::optional<std::array<std::uint8_t, 6>> mac;
    std::optional<ChipRevision> revision;
};

// One segment to write: borrowed bytes at a flash address.
struct FlashSegment {
    std::uint32_t address = 0;
    std::span<const std::uint8_t> bytes;
};

// What a multi-segment write reports, per segment: init (address, blocks),
// update (blocks acknowledged) any number of times, verifying, finish.
class WriteProgress {
public:
    virtual ~WriteProgress() = default;
    virtual void init(std::uint32_t address, unsigned steps) = 0;
    virtual void update(unsigned step) = 0;
    virtual void verifying() = 0;
    virtual void finish() = 0;
};

// Whether the MD5 that checks every flash read and write can be computed
// here (OpenSSL's libcrypto is opened for it); the reason when it cannot.
[[nodiscard]] FlasherResult<void> md5_available();

// "ESP32-S3" for 9, "chip id N" for an id the flasher does not know.
[[nodiscard]] std::string chip_name(std::uint32_t chip_id);

class Connection {
public:
    // Synchronises over `port` (opened at 115,200 baud) and, for an ESP32-S3,
    // starts `loader`, switches to 460,800 baud and attaches the flash. None
    // as the loader fails an ESP32-S3 with "RAM loader is not configured".
    [[nodiscard]] static FlasherResult<std::unique_ptr<Connection>> connect(
        std::unique_ptr<platform::SerialPort> port, const std::optional<Loader>& loader,
        time::Clock& clock = time::system_clock(), Timeouts timeouts = {});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] std::uint32_t chip_id() const { return m_chip_id; }
    [[nodiscard]] std::uint32_t baud() const { return m_baud; }

    // The chip, and for an ESP32-S3 its MAC (eFuse) and wafer revision.
    [[nodiscard]] FlasherResult<DeviceInfo> device_info();
    [[nodiscard]] FlasherResult<std::uint32_t> read_reg(std::uint32_t address);
    [[nodiscard]] FlasherResult<void> write_reg(std::uint32_t address, std::uint32_t value,
                                                std::uint32_t mask = 0xFFFFFFFFu);
    // The flash chip's JEDEC id read afresh: 2^capacity bytes for a capacity
    // byte of 0x12 to 0x1A, else none. A known size is also given to the
    // loader as the flash parameters, which every flash read needs first.
    [[nodiscard]] FlasherResult<std::optional<std::uint64_t>> detect_flash_size();
    // Exactly `size` bytes, in 4,096-byte packets with up to 64 in flight,
    // checked against the loader's MD5 of the range.
    [[nodiscard]] FlasherResult<std::vector<std::uint8_t>> read_flash(std::uint32_t address, std::uint32_t size);
    // The loader's MD5 of a flash range.
    [[nodiscard]] FlasherResult<std::array<std::uint8_t, 16>> flash_md5(std::uint32_t address, std::uint32_t size);
    // The whole flash.
    [[nodiscard]] FlasherResult<void> erase_all();
    // The segments in order: each erased over its own length, written in
    // 16 KiB blocks (the last padded with 0xFF) and checked with MD5.
    [[nodiscard]] FlasherResult<void> write_segments(std::span<const FlashSegment> segments, WriteProgress& progress);

private:
    Connection(std::unique_ptr<platform::SerialPort> port, time::Clock& clock, Timeouts timeouts);
    FlasherResult<void> synchronise();
    FlasherResult<void> start_loader(const Loader& loader);
    FlasherResult<void> send_frame(std::span<const std::uint8_t> payload);
    // The next frame before `deadline`.
    FlasherResult<Bytes> read_frame(time::Instant deadline, std::string_view waiting_for);
    // Sends the command and reads until a response of the same op comes;
    // other frames are dropped. A failure status is an error.
    FlasherResult<Response> command(Op op, std::span<const std::uint8_t> data, time::Duration timeout,
                                    std::uint32_t checksum = 0);
    [[nodiscard]] std::size_t status_bytes() const { return m_loader_running ? 2 : 4; }
    FlasherResult<void> require_loader(std::string_view what) const;
    FlasherResult<void> write_block(std::uint32_t seq, std::span<const std::uint8_t> block);

    std::unique_ptr<platform::SerialPort> m_port;
    time::Clock& m_clock;
    Timeouts m_timeouts;
    SlipDecoder m_decoder;
    std::uint32_t m_chip_id = 0;
    std::uint32_t m_baud = ROM_BAUD;
    bool m_loader_running = false;
    bool m_params_set = false;
};

}  // namespace vk::esp_flasher
