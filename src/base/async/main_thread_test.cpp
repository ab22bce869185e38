/*
 * Checks that jobs posted from another thread run in posting order on the thread that called
 * run(), and that dispatch runs a job inline only on the loop's thread.
 */
#include "base/async/main_thread.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(MainThreadTest, PostedJobsRunInOrderOnTheLoopThread) {
    vk::async::MainThread loop;
    std::vector<int> seen;
    std::thread::id loop_thread;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) loop.post([&seen, i] { seen.push_back(i); });
        loop.post([&] {
            loop_thread = std::this_thread::get_id();
            EXPECT_TRUE(loop.is_current());
            loop.stop();
        });
    });
    EXPECT_FALSE(loop.is_current());
    loop.run();
    poster.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(loop_thread, std::this_thread::get_id());
}

TEST(MainThreadTest, DispatchRunsInlineOnlyOnTheLoopThread) {
    vk::async::MainThread loop;
    int inline_runs = 0;
    loop.dispatch([&] { ++inline_runs; });  // not on the loop: queued
    EXPECT_EQ(inline_runs, 0);
    loop.post([&] {
        bool ran = false;
        loop.dispatch([&] { ran = true; });
        EXPECT_TRUE(ran);
    });
    // poll runs the job queued by the first dispatch and then the posted job, in which the nested
    // dispatch has already run inline.
    loop.poll();
    EXPECT_EQ(inline_runs, 1);
}
