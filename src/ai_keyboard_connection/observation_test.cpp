// Listings, the Bluetooth inventory, scores and summaries.
#include "ai_keyboard_connection/observation.hpp"

#include "base/json/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::ai_keyboard_connection {
namespace {

using T = AiKeyboardConnectionTransport;

DeviceObservation hid(std::string name, T transport, std::optional<std::string> id) {
    return DeviceObservation{std::move(name), std::move(id), true, transport, true,
                             transport == T::Bluetooth ? std::optional(true) : std::nullopt};
}

DeviceObservation inventory(std::string name, bool connected) {
    return DeviceObservation{std::move(name), std::nullopt, connected, T::Bluetooth, false, true};
}

std::string line(const std::string& fields) { return R"({"type":"device",)" + fields + "}"; }

const std::string USB_IDS = R"("VendorID":12346,"ProductID":4102,)";

TEST(HidutilListing, AcceptedLinesAndDuplicates) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<DeviceObservation> expected;
    };
    const Case cases[] = {
        {"usb identity", line(USB_IDS + R"("Transport":"USB","Product":" Vellumkey AI ","IORegistryEntryID":42)"),
         {hid("Vellumkey AI", T::Usb, "42")}},
        {"two identical lines give one",
         line(USB_IDS + R"("Transport":"USB","Product":"K","IORegistryEntryID":1)") + "\n" +
             line(USB_IDS + R"("Transport":"USB","Product":"K","IORegistryEntryID":1)"),
         {hid("K", T::Usb, "1")}},
        {"usb and bluetooth are two",
         line(USB_IDS + R"("Transport":"USB","Product":"K","IORegistryEntryID":1)") + "\r\n" +
             line(USB_IDS + R"("Transport":"Bluetooth Low Energy","Product":"K","IORegistryEntryID":1)"),
         {hid("K", T::Usb, "1"), hid("K", T::Bluetooth, "1")}},
        {"case of the name without ids",
         line(USB_IDS + R"("Transport":"USB","Product":"Key")") + "\n" + line(USB_IDS + R"("Transport":"USB","Product":"KEY")"),
         {hid("Key", T::Usb, std::nullopt)}},
        {"bluetooth ids over usb need the collection and a name",
         line(R"("VendorID":14850,"ProductID":1584,"Transport":"USB","Product":"Other")") + "\n" +
             line(R"("VendorID":14850,"ProductID":1584,"Transport":"USB","Product":"Vellumkey","PrimaryUsagePage":65280,"PrimaryUsage":2)"),
         {hid("Vellumkey", T::Usb, std::nullopt)}},
        {"bluetooth ids over ble", line(R"("VendorID":14850,"ProductID":1584,"Transport":"BLE","Product":"X")"),
         {hid("X", T::Bluetooth, std::nullopt)}},
        {"virtual transport drops matching ids", line(USB_IDS + R"("Transport":"Virtual")"), {}},
        {"float and negative ids count as 0",
         line(R"("VendorID":12346.0,"ProductID":4102,"Transport":"USB")") + "\n" +
             line(R"("VendorID":-1,"ProductID":4102,"Transport":"USB")"),
         {}},
        {"registry id as a string is absent", line(USB_IDS + R"("Transport":"USB","IORegistryEntryID":"42")"),
         {hid("Vellumkey AI", T::Usb, std::nullopt)}},
        {"manufacturer when no product",
         line(R"("Transport":"USB","Manufacturer":"Vellumkey Inc","PrimaryUsagePage":65280,"PrimaryUsage":2)"),
         {hid("Vellumkey Inc", T::Usb, std::nullopt)}},
        {"skipped lines", "{}\n" + std::string(R"({"type":"other"})") + "\n[1]\n\n" + R"({"type":" DEVICE ","Transport":"usb"})",
         {}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_macos_hidutil_observations(c.text);
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

TEST(HidutilListing, ALineThatIsNotJsonFailsTheWholeText) {
    auto parsed = parse_macos_hidutil_observations(line(USB_IDS + R"("Transport":"USB")") + "\n\n  \nnot json\n");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "解析 macOS HID 状态第 4 行失败: expected ident at line 1 column 2");
    EXPECT_TRUE(parse_macos_hidutil_observations("\n\n").value().empty());
    EXPECT_EQ(parse_macos_hidutil_observations("\n\nx").error(), "解析 macOS HID 状态第 3 行失败: expected value at line 1 column 1");
}

Result<std::vector<DeviceObservation>, std::string> inventory_of(std::string_view text) {
    return parse_macos_bluetooth_observations(json::parse(text).value());
}

TEST(BluetoothInventory, WalksConnectedAndNotConnectedDevices) {
    auto devices = inventory_of(R"({"SPBluetoothDataType":[{"controller_properties":{"x":1},
        "device_not_connected":[{"Vellumkey AI":{"addr":"1"}},{"_skip":{}}],
        "device_connected":[{"Mouse":{}}],
        "nested":{"device_connected":{"Zeta":{},"Alpha":{},"Alpha":{"last":true}}}}]})");
    ASSERT_TRUE(devices) << devices.error();
    // Keys in byte order: controller_properties, device_connected, device_not_connected, nested.
    EXPECT_EQ(*devices, (std::vector<DeviceObservation>{inventory("Mouse", true), inventory("Vellumkey AI", false),
                                                        inventory("Alpha", true), inventory("Zeta", true)}));
    EXPECT_EQ(inventory_of(R"({"other":[]})").error(), "macOS 系统蓝牙状态缺少 SPBluetoothDataType");
    EXPECT_EQ(inventory_of(R"({"SPBluetoothDataType":{}})").error(), "macOS 系统蓝牙状态缺少 SPBluetoothDataType");
    EXPECT_EQ(inventory_of(R"({"SPBluetoothDataType":[{},[]]})").error(), "macOS 没有返回可用的蓝牙控制器状态");
}

TEST(Scoring, ScoresAndTheSummaryTable) {
    EXPECT_EQ(observation_score(hid("Vellumkey AI", T::Usb, "1"), "vellumkey ai"), 1302u);
    EXPECT_EQ(observation_score(hid("Other", T::Usb, "1"), "x"), 1300u);
    EXPECT_EQ(observation_score(hid("Vellumkey AI", T::Bluetooth, "1"), "x"), 300u + 5 + 10 + 1);
    EXPECT_EQ(observation_score(inventory("Vellumkey AI", true), "x"), std::nullopt) << "connected inventory entries never win";
    EXPECT_EQ(observation_score(inventory("Mouse", false), "x"), std::nullopt);
    EXPECT_EQ(observation_score(inventory("VELLUMKEY AI", false), " Vellumkey AI "), 200u + 20 + 1);

    struct Case {
        const char* name;
        std::vector<DeviceObservation> observations;
        AiKeyboardConnectionState expected;
    };
    const Case cases[] = {
        {"nothing", {inventory("Vellumkey AI", true)},
         {std::nullopt, std::nullopt, "当前没有检测到 Vellumkey AI。请连接 USB，或在系统蓝牙设置中完成配对与连接。",
          AiKeyboardConnectionStatus::Disconnected, std::nullopt, std::nullopt}},
        {"usb beats paired bluetooth", {hid("Vellumkey AI", T::Bluetooth, "7"), hid("Vellumkey AI", T::Usb, "9")},
         {"Vellumkey AI", "9", "Vellumkey AI 已通过 USB 连接。", AiKeyboardConnectionStatus::Connected, std::nullopt, T::Usb}},
        {"bluetooth", {hid("Vellumkey AI", T::Bluetooth, "7")},
         {"Vellumkey AI", "7", "Vellumkey AI 已通过系统蓝牙连接。", AiKeyboardConnectionStatus::Connected, true, T::Bluetooth}},
        {"paired only", {inventory("Vellumkey AI", false)},
         {"Vellumkey AI", std::nullopt, "系统蓝牙中已配对，但当前未连接。请先在系统蓝牙设置中连接键盘。",
          AiKeyboardConnectionStatus::Disconnected, true, std::nullopt}},
        {"equal scores: the later wins", {hid("A", T::Usb, "1"), hid("B", T::Usb, "2")},
         {"B", "2", "Vellumkey AI 已通过 USB 连接。", AiKeyboardConnectionStatus::Connected, std::nullopt, T::Usb}},
    };
    for (const Case& c : cases) EXPECT_EQ(summarize_observations(c.observations, "x"), c.expected) << c.name;
    DeviceObservation unpaired = inventory("Vellumkey AI", false);
    unpaired.paired = std::nullopt;
    EXPECT_EQ(summarize_observations({unpaired}, "x").detail,
              "系统蓝牙发现了 Vellumkey AI，但尚未配对。请在系统蓝牙设置中完成配对。");
    EXPECT_EQ(summarize_observations({unpaired}, "x").paired, false);
}

TEST(Scoring, CombiningTheTwoSources) {
    using List = Result<std::vector<DeviceObservation>, std::string>;
    const List probe_failed = fail(std::string("P"));
    const List inventory_failed = fail(std::string("I"));
    const List none = std::vector<DeviceObservation>{};
    const List paired = std::vector<DeviceObservation>{inventory("Vellumkey AI", false)};
    EXPECT_EQ(summarize_connection_query_results(probe_failed, inventory_failed, "x").detail, "无法检测 Vellumkey AI 连接状态。P；I");
    auto probe_only = summarize_connection_query_results(probe_failed, paired, "x");
    EXPECT_EQ(probe_only.status, AiKeyboardConnectionStatus::Error);
    EXPECT_EQ(probe_only.detail, "无法确认 Vellumkey AI 的 USB / 蓝牙连接状态。P") << "the inventory does not stand in";
    EXPECT_EQ(summarize_connection_query_results(none, inventory_failed, "x").status, AiKeyboardConnectionStatus::Disconnected);
    EXPECT_EQ(summarize_connection_query_results(none, paired, "x").paired, true);
}

TEST(Snapshot, ExactJson) {
    AiKeyboardConnectionSnapshot usb{{"Vellumkey AI", "42", "Vellumkey AI 已通过 USB 连接。", AiKeyboardConnectionStatus::Connected,
                                      std::nullopt, T::Usb},
                                     {false, "0:0:0:0"}};
    EXPECT_EQ(write_connection_snapshot(usb),
              R"({"status":"connected","device_name":"Vellumkey AI","paired":null,"transport":"usb",)"
              R"("connection_generation":"42","detail":"Vellumkey AI 已通过 USB 连接。",)"
              R"("device_io":{"blocked":false,"generation":"0:0:0:0"}})");
    AiKeyboardConnectionSnapshot timeout{timed_out_state(), {true, "12:1:0:0"}};
    EXPECT_EQ(write_connection_snapshot(timeout),
              R"({"status":"error","device_name":null,"paired":null,"transport":null,"connection_generation":null,)"
              R"("detail":"检测 Vellumkey AI 连接状态超时（2200 毫秒），请重新检测。","device_io":{"blocked":true,"generation":"12:1:0:0"}})");
}

}  // namespace
}  // namespace vk::ai_keyboard_connection
