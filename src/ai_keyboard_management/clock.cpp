/*
 * Holds the clock behind an atomic pointer, starting at the system clock, so a test can swap it at
 * any time.
 */
#include "ai_keyboard_management/clock.hpp"

#include <atomic>

namespace vk::ai_keyboard_management {

namespace {
std::atomic<time::Clock*>& current() {
    static std::atomic<time::Clock*> clock{&time::system_clock()};
    return clock;
}
}  // namespace

time::Clock& management_clock() { return *current().load(); }
void set_management_clock(time::Clock& clock) { current().store(&clock); }

}  // namespace vk::ai_keyboard_management
