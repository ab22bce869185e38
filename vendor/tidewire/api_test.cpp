/*
 * Unit tests that pin the library's value types and error texts. They cover UUID parsing and
 * lower-case display, how sets order characteristics and services, the debug form of property
 * flags, every error kind's display text, and how the manager's numeric state maps to
 * CentralState. The helper below dereferences the parse result unchecked, so it is only for
 * literals that are known to parse.
 */
#include "tidewire/api.hpp"
#include "tidewire/error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using api::CharPropFlags;

// The parse result is dereferenced without a check, so this helper is only for well-formed
// literals like the constants that follow.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

const Uuid SERVICE = uuid("7d2f4d10-6f6b-4a2d-8b01-6d4653320001");
// CHAR_A and CHAR_B differ only in their first byte, 0x7d against 0xfd. The ordering check at the
// end of the UUID test relies on this, because a signed byte comparison would put CHAR_B first.
const Uuid CHAR_A = uuid("7d2f4d10-6f6b-4a2d-8b01-6d4653320002");
const Uuid CHAR_B = uuid("fd2f4d10-6f6b-4a2d-8b01-6d4653320002");

TEST(Uuid, ParsesAnyCaseAndShowsLowerCaseInByteOrder) {
    auto id = Uuid::parse("0000180A-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(id);
    // Bytes 2 and 3 of the text "0000180A" are 0x18 and 0x0A. This shows upper-case hex is
    // accepted and stored in text order.
    EXPECT_EQ(id->bytes[2], 0x18);
    EXPECT_EQ(id->bytes[3], 0x0a);
    const api::PeripheralId peripheral{*id};
    EXPECT_EQ(peripheral.to_string(), "0000180a-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(peripheral.to_string().size(), 36u);
    EXPECT_EQ(peripheral.debug(), "PeripheralId(0000180a-0000-1000-8000-00805f9b34fb)");
    // The rejected forms are: empty, no hyphens (32 characters), a non-hex digit, a wrong
    // separator, and one character too many.
    for (std::string_view bad : {"", "0000180a00001000800000805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fg",
                                 "0000180a+0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb0"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
    // Unsigned byte order: 0xfd... after 0x7d...
    EXPECT_LT(CHAR_A, CHAR_B);
}

TEST(Characteristic, SetsKeepPropertyVariantsAndOrderFieldByField) {
    const api::Descriptor d1{uuid("00002902-0000-1000-8000-00805f9b34fb"), SERVICE, CHAR_A};
    const api::Descriptor d2{uuid("00002903-0000-1000-8000-00805f9b34fb"), SERVICE, CHAR_A};
    const api::Characteristic notify{CHAR_A, SERVICE, CharPropFlags{CharPropFlags::NOTIFY}, {}};
    const api::Characteristic read{CHAR_A, SERVICE, CharPropFlags{CharPropFlags::READ}, {}};
    const api::Characteristic read_d1{CHAR_A, SERVICE, CharPropFlags{CharPropFlags::READ}, {d1}};
    const api::Characteristic read_d1_d2{CHAR_A, SERVICE, CharPropFlags{CharPropFlags::READ}, {d1, d2}};
    const api::Characteristic other{CHAR_B, SERVICE, CharPropFlags{}, {}};

    // Six values go in, and one is an exact copy of read. The four READ and NOTIFY variants of
    // CHAR_A all stay, because the comparison looks at every field, including the descriptor set.
    std::set<api::Characteristic> set{other, notify, read_d1_d2, read, read_d1, read};
    ASSERT_EQ(set.size(), 5u) << "only the exact duplicate goes";
    std::vector<api::Characteristic> ordered(set.begin(), set.end());
    // uuid first; then the property byte (READ 0x02 < NOTIFY 0x10); then the
    // descriptors, a proper prefix first.
    EXPECT_EQ(ordered, (std::vector<api::Characteristic>{read, read_d1, read_d1_d2, notify, other}));

    // These two differ only in the bool. Since false sorts before true, the secondary service
    // orders first, and equality also sees the flag.
    const api::Service primary{SERVICE, true, {read}};
    const api::Service secondary{SERVICE, false, {read}};
    EXPECT_LT(secondary, primary);
    EXPECT_NE(primary, secondary);
}

TEST(CharPropFlags, DebugFormListsSetBitsInTableOrder) {
    struct Case {
        std::uint8_t bits;
        std::string_view text;
    } cases[] = {
        {0, "CharPropFlags(0x0)"},
        {CharPropFlags::READ | CharPropFlags::NOTIFY, "CharPropFlags(READ | NOTIFY)"},
        {CharPropFlags::NOTIFY | CharPropFlags::READ | CharPropFlags::BROADCAST, "CharPropFlags(BROADCAST | READ | NOTIFY)"},
        {0xff,
         "CharPropFlags(BROADCAST | READ | WRITE_WITHOUT_RESPONSE | WRITE | NOTIFY | INDICATE | "
         "AUTHENTICATED_SIGNED_WRITES | EXTENDED_PROPERTIES)"},
    };
    // The text lists the set bits from the lowest upward, whatever order the flags were or-ed in.
    // A zero value prints as hex instead of as an empty list.
    for (const auto& c : cases) EXPECT_EQ(CharPropFlags{c.bits}.debug(), c.text);
    // 0x1a is READ 0x02, WRITE 0x08 and NOTIFY 0x10. contains needs every requested bit, so WRITE
    // | NOTIFY (0x18) passes and WRITE_WITHOUT_RESPONSE (0x04) fails.
    EXPECT_TRUE(CharPropFlags{0x1a}.contains(CharPropFlags::WRITE | CharPropFlags::NOTIFY));
    EXPECT_FALSE(CharPropFlags{0x1a}.contains(CharPropFlags::WRITE_WITHOUT_RESPONSE));
}

TEST(Error, EveryKindDisplaysItsExactText) {
    struct Case {
        Error error;
        std::string_view text;
    } cases[] = {
        {Error::permission_denied(), "Permission denied"},
        {Error::device_not_found(), "Device not found"},
        {Error::not_connected(), "Not connected"},
        {Error::unexpected_callback(), "Unexpected callback"},
        {Error::unexpected_characteristic(), "Unexpected characteristic"},
        {Error::no_such_characteristic(), "No such characteristic"},
        {Error::not_supported("scan"), "The operation is not supported: scan"},
        {Error::timed_out(5s), "Timed out after 5s"},
        {Error::timed_out(1500ms), "Timed out after 1.5s"},
        {Error::timed_out(250ms), "Timed out after 250ms"},
        {Error::timed_out(12us), "Timed out after 12µs"},
        {Error::timed_out(7ns), "Timed out after 7ns"},
        {Error::uuid_parse("invalid length"), "Error parsing UUID: invalid length"},
        {Error::invalid_bluetooth_address({api::bdaddr::ParseBDAddrError::Kind::IncorrectByteCount, ""}),
         "Invalid Bluetooth address: Bluetooth address has to be 6 bytes long"},
        {Error::invalid_bluetooth_address({api::bdaddr::ParseBDAddrError::Kind::InvalidDigit, "invalid digit found in string"}),
         "Invalid Bluetooth address: Invalid digit in address: invalid digit found in string"},
        {Error::runtime_error("Device disconnected"), "Runtime Error: Device disconnected"},
        {Error::other("Adapter failed to connect."), "Adapter failed to connect."},
        {Error::channel_closed(), "Channel closed"},
    };
    // The timeout cases pick the largest unit in which the value is at least one. So 1500ms prints
    // as 1.5s, while 250ms stays in ms.
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
    // channel_closed has no kind of its own; only its text tells it apart from other Other errors.
    EXPECT_EQ(Error::channel_closed().kind(), Error::Kind::Other);
}

TEST(CentralState, FollowsTheManagerState) {
    EXPECT_EQ(api::central_state_from_manager_state(5), api::CentralState::PoweredOn);
    EXPECT_EQ(api::central_state_from_manager_state(4), api::CentralState::PoweredOff);
    // Only 4 and 5 map to a state. Their neighbours and negative values all give Unknown.
    for (std::int64_t other : {0, 1, 2, 3, 6, -1}) {
        EXPECT_EQ(api::central_state_from_manager_state(other), api::CentralState::Unknown);
    }
    EXPECT_EQ(api::debug_name(api::CentralEvent{api::StateUpdate{api::CentralState::PoweredOff}}), "StateUpdate");
    // The event's debug text nests the PeripheralId's own debug form.
    EXPECT_EQ(api::debug(api::CentralEvent{api::DeviceConnected{{CHAR_A}}}),
              "DeviceConnected(PeripheralId(7d2f4d10-6f6b-4a2d-8b01-6d4653320002))");
}

}  // namespace
}  // namespace tidewire
