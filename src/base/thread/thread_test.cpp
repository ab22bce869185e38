/*
 * Tests for thread naming and Thread lifetime. They check os_name's byte cut, that names reach the
 * kernel's /proc/self/task/<tid>/comm, that destruction and move assignment join, that a throwing
 * body goes to the fault hook, and that the failure seam and a refused stack size make spawn fail
 * without running the body.
 */
#include "base/thread/thread.hpp"

#include "base/fault/fault.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using vk::thread::Thread;

namespace {

// What the kernel lists for one of our threads.
std::string comm_of(pid_t tid) {
    // Yields an empty string when the task or its comm file does not exist.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The kernel's task id, which names the /proc directory; pthread_self gives no such number.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

TEST(ThreadNameTest, CutsToFifteenBytesAtACharacterBoundary) {
    struct Case {
        std::string name;
        std::string kept;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {"exactly-fifteen", "exactly-fifteen"},
        {"runtime-coordinator", "runtime-coordin"},
        // Five 3-byte characters fill the 15 bytes exactly.
        {"录音线程录音线程", "录音线程录"},
        // "ab" + four characters is 14 bytes; the fifth would end at byte 17.
        {"ab录音线程录音", "ab录音线程"},
        // A 4-byte character straddling the cut goes as a whole.
        {"abcdefghijkl\xF0\x9F\x8E\xA4", "abcdefghijkl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vk::thread::os_name(c.name), c.kept) << c.name;
        // Whatever the input, the kept name fits the OS limit.
        EXPECT_LE(vk::thread::os_name(c.name).size(), vk::thread::OS_NAME_BYTES);
    }
}

TEST(ThreadNameTest, TheCallingThreadsNameIsReadBackFromTheOs) {
    std::string seen;
    std::string listed;
    // A plain std::jthread, so set_current_name is tested apart from Thread::spawn's own naming.
    std::jthread probe([&] {
        // Eight 3-byte characters are 24 bytes; the cut keeps five of them, 15 bytes.
        ASSERT_TRUE(vk::thread::set_current_name("录音线程录音线程"));
        seen = vk::thread::current_name();
        listed = comm_of(current_tid());
    });
    probe.join();
    EXPECT_EQ(seen, "录音线程录");
    EXPECT_EQ(listed, "录音线程录");
}

TEST(ThreadTest, RunsTheBodyOnANamedThreadWithTheRequestedStack) {
    // 2 MiB + 64 KiB = 2162688 bytes, a size the system would not pick by default.
    constexpr std::size_t STACK = 2 * 1024 * 1024 + 64 * 1024;
    std::string inside;
    std::string listed;
    std::size_t stack = 0;
    auto t = Thread::spawn("hotkey-macos-frontend-dispatch", {.stack_size = STACK}, [&] {
        inside = vk::thread::current_name();
        listed = comm_of(current_tid());
        pthread_attr_t attr;
        // pthread_getattr_np reports the stack the thread really got; the check below is GE
        // because the system may round the size up.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_TRUE(t->joinable());
    // Asked from the spawning thread, so it must be false.
    EXPECT_FALSE(t->is_current());
    EXPECT_EQ(t->name(), "hotkey-macos-frontend-dispatch");
    t->join();
    EXPECT_FALSE(t->joinable());
    t->join();  // a second join has nothing to do
    // "hotkey-macos-frontend-dispatch" is 30 ASCII bytes; the first 15 are kept, both as read
    // through pthread and in comm.
    EXPECT_EQ(inside, "hotkey-macos-fr");
    EXPECT_EQ(listed, "hotkey-macos-fr");
    EXPECT_GE(stack, STACK);
}

TEST(ThreadTest, DestructionAndReassignmentJoin) {
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_done{false};
    std::atomic<bool> release{false};
    {
        auto first = Thread::spawn("first", {}, [&] {
            // The sleep makes first_done true at this point only if the assignment waited for the
            // body.
            std::this_thread::sleep_for(30ms);
            first_done = true;
        });
        ASSERT_TRUE(first);
        auto second = Thread::spawn("second", {}, [&] {
            while (!release) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(30ms);
            second_done = true;
        });
        ASSERT_TRUE(second);
        *first = std::move(*second);  // joins "first"
        EXPECT_TRUE(first_done);
        EXPECT_FALSE(second_done);
        // The moved-from Thread is no longer joinable, so its destructor does nothing.
        EXPECT_FALSE(second->joinable());
        EXPECT_EQ(first->name(), "second");
        release = true;
    }  // joins "second"
    EXPECT_TRUE(second_done);
}

TEST(ThreadTest, AThrowingBodyGoesToTheFaultHookAndTheThreadEnds) {
    std::string origin;
    std::string what;
    vk::fault::set_fault_hook([&](const vk::fault::Fault& f) {
        origin = std::string(f.origin);
        what = f.what;
    });
    auto t = Thread::spawn("faulty", {}, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(t);
    t->join();
    // The hook is process-wide, so it is cleared before later tests run; the join above makes the
    // hook's writes visible before they are read.
    vk::fault::set_fault_hook(nullptr);
    EXPECT_EQ(origin, "thread");
    EXPECT_EQ(what, "boom");
}

TEST(ThreadTest, AFailedSpawnReportsTheSystemsTextAndDropsTheBody) {
    // The body captures `token`; a use count of 1 after the failed spawn proves the body was
    // destroyed.
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        vk::thread::SpawnFailureForTest refuse("recording-session-", EAGAIN);
        auto t = Thread::spawn("recording-session-7", {}, [token, &ran] { ran = true; });
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().code, "thread_spawn");
        EXPECT_EQ(t.error().text, std::strerror(EAGAIN));
        EXPECT_EQ(token.use_count(), 1);

        // Other names are not affected.
        auto other = Thread::spawn("other", {}, [] {});
        EXPECT_TRUE(other);
    }
    // The temporary Thread is destroyed, and so joined, at the end of this statement, so `ran` is
    // already set on the next line.
    EXPECT_TRUE(Thread::spawn("recording-session-8", {}, [&ran] { ran = true; }));  // joined at once
    EXPECT_TRUE(ran);

    // A stack the system refuses fails the same way.
    auto tiny = Thread::spawn("tiny", {.stack_size = 1}, [] {});
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().code, "thread_spawn");
}
