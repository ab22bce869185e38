#pragma once
// The keyboard's management service over GATT, on the simulated peripheral:
// ..0002 takes the 63-byte configuration reports (whole payloads go to the
// model's configuration store), ..0003 answers status reads by the refresh
// model (a read asks the keyboard to refresh and answers what it held; the
// next answers the refreshed record, or a battery-only report when scripted),
// ..0007 takes content request frames and ..0008 gives the latest reply (late
// by some reads, stale, or none). Every write and read is recorded.

#include "platform/sim/bluetooth_sim.hpp"
#include "tests/peers/keyboard/management_model.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::peers::keyboard {

struct GattManagementScript {
    // Status reads answer these texts first, one per read, then the model.
    std::vector<std::string> status_texts{};
    // The refreshed read answers this battery-only report.
    std::optional<std::string> battery_report{};
    // A new content reply shows on ..0008 only after this many reads.
    int reply_late_reads = 0;
    // ..0008 keeps answering the reply before the latest (a keyboard that
    // never acknowledges: with no earlier reply, zeros).
    bool stale_replies = false;
};

struct GattRecord {
    int characteristic = 0;  // NN of the UUID family
    bool write = false;
    bool with_response = false;
    std::string hex;  // a write's bytes
};

class GattManagementFace {
public:
    GattManagementFace(platform::sim::BluetoothSim& ble, std::string peripheral_uuid,
                       std::shared_ptr<ManagementModel> model);
    ~GattManagementFace();
    GattManagementFace(const GattManagementFace&) = delete;
    GattManagementFace& operator=(const GattManagementFace&) = delete;

    void set_script(GattManagementScript script);
    // Runs on the writer's thread after each write to ..0007 (a frame count from 1).
    void on_content_write(std::function<void(int)> hook);
    [[nodiscard]] std::vector<GattRecord> records() const;
    [[nodiscard]] std::vector<GattRecord> writes(int characteristic) const;
    [[nodiscard]] std::size_t reads(int characteristic) const;

private:
    struct State;
    platform::sim::BluetoothSim& m_ble;
    std::string m_uuid;
    std::shared_ptr<State> m_state;
};

}  // namespace vk::peers::keyboard
