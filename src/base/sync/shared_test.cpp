/*
 * Checks that copies of a Shared handle reach one part, that with_lock keeps writers on several
 * threads from racing, and that a throw inside one lock poisons only that lock until clear_poison
 * is called.
 */
#include "base/sync/shared.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::sync {
namespace {

struct Part {
    Mutex<std::vector<int>> values;
    Mutex<std::string> name;
};

TEST(SyncShared, CopiesReachOnePartAndEachLockPoisonsAlone) {
    Shared<Part> a;
    Shared<Part> b = a;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == Shared<Part>());

    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([b, i] {
            // Each thread captures its own copy of b. Four threads times 100 pushes gives the 400
            // checked below, and that count holds only if every push ran under the lock.
            for (int k = 0; k < 100; ++k) ASSERT_TRUE(b.with_lock(&Part::values, [&](auto& v) { v.push_back(i); }));
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(a.with_lock(&Part::values, [](const auto& v) { return v.size(); }), 400u);

    // A function that throws inside the lock poisons that lock only.
    EXPECT_THROW((void)a.with_lock(&Part::values, [](auto& v) -> int {
        v.push_back(-1);
        throw std::runtime_error("half done");
    }),
                 std::runtime_error);
    // The lambda records a failure if it is ever called, so this shows that with_lock returns the
    // poison error without running the function.
    const auto refused = b.with_lock(&Part::values, [](auto&) { ADD_FAILURE() << "called on a poisoned lock"; });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_poisoned());
    EXPECT_EQ(a.with_lock_ignoring_poison(&Part::values, [](const auto& v) { return v.back(); }), -1);
    EXPECT_TRUE(a.with_lock(&Part::name, [](auto& n) { n = "ok"; }));
    a->values.clear_poison();
    EXPECT_TRUE(b.with_lock(&Part::values, [](auto&) {}));
}

}  // namespace
}  // namespace vk::sync
