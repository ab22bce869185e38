// Replaces the global allocation functions for this test program so a test
// can count the heap allocations one thread makes (the real-time send path
// must make none). Kept in its own file so the compiler never sees both sides
// of a replaced new/delete pair inlined together.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vk_test {
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
}  // namespace vk_test

void* operator new(std::size_t n) {
    if (vk_test::t_counting) ++vk_test::t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
