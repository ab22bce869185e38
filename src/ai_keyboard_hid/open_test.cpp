/*
 * Tests the filters, the ranking, the failure classification, the summary and the error mapping
 * through case tables, then drives real opens against a simulated HID world. In that world, peers
 * plug in devices and faults are injected for each path. The table tests pass permission states
 * directly to the four-argument map_management_open_failure. One test goes through the simulated
 * system query and the start-up cell, which can be written once per process. Each fixture context
 * enumerates the devices plugged in at the time it is made, so peers are created before context()
 * is called.
 */
#include "ai_keyboard_hid/open.hpp"

#include "base/log/log.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <gtest/gtest.h>

namespace vk::ai_keyboard_hid {
namespace {

using platform::HidBusType;
using platform::HidDeviceInfo;
using platform::HidError;
using platform::HidIoKind;
using namespace ai_keyboard_error;
using permissions::PlatformPermissionState;

// By default the device carries the vendor collection's page and usage, an empty product and the
// path "p". A product of nullopt stands for a product string that cannot be read.
HidDeviceInfo device(std::uint16_t vid, std::uint16_t pid, HidBusType bus, std::optional<std::string> product = "",
                     std::uint16_t page = 0xFF00, std::uint16_t usage = 0x0002, std::string path = "p") {
    return {.path = std::move(path), .vendor_id = vid, .product_id = pid, .product_string = std::move(product),
            .manufacturer_string = "", .usage_page = page, .usage = usage, .bus_type = bus};
}

TEST(KeyboardHidFilters, ManagementAndCommandListener) {
    struct Case {
        const char* what;
        HidDeviceInfo info;
        bool management;
        bool listener;
    };
    // This device has no product string and a manufacturer padded with spaces; the test expects
    // the manufacturer alone to pass both filters.
    HidDeviceInfo by_maker = device(0x1234, 0x5678, HidBusType::usb, std::nullopt);
    by_maker.manufacturer_string = " Tolvane Ltd ";
    // USB ids on Bluetooth or i2c pass only the listener filter, because the management filter
    // requires the USB bus. Bluetooth ids on USB pass neither filter unless a known name is
    // present.
    const Case cases[] = {
        {"usb ids, empty name", device(0x303A, 0x1006, HidBusType::usb), true, true},
        {"usb ids over bluetooth", device(0x303A, 0x1006, HidBusType::bluetooth), false, true},
        {"bluetooth ids", device(0x3A02, 0x0630, HidBusType::bluetooth), false, true},
        {"bluetooth ids on usb, no name", device(0x3A02, 0x0630, HidBusType::usb), false, false},
        {"bluetooth ids on usb, known name", device(0x3A02, 0x0630, HidBusType::usb, "Vellumkey AI"), true, true},
        {"other ids, known product", device(0x1111, 0x2222, HidBusType::bluetooth, "ai keyboard"), false, true},
        {"other ids, unknown product", device(0x1111, 0x2222, HidBusType::usb, "ai keyboard pro"), false, false},
        {"known manufacturer, product unconvertible", by_maker, true, true},
        {"usb ids, wrong usage page", device(0x303A, 0x1006, HidBusType::usb, "Vellumkey", 0x0001), false, false},
        {"usb ids, wrong usage", device(0x303A, 0x1006, HidBusType::usb, "Vellumkey", 0xFF00, 0x0001), false, false},
        {"usb ids on i2c", device(0x303A, 0x1006, HidBusType::i2c), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ai_keyboard_usb_vendor_control(c.info), c.management) << c.what;
        EXPECT_EQ(is_ai_keyboard_app_command_control(c.info), c.listener) << c.what;
    }
}

// Traced examples: USB ids on USB with page 0x0001 are known but not the vendor collection, which
// gives 4. An unknown bus with the product "Vellumkey AI" matches the trimmed preferred name,
// which gives 2. The other ids on Bluetooth with the vendor collection give 3.
TEST(KeyboardHidPriority, RankRows) {
    const std::pair<HidDeviceInfo, int> rows[] = {
        {device(0x303A, 0x1006, HidBusType::usb), 13},
        {device(0x1111, 0x2222, HidBusType::usb), 11},
        {device(0x3A02, 0x0630, HidBusType::bluetooth), 5},
        {device(0x303A, 0x1006, HidBusType::usb, "", 0x0001, 0x0006), 4},
        {device(0x3A02, 0x0630, HidBusType::usb), 11},  // Bluetooth ids count only on Bluetooth
        {device(0x1111, 0x2222, HidBusType::bluetooth), 3},
        {device(0x1111, 0x2222, HidBusType::unknown, "Vellumkey AI", 0x0001), 2},
        {device(0x1111, 0x2222, HidBusType::usb, "VELLUMKEY mini", 0x0001), 1},
        {device(0x1111, 0x2222, HidBusType::usb, "Acme Pad", 0x0001), 0},
    };
    for (const auto& [info, rank] : rows) {
        EXPECT_EQ(ai_keyboard_hid_open_priority(info, "  Vellumkey AI  "), rank) << info.product();
    }
    // Trimming applies only to the preferred name, so a padded product string fails the
    // comparison, while a padded preferred name still matches.
    EXPECT_EQ(ai_keyboard_hid_open_priority(device(0x1, 0x2, HidBusType::usb, " Acme Pad ", 0x1), "Acme Pad"), 0)
        << "the product string is not trimmed";
    EXPECT_EQ(ai_keyboard_hid_open_priority(device(0x1, 0x2, HidBusType::usb, "Acme Pad", 0x1), " Acme Pad "), 2);
    EXPECT_EQ(ai_keyboard_hid_open_priority(device(0x1, 0x2, HidBusType::usb, "", 0x1), "  "), 0)
        << "an empty preferred name matches nothing";
}

// usb-a and usb-b both rank 13, and the later one wins. The stranger has unknown ids and no known
// name, so it fails the listener filter, and a list holding only it yields nothing.
TEST(KeyboardHidPriority, BestDeviceTakesTheLastOfEquals) {
    const std::vector<HidDeviceInfo> devices = {
        device(0x3A02, 0x0630, HidBusType::bluetooth, "", 0xFF00, 2, "bt"),
        device(0x303A, 0x1006, HidBusType::usb, "", 0xFF00, 2, "usb-a"),
        device(0x303A, 0x1006, HidBusType::usb, "", 0xFF00, 2, "usb-b"),
        device(0x1111, 0x2222, HidBusType::usb, "", 0xFF00, 2, "stranger"),
    };
    auto best = preferred_app_command_hid_transport(devices, PREFERRED_HID_NAME);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->path, "usb-b");
    EXPECT_FALSE(preferred_app_command_hid_transport({devices[3]}, PREFERRED_HID_NAME).has_value());
}

// Rows with a set kind show that the kind decides first. Rows with nullopt fall back to the text,
// with case folded, as in "ACCESS DENIED".
TEST(KeyboardHidFailures, ClassificationByKindThenText) {
    const std::pair<HidError, HidOpenFailureClass> cases[] = {
        {{HidIoKind::permission_denied, "whatever"}, HidOpenFailureClass::PermissionDenied},
        {{HidIoKind::would_block, "no words about it"}, HidOpenFailureClass::Busy},
        {{HidIoKind::would_block, "permission denied"}, HidOpenFailureClass::Busy},
        {{HidIoKind::other, "Device or Resource Busy"}, HidOpenFailureClass::Busy},
        {{std::nullopt, "(0xE00002E2) Privilege Violation"}, HidOpenFailureClass::PermissionDenied},
        {{std::nullopt, "Operation not permitted"}, HidOpenFailureClass::PermissionDenied},
        {{std::nullopt, "not authorized"}, HidOpenFailureClass::PermissionDenied},
        {{std::nullopt, "ACCESS DENIED"}, HidOpenFailureClass::PermissionDenied},
        {{std::nullopt, "sharing violation"}, HidOpenFailureClass::Busy},
        {{std::nullopt, "exclusive access and device already open"}, HidOpenFailureClass::Busy},
        {{std::nullopt, "the device is busy"}, HidOpenFailureClass::Busy},
        {{std::nullopt, "No such file or directory"}, HidOpenFailureClass::Other},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(classify_hid_open_failure(error), expected) << error.text;
}

// A mix of classes gives Other, while a list of one class keeps that class; the texts are joined
// in order.
TEST(KeyboardHidFailures, SummaryClassAndJoin) {
    using C = HidOpenFailureClass;
    auto summary = summarize_hid_open_failures(2, {{C::PermissionDenied, "a"}, {C::Busy, "b"}});
    EXPECT_EQ(summary, (HidOpenFailureSummary{"a | b", 2, C::Other}));
    EXPECT_EQ(summarize_hid_open_failures(2, {{C::Busy, "x"}, {C::Busy, "y"}}).failure_class, C::Busy);
    EXPECT_EQ(summarize_hid_open_failures(1, {{C::PermissionDenied, "x"}}).failure_class, C::PermissionDenied);
    EXPECT_EQ(summarize_hid_open_failures(1, {{C::Other, "x"}}).failure_class, C::Other);
}

// Each row is checked for both a status read and a config push. Only effect differs between the
// two operations.
TEST(KeyboardHidFailures, ManagementOpenFailureRows) {
    using C = HidOpenFailureClass;
    using S = PlatformPermissionState;
    using R = AiKeyboardRecoveryAction;
    using E = AiKeyboardErrorCode;
    struct Row {
        C failure_class;
        S now;
        std::optional<S> at_start;
        E code;
        std::string_view message;
        R recovery;
        bool safe;
    };
    constexpr std::string_view needs = "Vellumkey 需要输入监控权限才能打开键盘管理通道。";
    constexpr std::string_view inconsistent = "macOS 显示输入监控已授权，但键盘管理通道仍被拒绝。";
    constexpr std::string_view restart = "输入监控已在本次运行期间授权，需要完全退出并重新打开 Vellumkey 后生效。";
    const Row rows[] = {
        {C::Busy, S::Denied, std::nullopt, E::ManagementBusy, "键盘管理通道正被其他程序占用。", R::CloseConflictingApp, true},
        {C::Other, S::Denied, std::nullopt, E::ManagementOpenFailed, "键盘管理通道打开失败。", R::ReconnectDevice, true},
        {C::PermissionDenied, S::NotDetermined, std::nullopt, E::InputMonitoringNotDetermined, needs, R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::NotApplicable, std::nullopt, E::DeviceNotConnected, needs, R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::Unavailable, std::nullopt, E::ManagementOpenDenied, "Vellumkey 无法打开键盘管理通道。", R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::Denied, S::Granted, E::InputMonitoringDenied, "macOS 未允许 Vellumkey 使用输入监控。", R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::Granted, S::Denied, E::InputMonitoringRestartRequired, restart, R::RestartApp, false},
        {C::PermissionDenied, S::Granted, S::NotDetermined, E::InputMonitoringRestartRequired, restart, R::RestartApp, false},
        {C::PermissionDenied, S::Granted, S::Granted, E::InputMonitoringInconsistent, inconsistent, R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::Granted, S::Unavailable, E::InputMonitoringInconsistent, inconsistent, R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::Granted, S::NotApplicable, E::InputMonitoringInconsistent, inconsistent, R::OpenInputMonitoringSettings, true},
        {C::PermissionDenied, S::Granted, std::nullopt, E::InputMonitoringInconsistent, inconsistent, R::OpenInputMonitoringSettings, true},
    };
    for (const auto& row : rows) {
        const HidOpenFailureSummary summary{"product='Vellumkey AI' error=x", 1, row.failure_class};
        for (auto op : {AiKeyboardOperation::ReadStatus, AiKeyboardOperation::PushConfig}) {
            const auto e = map_management_open_failure(op, summary, row.now, row.at_start);
            EXPECT_EQ(e.code, row.code) << code_text(row.code);
            EXPECT_EQ(e.message, row.message) << code_text(row.code);
            EXPECT_EQ(e.recovery, row.recovery) << code_text(row.code);
            EXPECT_EQ(e.safe_to_retry, row.safe) << code_text(row.code);
            EXPECT_EQ(e.operation, op);
            EXPECT_EQ(e.transport, AiKeyboardTransport::Usb);
            EXPECT_EQ(e.effect, op == AiKeyboardOperation::ReadStatus ? AiKeyboardEffectState::None
                                                                      : AiKeyboardEffectState::NotStarted);
            // domain and contract_version are not set by map_management_open_failure, so these
            // values come from the error type's own defaults.
            EXPECT_EQ(e.domain, "ai_keyboard");
            EXPECT_EQ(e.contract_version, 1);
            EXPECT_EQ(e.diagnostic, "1 HID candidate(s) failed: product='Vellumkey AI' error=x");
        }
    }
}

// Through the system's answer now and the process's start-up record (unset
// until the last step, as the cell is written once per process).
TEST(KeyboardHidFailures, ManagementOpenFailureReadsThePermissionState) {
    // Installing the world for this scope sends the permission query to the simulated HID access.
    platform::sim::World world({.home = "/nonexistent-home"});
    platform::ScopedInstall install(world);
    auto& access = world.hid_access_sim();
    const HidOpenFailureSummary denied{"x", 1, HidOpenFailureClass::PermissionDenied};
    auto code_now = [&] { return map_management_open_failure(AiKeyboardOperation::ReadStatus, denied).code; };

    // Counting calls to "hid_access.check" before and after a Busy mapping shows that the
    // two-argument overload did not query the system.
    const std::size_t asked = world.faults().count("hid_access.check");
    (void)map_management_open_failure(AiKeyboardOperation::ReadStatus, {"x", 1, HidOpenFailureClass::Busy});
    EXPECT_EQ(world.faults().count("hid_access.check"), asked) << "the system is asked only for a permission failure";

    access.set_access(platform::HID_ACCESS_UNKNOWN);
    EXPECT_EQ(code_now(), AiKeyboardErrorCode::InputMonitoringNotDetermined);
    access.set_access(platform::HID_ACCESS_DENIED);
    EXPECT_EQ(code_now(), AiKeyboardErrorCode::InputMonitoringDenied);
    // A loader failure makes the state Unavailable, which maps to ManagementOpenDenied.
    access.set_loader_failure("load IOKit: gone");
    EXPECT_EQ(code_now(), AiKeyboardErrorCode::ManagementOpenDenied);
    access.set_loader_failure(std::nullopt);
    access.set_access(platform::HID_ACCESS_GRANTED);
    // The cell may already have been written by an earlier test in the process. In that case the
    // unset branch is skipped, and RestartRequired is checked only when the recorded value is
    // Denied.
    if (!permissions::STARTUP_INPUT_MONITORING_STATE.get()) {
        EXPECT_EQ(code_now(), AiKeyboardErrorCode::InputMonitoringInconsistent) << "never recorded";
        permissions::STARTUP_INPUT_MONITORING_STATE.set(PlatformPermissionState::Denied);
    }
    if (permissions::STARTUP_INPUT_MONITORING_STATE.get() == PlatformPermissionState::Denied) {
        EXPECT_EQ(code_now(), AiKeyboardErrorCode::InputMonitoringRestartRequired);
    }
}

TEST(KeyboardHidFailures, FeatureReportMessages) {
    // Only a text containing "data was not found" gets the long explanation; any other text, such
    // as "broken pipe", gets the short form.
    EXPECT_EQ(map_feature_report_error_message("USB config push", {std::nullopt, "(0xE0005000) data was not found"}),
              "通过 USB HID Feature Report 写入 Vellumkey AI 失败 'USB config push': macOS 未接受当前 vendor collection "
              "上的管理报文；该事实本身不能区分权限、连接或设备能力问题。原始错误: (0xE0005000) data was not found");
    EXPECT_EQ(map_feature_report_error_message("USB config push", {std::nullopt, "broken pipe"}),
              "通过 HID Feature Report 写入 Vellumkey AI 失败 'USB config push': broken pipe");
}

class KeyboardHidOpen : public ::testing::Test {
protected:
    platform::sim::World world{{.home = "/nonexistent-home"}};
    platform::sim::HidSim& hid = world.hid_sim();

    // Each call enumerates what the simulation has plugged in at that moment, and fails the test
    // if the context cannot be created.
    std::unique_ptr<platform::HidContext> context() {
        auto made = hid.create_context();
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
};

// USB ranks 13 and Bluetooth 5, so the USB device is opened first and there is only one "hid.open"
// call. No exclusive open shows the shared mode. Known ids mean no name-only warning, so exactly
// one log line appears.
TEST_F(KeyboardHidOpen, UsbBeforeBluetoothWithTheSuccessLine) {
    peers::keyboard::HidFace bluetooth(hid, peers::keyboard::keyboard_bluetooth_info());
    peers::keyboard::HidFace usb(hid, peers::keyboard::keyboard_usb_info());
    auto ctx = context();
    log::ScopedCapture capture;
    auto opened = try_open_ai_keyboard_hid_matching(*ctx, is_ai_keyboard_app_command_control, PREFERRED_HID_NAME,
                                                    "app-command HID listener");
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ((*opened)->transport, AppCommandHidTransport::Usb);
    EXPECT_EQ(usb.device().open_handles(), 1u);
    EXPECT_EQ(bluetooth.device().open_handles(), 0u) << "later candidates are not touched";
    EXPECT_EQ(world.faults().calls("hid.open").size(), 1u);
    EXPECT_EQ(usb.device().exclusive_opens(), 0u);
    ASSERT_EQ(capture.sink().lines().size(), 1u);
    EXPECT_EQ(capture.sink().lines()[0].text,
              "🎛️ RE Dedizoda app-command HID listener opened 'Vellumkey AI' bus=Usb usage_page=0xFF00 usage=0x0002");

    // Shared opening: a second user of the same collection gets in too.
    auto second = open_ai_keyboard_hid_matching(*ctx, is_ai_keyboard_usb_vendor_control, PREFERRED_HID_NAME,
                                                "Agent status USB HID publisher");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(usb.device().open_handles(), 2u);
}

// A context with no devices is a success with no handle, not a failure summary.
TEST_F(KeyboardHidOpen, NoCandidateAndEveryCandidateFailing) {
    auto empty = context();
    auto none = try_open_ai_keyboard_hid_matching(*empty, is_ai_keyboard_usb_vendor_control, PREFERRED_HID_NAME, "USB status reader");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    peers::keyboard::HidFace first(hid, peers::keyboard::keyboard_usb_info("usb-1"));
    peers::keyboard::HidFace second(hid, peers::keyboard::keyboard_usb_info("usb-2"));
    // usb-1's text classifies as permission, and usb-2's would_block kind classifies as Busy. The
    // mixed summary is Other, so the mapping gives ManagementOpenFailed without querying
    // permissions.
    world.faults().fail("hid.open", "usb-1", "open failed: permission denied");
    world.faults().fail("hid.open", "usb-2", "whatever the system says");
    hid.set_fault_kind("hid.open", "usb-2", HidIoKind::would_block);
    auto ctx = context();
    auto failed = try_open_ai_keyboard_hid_matching(*ctx, is_ai_keyboard_usb_vendor_control, PREFERRED_HID_NAME,
                                                    "USB status reader");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              (HidOpenFailureSummary{"product='Vellumkey AI' error=open failed: permission denied | "
                                     "product='Vellumkey AI' error=whatever the system says",
                                     2, HidOpenFailureClass::Other}));
    EXPECT_EQ(map_management_open_failure(AiKeyboardOperation::PushConfig, failed.error()).code,
              AiKeyboardErrorCode::ManagementOpenFailed);

    // The same context and faults are reused; the logging wrapper returns no handle and writes the
    // summary line.
    log::ScopedCapture capture;
    EXPECT_FALSE(open_ai_keyboard_hid_matching(*ctx, is_ai_keyboard_usb_vendor_control, PREFERRED_HID_NAME, "firmware update"));
    EXPECT_TRUE(capture.sink().contains(
        "RE Dedizoda firmware update found 2 matching HID candidate(s), but all opens failed class=Other: "
        "product='Vellumkey AI' error=open failed: permission denied | product='Vellumkey AI' error=whatever the system says"));
}

TEST_F(KeyboardHidOpen, NameOnlyMatchWarnsAndUnpluggedDeviceLeavesOnRefresh) {
    // Unknown ids with a name the filter accepts: the test expects the management filter to admit
    // this device, and the open to log the name-only warning.
    HidDeviceInfo stranger = device(0x1209, 0x0001, HidBusType::usb, "Vellum Key Clone", 0xFF00, 2, "clone");
    stranger.manufacturer_string = "Someone";
    hid.plug(stranger);
    auto ctx = context();
    log::ScopedCapture capture;
    auto opened = open_ai_keyboard_hid_matching(*ctx, is_ai_keyboard_usb_vendor_control, PREFERRED_HID_NAME,
                                                "speaker assets synchronization");
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(capture.sink().contains(
        "⚠️ RE Dedizoda speaker assets synchronization opened a HID device matched by name only: "
        "product='Vellum Key Clone' manufacturer='Someone' vid=0x1209 pid=0x0001"));

    // After unplugging, the open handle's read fails with "device disconnected". The context still
    // lists the device until refresh enumerates again.
    hid.unplug("clone");
    std::array<std::uint8_t, 64> buffer{};
    auto read = opened->device->read_timeout(buffer, std::chrono::milliseconds(100));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "device disconnected");
    EXPECT_EQ(ctx->devices().size(), 1u) << "the list is the last enumeration";
    ASSERT_TRUE(ctx->refresh());
    EXPECT_TRUE(ctx->devices().empty());
}

}  // namespace
}  // namespace vk::ai_keyboard_hid
