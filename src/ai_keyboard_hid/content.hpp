#pragma once
// The content request/reply exchange over an open USB handle: a 0x18 feature
// report out, 0x19 gets polled for the matching reply, one resend.

#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "platform/hid.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vk::ai_keyboard_hid {

inline constexpr std::uint8_t CONTENT_REQUEST_REPORT_ID = 0x18;
inline constexpr std::uint8_t CONTENT_REPLY_REPORT_ID = 0x19;
inline constexpr std::size_t CONTENT_DATA_MAX = 34;
inline constexpr std::string_view CONTENT_TIMEOUT_TEXT = "内容通道回执超时，未切换设备或载体重发";

struct ContentFrame {
    std::uint8_t op = 0;
    std::uint32_t request = 0;  // never 0
    std::array<std::uint8_t, 16> transaction{};
    std::uint32_t argument = 0;
    std::vector<std::uint8_t> data;  // at most 34 bytes
};

struct ContentReply {
    std::uint8_t result = 0;
    std::uint32_t request = 0;
    std::array<std::uint8_t, 16> transaction{};
    std::uint32_t value = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] bool operator==(const ContentReply&) const = default;
};

// The 64-byte 0x18 report; bytes 1… are the frame written over GATT.
[[nodiscard]] std::array<std::uint8_t, 64> encode_content_request(const ContentFrame& frame);

// Blocks the caller for at most two 1.8 s windows (on `clock`).
[[nodiscard]] Result<ContentReply, std::string> content_usb_exchange(platform::HidDevice& device,
                                                                     const ContentFrame& frame,
                                                                     time::Clock& clock = time::system_clock());
[[nodiscard]] Result<bool, std::string> content_ready_on_owned_usb(platform::HidDevice& device,
                                                                   time::Clock& clock = time::system_clock());

}  // namespace vk::ai_keyboard_hid
