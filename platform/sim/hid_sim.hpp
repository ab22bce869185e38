#pragma once
// The simulated HID devices. Tests plug devices in and act as their far side:
// send input reports (each open handle gets its own copy), look at the feature
// reports the program sent, answer feature-report gets, stall, and unplug (open
// handles then fail with "device disconnected"; the device leaves a context's
// list at its next refresh).
//
// Fault rules (subject = device path): hid.context (a new context, subject ""),
// hid.refresh (a new context or a refresh, subject ""), hid.open,
// hid.send, hid.get, hid.read, hid.write. A failing call answers the rule's text with the
// kind set by set_fault_kind (none by default). Timed reads and stalls wait on
// the world's clock (set_clock; the system clock by default).

#include "base/time/clock.hpp"
#include "platform/hid.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/newest.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::platform::sim {

using HidBytes = std::vector<std::uint8_t>;

struct HidSimCore;
struct HidDeviceCore;
class HidBridge;

// The far side of one simulated device.
class SimHidDevice {
public:
    explicit SimHidDevice(std::shared_ptr<HidDeviceCore> core) : m_core(std::move(core)) {}

    [[nodiscard]] const HidDeviceInfo& info() const;
    // Queued for every handle open now, whatever its length or first byte.
    void send_input(HidBytes report) const;
    // The output reports received, in order (the newest tens of thousands).
    [[nodiscard]] std::vector<HidBytes> output_reports() const;
    // Runs (outside the world's locks) after each output report is received.
    void on_output_report(std::function<void(const HidBytes&)> handler) const;
    // Writes answer this count instead of the report's length (none: the length).
    void set_write_count(std::optional<std::size_t> count) const;
    // The feature reports received, in order (the newest tens of thousands).
    [[nodiscard]] std::vector<HidBytes> feature_reports() const;
    // The kept feature reports numbered `since` and later (numbered from 0 over
    // the device's life), and the number of the next one.
    [[nodiscard]] std::pair<std::vector<HidBytes>, std::uint64_t> feature_reports_from(std::uint64_t since) const;
    // Runs (outside the world's locks) after each feature report is received.
    void on_feature_report(std::function<void(const HidBytes&)> handler) const;
    // Answers a get for a report id; nullopt fails the get. Unset: every get fails.
    void on_get_feature_report(std::function<std::optional<HidBytes>(std::uint8_t)> handler) const;
    // From now on every call on a handle first waits `delay` on the clock (0 ends it).
    void stall(time::Duration delay) const;
    [[nodiscard]] std::size_t open_handles() const;
    // Opens made while the context asked for exclusive access.
    [[nodiscard]] std::size_t exclusive_opens() const;

private:
    std::shared_ptr<HidDeviceCore> m_core;
};

class HidSim final : public Hid {
public:
    explicit HidSim(Faults& faults);
    ~HidSim() override;
    HidSim(const HidSim&) = delete;
    HidSim& operator=(const HidSim&) = delete;

    Result<std::unique_ptr<HidContext>, HidError> create_context() override;

    // Scripting. Devices enumerate in plug order.
    SimHidDevice plug(HidDeviceInfo info);
    // A device whose far side is another process: it connects to the Unix
    // socket at `socket_path` (absolute); every feature report the program
    // sends goes out as a line {"feature":"<hex>"}, every line
    // {"input":"<hex>"} that comes back is an input report, and the socket
    // closing unplugs the device. The error: "hid bridge unavailable: <path>: <reason>".
    Result<SimHidDevice, std::string> plug_bridged(HidDeviceInfo info, const std::string& socket_path);
    void unplug(std::string_view path);
    // The far side of the plugged-in device at `path`.
    [[nodiscard]] std::optional<SimHidDevice> find(std::string_view path) const;
    void set_fault_kind(std::string operation, std::string path, std::optional<HidIoKind> kind);
    void set_clock(time::Clock& clock);

private:
    struct BridgeDeleter {
        void operator()(HidBridge* bridge) const;
    };
    std::shared_ptr<HidSimCore> m_core;
    std::mutex m_bridges_mutex;
    std::vector<std::unique_ptr<HidBridge, BridgeDeleter>> m_bridges;
};

}  // namespace vk::platform::sim
