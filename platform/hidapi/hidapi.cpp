// hidapi (hidraw) behind the HID capability.
#include "platform/hidapi.hpp"

#include "platform/hidapi/hidapi_convert.hpp"
#include "platform/hidapi/hidapi_library.hpp"

#include "base/text/text.hpp"

#include <cerrno>
#include <mutex>

namespace vk::platform {

namespace hidapi {

// Each wchar_t unit is taken as one code point; a single unit above 0x10FFFF or in the surrogate
// range discards the whole string, a null pointer gives nullopt, and an empty string gives "".
std::optional<std::string> convert_string(const wchar_t* wide) {
    if (wide == nullptr) return std::nullopt;
    std::string out;
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        const auto c = static_cast<std::uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        text::append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

HidDeviceInfo convert_device_info(const hid_device_info& info) {
    HidDeviceInfo out;
    // A null path becomes an empty string rather than being left out.
    out.path = info.path != nullptr ? info.path : "";
    out.vendor_id = info.vendor_id;
    out.product_id = info.product_id;
    out.product_string = convert_string(info.product_string);
    out.manufacturer_string = convert_string(info.manufacturer_string);
    out.usage_page = info.usage_page;
    out.usage = info.usage;
    // Any bus value not listed here is reported as unknown.
    switch (info.bus_type) {
        case HID_API_BUS_USB: out.bus_type = HidBusType::usb; break;
        case HID_API_BUS_BLUETOOTH: out.bus_type = HidBusType::bluetooth; break;
        case HID_API_BUS_I2C: out.bus_type = HidBusType::i2c; break;
        case HID_API_BUS_SPI: out.bus_type = HidBusType::spi; break;
        default: out.bus_type = HidBusType::unknown; break;
    }
    return out;
}

std::optional<HidIoKind> io_kind_from_errno(int error) {
    switch (error) {
        // errno 0 means no cause was recorded, so the error carries no kind; EACCES and EPERM are
        // both treated as permission_denied.
        case 0: return std::nullopt;
        case EACCES:
        case EPERM: return HidIoKind::permission_denied;
        case EAGAIN: return HidIoKind::would_block;
        default: return HidIoKind::other;
    }
}

}  // namespace hidapi

namespace {

// hidapi keeps the text of a failed enumeration or open in one global slot:
// both run under this lock so that the text read belongs to the call.
std::mutex& global_mutex() {
    static std::mutex mutex;
    return mutex;
}

using hidapi::Hidapi;

// hid_error(nullptr) reads the global slot, so callers hold global_mutex; a null, malformed or
// empty text falls back to "hidapi error".
std::string global_error_text(const Hidapi& api) {
    const wchar_t* text = api.hid_error(nullptr);
    auto converted = hidapi::convert_string(text);
    return converted && !converted->empty() ? *converted : std::string("hidapi error");
}

class HidapiDevice final : public HidDevice {
public:
    HidapiDevice(const Hidapi& api, hid_device* device) : m_api(api), m_device(device) {}
    // Copying is deleted, so each handle is closed exactly once, by the object that owns it.
    ~HidapiDevice() override { m_api.hid_close(m_device); }
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    Result<std::size_t, HidError> send_feature_report(std::span<const std::uint8_t> report) override {
        return answer(m_api.hid_send_feature_report(m_device, report.data(), report.size()));
    }
    Result<std::size_t, HidError> get_feature_report(std::span<std::uint8_t> buffer) override {
        return answer(m_api.hid_get_feature_report(m_device, buffer.data(), buffer.size()));
    }
    Result<std::size_t, HidError> write(std::span<const std::uint8_t> report) override {
        return answer(m_api.hid_write(m_device, report.data(), report.size()));
    }
    Result<std::size_t, HidError> read_timeout(std::span<std::uint8_t> buffer,
                                               std::chrono::milliseconds timeout) override {
        return answer(
            m_api.hid_read_timeout(m_device, buffer.data(), buffer.size(), static_cast<int>(timeout.count())));
    }

private:
    Result<std::size_t, HidError> answer(int result) {
        if (result >= 0) return static_cast<std::size_t>(result);
        // errno is saved before hid_error is called, so that call cannot change the value used to
        // classify the failure.
        const int error = errno;
        auto text = hidapi::convert_string(m_api.hid_error(m_device));
        return fail(HidError{hidapi::io_kind_from_errno(error), text && !text->empty() ? *text : "hidapi error"});
    }

    const Hidapi& m_api;
    hid_device* m_device;
};

class HidapiContext final : public HidContext {
public:
    explicit HidapiContext(const Hidapi& api) : m_api(api) {}

    const std::vector<HidDeviceInfo>& devices() const override { return m_devices; }

    Result<void, HidError> refresh() override {
        std::lock_guard lock(global_mutex());
        std::vector<HidDeviceInfo> devices;
        // No list at all means no device (hidapi answers the same for both).
        hid_device_info* list = m_api.hid_enumerate(0, 0);
        // Every field is copied into owned strings, which is why the list can be freed right after
        // the loop.
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            devices.push_back(hidapi::convert_device_info(*d));
        }
        m_api.hid_free_enumeration(list);
        // m_devices is replaced only once the whole enumeration has been converted.
        m_devices = std::move(devices);
        return {};
    }

    // Only the product's own system has an exclusive mode; hidraw opens are
    // always shared.
    void set_open_exclusive(HidExclusive) override {}

    Result<std::unique_ptr<HidDevice>, HidError> open_path(std::string_view path) override {
        std::lock_guard lock(global_mutex());
        const std::string owned(path);
        // errno is cleared first, so a value left over from an earlier call cannot give a failed
        // open a wrong kind.
        errno = 0;
        hid_device* device = m_api.hid_open_path(owned.c_str());
        if (device == nullptr) {
            const int error = errno;
            return fail(HidError{hidapi::io_kind_from_errno(error), global_error_text(m_api)});
        }
        return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(m_api, device));
    }

private:
    const Hidapi& m_api;
    std::vector<HidDeviceInfo> m_devices;
};

class HidapiHid final : public Hid {
public:
    Result<std::unique_ptr<HidContext>, HidError> create_context() override {
        auto opened = hidapi::open_hidapi();
        if (!opened) return fail(HidError{std::nullopt, std::move(opened.error()), true});
        const Hidapi& api = **opened;
        {
            std::lock_guard lock(global_mutex());
            // Initialised once per process and never shut down: other contexts
            // may be alive on other threads.
            static const int init = api.hid_init();
            if (init != 0) return fail(HidError{std::nullopt, global_error_text(api)});
        }
        auto context = std::make_unique<HidapiContext>(api);
        // Fills the device list before the context is handed out, so devices() is populated
        // straight away.
        VK_TRY(context->refresh());
        return std::unique_ptr<HidContext>(std::move(context));
    }
};

}  // namespace

Hid& hidapi_hid() {
    // A single instance is shared by the whole process; the function-local static is initialised
    // once, even if several threads call this function.
    static HidapiHid hid;
    return hid;
}

}  // namespace vk::platform
