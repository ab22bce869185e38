#pragma once
// The clock of the keyboard commands' deadlines, waits and pauses: the system
// clock unless a test sets another.

#include "base/time/clock.hpp"

namespace vk::ai_keyboard_management {

[[nodiscard]] time::Clock& management_clock();
void set_management_clock(time::Clock& clock);

}  // namespace vk::ai_keyboard_management
