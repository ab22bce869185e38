/*
 * Exercises the ownership rules of ComputerMicrophoneControl: an atomic owner that either counts
 * recording leases or holds OWNER_TEST for a single test, a test generation that marks the current
 * test reservation, a locked slot holding the running test session, and a capture-worker registry
 * guarded together with the app-update guard. The fixture repeats the test-preparation steps by
 * hand (swap the owner from free, number the session, publish the generation, wrap a test lease)
 * and drives recordings through begin_recording_notifying with an emitter that records every
 * event. Each case drops leases, stops or retires tests, poisons locks or spawns workers, then
 * checks the owner value, the emitted events and the captured log lines.
 */
#include "computer_microphone/control.hpp"

#include "base/log/log.hpp"
#include "base/sync/testing.hpp"
#include "base/thread/thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vk::computer_microphone {
namespace {

using sync::testing::poison;

// The audio error text that stop_test and begin_recording_notifying return when either the test
// slot or the ownership lock is poisoned.
const std::string POISONED_TEXT = "mutex poisoned: poisoned lock: another task failed inside";

// One event passed to the emitter, with the owner value read at the moment of emission so a test
// can tell whether the event came before or after the owner changed.
struct Emitted {
    std::string event;
    std::string payload;
    // Read inside the emitter, so OWNER_TEST here proves the event fired while the test still held
    // the microphone.
    std::uint64_t owner_then = 0;
    bool operator==(const Emitted&) const = default;
};

class MicrophoneControlTest : public ::testing::Test {
protected:
    ComputerMicrophoneControl control;
    std::vector<Emitted> emitted;
    // Appends every event a recording start emits; tests compare the whole vector to check both
    // the count and the order of events.
    EventEmitter emit = [this](std::string_view event, std::string_view payload) {
        emitted.push_back({std::string(event), std::string(payload), control.owner->load()});
    };
    // Never cancels, so begin() reaches the lease unless ownership refuses it.
    std::function<bool()> not_cancelled = [] { return false; };

    // What the test's preparation does: reserve only from a free microphone.
    // Null when refused.
    std::shared_ptr<ComputerAudioLease> reserve_test() {
        // The compare-and-swap succeeds only from OWNER_FREE, so a reservation fails while any
        // recording or another test holds the microphone.
        std::uint64_t expected = OWNER_FREE;
        if (!control.owner->compare_exchange_strong(expected, OWNER_TEST)) return nullptr;
        // The counter is bumped only after the swap succeeds, so refused reservations use up no
        // ids: the first successful reservation is 1, the next 2.
        const std::uint64_t id = control.test_session_counter.fetch_add(1) + 1;
        // Publishing the id as the generation lets stop_test clear it and lets the lease's release
        // tell whether it is still the current test.
        control.test_generation->store(id);
        return std::make_shared<ComputerAudioLease>(ComputerAudioLease::test(control.owner, control.test_generation, id));
    }
    // A reserved test installed in the slot, as a running test is.
    std::uint64_t run_test(std::string name = "Built-in") {
        auto lease = reserve_test();
        EXPECT_TRUE(lease);
        ComputerMicrophoneTestSession s;
        s.session_id = lease->session_id();
        s.device_name = std::move(name);
        s.device_id = "built-in";
        s.lease = std::move(lease);
        const std::uint64_t id = s.session_id;
        // Once the session and its lease sit in the slot, stop_test or a recording start can take
        // them out, and dropping the session releases the owner.
        control.test_slot.lock().value()->emplace(std::move(s));
        return id;
    }
    Result<ComputerAudioLease, error::AppError> begin(std::uint64_t session = 9) {
        return begin_recording_notifying(control, not_cancelled, session, emit);
    }
};

TEST_F(MicrophoneControlTest, OwnerCountsRecordingLeasesAcrossThreadsAndATestOnlyFromFree) {
    constexpr int N = 8;
    std::vector<std::optional<ComputerAudioLease>> leases(N);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < N; ++i) {
            // Each thread starts its own recording with a distinct session id; a recording lease
            // only increments the owner count, so all eight must succeed.
            threads.emplace_back([&, i] {
                auto lease = begin(static_cast<std::uint64_t>(i + 1));
                if (lease) leases[i].emplace(std::move(*lease));
            });
        }
        for (auto& t : threads) t.join();
    }
    for (const auto& l : leases) EXPECT_TRUE(l.has_value());
    // Eight live recording leases leave the owner at exactly 8, which also blocks a test
    // reservation because the owner is no longer free.
    EXPECT_EQ(control.owner->load(), std::uint64_t{N});
    EXPECT_FALSE(reserve_test()) << "no test while recordings hold the microphone";
    {
        std::vector<std::thread> threads;
        // Leases are released from separate threads to check that concurrent decrements reach free
        // exactly once and never underflow.
        for (auto& l : leases) threads.emplace_back([&l] { l.reset(); });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(control.owner->load(), OWNER_FREE);

    auto test = reserve_test();
    ASSERT_TRUE(test);
    // The earlier refused reservation did not bump the counter, so the first accepted test is
    // session 1.
    EXPECT_EQ(test->session_id(), 1u);
    EXPECT_FALSE(reserve_test()) << "one test at a time";
    test.reset();
    EXPECT_EQ(control.owner->load(), OWNER_FREE);
    // Dropping the last test lease while its generation is still current clears the generation as
    // well as freeing the owner.
    EXPECT_EQ(control.test_generation->load(), 0u);
    EXPECT_TRUE(emitted.empty());
}

TEST_F(MicrophoneControlTest, ABadRecordingReleaseIsLoggedAndFreesTheMicrophone) {
    log::ScopedCapture capture;
    struct Case {
        std::uint64_t owner;
        std::string line;
    };
    // Each case sets the owner to a value a recording lease cannot release from (free, or held by
    // a test), then drops the lease; the release logs the value it found.
    for (const Case& c : {Case{OWNER_FREE, "Computer microphone recording lease invariant violated: owner=0"},
                          Case{OWNER_TEST, "Computer microphone recording lease invariant violated: owner=18446744073709551615"}}) {
        {
            auto lease = ComputerAudioLease::recording(control.owner);
            control.owner->store(c.owner);
        }
        EXPECT_EQ(control.owner->load(), OWNER_FREE) << "nothing wraps and the wrong count clears";
        EXPECT_TRUE(capture.sink().contains(c.line)) << c.line;
    }
    // Freed, the microphone can be taken again.
    EXPECT_TRUE(reserve_test());
    // Simulates five recordings holding the microphone while a test lease is dropped; the test
    // lease must leave a non-test owner untouched and only log.
    control.owner->store(5);
    {
        // Generation 3 is not the stored one, so this release also leaves the generation alone.
        auto lease = ComputerAudioLease::test(control.owner, control.test_generation, 3);
    }
    EXPECT_EQ(control.owner->load(), 5u);
    EXPECT_TRUE(capture.sink().contains("Computer microphone test lease lost exclusive ownership"));
}

TEST_F(MicrophoneControlTest, ALateTestLeaseNeverClearsANewerGeneration) {
    auto old_lease = reserve_test();
    ASSERT_TRUE(old_lease);
    // The old test is stopped while its preparation still holds the lease; a newer one is reserved meanwhile.
    ASSERT_EQ(stop_test(control, std::nullopt), (StoppedTest{true, 1}));
    // Stands for a newer reservation taking generation 2 before the old preparation notices the
    // stop.
    control.test_generation->store(2);
    old_lease.reset();
    EXPECT_EQ(control.test_generation->load(), 2u);
    EXPECT_EQ(control.owner->load(), OWNER_FREE);
}

TEST_F(MicrophoneControlTest, StopTestTakesTheMatchingTestOnly) {
    const std::uint64_t id = run_test();
    EXPECT_EQ(test_state(control), (ComputerMicrophoneTestState{true, id, "built-in", "Built-in"}));

    // A mismatched id stops nothing and reports the running session's id, so the caller can see
    // which test is active.
    auto other = stop_test(control, id + 5);
    EXPECT_EQ(other, (StoppedTest{false, id}));
    EXPECT_TRUE(test_state(control).active);
    EXPECT_EQ(control.owner->load(), OWNER_TEST);

    EXPECT_EQ(stop_test(control, id), (StoppedTest{true, id}));
    EXPECT_EQ(test_state(control), ComputerMicrophoneTestState{});
    EXPECT_EQ(control.owner->load(), OWNER_FREE) << "the taken session's lease is released";
    // With no test and no generation, the stop reports not stopped and session 0.
    EXPECT_EQ(stop_test(control, std::nullopt), (StoppedTest{false, 0}));

    // A test still being prepared: no session yet, but its generation is cleared.
    auto preparing = reserve_test();
    ASSERT_TRUE(preparing);
    // A preparation in progress counts as stopped: its generation is cleared although no session
    // sits in the slot.
    EXPECT_EQ(stop_test(control, std::nullopt), (StoppedTest{true, 2}));
    EXPECT_EQ(control.test_generation->load(), 0u);
    EXPECT_EQ(control.owner->load(), OWNER_TEST) << "its lease is still held by the preparation";
}

TEST_F(MicrophoneControlTest, ARecordingRetiresARunningTestAndSaysSoFirst) {
    log::ScopedCapture capture;
    const std::uint64_t id = run_test();
    // Starting recording session 40 while test session 1 runs retires the test: the stop event
    // carries reason recording_started and the test's id.
    auto lease = begin(40);
    ASSERT_TRUE(lease) << lease.error().display_text();
    EXPECT_EQ(emitted, (std::vector<Emitted>{{"computer-microphone-test-stopped",
                                              R"({"reason":"recording_started","session_id":1})", OWNER_TEST}}))
        << "announced before the test's stream is dropped and the recording counted";
    EXPECT_TRUE(capture.sink().contains("Computer microphone test retiring: session=40 test_session=" + std::to_string(id)));
    EXPECT_FALSE(test_state(control).active);
    EXPECT_EQ(control.test_generation->load(), 0u);
    // After the retirement the recording holds the only lease, so the owner count is 1 and
    // OWNER_TEST is gone.
    EXPECT_EQ(control.owner->load(), 1u);
}

TEST_F(MicrophoneControlTest, ARecordingMeetingATestLeaseStillHeldIsRefused) {
    // The lease sits outside the slot, so retiring the test cannot release it and the owner stays
    // at OWNER_TEST.
    auto preparing = reserve_test();  // held by a preparation that has not noticed the stop
    auto refused = begin();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error::AppError::audio("麦克风测试仍在结束，请稍后再开始录音"));
    // The stopped event is still emitted before the refusal, because the test's generation was
    // cleared first.
    EXPECT_EQ(emitted.size(), 1u) << "the test was still retired";
    EXPECT_EQ(control.owner->load(), OWNER_TEST);
    preparing.reset();
    // With the preparation's lease gone the owner is free and a recording starts; the returned
    // lease is a temporary and is released at once.
    EXPECT_TRUE(begin());
}

TEST_F(MicrophoneControlTest, ACancelledCaptureGetsNothing) {
    const error::AppError cancelled = error::AppError::audio("本次电脑采音已取消");
    // A capture cancelled before anything happens gets the cancellation error and leaves the owner
    // free.
    auto before = begin_recording_notifying(control, [] { return true; }, 1, emit);
    EXPECT_EQ(before.error(), cancelled);
    EXPECT_EQ(control.owner->load(), OWNER_FREE);

    // Cancelled while the test was being retired: the test stays retired.
    run_test();
    int checks = 0;
    // The first check returns false and the second true, so cancellation strikes after the running
    // test has been retired and its event emitted.
    auto during = begin_recording_notifying(control, [&] { return ++checks > 1; }, 2, emit);
    EXPECT_EQ(during.error(), cancelled);
    EXPECT_EQ(emitted.size(), 1u);
    // The retired test's lease was dropped and no recording lease was taken, so the microphone
    // ends free.
    EXPECT_EQ(control.owner->load(), OWNER_FREE);
}

TEST_F(MicrophoneControlTest, PoisonedLocksGiveAudioErrorsAndAnInactiveState) {
    log::ScopedCapture capture;
    run_test();
    // A poisoned test slot makes test_state log and report the default inactive state rather than
    // fail.
    poison(control.test_slot);
    EXPECT_EQ(test_state(control), ComputerMicrophoneTestState{});
    EXPECT_TRUE(capture.sink().contains("Computer microphone test state lock failed: poisoned lock"));
    EXPECT_EQ(stop_test(control, std::nullopt).error(), error::AppError::audio(POISONED_TEXT));
    EXPECT_EQ(begin().error(), error::AppError::audio(POISONED_TEXT));
    // The slot is unpoisoned so the next checks fail on the ownership lock alone.
    control.test_slot.clear_poison();

    poison(control.ownership_lock);
    EXPECT_EQ(stop_test(control, std::nullopt).error(), error::AppError::audio(POISONED_TEXT));
    EXPECT_EQ(begin().error(), error::AppError::audio(POISONED_TEXT));
    // A poisoned ownership lock makes spawning a worker report the lifecycle as busy and withholds
    // the update guard.
    EXPECT_EQ(spawn_capture_worker(control, 1, [] {}, [] {}), fail(std::string("Computer microphone lifecycle busy")));
    EXPECT_FALSE(try_app_update_guard(control));
}

TEST_F(MicrophoneControlTest, TwoCaptureWorkersHoldTheMicrophoneAndAThirdIsRefused) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> name;
    std::vector<std::promise<void>> holding(2);
    // One after the other: a spawn while another worker is taking its lease
    // finds the lifecycle busy.
    for (std::uint64_t id : {5u, 6u}) {
        // The worker takes a recording lease, signals that it holds it, then blocks until the test
        // releases all workers together.
        auto r = spawn_capture_worker(control, id, [] {}, [&, id] {
            if (id == 5) name.set_value(thread::current_name());
            auto lease = begin(id);
            holding[id - 5].set_value();
            released.wait();
        });
        // On a failed spawn the shared release is set before the assertion returns, so any worker
        // already started does not block forever.
        if (!r) release.set_value();
        ASSERT_TRUE(r) << r.error();
        holding[id - 5].get_future().wait();
    }
    // spawn_capture_worker names its threads; the name is read from inside the first worker.
    EXPECT_EQ(name.get_future().get(), "computer-audio-");
    EXPECT_EQ(control.owner->load(), 2u);
    // Two live workers fill the slots, so a third spawn is refused with the occupied count.
    EXPECT_EQ(spawn_capture_worker(control, 7, [] {}, [] {}),
              fail(std::string("Audio resource still busy: 2 worker slots occupied")));
    // The two workers' recording leases hold the owner at 2, so a test cannot reserve.
    EXPECT_FALSE(reserve_test());
    release.set_value();
    while (control.capture_workers.has_live_workers()) std::this_thread::yield();
    EXPECT_EQ(control.owner->load(), OWNER_FREE);
    // Spawning reaps finished workers before counting slots, so worker 7 gets a slot once 5 and 6
    // have exited.
    EXPECT_TRUE(spawn_capture_worker(control, 7, [] {}, [] {})) << "finished workers are reaped first";
    while (control.capture_workers.has_live_workers()) std::this_thread::yield();
}

TEST_F(MicrophoneControlTest, TheUpdateGuardWaitsForEveryOwnerAndWorkerAndBlocksThemWhileKept) {
    {
        auto test = reserve_test();
        EXPECT_FALSE(try_app_update_guard(control)) << "a test holds the microphone";
    }
    {
        auto lease = begin();
        EXPECT_FALSE(try_app_update_guard(control)) << "a recording holds the microphone";
    }
    std::promise<void> lease_gone;
    std::promise<void> end;
    ASSERT_TRUE(spawn_capture_worker(control, 3, [] {}, [&] {
        { auto lease = begin(3); }
        lease_gone.set_value();
        end.get_future().wait();
    }));
    lease_gone.get_future().wait();
    EXPECT_EQ(control.owner->load(), OWNER_FREE);
    // The guard needs no live capture workers as well as a free owner, so it is refused while this
    // thread is still running.
    EXPECT_FALSE(try_app_update_guard(control)) << "the capture thread is still ending";
    end.set_value();
    while (control.capture_workers.has_live_workers()) std::this_thread::yield();

    auto guard = try_app_update_guard(control);
    ASSERT_TRUE(guard);
    // Taking the guard reaped the finished worker, leaving the registry empty.
    EXPECT_TRUE(control.capture_workers.workers().lock().value()->empty()) << "reaped";
    // While the guard is held, new workers are refused and a second guard cannot be taken.
    EXPECT_EQ(spawn_capture_worker(control, 4, [] {}, [] {}), fail(std::string("Computer microphone lifecycle busy")));
    EXPECT_FALSE(try_app_update_guard(control));
    guard.reset();
    // The guard is released by reset; the next one is a temporary and is dropped again straight
    // after the check.
    EXPECT_TRUE(try_app_update_guard(control));
}

TEST(ComputerMicrophoneJson, StateAndStoppedPayloadKeepTheirKeyOrder) {
    // Absent optionals serialise as null, and keys follow the declared field order whatever the
    // values.
    EXPECT_EQ(test_state_json({}), R"({"active":false,"session_id":null,"device_id":null,"device_name":null})");
    // Quotes inside the device name are escaped in the output.
    EXPECT_EQ(test_state_json({true, 3, std::nullopt, "USB \"Mic\""}),
              R"({"active":true,"session_id":3,"device_id":null,"device_name":"USB \"Mic\""})");
    EXPECT_EQ(test_stopped_json(REASON_TIMEOUT, 12), R"({"reason":"timeout","session_id":12})");
}

}  // namespace
}  // namespace vk::computer_microphone
