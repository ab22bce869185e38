// Replaces the global allocation functions of the test program so that a test
// can prove a code path allocates nothing. Kept in its own file: the compiler
// must not see these definitions inlined into the code under test.

#include "audio/allocation_counter_test.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_count = 0;
}  // namespace

namespace vk::testing {
void count_allocations(bool on) {
    if (on) g_count = 0;
    g_counting = on;
}
std::size_t allocations_counted() { return g_count; }
}  // namespace vk::testing

void* operator new(std::size_t size) {
    if (g_counting) ++g_count;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
