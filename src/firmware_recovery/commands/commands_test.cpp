/*
 * Drives the recovery commands end to end against simulated peers: a bootstrap release served over
 * HTTPS, a keyboard in download mode on a pseudo-terminal that records every loader command, and a
 * rebooted keyboard on a simulated USB HID device. Each test inspects first, then starts the write
 * with the inspection's operation id, polls the state as the page would until a terminal phase,
 * and may then confirm the reboot. Assertions check both the snapshots and the keyboard's recorded
 * command log, because snapshots are only samples. A shared fixture owns the world, peers,
 * environment and app state, and tears them down in a fixed order.
 */
#include "firmware_recovery/commands/commands.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "esp_flasher/test_support.hpp"
#include "firmware_recovery/test_bootstrap.hpp"
#include "firmware_recovery/texts.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/keyboard/firmware_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "firmware_recovery/test_print.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vk::firmware_recovery {
namespace {

using C = FirmwareUpdateErrorCode;
using P = FirmwareRecoveryPhase;
using peers::keyboard::SerialChip;
using peers::keyboard::SerialRecord;
using peers::keyboard::SerialScript;
using testing::BootstrapRelease;

// Upper bound for every wait in these tests: the polling loop and the wait for the verifying phase
// both stop at this deadline.
constexpr auto LONG = std::chrono::seconds(60);
// The MAC the page sends as expected_mac in each start. The default simulated chip must report it,
// since the start compares it with the inspected identity; changing one byte of the chip gives the
// "another keyboard" case.
constexpr std::string_view PAGE_MAC = "7C:DF:A1:0B:2C:5E";

FirmwareUpdateCommandError err(C code, std::string_view message) {
    return FirmwareUpdateCommandError::make(code, message);
}

// Each fixture gets its own app state built from ready sources, so no session, revision or
// generation carries over between tests.
state::AppState fresh_state() {
    return state::AppState::create(state::testing::ready_sources());
}

// Blocks the calling thread on the shared runtime. It throws only when the runtime itself reports
// an error; a command's own refusal stays inside T, so tests can assert on it.
template <class T>
T run(async::Task<T> task) {
    auto out = async::shared_runtime().block_on(std::move(task));
    if (!out) throw std::runtime_error(out.error().text);
    return std::move(*out);
}

// The recovery against its peers: the bootstrap release over HTTPS, the
// keyboard in download mode on a pseudo-terminal, the rebooted keyboard on a
// simulated USB device; the real clock.
class RecoveryCommandsTest : public ::testing::Test {
protected:
    // The order matters: the world first, then its install, then two serial names (cu and tty)
    // attached to the same pseudo-terminal slave, so either port name reaches the one keyboard.
    // Both controls then load the test server's catalog, and the write uses the test loader.
    RecoveryCommandsTest() {
        world.emplace(platform::sim::World::Options{.home = dir.path()});
        install.emplace(*world);
        EXPECT_TRUE(world->serial_sim().attach({"/dev/cu.usbmodem1101", 0x303A, face->slave_path()}));
        EXPECT_TRUE(world->serial_sim().attach({"/dev/tty.usbmodem1101", 0x303A, face->slave_path()}));
        env.catalog = server.config(key);
        env.app_version = "9.0.0";
        env.cache_root = dir.path() / "caches" / "firmware-update-v1";
        app.firmware_update->load_initial(env.catalog, env.cache_root);
        app.firmware_recovery->load_initial(env.catalog);
        app.firmware_recovery->loader = esp_flasher::testing::test_loader();
        lay_out_flash();
    }
    // Tears down in reverse dependency order: the HID peer and the serving face stop before the
    // serial face, and the world goes last.
    ~RecoveryCommandsTest() override {
        rebooted.reset();
        server.face().stop();
        face.reset();
        install.reset();
        world.reset();
    }

    // Puts a legacy layout on the simulated flash: a partition table at 0x8000, the legacy app at
    // 0x10000, and generated bytes at 0x9000 and 0x310000. The loop in
    // WriteFailuresOnEitherSideOfTheBoundary calls it again to restore the flash after each case.
    void lay_out_flash() {
        face->put_flash(0x8000, testing::partition_table(expected_legacy_partitions()));
        face->put_flash(0x10000, testing::to_vector(release.legacy[1].bytes));
        face->put_flash(0x9000, testing::to_vector(testing::bytes_of(0x6000, 21)));
        face->put_flash(0x310000, testing::to_vector(testing::bytes_of(0x20000, 23)));
    }

    // Publishes the release and puts the keyboard back in download mode on each call, so one test
    // can inspect several times in a row.
    FirmwareResult<FirmwareRecoverySnapshot> inspect(std::string current = "0.4.2", std::optional<bool> keep = {}) {
        release.publish(server, key);
        face->reenter_download_mode();
        return run(inspect_firmware_recovery(app, std::move(current), keep, env));
    }
    // The request fields in order are op, PAGE_MAC, the release version, replace-current (always
    // true), power-stable (`both`) and erase-all (`erase`). start(op, false, false) therefore
    // leaves power-stable unconfirmed.
    FirmwareResult<FirmwareRecoverySnapshot> start(std::uint64_t op, bool erase = false, bool both = true) {
        return run(start_firmware_recovery(app, {op, std::string(PAGE_MAC), release.version, true, both, erase}, env));
    }
    // Polls as the page does until the write has ended; every snapshot seen.
    std::vector<FirmwareRecoverySnapshot> poll_until_done() {
        std::vector<FirmwareRecoverySnapshot> seen;
        const auto deadline = std::chrono::steady_clock::now() + LONG;
        for (;;) {
            const FirmwareRecoverySnapshot s = firmware_recovery_state(app);
            // Only records a snapshot when it differs from the last one, so a long wait in one
            // phase adds one entry.
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            // succeeded, failed and blocked are the end states of the write task.
            if (s.phase == P::succeeded || s.phase == P::failed || s.phase == P::blocked) {
                // The task lets the keyboard go right after it recorded the outcome.
                while (!app.device_io->lock->try_write_owned() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return seen;
            }
            // On timeout it fails the test but still returns what was seen, so the caller's later
            // assertions report instead of hanging.
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the write did not end in time: " << json::write(s);
                return seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Renders each recorded command as "NAME@address" with the address in decimal, 0 when the
    // record has none. For example, FLASH_BEGIN at 0x8000 shows as "FLASH_BEGIN@32768". `from`
    // skips records made before a step.
    std::vector<std::string> commands(std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto records = face->records();
        for (std::size_t i = from; i < records.size(); ++i)
            out.push_back(records[i].command + "@" + std::to_string(records[i].field("address").value_or(0)));
        return out;
    }
    static std::size_t count(const std::vector<std::string>& list, std::string_view prefix) {
        return static_cast<std::size_t>(
            std::ranges::count_if(list, [&](const std::string& c) { return c.starts_with(prefix); }));
    }
    // The keyboard after its reboot, on USB: its device id is the chip's MAC.
    void plug_rebooted(std::uint32_t running_sequence, std::optional<bool> content_imported = std::nullopt) {
        // Drops any earlier HID peer first, so only one rebooted keyboard is plugged at a time.
        rebooted.reset();
        peers::keyboard::FirmwareUnit unit;
        unit.content_imported = content_imported;
        // 0x5e2c0ba1df7c holds PAGE_MAC's six bytes in reverse order, with 0x7C in the low byte.
        unit.device_id = 0x5e2c0ba1df7cull;
        unit.running_sequence = running_sequence;
        // The minimum equals the running sequence, so the keyboard reports a single release
        // number. Passing 5002 matches the inspected target_release_seq that the boot confirmation
        // compares against.
        unit.minimum_sequence = running_sequence;
        rebooted = std::make_unique<peers::keyboard::FirmwareFace>(world->hid_sim(),
                                                                    peers::keyboard::keyboard_usb_info(), unit);
    }
    // Builds an idle repair authorization for this chip and release. Installing it makes
    // official_repair_available true; a completed repair or a blocked write clears it again.
    firmware_update::FirmwareRepairAuthorization authorization() const {
        firmware_update::FirmwareRepairAuthorization a;
        a.target_version = release.version;
        a.target_image_sha256 = testing::hex_sha256(release.segments[2]);
        a.target_release_seq = release.seq;
        a.running_sequence = 4000;
        a.minimum_sequence = release.seq;
        a.device_id = 0x5e2c0ba1df7cull;
        a.reason = firmware_update::FirmwareRepairReason::release_history_conflict;
        return a;
    }

    log::ScopedCapture capture;
    platform::sim::testing::TempDir dir;
    std::optional<platform::sim::World> world;
    std::optional<platform::ScopedInstall> install;
    std::unique_ptr<peers::keyboard::SerialFace> face = esp_flasher::testing::start_face();
    std::unique_ptr<peers::keyboard::FirmwareFace> rebooted;
    firmware_update::testing::ReleaseKey key;
    firmware_update::testing::FirmwareServer server;
    RecoveryCommandEnvironment env;
    state::AppState app = fresh_state();
    BootstrapRelease release;
};

TEST_F(RecoveryCommandsTest, ALegacyKeyboardIsInspectedWrittenAndConfirmed) {
    app.firmware_update->replace_idle_repair_authorization(authorization());
    ASSERT_TRUE(app.firmware_update->snapshot().official_repair_available);
    auto inspected = inspect();
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ(inspected->phase, P::awaiting_confirmation);
    ASSERT_TRUE(inspected->device);
    EXPECT_EQ(json::write(*inspected->device),
              R"j({"operation_id":1,"chip":"ESP32-S3 (revision v0.2)","mac":"7C:DF:A1:0B:2C:5E","flash_size":"16MB",)j"
              R"j("current_version":"0.4.2-factory.1","current_program":"Vellumkey 官方固件",)j"
              R"j("firmware_kind":"official_legacy","partition_kind":"legacy","install_mode":"preserve_existing",)j"
              R"j("content_import_required":false,"target_version":"0.5.2","target_release_seq":5002})j");
    // While the user decides, the recovery reports that it holds the keyboard, yet the lock itself
    // is free (next line). The hold is a matter of phase, not of a lock.
    EXPECT_TRUE(app.firmware_recovery->device_io_state().holds_device_io);
    EXPECT_TRUE(app.device_io->lock->try_write_owned()) << "nothing is held while the user decides";

    // Copies the preserved ranges before the write so they can be compared byte for byte after it.
    std::vector<std::vector<std::uint8_t>> kept;
    for (const PreserveRange& r : preserve_ranges_for_schema(1)) kept.push_back(face->flash(r.address, r.size));
    // Record index before the start; commands(before) then shows only the write's own commands.
    const std::size_t before = face->records().size();
    auto started = start(inspected->operation_id);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->phase, P::revalidating);
    const auto seen = poll_until_done();
    ASSERT_EQ(seen.back().phase, P::succeeded) << json::write(seen.back());
    EXPECT_EQ(seen.back().message, "官方 0.5.2 已写入。请关闭键盘电源，再正常开机。");
    EXPECT_EQ(seen.back().completed_bytes, seen.back().total_bytes);
    // The snapshots are samples (a quick step can pass between two of them);
    // the keyboard's records show the steps themselves.
    std::uint64_t last = 0;
    for (const FirmwareRecoverySnapshot& s : seen) {
        EXPECT_LE(s.completed_bytes, s.total_bytes) << json::write(s);
        if (s.phase == P::writing) {
            EXPECT_GE(s.completed_bytes, last);
            last = s.completed_bytes;
        }
    }
    const auto steps = commands(before);
    // 4390912 is 0x430000, the address of the last segment. Its digest marks the end of the
    // segment writes.
    const auto last_digest = std::ranges::find(steps, "SPI_FLASH_MD5@4390912");
    ASSERT_NE(last_digest, steps.end());
    EXPECT_GT(count(steps, "FLASH_DATA"), 0u);
    // At least one READ_FLASH per preserved range after the last digest shows that the kept data
    // was read back, not only left untouched.
    EXPECT_GE(count({last_digest, steps.end()}, "READ_FLASH"), preserve_ranges_for_schema(1).size())
        << "the kept data is read back after the write";
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(face->flash(SEGMENT_TABLE[i].address, static_cast<std::uint32_t>(release.segments[i].size())),
                  testing::to_vector(release.segments[i]));
    std::size_t k = 0;
    for (const PreserveRange& r : preserve_ranges_for_schema(1)) EXPECT_EQ(face->flash(r.address, r.size), kept[k++]);
    std::vector<std::string> order;
    for (const std::string& c : commands(before))
        if (c.starts_with("FLASH_BEGIN") || c.starts_with("SPI_FLASH_MD5") || c.starts_with("ERASE_FLASH"))
            order.push_back(c);
    // In preserve mode there is no ERASE_FLASH, and each segment's FLASH_BEGIN is followed by its
    // digest before the next segment begins.
    EXPECT_EQ(order, (std::vector<std::string>{"FLASH_BEGIN@0", "SPI_FLASH_MD5@0", "FLASH_BEGIN@32768",
                                               "SPI_FLASH_MD5@32768", "FLASH_BEGIN@65536", "SPI_FLASH_MD5@65536",
                                               "FLASH_BEGIN@4390912", "SPI_FLASH_MD5@4390912"}));
    EXPECT_FALSE(app.firmware_update->snapshot().official_repair_available) << "the repair is completed";
    // Once the write has started, a disconnect is refused: the outcome stays until the reboot is
    // confirmed.
    EXPECT_EQ(disconnect_firmware_recovery(app).error(), err(C::recovery_blocked, messages::CANNOT_CANCEL));

    // The rebooted keyboard on USB, at the target release.
    plug_rebooted(5002);
    auto confirmed = run(confirm_firmware_recovery_boot(app, "0.5.2", std::nullopt, env));
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    EXPECT_EQ(confirmed->phase, P::reboot_confirmed);
    EXPECT_EQ(confirmed->message, "已确认键盘正在运行官方 0.5.2。");
    // A repeated confirmation returns the same snapshot, because the control answers
    // reboot_confirmed again without change.
    auto again = run(confirm_firmware_recovery_boot(app, "0.5.2", std::nullopt, env));
    EXPECT_EQ(again, confirmed);
    EXPECT_FALSE(app.firmware_recovery->device_io_state().holds_device_io);
}

// Schema 2 selects replace_all, which needs the erase confirmation. The empty current firmware
// string still inspects.
TEST_F(RecoveryCommandsTest, AReplaceAllReleaseNeedsTheEraseConfirmation) {
    release.schema = 2;
    auto inspected = inspect("");
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ(inspected->device->install_mode, RecoveryInstallMode::replace_all);
    const std::size_t before = face->records().size();
    auto refused = start(inspected->operation_id, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), err(C::erase_confirmation_required, messages::ERASE_CONFIRMATION));
    // The refused start leaves the session and the awaiting_confirmation phase in place, so the
    // same operation id can start again.
    EXPECT_EQ(firmware_recovery_state(app).phase, P::awaiting_confirmation) << "the session stays";
    EXPECT_EQ(count(commands(before), "ERASE_FLASH"), 0u);
    ASSERT_TRUE(start(inspected->operation_id, true));
    EXPECT_EQ(poll_until_done().back().phase, P::succeeded);
    std::vector<std::string> order;
    for (const std::string& c : commands(before))
        if (c.starts_with("FLASH_BEGIN") || c.starts_with("ERASE_FLASH")) order.push_back(c);
    // Five entries are one ERASE_FLASH followed by the four segments' FLASH_BEGIN; the erase must
    // come first.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order.front(), "ERASE_FLASH@0");
}

// Schema 3 marks a migration whose kept content must be imported by the new firmware before the
// boot counts as confirmed.
TEST_F(RecoveryCommandsTest, AMigrationWaitsForTheImportOfTheKeptContent) {
    release.schema = 3;
    auto inspected = inspect("0.4.2", true);
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_TRUE(inspected->device->content_import_required);
    ASSERT_TRUE(start(inspected->operation_id));
    ASSERT_EQ(poll_until_done().back().phase, P::succeeded);
    // The keyboard has not imported the kept content yet: not confirmed, and the page may ask again.
    plug_rebooted(5002, false);
    auto unconfirmed = run(confirm_firmware_recovery_boot(app, "0.5.2", std::string("Vellumkey AI"), env));
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error(), err(C::recovery_boot_unconfirmed, messages::IMPORT_UNCONFIRMED));
    EXPECT_EQ(firmware_recovery_state(app).phase, P::succeeded);
    // A keyboard that does not answer the content channel at all.
    plug_rebooted(5002);
    auto silent = run(confirm_firmware_recovery_boot(app, "0.5.2", std::nullopt, env));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), err(C::recovery_boot_unconfirmed, messages::BOOT_QUERY_FAILED));
    // Imported, at the target release.
    plug_rebooted(5002, true);
    auto confirmed = run(confirm_firmware_recovery_boot(app, "0.5.2", std::nullopt, env));
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    EXPECT_EQ(confirmed->phase, P::reboot_confirmed);
    EXPECT_EQ(confirmed->message, "已确认键盘正在运行官方 0.5.2。");
    EXPECT_EQ(run(confirm_firmware_recovery_boot(app, "0.5.2", std::nullopt, env)), confirmed);
}

// The boundary is the first flash write. A failure before it ends in failed with write_started
// false; a failure after it ends in blocked for the rest of the process.
TEST_F(RecoveryCommandsTest, WriteFailuresOnEitherSideOfTheBoundary) {
    struct Case {
        std::string name;
        std::function<void()> after_inspection;
        P phase;
        FirmwareUpdateCommandError error;
        bool write_started;
    };
    SerialScript reset;
    reset.reset_after_blocks = 5;
    SerialScript flipped;
    flipped.flip_bit_at = 0x10003;
    SerialScript three_bad;
    three_bad.bad_checksum = std::pair<std::uint64_t, std::size_t>{2, 3};
    SerialScript two_bad;
    two_bad.bad_checksum = std::pair<std::uint64_t, std::size_t>{2, 2};
    // Case order matters. The blocked case must run last, since nothing can be inspected after it.
    const std::vector<Case> cases{
        {"another keyboard", [&] {
             SerialChip other;
             other.mac[5] = 0x77;
             face->set_chip(other);
         },
         P::failed, err(C::device_changed, messages::OTHER_DEVICE), false},
        {"two bad checksums", [&] { face->set_script(two_bad); }, P::succeeded, {}, true},
        {"a reset after block 5", [&] { face->set_script(reset); }, P::blocked,
         err(C::recovery_blocked, messages::WRITE_FAILED), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto inspected = inspect();
        ASSERT_TRUE(inspected) << inspected.error().message;
        k.after_inspection();
        const std::size_t before = face->records().size();
        ASSERT_TRUE(start(inspected->operation_id));
        const FirmwareRecoverySnapshot s = poll_until_done().back();
        EXPECT_EQ(s.phase, k.phase) << json::write(s);
        EXPECT_EQ(s.write_started, k.write_started);
        if (k.phase != P::succeeded) {
            EXPECT_EQ(s.error, k.error);
        }
        if (!k.write_started) {
            EXPECT_EQ(count(commands(before), "FLASH_"), 0u) << "nothing written";
        }
        // Restores the chip, script and flash so that each case starts from the same keyboard.
        face->set_chip({});
        face->set_script({});
        lay_out_flash();
        // A succeeded case is confirmed and its HID peer removed, so the state reaches
        // reboot_confirmed before the next inspection.
        if (s.phase == P::succeeded) {
            plug_rebooted(5002);
            ASSERT_TRUE(run(confirm_firmware_recovery_boot(app, "0.5.2", std::nullopt, env)));
            rebooted.reset();
        }
    }
    // Blocked: final for the process.
    EXPECT_EQ(json::write(*firmware_recovery_state(app).error),
              R"({"code":"recovery_blocked","message":"官方固件尚未完整写入。请保持键盘关机并联系支持。"})");
    // Inspection is refused with hardware_busy: the app's device-I/O admission names firmware
    // recovery as the refusal while blocked.
    auto again = inspect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, C::hardware_busy) << "the admission refuses while recovery holds the keyboard";
    EXPECT_EQ(disconnect_firmware_recovery(app).error(), err(C::recovery_blocked, messages::CANNOT_CANCEL));
    EXPECT_EQ(app.keyboard_device_io_admission().refusal(), state::DeviceIoRefusal::firmware_recovery);
}

// A blocked write must also withdraw the idle repair authorization, as a completed repair does.
TEST_F(RecoveryCommandsTest, ABlockedWriteWithdrawsTheRepairAuthorization) {
    app.firmware_update->replace_idle_repair_authorization(authorization());
    auto inspected = inspect();
    ASSERT_TRUE(inspected) << inspected.error().message;
    SerialScript flipped;
    flipped.flip_bit_at = 0x10003;
    face->set_script(flipped);
    ASSERT_TRUE(start(inspected->operation_id));
    const FirmwareRecoverySnapshot s = poll_until_done().back();
    EXPECT_EQ(s.phase, P::blocked);
    EXPECT_EQ(s.error, err(C::recovery_blocked, messages::WRITE_FAILED));
    EXPECT_FALSE(app.firmware_update->snapshot().official_repair_available);
}

TEST_F(RecoveryCommandsTest, RefusalsBeforeAnythingIsWritten) {
    // A keyboard status read holds the device-I/O lock shared: the inspection fails at its exclusivity.
    {
        // A shared (read) hold alone is enough to make the non-waiting write acquisition fail with
        // KEYBOARD_BUSY, and the state records failed.
        auto reading = app.device_io->lock->try_read_owned();
        ASSERT_TRUE(reading);
        auto busy = inspect();
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), err(C::hardware_busy, messages::KEYBOARD_BUSY));
        EXPECT_EQ(firmware_recovery_state(app).phase, P::failed);
    }
    {
        // An exclusive hold gives a different message, DEVICE_IO_HELD, with the same code.
        auto writing = app.device_io->lock->try_write_owned();
        auto held = inspect();
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error(), err(C::hardware_busy, messages::DEVICE_IO_HELD));
    }
    *app.recording->state.lock_ignoring_poison() = recording::Listening{};
    auto recording = inspect();
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error(), err(C::recording_active, messages::RECORDING_ACTIVE));
    *app.recording->state.lock_ignoring_poison() = recording::Idle{};

    // A keyboard that takes routine updates, without an authorization.
    auto routine = inspect("0.5.1-idf-v2-ota-v3");
    ASSERT_FALSE(routine);
    EXPECT_EQ(routine.error(), err(C::legacy_recovery_unsupported, messages::PRESERVING_ONLY));

    auto inspected = inspect();
    ASSERT_TRUE(inspected) << inspected.error().message;
    const std::uint64_t op = inspected->operation_id;
    // Passing false for `both` leaves power-stable unconfirmed, which gives CONFIRMATIONS_MISSING.
    // The session survives it.
    EXPECT_EQ(start(op, false, false).error(), err(C::confirmation_required, messages::CONFIRMATIONS_MISSING));
    EXPECT_EQ(firmware_recovery_state(app).phase, P::awaiting_confirmation);
    // While a session awaits confirmation, a second inspection is refused because the recovery
    // holds the keyboard.
    EXPECT_EQ(inspect().error().code, C::hardware_busy) << "no second inspection while one holds the keyboard";
    auto idle = disconnect_firmware_recovery(app);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->phase, P::idle);
    // After the disconnect the old operation id is stale, both for starting and for confirming a
    // boot.
    EXPECT_EQ(start(op).error(), stale_confirmation_error());
    EXPECT_EQ(run(confirm_firmware_recovery_boot(app, "", std::nullopt, env)).error(), stale_confirmation_error());
}

TEST_F(RecoveryCommandsTest, ADisconnectDuringTheDownloadLeavesIdle) {
    release.publish(server, key);
    // A 300 ms delay before the segment-2 answer keeps the inspection in verifying long enough for
    // the disconnect to land mid-download.
    peers::platform_server::FirmwareAnswer slow = peers::platform_server::FirmwareAnswer::ok(release.segments[2]);
    slow.head_delay = std::chrono::milliseconds(300);
    server.face().serve(release.path(segment_file_name(2, release.version)), slow);
    face->reenter_download_mode();
    auto pending = std::async(std::launch::async, [&] { return run(inspect_firmware_recovery(app, "0.4.2", {}, env)); });
    const auto deadline = std::chrono::steady_clock::now() + LONG;
    while (firmware_recovery_state(app).phase != P::verifying && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto idle = disconnect_firmware_recovery(app);
    ASSERT_TRUE(idle);
    // The stale inspection still returns successfully, but it reports idle. install_session
    // dropped its session because the generation had moved on.
    auto inspected = pending.get();
    ASSERT_TRUE(inspected) << inspected.error().message;
    EXPECT_EQ(inspected->phase, P::idle);
    EXPECT_EQ(firmware_recovery_state(app), *idle) << "the stale work changed nothing";
    EXPECT_FALSE(app.firmware_recovery->lock_session()->has_value());
}

TEST_F(RecoveryCommandsTest, AJobThatEndsAbnormallyGivesItsStepsError) {
    // before_job runs at the start of each blocking job, so throwing here makes the inspection job
    // end abnormally before it touches the keyboard.
    env.before_job = [](RecoveryJob job) {
        if (job == RecoveryJob::inspect) throw std::runtime_error("inspection fault");
    };
    auto inspected = inspect();
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error(), err(C::internal, messages::INSPECTION_ENDED));
    EXPECT_EQ(firmware_recovery_state(app).phase, P::failed);
    EXPECT_TRUE(app.device_io->lock->try_write_owned()) << "the keyboard is let go";

    // A fault in the write job before any flash write ends in failed, not blocked, and the panic
    // is logged.
    env.before_job = [](RecoveryJob job) {
        if (job == RecoveryJob::write) throw std::runtime_error("write fault");
    };
    inspected = inspect();
    ASSERT_TRUE(inspected) << inspected.error().message;
    ASSERT_TRUE(start(inspected->operation_id));
    const FirmwareRecoverySnapshot s = poll_until_done().back();
    EXPECT_EQ(s.phase, P::failed);
    EXPECT_EQ(s.error, err(C::internal, messages::CHECK_WORKER_ENDED));
    EXPECT_TRUE(capture.sink().contains("Firmware recovery write worker panicked: write fault"));
}

}  // namespace
}  // namespace vk::firmware_recovery
