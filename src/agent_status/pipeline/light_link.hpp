#pragma once
// What the agent light needs of the keyboard link: which keyboards are there
// and over which bus, the USB writer of the light's feature report, and a BLE
// session with the light's characteristic. The composition root implements it
// over the keyboard link; tests give a fake.

#include "agent_status/report/state_report.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::agent_status {

// One keyboard collection or inventory entry of the presence probe.
struct LightLinkObservation {
    bool connected = false;
    // Seen as an HID device (not only in the Bluetooth inventory).
    bool hid_collection = false;
    bool bluetooth = false;  // false: USB
};

// What the USB writer did with a report.
enum class UsbLightWrite : std::uint8_t {
    written,
    no_longer_current,
    no_channel,  // no writable agent status collection was found
};

// GATT characteristic property bit of a write with response.
inline constexpr std::uint8_t GATT_PROPERTY_WRITE = 0x08;

class BleLightSession {
public:
    virtual ~BleLightSession() = default;
    [[nodiscard]] virtual std::string device_name() const = 0;
    // The characteristic's property bits, or the link's error that it is no
    // longer there ("{}: RE Dedizoda '{}' 已取得 GATT 会话，…").
    [[nodiscard]] virtual Result<std::uint8_t, error::AppError> characteristic_properties(
        std::string_view uuid, std::string_view purpose) = 0;
    // A write with response under `limit`, labelled for its errors ("{} 超时（{} 秒）",
    // "{} 失败: {}").
    virtual async::Task<Result<void, error::AppError>> write_with_response(std::string_view uuid,
                                                                           std::vector<std::uint8_t> bytes,
                                                                           std::string label,
                                                                           time::Duration limit) = 0;
    virtual async::Task<void> invalidate() = 0;
    virtual async::Task<void> invalidate_after_operation_error(error::AppError error) = 0;
};

struct BleAcquireFailure {
    error::AppError error;
    bool retryable = false;
};

// A hold on the keyboard's device I/O that firmware work respects; dropping it
// lets go. A refusal names its owner: "firmware_update" or "firmware_recovery".
using DeviceIoHold = std::shared_ptr<void>;

class KeyboardLightLink {
public:
    virtual ~KeyboardLightLink() = default;
    // The firmware admission; none when this process has no application state
    // (the bridge), so nothing is asked.
    virtual async::Task<std::optional<Result<DeviceIoHold, std::string>>> admit_device_io() = 0;
    // The configured keyboard's device name.
    [[nodiscard]] virtual std::string preferred_device_name() = 0;
    virtual async::Task<Result<std::vector<LightLinkObservation>, std::string>> observations() = 0;
    // Opens the vendor collection without exclusive access, checks
    // `still_current` right before writing, sends the 17-byte feature report.
    // The device work may go on after an abandoned await, so the check holds
    // (or points at process-long state for) everything it reads.
    virtual async::Task<Result<UsbLightWrite, error::AppError>> write_usb(std::string preferred_name,
                                                                          PendingPublish pending,
                                                                          std::function<bool()> still_current) = 0;
    virtual async::Task<Result<std::shared_ptr<BleLightSession>, BleAcquireFailure>> acquire_ble(
        std::string preferred_name, std::string purpose, std::string characteristic_uuid,
        time::Duration readiness_timeout) = 0;
};

}  // namespace vk::agent_status
