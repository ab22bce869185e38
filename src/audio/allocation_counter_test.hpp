#pragma once
// Test support (allocation_counter_test.cpp): counts the allocations the
// current thread makes while counting is on.

#include <cstddef>

namespace vk::testing {
// Turning counting on resets the count.
void count_allocations(bool on);
std::size_t allocations_counted();
}  // namespace vk::testing
