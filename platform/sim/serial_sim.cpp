/*
 * Keeps the simulated port list under one mutex: listing copies each port's name and vendor id,
 * opening looks up a name's device path and opens it outside the lock, and attach and detach edit
 * the list by name. The fault rules are consulted before the lock, so a scripted failure wins over
 * whatever the list holds.
 */
#include "platform/sim/serial_sim.hpp"

#include "platform/serial_backends.hpp"

#include <algorithm>

namespace vk::platform::sim {

SerialResult<std::vector<SerialPortInfo>> SerialSim::list_ports() {
    if (auto failure = m_faults.check("serial.list")) return std::unexpected(SerialError{*failure});
    std::lock_guard lock(m_mutex);
    std::vector<SerialPortInfo> out;
    for (const SimSerialPort& port : m_ports) out.push_back(SerialPortInfo{port.name, port.usb_vendor_id});
    return out;
}

SerialResult<std::unique_ptr<SerialPort>> SerialSim::open_exclusive(std::string_view name, std::uint32_t baud) {
    if (auto failure = m_faults.check("serial.open", name)) return std::unexpected(SerialError{*failure});
    std::filesystem::path device;
    {
        std::lock_guard lock(m_mutex);
        // Only the path is copied out, so the terminal open runs unlocked; two names sharing one
        // device still exclude each other, because the exclusive open of the device is what
        // refuses.
        auto it = std::ranges::find(m_ports, name, &SimSerialPort::name);
        if (it == m_ports.end()) return std::unexpected(SerialError{"no such serial port: " + std::string(name)});
        device = it->device;
    }
    return open_terminal_exclusive(device, baud);
}

bool SerialSim::attach(SimSerialPort port) {
    std::lock_guard lock(m_mutex);
    if (std::ranges::find(m_ports, port.name, &SimSerialPort::name) != m_ports.end()) return false;
    m_ports.push_back(std::move(port));
    return true;
}

bool SerialSim::detach(std::string_view name) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_ports, [&](const SimSerialPort& p) { return p.name == name; }) > 0;
}

std::vector<SimSerialPort> SerialSim::ports() const {
    std::lock_guard lock(m_mutex);
    return m_ports;
}

}  // namespace vk::platform::sim
