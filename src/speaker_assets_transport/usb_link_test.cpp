/*
 * Drives the USB speaker link against a simulated keyboard HID device whose answers come from a
 * scriptable SpeakerModel. Each test builds a fixture that installs a simulated world on a manual
 * clock, optionally plugs the keyboard, opens the link and runs exchanges or a whole sync on a
 * one-thread runtime. Read timeouts advance only when a test moves the manual clock, so timeouts
 * and cancellation can be stepped read by read. The cases cover report framing, answer shapes,
 * stale answers, relayed keyboard reports, errors in each HID phase, open failures and the joining
 * of abandoned workers. Most cases also check whether the management lock is free once the worker
 * has let it go.
 */
#include "speaker_assets_transport/usb_link.hpp"

#include "ai_keyboard_hid/usb_management.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/test_support.hpp"
#include "speaker_assets_protocol/constants.hpp"
#include "speaker_assets_sync/sync.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/speaker_hid_face.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vk::speaker_assets_transport {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace usb_link_cases {

using peers::keyboard::SpeakerAnswerShape;
using peers::keyboard::SpeakerHidFace;
using peers::keyboard::SpeakerModel;
using sap::SpeakerAssetsFrame;
using sap::SpeakerAssetsOpcode;
using sap::SpeakerAssetsSyncError;
using Action = SpeakerModel::Action;
using Reply = Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>;
namespace op = peers::keyboard::speaker_op;

constexpr std::string_view NAME = "Vellumkey AI";

// Gives varied but repeatable samples in -15000..15000: (i*997) % 30001 lies in 0..30000, then
// 15000 is taken off; for example, i = 1 gives 997 - 15000 = -14003.
std::vector<std::int16_t> saw(std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(int((i * 997) % 30001) - 15000);
    return out;
}

// 9,600 samples: a payload of two blocks (4,096 and 844 bytes).
speaker_assets_bundle::DeviceSoundBundle two_blocks() {
    const auto sound = speaker_assets_bundle::encode_device_sound(saw(9600)).value();
    // The first test compares this bundle's payload and plan hash with what the model stored in
    // bank 0.
    return speaker_assets_bundle::build_boot_bundle(sound, 0, {}).value();
}

// Discards every progress report, for sync runs that only check the final result.
struct NoReports final : speaker_assets_sync::SpeakerAssetsProgressReporter {
    void report(sap::SpeakerAssetsSyncStage, std::uint64_t, std::uint64_t) override {}
};

class UsbLinkTest : public ::testing::Test {
protected:
    // Points the HID simulation at the manual clock so the worker's 100 ms reads end only when the
    // test advances it. Draining the app command queue removes commands left by earlier tests,
    // because the relay test counts exactly two.
    UsbLinkTest() {
        world.world().hid_sim().set_clock(clock);
        (void)ai_keyboard_hid::app_command_delivery().try_take_all();
    }

    // Tests that want no keyboard skip this call, so open finds no device.
    void plug() {
        face = std::make_unique<SpeakerHidFace>(world.world().hid_sim(), peers::keyboard::keyboard_usb_info(), model);
    }

    // On failure it records the error's debug text and returns nullptr, which leaves it to the
    // caller's ASSERT_TRUE to stop the test.
    std::unique_ptr<SpeakerAssetsUsbLink> open_link() {
        auto link = SpeakerAssetsUsbLink::open(NAME, clock);
        if (!link) ADD_FAILURE() << link.error().debug_text();
        return link ? std::move(*link) : nullptr;
    }

    template <class T>
    T run(async::Task<T> task) {
        // Only a runtime failure becomes an exception; the task's own Result, error or not, is
        // returned to the caller.
        auto r = rt->block_on(std::move(task));
        if (!r) throw std::runtime_error(r.error().text);
        return std::move(*r);
    }

    Reply exchange(SpeakerAssetsUsbLink& link, SpeakerAssetsFrame request) {
        return run(link.exchange(std::move(request)));
    }

    // Moves the clock 100 ms at a time, each time the worker waits in a read,
    // until `done` or `limit` steps.
    template <class F>
    int step_reads(F done, int limit) {
        int steps = 0;
        while (!done() && steps < limit) {
            // Advances only once a read is actually waiting on the clock, so each step releases
            // exactly one read; if nothing is pending within 20 ms of real time, it checks done
            // again without counting a step.
            if (!clock.wait_for_pending(1, std::chrono::milliseconds(20))) continue;
            clock.advance(USB_READ_TIMEOUT);
            ++steps;
        }
        return steps;
    }

    bool wait_for_requests(std::size_t n) {
        // The face counts requests on the worker thread, so this polls for up to 20 s of real
        // time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (face->requests() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return face->requests() >= n;
    }

    // The value try_lock returns is a temporary dropped at the end of the statement, so probing
    // the lock does not keep it held.
    [[nodiscard]] bool lock_is_free() { return ai_keyboard_hid::usb_management_lock().try_lock().has_value(); }

    // The clock must be declared before world, which takes its address: members are initialized in
    // declaration order.
    time::ManualClock clock;
    platform::sim::testing::InstalledWorld world{&clock};
    std::unique_ptr<async::Runtime> rt = async::Runtime::create({.name = "usb-link-test", .threads = 1}).value();
    log::ScopedCapture log{log::Level::debug};
    SpeakerModel model;
    std::unique_ptr<SpeakerHidFace> face;
    sap::RequestIds ids{100};
};

// Each test passes a distinct id so that an answer can be matched to the request that produced it.
SpeakerAssetsFrame capabilities_request(std::uint32_t id) {
    return sap::single_request(SpeakerAssetsOpcode::capabilities, id);
}

TEST_F(UsbLinkTest, InstallsATwoBlockBundleThroughFeatureAndInputReports) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->transport_kind(), sap::SpeakerAssetsTransportKind::usb);
    // 39 is the body limit; the encoding test sends 40 bytes, one past it.
    EXPECT_EQ(link->maximum_body_bytes(), 39U);
    EXPECT_FALSE(link->wifi_listener_epoch_nonce());
    // The worker owns the management channel for the link's life.
    EXPECT_FALSE(lock_is_free());

    const auto bundle = two_blocks();
    NoReports reports;
    auto summary = run(speaker_assets_sync::sync_device_sound_bundle(*link, bundle, reports, clock));
    ASSERT_TRUE(summary) << summary.error().debug_text();
    EXPECT_EQ(summary->transport, sap::SpeakerAssetsTransportKind::usb);
    EXPECT_EQ(summary->to_json().find(R"("transport":"usb")"), 1U);
    EXPECT_EQ(model.active(), (SpeakerModel::Active{0, 1, bundle.plan.bundle_sha256}));
    EXPECT_EQ(model.bank(0)->payload, bundle.payload);
    EXPECT_EQ(model.requests(op::BEGIN), 17U);
    EXPECT_EQ(model.block_requests(0), 106U);
    // Every feature report the device received is USB_REPORT_BYTES long and starts with
    // USB_REQUEST_REPORT_ID.
    for (const auto& report : face->device().feature_reports()) {
        ASSERT_EQ(report.size(), 64U);
        EXPECT_EQ(report[0], 0x14);
    }
    // Destroying the link joins the worker, and only after that is the management lock free.
    link.reset();
    EXPECT_TRUE(lock_is_free());
}

TEST_F(UsbLinkTest, AcceptsAnswersWithOrWithoutTheReportId) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    // Five answer shapes, with and without the leading report ID and of different lengths; each
    // one gets a fresh request id.
    const SpeakerAnswerShape shapes[] = {SpeakerAnswerShape::with_id, SpeakerAnswerShape::with_id_65,
                                         SpeakerAnswerShape::bare_63, SpeakerAnswerShape::bare_64,
                                         SpeakerAnswerShape::bare_65};
    std::uint32_t id = 1;
    for (const auto shape : shapes) {
        face->set_shape(shape);
        const Reply r = exchange(*link, capabilities_request(id));
        // The shape is printed as a number so a failure names the shape that broke.
        ASSERT_TRUE(r) << static_cast<int>(shape) << ": " << r.error().debug_text();
        EXPECT_EQ(r->request_id, id);
        EXPECT_EQ(r->opcode, SpeakerAssetsOpcode::capabilities);
        ++id;
    }
}

TEST_F(UsbLinkTest, AnOlderAnswerIsDroppedAndTheWaitGoesOn) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    // This first exchange gives the model an answer to request 7, which the scripted action
    // replays later.
    ASSERT_TRUE(exchange(*link, capabilities_request(7)));
    // The keyboard repeats its answer to request 7 before answering request 8.
    model.script({.match = {.nth = 2}, .action = Action::earlier_answer_first});
    const Reply r = exchange(*link, capabilities_request(8));
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(r->request_id, 8U);
    EXPECT_TRUE(log.sink().contains("USB 音效同步忽略旧响应: opcode=Capabilities request_id=7"));
}

TEST_F(UsbLinkTest, ReportsBetweenAnswersReachTheKeyboardLinksRelay) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    // 150 characters give three text reports; with the hotkey there are four, and two are injected
    // ahead of each answer.
    const std::string text(150, 'x');  // three chunks
    auto reports = peers::keyboard::fixed_text_reports(text);
    ASSERT_EQ(reports.size(), 3U);
    reports.push_back(peers::keyboard::hotkey_report("voice", false));
    face->before_answer(1, {reports[0], reports[1]});
    face->before_answer(2, {reports[2], reports[3]});

    ASSERT_TRUE(exchange(*link, capabilities_request(1)));
    ASSERT_TRUE(exchange(*link, capabilities_request(2)));
    // The relay joins the three chunks into one FixedText command, so the four reports arrive as
    // exactly two commands.
    const auto delivered = ai_keyboard_hid::app_command_delivery().try_take_all();
    ASSERT_EQ(delivered.size(), 2U);
    EXPECT_EQ(delivered[0], ai_keyboard_hid::AppCommand(ai_keyboard_hid::app_command::FixedText{text}));
    EXPECT_EQ(delivered[1], ai_keyboard_hid::AppCommand(ai_keyboard_hid::app_command::Hotkey{"voice", false}));
}

TEST_F(UsbLinkTest, AnEncodingErrorAnswersTheRequestAndTheLinkServesOn) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    SpeakerAssetsFrame big = capabilities_request(1);
    big.body.assign(40, 0);
    const Reply r = exchange(*link, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SpeakerAssetsSyncError::Kind::protocol);
    EXPECT_EQ(r.error().debug_text(), "Protocol(BodyTooLong(40))");
    // The body is rejected while the frame is encoded, before any HID write, so the device saw no
    // request.
    EXPECT_EQ(face->requests(), 0U);
    EXPECT_TRUE(exchange(*link, capabilities_request(2)));
}

TEST_F(UsbLinkTest, AFailedSendStopsTheWorker) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    // The injected send fault makes the first feature-report write fail in the DataWrite phase.
    world.world().faults().fail("hid.send", "sim:keyboard-usb", "pipe error", 1);
    const Reply first = exchange(*link, capabilities_request(1));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), SpeakerAssetsSyncError::transport(std::string(user_text(UsbHidPhase::data_write))));
    EXPECT_TRUE(log.sink().contains("RE Dedizoda USB speaker HID failed phase=DataWrite: pipe error"));
    const Reply next = exchange(*link, capabilities_request(2));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), usb_text::STOPPED);
    // The stopped worker lets the management channel go, after its queue's end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!lock_is_free() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(lock_is_free());
    // After close, the error changes from STOPPED to CLOSED.
    link->close();
    const Reply closed = exchange(*link, capabilities_request(3));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), usb_text::CLOSED);
}

TEST_F(UsbLinkTest, AnUnplugMidWaitIsAReadFailure) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    // The device breaks before it answers the first request, so the worker's read fails rather
    // than its write.
    model.script({.match = {.nth = 1}, .action = Action::break_before});
    const Reply r = exchange(*link, capabilities_request(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), user_text(UsbHidPhase::response_read));
    EXPECT_TRUE(log.sink().contains("RE Dedizoda USB speaker HID failed phase=ResponseRead: "));
    EXPECT_EQ(exchange(*link, capabilities_request(2)).error().message(), usb_text::STOPPED);
}

TEST_F(UsbLinkTest, ASilentKeyboardTimesOutAfter900sAndTheLinkServesOn) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    model.script({.match = {.nth = 1}, .action = Action::silence});
    // Spawned rather than blocked on, so the test thread stays free to move the clock.
    auto pending = rt->spawn(link->exchange(capabilities_request(1)));
    // The limit of 10,000 leaves room above the 9,000 reads that 900 s takes at 100 ms per read.
    const int steps = step_reads([&] { return pending.is_finished(); }, 10'000);
    // 900 s of 100 ms reads (and perhaps the idle slice before the request came).
    EXPECT_GE(steps, 9000);
    const Reply r = *pending.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), usb_text::RESPONSE_TIMEOUT);
    EXPECT_TRUE(exchange(*link, capabilities_request(2)));
}

TEST_F(UsbLinkTest, DroppingTheLinkCancelsTheWaitingExchangeWithinOneRead) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    model.script({.match = {.nth = 1}, .action = Action::silence});
    auto pending = rt->spawn(link->exchange(capabilities_request(1)));
    // Waits until the request has been sent and the worker is blocked in a read, so the drop lands
    // in the middle of a wait.
    ASSERT_TRUE(wait_for_requests(1));
    ASSERT_TRUE(clock.wait_for_pending(1));  // the worker reads
    const auto stop = link->stop_flag();
    // The reset runs on its own thread because it blocks in the join until the test advances the
    // clock.
    std::thread dropper([&] { link.reset(); });
    while (!stop->load()) std::this_thread::yield();
    const int steps = step_reads([&] { return pending.is_finished(); }, 10);
    dropper.join();
    // Exactly one read: the worker checks the stop flag when the read it was waiting in times out.
    EXPECT_EQ(steps, 1);
    const Reply r = *pending.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), usb_text::CANCELLED);
    EXPECT_TRUE(lock_is_free());
}

TEST_F(UsbLinkTest, NoKeyboardFailsTheOpenAndLetsTheChannelGo) {
    // No keyboard is plugged in, so the worker finds no device, fails the open and releases the
    // lock it took.
    auto link = SpeakerAssetsUsbLink::open(NAME, clock);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), usb_text::NO_DEVICE);
    EXPECT_TRUE(lock_is_free());
}

TEST_F(UsbLinkTest, AFailedHidContextIsTheInitializePhase) {
    plug();
    // The empty target applies the fault to HID context creation, whatever the device.
    world.world().faults().fail("hid.context", "", "no hid manager", 1);
    auto link = SpeakerAssetsUsbLink::open(NAME, clock);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), user_text(UsbHidPhase::initialize));
    EXPECT_TRUE(log.sink().contains("RE Dedizoda USB speaker HID failed phase=Initialize: no hid manager"));
    EXPECT_TRUE(lock_is_free());
}

TEST_F(UsbLinkTest, AChannelBusyPast8sTimesOutAndTheWorkerIsJoinedLater) {
    plug();
    // The test holds the guard, so the worker blocks while acquiring it and never signals that it
    // is ready.
    std::optional<ai_keyboard_hid::UsbManagementGuard> holder;
    holder.emplace(ai_keyboard_hid::UsbManagementGuard::acquire().value());
    auto opening = std::async(std::launch::async, [&] { return SpeakerAssetsUsbLink::open(NAME, clock); });
    // The opener's 8 s wait is the sleeper here; advancing past it makes the open give up.
    ASSERT_TRUE(clock.wait_for_pending(1));  // the opener waits for the ready signal
    clock.advance(USB_READY_WAIT);
    auto first = opening.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), usb_text::OPEN_TIMEOUT);
    // The opener that gave up moved the still-blocked worker onto the abandoned list instead of
    // detaching it.
    EXPECT_EQ(abandoned_usb_workers().held, 1U);

    // The worker gets the channel, finds the stop flag and ends.
    holder.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (abandoned_usb_workers().finished < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(abandoned_usb_workers().finished, 1U);
    // The abandoned worker ended without ever sending a request.
    EXPECT_EQ(face->requests(), 0U);

    auto next = open_link();
    ASSERT_TRUE(next);
    // The new open joined the finished abandoned worker, which leaves the list empty.
    EXPECT_EQ(abandoned_usb_workers().held, 0U);
    EXPECT_TRUE(exchange(*next, capabilities_request(1)));
}

TEST_F(UsbLinkTest, ReadErrorAwaitingTheCommitAnswerTriesAnAbort) {
    plug();
    auto link = open_link();
    ASSERT_TRUE(link);
    // The device breaks after the commit request, so reading the commit's answer fails; the sync
    // then tries an abort on a worker that has already stopped.
    model.script({.match = {.opcode = op::COMMIT}, .action = Action::break_after});
    NoReports reports;
    auto r = run(speaker_assets_sync::sync_device_sound_bundle(*link, two_blocks(), reports, clock));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SpeakerAssetsSyncError::transport(std::string(user_text(UsbHidPhase::response_read))));
    // The abort finds the worker stopped and says so.
    EXPECT_TRUE(log.sink().contains("音效同步失败后未能立即结束键盘会话"));
    EXPECT_TRUE(log.sink().contains(usb_text::STOPPED));
}

using UsbLinkDeathTest = UsbLinkTest;

// The child reports through its exit code, since an EXPECT in the child would not reach the
// parent; std::_Exit leaves without running destructors or atexit handlers. The expected message
// is GUARD_FAILED followed by the lock's poisoned text.
TEST_F(UsbLinkDeathTest, APoisonedManagementLockRefusesTheOpen) {
    // The threadsafe style re-runs the test binary for the child, which is needed because the
    // fixture has already started other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the poisoned lock stays poisoned for good.
    EXPECT_EXIT(
        {
            sync::testing::poison(ai_keyboard_hid::usb_management_lock());
            auto link = SpeakerAssetsUsbLink::open(NAME, clock);
            const bool ok = !link && link.error().message() == std::string(usb_text::GUARD_FAILED) +
                                                                   std::string(ai_keyboard_hid::USB_LOCK_POISONED);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace usb_link_cases
}  // namespace
}  // namespace vk::speaker_assets_transport
