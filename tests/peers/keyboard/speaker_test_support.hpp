#pragma once
// What the speaker tests share: the reference vectors and a driver that runs a
// task on a driven runtime, moving the manual clock until it ends.

#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"
#include "tests/peers/keyboard/speaker_model.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk::peers::keyboard {

// The value of one line of vectors/speaker_vectors.txt, as text.
[[nodiscard]] std::string speaker_vector(std::string_view name);
// The same value read as hex.
[[nodiscard]] Bytes speaker_vector_bytes(std::string_view name);

// Runs `task` to its end; while it waits, time moves in steps of `step`
// (at most `limit` in all), so retry waits and time-outs pass without real time.
template <class T>
T drive(async::Runtime& rt, time::ManualClock& clock, async::Task<T> task,
        time::Duration step = std::chrono::milliseconds(500), time::Duration limit = std::chrono::hours(1)) {
    auto handle = rt.spawn(std::move(task));
    rt.run_until_idle();
    for (time::Duration moved{}; !handle.is_finished() && moved < limit; moved += step) {
        clock.advance(step, rt.settler());
    }
    auto result = handle.try_join();
    if (!result || !*result) throw std::runtime_error("the task did not finish");
    if constexpr (!std::is_void_v<T>) return std::move(**result);
}

}  // namespace vk::peers::keyboard
