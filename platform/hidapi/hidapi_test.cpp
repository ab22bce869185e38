/*
 * Tests the hidapi back end. Records built by hand check field copying, bus-type mapping, string
 * conversion and errno kinds. A live context checks the failure text for a path that does not
 * exist. An opt-in round trip creates a kernel uhid device, waits for it to enumerate, opens it,
 * and then sends a feature report and reads an input report through it.
 */
#include "platform/hidapi.hpp"
#include "platform/hidapi/hidapi_convert.hpp"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::platform::hidapi {
namespace {

TEST(HidapiConvert, RecordFieldsAndBusTypes) {
    // The expected text at the check below is the UTF-8 encoding of this literal: é becomes two
    // bytes and U+1F600 becomes four, so characters outside the basic plane are also converted.
    wchar_t product[] = L"Vellumkey AI \u00e9\U0001F600";
    wchar_t manufacturer[] = L"Tolvane";
    char path[] = "/dev/hidraw3";
    hid_device_info info{};
    info.path = path;
    info.vendor_id = 0x303A;
    info.product_id = 0x1006;
    info.product_string = product;
    info.manufacturer_string = manufacturer;
    info.usage_page = 0xFF00;
    info.usage = 0x0002;

    // Each known hidapi bus maps to its own kind, and the value 9, which is not among them, must
    // fall back to unknown.
    const std::pair<hid_bus_type, HidBusType> buses[] = {
        {HID_API_BUS_USB, HidBusType::usb},   {HID_API_BUS_BLUETOOTH, HidBusType::bluetooth},
        {HID_API_BUS_I2C, HidBusType::i2c},   {HID_API_BUS_SPI, HidBusType::spi},
        {HID_API_BUS_UNKNOWN, HidBusType::unknown}, {static_cast<hid_bus_type>(9), HidBusType::unknown},
    };
    for (auto [raw, bus] : buses) {
        info.bus_type = raw;
        const HidDeviceInfo out = convert_device_info(info);
        EXPECT_EQ(out.bus_type, bus) << raw;
        EXPECT_EQ(out.path, "/dev/hidraw3");
        EXPECT_EQ(out.vendor_id, 0x303A);
        EXPECT_EQ(out.product_id, 0x1006);
        EXPECT_EQ(out.usage_page, 0xFF00);
        EXPECT_EQ(out.usage, 0x0002);
        EXPECT_EQ(out.product_string, "Vellumkey AI \xC3\xA9\xF0\x9F\x98\x80");
        EXPECT_EQ(out.manufacturer(), "Tolvane");
    }
}

TEST(HidapiConvert, UnconvertibleStringsAreAbsentAndReadEmpty) {
    // 0xD800 is a lone surrogate and 0x110000 lies past the last code point, so neither is a
    // Unicode scalar and both strings must convert to absent.
    wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    wchar_t too_large[] = {static_cast<wchar_t>(0x110000), L'\0'};
    hid_device_info info{};
    info.product_string = lone_surrogate;
    info.manufacturer_string = nullptr;
    HidDeviceInfo out = convert_device_info(info);
    EXPECT_FALSE(out.product_string.has_value());
    EXPECT_FALSE(out.manufacturer_string.has_value());
    // An absent string reads as empty through the accessor, and the null path of the zeroed record
    // becomes an empty path.
    EXPECT_EQ(out.product(), "");
    EXPECT_EQ(out.path, "");
    EXPECT_FALSE(convert_string(too_large).has_value());
    // An empty wide string still converts to a present empty string, which is not the same as
    // absent.
    EXPECT_EQ(convert_string(L""), std::string());
}

// EAGAIN and EWOULDBLOCK are both listed because they may share a value. EBUSY and ENOENT have no
// kind of their own and map to other.
TEST(HidapiConvert, ErrnoKinds) {
    const std::pair<int, std::optional<HidIoKind>> cases[] = {
        {0, std::nullopt},
        {EACCES, HidIoKind::permission_denied},
        {EPERM, HidIoKind::permission_denied},
        {EAGAIN, HidIoKind::would_block},
        {EWOULDBLOCK, HidIoKind::would_block},
        {EBUSY, HidIoKind::other},  // its text still says "busy"
        {ENOENT, HidIoKind::other},
    };
    for (auto [error, kind] : cases) EXPECT_EQ(io_kind_from_errno(error), kind) << error;
}

// Exclusive opening is turned off first, so the failure comes only from the missing path. The
// error text must name that path.
TEST(HidapiBackend, MissingPathFailsWithText) {
    auto context = hidapi_hid().create_context();
    ASSERT_TRUE(context.has_value()) << context.error().text;
    (*context)->set_open_exclusive(HidExclusive::off);
    auto opened = (*context)->open_path("/nonexistent/vellumkey-hidraw");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().io_kind, HidIoKind::other);
    EXPECT_NE(opened.error().text.find("/nonexistent/vellumkey-hidraw"), std::string::npos) << opened.error().text;
}

// A device made through the kernel's user-space HID: the vendor collection
// with input report 0x11 and feature report 0x10, 63 bytes each. It answers
// every feature write and records it.
class UhidDevice {
public:
    // When /dev/uhid cannot be opened, m_fd stays at -1, nothing is created and ready() reports
    // false.
    UhidDevice() {
        m_fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (m_fd < 0) return;
        static const std::uint8_t descriptor[] = {
            0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
            0x85, 0x11, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,  // input 0x11
            0x85, 0x10, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02,  // feature 0x10
            0xC0,
        };
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        std::strcpy(reinterpret_cast<char*>(ev.u.create2.name), "Vellumkey AI");
        std::strcpy(reinterpret_cast<char*>(ev.u.create2.uniq), "vk-uhid-test");
        ev.u.create2.rd_size = sizeof(descriptor);
        ev.u.create2.bus = 0x03;  // BUS_USB
        ev.u.create2.vendor = 0x303A;
        ev.u.create2.product = 0x1006;
        std::memcpy(ev.u.create2.rd_data, descriptor, sizeof(descriptor));
        // The device counts as created only when the whole CREATE2 event was written, and only
        // then does the serving thread start.
        m_created = ::write(m_fd, &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev));
        if (m_created) m_thread = std::thread([this] { serve(); });
    }
    // The stop flag is set and the thread joined before DESTROY and close, so serve never touches
    // a closed descriptor. Because serve polls every 50 ms, the join waits about one poll at most.
    ~UhidDevice() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) {
            uhid_event ev{};
            ev.type = UHID_DESTROY;
            (void)!::write(m_fd, &ev, sizeof(ev));
            ::close(m_fd);
        }
    }
    [[nodiscard]] bool ready() const { return m_created; }
    // Hands one input report to the kernel as if the device had sent it. The result is true only
    // when the whole event was written.
    bool send_input(const std::vector<std::uint8_t>& report) {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<std::uint16_t>(report.size());
        std::memcpy(ev.u.input2.data, report.data(), report.size());
        return ::write(m_fd, &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev));
    }
    // Returns a copy under the lock, because the serving thread may append at the same time.
    std::vector<std::vector<std::uint8_t>> features() {
        std::lock_guard lock(m_mutex);
        return m_features;
    }

private:
    // The 50 ms poll timeout lets the loop see m_stop at least that often. Timeouts and failed
    // reads simply loop again.
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uhid_event ev{};
            if (::read(m_fd, &ev, sizeof(ev)) <= 0) continue;
            // Each feature write is recorded before the reply is sent, so the record already
            // exists when the host's send returns.
            if (ev.type == UHID_SET_REPORT) {
                {
                    std::lock_guard lock(m_mutex);
                    const std::uint8_t* data = &ev.u.set_report.data[0];
                    m_features.emplace_back(data, data + ev.u.set_report.size);
                }
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = ev.u.set_report.id;
                reply.u.set_report_reply.err = 0;
                (void)!::write(m_fd, &reply, sizeof(reply));
            } else if (ev.type == UHID_GET_REPORT) {
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                reply.u.get_report_reply.id = ev.u.get_report.id;
                reply.u.get_report_reply.err = EIO;
                (void)!::write(m_fd, &reply, sizeof(reply));
            }
        }
    }

    int m_fd = -1;
    bool m_created = false;
    // Atomic because the destructor's thread writes it while serve reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::vector<std::uint8_t>> m_features;
};

// Needs write access to /dev/uhid: runs only when asked for.
TEST(HidapiBackend, UhidRoundTrip) {
    // The test runs only when VK_TEST_UHID is exactly "1".
    const char* wanted = std::getenv("VK_TEST_UHID");
    if (wanted == nullptr || std::string_view(wanted) != "1") GTEST_SKIP() << "set VK_TEST_UHID=1 to run";
    UhidDevice uhid;
    ASSERT_TRUE(uhid.ready()) << "cannot create a device through /dev/uhid";

    std::optional<HidDeviceInfo> found;
    std::unique_ptr<HidContext> context;
    // The kernel makes the hidraw node some time after creation, so the test tries up to 50 times
    // at 100 ms, about 5 s in all. Each try makes a fresh context and enumerates again. The
    // context from the successful try is kept for the open.
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the kernel makes the hidraw node
        auto made = hidapi_hid().create_context();
        ASSERT_TRUE(made.has_value()) << made.error().text;
        context = std::move(*made);
        for (const auto& d : context->devices()) {
            if (d.vendor_id == 0x303A && d.product_id == 0x1006 && d.product() == "Vellumkey AI") found = d;
        }
    }
    ASSERT_TRUE(found.has_value()) << "the uhid device did not enumerate";
    EXPECT_EQ(found->bus_type, HidBusType::usb);
    EXPECT_EQ(found->usage_page, 0xFF00);
    EXPECT_EQ(found->usage, 0x0002);

    auto opened = context->open_path(found->path);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    // Report ID 0x10 followed by 63 payload bytes, matching the feature report declared by the
    // device. The last byte is set so that truncation would show.
    std::vector<std::uint8_t> feature(64, 0);
    feature[0] = 0x10;
    feature[1] = 'S';
    feature[63] = 0x7E;
    auto sent = (*opened)->send_feature_report(feature);
    ASSERT_TRUE(sent.has_value()) << sent.error().text;
    const auto features = uhid.features();
    // Exactly one write reached the device, and it holds all 64 bytes, report ID included.
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0], feature);

    // Report ID 0x11 followed by 63 payload bytes, the input report declared by the device.
    std::vector<std::uint8_t> input(64, 0);
    input[0] = 0x11;
    input[1] = 2;
    input[63] = 0x5A;
    ASSERT_TRUE(uhid.send_input(input));
    // The buffer is one byte larger than the report, so a read of exactly 64 shows the true length
    // rather than the buffer's size.
    std::array<std::uint8_t, 65> buffer{};
    auto read = (*opened)->read_timeout(buffer, std::chrono::milliseconds(2000));
    ASSERT_TRUE(read.has_value()) << read.error().text;
    ASSERT_EQ(*read, 64u);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), buffer.begin()));
}

}  // namespace
}  // namespace vk::platform::hidapi
