#pragma once
// The keyboard's vendor HID collection as the program meets it, on a simulated
// device: it answers status requests (0x13) with status-response chunks of a
// scripted JSON, acknowledges complete configuration payloads (0x10), answers
// content requests (0x18) through 0x19 gets, and sends fixed texts, hotkeys and
// host actions in either input-report shape. Each answer can be scripted to be
// late, wrong or missing. It builds its bytes itself, apart from the program's
// encoders, so that the two check each other.

#include "base/time/clock.hpp"
#include "platform/sim/hid_sim.hpp"
#include "tests/peers/keyboard/management_model.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vk::peers::keyboard {

using platform::sim::HidBytes;

[[nodiscard]] platform::HidDeviceInfo keyboard_usb_info(std::string path = "sim:keyboard-usb");
[[nodiscard]] platform::HidDeviceInfo keyboard_bluetooth_info(std::string path = "sim:keyboard-bluetooth");

// CRC-16/CCITT-FALSE, bit by bit.
[[nodiscard]] std::uint16_t peer_crc16(std::span<const std::uint8_t> bytes);

enum class InputShape {
    with_report_id,  // 64 bytes, 0x11 first
    bare,            // 63 bytes, the body alone
};

enum class StatusFault { none, bad_length, chunk_order, wrong_request_id, bad_crc };

// What a 0x19 get answers before the reply is due.
enum class EarlyReply { zeros, wrong_request, nonzero_tail };

struct ContentScript {
    std::uint8_t result = 0;
    std::uint32_t value = 0;
    std::vector<std::uint8_t> data{};
    // The first this many requests get no reply at all.
    int ignore_requests = 0;
    // The reply is due this long after the request that earns it.
    time::Duration late{0};
    EarlyReply early = EarlyReply::zeros;
    // Replies as 63-byte reads that start at the frame.
    bool short_form = false;
    // No request is ever answered.
    bool silent = false;
};

// How one status request is answered (in model mode; once the queue of
// these is used up, every request is answered normally).
struct StatusReplyScript {
    enum class Kind { normal, never, wrong_request_id, bad_crc, raw };
    Kind kind = Kind::normal;
    // The chunks go out this long after the request.
    time::Duration late{0};
    // For raw: this text instead of the record.
    std::string json{};
};

struct ConfigAckScript {
    std::uint8_t phase = 2;
    bool saved = true;
};

class HidFace {
public:
    HidFace(platform::sim::HidSim& hid, platform::HidDeviceInfo info, time::Clock& clock = time::system_clock());
    ~HidFace();
    HidFace(const HidFace&) = delete;
    HidFace& operator=(const HidFace&) = delete;

    [[nodiscard]] const platform::sim::SimHidDevice& device() const { return m_device; }

    void set_shape(InputShape shape);
    void set_status_json(std::string json);
    void set_status_fault(StatusFault fault);
    void set_content_script(ContentScript script);
    void set_config_ack(ConfigAckScript script);

    // From now on the keyboard's management side is `model`: status requests
    // answer its record, whole configuration payloads go to its store (an
    // acknowledgement of phase 1 follows), content requests to its content
    // store. The content script's timing and shape still apply.
    void attach_model(std::shared_ptr<ManagementModel> model);
    // Answers for the next status requests, in order.
    void script_status_replies(std::vector<StatusReplyScript> replies);
    // Runs on the sender's thread when a status request arrives, before it is
    // answered (to interleave key presses and texts with the response).
    void on_status_request(std::function<void()> hook);
    // Status requests received so far.
    [[nodiscard]] std::size_t status_requests() const;
    // Clock callbacks scheduled for late answers and not yet run.
    [[nodiscard]] std::size_t scheduled_wakes() const;

    // Feature reports received with this report id, in order.
    [[nodiscard]] std::vector<HidBytes> feature_reports(std::uint8_t report_id) const;
    // The last configuration payload received whole.
    [[nodiscard]] std::vector<std::uint8_t> config_payload() const;

    // A fixed text in chunks of `chunk_size` bytes (the last shorter).
    void send_fixed_text(std::string_view text, std::size_t chunk_size = 59);
    void send_hotkey(std::string_view name, bool released);
    void send_host_action(std::string_view id);
    // One generic body: kind, index, count, data length and data.
    void send_body(std::uint8_t kind, std::uint8_t index, std::uint8_t count, std::span<const std::uint8_t> data,
                   std::optional<std::uint8_t> declared_length = std::nullopt);
    // Exactly these bytes as one read.
    void send_raw(HidBytes bytes);

private:
    struct State;
    void on_feature(const HidBytes& report);
    std::optional<HidBytes> on_get(std::uint8_t report_id);
    void send_frame(const std::array<std::uint8_t, 63>& body);
    void answer_status(std::uint32_t request, const StatusReplyScript& script, const std::string& json);
    void schedule(time::Duration delay, std::function<void()> work);

    platform::sim::SimHidDevice m_device;
    time::Clock& m_clock;
    std::shared_ptr<State> m_state;
};

}  // namespace vk::peers::keyboard
