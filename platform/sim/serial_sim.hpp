#pragma once
// The simulated serial ports: each has a name, a USB vendor id (or none) and
// the terminal device that serves it (in the tests the slave side of a
// pseudo-terminal whose master a peer plays). Several names may lead to one
// device, as a system's call-out and dial-in names of one USB port do.
// Opening a port opens its device with the project's termios code, so that
// exclusive use, speed changes and reads are the real ones.
//
// Fault rules: serial.list (subject ""), serial.open (subject = port name).

#include "platform/serial.hpp"
#include "platform/sim/faults.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

namespace vk::platform::sim {

struct SimSerialPort {
    std::string name;
    std::optional<std::uint16_t> usb_vendor_id;
    std::filesystem::path device;
};

class SerialSim final : public Serial {
public:
    explicit SerialSim(Faults& faults) : m_faults(faults) {}
    SerialResult<std::vector<SerialPortInfo>> list_ports() override;
    SerialResult<std::unique_ptr<SerialPort>> open_exclusive(std::string_view name, std::uint32_t baud) override;

    // Scripting. attach fails (false) for a name already present; detach for an unknown one.
    bool attach(SimSerialPort port);
    bool detach(std::string_view name);
    [[nodiscard]] std::vector<SimSerialPort> ports() const;

private:
    Faults& m_faults;
    mutable std::mutex m_mutex;
    std::vector<SimSerialPort> m_ports;
};

}  // namespace vk::platform::sim
