/*
 * Exercises the recovery write against the fixture's scripted serial keyboard. It covers
 * RecoveryProgress arithmetic, successful writes for the legacy and erase-first schemas, refusals
 * before the commit boundary that must leave the flash untouched, and failures after it that must
 * be reported with write_started set. Each write test inspects a session, records how many serial
 * commands the device has seen, runs the write, and then checks the flash contents and the
 * commands issued since that mark. The loops restore the chip, script and flash layout after every
 * case, so each inspection starts from the same keyboard.
 */
#include "firmware_recovery/write.hpp"

#include "base/dynlib/test_support.hpp"
#include "base/log/log.hpp"
#include "base/openssl/openssl.hpp"
#include "firmware_recovery/test_keyboard.hpp"
#include "firmware_recovery/texts.hpp"
#include "firmware_recovery/test_print.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_recovery {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace write_cases {

using C = FirmwareUpdateErrorCode;
using P = FirmwareRecoveryPhase;
using testing::SerialChip;
using testing::SerialRecord;
using testing::SerialScript;

FirmwareUpdateCommandError err(C code, std::string_view message) {
    return FirmwareUpdateCommandError::make(code, message);
}

TEST(RecoveryProgressTest, BytesFollowTheFlasherSteps) {
    sync::Shared<FirmwareRecoveryControl> control;
    const std::uint64_t op = control->begin("a2V5").value();
    // Segment sizes are 32768 + 3072 + 3145728 + 8192, totalling 3'189'760 bytes, which the next
    // line checks.
    RecoveryProgress progress(control, op, {{0x0, 0x8000}, {0x8000, 0xC00}, {0x10000, 0x300000}, {0x430000, 0x2000}});
    EXPECT_EQ(progress.total(), 3'189'760u);
    std::uint64_t highest = 0;
    // After every callback the snapshot must stay within its total and never go backwards; highest
    // carries the previous value between calls.
    auto seen = [&] {
        const FirmwareRecoverySnapshot s = control->snapshot();
        EXPECT_LE(s.completed_bytes, s.total_bytes);
        EXPECT_GE(s.completed_bytes, highest);
        highest = s.completed_bytes;
        return s;
    };
    progress.init(0x0, 2);
    EXPECT_EQ(seen().message, messages::WRITING_SEGMENT);
    progress.update(1);
    // Segment 0x0 with 0x8000 bytes in 2 steps: step 1 gives 0x8000 * 1 / 2 = 0x4000.
    EXPECT_EQ(seen().completed_bytes, 0x4000u);
    progress.update(9);  // more steps than announced count as all of them
    EXPECT_EQ(seen().completed_bytes, 0x8000u);
    progress.verifying();
    EXPECT_EQ(seen().message, messages::VERIFYING_WRITTEN);
    progress.finish();
    EXPECT_EQ(seen().message, messages::CONTINUING);
    // No steps announced counts as one; an address not among the segments as 0 bytes.
    progress.init(0x8000, 0);
    progress.update(1);
    // Steps 0 is treated as 1, so update(1) completes the whole 0xC00 bytes: 0x8000 + 0xC00 =
    // 0x8C00.
    EXPECT_EQ(seen().completed_bytes, 0x8C00u);
    progress.finish();
    progress.init(0x20000, 4);
    progress.update(4);
    // 0x20000 is not in the map, so its 4 steps add nothing and progress stays at 0x8C00.
    EXPECT_EQ(seen().completed_bytes, 0x8C00u);
    progress.finish();
    for (std::uint32_t address : {0x10000u, 0x430000u}) {
        progress.init(address, 3);
        for (unsigned step = 1; step <= 3; ++step) progress.update(step);
        progress.verifying();
        progress.finish();
    }
    const FirmwareRecoverySnapshot s = seen();
    // The two remaining segments bring completed up to the full total, and no publish exceeded it
    // along the way.
    EXPECT_EQ(s.completed_bytes, 3'189'760u);
    EXPECT_EQ(s.total_bytes, 3'189'760u);
    EXPECT_EQ(s.phase, P::writing);
    EXPECT_TRUE(s.write_started);
}

class RecoveryWriteTest : public testing::KeyboardFixture {
protected:
    // Inspects and hands the session to the write as the start command does.
    FirmwareRecoverySession confirmed() {
        auto session = inspect();
        if (!session) {
            ADD_FAILURE() << session.error().message;
            return {};
        }
        {
            auto guard = control->lock_state();
            guard->snapshot.phase = P::revalidating;
        }
        return std::move(*session);
    }
    Result<void, RecoveryRunFailure> write(FirmwareRecoverySession session) {
        // Marks the current count of serial records, so since_marker and flash_untouched see only
        // the commands this write sent.
        marker = face->records().size();
        return run_recovery_write(std::move(session), control);
    }
    std::vector<std::string> since_marker(std::initializer_list<std::string_view> wanted) const {
        std::vector<std::string> out;
        const auto records = face->records();
        for (std::size_t i = marker; i < records.size(); ++i)
            for (std::string_view w : wanted)
                if (records[i].command == w) out.push_back(records[i].command + "@" + std::to_string(records[i].field("address").value_or(0)));
        return out;
    }
    bool flash_untouched() const { return since_marker({"FLASH_BEGIN", "FLASH_DATA", "ERASE_FLASH"}).empty(); }

    log::ScopedCapture capture;
    std::size_t marker = 0;
};

TEST_F(RecoveryWriteTest, ALegacyInstallWritesTheFourSegmentsAndKeepsTheRanges) {
    std::vector<std::vector<std::uint8_t>> kept;
    // Snapshots the kept ranges before writing, to show afterwards that the write left them byte
    // for byte unchanged.
    for (const PreserveRange& r : preserve_ranges_for_schema(1)) kept.push_back(face->flash(r.address, r.size));
    auto written = write(confirmed());
    ASSERT_TRUE(written) << written.error().error.message;
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(face->flash(SEGMENT_TABLE[i].address, static_cast<std::uint32_t>(release.segments[i].size())),
                  testing::to_vector(release.segments[i]))
            << i;
    std::size_t k = 0;
    for (const PreserveRange& r : preserve_ranges_for_schema(1)) EXPECT_EQ(face->flash(r.address, r.size), kept[k++]) << r.name;
    // Expects one FLASH_BEGIN followed by an MD5 check for each of the four segments at 0x0,
    // 0x8000, 0x10000 and 0x430000, and no ERASE_FLASH for a legacy install.
    EXPECT_EQ(since_marker({"FLASH_BEGIN", "SPI_FLASH_MD5", "ERASE_FLASH"}),
              (std::vector<std::string>{"FLASH_BEGIN@0", "SPI_FLASH_MD5@0", "FLASH_BEGIN@32768", "SPI_FLASH_MD5@32768",
                                        "FLASH_BEGIN@65536", "SPI_FLASH_MD5@65536", "FLASH_BEGIN@4390912",
                                        "SPI_FLASH_MD5@4390912"}));
    const FirmwareRecoverySnapshot s = control->snapshot();
    // Kept-range hashing is the last step, so the snapshot ends in its phase and message rather
    // than in writing.
    EXPECT_EQ(s.phase, P::verifying_preserved_data);
    EXPECT_TRUE(s.write_started);
    EXPECT_EQ(s.message, messages::HASHING_KEPT);
}

TEST_F(RecoveryWriteTest, AReplaceAllInstallErasesFirst) {
    release.schema = 2;
    auto written = write(confirmed());
    ASSERT_TRUE(written) << written.error().error.message;
    const auto order = since_marker({"ERASE_FLASH", "FLASH_BEGIN"});
    // One ERASE_FLASH plus four FLASH_BEGIN, with the erase first. The 0xFF bytes at 0x9000 show
    // that the region outside the segments was cleared.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), "ERASE_FLASH@0");
    EXPECT_EQ(face->flash(0x9000, 16), std::vector<std::uint8_t>(16, 0xFF)) << "everything else is gone";
}

TEST_F(RecoveryWriteTest, ChangesBeforeTheBoundaryFailWithoutTouchingTheFlash) {
    struct Case {
        std::string name;
        std::function<void(FirmwareRecoverySession&)> change;
        FirmwareUpdateCommandError error;
    };
    const std::vector<Case> cases{
        {"another keyboard",
         [&](FirmwareRecoverySession&) {
             SerialChip other;
             other.mac[5] = 0x01;
             face->set_chip(other);
         },
         err(C::device_changed, messages::OTHER_DEVICE)},
        {"a security bit set since", [&](FirmwareRecoverySession&) {
             SerialChip secured;
             secured.efuse_word_38 = 1u << 20;
             face->set_chip(secured);
         },
         err(C::device_changed, messages::REVALIDATION_FAILED)},
        {"another partition table", [&](FirmwareRecoverySession&) {
             face->put_flash(0x8000, testing::partition_table(expected_ota_partitions()));
         },
         err(C::device_changed, messages::PARTITIONS_CHANGED)},
        {"another program", [&](FirmwareRecoverySession&) {
             // A single changed byte inside the installed program changes its region hash.
             face->put_flash(0x10000 + 0x2800, {0x00});
         },
         err(C::device_changed, messages::PROGRAM_CHANGED)},
        {"a segment changed in memory", [](FirmwareRecoverySession& s) { s.bundle.segments[2].bytes[7] ^= 1; },
         err(C::catalog_invalid, firmware_update::messages::CATALOG_INVALID)},
    };
    for (const Case& k : cases) {
        FirmwareRecoverySession session = confirmed();
        k.change(session);
        auto written = write(std::move(session));
        ASSERT_FALSE(written) << k.name;
        EXPECT_EQ(written.error().error, k.error) << k.name;
        EXPECT_FALSE(written.error().write_started) << k.name;
        EXPECT_TRUE(flash_untouched()) << k.name;
        // Restores the default chip and the original flash layout so the next case inspects an
        // unchanged keyboard.
        face->set_chip({});
        lay_out_flash(*face);
    }
    EXPECT_TRUE(capture.sink().contains("Firmware catalog rejected: recovery segment changed in memory before write"));

    // A migration also checks the kept ranges; a legacy install does not, before writing.
    release.schema = 3;
    FirmwareRecoverySession session = confirmed();
    // The change is made after inspection, so only the schema 3 check of the kept ranges can
    // notice it.
    face->put_flash(0x9000, {0x00});
    auto migrated = write(std::move(session));
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().error, err(C::device_changed, messages::KEPT_CHANGED));
    EXPECT_TRUE(flash_untouched());
}

TEST_F(RecoveryWriteTest, WithoutTheDigestLibraryNothingIsErasedOrWritten) {
    for (std::uint8_t schema : {1, 2, 3}) {
        release.schema = schema;
        FirmwareRecoverySession session = confirmed();
        const auto before = face->flash(0x0, 0x20000);
        // Hides the crypto library for the rest of this iteration, so the MD5 check fails before
        // any command touches the flash, for every schema.
        dynlib::testing::HiddenLibrary hide(openssl::CRYPTO_SONAME);
        auto written = write(std::move(session));
        ASSERT_FALSE(written) << int(schema);
        EXPECT_EQ(written.error().error, err(C::internal, messages::DIGEST_UNAVAILABLE)) << int(schema);
        EXPECT_FALSE(written.error().write_started) << int(schema);
        EXPECT_TRUE(flash_untouched()) << int(schema);
        EXPECT_EQ(face->flash(0x0, 0x20000), before) << int(schema);
        lay_out_flash(*face);
    }
    EXPECT_TRUE(capture.sink().contains("Recovery write refused, its checks cannot run: MD5 unavailable"));
}

TEST_F(RecoveryWriteTest, FailuresAfterTheBoundaryAreBlocked) {
    struct Case {
        std::string name;
        std::uint8_t schema;
        SerialScript script;
        FirmwareUpdateCommandError error;
    };
    std::vector<Case> cases;
    SerialScript s;
    // Scripted serial faults during the write. Each case must fail with write_started set, because
    // it occurs past the commit boundary.
    s.reset_after_blocks = 5;
    cases.push_back({"a reset after block 5", 1, s, err(C::recovery_blocked, messages::WRITE_FAILED)});
    s = {};
    s.flip_bit_at = 0x10003;
    cases.push_back({"a flipped bit", 1, s, err(C::recovery_blocked, messages::WRITE_FAILED)});
    s = {};
    s.bad_checksum = std::pair<std::uint64_t, std::size_t>{2, 3};
    cases.push_back({"three bad checksums", 1, s, err(C::recovery_blocked, messages::WRITE_FAILED)});
    s = {};
    s.error_for[0xd0] = 0xC4;
    // With schema 2 the scripted error hits the erase, which is itself past the boundary.
    cases.push_back({"a failing erase", 2, s, err(C::recovery_blocked, messages::ERASE_FAILED)});
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        release.schema = k.schema;
        FirmwareRecoverySession session = confirmed();
        face->set_script(k.script);
        auto written = write(std::move(session));
        ASSERT_FALSE(written) << k.name;
        EXPECT_EQ(written.error().error, k.error) << k.name;
        EXPECT_TRUE(written.error().write_started) << k.name;
        face->set_script({});
        lay_out_flash(*face);
    }
    // Two bad checksums on a block are resent and the write goes on.
    release.schema = 1;
    FirmwareRecoverySession session = confirmed();
    s = {};
    s.bad_checksum = std::pair<std::uint64_t, std::size_t>{2, 2};
    face->set_script(s);
    // With a smaller checksum-failure count the flasher's resends succeed, so the same write
    // completes.
    auto written = write(std::move(session));
    EXPECT_TRUE(written) << written.error().error.message;

    // A kept range that changed while the chip was written.
    face->set_script({});
    lay_out_flash(*face);
    session = confirmed();
    SerialScript scribble;
    // Changes a byte inside a kept range partway through the write, so only the post-write rehash
    // can detect it.
    scribble.flip_after_blocks = std::pair<std::uint64_t, std::uint32_t>{3, 0x9000 + 17};
    face->set_script(scribble);
    written = write(std::move(session));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error, err(C::preserve_mismatch, messages::KEPT_MISMATCH));
    EXPECT_TRUE(written.error().write_started);
}

}  // namespace write_cases
}  // namespace
}  // namespace vk::firmware_recovery
