#pragma once
// Bluetooth LE central role: the system's authorization, a named serial
// dispatch queue, the central manager and the GATT objects it hands out, and
// the two delegate interfaces through which every outcome comes back.
//
// Objects are shared (std::shared_ptr): whoever holds one keeps it alive, and
// identity is the pointer. Parents (a service's peripheral, a characteristic's
// service, a descriptor's characteristic) are weak and may be gone. UUIDs are
// the framework's text: 4 or 8 upper-case hex digits for the Bluetooth base
// UUID's short forms, else 36 upper-case characters. Errors are the error's
// description, absent when the call had none.
//
// Every method of the manager and of the GATT objects returns at once; its
// outcome arrives later as a delegate callback on the manager's queue, one
// callback at a time in the order the system produced them. The manager and
// the peripherals hold their delegate weakly: the caller keeps it alive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::platform::bt {

using Bytes = std::vector<std::uint8_t>;
using ErrorText = std::optional<std::string>;

// The class-wide authorization of this program (raw values as the system gives them).
enum class Authorization : std::int64_t { not_determined = 0, restricted = 1, denied = 2, allowed_always = 3 };
enum class ManagerState : std::int64_t {
    unknown = 0,
    resetting = 1,
    unsupported = 2,
    unauthorized = 3,
    powered_off = 4,
    powered_on = 5,
};
enum class PeripheralState : std::int64_t { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };
enum class WriteType : std::int64_t { with_response = 0, without_response = 1 };

// Characteristic property bits as the system reports them: the GATT
// properties byte, plus the system's own bits from 0x100 up.
using Properties = std::uint64_t;

// The framework's form of a UUID text given as 4, 8 or 32 hex digits or in
// the hyphenated 36-character form (any case); nullopt when it is none of
// these. A 128-bit text on the Bluetooth base UUID with a 16-bit value comes
// back in its 4-digit form.
[[nodiscard]] std::optional<std::string> uuid_string(std::string_view text);
// Whether two framework UUID texts name the same UUID (short forms expanded).
[[nodiscard]] bool same_uuid(std::string_view a, std::string_view b);

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    // Runs function(context) on the queue's thread after everything queued
    // before it; never runs two items at once.
    virtual void async_f(void* context, void (*function)(void*)) = 0;
    [[nodiscard]] virtual std::string label() const = 0;
};

class Peripheral;
class Service;
class Characteristic;
class Descriptor;
class CentralManager;

// What a descriptor's value is, by the class the system stores it as.
struct DescriptorNumber {
    std::string string_value{};  // the number's decimal text
    [[nodiscard]] bool operator==(const DescriptorNumber&) const = default;
};
struct DescriptorOtherClass {
    std::string class_name{};
    [[nodiscard]] bool operator==(const DescriptorOtherClass&) const = default;
};
struct DescriptorText {
    std::string text{};
    [[nodiscard]] bool operator==(const DescriptorText&) const = default;
};
using DescriptorValue = std::variant<std::monostate, Bytes, DescriptorText, DescriptorNumber, DescriptorOtherClass>;

class Descriptor {
public:
    virtual ~Descriptor() = default;
    [[nodiscard]] virtual std::string uuid() const = 0;
    [[nodiscard]] virtual DescriptorValue value() const = 0;
    [[nodiscard]] virtual std::shared_ptr<Characteristic> characteristic() const = 0;
};

class Characteristic {
public:
    virtual ~Characteristic() = default;
    [[nodiscard]] virtual std::string uuid() const = 0;
    [[nodiscard]] virtual Properties properties() const = 0;
    // The last value read or notified; nullopt before any.
    [[nodiscard]] virtual std::optional<Bytes> value() const = 0;
    // nullopt until descriptors were discovered.
    [[nodiscard]] virtual std::optional<std::vector<std::shared_ptr<Descriptor>>> descriptors() const = 0;
    [[nodiscard]] virtual bool is_notifying() const = 0;
    [[nodiscard]] virtual std::shared_ptr<Service> service() const = 0;
};

class Service {
public:
    virtual ~Service() = default;
    [[nodiscard]] virtual std::string uuid() const = 0;
    [[nodiscard]] virtual bool is_primary() const = 0;
    // nullopt until characteristics were discovered.
    [[nodiscard]] virtual std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const = 0;
    [[nodiscard]] virtual std::shared_ptr<Peripheral> peripheral() const = 0;
};

class PeripheralDelegate;

class Peripheral {
public:
    virtual ~Peripheral() = default;
    // The system's identifier of the peripheral: 36 upper-case characters.
    [[nodiscard]] virtual std::string identifier() const = 0;
    // The name as raw bytes (not necessarily UTF-8); nullopt when it has none.
    [[nodiscard]] virtual std::optional<std::string> name() const = 0;
    [[nodiscard]] virtual PeripheralState state() const = 0;
    // nullopt until services were discovered.
    [[nodiscard]] virtual std::optional<std::vector<std::shared_ptr<Service>>> services() const = 0;

    virtual void set_delegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;
    // nullopt: every service (or characteristic).
    virtual void discover_services(std::optional<std::vector<std::string>> services) = 0;
    virtual void discover_characteristics(std::optional<std::vector<std::string>> characteristics,
                                          const std::shared_ptr<Service>& service) = 0;
    virtual void discover_descriptors(const std::shared_ptr<Characteristic>& characteristic) = 0;
    virtual void read_value(const std::shared_ptr<Characteristic>& characteristic) = 0;
    virtual void write_value(Bytes data, const std::shared_ptr<Characteristic>& characteristic, WriteType type) = 0;
    virtual void set_notify_value(bool enabled, const std::shared_ptr<Characteristic>& characteristic) = 0;
    virtual void read_value(const std::shared_ptr<Descriptor>& descriptor) = 0;
    virtual void write_value(Bytes data, const std::shared_ptr<Descriptor>& descriptor) = 0;
};

// One advertisement's dictionary; each key may be absent.
struct AdvertisementData {
    std::optional<std::string> local_name{};  // raw bytes, as the name
    std::optional<Bytes> manufacturer_data{};
    // Service UUID to its data; an entry without a value is possible.
    std::optional<std::vector<std::pair<std::string, std::optional<Bytes>>>> service_data{};
    std::optional<std::vector<std::string>> service_uuids{};
};

class CentralManagerDelegate {
public:
    virtual ~CentralManagerDelegate() = default;
    virtual void did_update_state(CentralManager& central) = 0;
    virtual void did_connect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral) = 0;
    virtual void did_disconnect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                const ErrorText& error) = 0;
    virtual void did_fail_to_connect(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                     const ErrorText& error) = 0;
    // `rssi` is the signal number as the system gives it.
    virtual void did_discover(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                              const AdvertisementData& advertisement, std::int64_t rssi) = 0;
};

class PeripheralDelegate {
public:
    virtual ~PeripheralDelegate() = default;
    virtual void did_discover_services(const std::shared_ptr<Peripheral>& peripheral, const ErrorText& error) = 0;
    virtual void did_discover_included_services(const std::shared_ptr<Peripheral>& peripheral,
                                                const std::shared_ptr<Service>& service, const ErrorText& error) = 0;
    virtual void did_discover_characteristics(const std::shared_ptr<Peripheral>& peripheral,
                                              const std::shared_ptr<Service>& service, const ErrorText& error) = 0;
    virtual void did_discover_descriptors(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Characteristic>& characteristic,
                                          const ErrorText& error) = 0;
    virtual void did_update_value(const std::shared_ptr<Peripheral>& peripheral,
                                  const std::shared_ptr<Characteristic>& characteristic, const ErrorText& error) = 0;
    virtual void did_write_value(const std::shared_ptr<Peripheral>& peripheral,
                                 const std::shared_ptr<Characteristic>& characteristic, const ErrorText& error) = 0;
    virtual void did_update_notification_state(const std::shared_ptr<Peripheral>& peripheral,
                                               const std::shared_ptr<Characteristic>& characteristic,
                                               const ErrorText& error) = 0;
    virtual void did_read_rssi(const std::shared_ptr<Peripheral>& peripheral, std::int64_t rssi,
                               const ErrorText& error) = 0;
    virtual void did_update_value(const std::shared_ptr<Peripheral>& peripheral,
                                  const std::shared_ptr<Descriptor>& descriptor, const ErrorText& error) = 0;
    virtual void did_write_value(const std::shared_ptr<Peripheral>& peripheral,
                                 const std::shared_ptr<Descriptor>& descriptor, const ErrorText& error) = 0;
};

struct ScanOptions {
    bool allow_duplicates = false;
};

class CentralManager {
public:
    virtual ~CentralManager() = default;
    [[nodiscard]] virtual ManagerState state() const = 0;
    // The peripherals connected to the system that carry any of `services`.
    [[nodiscard]] virtual std::vector<std::shared_ptr<Peripheral>> retrieve_connected_peripherals(
        const std::vector<std::string>& services) = 0;
    // nullopt: every peripheral.
    virtual void scan_for_peripherals(std::optional<std::vector<std::string>> services, ScanOptions options) = 0;
    virtual void stop_scan() = 0;
    virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
    virtual void cancel_connection(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

// The capability.
class Bluetooth {
public:
    virtual ~Bluetooth() = default;
    [[nodiscard]] virtual Authorization authorization() = 0;
    // A serial queue with its own thread; nullptr when the system cannot make one.
    [[nodiscard]] virtual std::shared_ptr<DispatchQueue> create_queue(std::string_view label) = 0;
    // Reports its first state through did_update_state on `queue`; nullptr
    // when the system cannot make one.
    [[nodiscard]] virtual std::shared_ptr<CentralManager> create_central_manager(
        std::weak_ptr<CentralManagerDelegate> delegate, std::shared_ptr<DispatchQueue> queue) = 0;
};

}  // namespace vk::platform::bt
