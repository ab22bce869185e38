#pragma once
// The keyboard's firmware face on a simulated USB HID device: VKFW frames on
// output report 0x16 answered by input report 0x17, and on the feature reports
// 0x16 and 0x17; status records from the unit's script; a flash model that
// keeps the image and its checkpoint per device id across detach and attach;
// prepare, write, commit (the image's SHA-256 checked) and reboot (off the
// enumeration for a while, back with the new running sequence). Every answer
// can be scripted to be busy, refused, short, noisy, broken, late or missing,
// and every request is recorded. It builds and checks its bytes itself, apart
// from the program's encoders, so that the two check each other.

#include "base/time/clock.hpp"
#include "platform/sim/hid_sim.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::peers::keyboard {

using platform::sim::HidBytes;

// CRC-32 (reflected 0xEDB88320, initial and final complement), bit by bit.
[[nodiscard]] std::uint32_t peer_crc32(std::span<const std::uint8_t> bytes);

// One keyboard as its status record shows it.
struct FirmwareUnit {
    std::uint64_t device_id = 0x0605'0403'0201;
    std::uint32_t running_sequence = 1;
    std::uint32_t minimum_sequence = 1;
    bool external_power = true;
    bool security_available = true;
    // None: a 20-byte record (no capabilities, security confirmation not reported).
    std::optional<std::uint8_t> capabilities = 0x03;
    std::uint8_t security_confirmed = 1;
    // The content channel's readiness after an import of kept content (reports
    // 0x18/0x19): imported or not; none: content requests go unanswered.
    std::optional<bool> content_imported;
};

enum class FirmwareFaceChannel : std::uint8_t { interrupt, feature };

struct FirmwareFaceRequest {
    FirmwareFaceChannel channel = FirmwareFaceChannel::interrupt;
    std::uint8_t opcode = 0;
    std::uint32_t session = 0;
    std::uint32_t sequence = 0;
    std::uint32_t argument_a = 0;
    std::uint32_t argument_b = 0;
    std::uint8_t payload_length = 0;
};

struct FirmwareScript {
    // Prepare is answered busy (4) until this instant.
    std::optional<time::Instant> busy_until;
    // Requests with `opcode` are answered with `status` (and nothing else changes).
    struct Refusal {
        std::uint8_t opcode = 0;
        std::uint8_t status = 0;
    };
    std::optional<Refusal> refuse;
    // Write replies confirm this many bytes fewer than were written.
    std::uint32_t write_shortfall = 0;
    // A stale reply (the previous sequence) and one of another session come first.
    bool noise_ahead = false;
    // The right session and sequence with another opcode, instead of the reply.
    bool wrong_opcode = false;
    // The reply's CRC is broken.
    bool bad_crc = false;
    // No request is answered.
    bool silent = false;
    // Output reports are not answered; the feature channel still is.
    bool interrupt_silent = false;
    // Replies as 63 bytes starting at the frame, without the report id.
    bool bare_replies = false;
    // A reboot request is acknowledged (16); the unit then leaves the
    // enumeration for `reboot_off` (either way).
    bool reboot_ack = true;
    time::Duration reboot_off = std::chrono::seconds(2);
    // A committed image is booted this long after its commit even when no
    // reboot request follows (the keyboard's fallback reboot, for a host that
    // went away); none: only a reboot request boots it.
    std::optional<time::Duration> fallback_reboot;
    // Once it has stored this many bytes the unit leaves the enumeration,
    // without answering the write that got it there.
    std::optional<std::uint32_t> unplug_at_bytes;
    // Each answer first waits this long on the clock.
    time::Duration round_trip{0};
};

class FirmwareFace {
public:
    // Plugs the unit in at `info` (see keyboard_usb_info).
    FirmwareFace(platform::sim::HidSim& hid, platform::HidDeviceInfo info, FirmwareUnit unit,
                 time::Clock& clock = time::system_clock());
    ~FirmwareFace();
    FirmwareFace(const FirmwareFace&) = delete;
    FirmwareFace& operator=(const FirmwareFace&) = delete;

    void set_script(FirmwareScript script);
    // Off the enumeration; open handles fail.
    void detach();
    // Back on the enumeration as `unit` (its flash as it was left for that id),
    // or as the last unit when none is given.
    void attach(std::optional<FirmwareUnit> unit = std::nullopt);
    [[nodiscard]] bool attached() const;
    // The unit as it is now (its running sequence moves after a reboot).
    [[nodiscard]] FirmwareUnit unit() const;

    // Every request received, in order.
    [[nodiscard]] std::vector<FirmwareFaceRequest> requests() const;
    // The bytes stored for the device id's pending image, and the image it
    // last rebooted into.
    [[nodiscard]] std::vector<std::uint8_t> stored_bytes(std::uint64_t device_id) const;
    [[nodiscard]] std::vector<std::uint8_t> installed_image(std::uint64_t device_id) const;
    // Stores `bytes` as the start of the image with this digest, sequence and size.
    void preload(std::uint64_t device_id, const std::array<std::uint8_t, 32>& digest, std::uint32_t release_seq,
                 std::uint32_t size, std::vector<std::uint8_t> bytes);
    // Clock callbacks the face has scheduled and not yet run (a reattach).
    [[nodiscard]] std::size_t scheduled_wakes() const;
    // The time its answers spent waiting for `round_trip`, as the clock measured it.
    [[nodiscard]] time::Duration delay_spent() const;

    struct State;

private:
    void install_handlers();

    platform::sim::HidSim& m_hid;
    platform::HidDeviceInfo m_info;
    time::Clock& m_clock;
    std::shared_ptr<State> m_state;
};

}  // namespace vk::peers::keyboard
