/*
 * Exercises FirmwareRecoveryControl without a serial port: the initial snapshot and its exact
 * JSON, begin and the current-operation test, showing and confirming an inspected keyboard, the
 * erase confirmation for a replace-all session, failures before and after the write, and
 * confirming the rebooted firmware. Sessions are built by hand with session_of. The fixture begins
 * an operation with a non-blank catalog key and installs such a session to reach
 * awaiting_confirmation. A log capture lets the failure test check the line that fail writes.
 */
#include "firmware_recovery/control.hpp"

#include "base/log/log.hpp"
#include "firmware_recovery/texts.hpp"
#include "firmware_recovery/test_print.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_recovery {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace control_cases {

using C = FirmwareUpdateErrorCode;
using P = FirmwareRecoveryPhase;

// Builds the expected error with the same factory the control uses, so each comparison covers both
// code and message.
FirmwareUpdateCommandError err(C code, std::string_view message) {
    return FirmwareUpdateCommandError::make(code, message);
}

// An inspected session of `schema` for operation `op`.
FirmwareRecoverySession session_of(std::uint64_t op, std::uint8_t schema = 1) {
    FirmwareRecoverySession s;
    s.operation_id = op;
    s.bundle.manifest.schema_version = schema;
    s.bundle.manifest.version = "0.5.2";
    s.bundle.manifest.release_seq = 5002;
    // Stored lowercase here; the device summary shows it uppercased, as the JSON check further
    // down expects.
    s.identity.mac = "7c:df:a1:0b:2c:5e";
    s.identity.chip = "ESP32-S3 (revision v0.2)";
    // Schema 2 leaves `preserved` empty, which the summary turns into install_mode replace_all
    // with no current_version. Any other schema keeps an official legacy install of 0.4.2 on a
    // legacy layout, which gives preserve_existing.
    if (schema != 2) {
        PreservedRecoveryContents kept;
        kept.installed = {"0.4.2", "Vellumkey 官方固件", 0x3000, {}, RecoveryFirmwareKind::official_legacy};
        kept.partition_kind = RecoveryPartitionKind::legacy;
        s.identity.preserved = kept;
    }
    return s;
}

TEST(RecoveryState, TheInitialRecordAndItsExactJson) {
    FirmwareRecoveryControl blank;
    // After trimming, this key is blank, so configured stays false. The exact JSON pins every
    // field name, their order and null for each empty optional.
    blank.load_initial({"firmware.test.invalid", " \n"});
    const FirmwareRecoverySnapshot s = blank.snapshot();
    EXPECT_EQ(json::write(s),
              R"({"revision":0,"configured":false,"operation_id":0,"phase":"idle","target_version":null,)"
              R"("completed_bytes":0,"total_bytes":0,"device":null,"write_started":false,"message":"","error":null})");
    FirmwareRecoveryControl keyed;
    // Any non-blank key counts as configured, and load_initial does not raise the revision.
    keyed.load_initial({"firmware.test.invalid", "a2V5"});
    EXPECT_TRUE(keyed.snapshot().configured);
    EXPECT_EQ(keyed.snapshot().revision, 0u);

    // device_io_state by phase: the mask 0x27FE.
    for (unsigned ordinal = 0; ordinal <= 13; ++ordinal) {
        keyed.lock_state()->snapshot.phase = static_cast<P>(ordinal);
        EXPECT_EQ(keyed.device_io_state().holds_device_io, ordinal >= 1 && (ordinal <= 10 || ordinal == 13)) << ordinal;
    }
    EXPECT_EQ(phase_debug_name(P::verifying_preserved_data), "VerifyingPreservedData");
    EXPECT_EQ(json::write(P::reboot_confirmed), R"("reboot_confirmed")");
}

class RecoveryControlTest : public ::testing::Test {
protected:
    std::uint64_t begin() {
        auto op = control.begin("a2V5");
        // On failure the helper records it and returns 0, so later expectations fail instead of
        // the test aborting.
        EXPECT_TRUE(op) << (op ? "" : op.error().message);
        return op.value_or(0);
    }
    // begin, then an installed session.
    std::uint64_t inspected(std::uint8_t schema = 1) {
        const std::uint64_t op = begin();
        control.install_session(session_of(op, schema));
        // Installing a session for the current operation moves the phase to awaiting_confirmation.
        EXPECT_EQ(control.snapshot().phase, P::awaiting_confirmation);
        return op;
    }
    // Declared before control, so it is built first and destroyed last, and catches every line
    // control logs.
    log::ScopedCapture capture;
    FirmwareRecoveryControl control;
};

TEST_F(RecoveryControlTest, BeginUpdatesAndTheCurrentTest) {
    // A blank key is refused before anything changes, so the first accepted operation still gets
    // id 1.
    auto refused = control.begin(" ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), err(C::not_configured, messages::NOT_CONFIGURED));
    const std::uint64_t op = begin();
    EXPECT_EQ(op, 1u);
    FirmwareRecoverySnapshot s = control.snapshot();
    EXPECT_EQ(s.phase, P::downloading);
    EXPECT_EQ(s.operation_id, 1u);
    EXPECT_EQ(s.message, messages::FETCHING);
    EXPECT_TRUE(s.configured);
    // begin raised the revision once: from 0 to 1.
    EXPECT_EQ(s.revision, 1u);
    // A second begin while the first operation holds the device I/O is refused as busy.
    EXPECT_EQ(control.begin("a2V5").error(), err(C::hardware_busy, messages::ALREADY_RUNNING));

    // An update for the current operation applies and raises the revision from 1 to 2. For op + 1,
    // which is not current, it answers false and changes nothing.
    EXPECT_TRUE(control.update(op, [](FirmwareRecoverySnapshot& r) { r.phase = P::verifying; }));
    EXPECT_EQ(control.snapshot().revision, 2u);
    EXPECT_FALSE(control.update(op + 1, [](FirmwareRecoverySnapshot& r) { r.phase = P::failed; }));
    // A disconnect makes the operation stale: its updates and session go nowhere.
    auto idle = control.disconnect();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->phase, P::idle);
    // A disconnect also resets operation_id to 0, so no id matches the snapshot any more.
    EXPECT_EQ(idle->operation_id, 0u);
    EXPECT_EQ(idle->message, messages::DISCONNECTED);
    const FirmwareRecoverySnapshot after = control.snapshot();
    EXPECT_FALSE(control.update(op, [](FirmwareRecoverySnapshot& r) { r.phase = P::waiting_for_boot; }));
    control.install_session(session_of(op));
    control.fail(op, err(C::transport, "x"), false);
    // Snapshot equality includes the revision, so this proves that none of the three stale calls
    // touched the state.
    EXPECT_EQ(control.snapshot(), after);
    EXPECT_FALSE(control.lock_session()->has_value()) << "the stale session was dropped";
    // Ids come from the I/O generation: begin made 1, the disconnect made 2, and this begin makes
    // 3.
    EXPECT_EQ(begin(), 3u) << "begin and the disconnect each raised the generation";
}

TEST_F(RecoveryControlTest, TheInspectedKeyboardIsShownAndConfirmed) {
    // A schema 3 session; its summary reports content_import_required true.
    const std::uint64_t op = inspected(3);
    const FirmwareRecoverySnapshot s = control.snapshot();
    EXPECT_EQ(s.message, messages::INSPECTED);
    EXPECT_EQ(s.target_version, "0.5.2");
    ASSERT_TRUE(s.device);
    // operation_id is copied from the session, and the MAC stored in lowercase appears here in
    // uppercase.
    EXPECT_EQ(json::write(*s.device),
              R"j({"operation_id":1,"chip":"ESP32-S3 (revision v0.2)","mac":"7C:DF:A1:0B:2C:5E","flash_size":"16MB",)j"
              R"j("current_version":"0.4.2","current_program":"Vellumkey 官方固件","firmware_kind":"official_legacy",)j"
              R"j("partition_kind":"legacy","install_mode":"preserve_existing","content_import_required":true,)j"
              R"j("target_version":"0.5.2","target_release_seq":5002})j");

    struct Case {
        const char* name;
        std::uint64_t op;
        const char* mac;
        const char* version;
        bool ok;
    };
    // The MAC is normalized before it is compared: the page's uppercase form and a dash-separated
    // form with surrounding spaces both pass. A MAC without separators, another MAC, another
    // version or a non-current operation all give the same stale_confirmation_error.
    // confirm_erase_all may stay false because this session preserves contents.
    for (const Case& k : {Case{"page form", op, "7C:DF:A1:0B:2C:5E", "0.5.2", true},
                          Case{"dashes", op, " 7c-df-a1-0b-2c-5e ", "0.5.2", true},
                          Case{"another keyboard", op, "7C:DF:A1:0B:2C:5F", "0.5.2", false},
                          Case{"not a MAC", op, "7CDFA10B2C5E", "0.5.2", false},
                          Case{"another version", op, "7C:DF:A1:0B:2C:5E", "0.5.3", false},
                          Case{"another operation", op + 1, "7C:DF:A1:0B:2C:5E", "0.5.2", false}}) {
        auto v = control.validate_confirmation(k.op, k.mac, k.version, false);
        EXPECT_EQ(v.has_value(), k.ok) << k.name;
        if (!k.ok) {
            EXPECT_EQ(v.error(), stale_confirmation_error()) << k.name;
        }
    }
    const auto revision = control.snapshot().revision;
    // Taking the session raises the revision by exactly one and moves the phase to revalidating.
    auto taken = control.take_confirmed_session_for_write(op, "7C:DF:A1:0B:2C:5E", "0.5.2", false);
    ASSERT_TRUE(taken);
    EXPECT_EQ(control.snapshot().phase, P::revalidating);
    EXPECT_EQ(control.snapshot().revision, revision + 1);
    EXPECT_EQ(control.snapshot().message, messages::REVALIDATING);
    // The slot is now empty and the phase is no longer awaiting_confirmation, so the same
    // arguments are refused as stale.
    auto again = control.take_confirmed_session_for_write(op, "7C:DF:A1:0B:2C:5E", "0.5.2", false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), stale_confirmation_error());
    // The disconnect is refused in revalidating even though write_started is still false.
    EXPECT_EQ(control.disconnect().error(), err(C::recovery_blocked, messages::CANNOT_CANCEL));
}

TEST_F(RecoveryControlTest, AReplaceAllSessionNeedsTheEraseConfirmation) {
    // Schema 2 leaves nothing preserved: replace_all, and no installed version to show.
    const std::uint64_t op = inspected(2);
    EXPECT_EQ(control.snapshot().device->install_mode, RecoveryInstallMode::replace_all);
    EXPECT_EQ(control.snapshot().device->current_version, std::nullopt);
    auto refused = control.take_confirmed_session_for_write(op, "7c:df:a1:0b:2c:5e", "0.5.2", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), err(C::erase_confirmation_required, messages::ERASE_CONFIRMATION));
    // The refusal leaves both the session and the phase untouched, so the same call succeeds once
    // the flag is set.
    EXPECT_TRUE(control.lock_session()->has_value()) << "a refusal keeps the session";
    EXPECT_EQ(control.snapshot().phase, P::awaiting_confirmation);
    EXPECT_TRUE(control.take_confirmed_session_for_write(op, "7c:df:a1:0b:2c:5e", "0.5.2", true));
    // With no erase required, the flag is not checked at all.
    EXPECT_TRUE(validate_erase_confirmation(false, false)) << "the flag means nothing without an erase";
}

TEST_F(RecoveryControlTest, FailuresBeforeAndAfterTheWriteBegan) {
    std::uint64_t op = inspected();
    // Failing before the write gives failed, drops the session and logs the id, the phase's debug
    // name and the code's name.
    control.fail(op, err(C::device_changed, "changed"), false);
    FirmwareRecoverySnapshot s = control.snapshot();
    EXPECT_EQ(s.phase, P::failed);
    EXPECT_FALSE(s.write_started);
    EXPECT_EQ(s.message, messages::FAILED_BEFORE_WRITE);
    EXPECT_EQ(s.error, err(C::device_changed, "changed"));
    EXPECT_FALSE(control.lock_session()->has_value());
    EXPECT_TRUE(capture.sink().contains(
        "Firmware recovery rejected operation_id=1 phase=AwaitingConfirmation write_started=false code=DeviceChanged: changed"));

    // A failed operation no longer holds the I/O, so a new one may begin.
    op = inspected();
    ASSERT_TRUE(control.take_confirmed_session_for_write(op, "7c:df:a1:0b:2c:5e", "0.5.2", false));
    // The write is simulated through update: writing with write_started set.
    control.update(op, [](FirmwareRecoverySnapshot& r) {
        r.phase = P::writing;
        r.write_started = true;
    });
    // With write_started true, fail ends in blocked, not failed.
    control.fail(op, err(C::recovery_blocked, "lost"), true);
    s = control.snapshot();
    EXPECT_EQ(s.phase, P::blocked);
    EXPECT_TRUE(s.write_started);
    EXPECT_EQ(s.message, messages::FAILED_AFTER_WRITE);
    // Blocked refuses both a new begin and a disconnect.
    EXPECT_EQ(control.begin("a2V5").error(), err(C::recovery_blocked, messages::BLOCKED));
    EXPECT_EQ(control.disconnect().error(), err(C::recovery_blocked, messages::CANNOT_CANCEL));
}

TEST_F(RecoveryControlTest, TheRebootedKeyboardIsConfirmedOnce) {
    // Schema 3 requires a content import, so the imported flag matters in the cases below.
    const std::uint64_t op = inspected(3);
    ASSERT_TRUE(control.take_confirmed_session_for_write(op, "7c:df:a1:0b:2c:5e", "0.5.2", false));
    // Until the phase reaches succeeded, no reboot is pending to confirm.
    EXPECT_EQ(control.confirm_rebooted_firmware(op, "7c:df:a1:0b:2c:5e", 5002, true).error(),
              err(C::confirmation_required, messages::NO_BOOT_PENDING));
    control.update(op, [](FirmwareRecoverySnapshot& r) {
        r.phase = P::succeeded;
        r.write_started = true;
    });
    // Succeeded still holds the device I/O, so begin is refused as busy.
    EXPECT_EQ(control.begin("a2V5").error(), err(C::hardware_busy, messages::ALREADY_RUNNING));
    struct Case {
        const char* name;
        std::uint64_t op;
        const char* mac;
        std::uint32_t seq;
        bool imported;
        FirmwareUpdateCommandError error;
    };
    // Each refusal leaves the snapshot unchanged. A non-current operation is stale. A different
    // MAC, or a running sequence below the target's 5002, is an unconfirmed boot. An unconfirmed
    // import gets its own message.
    for (const Case& k : {Case{"another operation", op + 1, "7c:df:a1:0b:2c:5e", 5002, true, stale_confirmation_error()},
                          Case{"another keyboard", op, "7c:df:a1:0b:2c:00", 5002, true,
                               err(C::recovery_boot_unconfirmed, messages::BOOT_UNCONFIRMED)},
                          Case{"an older release", op, "7C:DF:A1:0B:2C:5E", 5001, true,
                               err(C::recovery_boot_unconfirmed, messages::BOOT_UNCONFIRMED)},
                          Case{"import pending", op, "7C:DF:A1:0B:2C:5E", 5002, false,
                               err(C::recovery_boot_unconfirmed, messages::IMPORT_UNCONFIRMED)}}) {
        const auto before = control.snapshot();
        EXPECT_EQ(control.confirm_rebooted_firmware(k.op, k.mac, k.seq, k.imported).error(), k.error) << k.name;
        EXPECT_EQ(control.snapshot(), before) << k.name;
    }
    // 5003 is above the target 5002 and is accepted, so the running release only needs to be at
    // least the target's. An uppercase MAC matches too.
    auto confirmed = control.confirm_rebooted_firmware(op, "7C:DF:A1:0B:2C:5E", 5003, true);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->phase, P::reboot_confirmed);
    EXPECT_EQ(confirmed->message, "已确认键盘正在运行官方 0.5.2。");
    // The device summary is cleared once the reboot is confirmed.
    EXPECT_FALSE(confirmed->device);
    // Once confirmed, the arguments are not checked again: even empty ones return the identical
    // snapshot.
    EXPECT_EQ(control.confirm_rebooted_firmware(op, "", 0, false), confirmed) << "again: the same snapshot";
    // No disconnect came in between, so only this begin raised the generation: op + 1.
    EXPECT_EQ(begin(), op + 1) << "a confirmed reboot frees the recovery";
}

}  // namespace control_cases
}  // namespace
}  // namespace vk::firmware_recovery
