/*
 * Drives the admission gate against real update and recovery controls, with a fresh fixture for
 * each test. check expects begin_check to succeed and hands back its lease; start_update admits an
 * update start whose begin starts version 2.0.0; owner copies the record under the lock. The tests
 * cover supersession by a start, a live probe holding off probes and starts, which releases free
 * the slot, refusals while firmware work runs, a failed begin, and a start racing a check.
 */
#include "firmware_admission/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vk::firmware_admission {
namespace {

using firmware_update::FirmwareUpdateErrorCode;
using C = FirmwareUpdateErrorCode;
namespace m = admission_messages;

FirmwareUpdateCommandError err(C code, std::string_view message) {
    return FirmwareUpdateCommandError::make(code, message);
}

class AdmissionTest : public ::testing::Test {
protected:
    // The update control is given a catalog configuration so that begin can run in start_update.
    AdmissionTest() { update->load_initial(firmware_update::FirmwareCatalogConfig{"h.invalid", "a2V5"}, std::nullopt); }

    FirmwareCheckLease check(std::string id = "r1") {
        auto lease = begin_check(admission, std::move(id), update, recovery);
        EXPECT_TRUE(lease);
        return std::move(lease.value());
    }
    FirmwareResult<std::uint64_t> start_update() {
        return start(admission, update, recovery, [&] { return update->begin("2.0.0"); });
    }
    CheckOwner owner() { return *admission->lock(); }

    Admission admission;
    UpdateControl update;
    RecoveryControl recovery;
};

TEST_F(AdmissionTest, ACheckSupersededByAStartFailsItsProbeAndCommit) {
    FirmwareCheckLease lease = check();
    ASSERT_TRUE(start_update());
    // Failing the update ends it, so the later refusals come from the raised generation and not
    // from busy hardware.
    update->fail(update->io_generation.load(), err(C::transport, "t"), std::nullopt, false);
    auto probe = begin_probe(admission, lease.generation(), update, recovery);
    ASSERT_FALSE(probe);
    // Compared with the literal text so that the message constant itself is pinned.
    EXPECT_EQ(probe.error(), err(C::cancelled, "本次更新检查已结束，请重新检查。"));
    bool ran = false;
    auto committed = commit_check(admission, lease.generation(), update, recovery, [&] { ran = true; });
    EXPECT_EQ(committed.error(), err(C::cancelled, m::CHECK_ENDED));
    EXPECT_FALSE(ran);
}

TEST_F(AdmissionTest, ALiveProbeHoldsOffNewProbesAndStarts) {
    FirmwareCheckLease first = check("a");
    auto probe = begin_probe(admission, first.generation(), update, recovery);
    ASSERT_TRUE(probe);
    {
        // The second check takes the slot while the first check's probe is still live.
        FirmwareCheckLease second = check("b");
        auto refused = begin_probe(admission, second.generation(), update, recovery);
        EXPECT_EQ(refused.error(), err(C::hardware_busy, "上一轮键盘检查正在结束，请稍后重新检查。"));
        auto start_refused = start_update();
        EXPECT_EQ(start_refused.error(), err(C::hardware_busy, "上一轮键盘检查正在结束，请稍后重试。"));
        // An unchanged io_generation shows that begin never ran for the refused start.
        EXPECT_EQ(update->io_generation.load(), 0u);
        // Letting the first probe go admits the same start.
        { auto gone = std::move(*probe); }
        EXPECT_EQ(owner().active_probe_count, 0u);
        EXPECT_TRUE(start_update());
        // The start cleared the owner that check b had set.
        EXPECT_FALSE(owner().owning_request_id);
    }
    // Dropping the superseded leases changes nothing now.
    const CheckOwner after = owner();
    EXPECT_FALSE(after.owning_request_id);
}

TEST_F(AdmissionTest, TheCheckSlotIsReleasedOnlyByItsOwnLeaseOrRequestId) {
    std::optional<FirmwareCheckLease> old = check("old");
    FirmwareCheckLease newer = check("new");
    // The old lease's generation is no longer current, so dropping it keeps "new" as the owner.
    old.reset();
    EXPECT_EQ(owner().owning_request_id, std::optional<std::string>("new"));

    // A prefix and a trailing space both fail the byte-for-byte match.
    cancel_check(admission, "ne");
    cancel_check(admission, "new ");
    EXPECT_EQ(owner().owning_request_id, std::optional<std::string>("new"));
    const std::uint64_t generation = owner().check_generation;
    cancel_check(admission, "new");
    EXPECT_FALSE(owner().owning_request_id);
    EXPECT_EQ(owner().check_generation, generation);
    // The generation still matches, but with no owner the check counts as ended.
    auto probe = begin_probe(admission, newer.generation(), update, recovery);
    EXPECT_EQ(probe.error(), err(C::cancelled, m::CHECK_ENDED));
}

TEST_F(AdmissionTest, FirmwareWorkRefusesChecksAndStartsWithoutChangingTheRecord) {
    ASSERT_TRUE(start_update());  // the update is now active
    const CheckOwner before = owner();
    auto refused = begin_check(admission, "r", update, recovery);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), err(C::hardware_busy, "已有键盘更新尚未完成，请完成或安全停止后再试。"));
    EXPECT_EQ(owner().check_generation, before.check_generation);
    EXPECT_FALSE(owner().owning_request_id);
    auto second = start_update();
    EXPECT_EQ(second.error(), err(C::hardware_busy, m::FIRMWARE_BUSY));

    update->fail(update->io_generation.load(), err(C::transport, "t"), std::nullopt, false);
    // With the update ended, setting the recovery phase to writing is what keeps the firmware busy
    // here.
    recovery->state.lock_ignoring_poison()->snapshot.phase = firmware_recovery::FirmwareRecoveryPhase::writing;
    EXPECT_EQ(begin_check(admission, "r", update, recovery).error(), err(C::hardware_busy, m::FIRMWARE_BUSY));
    EXPECT_EQ(start_update().error(), err(C::hardware_busy, m::FIRMWARE_BUSY));
}

TEST_F(AdmissionTest, AFailedBeginStillRaisesTheGenerationAndClearsTheOwner) {
    FirmwareCheckLease lease = check();
    const std::uint64_t generation = owner().check_generation;
    auto failed = start(admission, update, recovery, []() -> FirmwareResult<int> {
        return std::unexpected(err(C::not_configured, "n"));
    });
    EXPECT_FALSE(failed);
    // The begin failed, yet the generation rose by one and the owner was cleared, so the earlier
    // lease is now stale.
    EXPECT_EQ(owner().check_generation, generation + 1);
    EXPECT_FALSE(owner().owning_request_id);
}

TEST_F(AdmissionTest, AStartRacingACheckFromTwoThreads) {
    // Whichever wins, the record ends consistent: a running update and no
    // check owner, or a check owner and no update.
    for (int round = 0; round < 200; ++round) {
        Admission a;
        UpdateControl u;
        // Each round gets a fresh admission and update control; the fixture's recovery, untouched
        // here, is shared across rounds.
        u->load_initial(firmware_update::FirmwareCatalogConfig{"h.invalid", "a2V5"}, std::nullopt);
        std::atomic<bool> go{false};
        std::optional<FirmwareResult<FirmwareCheckLease>> checked;
        std::thread checker([&] {
            // Both threads spin on go so that their calls start as close together as possible.
            while (!go.load()) {
            }
            checked.emplace(begin_check(a, "c", u, recovery));
        });
        std::thread starter([&] {
            while (!go.load()) {
            }
            (void)start(a, u, recovery, [&] { return u->begin("2.0.0"); });
        });
        go.store(true);
        checker.join();
        starter.join();
        // The start succeeds in either order, since a check never blocks a start.
        ASSERT_TRUE(u->is_active());
        const CheckOwner o = *a->lock();
        if (*checked) {
            // The check came first: the start superseded it.
            EXPECT_FALSE(o.owning_request_id);
            EXPECT_NE(o.check_generation, (**checked).generation());
        } else {
            EXPECT_EQ(checked->error(), err(C::hardware_busy, m::FIRMWARE_BUSY));
        }
    }
}

}  // namespace
}  // namespace vk::firmware_admission
