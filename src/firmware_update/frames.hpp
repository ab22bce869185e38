#pragma once
// The keyboard's firmware conversation over its USB vendor HID interface: the
// 63-byte "VKFW" frame, its two carriers (output report 0x16 answered by input
// report 0x17, or the legacy feature reports 0x16 and 0x17), the status query
// that opens every conversation, the status record, the device status bytes
// and the choice of channel for a transaction. All calls block: run them on
// the blocking pool.

#include "base/time/clock.hpp"
#include "firmware_update/catalog.hpp"
#include "platform/hid.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::firmware_update {

inline constexpr std::size_t FRAME_BYTES = 63;
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 35;
inline constexpr std::uint8_t REQUEST_REPORT_ID = 0x16;
inline constexpr std::uint8_t REPLY_REPORT_ID = 0x17;
inline constexpr auto FIRST_STATUS_TIMEOUT = std::chrono::milliseconds(750);
inline constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(3);

enum class FirmwareOpcode : std::uint8_t { status = 1, prepare = 2, write = 3, commit = 4, reboot = 6 };

using Frame = std::array<std::uint8_t, FRAME_BYTES>;

struct FrameRequest {
    FirmwareOpcode opcode = FirmwareOpcode::status;
    std::uint32_t session = 0;
    std::uint32_t sequence = 0;
    std::uint32_t argument_a = 0;
    std::uint32_t argument_b = 0;
    std::vector<std::uint8_t> payload;
};

struct FrameReply {
    std::uint8_t opcode = 0;
    std::uint8_t status = 0;
    std::uint32_t session = 0;
    std::uint32_t sequence = 0;
    std::uint32_t argument_a = 0;
    std::uint32_t argument_b = 0;
    std::vector<std::uint8_t> payload;

    [[nodiscard]] bool operator==(const FrameReply&) const = default;
};

// The frame, or internal "固件传输帧超过协议上限。" for a payload over 35 bytes.
[[nodiscard]] FirmwareResult<Frame> encode_frame(const FrameRequest& request);
// None when the magic, version, length or CRC is wrong.
[[nodiscard]] std::optional<FrameReply> decode_frame(std::span<const std::uint8_t> frame);
// Where the frame is in what a read gave: shorter than a frame, nothing; 63
// bytes, from byte 0; 64 or more, from byte 1 after a leading 0x17, else from
// byte 0. A frame taken from byte 0 must start with "VKFW".
[[nodiscard]] std::optional<std::span<const std::uint8_t>> locate_frame(std::span<const std::uint8_t> read);

// Set from any thread; read with acquire ordering.
using FirmwareCancel = const std::atomic<bool>*;

// Nothing, or cancelled with the fixed message.
[[nodiscard]] FirmwareResult<void> check_cancelled(FirmwareCancel cancel);

[[nodiscard]] FirmwareResult<FrameReply> exchange_frame_interrupt(platform::HidDevice& device,
                                                                  const FrameRequest& request, FirmwareCancel cancel,
                                                                  time::Duration timeout,
                                                                  time::Clock& clock = time::system_clock());
[[nodiscard]] FirmwareResult<FrameReply> exchange_frame_feature(platform::HidDevice& device, const FrameRequest& request,
                                                                FirmwareCancel cancel,
                                                                time::Clock& clock = time::system_clock());

struct QueriedStatus {
    FrameReply reply;
    // It came over the legacy feature channel.
    bool legacy = false;
};
// The status request over the interrupt channel, and once over the legacy
// feature channel when that fails other than by cancelling.
[[nodiscard]] FirmwareResult<QueriedStatus> query_device(platform::HidDevice& device, std::uint32_t session,
                                                         std::uint32_t sequence, FirmwareCancel cancel,
                                                         time::Clock& clock = time::system_clock());

struct FirmwareDeviceStatus {
    std::uint32_t minimum_sequence = 0;
    std::uint32_t running_sequence = 0;
    std::uint64_t device_id = 0;  // 48 bits
    std::uint8_t state = 0;
    std::optional<bool> security_confirmed;  // none: not reported (a 20-byte record)
    bool external_power = false;
    bool security_available = false;
    bool interrupt_available = false;  // capability bit 0
    bool interrupt_secured = false;    // capability bit 1

    [[nodiscard]] bool operator==(const FirmwareDeviceStatus&) const = default;
};

[[nodiscard]] FirmwareResult<FirmwareDeviceStatus> parse_device_status(const FrameReply& reply);
// The error a reply status byte stands for.
[[nodiscard]] FirmwareUpdateCommandError device_status_error(std::uint8_t status);

enum class TransactionChannel : std::uint8_t { unbound, interrupt, legacy_feature };
[[nodiscard]] FirmwareResult<TransactionChannel> select_transaction_transport(TransactionChannel current,
                                                                              bool answered_over_legacy,
                                                                              const FirmwareDeviceStatus& status);

// The id's six bytes in record order (low byte first), "01:02:03:04:05:06".
[[nodiscard]] std::string format_device_identity(std::uint64_t device_id);

// A random non-zero number from the system's random source.
[[nodiscard]] std::uint32_t next_nonzero_u32();

}  // namespace vk::firmware_update
