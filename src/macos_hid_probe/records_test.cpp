// The helper's document turned into listing lines.
#include "macos_hid_probe/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::macos_hid_probe {
namespace {

// Builds a snapshot with the given device objects joined into the array. The schema defaults to
// the accepted one so that a case can swap in another.
std::string document(const std::string& devices, const std::string& schema = "vellumkey.hid-enumeration.v1") {
    return R"({"schema":")" + schema + R"(","devices":[)" + devices + "]}";
}

// Fills the four numeric fields with vendor 0x303A and product 0x1006, which is one of the exact
// candidate pairs in is_candidate. This means a null transport on such a device triggers the
// transport error.
std::string device(const std::string& fields) {
    return R"({"vendor_id":12346,"product_id":4102,"usage_page":65280,"usage":2,)" + fields + "}";
}

TEST(NativeRecords, DevicesBecomeLinesOfHidutilsShape) {
    const std::string usb = device(R"("transport":"usb","product":"Vellumkey AI","manufacturer":"V","registry_id":9)");
    // Without IDs or usage fields, the second device prints null for all four numbers, and its
    // empty names are accepted.
    const std::string bt = R"({"transport":"bluetooth","product":"","manufacturer":"","registry_id":10})";
    auto lines = native_observation_records(document(usb + "," + bt));
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines,
              R"({"type":"device","VendorID":12346,"ProductID":4102,"PrimaryUsagePage":65280,"PrimaryUsage":2,)"
              R"("Transport":"USB","Product":"Vellumkey AI","Manufacturer":"V","IORegistryEntryID":9})"
              "\n"
              R"({"type":"device","VendorID":null,"ProductID":null,"PrimaryUsagePage":null,"PrimaryUsage":null,)"
              R"("Transport":"Bluetooth","Product":"","Manufacturer":"","IORegistryEntryID":10})"
              "\n");
    // An empty device array gives success with no lines, not an error.
    EXPECT_EQ(native_observation_records(document("")).value(), "") << "no devices: an empty text";
}

TEST(NativeRecords, RefusedAnswers) {
    const std::string ok = device(R"("transport":"usb","product":"p","manufacturer":"m","registry_id":1)");
    // Each case fails at a different stage: parse, unknown key, missing required key, u16
    // overflow, schema, registry ID 0, and a 1025-byte product. The last two cases reach the
    // transport error, one through the ID pair and one through usage page 65280, usage 2 and a
    // known name.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "[MAC_HID_NATIVE_PROTOCOL] invalid response: expected ident at line 1 column 2"},
        {document(device(R"("transport":"usb","product":"p","manufacturer":"m","registry_id":1,"extra":1)")),
         "[MAC_HID_NATIVE_PROTOCOL] invalid response: unknown field `extra`, expected one of `vendor_id`, `product_id`, "
         "`usage_page`, `usage`, `transport`, `product`, `manufacturer`, `registry_id`"},
        {document(R"({"transport":"usb","manufacturer":"m","registry_id":1})"),
         "[MAC_HID_NATIVE_PROTOCOL] invalid response: missing field `product`"},
        {document(R"({"vendor_id":70000,"transport":"usb","product":"p","manufacturer":"m","registry_id":1})"),
         "[MAC_HID_NATIVE_PROTOCOL] invalid response: invalid value: integer `70000`, expected u16"},
        {document(ok, "vellumkey.hid-enumeration.v2"), "[MAC_HID_NATIVE_PROTOCOL] unsupported schema or device count"},
        {document(device(R"("transport":"usb","product":"p","manufacturer":"m","registry_id":0)")),
         "[MAC_HID_NATIVE_PROTOCOL] invalid device properties"},
        {document(device(R"("transport":"usb","product":")" + std::string(1025, 'a') + R"(","manufacturer":"m","registry_id":1)")),
         "[MAC_HID_NATIVE_PROTOCOL] invalid device properties"},
        {document(device(R"("transport":null,"product":"p","manufacturer":"m","registry_id":1)")),
         "[MAC_HID_NATIVE_TRANSPORT] cannot determine candidate transport"},
        {document(R"({"usage_page":65280,"usage":2,"product":"Vellumkey AI","manufacturer":"","registry_id":1})"),
         "[MAC_HID_NATIVE_TRANSPORT] cannot determine candidate transport"},
    };
    for (const auto& [input, error] : cases) {
        auto result = native_observation_records(input);
        ASSERT_FALSE(result) << input;
        EXPECT_EQ(result.error(), error) << input.substr(0, 200);
    }
    // 257 copies of a valid device fail only on the count check, since every device on its own
    // would be accepted.
    std::string many;
    for (int i = 0; i < 257; ++i) many += (i ? "," : "") + ok;
    EXPECT_EQ(native_observation_records(document(many)).error(), "[MAC_HID_NATIVE_PROTOCOL] unsupported schema or device count");
}

TEST(NativeRecords, UnrelatedDevicesWithoutTransportAreLeftOut) {
    // Vendor 1133 with product 1 matches no pair and usage page 1 is not 0xFF00, so this
    // transport-less device is dropped without error.
    auto lines = native_observation_records(
        document(R"({"vendor_id":1133,"product_id":1,"usage_page":1,"usage":6,"product":"Mouse","manufacturer":"","registry_id":5})"));
    ASSERT_TRUE(lines) << lines.error();
    EXPECT_EQ(*lines, "");
}

TEST(NativeRecords, TheByteLimitOfTheAnswer) {
    // A valid document padded with blanks to exactly the limit is read; one more byte is refused.
    std::string exact = document("");
    // Trailing blanks are valid JSON whitespace, so the padding tests only the size check and not
    // the parser.
    exact.append(1'048'576 - exact.size(), ' ');
    EXPECT_TRUE(native_observation_records(exact));
    EXPECT_EQ(native_observation_records(exact + " ").error(), "[MAC_HID_NATIVE_PROTOCOL] response exceeds byte limit");
}

}  // namespace
}  // namespace vk::macos_hid_probe
