/*
 * Checks the version text rules against a table of reported texts, and checks the routine plan
 * against one release with sequence 20. The plan cases cover confirmation, downgrade refusal and
 * both repair reasons.
 */
#include "firmware_update/routine.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_update {
namespace {

using C = FirmwareUpdateErrorCode;

// Each case lists the parsed version and both verdicts; blank texts are the only ones that are
// neither routine nor in need of recovery.
TEST(FirmwareVersionRules, TheReportedFirmwareVersion) {
    struct Case {
        std::string_view text;
        std::optional<ReleaseVersion> version;
        bool routine;
        bool rom;
    };
    const Case cases[] = {
        {"0.5.0-idf-v2-ota-v3", ReleaseVersion{0, 5, 0}, true, false},
        {" 0.5.2-idf-v2-ota-v1 ", ReleaseVersion{0, 5, 2}, true, false},
        {"1.0.0-idf-v2-ota-v12", ReleaseVersion{1, 0, 0}, true, false},
        {"0.4.9-idf-v2-ota-v3", ReleaseVersion{0, 4, 9}, false, true},
        {"0.4.0-idf-v2-ota-v1", ReleaseVersion{0, 4, 0}, false, true},
        {"0.5.0-idf-v2-ota-v03", ReleaseVersion{0, 5, 0}, false, true},
        {"0.5.0-idf-v2-ota-v", ReleaseVersion{0, 5, 0}, false, true},
        {"0.5.0-idf-v2-ota-v3x", ReleaseVersion{0, 5, 0}, false, true},
        {"0.5.0", ReleaseVersion{0, 5, 0}, false, true},
        {"+0.5.0-idf-v2-ota-v3", ReleaseVersion{0, 5, 0}, false, true},
        {"1.2.3-beta", ReleaseVersion{1, 2, 3}, false, true},
        {"4294967295.0.1", ReleaseVersion{4294967295u, 0, 1}, false, true},
        {"4294967296.0.1", std::nullopt, false, true},
        {"1.2", std::nullopt, false, true},
        {"1.2.3.4", std::nullopt, false, true},
        {"1..3", std::nullopt, false, true},
        {"1.+.3", std::nullopt, false, true},
        {"1.2.x", std::nullopt, false, true},
        {"-1.2.3", std::nullopt, false, true},
        {"", std::nullopt, false, false},
        {"   ", std::nullopt, false, false},
    };
    // Each message quotes the text so that surrounding blanks stay visible.
    for (const Case& c : cases) {
        EXPECT_EQ(current_firmware_version(c.text), c.version) << "'" << c.text << "'";
        EXPECT_EQ(routine_ota_supported(c.text), c.routine) << "'" << c.text << "'";
        EXPECT_EQ(rom_recovery_required(c.text), c.rom) << "'" << c.text << "'";
    }
}

TEST(FirmwareRoutinePlan, TheDecisionForOneKeyboardAndRelease) {
    VerifiedCatalog catalog;
    catalog.manifest.version = "2.0.0";
    catalog.manifest.release_seq = 20;
    catalog.manifest.image_sha256 = std::string(64, 'b');
    // Builds a status from the running sequence, the minimum, security availability and a
    // confirmation that may be unknown; the other fields stay fixed.
    const auto status = [](std::uint32_t running, std::uint32_t minimum, bool security,
                           std::optional<bool> confirmed) {
        FirmwareDeviceStatus s;
        s.running_sequence = running;
        s.minimum_sequence = minimum;
        s.security_available = security;
        s.security_confirmed = confirmed;
        s.external_power = true;
        // A 48-bit identity that the expected authorization repeats.
        s.device_id = 0x0605'0403'0201;
        return s;
    };
    using R = FirmwareRepairReason;
    const auto downgrade = FirmwareUpdateCommandError::make(C::downgrade_rejected, messages::DOWNGRADE_REJECTED);

    // Minimum 15 is below release 20, so running sequence 10 is confirmed.
    EXPECT_EQ(std::get<RoutineConfirmed>(plan_routine_update(status(10, 15, true, true), catalog)).running_sequence, 10u);
    // The running sequence equals the release and the confirmation is unknown, which still
    // confirms.
    EXPECT_EQ(std::get<RoutineConfirmed>(plan_routine_update(status(20, 20, true, std::nullopt), catalog))
                  .running_sequence,
              20u);
    // Minimum 25 above release 20, with running 10 below it, refuses in all three security states.
    EXPECT_EQ(std::get<FirmwareUpdateCommandError>(plan_routine_update(status(10, 25, true, true), catalog)), downgrade);
    EXPECT_EQ(std::get<FirmwareUpdateCommandError>(plan_routine_update(status(10, 25, false, true), catalog)), downgrade);
    EXPECT_EQ(std::get<FirmwareUpdateCommandError>(plan_routine_update(status(10, 25, true, false), catalog)), downgrade);

    // Minimum equal to the release with running 10 below it: the authorization copies version,
    // hash and release, with 20 as the minimum.
    const auto conflict = std::get<RoutineRequiresInstall>(plan_routine_update(status(10, 20, true, true), catalog));
    EXPECT_EQ(conflict.authorization,
              (FirmwareRepairAuthorization{"2.0.0", std::string(64, 'b'), 20, 10, 20, 0x0605'0403'0201,
                                           R::release_history_conflict}));
    // Unavailable security keeps the device minimum 12 in the authorization.
    const auto security = std::get<RoutineRequiresInstall>(plan_routine_update(status(10, 12, false, true), catalog));
    EXPECT_EQ(security.authorization.reason, R::security_unavailable);
    EXPECT_EQ(security.authorization.minimum_sequence, 12u);
    // An explicit false confirmation also yields a security repair.
    EXPECT_EQ(std::get<RoutineRequiresInstall>(plan_routine_update(status(10, 12, true, false), catalog))
                  .authorization.reason,
              R::security_unavailable);
}

}  // namespace
}  // namespace vk::firmware_update
