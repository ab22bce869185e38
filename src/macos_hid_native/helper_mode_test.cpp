// The HID enumeration mode: the pass over the simulated registry in process,
// and the mode run as a child of this test program (its main serves the flag
// first, over the registry snapshot its parent names).
#include "macos_hid_native/helper_mode.hpp"

#include "base/process/process.hpp"
#include "platform/platform.hpp"
#include "platform/process_info.hpp"
#include "platform/hid_service_registry.hpp"
#include "platform/sim/hid_registry_sim.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

// Tests enumerate_native_devices against the simulated registry, then runs this same program as
// the helper child. main checks the flag before gtest sees the arguments. In child mode it
// installs a simulated World built from environment options and hands over to the helper, which
// ends the process itself. EnumerationTest resets the simulated registry around each test and
// scripts devices by path before plugging them. HelperProcessTest passes the registry's child
// environment to a spawned child, so the child sees the same devices. It then checks the exit
// code, output, error line and elapsed time.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (vk::macos_hid_native::is_helper_invocation(args)) {
        static vk::platform::sim::World world(vk::platform::sim::World::options_from_environment());
        vk::platform::install(&world);
        if (auto code = vk::macos_hid_native::try_handle_macos_hid_helper_cli(args)) return *code;
        return 99;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace vk::macos_hid_native {
namespace {

using namespace std::chrono_literals;
using platform::HidBusType;
using platform::HidDeviceInfo;
using platform::sim::RegistryCall;
using platform::sim::RegistryScript;

// A device that satisfies both the USB pair (0x303A, 0x1006) and the vendor usage pair (0xFF00,
// 0x0002). The path keys any script given for it.
HidDeviceInfo usb_keyboard(std::string path = "usb-1") {
    HidDeviceInfo info;
    info.path = std::move(path);
    info.vendor_id = 0x303A;
    info.product_id = 0x1006;
    info.product_string = "Vellumkey AI";
    info.manufacturer_string = "Vellumkey";
    info.usage_page = 0xFF00;
    info.usage = 0x0002;
    info.bus_type = HidBusType::usb;
    return info;
}

// In decimal, 12346 is 0x303A, 4102 is 0x1006 and 65280 is 0xFF00; the transport comes from the
// registry's Transport property.
constexpr std::string_view USB_DOCUMENT =
    R"({"schema":"vellumkey.hid-enumeration.v1","devices":[{"vendor_id":12346,"product_id":4102,"usage_page":65280,)"
    R"("usage":2,"transport":"usb","product":"Vellumkey AI","manufacturer":"Vellumkey","registry_id":4294967297}]})";

class EnumerationTest : public ::testing::Test {
protected:
    // The reset runs both before and after each test, so scripts and object counters never carry
    // from one test to the next.
    EnumerationTest() { platform::sim::simulated_hid_registry().reset(); }
    ~EnumerationTest() override { platform::sim::simulated_hid_registry().reset(); }
    platform::sim::testing::InstalledWorld installed;
    platform::sim::World& world = installed.world();

    // The script is registered under the device's path before plugging, so it applies from the
    // first enumeration.
    void plug(HidDeviceInfo info, RegistryScript script = {}) {
        platform::sim::simulated_hid_registry().script(info.path, std::move(script));
        (void)world.hid_sim().plug(std::move(info));
    }
    Result<NativeSnapshot, std::string> enumerate() { return enumerate_native_devices(platform::hid_registry()); }
    // Requiring at least one object taken stops a pass that took nothing from passing trivially;
    // equal counts then mean every object was released.
    void expect_all_released() {
        EXPECT_GT(platform::sim::simulated_hid_registry().objects_taken(), 0u);
        EXPECT_EQ(platform::sim::simulated_hid_registry().objects_taken(), platform::sim::simulated_hid_registry().objects_released());
    }
};

// An empty registry yields an empty device list. The mouse matches none of the three identities
// and is left out.
TEST_F(EnumerationTest, WritesTheMatchingServicesInRegistryOrder) {
    auto empty = enumerate();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(write_native_snapshot(*empty), R"({"schema":"vellumkey.hid-enumeration.v1","devices":[]})");

    plug(usb_keyboard());
    HidDeviceInfo mouse;  // none of the three identities: not listed
    mouse.path = "mouse";
    mouse.vendor_id = 0x046D;
    mouse.product_id = 0xC077;
    mouse.bus_type = HidBusType::usb;
    plug(mouse);
    HidDeviceInfo bare;  // the collection pair alone matches; absent properties are null
    bare.path = "bare";
    bare.usage_page = 0xFF00;
    bare.usage = 0x0002;
    bare.bus_type = HidBusType::unknown;
    // The script removes VendorID and ProductID, so number() returns none for both and they come
    // out as null. The pass still lists the device through its usage pair, with id 77.
    plug(bare, RegistryScript{.registry_id = 77, .properties = {{"VendorID", std::nullopt}, {"ProductID", std::nullopt}}});
    auto listed = enumerate();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->devices.size(), 2u);
    // Only the first device is serialised, so it can be compared with the single-device document.
    NativeSnapshot first{std::string(NATIVE_SCHEMA), {listed->devices[0]}};
    EXPECT_EQ(write_native_snapshot(first), USB_DOCUMENT);
    EXPECT_EQ(listed->devices[1],
              (NativeDevice{std::nullopt, std::nullopt, 0xFF00, 0x0002, std::nullopt, "", "", 77}));
    expect_all_released();
}

// Covers case, surrounding spaces and each accepted Bluetooth spelling. A hyphenated form, an
// unrelated word and empty text all give none.
TEST_F(EnumerationTest, TransportTexts) {
    const std::pair<std::string, std::optional<NativeTransport>> cases[] = {
        {"USB", NativeTransport::usb},
        {" usb ", NativeTransport::usb},
        {"BLE", NativeTransport::bluetooth},
        {"Bluetooth", NativeTransport::bluetooth},
        {"bluetooth le", NativeTransport::bluetooth},
        {"BluetoothLowEnergy", NativeTransport::bluetooth},
        {"  Bluetooth Low Energy ", NativeTransport::bluetooth},
        {"Bluetooth-LE", std::nullopt},
        {"Virtual", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(native_transport_of(text), expected) << text;

    HidDeviceInfo info = usb_keyboard();
    // Removing Transport leaves it null even though the device's bus type is USB.
    plug(info, RegistryScript{.properties = {{"Transport", std::nullopt}}});
    auto listed = enumerate();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->devices.at(0).transport, std::nullopt) << "an absent Transport is null";
}

TEST_F(EnumerationTest, PropertyLimitsAndFailuresFailTheWholePass) {
    using platform::RegistryOtherValue;
    using platform::RegistryString;
    const std::string long_name(1025, 'a');
    struct Case {
        const char* name;
        RegistryScript script;
        std::string error;
    };
    const Case cases[] = {
        {"vendor as text", {.properties = {{"VendorID", platform::sim::registry_value_from_json(json::Value("x"))}}},
         "invalid numeric property: VendorID"},
        {"vendor 70000", {.properties = {{"VendorID", platform::RegistryNumber{70000}}}}, "invalid numeric property: VendorID"},
        {"negative usage", {.properties = {{"PrimaryUsage", platform::RegistryNumber{-1}}}}, "invalid numeric property: PrimaryUsage"},
        {"unreadable number", {.properties = {{"ProductID", platform::RegistryNumber{std::nullopt}}}},
         "invalid numeric property: ProductID"},
        {"product 1025 bytes", {.properties = {{"Product", RegistryString{1025, long_name}}}}, "property exceeds limit: Product"},
        {"manufacturer as data", {.properties = {{"Manufacturer", RegistryOtherValue{"CFData"}}}},
         "invalid string property: Manufacturer"},
        {"transport as boolean", {.properties = {{"Transport", RegistryOtherValue{"CFBoolean"}}}},
         "invalid string property: Transport"},
        {"properties fail", {.fail = RegistryCall::properties}, "registry properties failed: 0xe00002bc"},
        {"properties missing", {.fail = RegistryCall::properties_missing}, "registry properties missing"},
        {"identity fails", {.fail = RegistryCall::registry_id}, "registry identity failed: 0xe00002bc"},
        {"identity 0", {.registry_id = 0}, "registry identity failed: 0x00000000"},
        {"registry changed", {.invalidate_iterator_after = true}, "registry changed during enumeration"},
    };
    // Each case gets a fresh world and a reset registry, so one scripted failure cannot leak into
    // the next case.
    for (const Case& c : cases) {
        platform::sim::testing::InstalledWorld fresh;
        platform::sim::simulated_hid_registry().reset();
        platform::sim::simulated_hid_registry().script("usb-1", c.script);
        (void)fresh.world().hid_sim().plug(usb_keyboard());
        auto result = enumerate_native_devices(platform::hid_registry());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // Even when a pass fails partway through, every object it took must have been released.
        EXPECT_EQ(platform::sim::simulated_hid_registry().objects_taken(), platform::sim::simulated_hid_registry().objects_released())
            << c.name;
    }

    plug(usb_keyboard(), RegistryScript{.properties = {{"Product", RegistryString{1024, std::string(1024, 'a')}}}});
    auto at_limit = enumerate();
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->devices.at(0).product.size(), 1024u);
}

// Failures before any service is read: first creating the matching dictionary, then fetching the
// services iterator.
TEST_F(EnumerationTest, RegistryCallsThatFailBeforeTheWalk) {
    world.faults().fail("hid_registry.matching", "", "no dictionary", 1);
    EXPECT_EQ(enumerate().error(), "cannot create IOHIDDevice matching dictionary");
    world.faults().fail("hid_registry.services", "", "no services", 1);
    EXPECT_EQ(enumerate().error(), "matching services failed: 0xe00002bc");
}

// 256 services are accepted; the 257th fails the whole pass, and objects are still released.
TEST_F(EnumerationTest, AtMost256Services) {
    for (int i = 0; i < 256; ++i) plug(usb_keyboard("usb-" + std::to_string(i)));
    auto full = enumerate();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->devices.size(), 256u);
    plug(usb_keyboard("usb-256"));
    EXPECT_EQ(enumerate().error(), "device count exceeds limit");
    expect_all_released();
}

// ---------------------------------------------------------------- the mode as a child

struct ChildEnd {
    // How the child ended, as reported by collect.
    process::ExitStatus status;
    std::string out;
    std::string err;
    // Measured from just after spawn until collect returns.
    std::chrono::milliseconds took;
};

class HelperProcessTest : public EnumerationTest {
protected:
    // Runs this program in the mode; standard input stays open unless `close_stdin_after`.
    ChildEnd run(std::vector<std::string> extra = {}, std::optional<std::chrono::milliseconds> close_stdin_after = {}) {
        // Runs this same test binary. The simulated registry's child environment lets the child's
        // World rebuild the devices plugged here.
        process::Command command;
        command.program = platform::current_executable().value();
        command.args = {std::string(HELPER_FLAG)};
        for (auto& arg : extra) command.args.push_back(std::move(arg));
        for (auto& [name, value] : platform::hid_registry().child_environment()) command.env.emplace_back(name, value);
        // Standard input is piped and left open so the parent watchdog does not fire. Closing it
        // is how a test simulates the parent going away (75).
        command.stdin_mode = process::StdinMode::pipe;
        auto child = process::Child::spawn(command);
        EXPECT_TRUE(child);
        const auto start = std::chrono::steady_clock::now();
        if (close_stdin_after) {
            std::this_thread::sleep_for(*close_stdin_after);
            child->close_stdin();
        }
        auto& clock = time::system_clock();
        // Waits up to 20 s, well past the child's 3 s deadline, so a hung child still yields a
        // status.
        auto captured = child->collect(clock, clock.now() + 20s);
        EXPECT_TRUE(captured);
        return ChildEnd{captured->status, captured->stdout_bytes, captured->stderr_bytes,
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    }
};

// Checks the child's output for an empty registry, then for one keyboard.
TEST_F(HelperProcessTest, WritesTheDocumentAndExits0) {
    auto empty = run();
    EXPECT_EQ(empty.status.code, 0);
    EXPECT_EQ(empty.out, R"({"schema":"vellumkey.hid-enumeration.v1","devices":[]})");
    EXPECT_EQ(empty.err, "");

    plug(usb_keyboard());
    auto listed = run();
    EXPECT_EQ(listed.status.code, 0);
    EXPECT_EQ(listed.out, USB_DOCUMENT);
    EXPECT_EQ(listed.err, "");
}

TEST_F(HelperProcessTest, FurtherArgumentsAndFailuresExitWithTheirLines) {
    // Even an empty extra argument counts as a further argument.
    auto extra = run({""});
    EXPECT_EQ(extra.status.code, EXIT_ARGUMENTS);
    EXPECT_EQ(extra.err, "[MAC_HID_NATIVE_ARGUMENTS] unexpected helper arguments\n");
    EXPECT_EQ(extra.out, "");

    plug(usb_keyboard(), RegistryScript{.properties = {{"VendorID", platform::RegistryNumber{70000}}}});
    auto invalid = run();
    EXPECT_EQ(invalid.status.code, EXIT_ENUMERATION);
    EXPECT_EQ(invalid.err, "[MAC_HID_NATIVE_ENUMERATION] invalid numeric property: VendorID\n");
    EXPECT_EQ(invalid.out, "") << "a failed pass writes no document";
}

// The properties call hangs. Closing standard input after 100 ms ends the child with 75, well
// before the deadline. Left open, the child reaches the deadline and exits with 74. The 2500 ms
// and 2900 ms bounds leave room for scheduling, and neither ending writes anything.
TEST_F(HelperProcessTest, AHungCallEndsAtTheDeadlineOrWhenTheParentLetsGo) {
    plug(usb_keyboard(), RegistryScript{.hang = RegistryCall::properties});
    auto parent_gone = run({}, 100ms);
    EXPECT_EQ(parent_gone.status.code, EXIT_PARENT_GONE);
    EXPECT_LT(parent_gone.took, 2500ms);
    EXPECT_EQ(parent_gone.err, "");

    auto deadline = run();
    EXPECT_EQ(deadline.status.code, EXIT_DEADLINE);
    EXPECT_GE(deadline.took, 2900ms);
    EXPECT_EQ(deadline.out, "");
    EXPECT_EQ(deadline.err, "");
}

// The third case has the flag in args[2]; it is not claimed, so no mode runs.
TEST(HelperInvocation, OnlyTheFlagAsFirstArgumentClaimsTheRun) {
    const std::vector<std::string> cases[] = {{"vellumkey"}, {"vellumkey", "--other"}, {"vellumkey", "x", std::string(HELPER_FLAG)}};
    for (const auto& args : cases) EXPECT_EQ(try_handle_macos_hid_helper_cli(args), std::nullopt);
}

}  // namespace
}  // namespace vk::macos_hid_native
