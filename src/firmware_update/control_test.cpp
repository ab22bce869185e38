/*
 * Unit tests for FirmwareUpdateControl and for matches_device_and_target. Each fixture test drives
 * one control, loaded over a temporary folder, through begin, progress, fail, cancel, installed
 * and the official-repair calls, then checks its snapshot, device I/O state and stored repair
 * authorization. The operation id that begin returns guards later writes: any call that carries an
 * older id must leave the snapshot, revision included, exactly as it was. Loops reuse one control,
 * and each iteration ends in a failure phase from which the next begin is expected to succeed. The
 * last test checks the matching rule alone, with no control.
 */
#include "firmware_update/control.hpp"

#include "firmware_update/cache.hpp"
#include "firmware_update/test_catalog.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace control_cases {

using C = FirmwareUpdateErrorCode;
using Phase = FirmwareUpdatePhase;

// Builds the expected error. The default text "x" only works because each test that relies on it
// hands fail() an err(code) and later compares the snapshot's error against another err(code) with
// the same text.
FirmwareUpdateCommandError err(C code, std::string_view message = "x") {
    return FirmwareUpdateCommandError::make(code, message);
}

// A 2.0.0 candidate at release sequence 9 with a 4096-byte image and a 64-character lower-case
// digest. This is the same target as authorization() below, so repair matching against it can
// succeed.
FirmwareReleaseCandidate candidate(std::string version = "2.0.0", std::uint32_t seq = 9) {
    FirmwareReleaseCandidate c;
    c.version = std::move(version);
    c.release_seq = seq;
    c.image_size = 4096;
    c.image_sha256 = std::string(64, 'a');
    return c;
}

// Built positionally, the same way as with() in the last test: version 2.0.0, the same digest,
// candidate sequence 9, running 5, minimum 7, then a device id whose expected identity text is
// 01:02:03:04:05:06.
FirmwareRepairAuthorization authorization(FirmwareRepairReason reason = FirmwareRepairReason::security_unavailable) {
    return FirmwareRepairAuthorization{"2.0.0", std::string(64, 'a'), 9, 5, 7, 0x0605'0403'0201, reason};
}

class ControlTest : public ::testing::Test {
protected:
    // Runs after the members are built, so root already names the fixture's own empty folder. Each
    // test therefore starts configured (non-blank key text) with no cached bundle.
    ControlTest() {
        control.load_initial(FirmwareCatalogConfig{"firmware.test.invalid", "a2V5"}, root);
    }

    // Starts an operation for 2.0.0 and records a test failure if it is refused. Returning 0 on
    // refusal lets the test carry on; ids start at 1 in these tests.
    std::uint64_t begun() {
        auto op = control.begin("2.0.0");
        EXPECT_TRUE(op);
        return op.value_or(0);
    }

    // Declared first, so it is destroyed last, after control has gone.
    platform::sim::testing::TempDir folder;  // tests of this fixture run side by side
    fs::Path root = folder.path();
    FirmwareUpdateControl control;
};

TEST_F(ControlTest, TheInitialRecordAndTheCachedCandidate) {
    // A control of its own, because a key text of only spaces is expected to leave it
    // unconfigured.
    FirmwareUpdateControl blank;
    blank.load_initial(FirmwareCatalogConfig{"firmware.test.invalid", "  "}, root);
    // The full initial snapshot as JSON, field order included: revision 0, idle, no candidate, no
    // error, repair unavailable.
    EXPECT_EQ(json::write(blank.snapshot()),
              R"({"revision":0,"operation_id":0,"configured":false,"catalog_profile":"production",)"
              R"("catalog_channel":"stable","phase":"idle","candidate":null,"completed_bytes":0,"total_bytes":0,)"
              R"("cached_bundle_available":false,"resumable":false,"official_repair_available":false,"message":"",)"
              R"("error":null})");
    // The refusal carries not_configured with the same text as messages::KEY_MISSING. No revision
    // is published, so revision stays at 0.
    auto refused = blank.begin("2.0.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), err(C::not_configured, "当前 App 尚未配置键盘固件发布公钥，已拒绝检查和写入。"));
    EXPECT_EQ(blank.snapshot().revision, 0u);

    // A bundle left by an earlier run is offered again.
    const std::string image = testing::image_bytes(1000);
    // The cached manifest names 1.2.3 at sequence 7 over a 1000-byte image. The fresh control must
    // take its version and total_bytes from it.
    const auto manifest = testing::manifest_text(testing::TEST_HOST, "1.2.3", 7, image).text();
    VerifiedBundle bundle;
    bundle.catalog.manifest_bytes = manifest;
    bundle.catalog.manifest_signature_bytes = "sig";
    bundle.catalog.manifest = json::parse<FirmwareReleaseManifest>(manifest).value();
    bundle.image = image;
    // Must succeed before a second control can find the bundle.
    ASSERT_TRUE(persist_verified_bundle(root, bundle));
    // A fresh control over the same root. The bundle is picked up by load_initial alone, with no
    // begin.
    FirmwareUpdateControl cached;
    cached.load_initial(FirmwareCatalogConfig{"firmware.test.invalid", "a2V5"}, root);
    const FirmwareUpdateSnapshot s = cached.snapshot();
    EXPECT_TRUE(s.configured);
    ASSERT_TRUE(s.candidate);
    EXPECT_EQ(s.candidate->version, "1.2.3");
    EXPECT_EQ(s.total_bytes, 1000u);
    EXPECT_TRUE(s.cached_bundle_available);
    EXPECT_EQ(s.message, "已缓存通过验证的官方更新；开始时会重新核对当前键盘。");
}

TEST_F(ControlTest, BeginAndTheOperationGuard) {
    // The first operation of a fresh control is 1, the device I/O generation is 1 as well, and the
    // I/O state is marked active.
    const std::uint64_t op = begun();
    EXPECT_EQ(op, 1u);
    FirmwareUpdateSnapshot s = control.snapshot();
    EXPECT_EQ(s.phase, Phase::downloading);
    EXPECT_EQ(s.operation_id, 1u);
    EXPECT_EQ(s.candidate->version, "2.0.0");
    EXPECT_EQ(s.message, "正在获取并验证官方固件目录…");
    EXPECT_TRUE(control.is_active());
    EXPECT_EQ(control.device_io_state().generation, 1u);
    EXPECT_TRUE(control.device_io_state().active);

    // The live operation is moved to rebooting. It is still active, so a second begin is refused
    // with hardware_busy.
    control.progress(op, Phase::rebooting, 10, "m");
    auto busy = control.begin("2.0.1");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), err(C::hardware_busy, "已有键盘固件更新正在进行。"));

    // fail ends operation 1, so the next begin is accepted and gets 2.
    control.fail(op, err(C::device_rejected), candidate(), false);
    EXPECT_EQ(control.snapshot().phase, Phase::failed);
    const std::uint64_t next = begun();
    EXPECT_EQ(next, op + 1);
    // The old operation's writes are ignored, revision and all.
    const FirmwareUpdateSnapshot before = control.snapshot();
    // All three calls carry the finished id 1 while operation 2 runs. None may touch the snapshot
    // or store the authorization.
    control.progress(op, Phase::transferring, 100, "stale");
    control.installed(op);
    control.authorize_official_repair(op, authorization());
    EXPECT_EQ(control.snapshot(), before);
    EXPECT_FALSE(control.official_repair_authorization());
}

TEST_F(ControlTest, CancelByPhase) {
    const std::uint64_t op = begun();
    // Thirty-five bytes into a transfer, cancel is honoured: the phase becomes cancelling and the
    // shared stop flag is raised for the worker to see.
    control.progress(op, Phase::transferring, 35, "w");
    FirmwareUpdateSnapshot s = control.cancel();
    EXPECT_EQ(s.phase, Phase::cancelling);
    EXPECT_EQ(s.message, "正在安全停止；设备端检查点会保留，稍后可继续。");
    EXPECT_TRUE(control.cancel_requested->load());

    // The comma operator runs fail first and then begin. The new begin must lower the stop flag
    // left by the cancelled operation.
    const std::uint64_t op2 = (control.fail(op, err(C::cancelled), candidate(), true), begun());
    EXPECT_FALSE(control.cancel_requested->load());
    // At finalizing, with 4096 of 4096 bytes, cancel is refused. The phase is kept and only the
    // message changes, which still costs exactly one revision. The stop flag stays down.
    control.progress(op2, Phase::finalizing, 4096, "f");
    const std::uint64_t revision = control.snapshot().revision;
    s = control.cancel();
    EXPECT_EQ(s.phase, Phase::finalizing);
    EXPECT_EQ(s.message, "固件已进入不可中断的提交与启动确认阶段，请保持 USB 连接。");
    EXPECT_EQ(s.revision, revision + 1);
    EXPECT_FALSE(control.cancel_requested->load());

    // Once the operation is installed, cancel returns the snapshot unchanged, revision included.
    control.installed(op2);
    const FirmwareUpdateSnapshot done = control.snapshot();
    EXPECT_EQ(control.cancel(), done);
}

TEST_F(ControlTest, FailurePhasesAndTheRepairContext) {
    struct Case {
        C code;
        Phase phase;
        bool keeps_repair;
    };
    // Only device_security_unavailable and transport keep an authorization given during the
    // operation. bootstrap_required and cancelled get phases of their own, and device_rejected
    // ends in failed.
    const Case cases[] = {
        {C::device_security_unavailable, Phase::failed, true},
        {C::transport, Phase::failed, true},
        {C::device_rejected, Phase::failed, false},
        {C::bootstrap_required, Phase::bootstrap_required, false},
        {C::cancelled, Phase::cancelled, false},
    };
    // One control serves all rows: each fail finishes the operation, so the next row's begin
    // succeeds.
    for (const Case& c : cases) {
        const std::uint64_t op = begun();
        control.authorize_official_repair(op, authorization());
        EXPECT_TRUE(control.snapshot().official_repair_available);
        // No candidate is passed and the cache folder is empty, so no row may report a cached
        // bundle.
        control.fail(op, err(c.code), std::nullopt, false);
        const FirmwareUpdateSnapshot s = control.snapshot();
        EXPECT_EQ(s.phase, c.phase) << code_text(c.code);
        EXPECT_EQ(s.official_repair_available, c.keeps_repair) << code_text(c.code);
        EXPECT_EQ(control.official_repair_authorization().has_value(), c.keeps_repair) << code_text(c.code);
        EXPECT_FALSE(s.cached_bundle_available);
        EXPECT_EQ(s.error, err(c.code));
    }
}

TEST_F(ControlTest, ReplacingTheRepairAuthorizationAtACheck) {
    // The same authorization twice changes the revision once.
    control.replace_idle_repair_authorization(authorization());
    const std::uint64_t once = control.snapshot().revision;
    control.replace_idle_repair_authorization(authorization());
    EXPECT_EQ(control.snapshot().revision, once);
    EXPECT_TRUE(control.snapshot().official_repair_available);

    // A check that no longer produces one resets an update that failed in the
    // repair context, but not one that failed otherwise.
    for (auto [code, reset] : {std::pair{C::transport, true}, std::pair{C::device_rejected, false}}) {
        const std::uint64_t op = begun();
        control.fail(op, err(code), candidate(), true);
        // Set first and then withdrawn; the withdrawal is the step under test.
        control.replace_idle_repair_authorization(authorization());
        control.replace_idle_repair_authorization(std::nullopt);
        const FirmwareUpdateSnapshot s = control.snapshot();
        EXPECT_EQ(s.phase, reset ? Phase::idle : Phase::failed) << code_text(code);
        EXPECT_EQ(s.candidate.has_value(), !reset) << code_text(code);
        EXPECT_FALSE(s.official_repair_available);
    }

    // Nothing changes while an update runs.
    begun();
    const FirmwareUpdateSnapshot running = control.snapshot();
    control.replace_idle_repair_authorization(authorization());
    EXPECT_EQ(control.snapshot(), running);
    EXPECT_FALSE(control.official_repair_authorization());
}

TEST_F(ControlTest, CompletingAndClearingTheRepair) {
    const std::uint64_t op = begun();
    control.authorize_official_repair(op, authorization());
    FirmwareReleaseCandidate shown = candidate();
    // The digest is the same but upper case. Completion below must still treat this failed update
    // as the authorized release.
    shown.image_sha256 = std::string(64, 'A');  // the same digest, in upper case
    // This failure keeps the repair context (see the table in the previous test), so the
    // authorization survives it.
    control.fail(op, err(C::device_security_unavailable), shown, true);
    // Immediately invoked: it caches a verified 2.0.0 bundle at sequence 9 with a 10-byte image,
    // so completion has a cache to delete.
    ASSERT_TRUE(persist_verified_bundle(root, [] {
        const std::string image = testing::image_bytes(10);
        VerifiedBundle b;
        b.catalog.manifest_bytes = testing::manifest_text(testing::TEST_HOST, "2.0.0", 9, image).text();
        b.catalog.manifest = json::parse<FirmwareReleaseManifest>(b.catalog.manifest_bytes).value();
        b.image = image;
        return b;
    }()));
    // Another authorization: nothing changes.
    FirmwareRepairAuthorization other = authorization();
    // Running sequence 6 instead of 5, so completing with it must match nothing.
    other.running_sequence = 6;
    const FirmwareUpdateSnapshot before = control.snapshot();
    control.complete_matching_official_repair(other, root);
    EXPECT_EQ(control.snapshot(), before);
    // The matching one: the failed update of the same release is reset and its cache deleted.
    control.complete_matching_official_repair(authorization(), root);
    const FirmwareUpdateSnapshot s = control.snapshot();
    EXPECT_EQ(s.phase, Phase::idle);
    EXPECT_FALSE(s.official_repair_available);
    EXPECT_FALSE(control.official_repair_authorization());
    EXPECT_FALSE(load_resume_record_untrusted(root));

    const std::uint64_t op2 = begun();
    control.authorize_official_repair(op2, authorization());
    // A clear with a non-matching authorization keeps the stored one; the matching one removes it
    // and the snapshot flag with it.
    control.clear_matching_official_repair_authorization(other);
    EXPECT_TRUE(control.official_repair_authorization());
    control.clear_matching_official_repair_authorization(authorization());
    EXPECT_FALSE(control.official_repair_authorization());
    EXPECT_FALSE(control.snapshot().official_repair_available);

    control.authorize_official_repair(op2, authorization());
    // Generations are operation ids here. The older id 1 leaves the authorization in place; the
    // current id removes it.
    control.clear_official_repair_for_generation(op2 - 1);
    EXPECT_TRUE(control.official_repair_authorization());
    control.clear_official_repair_for_generation(op2);
    EXPECT_FALSE(control.official_repair_authorization());
}

TEST(RepairAuthorization, MatchesDeviceAndTarget) {
    using R = FirmwareRepairReason;
    const std::string sha(64, 'a');
    const std::string SHA(64, 'A');
    // The arguments are passed in the same positional order as authorization(): version, digest,
    // candidate sequence 9, then running and minimum, device id and reason.
    const auto with = [&](R reason, std::uint32_t running, std::uint32_t minimum) {
        return FirmwareRepairAuthorization{"2.0.0", sha, 9, running, minimum, 0x0605'0403'0201, reason};
    };
    struct Case {
        FirmwareRepairAuthorization a;
        std::string_view identity;
        std::uint32_t seq;
        std::string_view digest;
        bool matches;
    };
    // Rows 0–4 vary the identity, the sequence, the digest case and the bounds under
    // security_unavailable; 5,7 matches and 10,10 does not. release_history_conflict matches with
    // minimum 9 but not with 8. legacy_transport_unavailable matches with 5,8 but not with 9,9.
    const Case cases[] = {
        {with(R::security_unavailable, 5, 7), "01:02:03:04:05:06", 9, sha, true},
        {with(R::security_unavailable, 5, 7), "01:02:03:04:05:06", 9, SHA, true},
        {with(R::security_unavailable, 5, 7), "01:02:03:04:05:0a", 9, sha, false},
        {with(R::security_unavailable, 5, 7), "01:02:03:04:05:06", 8, sha, false},
        {with(R::security_unavailable, 10, 10), "01:02:03:04:05:06", 9, sha, false},
        {with(R::release_history_conflict, 5, 9), "01:02:03:04:05:06", 9, sha, true},
        {with(R::release_history_conflict, 5, 8), "01:02:03:04:05:06", 9, sha, false},
        {with(R::legacy_transport_unavailable, 5, 8), "01:02:03:04:05:06", 9, sha, true},
        {with(R::legacy_transport_unavailable, 9, 9), "01:02:03:04:05:06", 9, sha, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Streaming i names the failing row in the test output.
        EXPECT_EQ(matches_device_and_target(c.a, c.identity, "2.0.0", c.seq, c.digest), c.matches) << i;
    }
    // A lower-case identity text matches.
    FirmwareRepairAuthorization hex = with(R::security_unavailable, 5, 7);
    // The identity text lists the id's six bytes lowest first in hex. 0xABCDEF012345 therefore
    // reads 45:23:01:ef:cd:ab, and lower-case digits are accepted.
    hex.device_id = 0xABCDEF012345;
    EXPECT_TRUE(matches_device_and_target(hex, "45:23:01:ef:cd:ab", "2.0.0", 9, sha));
    // The version is compared exactly, so a trailing space breaks the match.
    EXPECT_FALSE(matches_device_and_target(hex, "45:23:01:ef:cd:ab", "2.0.0 ", 9, sha));
}

}  // namespace control_cases
}  // namespace
}  // namespace vk::firmware_update
