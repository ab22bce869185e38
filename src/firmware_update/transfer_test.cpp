/*
 * Tests `transfer_firmware`, the device probes and device opening against a simulated keyboard
 * (`FirmwareFace`) in a simulated world driven by a manual clock. `run` starts a transfer on its
 * own thread and collects progress and repair authorizations, while `drive` moves the clock to the
 * next deadline whenever the transfer, rather than the keyboard, is the one waiting. Assertions
 * inspect the requests the keyboard recorded, filtered by opcode, together with the installed
 * image and the number of live USB management requests, which must be back at zero after each
 * transfer.
 */
#include "firmware_update/transfer.hpp"

#include "ai_keyboard_hid/usb_management.hpp"
#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "firmware_update/device.hpp"
#include "firmware_update/routine.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "tests/peers/keyboard/firmware_face.hpp"
#include "tests/peers/keyboard/hid_face.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace transfer_cases {

using C = FirmwareUpdateErrorCode;
using Phase = FirmwareUpdatePhase;
using peers::keyboard::FirmwareFace;
using peers::keyboard::FirmwareFaceChannel;
using peers::keyboard::FirmwareFaceRequest;
using peers::keyboard::FirmwareScript;
using peers::keyboard::FirmwareUnit;

// Two distinct identities for the same-keyboard checks.
constexpr std::uint64_t ID = 0x0605'0403'0201;
constexpr std::uint64_t OTHER_ID = 0x0A0B'0C0D'0E0F;
// Above the default running and minimum sequences of `unit()`, so a default keyboard takes a
// routine install.
constexpr std::uint32_t CANDIDATE = 20;

FirmwareUpdateCommandError err(C code, std::string_view message) { return FirmwareUpdateCommandError::make(code, message); }

// The manifest's size and digest are computed from the image itself, so the checks in `run` pass.
VerifiedBundle bundle_of(std::size_t size, std::uint32_t seq = CANDIDATE) {
    VerifiedBundle b;
    b.image.resize(size);
    // Bytes vary with position, so a write at a wrong offset changes the installed image.
    for (std::size_t i = 0; i < size; ++i) b.image[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    b.catalog.manifest.version = "2.4.0";
    b.catalog.manifest.release_seq = seq;
    b.catalog.manifest.image_size = static_cast<std::uint32_t>(size);
    b.catalog.manifest.image_sha256 = crypto::hex_lower(crypto::sha256(b.image));
    return b;
}
std::array<std::uint8_t, 32> digest_of(const VerifiedBundle& b) {
    return crypto::sha256(b.image);
}
std::vector<std::uint8_t> bytes_of(const VerifiedBundle& b, std::size_t n) {
    return std::vector<std::uint8_t>(b.image.begin(), b.image.begin() + static_cast<std::ptrdiff_t>(n));
}

// With the defaults, running 10 and minimum 10 are both below `CANDIDATE`, which is the routine
// case.
FirmwareUnit unit(std::uint32_t running = 10, std::uint32_t minimum = 10) {
    FirmwareUnit u;
    u.device_id = ID;
    u.running_sequence = running;
    u.minimum_sequence = minimum;
    return u;
}

// Copies the message into a `std::string`, because the sink's `string_view` is only valid during
// the call.
struct Progress {
    Phase phase;
    std::uint32_t bytes;
    std::string message;
};

struct Outcome {
    // Starts as an error, so a run that never assigns a result fails its checks.
    FirmwareResult<TransferOutcome> result = std::unexpected(FirmwareUpdateCommandError{});
    std::vector<Progress> progress;
    std::vector<FirmwareRepairAuthorization> authorizations;

    [[nodiscard]] bool reported(Phase phase, std::string_view message) const {
        return std::ranges::any_of(progress, [&](const Progress& p) { return p.phase == phase && p.message == message; });
    }
};

class TransferTest : public ::testing::Test {
protected:
    // The simulated HID uses the same manual clock, so keyboard timeouts and transfer pauses
    // advance together.
    TransferTest() { world.hid_sim().set_clock(clock); }

    // Each call attaches a new simulated keyboard and replaces the previous one.
    void plug(FirmwareUnit u, FirmwareScript script = {}) {
        face = std::make_unique<FirmwareFace>(world.hid_sim(), peers::keyboard::keyboard_usb_info(), u, clock);
        face->set_script(std::move(script));
    }

    // Runs the transfer on its own thread; the clock moves to the next deadline
    // whenever the transfer waits for one. `hook` sees every progress call on
    // the transfer's thread.
    Outcome run(const VerifiedBundle& bundle, std::function<void(const Progress&)> hook = {}) {
        // The sinks run on the transfer's thread. The hook is called outside the lock so it can
        // act on the keyboard, and the lock guards the pushes into `out`.
        Outcome out;
        std::mutex mutex;
        TransferProgressSink progress = [&](Phase phase, std::uint32_t bytes, std::string_view message) {
            Progress p{phase, bytes, std::string(message)};
            if (hook) hook(p);
            std::lock_guard lock(mutex);
            out.progress.push_back(std::move(p));
        };
        TransferAuthorizationSink authorize = [&](const FirmwareRepairAuthorization& a) {
            std::lock_guard lock(mutex);
            out.authorizations.push_back(a);
        };
        auto pending = std::async(std::launch::async, [&] {
            return transfer_firmware("Vellumkey AI", bundle, &cancel, progress, authorize, clock);
        });
        // `pending.get()` comes after `drive`, so the sinks never outlive the locals they capture.
        drive(pending);
        out.result = pending.get();
        return out;
    }

    template <class T>
    void drive(std::future<T>& pending) {
        // Polls instead of blocking, so time can be advanced while the transfer sleeps.
        while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            const std::size_t own = face ? face->scheduled_wakes() : 0;
            // One pending sleeper more than the keyboard's own scheduled wakes means the transfer
            // is blocked on the clock.
            if (clock.wait_for_pending(own + 1, std::chrono::milliseconds(5))) {
                // The keyboard scheduled a wake meanwhile: the extra one may be
                // its own, not the transfer's; look again.
                if (face && face->scheduled_wakes() != own) continue;
                if (auto next = clock.next_deadline()) clock.advance_to(*next);
            }
        }
    }

    // Filters the keyboard's request log. The tests use 1 for status, 2 for prepare, 3 for write
    // and 4 for commit, as their checks and labels show.
    [[nodiscard]] std::vector<FirmwareFaceRequest> of_opcode(std::uint8_t opcode) const {
        std::vector<FirmwareFaceRequest> out;
        for (const auto& r : face->requests())
            if (r.opcode == opcode) out.push_back(r);
        return out;
    }

    // Declared before `home` and `world`: members are built in declaration order, and `world`
    // takes the clock's address and the temporary directory's path.
    time::ManualClock clock;
    platform::sim::testing::TempDir home;
    platform::sim::World world{platform::sim::World::Options{.home = home.path(), .clock = &clock}};
    platform::ScopedInstall install{world};
    std::unique_ptr<FirmwareFace> face;
    // Passed as `&cancel`; a test cancels a running transfer by storing true here.
    std::atomic<bool> cancel{false};
};

TEST_F(TransferTest, AKeyboardAlreadyRunningTheReleaseGetsNothingWritten) {
    plug(unit(CANDIDATE, CANDIDATE));
    auto r = run(bundle_of(1000));
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    EXPECT_EQ(*r.result, TransferOutcome::AlreadyCurrent);
    // A single status request, with no prepare or write.
    ASSERT_EQ(face->requests().size(), 1u);
    EXPECT_EQ(face->requests()[0].opcode, 1);
    EXPECT_TRUE(r.progress.empty());
    // Zero live management requests means no handle stayed open after the transfer.
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);
}

TEST_F(TransferTest, AWholeImageIsWrittenOnceInOrderCommittedAndConfirmedAfterTheReboot) {
    plug(unit());
    const VerifiedBundle bundle = bundle_of(256 * 1024);
    auto r = run(bundle);
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    EXPECT_EQ(*r.result, TransferOutcome::Installed);
    EXPECT_EQ(face->installed_image(ID), bytes_of(bundle, bundle.image.size()));
    EXPECT_EQ(face->unit().running_sequence, CANDIDATE);

    // Every offset once, in order, 35 bytes at a time, in consecutive numbers.
    const auto writes = of_opcode(3);
    // 262,144 bytes at 35 per frame, rounded up, is 7,490 writes.
    ASSERT_EQ(writes.size(), (256 * 1024 + 34) / 35);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].argument_a, i * 35) << i;
        ASSERT_EQ(writes[i].channel, FirmwareFaceChannel::interrupt);
        if (i > 0) {
            ASSERT_EQ(writes[i].sequence, writes[i - 1].sequence + 1);
        }
    }
    // 262,144 mod 35 = 29 bytes in the last write.
    EXPECT_EQ(writes.back().payload_length, (256 * 1024) % 35);
    // The first status carries the counter's first value, prepare the next one.
    const auto all = face->requests();
    EXPECT_EQ(all[0].opcode, 1);
    // The status uses the counter's starting 1 and prepare the pre-incremented 2; the 33-byte
    // prepare payload is one byte plus the 32-byte digest.
    EXPECT_EQ(all[0].sequence, 1u);
    EXPECT_EQ(all[1].opcode, 2);
    EXPECT_EQ(all[1].sequence, 2u);
    EXPECT_EQ(all[1].argument_a, CANDIDATE);
    EXPECT_EQ(all[1].argument_b, 256u * 1024);
    EXPECT_EQ(all[1].payload_length, 33);
    // After the reboot the status goes out in a new session.
    EXPECT_NE(all.back().session, all[0].session);
    EXPECT_EQ(of_opcode(4).size(), 1u);
    EXPECT_EQ(of_opcode(6).size(), 1u);

    // Progress: the write start, steps of at least 8192 bytes, the end, then commit and reboot.
    ASSERT_GE(r.progress.size(), 4u);
    EXPECT_EQ(r.progress[0].phase, Phase::transferring);
    EXPECT_EQ(r.progress[0].bytes, 0u);
    EXPECT_EQ(r.progress[0].message, messages::WRITING);
    std::uint32_t last = 0;
    std::size_t transferring = 0;
    for (const Progress& p : r.progress) {
        if (p.phase != Phase::transferring) continue;
        ++transferring;
        if (p.bytes != 0 && p.bytes != 256u * 1024) {
            // Only the reports between the first and the last are held to the step size.
            EXPECT_GE(p.bytes - last, PROGRESS_STEP_BYTES);
        }
        last = p.bytes;
    }
    // 262,144 / 8,192 = 32 step reports, plus the start and end, is at most 34.
    EXPECT_LE(transferring, 256u * 1024 / PROGRESS_STEP_BYTES + 2);
    EXPECT_EQ(last, 256u * 1024);
    const auto n = r.progress.size();
    // `reboot_and_confirm` reports only once before its loop, so the last two reports are finalize
    // and reboot.
    EXPECT_EQ(r.progress[n - 2].phase, Phase::finalizing);
    EXPECT_EQ(r.progress[n - 2].message, messages::FINALIZING);
    EXPECT_EQ(r.progress[n - 1].phase, Phase::rebooting);
    EXPECT_EQ(r.progress[n - 1].message, messages::REBOOTING);
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);
}

TEST_F(TransferTest, WritingStartsAtTheKeyboardsCheckpoint) {
    plug(unit());
    const VerifiedBundle bundle = bundle_of(10'000);
    // The keyboard already holds the first 4,096 bytes of this image under the same digest, so
    // prepare answers 4,096.
    face->preload(ID, digest_of(bundle), CANDIDATE, 10'000, bytes_of(bundle, 4096));
    auto r = run(bundle);
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    const auto writes = of_opcode(3);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front().argument_a, 4096u);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress[0].phase, Phase::transferring);
    EXPECT_EQ(r.progress[0].bytes, 4096u);
    EXPECT_EQ(r.progress[0].message, messages::WRITING_RESUMED);
    EXPECT_EQ(face->installed_image(ID), bytes_of(bundle, bundle.image.size()));
}

TEST_F(TransferTest, AnUnplugDuringTheWritesResumesFromTheKeyboardsCheckpoint) {
    FirmwareScript script;
    script.unplug_at_bytes = 40'000;
    plug(unit(), script);
    const VerifiedBundle bundle = bundle_of(64 * 1024);
    int waits = 0;
    bool guard_free_while_waiting = false;
    auto r = run(bundle, [&](const Progress& p) {
        // On the third wait the hook checks that the guard can be taken at once, which proves the
        // transfer let the keyboard go, then plugs the keyboard back in.
        if (p.message == messages::WAITING_FOR_RECONNECT && ++waits == 3) {
            // The keyboard is released while the transfer waits for it.
            auto other = ai_keyboard_hid::UsbManagementGuard::acquire_for_firmware(std::chrono::seconds(0), clock);
            guard_free_while_waiting = other.has_value();
            face->attach();
        }
    });
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    EXPECT_EQ(*r.result, TransferOutcome::Installed);
    EXPECT_TRUE(guard_free_while_waiting);

    // The unplug shows the last count the keyboard confirmed (the write that
    // crossed 40,000 bytes was stored but never answered).
    constexpr std::uint32_t confirmed = 40'000 / 35 * 35;
    ASSERT_TRUE(r.reported(Phase::waiting_for_device, messages::WRITE_INTERRUPTED));
    const auto interrupted = std::ranges::find_if(
        r.progress, [](const Progress& p) { return p.message == messages::WRITE_INTERRUPTED; });
    EXPECT_EQ(interrupted->bytes, confirmed);
    EXPECT_EQ(interrupted->phase, Phase::waiting_for_device);
    // Writing went on from the keyboard's own checkpoint: offsets strictly rising, none twice.
    const auto writes = of_opcode(3);
    // Strictly rising offsets show that no confirmed byte was sent twice after the replug.
    for (std::size_t i = 1; i < writes.size(); ++i) ASSERT_GT(writes[i].argument_a, writes[i - 1].argument_a) << i;
    EXPECT_EQ(face->installed_image(ID), bytes_of(bundle, bundle.image.size()));
    EXPECT_TRUE(r.reported(Phase::transferring, messages::WRITING_RESUMED));
}

TEST_F(TransferTest, AnotherKeyboardAfterTheReplugEndsTheTransfer) {
    FirmwareScript script;
    script.unplug_at_bytes = 1000;
    plug(unit(), script);
    FirmwareUnit other = unit();
    other.device_id = OTHER_ID;
    auto r = run(bundle_of(5000), [&](const Progress& p) {
        // Attaches a keyboard with another device id at the first reconnect wait, so the identity
        // check ends the transfer.
        if (p.message == messages::WAITING_FOR_RECONNECT) face->attach(other);
    });
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), err(C::device_rejected, "USB 重新连接后检测到另一台键盘，已停止续传。"));
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);
}

TEST_F(TransferTest, AKeyboardThatStaysAwayEndsTheTransferAfterNinetySeconds) {
    FirmwareScript script;
    script.unplug_at_bytes = 1000;
    plug(unit(), script);
    const time::Instant start = clock.now();
    // The keyboard is never reattached, so the transfer waits until the deadline renewed by its
    // last confirmed write passes.
    auto r = run(bundle_of(5000));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), err(C::device_not_found, messages::DEVICE_NOT_FOUND));
    EXPECT_GE(clock.now() - start, TRANSFER_DEADLINE);
    // The upper bound allows for one 750 ms reopen pause past the deadline.
    EXPECT_LT(clock.now() - start, TRANSFER_DEADLINE + std::chrono::seconds(2));
}

TEST_F(TransferTest, RefusalsOfTheKeyboardDuringTheConversation) {
    struct Case {
        const char* label;
        FirmwareScript script;
        FirmwareUpdateCommandError expected;
    };
    const auto refuse = [](std::uint8_t opcode, std::uint8_t status) {
        FirmwareScript s;
        s.refuse = FirmwareScript::Refusal{opcode, status};
        return s;
    };
    FirmwareScript short_write;
    short_write.write_shortfall = 1;
    const Case cases[] = {
        {"a write confirming fewer bytes", short_write, err(C::device_rejected, messages::WRITE_OFFSET_MISMATCH)},
        {"commit answered 13", refuse(4, 13), err(C::device_rejected, messages::IMAGE_DIGEST_MISMATCH)},
        {"commit answered 2", refuse(4, 2), err(C::device_rejected, "键盘拒绝固件更新请求（设备状态码 2）。")},
        {"prepare answered 5", refuse(2, 5), err(C::external_power_required, messages::EXTERNAL_POWER)},
        {"prepare answered 8", refuse(2, 8), err(C::device_rejected, messages::BOARD_OR_SEQUENCE_REJECTED)},
        {"prepare answered 10", refuse(2, 10), err(C::device_rejected, messages::IMAGE_TOO_LARGE)},
        {"prepare answered 14", refuse(2, 14), err(C::device_rejected, messages::IMAGE_SIGNATURE_REJECTED)},
        {"prepare answered 7", refuse(2, 7), err(C::device_rejected, "键盘拒绝固件更新请求（设备状态码 7）。")},
        {"a write answered 13", refuse(3, 13), err(C::device_rejected, messages::IMAGE_DIGEST_MISMATCH)},
    };
    for (const Case& c : cases) {
        plug(unit(), c.script);
        auto r = run(bundle_of(500));
        ASSERT_FALSE(r.result) << c.label;
        EXPECT_EQ(r.result.error(), c.expected) << c.label;
        // No refused case may leave the complete image installed.
        EXPECT_FALSE(face->installed_image(ID).size() == 500) << c.label;
        EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u) << c.label;
        face.reset();
    }
}

TEST_F(TransferTest, ABusyKeyboardIsWaitedForFiveSeconds) {
    for (auto [busy, ok] : {std::pair{std::chrono::milliseconds(4000), true}, std::pair{std::chrono::milliseconds(5200), false}}) {
        FirmwareScript script;
        // Measured from the clock's current time, which earlier iterations have moved on.
        script.busy_until = clock.now() + busy;
        plug(unit(), script);
        auto r = run(bundle_of(300));
        EXPECT_TRUE(r.reported(Phase::waiting_for_device, messages::DEVICE_BUSY_WAITING));
        if (ok) {
            ASSERT_TRUE(r.result) << debug_text(r.result.error());
            EXPECT_EQ(*r.result, TransferOutcome::Installed);
            // Every resend of prepare takes a new number.
            const auto prepares = of_opcode(2);
            // About 4 s of busy replies at 200 ms pauses gives at least 20 prepares.
            ASSERT_GE(prepares.size(), 20u);
            for (std::size_t i = 1; i < prepares.size(); ++i) EXPECT_GT(prepares[i].sequence, prepares[i - 1].sequence);
        } else {
            ASSERT_FALSE(r.result);
            EXPECT_EQ(r.result.error(), err(C::hardware_busy, messages::DEVICE_BUSY));
            // Refused while busy, before any write.
            EXPECT_TRUE(of_opcode(3).empty());
        }
        face.reset();
    }
}

TEST_F(TransferTest, ALostRebootAcknowledgementStillEndsInstalled) {
    FirmwareScript script;
    script.reboot_ack = false;
    plug(unit(), script);
    log::ScopedCapture capture;
    auto r = run(bundle_of(700));
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    EXPECT_EQ(*r.result, TransferOutcome::Installed);
    // The transfer succeeds anyway, because the keyboard comes back running the candidate and the
    // lost answer is only logged.
    EXPECT_TRUE(capture.sink().contains("Firmware reboot acknowledgement was lost: "));
    EXPECT_TRUE(capture.sink().contains("; device fallback reboot remains armed"));
}

TEST_F(TransferTest, AKeyboardThatNeverComesBackWithTheReleaseEndsAfterSixtySeconds) {
    FirmwareScript script;
    // 120 s away is longer than the 60-second confirm deadline.
    script.reboot_off = std::chrono::seconds(120);
    plug(unit(), script);
    auto r = run(bundle_of(700));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), err(C::transport, messages::CONFIRM_TIMEOUT));
}

TEST_F(TransferTest, TheLegacyChannelWithAnOlderReleaseRecordsTheRepairAndInstalls) {
    FirmwareUnit u = unit();
    u.capabilities = 0x01;  // the interrupt channel without its security
    FirmwareScript script;
    // These script flags shape only the simulated replies; the transfer must still bind the legacy
    // channel.
    script.noise_ahead = true;
    script.bare_replies = true;
    plug(u, script);
    const VerifiedBundle bundle = bundle_of(2000);
    auto r = run(bundle);
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    EXPECT_EQ(*r.result, TransferOutcome::Installed);
    ASSERT_FALSE(r.authorizations.empty());
    // Recorded from the first status: running 10 and minimum 10 below candidate 20, on the legacy
    // channel.
    EXPECT_EQ(r.authorizations[0], (FirmwareRepairAuthorization{"2.4.0", bundle.catalog.manifest.image_sha256, CANDIDATE,
                                                                10, 10, ID,
                                                                FirmwareRepairReason::legacy_transport_unavailable}));
    // Only the first status went over the interrupt channel.
    const auto all = face->requests();
    EXPECT_EQ(all[0].channel, FirmwareFaceChannel::interrupt);
    // Once bound, every request after the probing status goes over the feature channel.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].channel, FirmwareFaceChannel::feature) << i;
    EXPECT_EQ(face->installed_image(ID), bytes_of(bundle, bundle.image.size()));
}

TEST_F(TransferTest, TheRoutineDecision) {
    struct Case {
        const char* label;
        FirmwareUnit unit;
        std::optional<FirmwareUpdateCommandError> expected;  // none: installs
        std::optional<FirmwareRepairReason> repair;
    };
    const auto with = [](std::uint32_t running, std::uint32_t minimum, bool security, std::uint8_t confirmed,
                         bool power = true) {
        FirmwareUnit u = unit(running, minimum);
        u.security_available = security;
        u.security_confirmed = confirmed;
        u.external_power = power;
        return u;
    };
    const auto downgrade = err(C::downgrade_rejected, "键盘已记录更高的发布版本，当前官方版本不能安全安装。");
    const auto security = err(C::device_security_unavailable, "当前键盘需要先恢复为最新官方版本。");
    const auto history = err(C::release_history_conflict, messages::RELEASE_HISTORY);
    using R = FirmwareRepairReason;
    // With candidate 20: minimum 25 with running 10 is a downgrade; minimum 20 is a history
    // conflict; without security, or with security unconfirmed, only a minimum above 20 is a
    // downgrade; minimum 15 with security is routine. Missing power is refused before the routine
    // decision, so it records no repair.
    const Case cases[] = {
        {"minimum above the candidate, running below", with(10, 25, true, 1), downgrade, std::nullopt},
        {"minimum equal to the candidate, running below", with(10, CANDIDATE, true, 1), history, R::release_history_conflict},
        {"security unavailable, minimum above", with(10, 25, false, 1), downgrade, std::nullopt},
        {"security unavailable", with(10, 10, false, 1), security, R::security_unavailable},
        {"security not confirmed, minimum above", with(10, 25, true, 0), downgrade, std::nullopt},
        {"security not confirmed", with(10, 15, true, 0), security, R::security_unavailable},
        {"no external power", with(10, 10, true, 1, false), err(C::external_power_required, messages::EXTERNAL_POWER),
         std::nullopt},
        {"routine", with(10, 15, true, 1), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        plug(c.unit);
        auto r = run(bundle_of(100));
        if (c.expected) {
            ASSERT_FALSE(r.result) << c.label;
            EXPECT_EQ(r.result.error(), *c.expected) << c.label;
            // Every refusal comes from the first status, before any prepare is sent.
            EXPECT_TRUE(of_opcode(2).empty()) << c.label;
        } else {
            ASSERT_TRUE(r.result) << c.label << ": " << debug_text(r.result.error());
        }
        if (c.repair) {
            ASSERT_EQ(r.authorizations.size(), 1u) << c.label;
            EXPECT_EQ(r.authorizations[0].reason, *c.repair) << c.label;
            EXPECT_EQ(r.authorizations[0].running_sequence, c.unit.running_sequence) << c.label;
            EXPECT_EQ(r.authorizations[0].minimum_sequence, c.unit.minimum_sequence) << c.label;
            EXPECT_EQ(r.authorizations[0].device_id, ID) << c.label;
        } else {
            EXPECT_TRUE(r.authorizations.empty()) << c.label;
        }
        face.reset();
    }
}

TEST_F(TransferTest, AKeyboardThatLostPartOfTheImageBeforeTheCommitIsWrittenAgainFromItsCheckpoint) {
    plug(unit());
    const VerifiedBundle bundle = bundle_of(3000);
    bool truncated = false;
    auto r = run(bundle, [&](const Progress& p) {
        if (p.phase == Phase::finalizing && !truncated) {
            truncated = true;
            // At the finalize report, the keyboard is cut back to 1,050 bytes (30 frames of 35),
            // so the prepare in `finalize` sends writing back to that offset.
            face->preload(ID, digest_of(bundle), CANDIDATE, 3000, bytes_of(bundle, 1050));
        }
    });
    ASSERT_TRUE(r.result) << debug_text(r.result.error());
    EXPECT_TRUE(r.reported(Phase::transferring, messages::RESTART_RESUMED));
    const auto writes = of_opcode(3);
    // Offset 1,050 is written once in the first pass and once after the truncation.
    EXPECT_EQ(std::ranges::count_if(writes, [](const FirmwareFaceRequest& w) { return w.argument_a == 1050; }), 2);
    EXPECT_EQ(face->installed_image(ID), bytes_of(bundle, bundle.image.size()));
}

TEST_F(TransferTest, CancellingInsideAnExchangeEndsAtOnceWithTheKeyboardReleased) {
    FirmwareScript script;
    script.silent = true;
    // A silent keyboard leaves the first exchange waiting for its answer.
    plug(unit(), script);
    std::future<FirmwareResult<TransferOutcome>> pending = std::async(std::launch::async, [&] {
        return transfer_firmware("Vellumkey AI", bundle_of(100), &cancel, {}, {}, clock);
    });
    // The transfer is waiting for an answer: cancel, then let its read end.
    ASSERT_TRUE(clock.wait_for_pending(1, std::chrono::seconds(10)));
    cancel.store(true);
    drive(pending);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), err(C::cancelled, messages::CANCELLED));
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);
    // At most the one status was sent, and the guard count shows the keyboard was released.
    EXPECT_LE(face->requests().size(), 1u);
}

TEST_F(TransferTest, AfterALostConnectionTheKeyboardIsReleasedBeforeTheTransferSleeps) {
    // The keyboard comes back silent: each status fails, and the transfer
    // waits before it reopens, with the channel free for others.
    FirmwareScript script;
    // The unplug after 1,000 bytes brings the transfer to its reconnect wait, where the sink swaps
    // in a silent script and reattaches the keyboard.
    script.unplug_at_bytes = 1000;
    plug(unit(), script);
    std::mutex mutex;
    std::condition_variable changed;
    int resumes = 0;
    auto pending = std::async(std::launch::async, [&] {
        TransferProgressSink progress = [&](Phase, std::uint32_t, std::string_view message) {
            if (message == messages::WAITING_FOR_RECONNECT) {
                FirmwareScript silent;
                silent.silent = true;
                face->set_script(silent);
                face->attach();
            }
            if (message == messages::RESUMING_FROM_CHECKPOINT) {
                std::lock_guard lock(mutex);
                ++resumes;
                changed.notify_all();
            }
        };
        return transfer_firmware("Vellumkey AI", bundle_of(5000), &cancel, progress, {}, clock);
    });
    // Move time on until the first silent status has failed. The lock is held
    // while time moves, so a resume reported meanwhile waits in the sink before
    // the transfer lets the keyboard go and sleeps: time never passes that sleep.
    for (;;) {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return resumes > 0; })) break;
        const std::size_t own = face->scheduled_wakes();
        if (clock.wait_for_pending(own + 1, std::chrono::milliseconds(5))) {
            if (face->scheduled_wakes() != own) continue;
            if (auto next = clock.next_deadline()) clock.advance_to(*next);
        }
    }
    // It now sleeps 500 ms; another user's blocking acquire returns at once.
    ASSERT_TRUE(clock.wait_for_pending(face->scheduled_wakes() + 1, std::chrono::seconds(10)));
    // (The guard is let go on the thread that took it.)
    auto other = std::async(std::launch::async, [] { return ai_keyboard_hid::UsbManagementGuard::acquire().has_value(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    // Cancelling while it sleeps ends the transfer at the next cancel check.
    cancel.store(true);
    drive(pending);
    EXPECT_EQ(pending.get().error().code, C::cancelled);
}

// ---- the probes of a check and of a recovery ------------------------------------------

TEST_F(TransferTest, TheDeviceProbeAndTheBootIdentity) {
    // Minimum 14 above running 12; the probes report both as read.
    plug(unit(12, 14));
    auto probed = preflight_firmware_device("Vellumkey AI", clock);
    ASSERT_TRUE(probed) << debug_text(probed.error());
    EXPECT_EQ(probed->running_sequence, 12u);
    EXPECT_EQ(probed->minimum_sequence, 14u);
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);

    auto identity = query_recovery_boot_identity("Vellumkey AI", false, clock);
    ASSERT_TRUE(identity) << debug_text(identity.error());
    // The identity text is built from `ID`; `content_ready` is false since no import was asked
    // for.
    EXPECT_EQ(identity->device_identity, "01:02:03:04:05:06");
    EXPECT_EQ(identity->running_sequence, 12u);
    EXPECT_FALSE(identity->content_ready);

    // The content import is asked for on the same handle; this keyboard does not answer it.
    auto pending = std::async(std::launch::async, [&] { return query_recovery_boot_identity("Vellumkey AI", true, clock); });
    // Run on a thread and driven, because the unanswered request waits on the clock.
    drive(pending);
    auto unconfirmed = pending.get();
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error(), err(C::recovery_boot_unconfirmed, "尚未确认原有设置已完成导入，请保持连接后重试。"));

    face.reset();
    FirmwareUnit unsecured = unit(12, 14);
    // A keyboard without confirmed security is not accepted as running official firmware.
    unsecured.security_confirmed = 0;
    plug(unsecured);
    auto not_official = query_recovery_boot_identity("Vellumkey AI", false, clock);
    ASSERT_FALSE(not_official);
    EXPECT_EQ(not_official.error(), err(C::device_changed, "尚未确认目标键盘已正常运行官方固件。"));

    // Answered over the legacy channel while the secured channel is offered.
    face.reset();
    FirmwareScript silent;
    // Only the interrupt channel is silent, so the keyboard answers over the legacy channel while
    // offering the secured one.
    silent.interrupt_silent = true;
    plug(unit(12, 14), silent);
    auto over_legacy = std::async(std::launch::async, [&] { return preflight_firmware_device("Vellumkey AI", clock); });
    drive(over_legacy);
    auto restart = over_legacy.get();
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error(), err(C::update_channel_unavailable, messages::CHANNEL_NEEDS_RESTART));
}

// ---- opening the keyboard ----------------------------------------------------------

class OpenTest : public TransferTest {};

TEST_F(OpenTest, OpeningTheKeyboardAndItsRefusals) {
    // Nothing plugged in.
    auto none = open_firmware_device("Vellumkey AI", clock);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), err(C::device_not_found, "没有找到键盘 USB 管理通道，请使用可传输数据的 USB 线连接键盘。"));
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);

    // One keyboard: opened shared, guard held until the handle goes.
    plug(unit());
    {
        auto opened = open_firmware_device("Vellumkey AI", clock);
        ASSERT_TRUE(opened) << debug_text(opened.error());
        EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 1u);
        // The open is shared: one handle and no exclusive open.
        auto device = world.hid_sim().find("sim:keyboard-usb");
        ASSERT_TRUE(device);
        EXPECT_EQ(device->open_handles(), 1u);
        EXPECT_EQ(device->exclusive_opens(), 0u);
    }
    // The guard count returns to zero when the handle leaves the scope.
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);

    // The context cannot be made.
    world.faults().fail("hid.context", "", "no hid manager", 1);
    auto context = open_firmware_device("Vellumkey AI", clock);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), err(C::transport, "无法初始化键盘 USB 通道，请重新连接数据线。"));

    // A second keyboard: refused before any open.
    peers::keyboard::FirmwareFace second(world.hid_sim(), peers::keyboard::keyboard_usb_info("sim:keyboard-usb-2"),
                                         unit(), clock);
    // Any open of the first keyboard would fail loudly, so the ambiguity must be found before any
    // open.
    world.faults().fail("hid.open", "sim:keyboard-usb", "must not be opened");
    auto two = open_firmware_device("Vellumkey AI", clock);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), err(C::device_ambiguous,
                               "检测到多台 Vellumkey USB 键盘。为避免更新错误设备，请只保留目标键盘后重试。"));
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 0u);
}

TEST_F(OpenTest, AChannelHeldByAnotherOperationForASecondIsHardwareBusy) {
    plug(unit());
    // The guard held by this thread keeps the channel busy.
    auto held = ai_keyboard_hid::UsbManagementGuard::acquire();
    ASSERT_TRUE(held);
    log::ScopedCapture capture;
    auto pending = std::async(std::launch::async, [&] { return open_firmware_device("Vellumkey AI", clock); });
    // `open_firmware_device` waits on the clock for the guard, so driving advances time until it
    // gives up.
    drive(pending);
    auto busy = pending.get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), err(C::hardware_busy, "键盘 USB 管理通道正在执行其他操作，请稍后重试。"));
    EXPECT_TRUE(capture.sink().contains("Firmware USB management channel is busy: "));
    // The one remaining request is the guard still held by the test.
    EXPECT_EQ(ai_keyboard_hid::usb_management_requests().load(), 1u);
}

}  // namespace transfer_cases
}  // namespace
}  // namespace vk::firmware_update
