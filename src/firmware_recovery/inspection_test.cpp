/*
 * Tests the read-only recovery inspection in two layers: pure parsers and selectors are driven by
 * tables of cases, and whole inspections run against the fixture's simulated keyboard serial face.
 * Each table case pairs an input with the exact error code and message expected, or with the value
 * expected. The fixture tests call inspect(), then check the returned session, the snapshots that
 * the shared control publishes as progress, and the commands that the face recorded. No test may
 * see a write or erase command, and the flash bytes must match before and after on the failure
 * paths.
 */
#include "firmware_recovery/inspection.hpp"

#include "base/async/runtime.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/log/log.hpp"
#include "base/openssl/openssl.hpp"
#include "esp_flasher/test_support.hpp"
#include "firmware_recovery/test_bootstrap.hpp"
#include "firmware_recovery/test_keyboard.hpp"
#include "firmware_recovery/texts.hpp"
#include "firmware_update/frames.hpp"
#include "platform/serial/serialport_library.hpp"
#include "platform/serial_backends.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "firmware_recovery/test_print.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace vk::firmware_recovery {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace inspection_cases {

using C = FirmwareUpdateErrorCode;
using peers::keyboard::SerialChip;
using peers::keyboard::SerialFace;
using peers::keyboard::SerialRecord;
using peers::keyboard::SerialScript;
using testing::BootstrapRelease;

// Builds the expected error, so cases compare the code and the message together.
FirmwareUpdateCommandError err(C code, std::string_view message) {
    return FirmwareUpdateCommandError::make(code, message);
}

// Views a std::string's bytes as unsigned bytes without copying, for the span-taking parsers; the
// string must outlive the span.
std::span<const std::uint8_t> view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RecoveryInspection, NormalizedMacs) {
    struct Case {
        const char* text;
        std::optional<std::string> mac;
    };
    // The first case shows that trimming, lowercasing and turning '-' into ':' happen together.
    // The rest reject a wrong count of groups, a group that is not two hex digits, a trailing
    // empty group and empty text.
    for (const Case& k : {Case{" AA-bb-CC-dd-EE-ff\t", "aa:bb:cc:dd:ee:ff"}, Case{"7c:df:a1:0b:2c:5e", "7c:df:a1:0b:2c:5e"},
                          Case{"aa:bb:cc:dd:ee", std::nullopt}, Case{"aa:bb:cc:dd:ee:ff:00", std::nullopt},
                          Case{"a:bb:cc:dd:ee:ff", std::nullopt}, Case{"aaa:bb:cc:dd:ee:ff", std::nullopt},
                          Case{"gg:bb:cc:dd:ee:ff", std::nullopt}, Case{"aa:bb:cc:dd:ee:", std::nullopt},
                          Case{"", std::nullopt}})
        EXPECT_EQ(normalize_mac(k.text), k.mac) << k.text;
}

// A descriptor field is read as up to 32 bytes from the offset. It stops at the first zero byte,
// is refused if it starts with zero, and is refused if it holds a control byte such as 0x7f.
TEST(RecoveryInspection, DescriptorTexts) {
    std::string region(200, 'x');
    region[48] = '\0';
    EXPECT_EQ(descriptor_text(view(region), 48), std::nullopt) << "starts with a zero byte";
    EXPECT_EQ(descriptor_text(view(region), 80), std::string(32, 'x')) << "no zero byte: all 32";
    // Writes "1.2", a zero and "zz" at offset 80, so the text ends at the zero and the bytes after
    // it are ignored.
    region.replace(80, 6, std::string("1.2\0zz", 6));
    EXPECT_EQ(descriptor_text(view(region), 80), "1.2");
    region[81] = '\x7f';
    EXPECT_EQ(descriptor_text(view(region), 80), std::nullopt);
}

TEST(RecoveryInspection, PartitionLayouts) {
    auto legacy = expected_legacy_partitions();
    auto one_flag = legacy;
    // Only a flag word differs from the legacy layout, and that alone makes the table unsupported
    // rather than legacy.
    one_flag[3].flags = 1;
    std::vector<std::uint8_t> unterminated;
    // 96 copies of a 32-byte entry fill 96 × 32 = 3072 = 0xC00 bytes, the whole table area, with
    // no end marker.
    for (int i = 0; i < 96; ++i) {
        auto entry = testing::partition_table({legacy[0]}, false);
        unterminated.insert(unterminated.end(), entry.begin(), entry.begin() + 32);
    }
    auto foreign = testing::partition_table(legacy);
    // Byte 32 is the first byte of the second entry, so only that entry's magic differs.
    foreign[32] = 0x12;
    auto no_label = legacy;
    no_label[1].label.clear();
    auto bad_label = legacy;
    bad_label[1].label = "phy\x01";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        FirmwareResult<RecoveryPartitionKind> expected;
    };
    const std::vector<Case> cases{
        {"legacy", testing::partition_table(legacy), RecoveryPartitionKind::legacy},
        {"ota", testing::partition_table(expected_ota_partitions()), RecoveryPartitionKind::ota},
        {"31 bytes", std::vector<std::uint8_t>(31, 0xFF), std::unexpected(err(C::device_rejected, messages::PARTITIONS_INCOMPLETE))},
        {"one flag word", testing::partition_table(one_flag),
         std::unexpected(err(C::device_rejected, messages::PARTITIONS_UNSUPPORTED))},
        {"96 entries, no end", unterminated, std::unexpected(err(C::device_rejected, messages::PARTITIONS_UNTERMINATED))},
        {"another magic", foreign, std::unexpected(err(C::device_rejected, messages::PARTITION_FOREIGN))},
        {"an empty label", testing::partition_table(no_label), std::unexpected(err(C::device_rejected, messages::PARTITION_LABEL))},
        {"a control byte", testing::partition_table(bad_label), std::unexpected(err(C::device_rejected, messages::PARTITION_LABEL))},
        {"a legacy table without its last entry", testing::partition_table({legacy.begin(), legacy.end() - 1}),
         std::unexpected(err(C::device_rejected, messages::PARTITIONS_UNSUPPORTED))},
    };
    for (const Case& k : cases) EXPECT_EQ(classify_partition_layout(k.bytes), k.expected) << k.name;
}

TEST(RecoveryInspection, InstalledFirmware) {
    BootstrapRelease release;
    std::vector<AcceptedLegacyImage> accepted;
    for (const auto& image : release.legacy)
        accepted.push_back({image.version, 0x10000, static_cast<std::uint32_t>(image.bytes.size()),
                            testing::hex_sha256(image.bytes)});
    // The second image, read as the largest one's length, and shaped like an application too.
    std::string region = testing::app_image("9.9.9", "other", 0x3000);
    region.replace(0, 0x2000, release.legacy[1].bytes);
    // The match comes from the accepted image at the start of the region. The recorded length and
    // digest still cover all 0x3000 bytes read, as the next checks show.
    auto official = classify_installed_firmware(view(region), accepted);
    ASSERT_TRUE(official);
    EXPECT_EQ(official->kind, RecoveryFirmwareKind::official_legacy);
    EXPECT_EQ(official->current_version, "0.4.2-factory.1");
    EXPECT_EQ(official->current_program, messages::OFFICIAL_PROGRAM);
    EXPECT_EQ(official->region_length, 0x3000u);
    EXPECT_EQ(official->region_sha256, crypto::sha256(crypto::BytesView(region)));

    // An image that is valid but not on the allowlist is still identified, with version and name
    // taken from its own descriptor.
    auto other = classify_installed_firmware(view(testing::app_image("2.1.0", "keyboard-lab")), accepted);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, RecoveryFirmwareKind::other_recognized);
    EXPECT_EQ(other->current_version, "2.1.0");
    EXPECT_EQ(other->current_program, "keyboard-lab");

    struct Bad {
        const char* name;
        std::string region;
        std::string_view message;
    };
    std::string not_e9 = testing::app_image("1.0.0", "x");
    // Byte 0 is the image header's first byte; zeroing it fails the header check before anything
    // else is read.
    not_e9[0] = 0;
    std::string no_magic = testing::app_image("1.0.0", "x");
    // Byte 33 falls inside the application descriptor's magic, so the descriptor is not found.
    no_magic[33] = 0;
    std::string long_segment = testing::app_image("1.0.0", "x", 0x400);
    for (const Bad& b : std::vector<Bad>{
             {"not an image", not_e9, messages::APP_UNRECOGNISED},
             {"another chip", testing::app_image("1.0.0", "x", 0x3000, 5), messages::APP_UNRECOGNISED},
             {"no descriptor", no_magic, messages::APP_UNRECOGNISED},
             {"a segment past the region", long_segment, messages::APP_UNRECOGNISED},
             {"too short", testing::app_image("1.0.0", "x").substr(0, 287), messages::APP_UNRECOGNISED},
             {"no version", testing::app_image("", "x"), messages::APP_VERSION_UNREADABLE},
             {"no name", testing::app_image("1.0.0", ""), messages::APP_NAME_UNREADABLE},
         })
        EXPECT_EQ(classify_installed_firmware(view(b.region), accepted),
                  FirmwareResult<InstalledFirmwareIdentity>(std::unexpected(err(C::device_rejected, b.message))))
            << b.name;
}

// Chooses between keeping, dropping and refusing a repair authorization, based on the installed
// firmware's kind and how the authorization matches the keyboard and the target release.
TEST(RecoveryInspection, RepairAuthorizationForRecovery) {
    const std::string mac = "7c:df:a1:0b:2c:5e";
    const std::string sha(64, 'a');
    firmware_update::FirmwareRepairAuthorization fit;
    fit.target_version = "0.5.2";
    fit.target_image_sha256 = std::string(64, 'A');
    fit.target_release_seq = 5002;
    fit.running_sequence = 4000;
    fit.minimum_sequence = 5002;
    // The MAC 7c:df:a1:0b:2c:5e read as a little-endian 48-bit number: bytes 7c df a1 0b 2c 5e
    // give 0x5e2c0ba1df7c. This is how the authorization is tied to this keyboard.
    fit.device_id = 0x5e2c0ba1df7cull;
    fit.reason = firmware_update::FirmwareRepairReason::release_history_conflict;
    auto other_device = fit;
    other_device.device_id = 0x112233445566ull;
    auto other_release = fit;
    other_release.target_release_seq = 5001;

    InstalledFirmwareIdentity old_firmware{"0.4.2", "Vellumkey 官方固件", 0, {}, RecoveryFirmwareKind::official_legacy};
    InstalledFirmwareIdentity routine{"0.5.1-idf-v2-ota-v3", "vellumkey", 0, {}, RecoveryFirmwareKind::other_recognized};
    using Auth = std::optional<firmware_update::FirmwareRepairAuthorization>;
    struct Case {
        const char* name;
        const InstalledFirmwareIdentity& installed;
        Auth given;
        FirmwareResult<Auth> expected;
    };
    // On official legacy firmware, a missing or foreign authorization is tolerated, and a foreign
    // one is dropped. On routine-capable firmware, a missing one is refused, a foreign device
    // gives device_changed, and a release sequence of 5001 against the target 5002 gives
    // update_changed.
    const std::vector<Case> cases{
        {"none, old firmware", old_firmware, std::nullopt, Auth{}},
        {"none, routine firmware", routine, std::nullopt, std::unexpected(err(C::device_rejected, messages::ROUTINE_CAPABLE))},
        {"matching", routine, fit, Auth{fit}},
        {"matching, old firmware", old_firmware, fit, Auth{fit}},
        {"another keyboard, old firmware", old_firmware, other_device, Auth{}},
        {"another keyboard", routine, other_device,
         std::unexpected(err(C::device_changed, messages::AUTHORIZED_OTHER_DEVICE))},
        {"another release", routine, other_release, std::unexpected(err(C::update_changed, messages::RELEASE_MOVED_ON))},
    };
    for (const Case& k : cases)
        EXPECT_EQ(select_repair_authorization_for_recovery(k.installed, k.given, mac, "0.5.2", 5002, sha), k.expected)
            << k.name;
}

TEST(RecoveryInspection, SerialCandidates) {
    using P = platform::SerialPortInfo;
    // The tty and cu names of one port collapse to the single cu entry. The duplicate cu entry is
    // removed, and the port without a vendor is dropped.
    EXPECT_EQ(recovery_serial_candidates({{"/dev/tty.usbmodem1", 0x303A}, {"/dev/cu.usbmodem1", 0x303A},
                                          {"/dev/cu.usbmodem1", 0x303A}, {"/dev/cu.Bluetooth", std::nullopt}}),
              (std::vector<P>{{"/dev/cu.usbmodem1", 0x303A}}));
    // With no "/dev/cu." names, every port of the vendor is kept, and the other vendor's port is
    // dropped.
    EXPECT_EQ(recovery_serial_candidates({{"/dev/ttyACM0", 0x303A}, {"/dev/ttyUSB0", 0x10C4}}),
              (std::vector<P>{{"/dev/ttyACM0", 0x303A}}));
    EXPECT_TRUE(recovery_serial_candidates({{"/dev/cu.usbserial", 0x10C4}}).empty()) << "another vendor, even alone";
    // Two distinct ports are both kept; choosing between them is left to the connect step.
    EXPECT_EQ(recovery_serial_candidates({{"/dev/cu.b", 0x303A}, {"/dev/cu.a", 0x303A}}).size(), 2u);
}

using InspectionTest = testing::KeyboardFixture;

TEST_F(InspectionTest, ALegacyKeyboardIsInspectedReadOnly) {
    // What the page would see while the application image is being read.
    std::mutex mutex;
    std::optional<FirmwareRecoverySnapshot> while_identifying;
    // Runs for each command the face records. A snapshot is taken when the factory application at
    // 0x10000 is first read, and the lock pairs with the later read of while_identifying.
    face->on_record([&](const SerialRecord& r) {
        if (r.command == "READ_FLASH" && r.field("address") == 0x10000u) {
            std::lock_guard lock(mutex);
            while_identifying = control->snapshot();
        }
    });
    auto session = inspect();
    ASSERT_TRUE(session) << session.error().message;
    const InspectedRecoveryIdentity& id = session->identity;
    EXPECT_EQ(id.mac, "7c:df:a1:0b:2c:5e");
    EXPECT_EQ(id.chip, "ESP32-S3 (revision v0.2)");
    ASSERT_TRUE(id.preserved);
    EXPECT_EQ(id.preserved->partition_kind, RecoveryPartitionKind::legacy);
    EXPECT_EQ(id.preserved->installed.kind, RecoveryFirmwareKind::official_legacy);
    EXPECT_EQ(id.preserved->installed.current_version, "0.4.2-factory.1");
    EXPECT_EQ(id.preserved->installed.region_length, 0x3000u);
    EXPECT_EQ(id.preserved->partition_table_sha256,
              crypto::sha256(crypto::BytesView(testing::partition_table(expected_legacy_partitions()))));
    ASSERT_EQ(id.preserved->preserve_digests.size(), 4u);
    for (const PreserveRange& range : preserve_ranges_for_schema(1))
        EXPECT_EQ(id.preserved->preserve_digests.at(range.name), crypto::sha256(face->flash(range.address, range.size)))
            << range.name;
    EXPECT_FALSE(session->authorization);
    EXPECT_EQ(session->operation_id, op);
    EXPECT_TRUE(session->flasher);

    // The four schema-1 preserve ranges sum to 0x127000 bytes.
    const std::uint64_t kept = 0x6000 + 0x1000 + 0x90000 + 0x90000;
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(while_identifying);
        EXPECT_EQ(while_identifying->phase, FirmwareRecoveryPhase::inspecting);
        EXPECT_EQ(while_identifying->completed_bytes, 0xC00u);
        // Total = table 0xC00 + application region 0x3000 + kept 0x127000, all known before the
        // application read begins. The completed 0xC00 shows that only the table had been read at
        // that point.
        EXPECT_EQ(while_identifying->total_bytes, kept + 0x3000 + 0xC00);
        EXPECT_EQ(while_identifying->message, messages::IDENTIFYING);
    }
    const FirmwareRecoverySnapshot after = control->snapshot();
    EXPECT_EQ(after.phase, FirmwareRecoveryPhase::inspecting);
    // Progress is published before each range is hashed, so the final snapshot does not yet count
    // the last range's 0x90000 bytes.
    EXPECT_EQ(after.completed_bytes, 0x3000u + 0xC00 + kept - 0x90000) << "published before the last range";
    EXPECT_EQ(after.message, messages::HASHING_TO_KEEP);
    // The read-only promise: the face recorded no write or erase command of any kind.
    for (const std::string& c : commands()) {
        EXPECT_NE(c, "FLASH_BEGIN");
        EXPECT_NE(c, "FLASH_DATA");
        EXPECT_NE(c, "ERASE_FLASH");
        EXPECT_NE(c, "ERASE_REGION");
    }
}

TEST_F(InspectionTest, WithoutTheDigestLibraryAReadOfTheKeyboardSaysSoAndNothingIsWritten) {
    const auto before = face->flash(0x0, 0x20000);
    // Hides the crypto library while in scope, so digesting fails. The error is internal, and the
    // first 0x20000 bytes, which cover the table and the start of the application, stay unchanged.
    dynlib::testing::HiddenLibrary hide(openssl::CRYPTO_SONAME);
    log::ScopedCapture quiet;
    auto session = inspect();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), err(C::internal, messages::DIGEST_UNAVAILABLE));
    EXPECT_EQ(face->flash(0x0, 0x20000), before);
}

TEST_F(InspectionTest, WithoutTheSerialPortLibraryTheKeyboardIsNotLookedForAndThePageIsToldToReinstall) {
    const auto before = face->flash(0x0, 0x20000);
    // Switches to the libserialport backend so that hiding its library actually affects
    // enumeration.
    world.use_serial_backend(&platform::libserialport_serial());
    {
        dynlib::testing::HiddenLibrary hide(platform::SERIALPORT_SONAME);
        log::ScopedCapture capture(log::Level::warn);
        auto session = inspect();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), err(C::internal, messages::SERIAL_UNAVAILABLE));
        // The warning log keeps the dynamic loader's text while the page gets the fixed message.
        EXPECT_TRUE(capture.sink().contains("libvk-absent-libserialport.so.0")) << "the log keeps the loader's text";
    }
    // Restores the simulated backend before the face's records and flash are read.
    world.use_serial_backend(nullptr);
    // Enumeration failed before any port was opened, so no command reached the keyboard.
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(face->flash(0x0, 0x20000), before);
}

// Each case installs a fresh chip and script on the face and runs a full inspection. The expected
// error shows which check must reject that hardware or transport fault.
TEST_F(InspectionTest, HardwareThatIsNotTheKeyboardIsRefused) {
    struct Case {
        std::string name;
        std::function<void(SerialChip&, SerialScript&)> setup;
        FirmwareUpdateCommandError expected;
    };
    std::vector<Case> cases{
        {"another chip", [](SerialChip& c, SerialScript&) { c.chip_id = 5; }, err(C::recovery_hardware_mismatch, messages::CHIP_MISMATCH)},
        {"8 MB", [](SerialChip& c, SerialScript&) { c.flash_id = 0x1740C8; },
         err(C::recovery_hardware_mismatch, messages::FLASH_SIZE_MISMATCH)},
        {"an unknown size", [](SerialChip& c, SerialScript&) { c.flash_id = 0x0040C8; },
         err(C::recovery_identity_unavailable, messages::FLASH_SIZE_UNKNOWN)},
        {"MAC unreadable", [](SerialChip&, SerialScript& s) { s.error_for[0x0a] = 0x05; },
         err(C::recovery_identity_unavailable, messages::INFO_UNAVAILABLE)},
        {"a stalled read", [](SerialChip&, SerialScript& s) { s.read_stall_after_bytes = 4096; },
         err(C::transport, messages::READ_INTERRUPTED)},
        {"a wrong digest", [](SerialChip&, SerialScript& s) { s.wrong_read_md5 = true; },
         err(C::transport, messages::READ_INTERRUPTED)},
    };
    // Setting any one of bits 18–20 of word 34 must be refused; 0x20001 adds background bits that
    // must not matter.
    for (std::uint32_t bit : {18u, 19u, 20u})
        cases.push_back({"SPI_BOOT_CRYPT_CNT bit " + std::to_string(bit),
                         [bit](SerialChip& c, SerialScript&) { c.efuse_word_34 = (1u << bit) | 0x20001u; },
                         err(C::recovery_security_incompatible, messages::SECURITY_INCOMPATIBLE)});
    // Bit 20 of word 38 alone must be refused.
    cases.push_back({"SECURE_BOOT_EN", [](SerialChip& c, SerialScript&) { c.efuse_word_38 = 1u << 20; },
                     err(C::recovery_security_incompatible, messages::SECURITY_INCOMPATIBLE)});
    for (const Case& k : cases) {
        SerialChip chip;
        SerialScript script;
        k.setup(chip, script);
        face->set_chip(chip);
        face->set_script(script);
        const std::size_t before = face->records().size();
        log::ScopedCapture quiet;
        auto session = inspect();
        ASSERT_FALSE(session) << k.name;
        EXPECT_EQ(session.error(), k.expected) << k.name;
        // For the wrong chip, no record after this case may address 0x60002000–0x60003000. The
        // chip check therefore comes before any access to that register range.
        if (k.name == "another chip") {
            for (auto it = face->records().begin() + static_cast<std::ptrdiff_t>(before); it != face->records().end(); ++it) {
                const auto address = it->field("address").value_or(0);
                EXPECT_FALSE(address >= 0x60002000 && address < 0x60003000) << "SPI1 touched: " << it->command;
            }
        }
    }
    // Bits beside the security fields do not count; the port opens again after every failure.
    SerialChip chip;
    // 0x20001 leaves bits 18–20 clear, and 0x200000 is bit 21, next to bit 20, so this chip must
    // pass. Its success also shows that the port reopens after each failed case.
    chip.efuse_word_34 = 0x20001u;
    chip.efuse_word_38 = 0x200000u;
    face->set_chip(chip);
    face->set_script({});
    auto session = inspect();
    EXPECT_TRUE(session) << session.error().message;
}

// Tests that preserving install schemas check the flash contents and that the replacing schema
// reads none.
TEST_F(InspectionTest, PreservingInstallsCheckWhatIsOnTheKeyboard) {
    log::ScopedCapture capture;
    // A migration with one byte in the tail.
    release.schema = 3;
    face->put_flash(0xA7FFFF, {0x00});
    auto tail = inspect();
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error(), err(C::legacy_recovery_unsupported, messages::TAIL_NOT_BLANK));
    face->put_flash(0xA7FFFF, {0xFF});
    auto migrated = inspect();
    ASSERT_TRUE(migrated) << migrated.error().message;
    // Schema 3 keeps one more range than schema 1's four.
    EXPECT_EQ(migrated->identity.preserved->preserve_digests.size(), 5u);
    // The port was opened for exclusive use, so the session's flasher must be released before the
    // next inspect() can connect.
    migrated->flasher.reset();  // the port is free for the next inspection

    // Another project's firmware: refused by a migration, accepted by a legacy install.
    face->put_flash(0x10000, testing::to_vector(testing::app_image("2.0.0", "keyboard-lab")));
    auto other = inspect();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), err(C::legacy_recovery_unsupported, messages::MIGRATION_OUT_OF_RANGE));
    release.schema = 1;
    auto accepted = inspect();
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->identity.preserved->installed.kind, RecoveryFirmwareKind::other_recognized);
    accepted->flasher.reset();

    // A table off by one flag word: the classifier's error goes through the one message.
    auto table = expected_legacy_partitions();
    // The flag word is set on entry 4, so the classifier's unsupported-table error is rewrapped as
    // legacy_recovery_unsupported.
    table[4].flags = 1;
    face->put_flash(0x8000, testing::partition_table(table));
    capture.sink().clear();
    auto flagged = inspect();
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error(), err(C::legacy_recovery_unsupported, messages::LEGACY_UNSUPPORTED));
    // The log keeps the original code and message behind the single message shown to the page.
    EXPECT_TRUE(capture.sink().contains(
        "Legacy preserve recovery cannot inspect prior contents: device_rejected 设备不是受支持的 Vellumkey V2 标准分区，已停止升级。"));

    // Replacing everything reads nothing of the flash.
    release.schema = 2;
    const std::size_t before = face->records().size();
    auto replace = inspect();
    ASSERT_TRUE(replace) << replace.error().message;
    EXPECT_FALSE(replace->identity.preserved);
    const auto records = face->records();
    for (std::size_t i = before; i < records.size(); ++i) EXPECT_NE(records[i].command, "READ_FLASH");
}

// Covers each way of choosing the one port: busy, ambiguous, absent, unlistable, and no RAM
// loader.
TEST_F(InspectionTest, FindingTheOneKeyboard) {
    log::ScopedCapture quiet;
    // Its other name is the same keyboard; a port held by another program is refused.
    auto held = platform::open_terminal_exclusive(face->slave_path(), 115200);
    ASSERT_TRUE(held);
    auto busy = connect_recovery_flasher(control->loader);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), err(C::device_not_found, messages::PORT_BUSY));
    held->reset();
    // Puts the simulated chip back in download mode before the retry, which must then connect.
    face->reenter_download_mode();
    EXPECT_TRUE(connect_recovery_flasher(control->loader));

    auto second = esp_flasher::testing::start_face();
    // A second vendor port with a distinct cu name makes the choice ambiguous.
    attach("/dev/cu.usbmodem2101", *second);
    auto two = connect_recovery_flasher(control->loader);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), err(C::device_ambiguous, messages::SEVERAL_KEYBOARDS));

    ASSERT_TRUE(world.serial_sim().detach("/dev/cu.usbmodem2101"));
    ASSERT_TRUE(world.serial_sim().detach("/dev/cu.usbmodem1101"));
    ASSERT_TRUE(world.serial_sim().detach("/dev/tty.usbmodem1101"));
    // After every name of the keyboard is detached, only a port of another vendor remains, so no
    // keyboard is found.
    attach("/dev/cu.usbserial-10", *face, 0x10C4);
    auto none = connect_recovery_flasher(control->loader);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), err(C::device_not_found, messages::NO_KEYBOARD));

    // One injected failure of the port listing, which is reported as the ports being unreadable.
    world.faults().fail("serial.list", "", "no sysfs", 1);
    auto unlisted = connect_recovery_flasher(control->loader);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error(), err(C::device_not_found, messages::PORTS_UNREADABLE));

    attach("/dev/cu.usbmodem1101", *face);
    face->reenter_download_mode();
    // Without a loader the port is found and opened, but connecting fails. The log keeps the
    // reason behind the generic message.
    auto no_loader = connect_recovery_flasher(std::nullopt);
    ASSERT_FALSE(no_loader);
    EXPECT_EQ(no_loader.error(), err(C::recovery_connection_failed, messages::CONNECT_FAILED));
    EXPECT_TRUE(quiet.sink().contains("Could not establish ESP32-S3 recovery connection: RAM loader is not configured"));
}

// Bumping io_generation marks the running inspection as stale. It must still return its session,
// but publish no progress, so the snapshot stays equal.
TEST_F(InspectionTest, AStaleInspectionPublishesNothing) {
    control->io_generation.fetch_add(1);
    const FirmwareRecoverySnapshot before = control->snapshot();
    auto session = inspect();
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(control->snapshot(), before);
}

}  // namespace inspection_cases
}  // namespace
}  // namespace vk::firmware_recovery
