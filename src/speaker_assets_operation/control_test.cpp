/*
 * Drives SpeakerAssetsOperationControl through its public methods with a manual clock, and checks
 * the returned states, the snapshot and their JSON byte for byte. Each test starts from a fresh
 * control in idle, so revisions can be traced from 0. Every applied change adds one, and every
 * refused or ignored call leaves the count where it was. The tests cover a whole successful sync,
 * reports that name another operation or an ended one, the mutual exclusion of syncs and status
 * reads, and when the last device status survives or is replaced.
 */
#include "speaker_assets_operation/control.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vk::speaker_assets_operation {
namespace {

using Source = config::SpeakerBootSoundSource;
using Stage = SpeakerAssetsSyncStage;
using Transport = SpeakerAssetsTransportKind;

// The default state serialized: every optional field is written as null rather than left out, and
// the keys come in the header's fixed order.
constexpr std::string_view INITIAL =
    R"({"revision":0,"phase":"idle","operation_id":null,"source":null,"channel":null,"progress":null,"result":null,)"
    R"("error":null,"status_read_in_flight":false,"last_device_status":null})";

// A success result whose fields all differ, so the JSON checks can tell them apart; finish_success
// derives the last device status from its summary.
SpeakerBootSoundSyncResult minimal_result() {
    SpeakerBootSoundSyncResult r;
    r.source_name = "极简启动";
    r.duration_ms = 260;
    r.summary.transport = Transport::wifi;
    r.summary.bank = 1;
    r.summary.generation = 7;
    // Fills the digest with bytes 0, 1, 2 and onward. The result writes it as a number array,
    // while the device status writes it as hex, so byte 31 ends that string in "1f".
    for (std::size_t i = 0; i < r.summary.bundle_sha256.size(); ++i) r.summary.bundle_sha256[i] = static_cast<std::uint8_t>(i);
    r.summary.manifest_bytes = 84;
    r.summary.payload_bytes = 6416;
    return r;
}

class OperationControl : public ::testing::Test {
protected:
    // Pins the wall clock before any call, so observed_at_unix_ms in the success JSON is exactly
    // 1700000000123.
    OperationControl() {
        clock.set_wall(time::from_unix_ms(1'700'000'000'123));
        control.clock = &clock;
    }
    std::string json() const { return write_operation_state_json(control.snapshot()); }

    time::ManualClock clock;
    SpeakerAssetsOperationControl control;
};

// The control's default snapshot and a default-constructed state serialize the same through both
// writers.
TEST_F(OperationControl, TheInitialStateAndItsJson) {
    EXPECT_EQ(json(), INITIAL);
    EXPECT_EQ(json::write(SpeakerAssetsOperationState{}), INITIAL);
}

TEST_F(OperationControl, ASuccessfulSyncFromBeginToSucceeded) {
    // Revision goes from 0 to 1, and the running state already carries a progress at
    // checking_device with 0 of 0 bytes.
    auto begun = control.begin_sync("op-1", Source::preset("minimal"));
    ASSERT_TRUE(begun) << begun.error().display_text();
    EXPECT_EQ(write_operation_state_json(*begun),
              R"({"revision":1,"phase":"running","operation_id":"op-1","source":{"kind":"preset","id":"minimal"},)"
              R"("channel":null,"progress":{"operation_id":"op-1","stage":"checking_device","completed_payload_bytes":0,)"
              R"("total_payload_bytes":0},"result":null,"error":null,"status_read_in_flight":false,"last_device_status":null})");

    // Channel: recorded once per change; a report of the other transport is ignored.
    auto connecting = control.update_channel("op-1", Transport::wifi, SpeakerAssetsChannelPhase::connecting);
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->revision, 2u);
    // The same transport and phase again is no change, so the revision stays at 2. The usb report
    // after it is ignored because wifi is the transport recorded.
    EXPECT_FALSE(control.update_channel("op-1", Transport::wifi, SpeakerAssetsChannelPhase::connecting));
    EXPECT_FALSE(control.update_channel("op-1", Transport::usb, SpeakerAssetsChannelPhase::connected));
    auto connected = control.update_channel("op-1", Transport::wifi, SpeakerAssetsChannelPhase::connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->revision, 3u);
    EXPECT_NE(write_operation_state_json(*connected).find(R"("channel":{"transport":"wifi","phase":"connected"})"),
              std::string::npos);

    // Progress: every report applies; the log line comes with a new stage only.
    log::ScopedCapture capture;
    // Every progress report applies, even at an unchanged stage: revision 4 here, 5 for the
    // 4096-byte report and 6 for committing.
    ASSERT_TRUE(control.update_progress("op-1", Stage::payload, 0, 6416));
    auto half = control.update_progress("op-1", Stage::payload, 4096, 6416);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->revision, 5u);
    EXPECT_EQ(half->progress, (SpeakerAssetsSyncProgressSnapshot{"op-1", Stage::payload, 4096, 6416}));
    ASSERT_TRUE(control.update_progress("op-1", Stage::committing, 6416, 6416));
    // Only info lines are stage lines. The repeated payload report logged none, so exactly two are
    // expected.
    std::vector<std::string> stage_lines;
    for (const auto& line : capture.sink().lines()) {
        if (line.level == log::Level::info) stage_lines.push_back(line.text);
    }
    EXPECT_EQ(stage_lines, (std::vector<std::string>{"音效同步阶段 operation=op-1 stage=Payload",
                                                     "音效同步阶段 operation=op-1 stage=Committing"}));

    // Revision 7. Success drops the channel and moves the progress to complete at 6416 of 6416. It
    // derives the last device status from the summary: bank 1 becomes active_bank, the digest
    // becomes hex, and the pinned clock gives the timestamp.
    auto done = control.finish_success("op-1", minimal_result());
    ASSERT_TRUE(done);
    EXPECT_EQ(write_operation_state_json(*done),
              R"({"revision":7,"phase":"succeeded","operation_id":"op-1","source":{"kind":"preset","id":"minimal"},)"
              R"("channel":null,"progress":{"operation_id":"op-1","stage":"complete","completed_payload_bytes":6416,)"
              R"("total_payload_bytes":6416},"result":{"source_name":"极简启动","duration_ms":260,"transport":"wifi",)"
              R"("bank":1,"generation":7,"bundle_sha256":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,)"
              R"(23,24,25,26,27,28,29,30,31],"manifest_bytes":84,"payload_bytes":6416},"error":null,)"
              R"("status_read_in_flight":false,"last_device_status":{"status":{"transport":"wifi","supported":true,)"
              R"("active_bank":1,"generation":7,"bundle_sha256":)"
              R"("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},"source":"sync",)"
              R"("observed_at_unix_ms":1700000000123}})");
    EXPECT_EQ(control.snapshot(), *done);
}

TEST_F(OperationControl, LateAndForeignReportsChangeNothing) {
    // Before any sync.
    EXPECT_FALSE(control.update_progress("op-1", Stage::payload, 1, 2));
    // With nothing running, a finish has nothing to end. With no read begun, a status result has
    // no read to finish.
    EXPECT_FALSE(control.finish_failure("op-1", {error::UserFacingErrorCode::operation_failed, "x"}));
    EXPECT_FALSE(control.finish_status_read_with(SpeakerAssetsDeviceStatus{}));

    ASSERT_TRUE(control.begin_sync("op-1", Source::disabled()));
    // While op-1 runs, every report naming op-2 is refused.
    EXPECT_FALSE(control.update_progress("op-2", Stage::payload, 1, 2));
    EXPECT_FALSE(control.update_channel("op-2", Transport::usb, SpeakerAssetsChannelPhase::connecting));
    EXPECT_FALSE(control.finish_success("op-2", minimal_result()));
    EXPECT_FALSE(control.finish_failure("op-2", {error::UserFacingErrorCode::operation_failed, "x"}));
    // Only the running operation's own id can end it; this is the second applied change, revision
    // 2.
    ASSERT_TRUE(control.finish_failure("op-1", {error::UserFacingErrorCode::speaker_transfer_failed, "传输失败"}));
    const SpeakerAssetsOperationState ended = control.snapshot();

    // The ended sync's own reports arrive late.
    EXPECT_FALSE(control.update_progress("op-1", Stage::complete, 2, 2));
    EXPECT_FALSE(control.update_channel("op-1", Transport::usb, SpeakerAssetsChannelPhase::connected));
    EXPECT_FALSE(control.finish_success("op-1", minimal_result()));
    EXPECT_EQ(control.snapshot(), ended);
    EXPECT_EQ(ended.revision, 2u);
    // Failure clears progress and result and keeps the code and message it was given.
    EXPECT_NE(write_operation_state_json(ended).find(
                  R"("progress":null,"result":null,"error":{"code":"speaker_transfer_failed","message":"传输失败"})"),
              std::string::npos)
        << write_operation_state_json(ended);
}

TEST_F(OperationControl, SyncsAndStatusReadsExcludeEachOther) {
    using error::AppError;
    // Each refusal below is a Config error, and its text depends on which activity is blocking.
    ASSERT_TRUE(control.begin_sync("op-1", Source::file("/a.wav")));
    EXPECT_EQ(control.begin_sync("op-2", Source::disabled()).error(),
              AppError::config("已有音效同步正在进行，请等待完成后再重新同步"));
    EXPECT_EQ(control.begin_status_read().error(), AppError::config("音效正在同步，请等待完成后再读取键盘状态"));
    EXPECT_EQ(control.snapshot().revision, 1u) << "a refusal changes nothing";
    ASSERT_TRUE(control.finish_success("op-1", minimal_result()));

    // Once the sync has ended a read may begin. It sets the in-flight flag and leaves the phase
    // alone.
    auto reading = control.begin_status_read();
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->status_read_in_flight);
    EXPECT_EQ(control.begin_status_read().error(), AppError::config("键盘音效状态正在读取，请稍后再试"));
    EXPECT_EQ(control.begin_sync("op-2", Source::disabled()).error(),
              AppError::config("正在读取键盘音效状态，请等待完成后再同步"));
    EXPECT_EQ(control.snapshot().phase, SpeakerAssetsOperationPhase::succeeded) << "nothing returns it to idle";
}

TEST_F(OperationControl, TheLastDeviceStatusAcrossReadsAndSyncs) {
    ASSERT_TRUE(control.begin_sync("op-1", Source::preset("soft")));
    ASSERT_TRUE(control.finish_success("op-1", minimal_result()));
    const auto from_sync = control.snapshot().last_device_status;
    ASSERT_TRUE(from_sync);
    EXPECT_EQ(from_sync->source, SpeakerAssetsDeviceStatusSource::sync);

    // A failed sync keeps it; a failed read clears the flag and keeps it.
    ASSERT_TRUE(control.begin_sync("op-2", Source::preset("soft")));
    ASSERT_TRUE(control.finish_failure("op-2", {error::UserFacingErrorCode::operation_failed, "x"}));
    EXPECT_EQ(control.snapshot().last_device_status, from_sync);
    ASSERT_TRUE(control.begin_status_read());
    // Ending the read with no status is revision 6. It clears the flag but keeps the status the
    // sync committed.
    auto failed_read = control.finish_status_read_with(std::nullopt);
    ASSERT_TRUE(failed_read);
    EXPECT_FALSE(failed_read->status_read_in_flight);
    EXPECT_EQ(failed_read->last_device_status, from_sync);

    // A read that found no bundle replaces it; a clock before 1970 reads as 0.
    clock.set_wall(time::from_unix_ms(-5000));
    ASSERT_TRUE(control.begin_status_read());
    // No active bank and 64 zero digits: the form the header gives for a keyboard that holds no
    // bundle.
    const SpeakerAssetsDeviceStatus none{Transport::usb, true, std::nullopt, 0, std::string(64, '0')};
    auto read = control.finish_status_read_with(none);
    ASSERT_TRUE(read);
    // Begin read 7, finish 8.
    EXPECT_EQ(read->revision, 8u);
    EXPECT_NE(write_operation_state_json(*read).find(
                  R"("status_read_in_flight":false,"last_device_status":{"status":{"transport":"usb","supported":true,)"
                  R"("active_bank":null,"generation":0,"bundle_sha256":"0000000000000000000000000000000000000000000000000000000000000000"},)"
                  R"("source":"status_read","observed_at_unix_ms":0}})"),
              std::string::npos)
        << write_operation_state_json(*read);
}

}  // namespace
}  // namespace vk::speaker_assets_operation
