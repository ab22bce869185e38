// Replaces the global allocation functions of this test program so that a
// test can count the heap allocations made on the listener thread (the
// per-packet path must make none). In its own file so that the compiler never
// sees both sides of a replaced new/delete pair inlined together.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vk_test {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_listener_allocations{0};
}  // namespace vk_test

void* operator new(std::size_t n) {
    if (vk_test::g_counting.load(std::memory_order_relaxed)) {
        char name[16] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "ai-keyboard-udp") == 0) {
            vk_test::g_listener_allocations.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
