/*
 * Exercises the registry through gtest: slot admission and the busy refusal, thread names, cancel
 * targeting, panic reporting, a spawn the system refuses, and poisoning. Gate keeps bodies blocked
 * on one shared future until its promise is set, so slots can be held taken. Most tests then spin
 * on has_live_workers and call reap_finished, so every thread they start is joined before the
 * registry is destroyed. Log output is checked through a capture sink, with count_lines counting
 * matching lines.
 */
#include "managed_audio_threads/managed_audio_threads.hpp"

#include "base/fault/fault.hpp"
#include "base/log/log.hpp"
#include "base/sync/testing.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <vector>

namespace vk::managed_audio_threads {
namespace {

// A worker body that runs until released.
struct Gate {
    std::promise<void> open;
    // One shared future, so every body handed out by one Gate is released by a single set_value.
    std::shared_future<void> opened = open.get_future().share();
    WorkerBody body() {
        // Each body holds its own copy of the shared future.
        return [f = opened] { f.wait(); };
    }
};

using sync::testing::poison;

std::size_t count_lines(const log::CaptureSink& sink, std::string_view fragment) {
    std::size_t n = 0;
    // Counts lines that contain the fragment, not how often it occurs in a line.
    for (const auto& line : sink.lines()) n += line.text.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

TEST(ManagedAudioThreads, SlotsStayTakenUntilFinishedWorkersAreReaped) {
    log::ScopedCapture capture;
    ManagedAudioThreads workers{2};
    EXPECT_FALSE(workers.has_live_workers());
    Gate gate;
    ASSERT_TRUE(workers.spawn(1, "computer-audio-1", [] {}, gate.body()));
    ASSERT_TRUE(workers.spawn(2, "computer-audio-2", [] {}, gate.body()));
    EXPECT_TRUE(capture.sink().contains("Audio worker registered: session=2 worker=computer-audio-2 occupied=2 limit=2"));

    bool third_ran = false;
    auto third = workers.spawn(3, "computer-audio-3", [] {}, [&] { third_ran = true; });
    // BUSY formatted with the limit, 2.
    EXPECT_EQ(third, fail(std::string("Audio resource still busy: 2 worker slots occupied")));
    EXPECT_TRUE(capture.sink().contains("Audio worker admission busy: session=3 worker=computer-audio-3 occupied=2 limit=2"));
    EXPECT_TRUE(workers.has_live_workers());

    // Releases both gated bodies; the loop waits until both have recorded their end.
    gate.open.set_value();
    while (workers.has_live_workers()) std::this_thread::yield();
    // Finished but not reaped: still counted.
    EXPECT_FALSE(workers.spawn(3, "computer-audio-3", [] {}, [] {}));
    workers.reap_finished();
    // Exactly two reap lines, one per released worker.
    EXPECT_EQ(count_lines(capture.sink(), "Audio worker reaped after exit"), 2u);
    EXPECT_TRUE(capture.sink().contains("Audio worker reaped after exit: session=1 worker=computer-audio-1"));
    EXPECT_EQ(count_lines(capture.sink(), "panicked"), 0u);
    // After the reap both slots are free, so a third spawn is admitted.
    EXPECT_TRUE(workers.spawn(3, "computer-audio-3", [] {}, [] {}));
    EXPECT_FALSE(third_ran);
}

TEST(ManagedAudioThreads, ThreadsCarryTheirNames) {
    ManagedAudioThreads workers{8};
    std::promise<std::string> name;
    ASSERT_TRUE(workers.spawn(42, "recording-session-42", [] {}, [&] { name.set_value(thread::current_name()); }));
    // The test expects the thread name cut to its first 15 characters.
    EXPECT_EQ(name.get_future().get(), "recording-sessi");
    while (workers.has_live_workers()) std::this_thread::yield();
    workers.reap_finished();
}

TEST(ManagedAudioThreads, CancelCallsTheHooksOfOneSessionOrOfAll) {
    ManagedAudioThreads workers{8};
    std::vector<std::uint64_t> called;
    Gate gate;
    // Makes a hook that appends its id, so the call order is visible.
    auto hook = [&](std::uint64_t id) { return [&called, id] { called.push_back(id); }; };
    ASSERT_TRUE(workers.spawn(1, "w1", hook(1), gate.body()));
    ASSERT_TRUE(workers.spawn(2, "w2", hook(2), [] {}));  // finishes, stays unreaped
    ASSERT_TRUE(workers.spawn(1, "w1b", hook(11), gate.body()));

    // No entry has session 9, so no hook runs.
    workers.cancel(9);
    EXPECT_TRUE(called.empty());
    while (!workers.workers().lock().value()->at(1).end->finished.load()) std::this_thread::yield();
    // A finished, unreaped entry's hook still runs.
    workers.cancel(2);
    EXPECT_EQ(called, (std::vector<std::uint64_t>{2}));
    called.clear();
    workers.cancel(1);
    // Both session-1 hooks run, in list order.
    EXPECT_EQ(called, (std::vector<std::uint64_t>{1, 11}));
    called.clear();
    workers.cancel();
    // With no session given, every hook runs in list order: 1, 2, 11.
    EXPECT_EQ(called, (std::vector<std::uint64_t>{1, 2, 11}));
    EXPECT_EQ(workers.workers().lock().value()->size(), 3u) << "cancel removes nothing";
    gate.open.set_value();
    while (workers.has_live_workers()) std::this_thread::yield();
    workers.reap_finished();
}

TEST(ManagedAudioThreads, APanickedBodyIsReportedAndReapedLikeAnyOther) {
    log::ScopedCapture capture;
    std::vector<std::string> faults;
    // The escaping exception reaches this hook, which records its origin and message.
    fault::set_fault_hook([&](const fault::Fault& f) { faults.push_back(std::string(f.origin) + ": " + f.what); });
    ManagedAudioThreads workers{2};
    ASSERT_TRUE(workers.spawn(5, "computer-audio-5", [] {}, [] { throw std::runtime_error("device gone"); }));
    while (workers.has_live_workers()) std::this_thread::yield();
    workers.reap_finished();
    fault::set_fault_hook(nullptr);
    EXPECT_EQ(faults, (std::vector<std::string>{"thread: device gone"}));
    const auto lines = capture.sink().lines();
    std::vector<std::string> texts;
    for (const auto& l : lines) {
        if (l.text.find("session=5") != std::string::npos) texts.push_back(l.text);
    }
    // The three lines are registered, panicked and reaped, in that order.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Audio worker panicked: session=5");
    EXPECT_EQ(texts[2], "Audio worker reaped after exit: session=5 worker=computer-audio-5");
    EXPECT_TRUE(workers.workers().lock().value()->empty());
}

TEST(ManagedAudioThreads, AThreadTheSystemRefusesRunsNothingAndTakesNoSlot) {
    ManagedAudioThreads workers{2};
    auto hook_owner = std::make_shared<int>(0);
    auto body_owner = std::make_shared<int>(0);
    bool ran = false;
    {
        // Within this scope the test expects the spawn to be refused with EAGAIN, whose system
        // message text ends up in the error.
        thread::SpawnFailureForTest refuse("computer-audio-", EAGAIN);
        auto r = workers.spawn(7, "computer-audio-7", [hook_owner] {}, [body_owner, &ran] { ran = true; });
        EXPECT_EQ(r, fail(std::string("Unable to spawn audio worker: Resource temporarily unavailable")));
    }
    EXPECT_FALSE(ran);
    // A use count of 1 shows the closures holding these pointers were destroyed.
    EXPECT_EQ(hook_owner.use_count(), 1) << "the hook is released";
    EXPECT_EQ(body_owner.use_count(), 1) << "the body is released";
    EXPECT_TRUE(workers.workers().lock().value()->empty());
}

TEST(ManagedAudioThreads, APoisonedRegistryRefusesAndCountsAsBusy) {
    ManagedAudioThreads workers{2};
    bool hook_ran = false;
    Gate gate;
    ASSERT_TRUE(workers.spawn(1, "w1", [&] { hook_ran = true; }, gate.body()));
    // From here on, each lock of the registry fails.
    poison(workers.workers());
    EXPECT_EQ(workers.spawn(2, "w2", [] {}, [] {}), fail(std::string("Audio worker registry poisoned")));
    // Cancel does nothing on a poisoned registry, so the hook stays uncalled.
    workers.cancel();
    EXPECT_FALSE(hook_ran);
    gate.open.set_value();
    // True even once the body may have ended, because a poisoned registry reports live.
    EXPECT_TRUE(workers.has_live_workers());
    // Nothing is reaped from a poisoned registry; clear it so the thread is joined.
    workers.workers().clear_poison();
    while (workers.has_live_workers()) std::this_thread::yield();
    // Joins w1 once the poison is gone.
    workers.reap_finished();
}

}  // namespace
}  // namespace vk::managed_audio_threads
