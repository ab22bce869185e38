#include "platform/hidapi.hpp"
#include "platform/hidapi/hidapi_convert.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vk::platform::hidapi {
namespace {

TEST(HidapiConvert, RecordFieldsAndBusTypes) {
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
    wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    wchar_t too_large[] = {static_cast<wchar_t>(0x110000), L'\0'};
    hid_device_info info{};
    info.product_string = lone_surrogate;
    info.manufacturer_string = nullptr;
    HidDeviceInfo out = convert_device_info(info);
    EXPECT_FALSE(out.product_string.has_value());
    EXPECT_FALSE(out.manufacturer_string.has_value());
    EXPECT_EQ(out.product(), "");
    EXPECT_EQ(out.path, "");
    EXPECT_FALSE(convert_string(too_large).has_value());
    EXPECT_EQ(convert_string(L""), std::string());
}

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

TEST(HidapiBackend, MissingPathFailsWithText) {
    auto context = hidapi_hid().create_context();
    ASSERT_TRUE(context.has_value()) << context.error().text;
    (*context)->set_open_exclusive(HidExclusive::off);
    auto opened = (*context)->open_path("/nonexistent/vellumkey-hidraw");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().io_kind, HidIoKind::other);
    EXPECT_NE(opened.error().text.find("/nonexistent/vellumkey-hidraw"), std::string::npos) << opened.error().text;
}

}  // namespace
}  // namespace vk::platform::hidapi
