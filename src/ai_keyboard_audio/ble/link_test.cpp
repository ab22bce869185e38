// The stream slot, the opening of the audio link, the control writer, the
// notification pump and the V5 Start negotiation against the keyboard peer
// on the simulated Bluetooth world and a manual clock.

#include "ai_keyboard_audio/ble/link.hpp"
#include "ai_keyboard_audio/ble/opus_library.hpp"
#include "ai_keyboard_audio/ble/testing.hpp"
#include "base/dynlib/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::ai_keyboard_audio::ble {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace link_cases {

using namespace std::chrono_literals;
using platform::sim::BleBehaviour;
using platform::sim::BleOperation;
namespace kb = peers::keyboard;

// Fixed session id handed to both the control writer and the Start negotiation, so records the
// face builds with it match and ones built with SESSION + 1 read as another session's.
constexpr std::uint64_t SESSION = 0xABCDEF0102030405ull;
// Key of the keyboard peripheral in the simulated world, used to set and release per-operation
// behaviour for its writes and notify subscriptions.
const std::string KBD(kb::KEYBOARD_BLE_UUID);

// The three pieces that open_task builds in turn; each is optional so a case can hold a partly
// built set and the destructor can reset them one by one.
struct Opened {
    std::optional<AudioLink> link;
    std::optional<BleNotificationPump> pump;
    std::optional<BleControlWriter> writer;
};

class BleLinkTest : public testing::BleAudioTest {
protected:
    // Resets in the reverse order of open_task, the writer and pump before the link whose
    // peripheral and characteristics they were spawned from, then settles the runtime while the
    // fixture still exists.
    ~BleLinkTest() override {
        opened.writer.reset();
        opened.pump.reset();
        opened.link.reset();
        settle();
    }

    // Each step returns early with its failure, so a partly built Opened is dropped and never
    // reaches `opened`; the writer and pump are spawned only after the subscription succeeded.
    async::Task<Result<Opened, BleAudioRecordingFailure>> open_task() {
        auto session = co_await acquire_audio_session(env, "", std::string(RECORDING_GATT_PURPOSE), request_rx);
        // Alternative 1 of the acquired session becomes a NotReady failure with the text
        // "changed"; alternative 2 already holds a failure and is passed on unchanged.
        if (session.index() == 1) co_return std::unexpected(BleAudioRecordingFailure::not_ready("changed"));
        if (session.index() == 2) co_return std::unexpected(std::get<2>(std::move(session)));
        // A failure here comes before any subscription or writer exists, which is why the case
        // without Opus sees no write reach the keyboard.
        auto link = prepare_audio_link(std::get<0>(std::move(session)));
        if (!link) co_return std::unexpected(std::move(link).error());
        Opened out;
        out.link.emplace(std::move(*link));
        auto stream = co_await subscribe_audio_link(*out.link);
        if (!stream) co_return std::unexpected(std::move(stream).error());
        // The pump is told the audio characteristic's uuid; notifications from other
        // characteristics are kept out of its packet queue, as
        // OtherCharacteristicsNeverReachThePacketQueue checks.
        out.pump.emplace(spawn_notification_pump(env, std::move(*stream), out.link->audio.uuid));
        // The writer stamps SESSION into each control record it sends, which
        // TerminalCommandsOvertakeQueuedOnes reads back from the face.
        out.writer.emplace(spawn_control_writer(env, out.link->session.peripheral(), out.link->control, SESSION));
        co_return std::move(out);
    }
    // Opens the link into `opened`; the failure otherwise.
    std::optional<BleAudioRecordingFailure> open() {
        auto r = run(open_task());
        if (!r) return std::move(r).error();
        // `opened` is replaced only on success, so a failed open leaves the previous contents in
        // place.
        opened = std::move(*r);
        return std::nullopt;
    }
    async::JoinHandle<Result<bool, BleAudioRecordingFailure>> negotiate() {
        // The seeded generator `order` is passed in, and settle lets the spawned negotiation begin
        // before the case notifies or moves the clock.
        auto h = rt->spawn(negotiate_v5_start(*opened.writer, *opened.pump, request_rx, SESSION, clock, order));
        settle();
        return h;
    }
    template <class T>
    T outcome(async::JoinHandle<T>& h) {
        EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
        auto r = h.try_join();
        if (!r || !*r) throw std::runtime_error("task failed");
        return std::move(r->value());
    }
    // The next case starts from a manager that knows nothing yet.
    void fresh_manager() {
        // Replaces the device manager and points env at the new one, so peripherals added for an
        // earlier loop case are not already known; bridge mode always reads false.
        devices = ai_keyboard_device::AiKeyboardDeviceManager::create(
            {.clock = &clock, .initialize_executor = rt->executor(), .bridge_mode = [] { return false; }});
        env.devices = devices;
    }
    // Counts write operations in the simulated world's event log, a held write included: in
    // AHungWriteFillsTheQueueAndTimesOut the held first command already counts as 1.
    std::size_t writes() {
        std::size_t n = 0;
        for (const auto& e : ble.events()) n += e.op == BleOperation::write;
        return n;
    }

    // The request watch starts at Continue; request_if_continuing replaces only that value, so
    // Finish or Abort, once set, stays.
    std::pair<RequestSender, RequestReceiver> request = async::watch<RecordingRequest>(RecordingRequest::Continue);
    RequestSender& request_tx = request.first;
    RequestReceiver& request_rx = request.second;
    // A fixed seed makes the generator handed to negotiate_v5_start produce the same sequence on
    // each run.
    std::minstd_rand order{11};
    Opened opened;
};

TEST_F(BleLinkTest, OneStreamAtATime) {
    // The returned guard holds the single stream slot for as long as `first` keeps it.
    auto first = try_acquire_ble_audio_stream(*owner, RECORDING_PURPOSE);
    ASSERT_TRUE(first);
    auto second = try_acquire_ble_audio_stream(*owner, PROBE_PURPOSE);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "BLE audio probe cannot start while another BLE audio stream owns the keyboard");
    // Overwriting `first` destroys the guard it held, which frees the slot for the probe.
    first = std::unexpected(std::string());
    EXPECT_TRUE(try_acquire_ble_audio_stream(*owner, PROBE_PURPOSE)) << "free again once the guard is gone";
}

TEST_F(BleLinkTest, OnlyContinueIsEverReplaced) {
    // Continue replacing Continue counts as no change and returns false; Finish then replaces
    // Continue, and Abort is refused because the value is no longer Continue.
    EXPECT_FALSE(request_if_continuing(request_tx, RecordingRequest::Continue));
    EXPECT_TRUE(request_if_continuing(request_tx, RecordingRequest::Finish));
    EXPECT_FALSE(request_if_continuing(request_tx, RecordingRequest::Abort));
    EXPECT_EQ(request_rx.borrow(), RecordingRequest::Finish);
}

TEST_F(BleLinkTest, OpeningFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        kb::GattFaceOptions gatt;
        std::string expected;  // a part of the message
    };
    // `.missing` leaves one characteristic out of the peripheral; as the expected texts show, 6 is
    // the audio notification characteristic and 5 the control one. Each expected string only has
    // to appear somewhere in the message.
    const std::vector<Case> cases = {
        {"no audio characteristic", {.missing = 6},
         "BLE_GATT_LIFECYCLE_STALE: RE Dedizoda 'Vellumkey AI' 已取得 GATT 会话，但当前连接中的BLE 音频通知特征 "
         "7d2f4d10-6f6b-4a2d-8b01-6d4653320006 已不可用；连接可能刚刚切换"},
        {"no control characteristic", {.missing = 5}, "7d2f4d10-6f6b-4a2d-8b01-6d4653320005"},
    };
    for (const auto& c : cases) {
        // Each case adds its own peripheral, and fresh_manager at the end of the loop keeps the
        // next case from starting with a manager that already knows the previous one.
        ble.add_peripheral(kb::keyboard_gatt_peripheral(c.gatt));
        auto failure = open();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->reason, BleAudioRecordingFailureReason::NotReady);
        EXPECT_NE(failure->message.find(c.expected), std::string::npos) << c.name << ": " << failure->message;
        fresh_manager();
    }
}

TEST_F(BleLinkTest, WithoutOpusTheLinkIsNotReadyAndNothingIsWrittenToTheKeyboard) {
    add_keyboard();
    // While `hide` lives, the Opus soname cannot be opened, so the link fails when it is prepared.
    // `rfind(..., 0) == 0` checks that the message starts with the DECODER_LIBRARY_MISSING text
    // followed by the loader's error.
    dynlib::testing::HiddenLibrary hide(OPUS_SONAME);
    auto failure = open();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, BleAudioRecordingFailureReason::NotReady);
    EXPECT_EQ(failure->message.rfind("BLE Opus decoder library cannot be opened: libvk-absent-libopus.so.0", 0), 0u)
        << failure->message;
    EXPECT_EQ(writes(), 0u);
}

TEST_F(BleLinkTest, ASubscriptionThatFailsIsAFailure) {
    add_keyboard();
    // Subscribing to notifications fails with "denied"; the message prefixes the runtime error
    // text with the subscription context.
    ble.set_behaviour(KBD, BleOperation::set_notify, BleBehaviour{.mode = BleBehaviour::Mode::fail, .error = "denied"});
    auto failure = open();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "config: 订阅BLE 音频通知失败: Runtime Error: denied") << failure->message;
}

// The first write is held, so it never completes. Sixteen more commands fit in the queue behind
// it, the seventeenth is refused, and the held write fails the writer at 5 s.
TEST_F(BleLinkTest, AHungWriteFillsTheQueueAndTimesOut) {
    add_keyboard();
    ASSERT_FALSE(open());
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    ASSERT_TRUE(opened.writer->queue(Opcode::credit, 1));
    // The library's worker hands the write on by itself, perhaps a moment later.
    ASSERT_TRUE(eventually([&] { return writes() == 1u; })) << "the first command is in flight";
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(opened.writer->queue(Opcode::credit, 2 + i)) << i;
    auto full = opened.writer->queue(Opcode::credit, 99);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "BLE control writer queue is full");

    // At 4.9 s no failure is published yet; the next 100 ms reaches the 5 s write timeout.
    advance(4900ms);
    EXPECT_EQ(opened.writer->failure().borrow(), std::nullopt);
    advance(100ms);
    // The failure watch losing its sender shows that the writer task has ended; later queue calls
    // report the same timeout text.
    ASSERT_TRUE(eventually([&] { return opened.writer->failure().sender_gone(); }));
    EXPECT_EQ(opened.writer->failure().borrow(), "BLE control write timed out");
    auto after = opened.writer->queue(Opcode::credit, 100);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "BLE control write timed out");
    EXPECT_EQ(writes(), 1u) << "nothing queued behind the hung write went out";
}

// Credit 1 is held in flight and Credit 2 waits in the queue when Abort 7 is sent as a terminal
// command. After the release, the face sees Credit 1, then Abort, then Credit 2; the wire opcodes
// are 4 for Abort and 3 for Credit.
TEST_F(BleLinkTest, TerminalCommandsOvertakeQueuedOnes) {
    add_keyboard();
    ASSERT_FALSE(open());
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    ASSERT_TRUE(opened.writer->queue(Opcode::credit, 1));
    settle();
    ASSERT_TRUE(opened.writer->queue(Opcode::credit, 2));
    auto terminal = rt->spawn(opened.writer->send_terminal(Opcode::abort, 7));
    settle();
    // Behaviour is reset to default before the release, so the writes that follow go through
    // instead of being held again.
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{});
    ble.release(KBD, BleOperation::write);
    auto done = outcome(terminal);
    EXPECT_TRUE(done) << done.error();
    // The face is polled until at least three records arrive, then the count must be exactly
    // three, so no extra write slipped in.
    ASSERT_TRUE(eventually([&] { return face->controls().size() >= 3; }));
    auto seen = face->controls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].argument, 1u);
    EXPECT_EQ(seen[1].opcode, 4) << "Abort before the queued Credit";
    EXPECT_EQ(seen[1].argument, 7u);
    EXPECT_EQ(seen[1].session_id, SESSION);
    EXPECT_TRUE(seen[1].well_formed);
    EXPECT_EQ(seen[2].opcode, 3);
}

TEST_F(BleLinkTest, TerminalAfterAnOrderlyEndOrAFailedWrite) {
    add_keyboard();
    ASSERT_FALSE(open());
    // stop_queue ends the writer in order: the failure watch's sender goes away while its value
    // stays empty, which tells this end apart from a failed write.
    opened.writer->stop_queue();
    ASSERT_TRUE(eventually([&] { return opened.writer->failure().sender_gone(); }));
    EXPECT_EQ(opened.writer->failure().borrow(), std::nullopt) << "an orderly end";
    auto h = rt->spawn(opened.writer->send_terminal(Opcode::abort, 0));
    auto r = outcome(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BLE control writer stopped before terminal cleanup");

    // A fresh writer on the same link's peripheral and control characteristic; writes on it fail
    // at once, and the terminal command reports that write error with the writer's own prefix.
    opened.writer.emplace(spawn_control_writer(env, opened.link->session.peripheral(), opened.link->control, SESSION));
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{.mode = BleBehaviour::Mode::fail, .error = "gone"});
    auto failed = rt->spawn(opened.writer->send_terminal(Opcode::abort, 3));
    auto f = outcome(failed);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "BLE control write failed: Runtime Error: gone");
}

TEST_F(BleLinkTest, ATerminalCommandStillQueuedWhenTheWriterEndsIsDropped) {
    add_keyboard();
    ASSERT_FALSE(open());
    ble.set_behaviour(KBD, BleOperation::write, BleBehaviour{.mode = BleBehaviour::Mode::hold});
    ASSERT_TRUE(opened.writer->queue(Opcode::credit, 1));
    settle();
    auto h = rt->spawn(opened.writer->send_terminal(Opcode::abort, 0));
    settle();
    // The queued write times out at 5 s and ends the writer: the terminal
    // command is dropped unanswered.
    advance(5s);
    auto r = outcome(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BLE control writer stopped before terminal cleanup");
}

TEST_F(BleLinkTest, OtherCharacteristicsNeverReachThePacketQueue) {
    add_keyboard();
    ASSERT_FALSE(open());
    // The status characteristic notifies too, once the program subscribes to it.
    auto status = opened.link->session.characteristic(ai_keyboard_device::keyboard_uuid(3));
    ASSERT_TRUE(status);
    auto subscribed = run(opened.link->session.peripheral().subscribe(*status));
    ASSERT_TRUE(subscribed);
    // A notification on the status characteristic, followed by one on the audio characteristic;
    // only the second may reach the packet queue.
    EXPECT_TRUE(face->notify_other(3, {1, 2, 3}));
    EXPECT_TRUE(face->notify({9, 9}));
    std::optional<Packet> first;
    // Polls until one packet arrives. The try_recv afterwards must find nothing, so the status
    // bytes were never queued.
    ASSERT_TRUE(eventually([&] {
        auto r = opened.pump->packets().try_recv();
        if (r) first = std::move(*r);
        return first.has_value();
    }));
    EXPECT_EQ(*first, (Packet{9, 9}));
    EXPECT_FALSE(opened.pump->packets().try_recv());
}

TEST_F(BleLinkTest, APumpThatOverflowsEndsWithItsText) {
    add_keyboard();
    ASSERT_FALSE(open());
    // 65 notifications against a pump bounded at 64 packets: the 65th ends the pump with its
    // overflow text.
    for (int i = 0; i < 65; ++i) face->notify({static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(eventually([&] { return opened.pump->failure().sender_gone(); }));
    EXPECT_EQ(opened.pump->failure().borrow(), "BLE notification pump exceeded its bounded 64-packet queue");
    int drained = 0;
    while (opened.pump->packets().try_recv()) ++drained;
    // The 64 packets queued before the overflow can still be drained after the pump has ended.
    EXPECT_EQ(drained, 64) << "what was queued is still delivered";
}

// An empty `failure` means the Start must be acknowledged. `reason` defaults to NotReady, and only
// the two power rejections set it.
struct StartCase {
    const char* name;
    kb::BleAudioScript script;
    std::optional<std::string> failure;  // none: acknowledged
    BleAudioRecordingFailureReason reason = BleAudioRecordingFailureReason::NotReady;
};

TEST_F(BleLinkTest, StartNegotiationOutcomes) {
    using S = kb::BleAudioScript;
    // The reject cases follow start_rejection_failure: result 2 is named NotReady, and detail 1 or
    // 2 turns the reason into LowPower or PowerMeasurementUnavailable; result 4 with any other
    // detail stays NotReady. The window case shows that 32 is requested.
    const std::vector<StartCase> cases = {
        {"acknowledged", {}, std::nullopt},
        {"window 16", {.start = S::Start::wrong_window, .window = 16},
         "BLE audio V5 window mismatch: requested 32, accepted 16"},
        {"audio first", {.audio_before_ack = true}, "BLE audio arrived before the V5 Start acknowledgement"},
        {"low power", {.start = S::Start::reject, .reject_result = 2, .reject_detail = 1},
         "BLE audio V5 Start rejected: NotReady detail=1", BleAudioRecordingFailureReason::LowPower},
        {"power unknown", {.start = S::Start::reject, .reject_result = 2, .reject_detail = 2},
         "BLE audio V5 Start rejected: NotReady detail=2",
         BleAudioRecordingFailureReason::PowerMeasurementUnavailable},
        {"stale", {.start = S::Start::reject, .reject_result = 4, .reject_detail = 9},
         "BLE audio V5 Start rejected: StaleSession detail=9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_keyboard(c.script);
        auto failed = open();
        ASSERT_FALSE(failed) << failed->message;
        auto h = negotiate();
        auto r = outcome(h);
        if (!c.failure) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(*r);
            // An acknowledged Start must log its line exactly once, with the session, window 32
            // and detail 0.
            EXPECT_EQ(lines("Bluetooth keyboard V5 Start acknowledged session=" + std::to_string(SESSION) +
                            " window=32 detail=0"),
                      1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *c.failure);
            EXPECT_EQ(r.error().reason, c.reason);
        }
        // The link, face and manager are cleared between cases, so the next script runs against a
        // newly added keyboard.
        opened = Opened{};
        face.reset();
        settle();
        fresh_manager();
    }
}

TEST_F(BleLinkTest, BusyIsIgnoredUntilTheDeadline) {
    add_keyboard({.start = kb::BleAudioScript::Start::busy});
    ASSERT_FALSE(open());
    auto h = negotiate();
    // After 1.9 s of Busy answers the negotiation is still waiting; the next 100 ms brings the
    // clock to 2 s, and the Start deadline ends it with a timeout.
    advance_in(1900ms, 50ms);
    EXPECT_FALSE(h.is_finished());
    advance_in(100ms, 50ms);
    auto r = outcome(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "BLE audio V5 Start acknowledgement timed out");
    // Counts the Start commands (opcode 1) the face received while each one was answered with
    // Busy; the case accepts 8 or 9 rather than an exact number.
    const std::size_t starts = face->count(1);
    EXPECT_GE(starts, 8u);
    EXPECT_LE(starts, 9u);
}

TEST_F(BleLinkTest, ForeignAndNonRecordPacketsAreIgnoredDuringStart) {
    add_keyboard({.start = kb::BleAudioScript::Start::none});
    ASSERT_FALSE(open());
    auto h = negotiate();
    // In turn: a frame and a status for another session, a record too short to carry a session,
    // unknown magic, and a Drained status for this session. None of them answers the Start, and
    // the last notify acknowledges it.
    face->notify(kb::ble_frame_record(SESSION + 1, 0, 0, std::vector<std::uint8_t>{1}));
    face->notify(kb::ble_status_record(SESSION + 1, 3, 2, 0, 1));
    face->notify({'V', 'K'});
    face->notify({'X', 'Y', 'Z', 'W', 0, 0});
    face->notify(kb::ble_status_record(SESSION, 2, 0, 0, 0));  // Drained: not an answer to Start
    face->notify(kb::ble_status_record(SESSION, 1, 0, 32, 5));
    auto r = outcome(h);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(*r);
}

TEST_F(BleLinkTest, FinishDuringStartIsNotWanted) {
    add_keyboard({.start = kb::BleAudioScript::Start::none});
    ASSERT_FALSE(open());
    auto h = negotiate();
    // With the script answering nothing, the negotiation is still waiting at 300 ms. A Finish
    // request then ends it with success and `false`, meaning the stream is no longer wanted.
    advance(300ms);
    EXPECT_FALSE(h.is_finished());
    request_if_continuing(request_tx, RecordingRequest::Finish);
    auto r = outcome(h);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
}

TEST_F(BleLinkTest, AStatusThatDoesNotDecodeFailsTheStart) {
    add_keyboard({.start = kb::BleAudioScript::Start::none});
    ASSERT_FALSE(open());
    auto h = negotiate();
    // Kind 0 fails decode_status_packet's 1 to 3 kind check; during Start such a status fails the
    // negotiation instead of being ignored.
    face->notify(kb::ble_status_record(SESSION, 0, 9, 0, 0));
    auto r = outcome(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "VKBS v5 status kind mismatch");
}

}  // namespace link_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio::ble
